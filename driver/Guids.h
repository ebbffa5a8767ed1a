// Every GUID the driver names: firmware tables, protocols, HOBs and event groups. Those
// of the driver's public interface come from the macros of include/.
#pragma once

#include "../firmware/UefiBase.h"
#include "../firmware/UefiTables.h"
#include "../include/AddressMapProtocol.h"
#include "../include/PlatformBackendProtocol.h"
#include "../include/PlatformHobs.h"
#include "../include/PlatformPcd.h"
#include "../include/PlatformServiceProtocol.h"
#include "../include/RegisterIndexProtocol.h"
#include "../include/SiliconDataProtocol.h"

extern "C" {

// Configuration tables and event groups.
inline constexpr EFI_GUID gHobListGuid = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID gDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};
inline constexpr EFI_GUID gVirtualAddressChangeGroupGuid = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;

// Firmware protocols.
inline constexpr EFI_GUID gPcdProtocolGuid = PCD_PROTOCOL_GUID;
inline constexpr EFI_GUID gGraphicsOutputProtocolGuid = {
    0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};
inline constexpr EFI_GUID gDxeSmmReadyToLockProtocolGuid = {
    0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
inline constexpr EFI_GUID gSmmBase2ProtocolGuid = {
    0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};
inline constexpr EFI_GUID gSmmExitBootServicesProtocolGuid = {
    0x296EB418, 0xC4C8, 0x4E05, {0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}};
inline constexpr EFI_GUID gSmmLegacyBootProtocolGuid = {
    0x85A8AB57, 0x0644, 0x4110, {0x85, 0x0F, 0x98, 0x13, 0x22, 0x04, 0x70, 0x70}};
inline constexpr EFI_GUID gSmmReadyToLockProtocolGuid = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};

// Platform protocols.
inline constexpr EFI_GUID gPlatformServiceProtocolGuid = PLATFORM_SERVICE_PROTOCOL_GUID;
inline constexpr EFI_GUID gPlatformBackendProtocolGuid = PLATFORM_BACKEND_PROTOCOL_GUID;
inline constexpr EFI_GUID gSiliconDataProtocolGuid = SILICON_DATA_PROTOCOL_GUID;
inline constexpr EFI_GUID gAddressMapProtocolGuid = ADDRESS_MAP_PROTOCOL_GUID;
inline constexpr EFI_GUID gRegisterIndexProtocolGuid = REGISTER_INDEX_PROTOCOL_GUID;
inline constexpr EFI_GUID gAuxProtocolAGuid = AUX_PROTOCOL_A_GUID;
inline constexpr EFI_GUID gAuxProtocolBGuid = AUX_PROTOCOL_B_GUID;
inline constexpr EFI_GUID gAuxProtocolCGuid = AUX_PROTOCOL_C_GUID;

// GUID HOBs and records.
inline constexpr EFI_GUID gPlatformInfoHobGuid = PLATFORM_INFO_HOB_GUID;
inline constexpr EFI_GUID gSiliconRegion1HobGuid = SILICON_REGION1_HOB_GUID;
inline constexpr EFI_GUID gSiliconRegion2HobGuid = SILICON_REGION2_HOB_GUID;
inline constexpr EFI_GUID gSiliconRegion3HobGuid = SILICON_REGION3_HOB_GUID;
inline constexpr EFI_GUID gCpuInfoHobGuid = CPU_INFO_HOB_GUID;
inline constexpr EFI_GUID gCpuIdRecordGuid = CPU_ID_RECORD_GUID;

// Not a g...Guid: the vendor GUID of the "Setup" variable is the platform service's own
// constant, named as its other ones (mPlaceholderString, mSetupColorPalette). It is here
// rather than in PlatformService.h so that the test programs that write the variable find
// it with the other names.
inline constexpr EFI_GUID mSetupVariableGuid = PLATFORM_SETUP_VARIABLE_GUID;

} // extern "C"
