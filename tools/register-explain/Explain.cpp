// Translation of one record through the driver's routine tables, and what the engine
// did on the way: route, status, flat address and its decoding, the memory and port
// accesses the host processor model saw, and the identification answers used.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <set>

#include "../../register_access/BoxHandlersInternal.h"
#include "../../register_access/CpuIdentification.h"
#include "../../silicon_data/SiliconData.h"
#include "Explainer.h"

namespace explain {

namespace {

std::string Hex(uint64_t Value, int Digits = 0) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "0x%0*" PRIX64, Digits, Value);
  return Text;
}

const char *WidthName(uint32_t Width) {
  static const char *Names[] = {"8-bit", "16-bit", "32-bit", "64-bit"};
  return Width <= AccessWidthUint64 ? Names[Width] : "not a valid width";
}

// ---- Names from the driver's own lists ---------------------------------------------------

enum class Family { Bus, Bar, Sideband };

struct NamedHandler {
  BOX_HANDLER Handler;
  const char *Name;
  Family Kind;
};

#define BUS_ENTRY(Name)      {Name, #Name, Family::Bus},
#define BAR_ENTRY(Name)      {Name, #Name, Family::Bar},
#define SIDEBAND_ENTRY(Name) {Name, #Name, Family::Sideband},
const NamedHandler kHandlers[] = {BUS_BOX_HANDLERS(BUS_ENTRY)        //
                                  BAR_BOX_HANDLERS(BAR_ENTRY)        //
                                  CALLED_BAR_BOX_HANDLERS(BAR_ENTRY) //
                                  SIDEBAND_BOX_HANDLERS(SIDEBAND_ENTRY)};
#undef BUS_ENTRY
#undef BAR_ENTRY
#undef SIDEBAND_ENTRY

const NamedHandler *FindHandler(BOX_HANDLER Handler) {
  for (const auto &H : kHandlers) {
    if (H.Handler == Handler) {
      return &H;
    }
  }
  return nullptr;
}

struct NamedRoutine {
  const void *Routine;
  const char *Name;
};

// The engine's routines, by the names RegisterAccess.h declares them with.
const NamedRoutine kRoutines[] = {
    {(const void *)TranslateMmcfgAddress, "TranslateMmcfgAddress"},
    {(const void *)TranslateSiliconAddress, "TranslateSiliconAddress"},
    {(const void *)TranslateConfigPortAddress, "TranslateConfigPortAddress"},
    {(const void *)TranslateBarAddress, "TranslateBarAddress"},
    {(const void *)TranslateBusConfigAddress, "TranslateBusConfigAddress"},
    {(const void *)MmioRegisterRead, "MmioRegisterRead"},
    {(const void *)MmioRegisterWrite, "MmioRegisterWrite"},
    {(const void *)PortConfigRead, "PortConfigRead"},
    {(const void *)PortConfigWrite, "PortConfigWrite"}};

ADDRESS_MAP_DATA *Map() {
  return GetAddressMap();
}

// The identification record as the engine would find it now, without creating one.
CPU_ID_RECORD *RecordInPlace() {
  CPU_ID_RECORD *Record = nullptr;
  if (mEngine.BootServicesEnded) {
    Record = mEngine.CpuIdRecordKept ? &mEngine.CpuIdRecord : nullptr;
  } else if (mCpuInfoHob != nullptr) {
    Record = ReadCpuInfoHobRecord();
  }
  return IsCpuIdRecordValid(Record) ? Record : nullptr;
}

// ---- Probing the handler ---------------------------------------------------------------

// Runs the handler's decision again with other inputs or identification answers. For the
// sideband window the decision is the port (the port map never touches the window).
struct Probe {
  BOX_HANDLER Handler;
  bool Sideband;
  uint8_t Socket, Instance, Mode;
  uint32_t Word;

  uint64_t Run(uint8_t AtInstance, uint8_t AtMode) const {
    if (Sideband) {
      return GetSidebandPortId(Socket, AtInstance, Word);
    }
    return Handler(Socket, AtInstance, Word, Map(), AtMode);
  }
  uint64_t Run() const {
    return Run(Instance, Mode);
  }
};

struct Dependency {
  std::string Answer; // "die category 3 of socket 0"
  bool GivesRegister; // some other answer would give a register where this gives none
};

// Which identification answers the handler's result depends on: each answer is changed in
// turn, the decision run again, and the answer restored.
std::vector<Dependency> IdentificationDependencies(const Probe &P, uint64_t Baseline) {
  std::vector<Dependency> Found;
  auto Try = [&](const std::string &Answer, const std::vector<std::function<void()>> &Changes,
                 const std::function<void()> &Restore) {
    bool Differs = false;
    bool GivesRegister = false;
    for (const auto &Change : Changes) {
      Change();
      uint64_t Result = P.Run();
      Restore();
      if (Result != Baseline) {
        Differs = true;
        GivesRegister = GivesRegister || (P.Sideband ? Result != SIDEBAND_PORT_NONE : Result != 0);
      }
    }
    if (Differs) {
      Found.push_back({Answer, GivesRegister});
    }
  };

  if (CPU_ID_RECORD *Record = RecordInPlace()) {
    CPU_ID_RECORD Saved = *Record;
    auto Restore = [&] { *Record = Saved; };
    std::vector<std::function<void()>> Types;
    for (uint8_t Code : {0, 6, 8, 9, 10, 11, 12}) {
      if (Code != Saved.TypeCode) {
        Types.push_back([=] { Record->TypeCode = Code; });
      }
    }
    Try("processor type code " + std::to_string(Saved.TypeCode), Types, Restore);
    std::vector<std::function<void()>> Revisions;
    for (uint16_t Code : {0x10, 0x50, 0x5F, 0x130}) {
      if (Code != Saved.RevisionCode) {
        Revisions.push_back([=] { Record->RevisionCode = Code; });
      }
    }
    Try("processor revision code " + Hex(Saved.RevisionCode), Revisions, Restore);
  }

  UINT8 *Region2 = GetSiliconDataRegion(SILICON_REGION_SELECTOR_2);
  if (Region2 == nullptr) {
    return Found;
  }
  std::vector<uint8_t> Sockets = {0};
  if (P.Socket < MAX_SOCKETS && P.Socket != 0) {
    Sockets.insert(Sockets.begin(), P.Socket);
  }
  for (uint8_t Socket : Sockets) {
    UINT8 *Record = Region2 + (size_t)Socket * SOCKET_DIE_RECORD_SIZE;
    const std::string Of = " of socket " + std::to_string(Socket);
    {
      UINT8 Valid = Record[SOCKET_DIE_CATEGORY_VALID_OFFSET];
      UINT8 Category = Record[SOCKET_DIE_CATEGORY_OFFSET];
      auto Restore = [=] {
        Record[SOCKET_DIE_CATEGORY_VALID_OFFSET] = Valid;
        Record[SOCKET_DIE_CATEGORY_OFFSET] = Category;
      };
      std::vector<std::function<void()>> Changes;
      for (UINT8 Other : {0, 1, 2, 3}) {
        Changes.push_back([=] {
          Record[SOCKET_DIE_CATEGORY_VALID_OFFSET] = 1;
          Record[SOCKET_DIE_CATEGORY_OFFSET] = Other;
        });
      }
      Changes.push_back([=] { Record[SOCKET_DIE_CATEGORY_VALID_OFFSET] = 0; });
      UINT8 Answer = GetSocketDieCategory(Socket);
      Try("die category " +
              (Answer == SOCKET_VALUE_NONE ? std::string("none (255)") : std::to_string(Answer)) +
              Of,
          Changes, Restore);
    }
    {
      UINT8 Subcategory = Record[SOCKET_DIE_SUBCATEGORY_OFFSET];
      UINT32 Mask;
      std::memcpy(&Mask, Region2 + SOCKET_PRESENT_MASK_OFFSET, sizeof(Mask));
      auto Restore = [=] {
        Record[SOCKET_DIE_SUBCATEGORY_OFFSET] = Subcategory;
        std::memcpy(Region2 + SOCKET_PRESENT_MASK_OFFSET, &Mask, sizeof(Mask));
      };
      std::vector<std::function<void()>> Changes;
      for (UINT8 Other : {0, 1, 2}) {
        Changes.push_back([=] {
          UINT32 Present = Mask | (1U << Socket);
          std::memcpy(Region2 + SOCKET_PRESENT_MASK_OFFSET, &Present, sizeof(Present));
          Record[SOCKET_DIE_SUBCATEGORY_OFFSET] = Other;
        });
      }
      Changes.push_back([=] {
        UINT32 Absent = Mask & ~(1U << Socket);
        std::memcpy(Region2 + SOCKET_PRESENT_MASK_OFFSET, &Absent, sizeof(Absent));
      });
      UINT8 Answer = GetSocketDieSubcategory(Socket);
      Try("die subcategory " +
              (Answer == SOCKET_VALUE_NONE ? std::string("none (255)") : std::to_string(Answer)) +
              Of,
          Changes, Restore);
    }
    if (Socket != P.Socket) {
      continue;
    }
    for (UINT8 Index = 0; Index < SOCKET_DIE_INSTANCE_COUNT; Index++) {
      UINT8 *Id =
          Record + SOCKET_DIE_INSTANCE_ID_OFFSET + (size_t)SOCKET_DIE_INSTANCE_ID_STRIDE * Index;
      UINT8 Saved = *Id;
      Try("logical instance " + std::to_string(Index) + Of + " is physical instance " +
              std::to_string(Saved),
          {[=] { *Id = (UINT8)(Saved ^ 1); }, [=] { *Id = (UINT8)(Saved ^ 4); }},
          [=] { *Id = Saved; });
    }
  }
  return Found;
}

// Why a handler that returned 0 gave no register, where its inputs make it plain.
std::string RefusingGuard(const Probe &P, const std::vector<Dependency> &Dependencies,
                          const std::vector<std::string> &BarReads) {
  const std::string Socket = std::to_string(P.Socket);
  const std::string Instance = std::to_string(P.Instance);
  const std::string Mode = std::to_string(P.Mode);
  if (P.Handler == TranslateNone) {
    return "the box's handler is TranslateNone: the platform has no register there";
  }
  if (P.Socket >= MAX_SOCKETS) {
    return "socket " + Socket + " is past the " + std::to_string(MAX_SOCKETS) +
           " sockets of the address map";
  }
  std::string ChangedAnswers;
  for (const auto &D : Dependencies) {
    if (D.GivesRegister) {
      ChangedAnswers += (ChangedAnswers.empty() ? "" : ", ") + D.Answer;
    }
  }
  if (P.Sideband) {
    if (P.Mode != 0) {
      return "mode " + Mode + ": the sideband window translates in mode 0 only";
    }
    if (P.Run() == SIDEBAND_PORT_NONE) {
      std::string Text = "the sideband port map has no port for box " +
                         std::to_string(CSR_BOX_TYPE(P.Word)) + " block " +
                         std::to_string(CSR_FUNCTION_BLOCK(P.Word)) + " instance " + Instance;
      return ChangedAnswers.empty() ? Text : Text + " with " + ChangedAnswers;
    }
    return "the window-control register could not be addressed";
  }
  if (!ChangedAnswers.empty()) {
    return "refused on this processor and die: " + ChangedAnswers +
           " (other answers give a register)";
  }
  // The mode first: a handler that translates instance 0 only in mode 0 refuses the mode.
  std::vector<std::string> Guards;
  uint8_t InMode = P.Mode;
  if (P.Mode != 0 && P.Run(P.Instance, P.Mode) == 0 &&
      (P.Run(P.Instance, 0) != 0 || (P.Run(0, 0) != 0 && P.Run(0, P.Mode) == 0))) {
    Guards.push_back("mode " + Mode + " refused: the handler translates only in mode 0");
    InMode = 0;
  }
  if (P.Instance > 0 && P.Run(P.Instance, InMode) == 0 && P.Run(0, InMode) != 0) {
    unsigned Limit = 0;
    while (Limit < P.Instance && P.Run((uint8_t)Limit, InMode) != 0) {
      Limit++;
    }
    Guards.push_back("instance " + Instance + " is past the handler's instances (0 to " +
                     std::to_string(Limit - 1) + " translate" +
                     (InMode != P.Mode ? " in mode 0)" : ")"));
  }
  if (!Guards.empty()) {
    std::string Text;
    for (const auto &G : Guards) {
      Text += (Text.empty() ? "" : "; ") + G;
    }
    return Text;
  }
  if (!BarReads.empty() &&
      (P.Handler == TranslateBusSlot8PlusBar || P.Handler == TranslateSpreadDeviceBar ||
       P.Handler == TranslateConfigAddressBar)) {
    return "the BAR words read from configuration space give no usable base";
  }
  return "the handler gave 0 for these inputs";
}

// ---- Decoding ----------------------------------------------------------------------------

struct Decoding {
  std::string Text;
  Json Fields = Json::object();
};

Decoding ConfigSpace(uint64_t Flat, uint32_t Base, const std::string &Where) {
  Decoding D;
  uint64_t Offset = Flat - Base;
  if (Flat < Base || Offset >= 0x10000000ULL) {
    D.Text = "memory address outside " + Where + " (base " + Hex(Base, 8) + ")";
    D.Fields = {{"kind", "memory"}, {"address", Hex(Flat)}};
    return D;
  }
  unsigned Bus = (unsigned)(Offset >> 20) & 0xFF, Device = (unsigned)(Offset >> 15) & 0x1F,
           Function = (unsigned)(Offset >> 12) & 7, Register = (unsigned)Offset & 0xFFF;
  D.Text = "configuration space of " + Where + " (base " + Hex(Base, 8) + "): bus " + Hex(Bus, 2) +
           ", device " + std::to_string(Device) + ", function " + std::to_string(Function) +
           ", offset " + Hex(Register, 3);
  D.Fields = {{"kind", "configuration"}, {"base", Hex(Base, 8)}, {"bus", Bus},
              {"device", Device},        {"function", Function}, {"offset", Hex(Register, 3)}};
  return D;
}

Decoding BarOffset(uint64_t Flat, unsigned Socket, int Bar) {
  Decoding D;
  uint32_t Base = Map()->BarBase[Socket][Bar];
  D.Text = "BAR " + std::to_string(Bar) + " of socket " + std::to_string(Socket) + " (base " +
           Hex(Base, 8) + ") + " + Hex(Flat - Base);
  D.Fields = {{"kind", "bar"},
              {"socket", Socket},
              {"bar", Bar},
              {"base", Hex(Base, 8)},
              {"offset", Hex(Flat - Base)}};
  return D;
}

// The BAR entry of the socket whose base lies nearest below Flat.
int NearestBar(uint64_t Flat, unsigned Socket, int First) {
  int Best = -1;
  for (int Bar = First; Bar < ADDRESS_MAP_BARS; Bar++) {
    uint32_t Base = Map()->BarBase[Socket][Bar];
    if (Base <= Flat && (Best < 0 || Base > Map()->BarBase[Socket][Best])) {
      Best = Bar;
    }
  }
  return Best;
}

Decoding DecodeCsr(uint64_t Flat, const NamedHandler &H, const REGISTER_ADDRESS &R, bool ReadBar) {
  unsigned Socket = R.Csr.Socket;
  uint32_t Word = R.Address;
  Decoding D;
  if (H.Kind == Family::Sideband) {
    UINT32 Port = GetSidebandPortId(R.Csr.Socket, R.Csr.Instance, Word);
    uint32_t Base = Map()->BarBase[Socket][ADDRESS_MAP_SIDEBAND_BAR];
    D.Text = "sideband window of socket " + std::to_string(Socket) + " (BAR 10, base " +
             Hex(Base, 8) + ") + " + Hex(Flat - Base) + ", routed to port " + Hex(Port & 0x3FF, 3) +
             " route byte " + Hex(Port >> 24, 2);
    D.Fields = {{"kind", "sideband"},           {"socket", Socket},
                {"base", Hex(Base, 8)},         {"offset", Hex(Flat - Base)},
                {"port", Hex(Port & 0x3FF, 3)}, {"route", Hex(Port >> 24, 2)},
                {"portValue", Hex(Port, 8)}};
    return D;
  }
  if (H.Handler == TranslateWindow8K ||
      (H.Handler == TranslateSpreadDevice && R.Csr.Instance == 0)) {
    uint32_t Base = Map()->WindowBase[Socket] & ~0x1FFFU;
    D.Text = "8 KiB window of socket " + std::to_string(Socket) + " (WindowBase " + Hex(Base, 8) +
             ") + " + Hex(Flat - Base);
    D.Fields = {{"kind", "window"},
                {"socket", Socket},
                {"base", Hex(Base, 8)},
                {"offset", Hex(Flat - Base)}};
    return D;
  }
  if (H.Handler == TranslateConfigAddress64K) {
    unsigned Index = R.Csr.Instance + 1U;
    uint32_t Published = Map()->DeviceConfigAddress[Socket][Index];
    uint32_t Base = Published & ~0xFFFFU;
    D.Text = "64 KiB block of DeviceConfigAddress[" + std::to_string(Socket) + "][" +
             std::to_string(Index) + "] " + Hex(Published, 8) + " (base " + Hex(Base, 8) + ") + " +
             Hex(Flat - Base);
    D.Fields = {{"kind", "block64k"},
                {"socket", Socket},
                {"index", Index},
                {"base", Hex(Base, 8)},
                {"offset", Hex(Flat - Base)}};
    return D;
  }
  if (ReadBar) {
    uint64_t Base = Flat - CSR_OFFSET(Word);
    D.Text = "memory BAR at " + Hex(Base) + " (from the BAR words read) + " + Hex(CSR_OFFSET(Word));
    D.Fields = {{"kind", "bar-read"}, {"base", Hex(Base)}, {"offset", Hex(CSR_OFFSET(Word))}};
    return D;
  }
  if (H.Kind == Family::Bar) {
    bool Bar0 = std::strncmp(H.Name, "TranslateBar0", 13) == 0;
    int Bar = Bar0 ? 0 : NearestBar(Flat, Socket, 2);
    if (Bar < 0) {
      Bar = NearestBar(Flat, Socket, 0);
    }
    if (Bar >= 0) {
      return BarOffset(Flat, Socket, Bar);
    }
  }
  return ConfigSpace(Flat, (uint32_t)Map()->SegmentMmcfgBase[Socket],
                     "socket " + std::to_string(Socket) + "'s segment");
}

// ---- Accesses ------------------------------------------------------------------------------

struct LogMarks {
  size_t Mmio, Port, Msr, Faults, Calls;
  uint64_t Cpuid;
  int PcdGets;
};

LogMarks Mark(host::FirmwareModel &Fw) {
  auto &Cpu = Fw.Cpu();
  return {Cpu.MmioLog.size(),
          Cpu.PortLog.size(),
          Cpu.MsrReads.size(),
          Cpu.MmioFaults.size(),
          Fw.Calls.size(),
          Cpu.CpuidCount,
          Fw.PcdGets[PCD_TOKEN_MMCFG_BASE]};
}

// Forgets what the probes did, so that the next record sees the logs as the engine left them.
void Rewind(host::FirmwareModel &Fw, const LogMarks &M) {
  auto &Cpu = Fw.Cpu();
  Cpu.MmioLog.resize(M.Mmio);
  Cpu.PortLog.resize(M.Port);
  Cpu.MsrReads.resize(M.Msr);
  Cpu.MmioFaults.resize(M.Faults);
  Fw.Calls.resize(M.Calls);
  Cpu.CpuidCount = M.Cpuid;
  Fw.PcdGets[PCD_TOKEN_MMCFG_BASE] = M.PcdGets;
}

} // namespace

const char *HandlerName(BOX_HANDLER Handler) {
  const NamedHandler *H = FindHandler(Handler);
  return H == nullptr ? nullptr : H->Name;
}

const char *RoutineName(const void *Routine) {
  for (const auto &R : kRoutines) {
    if (R.Routine == Routine) {
      return R.Name;
    }
  }
  return nullptr;
}

Answer Translate(Board &B, const Record &R) {
  host::FirmwareModel &Fw = *B.Model;
  auto &Cpu = Fw.Cpu();
  Answer A;
  REGISTER_ADDRESS Rec = R.Bytes;
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(Rec.Attributes);
  LogMarks Before = Mark(Fw);
  uint64_t Flat = 0;
  ADDRESS_TRANSLATE_ROUTINE Routine = mAddressTranslateTable[Type];
  A.Status = Routine(&Rec, &Flat);
  A.Flat = Flat;
  A.After = Rec;
  LogMarks Done = Mark(Fw);

  // Accesses in the order the processor model saw them.
  std::set<uint64_t> Faults(Cpu.MmioFaults.begin() + (long)Before.Faults, Cpu.MmioFaults.end());
  std::vector<std::string> BarReads;
  for (size_t Index = Before.Mmio; Index < Done.Mmio; Index++) {
    const host::MmioAccess &M = Cpu.MmioLog[Index];
    bool NoDevice = Faults.count(M.Address) != 0;
    std::string Text =
        std::string(M.Write ? "write" : "read") + std::to_string(8 * M.Bytes) + " " +
        Hex(M.Address) + (M.Write ? " <- " : " -> ") + Hex(M.Value, 2 * (int)M.Bytes) +
        (NoDevice ? (M.Write ? " (no device there: dropped)" : " (no device there: all ones)")
                  : "");
    A.Accesses.push_back(Text);
    A.AccessesJson.push_back({{"access", M.Write ? "write" : "read"},
                              {"space", "memory"},
                              {"bits", 8 * M.Bytes},
                              {"address", Hex(M.Address)},
                              {"value", Hex(M.Value, 2 * (int)M.Bytes)},
                              {"device", !NoDevice}});
    if (!M.Write) {
      BarReads.push_back(Text);
    }
  }
  for (size_t Index = Before.Port; Index < Done.Port; Index++) {
    const host::PortAccess &P = Cpu.PortLog[Index];
    A.Accesses.push_back(std::string(P.Write ? "out" : "in") + std::to_string(8 * P.Bytes) +
                         " port " + Hex(P.Port, 4) + (P.Write ? " <- " : " -> ") +
                         Hex(P.Value, 2 * (int)P.Bytes));
    A.AccessesJson.push_back({{"access", P.Write ? "write" : "read"},
                              {"space", "port"},
                              {"bits", 8 * P.Bytes},
                              {"port", Hex(P.Port, 4)},
                              {"value", Hex(P.Value, 2 * (int)P.Bytes)}});
  }
  if (Done.Cpuid != Before.Cpuid) {
    A.Identification.push_back("CPUID(1) read: " + Hex(Cpu.Cpuid1Eax, 8));
  }
  for (size_t Index = Before.Msr; Index < Done.Msr; Index++) {
    uint32_t Msr = Cpu.MsrReads[Index];
    auto It = Cpu.Msrs.find(Msr);
    A.Identification.push_back("RDMSR " + Hex(Msr) +
                               " read: " + Hex(It == Cpu.Msrs.end() ? 0 : It->second));
  }

  const char *RoutineText = RoutineName((const void *)Routine);
  std::string Table = "mAddressTranslateTable[" + std::to_string(Type) + "]";
  A.Route = {{"type", Type}, {"table", Table}, {"routine", RoutineText ? RoutineText : "unknown"}};
  A.RouteText = Table + " " + (RoutineText ? RoutineText : "unknown");
  ADDRESS_MAP_DATA *AddressMap = Map();

  switch (Type) {
  case AddressTypeMmcfg:
  case AddressTypeMmcfgAlias: {
    uint32_t Base = (uint32_t)(Flat - (Rec.Address & 0x0FFFFFFFU));
    // Whether the base came from PCD token 22 (or the engine's copy of it): translate
    // again with two other token values and see whether the address follows them.
    bool UsesToken = false;
    uint64_t SavedToken = Fw.Pcd64[PCD_TOKEN_MMCFG_BASE];
    uint64_t SavedCopy = mEngine.MmcfgBaseToken;
    for (uint64_t Other : {0x40000000ULL, 0x50000000ULL}) {
      Fw.Pcd64[PCD_TOKEN_MMCFG_BASE] = Other;
      mEngine.MmcfgBaseToken = Other;
      REGISTER_ADDRESS Copy = R.Bytes;
      uint64_t OtherFlat = 0;
      Routine(&Copy, &OtherFlat);
      UsesToken = UsesToken || OtherFlat != Flat;
    }
    Fw.Pcd64[PCD_TOKEN_MMCFG_BASE] = SavedToken;
    mEngine.MmcfgBaseToken = SavedCopy;
    Rewind(Fw, Done);
    std::string Source;
    const std::string Unusable = " (MmcfgBase " + Hex(AddressMap->MmcfgBase, 8) + " is not usable)";
    if (!UsesToken) {
      Source = "MmcfgBase + segment " + std::to_string(Rec.Segment & 0xF) + " x 256 MiB";
    } else if (!mEngine.BootServicesEnded) {
      Source = "PCD token 22" + Unusable;
    } else {
      Source = "the copy of PCD token 22 kept at ExitBootServices" + Unusable;
    }
    A.Route["base"] = Source;
    A.RouteText += ", base from " + Source;
    Decoding D = ConfigSpace(Flat, Base,
                             !UsesToken ? "segment " + std::to_string(Rec.Segment & 0xF)
                                        : std::string("the segment at the PCD token-22 base"));
    A.Decoded = D.Fields;
    A.DecodedText = D.Text;
    break;
  }
  case AddressTypeConfigPort: {
    uint32_t W = Rec.Address;
    A.Decoded = {{"kind", "config-port"},
                 {"enable", W >> 31},
                 {"bus", (W >> 16) & 0xFF},
                 {"device", (W >> 11) & 0x1F},
                 {"function", (W >> 8) & 7},
                 {"register", Hex(W & 0xFC, 2)},
                 {"byte", W & 3}};
    A.DecodedText = "configuration port address: enable " + std::to_string(W >> 31) + ", bus " +
                    Hex((W >> 16) & 0xFF, 2) + ", device " + std::to_string((W >> 11) & 0x1F) +
                    ", function " + std::to_string((W >> 8) & 7) + ", register " +
                    Hex(W & 0xFC, 2) + ", byte " + std::to_string(W & 3) +
                    " (read and written through ports 0xCF8/0xCFC)";
    break;
  }
  case AddressTypeBar: {
    unsigned Socket = Rec.Bar.Socket, Bar = Rec.Bar.BarIndex;
    if (A.Status != EFI_SUCCESS) {
      A.DecodedText =
          "no register: " +
          std::string(
              Socket >= MAX_SOCKETS
                  ? "socket " + std::to_string(Socket) + " is past the 4 sockets of the address map"
                  : "BAR index " + std::to_string(Bar) + " is past the 11 BARs of a socket");
      A.Decoded = {{"kind", "none"}, {"reason", A.DecodedText.substr(13)}};
      break;
    }
    Decoding D = BarOffset(Flat, Socket, (int)Bar);
    A.Decoded = D.Fields;
    A.DecodedText = D.Text;
    break;
  }
  case AddressTypeBusConfig: {
    unsigned Socket = BUS_CONFIG_SOCKET(Rec.BusConfig);
    if (A.Status != EFI_SUCCESS) {
      A.DecodedText = "no register: socket " + std::to_string(Socket) +
                      " is past the 4 sockets of the address map";
      A.Decoded = {{"kind", "none"}, {"reason", A.DecodedText.substr(13)}};
      break;
    }
    Decoding D = ConfigSpace(Flat, (uint32_t)AddressMap->SegmentMmcfgBase[Socket],
                             "socket " + std::to_string(Socket) + "'s segment");
    A.Decoded = D.Fields;
    A.DecodedText = D.Text;
    break;
  }
  case AddressTypeCsr: {
    A.RouteText += " > TranslateCsrAddress";
    A.Route["then"] = "TranslateCsrAddress";
    uint32_t Original = R.Bytes.Address;
    uint32_t Word = Rec.Address;
    if ((Original & CSR_INDEXED) != 0) {
      if (mRegisterIndexProtocol == nullptr) {
        A.Reference = "indexed reference, but REGISTER_INDEX_PROTOCOL is absent";
      } else {
        A.Reference = "entry " + std::to_string(CSR_OFFSET(Original)) +
                      " of the index table of box " + std::to_string(CSR_BOX_TYPE(Original)) +
                      " block " + std::to_string(CSR_FUNCTION_BLOCK(Original)) + " -> CSR word " +
                      Hex(Word, 8) + " (" + DescribeRecord(Rec).substr(4) + ")";
      }
    }
    uint32_t Box = CSR_BOX_TYPE(Word), Block = CSR_FUNCTION_BLOCK(Word);
    A.Route["boxType"] = Box;
    A.Route["functionBlock"] = Block;
    A.Route["width"] = REGISTER_ATTRIBUTES_WIDTH(Rec.Attributes);
    BOX_HANDLER Handler = Box < BOX_TYPE_COUNT && Block < FUNCTION_BLOCK_COUNT
                              ? mBoxHandlerTable[Box][Block]
                              : nullptr;
    const NamedHandler *Named = FindHandler(Handler);
    std::string Slot =
        "mBoxHandlerTable[" + std::to_string(Box) + "][" + std::to_string(Block) + "]";
    if (Box >= BOX_TYPE_COUNT || Block >= FUNCTION_BLOCK_COUNT) {
      A.RouteText += " > box type " + std::to_string(Box) + " block " + std::to_string(Block) +
                     " (outside the table)";
    } else {
      A.RouteText += " > " + Slot + " " + (Named ? Named->Name : Handler ? "unknown" : "empty");
      A.Route["handler"] = Named ? Named->Name : Handler ? "unknown" : "empty";
      if (Named) {
        A.Route["family"] = Named->Kind == Family::Bus   ? "bus"
                            : Named->Kind == Family::Bar ? "bar"
                                                         : "sideband";
      }
    }
    std::string Reason;
    if (A.Status != EFI_SUCCESS) {
      if ((Original & CSR_INDEXED) != 0 && mRegisterIndexProtocol == nullptr) {
        Reason = "an indexed reference without REGISTER_INDEX_PROTOCOL";
      } else if (Box >= BOX_TYPE_COUNT) {
        Reason = "box type " + std::to_string(Box) + " is past the table's " +
                 std::to_string(BOX_TYPE_COUNT) + " box types";
      } else if (Block >= FUNCTION_BLOCK_COUNT) {
        Reason = "function block " + std::to_string(Block) + " is past the table's 8 blocks";
      } else if (Handler == nullptr) {
        Reason = "box " + std::to_string(Box) + " block " + std::to_string(Block) +
                 " has no handler (empty slot)";
      } else {
        Reason = "the engine has no address map";
      }
      Rewind(Fw, Done);
    } else if (Named != nullptr) {
      Probe P{Handler,        Named->Kind == Family::Sideband,
              Rec.Csr.Socket, Rec.Csr.Instance,
              Rec.Csr.Mode,   Word};
      std::vector<Dependency> Dependencies;
      if (!(P.Sideband && P.Mode != 0) && P.Socket < MAX_SOCKETS && Handler != TranslateNone) {
        Dependencies = IdentificationDependencies(P, P.Sideband ? P.Run() : Flat);
      }
      for (const auto &D : Dependencies) {
        A.Identification.push_back(D.Answer);
      }
      if (Flat == 0) {
        Reason = RefusingGuard(P, Dependencies, BarReads);
      } else {
        // The three handlers that read a memory BAR out of configuration space.
        bool ReadBar = !BarReads.empty() && (Handler == TranslateBusSlot8PlusBar ||
                                             Handler == TranslateSpreadDeviceBar ||
                                             Handler == TranslateConfigAddressBar);
        Decoding D = DecodeCsr(Flat, *Named, Rec, ReadBar);
        A.Decoded = D.Fields;
        A.DecodedText = D.Text;
      }
      Rewind(Fw, Done);
    } else if (Flat == 0) {
      Reason = "the handler gave 0";
    } else {
      A.DecodedText = "memory address " + Hex(Flat);
      A.Decoded = {{"kind", "memory"}, {"address", Hex(Flat)}};
    }
    if (!Reason.empty()) {
      A.DecodedText = "no register: " + Reason;
      A.Decoded = {{"kind", "none"}, {"reason", Reason}};
    }
    break;
  }
  default:
    break;
  }
  return A;
}

// ---- Output --------------------------------------------------------------------------------

std::string DescribeRecord(const REGISTER_ADDRESS &R) {
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(R.Attributes);
  uint32_t W = R.Address;
  switch (Type) {
  case AddressTypeMmcfg:
  case AddressTypeMmcfgAlias:
    return "type " + std::to_string(Type) + " MMCFG offset " + Hex(W, 8) + ", segment " +
           std::to_string(R.Segment);
  case AddressTypeCsr:
    return "CSR box " + std::to_string(CSR_BOX_TYPE(W)) + " block " +
           std::to_string(CSR_FUNCTION_BLOCK(W)) + " offset " + Hex(CSR_OFFSET(W), 4) + " width " +
           std::to_string(CSR_WIDTH(W)) + " (" + WidthName(CSR_WIDTH(W)) + ")" +
           ((W & CSR_INDEXED) != 0 ? ", indexed reference" : "") + ", socket " +
           std::to_string(R.Csr.Socket) + ", instance " + std::to_string(R.Csr.Instance) +
           ", mode " + std::to_string(R.Csr.Mode);
  case AddressTypeConfigPort:
    return "type 3 configuration port address " + Hex(W, 8);
  case AddressTypeBar:
    return "type 4 BAR " + std::to_string(R.Bar.BarIndex) + " of socket " +
           std::to_string(R.Bar.Socket) + ", offset " + Hex(W) +
           ((R.Bar.Flags & REGISTER_BAR_HIGH_DWORD) != 0 ? ", high dword" : "");
  case AddressTypeBusConfig:
    return "type 5 socket " + std::to_string(BUS_CONFIG_SOCKET(R.BusConfig)) + ", bus selector " +
           std::to_string(BUS_CONFIG_BUS_SELECTOR(R.BusConfig)) + ", device " +
           std::to_string(BUS_CONFIG_DEVICE(R.BusConfig)) + ", function " +
           std::to_string(BUS_CONFIG_FUNCTION(R.BusConfig)) + ", offset " + Hex(W) +
           ((R.BusConfig & BUS_CONFIG_HIGH_DWORD) != 0 ? ", high dword" : "");
  default:
    return "type " + std::to_string(Type);
  }
}

static std::string BytesText(const REGISTER_ADDRESS &R) {
  const auto *Bytes = reinterpret_cast<const uint8_t *>(&R);
  std::string Text;
  for (size_t Index = 0; Index < sizeof(R); Index++) {
    char Byte[4];
    std::snprintf(Byte, sizeof(Byte), "%02X", Bytes[Index]);
    Text += (Index == 0 ? "" : " ") + std::string(Byte);
  }
  return Text;
}

Json RecordJson(const REGISTER_ADDRESS &R) {
  Json J = {{"bytes", BytesText(R)},
            {"type", REGISTER_ATTRIBUTES_TYPE(R.Attributes)},
            {"text", DescribeRecord(R)}};
  return J;
}

Json AnswerJson(const Answer &A) {
  Json J;
  J["route"] = A.Route;
  if (!A.Reference.empty()) {
    J["reference"] = A.Reference;
  }
  J["status"] = StatusName(A.Status);
  J["statusValue"] = Hex(A.Status);
  J["flatAddress"] = Hex(A.Flat, 16);
  J["register"] = A.Status == EFI_SUCCESS && A.Flat != 0;
  J["decoded"] = A.Decoded;
  J["decodedText"] = A.DecodedText;
  J["accesses"] = A.AccessesJson;
  J["identification"] = A.Identification;
  return J;
}

static std::string Lines(const char *Label, const std::vector<std::string> &Items,
                         const char *Empty) {
  char Head[32];
  std::snprintf(Head, sizeof(Head), "  %-16s", Label);
  if (Items.empty()) {
    return Head + std::string(Empty) + "\n";
  }
  std::string Text;
  for (size_t Index = 0; Index < Items.size(); Index++) {
    Text += (Index == 0 ? std::string(Head) : std::string(18, ' ')) + Items[Index] + "\n";
  }
  return Text;
}

std::string AnswerText(const Answer &A) {
  std::string Text;
  Text += Lines("route", {A.RouteText}, "");
  if (!A.Reference.empty()) {
    Text += Lines("reference", {A.Reference}, "");
  }
  if (A.Route.contains("width")) {
    uint32_t Width = A.Route["width"].get<uint32_t>();
    Text +=
        Lines("access width",
              {std::to_string(Width) + " (" + WidthName(Width) + "), written into Attributes"}, "");
  }
  Text += Lines("status", {StatusName(A.Status)}, "");
  Text += Lines("flat address", {Hex(A.Flat, 16)}, "");
  Text += Lines("decoded", {A.DecodedText}, "");
  Text += Lines("accesses", A.Accesses, "none");
  Text += Lines("identification", A.Identification, "none used");
  return Text;
}

std::vector<Difference> Differences(const Answer &Boot, const Answer &After) {
  std::vector<Difference> Diffs;
  auto Join = [](const std::vector<std::string> &Items) {
    std::string Text;
    for (const auto &I : Items) {
      Text += (Text.empty() ? "" : "; ") + I;
    }
    return Text.empty() ? std::string("none") : Text;
  };
  auto Compare = [&](const char *Field, const std::string &B, const std::string &A) {
    if (B != A) {
      Diffs.push_back({Field, B, A});
    }
  };
  Compare("route", Boot.RouteText, After.RouteText);
  Compare("status", StatusName(Boot.Status), StatusName(After.Status));
  Compare("flat address", Hex(Boot.Flat, 16), Hex(After.Flat, 16));
  Compare("decoded", Boot.DecodedText, After.DecodedText);
  Compare("accesses", Join(Boot.Accesses), Join(After.Accesses));
  Compare("identification", Join(Boot.Identification), Join(After.Identification));
  return Diffs;
}

} // namespace explain
