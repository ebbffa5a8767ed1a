// Processor identification on the bench: CPUID signature and MSRs from the processor
// model, the die data in Region2 of a silicon data buffer, the record through the CPU
// information HOB.
#include "Printers.h"
#include "EngineBench.h"

#include <sstream>
#include <string>

namespace {

using bench::Calls;
using bench::EngineBench;

// ---- Stepping directory ------------------------------------------------------------------

struct Step {
  unsigned Stepping;
  // Holds 0xFF for an entry written with "*"; otherwise the decimal category from the text.
  unsigned Category;
  unsigned Variant;
  unsigned Revision;
};

// Typed again from the platform's stepping tables: "stepping/category/variant>revision",
// in search order, one line per type code; "*" is any category.
const char *const kSteppingText[13] = {
    "0/*/0>10 1/*/0>12 2/3/0>20 2/10/0>C0 3/*/0>21 4/3/0>80 4/10/0>D0 4/0/0>150",
    "5/*/0>10 6/3/0>20 6/10/0>E0 6/0/0>160 7/3/0>21 7/10/0>E1 7/0/0>161",
    "10/*/0>10 11/*/0>11",
    "0/*/0>10 1/*/0>11 2/*/0>12 3/*/0>13 4/*/0>20 5/*/0>21 7/*/0>30",
    "0/*/0>120 4/*/0>C0 5/*/0>30 6/3/0>40 6/10/0>D0",
    "0/*/0>10 1/*/0>20",
    ("0/*/0>10 1/*/0>20 2/*/0>30 3/3/0>40 3/1/0>120 4/3/0>50 5/3/0>51 5/1/0>130 5/0/0>150 "
     "5/3/1>53 6/3/0>53 6/1/0>131 7/3/0>54 7/1/0>132 8/3/0>55 8/1/0>133 8/0/0>151 8/2/0>C0"),
    "10/*/0>10",
    "0/*/0>10",
    "0/*/0>10",
    "0/*/0>10",
    "1/3/0>10 1/1/0>120 2/3/0>11 2/1/0>121",
    "0/*/0>10",
};

// Splits the text at white space and reads each item with one sscanf. Stepping, category and
// variant are decimal but the revision is hexadecimal, so "6/10/0>E0" becomes stepping 6, category
// 10, variant 0, revision 0xE0. The vector keeps the text's order, which the directory test relies
// on when it compares by index.
std::vector<Step> ParseSteps(const char *Text) {
  std::vector<Step> Steps;
  std::istringstream Stream(Text);
  std::string Item;
  while (Stream >> Item) {
    Step S;
    // Room for the seven characters that "%7[^/]" may store plus the terminator; the width and the
    // size must change together. The category is read as text because it can be "*".
    char Category[8];
    EXPECT_EQ(std::sscanf(Item.c_str(), "%u/%7[^/]/%u>%x", &S.Stepping, Category, &S.Variant,
                          &S.Revision),
              4)
        << Item;
    S.Category = Category[0] == '*' ? 0xFF : (unsigned)std::stoul(Category);
    Steps.push_back(S);
  }
  return Steps;
}

// Compares the engine's directory with the retyped text entry by entry. Order matters as much as
// content, because the position of an entry is what a lookup reports as the stepping index.
TEST(SteppingDirectory, HoldsEveryEntryInSearchOrder) {
  for (unsigned Type = 0; Type < 13; Type++) {
    SCOPED_TRACE("type code " + std::to_string(Type));
    std::vector<Step> Expected = ParseSteps(kSteppingText[Type]);
    const STEPPING_TABLE &Table = mSteppingDirectory[Type];
    EXPECT_EQ(Table.TypeCode, Type);
    // Stops the test on a count mismatch, so the loop below does not index past the end of the
    // shorter table.
    ASSERT_EQ(Table.EntryCount, Expected.size());
    for (size_t Index = 0; Index < Expected.size(); Index++) {
      SCOPED_TRACE("entry " + std::to_string(Index));
      EXPECT_EQ(Table.Entries[Index].Stepping, Expected[Index].Stepping);
      // The unary plus hands the macro a promoted copy. It keeps gtest from binding a reference to
      // the field itself, and a narrow character type prints as a number.
      EXPECT_EQ(+Table.Entries[Index].Category, Expected[Index].Category);
      EXPECT_EQ(Table.Entries[Index].Variant, Expected[Index].Variant);
      EXPECT_EQ(+Table.Entries[Index].RevisionCode, Expected[Index].Revision);
    }
  }
  // A failed search on type 6 reports this count as its index, so the lookup tests below expect 18
  // for "not found".
  EXPECT_EQ(mSteppingDirectory[6].EntryCount, 18);
}

// ---- The record --------------------------------------------------------------------------

class CpuIdRecordTest : public EngineBench {};

// Pairs a CPUID leaf 1 EAX value with the type code and stepping expected from it. The stepping is
// the low four bits: 0x000A06E7 gives 7. The bits above it, up to bit 19, select the type code.
struct SignatureCase {
  uint32_t Eax;
  uint8_t TypeCode;
  uint8_t Stepping;
};

const SignatureCase kSignatures[] = {
    {0x000806F5, 6, 5},  {0x000A06D0, 8, 0},  {0x000A06F3, 9, 3},  {0x000B0661, 10, 1},
    {0x000C06F2, 11, 2}, {0x000A06E7, 12, 7}, {0xFFF806FF, 6, 15}, // bits 20..31 do not count
};

// Checks the record byte by byte instead of through the structure, so a change of field offset,
// packing or byte order fails here even if the structure and the code change together.
TEST_F(CpuIdRecordTest, InitializeFillsTheRecordFromTheSignature) {
  for (const SignatureCase &Case : kSignatures) {
    SCOPED_TRACE(Case.Eax);
    host::Processor().Cpuid1Eax = Case.Eax;
    uint8_t Record[31];
    // A nonzero fill separates bytes the initialization writes as zero from bytes it never
    // touches.
    std::memset(Record, 0xCC, sizeof(Record));
    SetHobRecord(Record);
    ASSERT_STATUS(InitializeCpuIdRecord(), EFI_SUCCESS);
    const uint8_t Name[16] = {0x59, 0x59, 0xEE, 0xD0, 0xE6, 0xBA, 0x09, 0x47,
                              0xAA, 0x2B, 0x55, 0xBE, 0x90, 0x57, 0x65, 0x6D};
    EXPECT_EQ(std::memcmp(Record, Name, 16), 0);
    // Bytes 16 and 17 hold the length of the whole record, 31, low byte first.
    EXPECT_EQ(Record[16], 31);
    EXPECT_EQ(Record[17], 0);
    EXPECT_EQ(Record[18], 0xCC); // left as found
    EXPECT_EQ(Record[19], 0xCC);
    EXPECT_EQ(Record[20], Case.TypeCode);
    EXPECT_EQ(Record[21], 0); // revision code, unaligned
    EXPECT_EQ(Record[22], 0);
    EXPECT_EQ(Record[23], 0); // stepping index
    EXPECT_EQ(Record[24], Case.Stepping);
    EXPECT_EQ(Record[25], 0); // platform variant
    EXPECT_EQ(Record[26], 0);
    const uint8_t Signature[4] = {0x25, 0x38, 0x9A, 0xFA};
    EXPECT_EQ(std::memcmp(Record + 27, Signature, 4), 0);
  }
}

// The signature has to be recognized before the first write. The list includes near misses:
// 0x000906F5 and 0x000806E5 each differ from the known 0x000806F5 in a single hex digit.
TEST_F(CpuIdRecordTest, UnknownSignatureLeavesTheRecordUntouched) {
  for (uint32_t Eax : {0x000906F5u, 0x000806E5u, 0x000A06C0u, 0x00000000u}) {
    SCOPED_TRACE(Eax);
    host::Processor().Cpuid1Eax = Eax;
    uint8_t Record[31];
    std::memset(Record, 0xCC, sizeof(Record));
    SetHobRecord(Record);
    EXPECT_STATUS(InitializeCpuIdRecord(), EFI_DEVICE_ERROR);
    for (uint8_t Byte : Record) {
      EXPECT_EQ(Byte, 0xCC);
    }
  }
}

// The first call allocates 31 bytes, hangs the block on the HOB and fills it from CPUID; the
// second finds a signed record there and returns it without allocating or reading CPUID. The
// expected type 6, stepping 5 comes from the bench's default processor.
TEST_F(CpuIdRecordTest, CreatedOnceWhenTheHobHasNone) {
  CPU_ID_RECORD *Record = GetCpuIdRecord();
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Calls().AllocateSizes, std::vector<UINTN>{31});
  EXPECT_EQ(HobRecord(), Record);
  EXPECT_EQ(Record->TypeCode, 6);
  EXPECT_EQ(Record->Stepping, 5);
  // The signature starts at byte 27 of the packed record, so the unary plus passes a copy instead
  // of a reference to an unaligned field.
  EXPECT_EQ(+Record->Signature, CPU_ID_RECORD_SIGNATURE);
  // The pool came dirty; reserved bytes are zero because the block was zeroed.
  EXPECT_EQ(+Record->Reserved18, 0);

  EXPECT_EQ(GetCpuIdRecord(), Record);
  EXPECT_EQ(Calls().AllocateSizes.size(), 1u);
  EXPECT_EQ(host::Processor().CpuidCount, 1u);
}

// A record that carries the signature is taken over whole. Its revision code is already nonzero,
// so the queries compare against it and start no lookup: 0x12F matches 0x121 because a low digit
// of F leaves only the upper bits to compare.
TEST_F(CpuIdRecordTest, ValidProducerRecordIsUsedAsFound) {
  uint8_t Bytes[31] = {};
  CPU_ID_RECORD *Producer = (CPU_ID_RECORD *)Bytes;
  Producer->TypeCode = 11;
  Producer->Stepping = 2;
  Producer->RevisionCode = 0x121;
  Producer->SteppingIndex = 3;
  Producer->Signature = CPU_ID_RECORD_SIGNATURE;
  SetHobRecord(Bytes);

  EXPECT_EQ(GetCpuIdRecord(), Producer);
  EXPECT_TRUE(IsCpuTypeAndRevision(11, 0x121));
  EXPECT_TRUE(IsCpuTypeAndRevision(11, 0x12F));
  EXPECT_FALSE(IsCpuTypeAndRevision(11, 0x11));
  EXPECT_FALSE(IsCpuTypeAndRevision(6, CPU_REVISION_ANY));
  EXPECT_EQ(host::Processor().CpuidCount, 0u);
  EXPECT_TRUE(host::Processor().MsrReads.empty());
  EXPECT_TRUE(Calls().AllocateSizes.empty());
  EXPECT_EQ(+Producer->RevisionCode, 0x121);
}

// The fill leaves a wrong signature in the producer's record. A new block then takes its place in
// the HOB, and the old bytes must stay as they were, since they belong to the producer.
TEST_F(CpuIdRecordTest, ProducerRecordWithoutSignatureIsReplaced) {
  uint8_t Bytes[31];
  std::memset(Bytes, 0x77, sizeof(Bytes));
  SetHobRecord(Bytes);
  CPU_ID_RECORD *Record = GetCpuIdRecord();
  ASSERT_NE(Record, nullptr);
  EXPECT_NE((void *)Record, (void *)Bytes);
  EXPECT_EQ(HobRecord(), Record);
  EXPECT_EQ(Record->TypeCode, 6);
  for (uint8_t Byte : Bytes) {
    EXPECT_EQ(Byte, 0x77);
  }
}

// The engine's own record stays unsigned here, yet it is not replaced the way an unsigned producer
// record is. Without that distinction each query on an unknown processor would allocate another
// block.
TEST_F(CpuIdRecordTest, UnknownProcessorCostsOneAllocation) {
  host::Processor().Cpuid1Eax = 0x00090675;
  for (int Query = 0; Query < 3; Query++) {
    EXPECT_FALSE(IsCpuTypeAndRevision(6, CPU_REVISION_ANY));
  }
  // The zeroed record has type code 0 and no signature.
  EXPECT_TRUE(IsCpuTypeAndRevision(0, CPU_REVISION_ANY));
  EXPECT_EQ(Calls().AllocateSizes, std::vector<UINTN>{31});
  ASSERT_NE(HobRecord(), nullptr);
  EXPECT_EQ(+HobRecord()->Signature, 0u);
  EXPECT_EQ(HobRecord()->TypeCode, 0);
  // Each query tries CPUID again.
  EXPECT_EQ(host::Processor().CpuidCount, 4u);
}

// Without memory there is no record, the HOB pointer stays null, and a query has to cope with the
// null record by answering false.
TEST_F(CpuIdRecordTest, FailedAllocationAnswersFalse) {
  BootServices.AllocatePool = bench::FailingAllocatePool;
  EXPECT_EQ(GetCpuIdRecord(), nullptr);
  EXPECT_FALSE(IsCpuTypeAndRevision(6, CPU_REVISION_ANY));
  EXPECT_EQ(HobRecord(), nullptr);
}

// Having no record differs from having a zeroed one: type 0 and revision 0 are also false here,
// while an unknown processor with a HOB matches type 0.
TEST_F(CpuIdRecordTest, WithoutHobEveryQueryIsFalse) {
  mCpuInfoHob = nullptr;
  EXPECT_EQ(GetCpuIdRecord(), nullptr);
  for (uint8_t Type : {0, 6, 8, 11}) {
    EXPECT_FALSE(IsCpuTypeAndRevision(Type, CPU_REVISION_ANY));
    EXPECT_FALSE(IsCpuTypeAndRevision(Type, 0));
  }
  EXPECT_TRUE(Calls().AllocateSizes.empty());
  EXPECT_EQ(host::Processor().CpuidCount, 0u);
}

// With nowhere to write the record (no CPU information HOB, or one that points to no
// record) the initialization answers EFI_NOT_FOUND, without reading CPUID.
TEST_F(CpuIdRecordTest, InitializeWithoutARecordAnswersNotFound) {
  struct Case {
    const char *Name;
    bool Hob;
  };
  const Case Cases[] = {{"no CPU information HOB", false},
                        {"a HOB whose record pointer is NULL", true}};
  // Kept because the first case clears the global pointer and the second needs the bench's HOB
  // back.
  VOID *const Hob = mCpuInfoHob;
  ASSERT_NE(Hob, nullptr);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Cleared per case, so a CPUID read in one case is not blamed on the other.
    host::Processor().CpuidCount = 0;
    mCpuInfoHob = C.Hob ? Hob : nullptr;
    SetHobRecord(nullptr);
    EXPECT_STATUS(InitializeCpuIdRecord(), EFI_NOT_FOUND);
    EXPECT_EQ(host::Processor().CpuidCount, 0u);
    EXPECT_TRUE(Calls().AllocateSizes.empty());
  }
}

// ---- Revision lookup ---------------------------------------------------------------------

class RevisionLookup : public EngineBench {
protected:
  // Category 10 appears in no type 6 entry, so a type 6 lookup that reads the wrong socket misses
  // its specific-category entries instead of passing by luck. The base set-up runs first, and
  // these values are laid over what it prepared.
  void SetUp() override {
    EngineBench::SetUp();
    // The primary socket is 2; the others carry a category that would show.
    Put8(bench::kPrimarySocket, 2);
    for (unsigned Socket = 0; Socket < 4; Socket++) {
      Die(Socket)->DieCategoryValid = 1;
      Die(Socket)->DieCategory = 10;
    }
  }
  // Writes to socket 2, the primary socket chosen in SetUp, and sets the valid flag again in case
  // a test changed it.
  void SetCategory(uint8_t Category) {
    Die(2)->DieCategoryValid = 1;
    Die(2)->DieCategory = Category;
  }
  // Places a value in the field that starts at bit 50 of the platform id MSR. Value 4 selects
  // platform variant 1; the table below shows 0, 3 and 5 giving variant 0.
  static uint64_t PlatformId(uint64_t Field) {
    return Field << 50;
  }
  // Counts reads of one MSR only, because a lookup may read both the platform id and the die
  // configuration.
  size_t MsrReadsOf(uint32_t Index) {
    size_t Count = 0;
    for (uint32_t Read : host::Processor().MsrReads) {
      Count += Read == Index;
    }
    return Count;
  }
};

struct VariantCase {
  uint64_t PlatformIdMsr;
  uint8_t Category;
  uint16_t Revision;
  uint8_t Index;
  uint8_t Variant;
};

// The index is the entry's place in the type 6 line of the stepping text. For stepping 5,
// "5/3/0>51" is entry 6, "5/1/0>130" is 7, "5/0/0>150" is 8 and "5/3/1>53" is 9. A miss gives
// revision 0 and index 18, one past the last entry. The second row sets bits 48, 49 and 53, right
// beside the field, to show where it ends.
const VariantCase kType6Stepping5[] = {
    {4ULL << 50, 3, 0x53, 9, 1},
    {(4ULL << 50) | (1ULL << 53) | (3ULL << 48) | 0xFF, 3, 0x53, 9, 1}, // other bits ignored
    {0, 3, 0x51, 6, 0},
    {0, 1, 0x130, 7, 0},
    {0, 0, 0x150, 8, 0},
    {0, 2, 0, 18, 0},
    {4ULL << 50, 1, 0, 18, 1}, // variant 1 has an entry for category 3 only
    {3ULL << 50, 3, 0x51, 6, 0},
    {5ULL << 50, 3, 0x51, 6, 0},
};

TEST_F(RevisionLookup, PlatformVariantAndDieCategoryOnType6Stepping5) {
  host::Processor().Cpuid1Eax = 0x000806F5;
  for (const VariantCase &Case : kType6Stepping5) {
    SCOPED_TRACE("platform id " + std::to_string(Case.PlatformIdMsr) + " category " +
                 std::to_string(Case.Category));
    host::Processor().Msrs[MSR_IA32_PLATFORM_ID] = Case.PlatformIdMsr;
    SetCategory(Case.Category);
    CPU_ID_RECORD *Record = GetCpuIdRecord();
    ASSERT_NE(Record, nullptr);
    // Called directly so that the search runs for each row. The same record comes back every time,
    // and a query would skip the search once the record held a nonzero revision.
    DetermineRevisionCode(Record);
    EXPECT_EQ(+Record->RevisionCode, Case.Revision);
    EXPECT_EQ(Record->SteppingIndex, Case.Index);
    EXPECT_EQ(Record->PlatformVariant, Case.Variant);
  }
}

// The MSR holds the value that selects variant 1, so a stray read would show in the variant as
// well as in the log. The signatures vary one condition at a time: type 6 with steppings 4 and 6,
// then stepping 5 with types 8 and 11.
TEST_F(RevisionLookup, PlatformIdIsReadOnlyForType6Stepping5) {
  host::Processor().Msrs[MSR_IA32_PLATFORM_ID] = PlatformId(4);
  SetCategory(3);
  for (uint32_t Eax : {0x000806F4u, 0x000806F6u, 0x000A06D5u, 0x000C06F5u}) {
    SCOPED_TRACE(Eax);
    host::Processor().Cpuid1Eax = Eax;
    host::Processor().MsrReads.clear();
    CPU_ID_RECORD *Record = GetCpuIdRecord();
    // After the first pass the record is already signed and would be used as found, so it must be
    // refilled explicitly to pick up the new signature.
    ASSERT_STATUS(InitializeCpuIdRecord(), EFI_SUCCESS);
    DetermineRevisionCode(Record);
    EXPECT_EQ(MsrReadsOf(MSR_IA32_PLATFORM_ID), 0u);
    EXPECT_EQ(Record->PlatformVariant, 0);
  }
}

// Type 8 has a single entry, for stepping 0 and any category, so the search can finish without
// learning the category. The cleared valid flag and the set probe bit make sure that a needless
// probe would appear in the MSR or MMIO log.
TEST_F(RevisionLookup, Type8NeedsNoDieProbe) {
  host::Processor().Msrs[MSR_DIE_CONFIGURATION] = 1ULL << 63;
  Die(2)->DieCategoryValid = 0;
  host::Processor().Cpuid1Eax = 0x000A06D0;
  CPU_ID_RECORD *Record = GetCpuIdRecord();
  EXPECT_TRUE(IsCpuTypeAndRevision(8, 0x10));
  EXPECT_EQ(+Record->RevisionCode, 0x10);
  EXPECT_EQ(Record->SteppingIndex, 0);
  EXPECT_TRUE(host::Processor().MsrReads.empty());
  EXPECT_TRUE(host::Processor().MmioLog.empty());

  host::Processor().Cpuid1Eax = 0x000A06D1;
  ASSERT_STATUS(InitializeCpuIdRecord(), EFI_SUCCESS);
  DetermineRevisionCode(Record);
  EXPECT_EQ(+Record->RevisionCode, 0);
  // No entry has stepping 1, so the index equals the entry count, which is 1 for this type.
  EXPECT_EQ(Record->SteppingIndex, 1);
}

TEST_F(RevisionLookup, DieCategoryIsProbedOncePerSearch) {
  // Stepping 5, category 2: three specific-category entries are reached, none match.
  host::Processor().Cpuid1Eax = 0x000806F5;
  Die(2)->DieCategoryValid = 0;
  // Bit 63 allows the die to be asked, and bits 8..15 give bus 1 for type 6.
  host::Processor().Msrs[MSR_DIE_CONFIGURATION] = (1ULL << 63) | 0x0100;
  Put32(bench::kMmcfgBase, 0x80000000);
  // Bus 1, device 30, function 3, offset 0x94 on the base gives address 0x801F3094. The category
  // sits in bits 6..7 of that register, hence 2 << 6.
  host::Processor().Poke32(0x80000000 | 1 << 20 | 30 << 15 | 3 << 12 | 0x94, 2 << 6);
  CPU_ID_RECORD *Record = GetCpuIdRecord();
  DetermineRevisionCode(Record);
  EXPECT_EQ(+Record->RevisionCode, 0);
  EXPECT_EQ(Record->SteppingIndex, 18);
  EXPECT_EQ(MsrReadsOf(MSR_DIE_CONFIGURATION), 1u);
  EXPECT_EQ(host::Processor().MmioLog.size(), 1u);
}

// The type code indexes the directory, whose last entry is 12, so 13 is the first value that must
// be turned away before indexing. Unlike a miss inside a table, which reports the entry count,
// this reports index 0.
TEST_F(RevisionLookup, TypeCodesBeyondTheDirectoryMatchNothing) {
  for (uint8_t Type : {13, 14, 255}) {
    SCOPED_TRACE(Type);
    uint8_t Bytes[31] = {};
    CPU_ID_RECORD *Record = (CPU_ID_RECORD *)Bytes;
    Record->TypeCode = Type;
    Record->Stepping = 0;
    // A stale value that the lookup has to overwrite with 0; a zero here would prove nothing.
    Record->SteppingIndex = 0x42;
    Record->Signature = CPU_ID_RECORD_SIGNATURE;
    SetHobRecord(Bytes);
    EXPECT_FALSE(IsCpuTypeAndRevision(Type, 0x10));
    EXPECT_EQ(+Record->RevisionCode, 0);
    EXPECT_EQ(Record->SteppingIndex, 0);
    EXPECT_TRUE(IsCpuTypeAndRevision(Type, 0));
    // Filled with junk to show that the search writes both results even when there is no table to
    // search.
    STEPPING_MATCH Match = {0x1234, 0x56};
    EXPECT_EQ(FindSteppingEntry(&Match, Type, 0, 0), &Match);
    EXPECT_EQ(Match.RevisionCode, 0);
    EXPECT_EQ(Match.Index, 0);
  }
}

// ---- Queries -----------------------------------------------------------------------------

class CpuTypeAndRevision : public RevisionLookup {
protected:
  // Installs a signed record with a chosen revision. With a nonzero revision the queries neither
  // read CPUID nor search, so these tests see the comparison alone.
  CPU_ID_RECORD *ProducerRecord(uint8_t Type, uint16_t Revision) {
    std::memset(Producer, 0, sizeof(Producer));
    CPU_ID_RECORD *Record = (CPU_ID_RECORD *)Producer;
    Record->TypeCode = Type;
    Record->Stepping = 5;
    Record->RevisionCode = Revision;
    Record->Signature = CPU_ID_RECORD_SIGNATURE;
    SetHobRecord(Producer);
    return Record;
  }
  // A member, not a local of the helper, because the HOB keeps pointing at it after ProducerRecord
  // returns.
  uint8_t Producer[31];
};

// A query ending in F ignores the low four bits on both sides but compares all the bits above
// them. So 0x5F accepts 0x50 to 0x55, while 0x150 fails because its upper part is 0x15, not 0x5.
TEST_F(CpuTypeAndRevision, MajorRevisionQueryMatchesItsMinors) {
  struct {
    uint16_t Revision;
    bool Matches;
  } const Cases[] = {{0x50, true},  {0x51, true},   {0x53, true},   {0x54, true},   {0x55, true},
                     {0x40, false}, {0x130, false}, {0x150, false}, {0x151, false}, {0xC0, false}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Revision);
    ProducerRecord(6, Case.Revision);
    EXPECT_EQ(IsCpuTypeAndRevision(6, 0x5F), Case.Matches);
  }
  EXPECT_EQ(host::Processor().CpuidCount, 0u);
  EXPECT_TRUE(host::Processor().MsrReads.empty());
}

TEST_F(CpuTypeAndRevision, ExactRevisionQuery) {
  ProducerRecord(6, 0x53);
  EXPECT_TRUE(IsCpuTypeAndRevision(6, 0x53));
  EXPECT_FALSE(IsCpuTypeAndRevision(6, 0x51));
  EXPECT_FALSE(IsCpuTypeAndRevision(6, 0x5E)); // only 0xF in the low bits widens
  ProducerRecord(6, 0x131);
  EXPECT_TRUE(IsCpuTypeAndRevision(6, 0x13F));
  EXPECT_FALSE(IsCpuTypeAndRevision(6, 0x12F));
}

// The type alone decides this query. The platform id is set up so that a lookup would find 0x53,
// yet the revision in the record stays 0 and no MSR is read.
TEST_F(CpuTypeAndRevision, AnyRevisionNeedsNoLookup) {
  host::Processor().Cpuid1Eax = 0x000806F5;
  host::Processor().Msrs[MSR_IA32_PLATFORM_ID] = PlatformId(4);
  EXPECT_TRUE(IsCpuTypeAndRevision(6, CPU_REVISION_ANY));
  EXPECT_FALSE(IsCpuTypeAndRevision(11, CPU_REVISION_ANY));
  EXPECT_EQ(+GetCpuIdRecord()->RevisionCode, 0);
  EXPECT_TRUE(host::Processor().MsrReads.empty());
}

// The type is compared before any lookup, so asking about another type costs no MSR read and
// leaves revision and index at 0.
TEST_F(CpuTypeAndRevision, OtherTypeIsFalseWithoutLookup) {
  host::Processor().Cpuid1Eax = 0x000806F5;
  EXPECT_FALSE(IsCpuTypeAndRevision(11, 0x10));
  EXPECT_EQ(+GetCpuIdRecord()->RevisionCode, 0);
  EXPECT_EQ(GetCpuIdRecord()->SteppingIndex, 0);
  EXPECT_TRUE(host::Processor().MsrReads.empty());
}

// Revision 0 stands both for "not looked up yet" and for "not found". A found revision is
// therefore kept, while a miss repeats the search on the next query that names a revision.
TEST_F(CpuTypeAndRevision, LookupRunsOnceWhenFoundAndAgainWhileNotFound) {
  host::Processor().Cpuid1Eax = 0x000806F5;
  host::Processor().Msrs[MSR_IA32_PLATFORM_ID] = PlatformId(4);
  SetCategory(3);
  EXPECT_TRUE(IsCpuTypeAndRevision(6, 0x5F));
  EXPECT_TRUE(IsCpuTypeAndRevision(6, 0x53));
  EXPECT_EQ(MsrReadsOf(MSR_IA32_PLATFORM_ID), 1u);

  // Category 2 matches nothing at stepping 5: revision 0, and every query looks again.
  HobRecord()->RevisionCode = 0;
  host::Processor().Msrs[MSR_IA32_PLATFORM_ID] = 0;
  SetCategory(2);
  host::Processor().MsrReads.clear();
  EXPECT_FALSE(IsCpuTypeAndRevision(6, 0x5F));
  EXPECT_TRUE(IsCpuTypeAndRevision(6, 0)); // a query for revision 0 compares with 0
  EXPECT_EQ(MsrReadsOf(MSR_IA32_PLATFORM_ID), 2u);
  EXPECT_EQ(GetCpuIdRecord()->SteppingIndex, 18);
}

// ---- Die category probe ------------------------------------------------------------------

class DieCategoryProbe : public RevisionLookup {};

// The valid flag has three outcomes: 1 returns the stored category, 2 returns 255 at once, and 0
// (next tests) goes on to ask the die. The probe bit is set here so that asking the die would show
// in the MSR log.
TEST_F(DieCategoryProbe, SiliconDataCategoryComesFirst) {
  host::Processor().Msrs[MSR_DIE_CONFIGURATION] = 1ULL << 63;
  SetCategory(1);
  EXPECT_EQ(ProbeDieCategory(6), 1u);
  // Valid flag 2: present but not valid, so no value; the die is not asked.
  Die(2)->DieCategoryValid = 2;
  EXPECT_EQ(ProbeDieCategory(6), 255u);
  EXPECT_TRUE(host::Processor().MsrReads.empty());
}

// The value 255 equals the "any" marker but must not act as a wildcard for entries with a specific
// category. Stepping 5 of type 6 has only specific entries and misses, while stepping 2 has an
// "any" entry and gives 0x30 at index 2.
TEST_F(DieCategoryProbe, CategoryTwoFiftyFiveLetsOnlyAnyEntriesMatch) {
  Die(2)->DieCategoryValid = 2;
  STEPPING_MATCH Match;
  FindSteppingEntry(&Match, 6, 5, 0);
  EXPECT_EQ(Match.RevisionCode, 0);
  EXPECT_EQ(Match.Index, 18);
  FindSteppingEntry(&Match, 6, 2, 0);
  EXPECT_EQ(Match.RevisionCode, 0x30);
  EXPECT_EQ(Match.Index, 2);
}

TEST_F(DieCategoryProbe, WithoutProbeBitTheCategoryIsThree) {
  Die(2)->DieCategoryValid = 0;
  // Every bit but 63 is set, so the answer 3 depends on the probe bit alone.
  host::Processor().Msrs[MSR_DIE_CONFIGURATION] = 0x7FFFFFFFFFFFFFFFULL;
  EXPECT_EQ(ProbeDieCategory(6), 3u);
  EXPECT_TRUE(host::Processor().MmioLog.empty());
}

// One probe with the address it must read and the category it must return. The address is base,
// bus << 20, device << 15, function << 12 and offset 0x94 combined: bus 0x34, device 6, function 0
// on 0x80000000 gives 0x83430094. The type code decides which byte of the MSR is the bus and which
// device and function are used.
struct ProbeCase {
  uint8_t TypeCode;
  uint32_t MmcfgBase;
  // Only the low 32 bits reach the address: 0xFFFFFFFFA0000000 acts as base 0xA0000000.
  uint64_t Token22;
  uint32_t Register;
  // The base 0x90001000 gives 0x912F3094, not the 0x912F4094 of plain addition, so the low bits of
  // the base do not carry into the function number.
  uint64_t Expected;
  uint32_t Category;
};

// MSR 0x128 = bit 63 | 0x1234: bits 0..7 are 0x34, bits 8..15 are 0x12.
const ProbeCase kProbeCases[] = {
    {8, 0x80000000, 0, 0x000000C0, 0x83430094, 3}, // bus 0x34, device 6, function 0
    {9, 0x80000000, 0, 0x00000040, 0x83430094, 1},
    {12, 0x80000000, 0, 0xFFFFFF3F, 0x83430094, 0}, // only bits 6..7 count
    {10, 0x80000000, 0, 0x00000080, 0x83428094, 2}, // device 5
    {6, 0x80000000, 0, 0x00000080, 0x812F3094, 2},  // bus 0x12, device 30, function 3
    {11, 0x80000000, 0, 0x000000C0, 0x812F3094, 3},
    {0, 0x80000000, 0, 0x00000040, 0x812F3094, 1},
    {6, 0x90001000, 0, 0x00000040, 0x912F3094, 1},               // any nonzero base is taken
    {6, 0x00000000, 0xFFFFFFFFA0000000ULL, 0x40, 0xA12F3094, 1}, // token 22 when zero
};

TEST_F(DieCategoryProbe, ReadsTheDieRegisterOfTheTypesFunction) {
  Die(2)->DieCategoryValid = 0;
  for (const ProbeCase &Case : kProbeCases) {
    SCOPED_TRACE("type " + std::to_string(Case.TypeCode) + " base " +
                 std::to_string(Case.MmcfgBase));
    // Clears the registers and logs of the previous row. It has to come before the MSR and the
    // register are set, and it lets the log size be compared with exactly 1.
    host::ResetProcessor();
    host::Processor().Msrs[MSR_DIE_CONFIGURATION] = (1ULL << 63) | 0x1234;
    host::Processor().Poke32(Case.Expected, Case.Register);
    Put32(bench::kMmcfgBase, Case.MmcfgBase);
    Calls().Token22 = Case.Token22;
    Calls().PcdGet64.clear();
    EXPECT_EQ(ProbeDieCategory(Case.TypeCode), Case.Category);
    ASSERT_EQ(host::Processor().MmioLog.size(), 1u);
    EXPECT_HEX_EQ(host::Processor().MmioLog[0].Address, Case.Expected);
    EXPECT_EQ(host::Processor().MmioLog[0].Bytes, 4u);
    // The token is only a fallback: it is fetched once when the address map holds base 0 and not
    // at all otherwise.
    EXPECT_EQ(Calls().PcdGet64.size(), Case.MmcfgBase == 0 ? 1u : 0u);
  }
}

// The categories 20 to 23 name their socket, so the result shows which record was read. Socket 2
// is left out because SetUp already makes it the primary one.
TEST_F(DieCategoryProbe, UsesThePrimarySocketsRecord) {
  for (unsigned Socket = 0; Socket < 4; Socket++) {
    Die(Socket)->DieCategory = (uint8_t)(20 + Socket);
  }
  for (uint8_t Primary : {0, 1, 3}) {
    Put8(bench::kPrimarySocket, Primary);
    EXPECT_EQ(ProbeDieCategory(6), 20u + Primary);
  }
}

TEST_F(DieCategoryProbe, MissingDataFallsBackOrAnswersNoValue) {
  host::Processor().Msrs[MSR_DIE_CONFIGURATION] = 0;
  // No silicon data, or a primary socket outside the records: ask the die.
  mSiliconData = nullptr;
  EXPECT_EQ(ProbeDieCategory(6), 3u);
  // Restored so that the next step tests the socket range and not the absent data again.
  mSiliconData = Silicon.get();
  // Where a fifth socket's record would lie, a valid category that differs from the
  // die's answer: socket 4 is not read as a socket.
  Die(4)->DieCategoryValid = 1;
  Die(4)->DieCategory = 1;
  Put8(bench::kPrimarySocket, 4);
  EXPECT_EQ(ProbeDieCategory(6), 3u);
  // No address map: no primary socket and no base, so no value.
  host::Processor().MsrReads.clear();
  // The answer changes from 3 to 255: with no base to build an address from, the probe gives up
  // before reading the MSR, even though a clear probe bit would have given 3.
  mAddressMapProtocol = nullptr;
  EXPECT_EQ(ProbeDieCategory(6), 255u);
  EXPECT_TRUE(host::Processor().MsrReads.empty());
}

// ---- Per-socket die facts ----------------------------------------------------------------

class SocketDieFacts : public EngineBench {};

// Unlike ProbeDieCategory, this never turns to the die: flag 0 gives 255 just as flag 2 does.
TEST_F(SocketDieFacts, CategoryOnlyWhenValidIsOne) {
  const struct {
    uint8_t Valid;
    uint8_t Expected;
  } Cases[] = {{0, 255}, {1, 7}, {2, 255}, {255, 255}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Valid);
    Die(3)->DieCategoryValid = Case.Valid;
    Die(3)->DieCategory = 7;
    EXPECT_EQ(GetSocketDieCategory(3), Case.Expected);
  }
}

TEST_F(SocketDieFacts, SubcategoryOnlyForPresentSockets) {
  for (unsigned Socket = 0; Socket < 4; Socket++) {
    Die(Socket)->DieSubcategory = (uint8_t)(0x30 + Socket);
  }
  // The low digit 5 is binary 0101. The set bits above it belong to no socket record and must not
  // matter.
  SetPresentMask(0xFFFFFFF5); // sockets 0 and 2 present, 1 and 3 not
  EXPECT_EQ(GetSocketDieSubcategory(0), 0x30);
  EXPECT_EQ(GetSocketDieSubcategory(1), 255);
  EXPECT_EQ(GetSocketDieSubcategory(2), 0x32);
  EXPECT_EQ(GetSocketDieSubcategory(3), 255);
}

// Distinct ids per index show that the entry size used for stepping through the array is right.
// Index 12 is the first past the twelve entries and must give 255, not the bytes that follow them.
TEST_F(SocketDieFacts, InstanceIdsByLogicalInstance) {
  for (unsigned Index = 0; Index < 12; Index++) {
    Die(1)->Instance[Index].InstanceId = (uint8_t)(0x80 + Index);
    Die(1)->Instance[Index].Reserved[0] = 0xEE; // rest of the entry
  }
  for (uint8_t Index = 0; Index < 12; Index++) {
    EXPECT_EQ(GetSocketInstanceId(1, Index), 0x80 + Index);
  }
  // Socket 0 was not filled in, so its 0 shows that the socket number selects the record. It is a
  // stored value, different from the 255 that means no value.
  EXPECT_EQ(GetSocketInstanceId(0, 0), 0);
  for (uint8_t Index : {12, 13, 255}) {
    EXPECT_EQ(GetSocketInstanceId(1, Index), 255) << (int)Index;
  }
}

TEST_F(SocketDieFacts, NoValueOutsideTheRecordsOrWithoutSiliconData) {
  // With all 32 presence bits set, sockets 4, 5 and 31 can only be refused by the bound on the
  // records, not by the mask. Socket 32 lies beyond the mask itself.
  SetPresentMask(0xFFFFFFFF);
  for (unsigned Socket = 0; Socket < 4; Socket++) {
    Die(Socket)->DieCategoryValid = 1;
  }
  for (uint8_t Socket : {4, 5, 31, 32, 255}) {
    SCOPED_TRACE(Socket);
    EXPECT_EQ(GetSocketDieCategory(Socket), 255);
    EXPECT_EQ(GetSocketDieSubcategory(Socket), 255);
    EXPECT_EQ(GetSocketInstanceId(Socket, 0), 255);
  }
  mSiliconData = nullptr;
  EXPECT_EQ(GetSocketDieCategory(0), 255);
  EXPECT_EQ(GetSocketDieSubcategory(0), 255);
  EXPECT_EQ(GetSocketInstanceId(0, 0), 255);
}

// ---- After ExitBootServices --------------------------------------------------------------

class IdentificationAfterExitBootServices : public RevisionLookup {
protected:
  // Ends boot services and frees the HOB (with the record it points to) and the PCD
  // protocol, so that any later read of them is a use after free.
  void EndBootServices() {
    // Has to run before anything is freed, because the engine can take its copies only while the
    // HOB, the record and the protocol still exist.
    EngineBench::EndBootServices();
    Hob.clear();
    // clear() alone keeps the vector's storage; giving it back is what turns a late read into a
    // use after free.
    Hob.shrink_to_fit();
    FreeAllocations();
  }
};

// The query before the exit puts revision 0x51 in the record: variant 0, category 3, stepping 5.
// Afterwards neither CPUID nor an MSR may be read, which shows that the finished revision was
// copied and not worked out again.
TEST_F(IdentificationAfterExitBootServices, AnswersFromTheCopy) {
  host::Processor().Cpuid1Eax = 0x000806F5;
  SetCategory(3);
  EXPECT_TRUE(IsCpuTypeAndRevision(6, 0x51));
  host::Processor().MsrReads.clear();
  uint32_t CpuidBefore = (uint32_t)host::Processor().CpuidCount;

  EndBootServices();
  EXPECT_TRUE(IsCpuTypeAndRevision(6, 0x51));
  EXPECT_TRUE(IsCpuTypeAndRevision(6, 0x5F));
  EXPECT_FALSE(IsCpuTypeAndRevision(6, 0x13F));
  EXPECT_FALSE(IsCpuTypeAndRevision(11, CPU_REVISION_ANY));
  EXPECT_EQ(+mEngine.CpuIdRecord.RevisionCode, 0x51);
  EXPECT_EQ(host::Processor().CpuidCount, CpuidBefore);
  EXPECT_TRUE(host::Processor().MsrReads.empty()); // the revision came along
}

// No query comes before the exit, so there is no record in the HOB to copy. The record has to be
// built in the engine's own storage, as the pool cannot be used any more, and the full lookup
// still works from there: variant 1, category 3, index 9.
TEST_F(IdentificationAfterExitBootServices, RecordNobodyAskedForIsMadeWithoutAllocation) {
  host::Processor().Cpuid1Eax = 0x000806F5;
  host::Processor().Msrs[MSR_IA32_PLATFORM_ID] = PlatformId(4);
  SetCategory(3);
  EndBootServices();
  EXPECT_TRUE(Calls().AllocateSizes.empty());
  EXPECT_TRUE(IsCpuTypeAndRevision(6, 0x53));
  EXPECT_EQ(mEngine.CpuIdRecord.SteppingIndex, 9);
  EXPECT_EQ(mEngine.CpuIdRecord.PlatformVariant, 1);
}

TEST_F(IdentificationAfterExitBootServices, DieProbeUsesTheTokenCopy) {
  host::Processor().Cpuid1Eax = 0x000806F5;
  host::Processor().Msrs[MSR_DIE_CONFIGURATION] = (1ULL << 63) | 0x1234;
  Die(2)->DieCategoryValid = 0;
  Put32(bench::kMmcfgBase, 0);
  Calls().Token22 = 0xA0000000;
  host::Processor().Poke32(0xA12F3094, 1 << 6);
  EndBootServices();
  // Changed after the exit, so a fresh token read would move the probe to another address. The
  // lookup has to use the earlier 0xA0000000, read category 1 at 0xA12F3094 and so arrive at
  // revision 0x130.
  Calls().Token22 = 0xB0000000;
  EXPECT_TRUE(IsCpuTypeAndRevision(6, 0x130));
  EXPECT_HEX_EQ(host::Processor().MmioLog.back().Address, 0xA12F3094u);
}

// The answers match those given before the exit: the record is zeroed, so type 0 matches and type
// 6 does not.
TEST_F(IdentificationAfterExitBootServices, UnknownProcessorStaysUnknownWithoutAllocation) {
  host::Processor().Cpuid1Eax = 0x00090675;
  EndBootServices();
  EXPECT_FALSE(IsCpuTypeAndRevision(6, CPU_REVISION_ANY));
  EXPECT_TRUE(IsCpuTypeAndRevision(0, CPU_REVISION_ANY));
  EXPECT_TRUE(Calls().AllocateSizes.empty());
}

// A HOB missing at the exit keeps its meaning afterwards: the engine must not build a record from
// CPUID in its own storage, or answers would change across the exit.
TEST_F(IdentificationAfterExitBootServices, WithoutHobStillFalse) {
  mCpuInfoHob = nullptr;
  EndBootServices();
  EXPECT_FALSE(IsCpuTypeAndRevision(6, CPU_REVISION_ANY));
  EXPECT_EQ(host::Processor().CpuidCount, 0u);
}

// The silicon data is not freed by EndBootServices, and the socket functions go on reading it
// directly. The category 10 comes from SetUp, and the mask marks socket 2 alone as present.
TEST_F(IdentificationAfterExitBootServices, SocketFactsStillRead) {
  SetPresentMask(1 << 2);
  Die(2)->DieSubcategory = 9;
  Die(2)->Instance[3].InstanceId = 0x42;
  EndBootServices();
  EXPECT_EQ(GetSocketDieCategory(2), 10);
  EXPECT_EQ(GetSocketDieSubcategory(2), 9);
  EXPECT_EQ(GetSocketInstanceId(2, 3), 0x42);
}

} // namespace
