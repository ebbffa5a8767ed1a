// Prints the board of CompanionBoard.h, the one the companion installs, as a
// register-explain platform description: every address-map field of all four sockets
// (read from the map the board's own builder writes), the processor record and the CPUID
// signature of QEMU's qemu64, the die records and present sockets, the register-index
// tables, the words of socket 0's configuration space and PCD token 22.
//   board-description > PlatformRuntimeCompanion.board.json
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <string>
#include <vector>

#include "../../include/PlatformRuntimeBase.h"
#include "CompanionBoard.h"

namespace {

std::string Hex(UINT64 Value, int Digits) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "\"0x%0*llX\"", Digits, (unsigned long long)Value);
  return Text;
}

std::string Join(const std::vector<std::string> &Items) {
  std::string Out = "[";
  for (size_t Index = 0; Index < Items.size(); Index++) {
    Out += (Index == 0 ? "" : ", ") + Items[Index];
  }
  return Out + "]";
}

template <typename T> std::string Number(const T &Value) {
  return Hex((UINT64)Value, 2 * (int)sizeof(T));
}

// A number, a row of them or a table of rows, as the description writes a field.
template <typename T> std::string Format(const T &Value) {
  if constexpr (std::rank_v<T> == 0) {
    return Number(Value);
  } else {
    std::vector<std::string> Items;
    for (const auto &Item : Value) {
      Items.push_back(Format(Item));
    }
    return Join(Items);
  }
}

} // namespace

int main() {
  ADDRESS_MAP_DATA Map;
  BuildBoardAddressMap(&Map);
  // Each field copied out of the packed structure before it is formatted.
#define FIELD(Name)                                                                                \
  {#Name, [&] {                                                                                    \
     decltype(ADDRESS_MAP_DATA::Name) Value;                                                       \
     std::memcpy(&Value, (const UINT8 *)&Map + offsetof(ADDRESS_MAP_DATA, Name), sizeof(Value));   \
     return Format(Value);                                                                         \
   }()}
  std::vector<std::pair<std::string, std::string>> Fields = {
      FIELD(BusNumber),
      FIELD(DeviceConfigAddress),
      FIELD(SocketBusBase),
      FIELD(UncoreBus),
      FIELD(ConsecutiveDeviceCount),
      FIELD(MmcfgBase),
      FIELD(SegmentMmcfgBase),
      FIELD(SubunitsPerBar),
      FIELD(BarBase),
      FIELD(SubunitsPerUnit),
      FIELD(SubunitsPerGroup),
      FIELD(SidebandPortCache),
      FIELD(UpperHalfEnable),
      FIELD(UpperHalfPresent),
      FIELD(ExtendedUnitLayout),
      FIELD(SecondaryBusMode),
      FIELD(WindowBase),
      FIELD(PagedInstanceCount),
      FIELD(PrimarySocket),
  };
#undef FIELD
  std::printf("{\n  \"AddressMap\": {\n");
  for (size_t Index = 0; Index < Fields.size(); Index++) {
    std::printf("    \"%s\": %s%s\n", Fields[Index].first.c_str(), Fields[Index].second.c_str(),
                Index + 1 < Fields.size() ? "," : "");
  }
  std::printf("  },\n");

  std::printf("  \"Processor\": {\n    \"Cpuid1Eax\": %s,\n",
              Hex(BOARD_QEMU64_CPUID1_EAX, 8).c_str());
  std::printf("    \"Record\": { \"TypeCode\": %s, \"RevisionCode\": %s, \"SteppingIndex\": %s, "
              "\"Stepping\": %s, \"PlatformVariant\": %s, \"Signature\": %s }\n  },\n",
              Hex(BOARD_CPU_TYPE_CODE, 2).c_str(), Hex(BOARD_CPU_REVISION_CODE, 4).c_str(),
              Hex(BOARD_CPU_STEPPING_INDEX, 2).c_str(), Hex(BOARD_CPU_STEPPING, 2).c_str(),
              Hex(0, 2).c_str(), Hex(CPU_ID_RECORD_SIGNATURE, 8).c_str());

  std::printf("  \"Sockets\": [\n");
  for (UINT32 Socket = 0; Socket < MAX_SOCKETS; Socket++) {
    UINT8 Ids[SOCKET_DIE_INSTANCE_COUNT];
    for (UINT32 Instance = 0; Instance < SOCKET_DIE_INSTANCE_COUNT; Instance++) {
      Ids[Instance] = Socket == 0 ? kBoardSocket0InstanceIds[Instance] : (UINT8)Instance;
    }
    std::printf("    { \"DieCategoryValid\": %s, \"DieCategory\": %s, \"DieSubcategory\": %s, "
                "\"InstanceId\": %s }%s\n",
                Format(kBoardDies[Socket].DieCategoryValid).c_str(),
                Format(kBoardDies[Socket].DieCategory).c_str(),
                Format(kBoardDies[Socket].DieSubcategory).c_str(), Format(Ids).c_str(),
                Socket + 1 < MAX_SOCKETS ? "," : "");
  }
  std::printf("  ],\n  \"SocketPresentMask\": %s,\n", Hex(BOARD_PRESENT_SOCKETS, 8).c_str());

  std::printf("  \"RegisterIndex\": [\n");
  size_t Tables = sizeof(kBoardIndexTables) / sizeof(kBoardIndexTables[0]);
  for (size_t Index = 0; Index < Tables; Index++) {
    const BOARD_INDEX_TABLE &T = kBoardIndexTables[Index];
    std::vector<std::string> Entries;
    for (UINT32 Entry = 0; Entry < T.Count; Entry++) {
      Entries.push_back(Hex(T.Entries[Entry], 8));
    }
    std::printf("    { \"Box\": %u, \"Block\": %u, \"Entries\": %s }%s\n", T.BoxType,
                T.FunctionBlock, Join(Entries).c_str(), Index + 1 < Tables ? "," : "");
  }
  std::printf("  ],\n");

  // Socket 0's segment is not at MmcfgBase, so its words are memory words.
  std::printf("  \"Memory\": [\n");
  size_t Words = sizeof(kBoardSegmentWords) / sizeof(kBoardSegmentWords[0]);
  for (size_t Index = 0; Index < Words; Index++) {
    std::printf("    { \"Address\": %s, \"Value\": %s }%s\n",
                Hex(FAKE_SEGMENT_BASE + kBoardSegmentWords[Index].Offset, 8).c_str(),
                Hex(kBoardSegmentWords[Index].Value, 8).c_str(), Index + 1 < Words ? "," : "");
  }
  std::printf("  ],\n  \"PcdToken22\": %s\n}\n", Hex(TEST_TOKEN_22_VALUE, 16).c_str());
  return 0;
}
