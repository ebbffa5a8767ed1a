// REGISTER_ADDRESS, the address types and widths, the access routines and the three
// routine tables through which other code uses the engine.
#pragma once

#include "AddressMap.h"

extern "C" {

typedef enum {
  AddressTypeMmcfg = 0,
  AddressTypeMmcfgAlias = 1,
  AddressTypeCsr = 2,
  AddressTypeConfigPort = 3,
  AddressTypeBar = 4,
  AddressTypeBusConfig = 5,
  AddressTypeMaximum = 6
} REGISTER_ADDRESS_TYPE;

typedef enum {
  AccessWidthUint8 = 0,
  AccessWidthUint16 = 1,
  AccessWidthUint32 = 2,
  AccessWidthUint64 = 3
} REGISTER_ACCESS_WIDTH;

// Twelve bytes: the address word, four type-dependent bytes and the attributes word.
typedef struct {
  UINT32 Address;
  union {
    UINT32 Segment; // types 0 and 1
    struct {        // type 2
      UINT8 Instance;
      UINT8 Socket;
      UINT8 Mode;
      UINT8 Unused;
    } Csr;
    struct { // type 4
      UINT8 Socket;
      UINT8 BarIndex;
      UINT8 Flags; // bit 0 HighDword
      UINT8 Unused;
    } Bar;
    UINT32 BusConfig; // type 5: bit field, see the accessors below
  };
  UINT32 Attributes; // bits 0..7 type, bits 8..11 width
} REGISTER_ADDRESS;

static_assert(sizeof(REGISTER_ADDRESS) == 12, "REGISTER_ADDRESS is 12 bytes");
static_assert(offsetof(REGISTER_ADDRESS, Csr.Instance) == 4, "Instance is byte 4");
static_assert(offsetof(REGISTER_ADDRESS, Csr.Socket) == 5, "CSR socket is byte 5");
static_assert(offsetof(REGISTER_ADDRESS, Csr.Mode) == 6, "Mode is byte 6");
static_assert(offsetof(REGISTER_ADDRESS, Bar.Socket) == 4, "BAR socket is byte 4");
static_assert(offsetof(REGISTER_ADDRESS, Bar.BarIndex) == 5, "BarIndex is byte 5");
static_assert(offsetof(REGISTER_ADDRESS, Attributes) == 8, "Attributes");

#define REGISTER_ATTRIBUTES_TYPE(A)    ((A)&0xFFU)
#define REGISTER_ATTRIBUTES_WIDTH(A)   (((A) >> 8) & 0xFU)
#define REGISTER_ATTRIBUTES_WIDTH_MASK 0x00000F00U
#define REGISTER_BAR_HIGH_DWORD        0x01U
// Type 5 bit field of bytes 4..7.
#define BUS_CONFIG_SOCKET(F)       ((F)&0x7FU)
#define BUS_CONFIG_BUS_SELECTOR(F) (((F) >> 7) & 0xFFU)
#define BUS_CONFIG_DEVICE(F)       (((F) >> 15) & 0xFFU)
#define BUS_CONFIG_FUNCTION(F)     (((F) >> 23) & 0xFFU)
#define BUS_CONFIG_HIGH_DWORD      0x80000000U
#define BUS_SELECTOR_UNCORE        30
#define BUS_SELECTOR_UNCORE_NEXT   31

typedef EFI_STATUS(EFIAPI *REGISTER_ACCESS_ROUTINE)(UINT32 Width, UINT64 Address, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *ADDRESS_TRANSLATE_ROUTINE)(REGISTER_ADDRESS *Record,
                                                      UINT64 *FlatAddress);

// The engine's interface; the image exports these three by name.
extern ADDRESS_TRANSLATE_ROUTINE mAddressTranslateTable[AddressTypeMaximum];
extern REGISTER_ACCESS_ROUTINE mRegisterReadTable[AddressTypeMaximum];
extern REGISTER_ACCESS_ROUTINE mRegisterWriteTable[AddressTypeMaximum];

EFI_STATUS EFIAPI MmioRegisterRead(UINT32 Width, UINT64 Address, VOID *Buffer);
EFI_STATUS EFIAPI MmioRegisterWrite(UINT32 Width, UINT64 Address, VOID *Buffer);
EFI_STATUS EFIAPI PortConfigRead(UINT32 Width, UINT64 Address, VOID *Buffer);
EFI_STATUS EFIAPI PortConfigWrite(UINT32 Width, UINT64 Address, VOID *Buffer);

EFI_STATUS EFIAPI TranslateMmcfgAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);
EFI_STATUS EFIAPI TranslateSiliconAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);
EFI_STATUS EFIAPI TranslateConfigPortAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);
EFI_STATUS EFIAPI TranslateBarAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);
EFI_STATUS EFIAPI TranslateBusConfigAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);
EFI_STATUS EFIAPI TranslateCsrAddress(REGISTER_ADDRESS *Record, UINT64 *FlatAddress);

VOID EFIAPI AccessTablesAddressNotify(EFI_EVENT Event, VOID *Context);

// Before boot services end, the engine keeps in its own data what it would otherwise
// fetch from boot-time memory: PCD token 22 here, the identification record in
// CpuIdentification.h. From then on it reads only these copies.
extern EFI_EVENT mEngineExitBootServicesEvent;
extern BOOLEAN mEngineBootServicesEnded;
extern UINT64 mEngineMmcfgBaseToken;
VOID EFIAPI EngineExitBootServicesNotify(EFI_EVENT Event, VOID *Context);

// Low 32 bits of PCD token 22: read afresh while boot services exist, the copy after.
UINT32 GetMmcfgBaseFallback(VOID);

} // extern "C"
