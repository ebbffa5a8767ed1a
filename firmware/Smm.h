// SMM base protocol and SMM system table of the PI specification (volume 4).
#pragma once

#include "UefiTables.h"

extern "C" {

// Declared ahead because the function pointer types below name both structures before their bodies
// appear.
struct EFI_SMM_SYSTEM_TABLE2;
struct EFI_SMM_BASE2_PROTOCOL;

// The answer comes back through InSmram; the returned status only tells whether the query itself
// worked.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(EFI_SMM_BASE2_PROTOCOL *This,
                                                       EFI_SMM_SYSTEM_TABLE2 **Smst);

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};

static_assert(offsetof(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == 8, "GetSmstLocation");

// Unlike EFI_EVENT_NOTIFY, this callback receives the new interface and its handle directly, so it
// needs no lookup to find what was installed.
typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(const EFI_GUID *Protocol, VOID *Interface,
                                              EFI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                                  VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SMM_FREE_POOL)(VOID *Buffer);
// Handle is both input and output: pointing it at a null handle asks for a new one, which is
// written back.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle,
                                                               const EFI_GUID *Protocol,
                                                               EFI_INTERFACE_TYPE InterfaceType,
                                                               VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol,
                                                             EFI_SMM_NOTIFY_FN Function,
                                                             VOID **Registration);

// Laid out by position like the boot services table. SmmFirmwareRevision takes four bytes at 0x20
// and four bytes of padding follow, so the next pointer starts at 0x28 and SmmIo at 0x30.
struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_UNUSED_SERVICE SmmInstallConfigurationTable;
  // Four pointers stored inline, not a pointer to a table: 0x30 + 4 * 8 = 0x50, where
  // SmmAllocatePool must begin.
  EFI_UNUSED_SERVICE SmmIo[4]; // EFI_SMM_CPU_IO2_PROTOCOL: memory and I/O read and write
  EFI_SMM_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMM_FREE_POOL SmmFreePool;
  EFI_UNUSED_SERVICE SmmAllocatePages;
  EFI_UNUSED_SERVICE SmmFreePages;
  EFI_UNUSED_SERVICE SmmStartupThisAp;
  // Zero-based index of the processor running this code, below NumberOfCpus; it also selects that
  // processor's entry in the two save state arrays.
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // Points to an array with one size for each processor, parallel to CpuSaveState. Check the size
  // before reading a save state at a given offset.
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  UINTN NumberOfTableEntries;
  VOID *SmmConfigurationTable;
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNUSED_SERVICE SmmUninstallProtocolInterface;
  EFI_UNUSED_SERVICE SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_UNUSED_SERVICE SmmLocateHandle;
  EFI_UNUSED_SERVICE SmmLocateProtocol;
  EFI_UNUSED_SERVICE SmiManage;
  EFI_UNUSED_SERVICE SmiHandlerRegister;
  EFI_UNUSED_SERVICE SmiHandlerUnRegister;
};

static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision) == 0x20, "revision");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 0x30, "SmmIo");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 0x50, "SmmAllocatePool");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 0x58, "SmmFreePool");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 0x78, "cpu");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 0xA8, "install");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 0xC0, "notify");
// Checks the tail, which no offset assertion covers: five slots follow SmmRegisterProtocolNotify
// at 0xC0, so the last begins at 0xE8 and the table ends at 0xF0.
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 0xF0, "EFI_SMM_SYSTEM_TABLE2 size");

} // extern "C"
