/** @file
  RegisterConsumerDxe: a DXE runtime driver that uses the register access engine of
  PlatformRuntimeDxe. It is dispatched once PLATFORM_SERVICE_PROTOCOL is installed (the
  driver installs it last, so its image is loaded and started by then), finds the
  driver's routine tables with FindPlatformRuntimeTables (PlatformRuntimeImage.h),
  translates a few registers at boot and prints what it got. It publishes the records and
  results as a configuration table with a runtime routine that translates them again, so
  that a caller after SetVirtualAddressMap sees the same flat addresses through the
  converted table.
**/

#include <Uefi.h>
#include <Guid/EventGroup.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeLib.h>

#include <PlatformRuntimeImage.h>

#include "RegisterConsumerTable.h"

STATIC EFI_GUID mTableGuid = REGISTER_CONSUMER_TABLE_GUID;

//
// The registers translated, built with the initializers of RegisterAddress.h: the
// configuration space of segments 0 and 1, a configuration-port address, an offset into
// BAR 0 of socket 1, a CSR behind the memory BAR that box 30's function on socket 0's bus
// slot 8 holds (the engine reads the BAR at translation), and a register of device 3,
// function 1 on socket 1's bus slot 2.
//
STATIC CONST REGISTER_ADDRESS mRecords[REGISTER_CONSUMER_RECORDS] = {
    REGISTER_ADDRESS_MMCFG(0, REGISTER_MMCFG_OFFSET(0, 0, 0, 0), AccessWidthUint32),
    REGISTER_ADDRESS_MMCFG(1, REGISTER_MMCFG_OFFSET(1, 1, 0, 0x10), AccessWidthUint32),
    REGISTER_ADDRESS_CONFIG_PORT(REGISTER_CONFIG_PORT_ADDRESS(0, 31, 0, 0x3C), AccessWidthUint32),
    REGISTER_ADDRESS_BAR(1, 0, 0, 0x10, AccessWidthUint32),
    REGISTER_ADDRESS_CSR(0, 0, 0, CSR_ADDRESS_WORD(30, 1, AccessWidthUint32, 0x40)),
    REGISTER_ADDRESS_BUS_CONFIG(BUS_CONFIG(1, 2, 3, 1), 0x10, AccessWidthUint32),
};

STATIC ADDRESS_TRANSLATE_ROUTINE *mTranslateTable;
STATIC REGISTER_ACCESS_ROUTINE *mReadTable;
STATIC REGISTER_CONSUMER_TABLE *mTable;
STATIC EFI_EVENT mVirtualAddressEvent;

/**
  Translates one record through the driver's table.

  @param[in]   Result   The record; its copy is what the routine sees.
  @param[out]  Address  The flat address.

  @return The routine's status.
**/
STATIC
EFI_STATUS
Translate(IN CONST REGISTER_CONSUMER_RESULT *Result, OUT UINT64 *Address) {
  REGISTER_ADDRESS Record;

  //
  // The CSR translation writes into the record, so every call gets a fresh copy.
  //
  CopyMem(&Record, &Result->Record, sizeof(Record));
  *Address = 0;
  return mTranslateTable[REGISTER_ATTRIBUTES_TYPE(Record.Attributes)](&Record, Address);
}

/**
  Translates every record again; the runtime routine of the configuration table.

  @retval EFI_SUCCESS    Every record was translated; each one's status is in its result.
  @retval EFI_NOT_READY  The driver's routine table was never found.
**/
STATIC
EFI_STATUS
EFIAPI
TranslateAgain(VOID) {
  UINT32 Index;
  REGISTER_CONSUMER_RESULT *Result;

  if (mTranslateTable == NULL) {
    return EFI_NOT_READY;
  }

  mTable->TranslateTableSeen = (UINT64)(UINTN)mTranslateTable;
  mTable->TableSeen = (UINT64)(UINTN)mTable;
  for (Index = 0; Index < mTable->Count; Index++) {
    Result = &mTable->Results[Index];
    Result->RuntimeStatus = Translate(Result, &Result->RuntimeAddress);
    DEBUG((DEBUG_INFO,
           "RegisterConsumerDxe: %a record %u type %u address 0x%08x bytes 4..7 0x%08x -> 0x%016lx "
           "%r\n",
           EfiGoneVirtual() ? "runtime" : "boot", Index,
           REGISTER_ATTRIBUTES_TYPE(Result->Record.Attributes), Result->Record.Address,
           Result->Record.Segment, Result->RuntimeAddress, Result->RuntimeStatus));
  }

  return EFI_SUCCESS;
}

/**
  SetVirtualAddressMap: the pointers the runtime routine follows become virtual, the
  one inside the table before the one that leads to it.

  @param[in]  Event    Unused.
  @param[in]  Context  Unused.
**/
STATIC
VOID EFIAPI VirtualAddressChange(IN EFI_EVENT Event, IN VOID *Context) {
  EfiConvertPointer(0, (VOID **)&mTable->TranslateAgain);
  EfiConvertPointer(0, (VOID **)&mTable);
  EfiConvertPointer(0, (VOID **)&mTranslateTable);
}

/**
  The entry point: finds the tables, translates and reads at boot, publishes the results.

  @param[in]  ImageHandle  The image's handle.
  @param[in]  SystemTable  The system table.

  @retval EFI_SUCCESS           The records were translated and the table published.
  @return                       The status of FindPlatformRuntimeTables when it failed.
  @retval EFI_OUT_OF_RESOURCES  No runtime memory for the table.
  @return                       The status of CreateEventEx or InstallConfigurationTable.
**/
EFI_STATUS
EFIAPI
RegisterConsumerEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status;
  UINT32 Index;
  PLATFORM_RUNTIME_TABLES Tables;

  Status = FindPlatformRuntimeTables(gBS, &Tables);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "RegisterConsumerDxe: the driver's routine tables: %r (image at 0x%lx)\n",
           Status, (UINT64)(UINTN)Tables.ImageBase));
    return Status;
  }

  mTranslateTable = Tables.Translate;
  mReadTable = Tables.Read;
  DEBUG((DEBUG_INFO,
         "RegisterConsumerDxe: driver image at 0x%lx (0x%lx bytes), %a at 0x%lx, %a at 0x%lx\n",
         (UINT64)(UINTN)Tables.ImageBase, Tables.ImageSize, ADDRESS_TRANSLATE_TABLE_EXPORT_NAME,
         (UINT64)(UINTN)mTranslateTable, REGISTER_READ_TABLE_EXPORT_NAME,
         (UINT64)(UINTN)mReadTable));

  //
  // Runtime memory: the table is read and written after the switch.
  //
  mTable = AllocateRuntimeZeroPool(sizeof(*mTable));
  if (mTable == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  mTable->Signature = REGISTER_CONSUMER_TABLE_SIGNATURE;
  mTable->Count = REGISTER_CONSUMER_RECORDS;
  mTable->TranslateAgain = TranslateAgain;
  for (Index = 0; Index < REGISTER_CONSUMER_RECORDS; Index++) {
    CopyMem(&mTable->Results[Index].Record, &mRecords[Index], sizeof(REGISTER_ADDRESS));
  }

  TranslateAgain();
  for (Index = 0; Index < REGISTER_CONSUMER_RECORDS; Index++) {
    mTable->Results[Index].BootAddress = mTable->Results[Index].RuntimeAddress;
    mTable->Results[Index].BootStatus = mTable->Results[Index].RuntimeStatus;
  }

  //
  // The register of record 0, read through the read routine of its type at the flat
  // address and width the translation gave.
  //
  if (!EFI_ERROR(mTable->Results[0].BootStatus)) {
    mTable->FirstRegisterStatus =
        mReadTable[REGISTER_ATTRIBUTES_TYPE(mTable->Results[0].Record.Attributes)](
            REGISTER_ATTRIBUTES_WIDTH(mTable->Results[0].Record.Attributes),
            mTable->Results[0].BootAddress, &mTable->FirstRegister);
  } else {
    mTable->FirstRegisterStatus = mTable->Results[0].BootStatus;
  }

  DEBUG((DEBUG_INFO, "RegisterConsumerDxe: boot read of record 0's register: 0x%08x %r\n",
         mTable->FirstRegister, mTable->FirstRegisterStatus));

  Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, VirtualAddressChange, NULL,
                              &gEfiEventVirtualAddressChangeGuid, &mVirtualAddressEvent);
  if (!EFI_ERROR(Status)) {
    Status = gBS->InstallConfigurationTable(&mTableGuid, mTable);
  }

  if (EFI_ERROR(Status)) {
    if (mVirtualAddressEvent != NULL) {
      gBS->CloseEvent(mVirtualAddressEvent);
    }

    FreePool(mTable);
    return Status;
  }

  DEBUG((DEBUG_INFO, "RegisterConsumerDxe: %u records translated, table %g at 0x%lx\n",
         mTable->Count, &mTableGuid, (UINT64)(UINTN)mTable));
  return EFI_SUCCESS;
}
