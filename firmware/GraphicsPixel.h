// Block-transfer pixel of the graphics output protocol. It is part of the platform
// service's interface, so it is defined with the public base types.
#pragma once

#include "UefiBase.h"
