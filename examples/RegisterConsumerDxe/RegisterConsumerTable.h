/** @file
  The configuration table RegisterConsumerDxe publishes: the records it translated at
  boot, what it got, the register of the first record as it read it, and a runtime
  routine that translates the records again. An operating
  system, or a test acting as one, calls TranslateAgain after SetVirtualAddressMap
  through the table's virtual address. Include RegisterAddress.h before this header.
**/

#ifndef REGISTER_CONSUMER_TABLE_H_
#define REGISTER_CONSUMER_TABLE_H_

#define REGISTER_CONSUMER_TABLE_GUID                                                               \
  {                                                                                                \
    0xE16FE797, 0x26ED, 0x4C20, {                                                                  \
      0x8F, 0x81, 0x61, 0x7F, 0xBC, 0x0F, 0x5B, 0x22                                               \
    }                                                                                              \
  }

#define REGISTER_CONSUMER_TABLE_SIGNATURE 0x534E4F4358445250ULL // "PRDXCONS"
#define REGISTER_CONSUMER_RECORDS         6

typedef struct {
  REGISTER_ADDRESS Record; // as filled before the first translation
  UINT32 Reserved;
  UINT64 BootAddress; // flat address of the translation at boot
  EFI_STATUS BootStatus;
  UINT64 RuntimeAddress; // of the translation TranslateAgain made
  EFI_STATUS RuntimeStatus;
} REGISTER_CONSUMER_RESULT;

/**
  Translates every record of the table again through the driver's routine table, and
  writes RuntimeAddress and RuntimeStatus. Callable at boot and after
  SetVirtualAddressMap (then through virtual addresses only).

  @retval EFI_SUCCESS    Every record was translated; each one's status is in its result.
  @retval EFI_NOT_READY  The driver's routine table was never found.
**/
typedef EFI_STATUS(EFIAPI *REGISTER_CONSUMER_TRANSLATE)(VOID);

typedef struct {
  UINT64 Signature;
  UINT32 Count;
  UINT32 FirstRegister; // record 0's 32-bit register, read at boot
  EFI_STATUS FirstRegisterStatus;
  REGISTER_CONSUMER_TRANSLATE TranslateAgain;
  // Where the last TranslateAgain found the driver's translation table and this table:
  // virtual addresses once the switch is made.
  UINT64 TranslateTableSeen;
  UINT64 TableSeen;
  REGISTER_CONSUMER_RESULT Results[REGISTER_CONSUMER_RECORDS];
} REGISTER_CONSUMER_TABLE;

#endif // REGISTER_CONSUMER_TABLE_H_
