// Everything of the firmware interfaces in one include.
#pragma once

#include "UefiBase.h"
#include "UefiTables.h"
#include "DxeServices.h"
#include "Hob.h"
#include "PcdProtocol.h"
#include "Smm.h"
