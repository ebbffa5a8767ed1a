// The register engine given arbitrary records on an arbitrary board (EngineFixture.h):
// every record is translated through mAddressTranslateTable and then read, and perhaps
// written, through the read and write tables, before or after boot services end.
// Memory-mapped accesses go to the processor model, which records an access outside
// model memory instead of making it.
#include "EngineFixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider In(Data, Size);
  fuzz::EngineBoard Board(In);
  if (Board.EndBootServices) {
    Board.EndBootServicesNow();
  }

  // Each record: 12 bytes of REGISTER_ADDRESS and an operation byte: the table index in
  // bits 0 to 2, the access width of the non-CSR types in bits 3 to 5, bit 6 to write as
  // well (the seeds of tests/fuzz/make-seeds.py are laid out so).
  while (In.remaining_bytes() >= sizeof(REGISTER_ADDRESS) + 1) {
    REGISTER_ADDRESS Record;
    std::vector<uint8_t> Bytes = In.ConsumeBytes<uint8_t>(sizeof(Record) + 1);
    std::memcpy(&Record, Bytes.data(), sizeof(Record));
    const uint8_t Operation = Bytes[sizeof(Record)];
    static_assert(AddressTypeMaximum <= 8, "the table index has three bits");
    const unsigned Type = (Operation & 7U) % AddressTypeMaximum;
    const REGISTER_ADDRESS Before = Record;

    UINT64 Flat = 0x5A5A5A5A5A5A5A5AULL;
    EFI_STATUS Status = mAddressTranslateTable[Type](&Record, &Flat);
    const bool Csr = Type == AddressTypeCsr && REGISTER_ATTRIBUTES_TYPE(Before.Attributes) == 2;
    if (Csr) {
      // The core: EFI_SUCCESS, or an error with a flat address of 0; the width of the
      // (maybe replaced) word lands in bits 8..11, the rest of Attributes stays.
      FUZZ_CHECK(Status == EFI_SUCCESS || (EFI_ERROR(Status) && Flat == 0));
      FUZZ_CHECK((Record.Attributes & ~REGISTER_ATTRIBUTES_WIDTH_MASK) ==
                 (Before.Attributes & ~REGISTER_ATTRIBUTES_WIDTH_MASK));
      FUZZ_CHECK(REGISTER_ATTRIBUTES_WIDTH(Record.Attributes) == CSR_WIDTH(Record.Address));
      FUZZ_CHECK(std::memcmp(&Record.Segment, &Before.Segment, 4) == 0);
      if ((Before.Address & CSR_INDEXED) == 0) {
        FUZZ_CHECK(Record.Address == Before.Address);
      }
    } else if (Type != AddressTypeCsr) {
      // Refused (no address map, a socket or BAR index past the map's arrays) only with
      // a flat address of 0; the record is only read.
      FUZZ_CHECK(Status == EFI_SUCCESS ||
                 ((Status == EFI_UNSUPPORTED || Status == EFI_INVALID_PARAMETER) && Flat == 0));
      FUZZ_CHECK(std::memcmp(&Record, &Before, sizeof(Record)) == 0);
    }
    if (Type == AddressTypeConfigPort) {
      FUZZ_CHECK(Flat == Before.Address);
    }
    if (EFI_ERROR(Status)) {
      continue;
    }

    UINT32 Width = Csr ? REGISTER_ATTRIBUTES_WIDTH(Record.Attributes) : (Operation >> 3) & 7;
    uint8_t Buffer[8] = {};
    FUZZ_CHECK(mRegisterReadTable[Type](Width, Flat, Buffer) == EFI_SUCCESS);
    if ((Operation & 0x40) != 0) {
      FUZZ_CHECK(mRegisterWriteTable[Type](Width, Flat, Buffer) == EFI_SUCCESS);
    }
    // The port routines hand the interrupt flag back as they found it.
    FUZZ_CHECK(Board.Fw.Cpu().InterruptFlag);
  }
  return 0;
}
