// The board: the host model's sample board, with a platform description or a raw
// address-map image laid over it, and the driver loaded on it.
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <type_traits>

#include "../../register_access/CpuIdentification.h"
#include "Internal.h"

namespace explain {

namespace {

// A JSON number or a string holding a decimal or 0x-prefixed number, at most Max.
uint64_t NumberOf(const Json &Value, const std::string &Where, uint64_t Max) {
  // Shared check for the numeric fields: it returns a value from 0 to Max or throws InputError
  // naming the field's path in Where. Callers narrow the result with a cast, so Max must match the
  // width of the field they fill.
  std::string Expected = "expected a number from 0 to " + Hex(Max);
  uint64_t Number = 0;
  if (Value.is_number_unsigned()) {
    Number = Value.get<uint64_t>();
  } else if (Value.is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so an integer that gets here is
    // negative. Fractions such as 1.5 match none of the branches and end in the last else.
    throw InputError(Where + ": " + Expected + ", got " + Value.dump());
  } else if (Value.is_string()) {
    const std::string Text = Value.get<std::string>();
    size_t Used = 0;
    try {
      // Base 0 lets the prefix choose the radix, so "0x10" gives 16 and "16" gives 16 as well.
      Number = std::stoull(Text, &Used, 0);
    } catch (const std::exception &) {
      Used = 0;
    }
    // stoull stops quietly at the first character it can't use, so "12abc" leaves Used at 2 and is
    // refused because the text has 7 characters. A leading minus has to be caught here too, since
    // stoull would wrap "-1" to a huge value instead of failing.
    if (Text.empty() || Used != Text.size() || Text[0] == '-' || Text[0] == '+') {
      throw InputError(Where + ": " + Expected + ", got " + Value.dump());
    }
  } else {
    throw InputError(Where + ": " + Expected + ", got " + Value.dump());
  }
  if (Number > Max) {
    throw InputError(Where + ": " + Expected + ", got " + Value.dump());
  }
  return Number;
}

void RequireObject(const Json &Value, const std::string &Where) {
  if (!Value.is_object()) {
    throw InputError(Where + ": expected an object, got " + Value.dump());
  }
}

std::string Joined(const std::vector<std::string> &Names) {
  std::string Text;
  for (const auto &Name : Names) {
    Text += (Text.empty() ? "" : ", ") + Name;
  }
  return Text;
}

// A misspelt field must be an error: the section readers treat an absent field as a request to
// keep the current value, so a typo would otherwise pass unnoticed.
void RejectUnknown(const Json &Object, const std::vector<std::string> &Known,
                   const std::string &Where) {
  for (auto It = Object.begin(); It != Object.end(); ++It) {
    bool Found = false;
    for (const auto &Name : Known) {
      Found = Found || Name == It.key();
    }
    if (!Found) {
      throw InputError(Where + ": unknown field \"" + It.key() + "\" (expected one of " +
                       Joined(Known) + ")");
    }
  }
}

} // namespace

// ---- ADDRESS_MAP_DATA fields, taken from the structure itself --------------------------

template <typename T> constexpr MapField FieldOf(const char *Name, size_t Offset) {
  using Element = std::remove_all_extents_t<T>;
  // The number of array dimensions decides the shape: a plain field is one value, the first
  // dimension counts sockets, and the second counts values per socket. A uint32_t [4][6], for
  // example, gives an element size of 4, 4 sockets and 6 values each.
  constexpr size_t Rank = std::rank_v<T>;
  if constexpr (Rank == 0) {
    return {Name, Offset, sizeof(Element), 1, 1, false};
  } else if constexpr (Rank == 1) {
    // The count of 1 is written out because std::extent_v<T, 1> is 0 for a one-dimensional array,
    // and a zero count would break the address arithmetic in ApplyAddressMap.
    return {Name, Offset, sizeof(Element), std::extent_v<T, 0>, 1, true};
  } else {
    return {Name, Offset, sizeof(Element), std::extent_v<T, 0>, std::extent_v<T, 1>, true};
  }
}

// Name, type and offset all come from the one structure member, so a change to the layout of
// ADDRESS_MAP_DATA carries over to the table without edits here.
#define MAP_FIELD(Name)                                                                            \
  FieldOf<decltype(ADDRESS_MAP_DATA::Name)>(#Name, offsetof(ADDRESS_MAP_DATA, Name))

// Every field the engine reads, in layout order.
const MapField kMapFields[] = {MAP_FIELD(BusNumber),
                               MAP_FIELD(DeviceConfigAddress),
                               MAP_FIELD(SocketBusBase),
                               MAP_FIELD(UncoreBus),
                               MAP_FIELD(ConsecutiveDeviceCount),
                               MAP_FIELD(MmcfgBase),
                               MAP_FIELD(SegmentMmcfgBase),
                               MAP_FIELD(SubunitsPerBar),
                               MAP_FIELD(BarBase),
                               MAP_FIELD(SubunitsPerUnit),
                               MAP_FIELD(SubunitsPerGroup),
                               MAP_FIELD(SidebandPortCache),
                               MAP_FIELD(UpperHalfEnable),
                               MAP_FIELD(UpperHalfPresent),
                               MAP_FIELD(ExtendedUnitLayout),
                               MAP_FIELD(SecondaryBusMode),
                               MAP_FIELD(WindowBase),
                               MAP_FIELD(PagedInstanceCount),
                               MAP_FIELD(PrimarySocket)};
#undef MAP_FIELD

std::span<const MapField> MapFields() {
  return kMapFields;
}

namespace {

uint64_t MaxOf(size_t Bytes) {
  // Shifting a 64-bit value by 64 is undefined, so eight bytes get their own case. One byte gives
  // 0xFF and two give 0xFFFF.
  return Bytes >= 8 ? ~0ULL : (1ULL << (8 * Bytes)) - 1;
}

void Store(uint8_t *Base, size_t Bytes, uint64_t Value) {
  // Copies the low Bytes bytes of Value, so Bytes must not exceed 8. Storing 0x1234 in two bytes
  // writes 0x34, then 0x12. The copy also works at an address that isn't aligned for the field's
  // type.
  std::memcpy(Base, &Value, Bytes); // little-endian host
}

// "[2]" or "[2..3]": the sockets an array left out.
std::string SocketRange(size_t First, size_t End) {
  // End is one past the last socket left out, so First must be below End; both callers check for a
  // short array first.
  return First + 1 == End ? "[" + std::to_string(First) + "]"
                          : "[" + std::to_string(First) + ".." + std::to_string(End - 1) + "]";
}

// Overlays the given fields on whatever Map already holds, sample or image. Fields and trailing
// sockets that are absent keep their bytes and are listed in Defaults. A bad value throws with
// earlier fields already written, which does no harm because BuildBoard then abandons the whole
// board.
void ApplyAddressMap(const Json &Section, ADDRESS_MAP_DATA *Map, const std::string &Where,
                     std::vector<std::string> &Defaults) {
  RequireObject(Section, Where);
  // The accepted names come from the same table that drives the loop below, so a field added to
  // kMapFields becomes valid input at once.
  std::vector<std::string> Known;
  for (const auto &F : kMapFields) {
    Known.push_back(F.Name);
  }
  RejectUnknown(Section, Known, Where);
  auto *Bytes = reinterpret_cast<uint8_t *>(Map);
  for (const auto &F : kMapFields) {
    const std::string FieldWhere = Where + "." + F.Name;
    if (!Section.contains(F.Name)) {
      Defaults.push_back(std::string("AddressMap.") + F.Name);
      continue;
    }
    const Json &Value = Section[F.Name];
    uint64_t Max = MaxOf(F.Element);
    if (!F.PerSocket) {
      Store(Bytes + F.Offset, F.Element, NumberOf(Value, FieldWhere, Max));
      continue;
    }
    // The outer array may be shorter than the number of sockets but not empty; the sockets it
    // leaves out are reported after the loop.
    if (!Value.is_array() || Value.empty() || Value.size() > F.Sockets) {
      throw InputError(FieldWhere + ": expected an array of 1 to " + std::to_string(F.Sockets) +
                       (F.Count > 1 ? " arrays (one per socket)" : " numbers (one per socket)") +
                       ", got " + Value.dump());
    }
    for (size_t Socket = 0; Socket < Value.size(); Socket++) {
      const std::string SocketWhere = FieldWhere + "[" + std::to_string(Socket) + "]";
      // Rows lie one after another, Count elements each. With 4-byte elements and 6 per socket,
      // socket 1 starts 24 bytes past the field's offset.
      uint8_t *At = Bytes + F.Offset + Socket * F.Count * F.Element;
      if (F.Count == 1) {
        Store(At, F.Element, NumberOf(Value[Socket], SocketWhere, Max));
        continue;
      }
      const Json &Row = Value[Socket];
      // Unlike the list of sockets, a row must be complete: Defaults can name missing sockets but
      // has no form for missing values inside a row.
      if (!Row.is_array() || Row.size() != F.Count) {
        throw InputError(SocketWhere + ": expected an array of " + std::to_string(F.Count) +
                         " numbers, got " + Row.dump());
      }
      for (size_t Index = 0; Index < F.Count; Index++) {
        Store(At + Index * F.Element, F.Element,
              NumberOf(Row[Index], SocketWhere + "[" + std::to_string(Index) + "]", Max));
      }
    }
    if (Value.size() < F.Sockets) {
      // An array of 2 entries for a 4-socket field adds the field's name followed by "[2..3]".
      Defaults.push_back(std::string("AddressMap.") + F.Name +
                         SocketRange(Value.size(), F.Sockets));
    }
  }
}

// ---- Processor, die data, index tables, device memory ------------------------------------

void ApplyProcessor(const Json &Section, host::FirmwareModel &Fw, const std::string &Where) {
  // Puts the given processor values into the model's CPU state; each one that is absent leaves the
  // model's value alone. Fields missing inside a present section are not added to Defaults here,
  // which gets "Processor" when the whole section is absent.
  RequireObject(Section, Where);
  RejectUnknown(Section, {"Cpuid1Eax", "PlatformIdMsr", "Msr128", "Record"}, Where);
  auto &Cpu = Fw.Cpu();
  if (Section.contains("Cpuid1Eax")) {
    Cpu.Cpuid1Eax = (uint32_t)NumberOf(Section["Cpuid1Eax"], Where + ".Cpuid1Eax", 0xFFFFFFFF);
  }
  if (Section.contains("PlatformIdMsr")) {
    Cpu.Msrs[MSR_IA32_PLATFORM_ID] =
        NumberOf(Section["PlatformIdMsr"], Where + ".PlatformIdMsr", ~0ULL);
  }
  if (Section.contains("Msr128")) {
    Cpu.Msrs[MSR_DIE_CONFIGURATION] = NumberOf(Section["Msr128"], Where + ".Msr128", ~0ULL);
  }
  // Without a Record section the model's existing record stays untouched, byte for byte.
  if (!Section.contains("Record")) {
    return;
  }
  // The record as an earlier phase leaves it, where the CPU information HOB points.
  const Json &R = Section["Record"];
  const std::string RecordWhere = Where + ".Record";
  RequireObject(R, RecordWhere);
  RejectUnknown(
      R, {"TypeCode", "RevisionCode", "SteppingIndex", "Stepping", "PlatformVariant", "Signature"},
      RecordWhere);
  // The record is built afresh, not patched: once a Record section is present, its missing fields
  // become the defaults passed below and do not keep the sample's values. Zero-initialising also
  // gives members not set here a fixed value before the whole structure is copied out.
  CPU_ID_RECORD Record{};
  Record.Size = CPU_ID_RECORD_SIZE;
  Record.Signature = CPU_ID_RECORD_SIGNATURE;
  // R must stay in scope while this lambda is used, as it is captured by reference. The Max passed
  // in each call matches the width of the cast around it, so the casts lose no bits.
  auto Field = [&](const char *Name, uint64_t Max, uint64_t Default) {
    return R.contains(Name) ? NumberOf(R[Name], RecordWhere + "." + Name, Max) : Default;
  };
  Record.TypeCode = (uint8_t)Field("TypeCode", 0xFF, 0);
  Record.RevisionCode = (uint16_t)Field("RevisionCode", 0xFFFF, 0);
  Record.SteppingIndex = (uint8_t)Field("SteppingIndex", 0xFF, 0);
  Record.Stepping = (uint8_t)Field("Stepping", 0xFF, 0);
  Record.PlatformVariant = (uint8_t)Field("PlatformVariant", 0xFF, 0);
  Record.Signature = (uint32_t)Field("Signature", 0xFFFFFFFF, CPU_ID_RECORD_SIGNATURE);
  std::memcpy(Fw.CpuIdRecordMemory, &Record, sizeof(Record));
}

void ApplySockets(const Json &Section, std::vector<uint8_t> &Region2, const std::string &Where,
                  std::vector<std::string> &Defaults) {
  // The upper bound keeps the record address below from running past the MAX_SOCKETS records that
  // Region2 is expected to hold. Fewer entries are allowed, and the remaining sockets keep their
  // sample records.
  if (!Section.is_array() || Section.empty() || Section.size() > MAX_SOCKETS) {
    throw InputError(Where + ": expected an array of 1 to 4 socket objects, got " + Section.dump());
  }
  for (size_t Socket = 0; Socket < Section.size(); Socket++) {
    const std::string SocketWhere = Where + "[" + std::to_string(Socket) + "]";
    const Json &S = Section[Socket];
    RequireObject(S, SocketWhere);
    RejectUnknown(S, {"DieCategoryValid", "DieCategory", "DieSubcategory", "InstanceId"},
                  SocketWhere);
    // Records are written in place at a fixed stride, so position in the JSON array is the socket
    // number; a socket can't be skipped except by giving an empty object for it.
    uint8_t *Record = Region2.data() + Socket * SOCKET_DIE_RECORD_SIZE;
    if (S.contains("DieCategoryValid")) {
      Record[SOCKET_DIE_CATEGORY_VALID_OFFSET] =
          (uint8_t)NumberOf(S["DieCategoryValid"], SocketWhere + ".DieCategoryValid", 0xFF);
    }
    if (S.contains("DieCategory")) {
      Record[SOCKET_DIE_CATEGORY_OFFSET] =
          (uint8_t)NumberOf(S["DieCategory"], SocketWhere + ".DieCategory", 0xFF);
    }
    if (S.contains("DieSubcategory")) {
      Record[SOCKET_DIE_SUBCATEGORY_OFFSET] =
          (uint8_t)NumberOf(S["DieSubcategory"], SocketWhere + ".DieSubcategory", 0xFF);
    }
    if (S.contains("InstanceId")) {
      const Json &Ids = S["InstanceId"];
      // All the identifiers are needed at once, because the defaults list names InstanceId as a
      // whole and could not say which single ones were left out.
      if (!Ids.is_array() || Ids.size() != SOCKET_DIE_INSTANCE_COUNT) {
        throw InputError(SocketWhere + ".InstanceId: expected an array of 12 numbers, got " +
                         Ids.dump());
      }
      for (size_t Index = 0; Index < SOCKET_DIE_INSTANCE_COUNT; Index++) {
        // The identifiers are single bytes set SOCKET_DIE_INSTANCE_ID_STRIDE apart, so they can't
        // be copied as one block.
        Record[SOCKET_DIE_INSTANCE_ID_OFFSET + SOCKET_DIE_INSTANCE_ID_STRIDE * Index] =
            (uint8_t)NumberOf(Ids[Index],
                              SocketWhere + ".InstanceId[" + std::to_string(Index) + "]", 0xFF);
      }
    }
    for (const char *Name : {"DieCategoryValid", "DieCategory", "DieSubcategory", "InstanceId"}) {
      if (!S.contains(Name)) {
        Defaults.push_back("Sockets[" + std::to_string(Socket) + "]." + Name);
      }
    }
  }
  if (Section.size() < MAX_SOCKETS) {
    Defaults.push_back("Sockets" + SocketRange(Section.size(), MAX_SOCKETS));
  }
}

// Room for any reference: a table offset below 64 KiB and an entry index below 64 Ki.
constexpr size_t kIndexHeaderSize = 0x400;
// The highest reachable entry starts at 0xFFFF + 4 * 0xFFFF = 0x4FFFB and ends at 0x4FFFE, inside
// the 0x50000 bytes reserved.
constexpr size_t kIndexInterfaceSize = 0x10000 + 4 * 0x10000;
// The last index slot a reference can name: the largest box type and function block the
// CSR word can carry (the slot is not bounded by the box table).
constexpr uint64_t kLastIndexSlot =
    REGISTER_INDEX_SLOT(CSR_BOX_TYPE(0xFFFFFFFFU), CSR_FUNCTION_BLOCK(0xFFFFFFFFU));
// Slot n is a 16-bit offset at byte 2 + 2 * n, so it ends at 2 + 2 * n + 2. A header of 0x400
// bytes therefore has room for slots up to 510.
static_assert(2 + 2 * kLastIndexSlot + 2 <= kIndexHeaderSize, "every slot fits the header");

// Builds the index from nothing: a 16-bit offset per slot in the header, with the tables of 32-bit
// words packed behind it in input order. Index must point to kIndexInterfaceSize bytes, as the
// buffer from MoveRegisterIndex does.
void ApplyRegisterIndex(const Json &Section, uint8_t *Index, const std::string &Where) {
  if (!Section.is_array()) {
    throw InputError(Where + ": expected an array of tables, got " + Section.dump());
  }
  // This section replaces the sample's index instead of overlaying it. Slots the description
  // doesn't name are left with offset 0.
  std::memset(Index, 0, kIndexInterfaceSize);
  size_t Next = kIndexHeaderSize;
  for (size_t Table = 0; Table < Section.size(); Table++) {
    const std::string TableWhere = Where + "[" + std::to_string(Table) + "]";
    const Json &T = Section[Table];
    RequireObject(T, TableWhere);
    RejectUnknown(T, {"Box", "Block", "Entries"}, TableWhere);
    for (const char *Name : {"Box", "Block", "Entries"}) {
      if (!T.contains(Name)) {
        throw InputError(TableWhere + ": missing field \"" + Name + "\"");
      }
    }
    uint64_t Box =
        NumberOf(T["Box"], TableWhere + ".Box", kLastIndexSlot / REGISTER_INDEX_SLOTS_PER_BOX_TYPE);
    uint64_t Block =
        NumberOf(T["Block"], TableWhere + ".Block", REGISTER_INDEX_SLOTS_PER_BOX_TYPE - 1);
    uint64_t Slot = REGISTER_INDEX_SLOT(Box, Block);
    // The separate limits on Box and Block are not enough, because the largest Box combined with a
    // large Block can still lie past the last slot that the header was sized for.
    if (Slot > kLastIndexSlot) {
      throw InputError(TableWhere + ": expected an index slot Box x " +
                       std::to_string(REGISTER_INDEX_SLOTS_PER_BOX_TYPE) + " + Block up to " +
                       std::to_string(kLastIndexSlot) + ", got " + std::to_string(Slot));
    }
    const Json &Entries = T["Entries"];
    if (!Entries.is_array()) {
      throw InputError(TableWhere + ".Entries: expected an array of CSR words, got " +
                       Entries.dump());
    }
    // Offsets are stored in 16 bits, and this check makes the narrowing below lossless. Starting
    // from 0x400, all tables together can hold 16127 entries, which ends at 0xFFFC.
    if (Next + 4 * Entries.size() > 0xFFFF) {
      throw InputError(TableWhere + ".Entries: expected the tables to fit below offset 0xFFFF");
    }
    uint16_t Offset = (uint16_t)Next;
    // The slot is filled before Next moves on, so it points to the table's first entry. If the
    // first table has three entries it starts at 0x400 and the second at 0x40C. When two tables
    // name the same slot, the later offset replaces the earlier one.
    std::memcpy(Index + 2 + 2 * Slot, &Offset, 2);
    for (size_t Entry = 0; Entry < Entries.size(); Entry++) {
      uint32_t Word = (uint32_t)NumberOf(
          Entries[Entry], TableWhere + ".Entries[" + std::to_string(Entry) + "]", 0xFFFFFFFF);
      std::memcpy(Index + Next, &Word, 4);
      Next += 4;
    }
  }
}

} // namespace

size_t RegisterIndexInterfaceSize() {
  return kIndexInterfaceSize;
}

namespace {

// MMCFG base of a segment as type 0 forms it, for configuration words of the description.
uint64_t ConfigWordAddress(const ADDRESS_MAP_DATA *Map, host::FirmwareModel &Fw, const Json &W,
                           const std::string &Where) {
  RejectUnknown(W, {"Segment", "Bus", "Device", "Function", "Offset", "Value"}, Where);
  for (const char *Name : {"Bus", "Device", "Function", "Offset", "Value"}) {
    if (!W.contains(Name)) {
      throw InputError(Where + ": missing field \"" + Name + "\"");
    }
  }
  // Segment is the one optional field and falls back to 0; the others are required because there
  // is no sample value for a single configuration word.
  uint64_t Segment = W.contains("Segment") ? NumberOf(W["Segment"], Where + ".Segment", 15) : 0;
  uint64_t Bus = NumberOf(W["Bus"], Where + ".Bus", 255);
  uint64_t Device = NumberOf(W["Device"], Where + ".Device", 31);
  uint64_t Function = NumberOf(W["Function"], Where + ".Function", 7);
  uint64_t Offset = NumberOf(W["Offset"], Where + ".Offset", 0xFFC);
  if (Offset % 4 != 0) {
    throw InputError(Where + ".Offset: expected a multiple of 4, got " + W["Offset"].dump());
  }
  // A base that is zero or has bits inside the offset mask is not usable, so the low 32 bits of
  // the PCD value take its place. Both sources must therefore be final before this runs, which is
  // why ApplyDescription handles the device words last.
  uint32_t Base = Map->MmcfgBase;
  if (Base == 0 || (Base & REGISTER_MMCFG_OFFSET_MASK) != 0) {
    Base = (uint32_t)Fw.Pcd64[PCD_TOKEN_MMCFG_BASE];
  }
  // The segment is added in 32 bits and wraps there, and the sum is widened before the register
  // offset is added.
  return (uint64_t)(uint32_t)(Base + ((uint32_t)Segment << REGISTER_MMCFG_SEGMENT_SHIFT)) +
         REGISTER_MMCFG_OFFSET(Bus, Device, Function, Offset);
}

std::string ReadFile(const std::string &File, const std::string &What) {
  // Binary mode keeps the bytes unchanged, which matters for the address-map image because its
  // size is checked and it is copied raw.
  std::ifstream In(File, std::ios::binary);
  if (!In) {
    throw InputError(File + ": cannot open the " + What);
  }
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The 32-bit device words of the ConfigSpace and Memory sections, placed in the model's
// device memory; each word's address is noted with the entry that gave it.
void ApplyDeviceWords(const Json &Description, const std::string &File, const ADDRESS_MAP_DATA *Map,
                      Board &B) {
  host::FirmwareModel &Fw = *B.Model;
  for (const char *Section : {"ConfigSpace", "Memory"}) {
    if (!Description.contains(Section)) {
      continue;
    }
    const Json &Words = Description[Section];
    const std::string Where = File + ": " + Section;
    if (!Words.is_array()) {
      throw InputError(Where + ": expected an array of objects, got " + Words.dump());
    }
    // Words are applied in array order, ConfigSpace before Memory. If two entries give the same
    // address, WordSource keeps the note of the later one.
    for (size_t Word = 0; Word < Words.size(); Word++) {
      const std::string WordWhere = Where + "[" + std::to_string(Word) + "]";
      const Json &W = Words[Word];
      RequireObject(W, WordWhere);
      uint64_t Address;
      if (std::string(Section) == "ConfigSpace") {
        Address = ConfigWordAddress(Map, Fw, W, WordWhere);
      } else {
        RejectUnknown(W, {"Address", "Value"}, WordWhere);
        if (!W.contains("Address") || !W.contains("Value")) {
          throw InputError(WordWhere + ": missing field \"" +
                           (W.contains("Address") ? "Value" : "Address") + "\"");
        }
        // The limit is the highest multiple of 4, so the four bytes of the word never run past the
        // end of the 64-bit address space.
        Address = NumberOf(W["Address"], WordWhere + ".Address", 0xFFFFFFFFFFFFFFFCULL);
        if (Address % 4 != 0) {
          throw InputError(WordWhere + ".Address: expected a multiple of 4, got " +
                           W["Address"].dump());
        }
      }
      Fw.Cpu().Poke32(Address, (uint32_t)NumberOf(W["Value"], WordWhere + ".Value", 0xFFFFFFFF));
      B.WordSource[Address] = "from the platform description, " + std::string(Section) + "[" +
                              std::to_string(Word) + "]";
    }
  }
}

Json ReadDescription(const std::string &File) {
  Json Description;
  try {
    Description = Json::parse(ReadFile(File, "platform description"));
  } catch (const Json::parse_error &Error) {
    // The library puts its exception name and number in brackets before the readable part, so the
    // text is cut to start at "parse error". If that phrase isn't found, the whole text is kept.
    std::string Text = Error.what();
    size_t Colon = Text.find("parse error");
    throw InputError(
        File + ": malformed JSON: " + (Colon == std::string::npos ? Text : Text.substr(Colon)));
  }
  RequireObject(Description, File);
  RejectUnknown(Description,
                {"AddressMap", "Processor", "Sockets", "SocketPresentMask", "RegisterIndex",
                 "ConfigSpace", "Memory", "PcdToken22"},
                File);
  return Description;
}

// The description's sections over the sample board (and the image, when there is one).
void ApplyDescription(const BoardSource &Source, const Json &Description, ADDRESS_MAP_DATA *Map,
                      uint8_t *Index, Board &B) {
  host::FirmwareModel &Fw = *B.Model;
  std::vector<std::string> &Defaults = B.Defaults;
  const std::string &File = Source.PlatformFile;
  if (Description.contains("AddressMap")) {
    ApplyAddressMap(Description["AddressMap"], Map, File + ": AddressMap", Defaults);
  } else if (Source.AddressMapFile.empty()) {
    // With an image present, a missing AddressMap section needs no note, since the image has
    // supplied the map.
    Defaults.push_back("AddressMap");
  }
  if (!Source.AddressMapFile.empty()) {
    // Fields from the image are not sample values.
    std::erase_if(Defaults, [](const std::string &D) { return D.rfind("AddressMap.", 0) == 0; });
  }
  if (Description.contains("PcdToken22")) {
    // This must be set before ApplyDeviceWords, where it can serve as the base for configuration
    // addresses.
    Fw.Pcd64[PCD_TOKEN_MMCFG_BASE] =
        NumberOf(Description["PcdToken22"], File + ": PcdToken22", ~0ULL);
  } else {
    Defaults.push_back("PcdToken22");
  }
  if (Description.contains("Processor")) {
    ApplyProcessor(Description["Processor"], Fw, File + ": Processor");
  } else {
    Defaults.push_back("Processor");
  }
  // One HOB holds both the per-socket die records and the socket-present mask, so the two sections
  // below edit the same bytes in place. Neither may resize the vector, as both write at fixed
  // offsets.
  std::vector<uint8_t> *Region2 = Fw.Hobs().Find(gSiliconRegion2HobGuid);
  if (Description.contains("Sockets")) {
    ApplySockets(Description["Sockets"], *Region2, File + ": Sockets", Defaults);
  } else {
    Defaults.push_back("Sockets");
  }
  if (Description.contains("SocketPresentMask")) {
    uint32_t Mask = (uint32_t)NumberOf(Description["SocketPresentMask"],
                                       File + ": SocketPresentMask", 0xFFFFFFFF);
    std::memcpy(Region2->data() + SOCKET_PRESENT_MASK_OFFSET, &Mask, sizeof(Mask));
  } else {
    Defaults.push_back("SocketPresentMask");
  }
  if (Description.contains("RegisterIndex")) {
    ApplyRegisterIndex(Description["RegisterIndex"], Index, File + ": RegisterIndex");
  } else {
    Defaults.push_back("RegisterIndex");
  }
  // Kept last because configuration addresses are formed from the MMCFG base in the map and from
  // the PCD value, both of which the sections above may change.
  ApplyDeviceWords(Description, File, Map, B);
}

// The index tables move to a buffer that has room for any reference the engine can form.
uint8_t *MoveRegisterIndex(host::FirmwareModel &Fw) {
  // The buffer is allocated by the model as runtime services data, and the model's own pointer is
  // switched to it along with the protocol, so both lead to the same memory.
  auto *Index = static_cast<uint8_t *>(Fw.Allocate(EfiRuntimeServicesData, kIndexInterfaceSize));
  std::memcpy(Index, Fw.RegisterIndexInterface, kIndexHeaderSize);
  // The old interface is removed before the new one is installed, so the GUID doesn't stay tied to
  // the smaller buffer. BuildBoard does this before loading the driver.
  Fw.RemoveProtocol(gRegisterIndexProtocolGuid);
  Fw.RegisterIndexInterface = Index;
  Fw.InstallProtocol(gRegisterIndexProtocolGuid, Index);
  return Index;
}

void ApplyAddressMapImage(const std::string &File, ADDRESS_MAP_DATA *Map) {
  std::string Image = ReadFile(File, "address-map image");
  // A longer file is accepted and its tail ignored; a shorter one is refused because the copy
  // below reads the full structure.
  if (Image.size() < sizeof(ADDRESS_MAP_DATA)) {
    throw InputError(File + ": expected an ADDRESS_MAP_DATA image of at least " +
                     std::to_string(sizeof(ADDRESS_MAP_DATA)) + " bytes, got " +
                     std::to_string(Image.size()));
  }
  std::memcpy(Map, Image.data(), sizeof(ADDRESS_MAP_DATA));
}

} // namespace

// The order is fixed: index buffer, image, description, then driver. Bad input throws on the way,
// and the half-built board is destroyed with B.
Board BuildBoard(const BoardSource &Source) {
  Board B;
  B.Model = std::make_unique<host::FirmwareModel>();
  host::FirmwareModel &Fw = *B.Model;
  // Map points into the model's own interface memory, so the overlays change what the driver will
  // be given with no copying back.
  auto *Map = reinterpret_cast<ADDRESS_MAP_DATA *>((uint8_t *)Fw.AddressMapInterface +
                                                   ADDRESS_MAP_DATA_OFFSET);
  uint8_t *Index = MoveRegisterIndex(Fw);
  // The image goes in first so that single fields of the description can override it.
  if (!Source.AddressMapFile.empty()) {
    ApplyAddressMapImage(Source.AddressMapFile, Map);
  }
  // Declared outside the branch because NoteSampleValues needs the parsed description after the
  // driver has been loaded.
  Json Description;
  if (!Source.PlatformFile.empty()) {
    Description = ReadDescription(Source.PlatformFile);
    ApplyDescription(Source, Description, Map, Index, B);
  } else if (Source.AddressMapFile.empty()) {
    B.Defaults.push_back("the whole board (no --platform or --address-map given)");
  } else {
    B.Defaults.push_back(
        "Processor, Sockets, SocketPresentMask, RegisterIndex, PcdToken22 (no --platform given)");
  }
  // Every overlay has been applied by now, so the driver starts on the finished board and not on
  // sample values that change later.
  Fw.LoadDriver();
  // A failure here is thrown as std::runtime_error and not as InputError, since no particular
  // input field can be named as the cause.
  if (mAddressMapProtocol == nullptr || mAddressTranslateTable[0] == nullptr) {
    throw std::runtime_error("the driver did not take the board's address map");
  }
  B.WholeSample = Source.PlatformFile.empty() && Source.AddressMapFile.empty();
  if (B.WholeSample) {
    B.Text = "the built-in sample board (host/SamplePlatform.cpp): no --platform or --address-map "
             "given";
  } else {
    // A null pointer tells NoteSampleValues that there is no description, which differs from an
    // empty one.
    NoteSampleValues(Source.PlatformFile.empty() ? nullptr : &Description,
                     !Source.AddressMapFile.empty(), B);
    // With both files given this reads "address-map image a.bin and platform description b.json";
    // with one, the joining word drops out.
    B.Text = (Source.AddressMapFile.empty() ? "" : "address-map image " + Source.AddressMapFile) +
             (Source.AddressMapFile.empty() || Source.PlatformFile.empty() ? "" : " and ") +
             (Source.PlatformFile.empty() ? "" : "platform description " + Source.PlatformFile);
  }
  return B;
}

void SwitchToRuntime(Board &B) {
  // UEFI allows the virtual address map to be set only after boot services have ended, so these
  // two calls can't be swapped.
  B.Model->ExitBootServices();
  B.Model->SetVirtualAddressMap();
}

} // namespace explain
