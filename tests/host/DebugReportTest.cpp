// The debug image's reports of what the driver does without. Built twice: in host_tests
// with the release driver, which must write nothing to the console whatever is missing,
// and in host_debug_tests with the debug image's driver (PRDXE_DEBUG_REPORTS=1), which
// must name each gap on a line of its own while boot services exist, and nothing after.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Printers.h"
#include "../../host/FirmwareModel.h"
#include "../../firmware/StatusCode.h"
#include "../../include/RuntimePoolLayout.h"
#include "../../register_access/CpuIdentification.h"

using host::FirmwareModel;

namespace {

#if PRDXE_DEBUG_REPORTS
constexpr bool kReports = true;
#else
constexpr bool kReports = false;
#endif

std::string Narrow(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    Out.push_back(C < 0x80 ? (char)C : '?');
  }
  return Out;
}

// The console's text as lines; every line must carry the driver's name and end in CR LF.
std::vector<std::string> ReportLines(const FirmwareModel &Fw) {
  std::vector<std::string> Lines;
  std::string Text = Narrow(Fw.ConsoleOutput);
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find("\r\n", Start);
    EXPECT_NE(End, std::string::npos) << "unterminated line: " << Text.substr(Start);
    if (End == std::string::npos) {
      break;
    }
    std::string Line = Text.substr(Start, End - Start);
    EXPECT_EQ(Line.rfind("PlatformRuntimeDxe: ", 0), 0u) << Line;
    Lines.push_back(Line);
    Start = End + 2;
  }
  return Lines;
}

size_t CountContaining(const std::vector<std::string> &Lines, const std::string &Part) {
  size_t Count = 0;
  for (const auto &L : Lines) {
    Count += L.find(Part) != std::string::npos ? 1 : 0;
  }
  return Count;
}

std::string Joined(const std::vector<std::string> &Lines) {
  std::string Out;
  for (const auto &L : Lines) {
    Out += "\n  " + L;
  }
  return Out;
}

struct GapCase {
  const char *Name;
  std::function<void(FirmwareModel &)> Shape;
  std::vector<std::string> Expected; // each on exactly one line of the debug image
  EFI_STATUS EntryStatus = EFI_SUCCESS;
};

// Fails the first call of Service once CountBefore calls of Counted have been made.
void FailOnce(FirmwareModel &Fw, const std::string &Service, const std::string &Counted,
              int CountBefore) {
  auto Done = std::make_shared<bool>(false);
  Fw.InjectFailure = [&Fw, Service, Counted, CountBefore, Done](const std::string &S) {
    if (S == Service && !*Done && Fw.CallCount(Counted) == CountBefore) {
      *Done = true;
      return EFI_OUT_OF_RESOURCES;
    }
    return EFI_SUCCESS;
  };
}

std::vector<GapCase> GapCases() {
  return {
      {"no address map",
       [](FirmwareModel &F) { F.RemoveProtocol(gAddressMapProtocolGuid); },
       {"no ADDRESS_MAP_PROTOCOL"}},
      {"no register index",
       [](FirmwareModel &F) { F.RemoveProtocol(gRegisterIndexProtocolGuid); },
       {"no REGISTER_INDEX_PROTOCOL"}},
      {"no CPU information HOB",
       [](FirmwareModel &F) { F.Hobs().Remove(gCpuInfoHobGuid); },
       {"no CPU_INFO_HOB"}},
      {"no region 2 HOB",
       [](FirmwareModel &F) { F.Hobs().Remove(gSiliconRegion2HobGuid); },
       {"no silicon region 2 HOB", "no silicon data buffer"}},
      {"no HOB list",
       [](FirmwareModel &F) { F.WithoutHobList(); },
       {"no HOB list", "no silicon region 1 HOB", "no silicon region 3 HOB", "no CPU_INFO_HOB"}},
      {"no PCD protocol",
       [](FirmwareModel &F) { F.RemoveProtocol(gPcdProtocolGuid); },
       {"no PCD protocol: token reads answer 0", "S3 boot-script support skipped"}},
      {"no DXE services table",
       [](FirmwareModel &F) { F.RemoveConfigurationTable(gDxeServicesTableGuid); },
       {"no DXE services table"}},
      {"no AUX_PROTOCOL_C",
       [](FirmwareModel &F) { F.RemoveProtocol(gAuxProtocolCGuid); },
       {"no AUX_PROTOCOL_C"}},
      {"AUX_PROTOCOL_B later",
       [](FirmwareModel &F) { F.RemoveProtocol(gAuxProtocolBGuid); },
       {"AUX_PROTOCOL_B not installed yet"}},
      // The runtime pool is the pool allocation of its size.
      {"runtime pool allocation fails",
       [](FirmwareModel &F) {
         F.InjectFailure = [&F](const std::string &S) {
           return S == "AllocatePool" && F.AllocatingSize == RUNTIME_POOL_SIZE
                      ? EFI_STATUS(EFI_OUT_OF_RESOURCES)
                      : EFI_STATUS(EFI_SUCCESS);
         };
       },
       {"runtime pool could not be allocated"}},
      // The first group event is the silicon data's.
      {"group event creation fails",
       [](FirmwareModel &F) { FailOnce(F, "CreateEventEx", "CreateEventEx", 0); },
       {"CreateEventEx failed"}},
      {"event creation fails",
       [](FirmwareModel &F) { FailOnce(F, "CreateEvent", "CreateEvent", 2); },
       {"CreateEvent failed"}},
      {"no backend",
       [](FirmwareModel &F) { F.RemoveProtocol(gPlatformBackendProtocolGuid); },
       {"no PLATFORM_BACKEND_PROTOCOL: the load fails"},
       EFI_NOT_FOUND},
  };
}

} // namespace

TEST(DebugReports, TheSampleBoardLoadsWithoutAWord) {
  FirmwareModel Fw;
  auto Driver = Fw.LoadDriver();
  ASSERT_STATUS(Driver.EntryStatus, EFI_SUCCESS);
  EXPECT_EQ(Narrow(Fw.ConsoleOutput), "");
}

TEST(DebugReports, EachAbsorbedGapIsNamedOnceInTheDebugImageOnly) {
  for (const GapCase &C : GapCases()) {
    SCOPED_TRACE(C.Name);
    FirmwareModel Fw;
    C.Shape(Fw);
    auto Driver = Fw.LoadDriver();
    Fw.InjectFailure = nullptr;
    EXPECT_STATUS(Driver.EntryStatus, C.EntryStatus);
    std::vector<std::string> Lines = ReportLines(Fw);
    if (!kReports) {
      EXPECT_TRUE(Lines.empty()) << "the release build reported:" << Joined(Lines);
      continue;
    }
    for (const std::string &Part : C.Expected) {
      EXPECT_EQ(CountContaining(Lines, Part), 1u) << Part << " in:" << Joined(Lines);
    }
    // Nothing that the board does have is reported missing.
    if (C.Expected[0] != "no HOB list") {
      EXPECT_EQ(CountContaining(Lines, "no HOB list"), 0u) << Joined(Lines);
    }
    if (C.Expected[0] != "no ADDRESS_MAP_PROTOCOL") {
      EXPECT_EQ(CountContaining(Lines, "no ADDRESS_MAP_PROTOCOL"), 0u) << Joined(Lines);
    }
  }
}

// A processor the engine does not know: the query that meets it says so once, however
// often it is asked; once boot services have ended nothing is written at all.
TEST(DebugReports, AnUnknownProcessorIsReportedOnceAndNeverAfterExitBootServices) {
  {
    FirmwareModel Fw;
    host::Processor().Cpuid1Eax = 0x00012345;
    ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    EXPECT_FALSE(IsCpuTypeAndRevision(6, CPU_REVISION_ANY));
    EXPECT_FALSE(IsCpuTypeAndRevision(8, CPU_REVISION_ANY));
    std::vector<std::string> Lines = ReportLines(Fw);
    EXPECT_EQ(CountContaining(Lines, "CPUID(1) signature not known"), kReports ? 1u : 0u)
        << Joined(Lines);
  }
  {
    FirmwareModel Fw;
    host::Processor().Cpuid1Eax = 0x00012345;
    ASSERT_STATUS(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    // Nobody asked before: the engine identifies into its copy inside ExitBootServices.
    ASSERT_STATUS(Fw.ExitBootServices(), EFI_SUCCESS);
    EXPECT_FALSE(IsCpuTypeAndRevision(6, CPU_REVISION_ANY));
    EXPECT_EQ(Narrow(Fw.ConsoleOutput), "");
    EXPECT_TRUE(Fw.LateBootServiceCalls.empty())
        << "first late call: " << Fw.LateBootServiceCalls.front();
  }
}

// Where the lines go: dispatched from a firmware volume (the loaded image's FilePath a
// firmware-volume file node) with the status code protocol there, through ReportStatusCode
// as a debug code with the ASCII string data; loaded otherwise, or without that protocol,
// to the console. The release image reports nowhere.
namespace {

struct StatusCodeCall {
  UINT32 Type, Value, Instance;
  EFI_GUID Caller;
  UINT16 HeaderSize, Size;
  EFI_GUID DataType;
  UINT32 StringType;
  std::string Text;
};
std::vector<StatusCodeCall> gStatusCodes;

EFI_STATUS EFIAPI RecordStatusCode(UINT32 Type, UINT32 Value, UINT32 Instance,
                                   const EFI_GUID *CallerId, const EFI_STATUS_CODE_DATA *Data) {
  StatusCodeCall Call{Type, Value, Instance, CallerId ? *CallerId : EFI_GUID{}, 0, 0, {}, 0, ""};
  if (Data != nullptr) {
    const auto *String = reinterpret_cast<const EFI_STATUS_CODE_STRING_DATA *>(Data);
    Call.HeaderSize = Data->HeaderSize;
    Call.Size = Data->Size;
    Call.DataType = Data->Type;
    Call.StringType = String->StringType;
    Call.Text = String->String.Ascii;
  }
  gStatusCodes.push_back(Call);
  return EFI_SUCCESS;
}

#pragma pack(push, 1)
struct FILE_PATH {
  UINT8 Type, SubType, Length[2];
  EFI_GUID Name;
  UINT8 End[4];
};
#pragma pack(pop)
constexpr EFI_GUID kDriverFile = {
    0xBCDA95D0, 0xBF04, 0x4212, {0xAA, 0xC1, 0x19, 0x47, 0x54, 0xF0, 0xAE, 0xEA}};
const FILE_PATH kFromVolume = {0x04, 0x06, {20, 0}, kDriverFile, {0x7F, 0xFF, 4, 0}};
// A file of a disk, as the shell loads one: media type 4, subtype 4 (a file path).
const FILE_PATH kFromDisk = {0x04, 0x04, {20, 0}, kDriverFile, {0x7F, 0xFF, 4, 0}};

} // namespace

TEST(DebugReports, DispatchedFromAVolumeTheyGoThroughTheStatusCodeProtocol) {
  struct Case {
    const char *Name;
    const FILE_PATH *Path;
    bool StatusCodeProtocol;
    bool ToStatusCodes;
  };
  const Case Cases[] = {
      {"dispatched, status codes", &kFromVolume, true, true},
      {"dispatched, no status code protocol", &kFromVolume, false, false},
      {"loaded from a disk, status codes", &kFromDisk, true, false},
      {"no loaded image, status codes", nullptr, true, false},
  };
  static const EFI_GUID kStatusCodeGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
  static const EFI_GUID kStringData = EFI_STATUS_CODE_DATA_TYPE_STRING_GUID;
  static EFI_STATUS_CODE_PROTOCOL StatusCode = {RecordStatusCode};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    gStatusCodes.clear();
    FirmwareModel Fw;
    Fw.DriverFilePath = C.Path;
    if (C.StatusCodeProtocol) {
      Fw.InstallProtocol(kStatusCodeGuid, &StatusCode);
    }
    Fw.RemoveProtocol(gAddressMapProtocolGuid);
    ASSERT_EQ(Fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    std::vector<std::string> Lines = ReportLines(Fw);
    if (!kReports) {
      EXPECT_TRUE(Lines.empty()) << Joined(Lines);
      EXPECT_TRUE(gStatusCodes.empty());
      continue;
    }
    if (!C.ToStatusCodes) {
      EXPECT_TRUE(gStatusCodes.empty());
      EXPECT_EQ(CountContaining(Lines, "no ADDRESS_MAP_PROTOCOL"), 1u) << Joined(Lines);
      continue;
    }
    EXPECT_TRUE(Lines.empty()) << "on the console too:" << Joined(Lines);
    ASSERT_EQ(gStatusCodes.size(), 1u);
    const StatusCodeCall &Call = gStatusCodes[0];
    EXPECT_EQ(Call.Type, 0x00000003u) << "EFI_DEBUG_CODE";
    EXPECT_EQ(Call.Value, 0x03060000u) << "EFI_SOFTWARE_DXE_RT_DRIVER";
    EXPECT_EQ(Call.Instance, 0u);
    EXPECT_TRUE(host::SameGuid(Call.Caller, kDriverFile));
    EXPECT_EQ(Call.HeaderSize, 20u);
    EXPECT_EQ(Call.Size, 12u);
    EXPECT_TRUE(host::SameGuid(Call.DataType, kStringData));
    EXPECT_EQ(Call.StringType, 0u) << "EfiStringAscii";
    EXPECT_EQ(Call.Text, "PlatformRuntimeDxe: no ADDRESS_MAP_PROTOCOL: CSR, BAR and bus-relative "
                         "records answer EFI_UNSUPPORTED\r\n");
  }
}
