// The platform service given arbitrary "Setup" contents and sizes, variable services that
// answer in any order of statuses and sizes, failing allocations, and arbitrary or
// missing PCD strings: CheckPlatformStrings, ComparePlaceholder and GetSetupColors.
//
// Input, in order (FuzzedDataProvider): flags; two PCD strings (each present or missing,
// NUL-terminated as the database keeps them); the two answers of GetVariable (status,
// reported size); the variable's bytes (the rest).
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "platform_service/PlatformService.h"

namespace {

const EFI_STATUS kVariableStatuses[] = {EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, EFI_NOT_FOUND,
                                        EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER};

struct VariableAnswer {
  EFI_STATUS Status;
  UINTN ReportedSize;
};

// The firmware's side of GetVariable, as scripted by the input. It never writes more
// than the caller's buffer holds: that much any firmware guarantees.
struct ScriptedVariable {
  VariableAnswer Answers[2];
  std::vector<uint8_t> Bytes;
  int Calls = 0;
} gVariable;

EFI_STATUS EFIAPI ScriptedGetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                      UINTN *DataSize, VOID *Data) {
  (void)Name;
  (void)Guid;
  (void)Attributes;
  const VariableAnswer &A = gVariable.Answers[gVariable.Calls < 1 ? 0 : 1];
  gVariable.Calls++;
  if (A.Status == EFI_SUCCESS && Data != nullptr && !gVariable.Bytes.empty()) {
    std::memcpy(Data, gVariable.Bytes.data(), std::min((size_t)*DataSize, gVariable.Bytes.size()));
  }
  *DataSize = A.ReportedSize;
  return A.Status;
}

const std::u16string kPlaceholder = u"To be filled by O.E.M.";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider In(Data, Size);
  host::FirmwareModel Fw(host::FirmwareModel::Board::Bare);
  fuzz::AttachDriver(Fw);

  const uint8_t Flags = In.ConsumeIntegral<uint8_t>();
  const bool Scripted = (Flags & 1) != 0; // else the model's own variable store
  const bool FailPool = (Flags & 2) != 0; // AllocatePool fails
  const bool FailFree = (Flags & 4) != 0; // FreePool fails
  const bool NoPcd = (Flags & 8) != 0;    // no PCD protocol at all
  const bool NoSetup = (Flags & 16) != 0; // no "Setup" variable in the store

  std::u16string Strings[2];
  bool Present[2];
  const UINTN Tokens[2] = {PCD_TOKEN_PLATFORM_STRING_1, PCD_TOKEN_PLATFORM_STRING_2};
  for (int Index = 0; Index < 2; Index++) {
    Present[Index] = In.ConsumeBool();
    std::string Raw = In.ConsumeRandomLengthString(64);
    for (size_t Char = 0; Char + 1 < Raw.size(); Char += 2) {
      Strings[Index].push_back((char16_t)((uint8_t)Raw[Char] | (uint8_t)Raw[Char + 1] << 8));
    }
    Strings[Index] = Strings[Index].substr(0, Strings[Index].find(u'\0'));
    if (Present[Index]) {
      Fw.SetPcdString(Tokens[Index], Strings[Index]);
    }
  }
  for (VariableAnswer &A : gVariable.Answers) {
    A.Status = In.PickValueInArray(kVariableStatuses);
    A.ReportedSize = In.ConsumeIntegralInRange<UINTN>(0, 0x2000);
  }
  gVariable.Bytes = In.ConsumeRemainingBytes<uint8_t>();
  gVariable.Calls = 0;

  if (NoPcd) {
    Fw.RemoveProtocol(gPcdProtocolGuid);
  }
  if (Scripted) {
    Fw.RuntimeServices()->GetVariable = ScriptedGetVariable;
  } else if (!NoSetup) {
    Fw.SetVariable(u"Setup", mSetupVariableGuid, gVariable.Bytes);
  }
  Fw.InjectFailure = [&](const std::string &Service) -> EFI_STATUS {
    if ((Service == "AllocatePool" && FailPool) || (Service == "FreePool" && FailFree)) {
      return Service == "AllocatePool" ? EFI_OUT_OF_RESOURCES : EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  };

  // ComparePlaceholder is 0 exactly for the placeholder, and its sign follows the first
  // differing character.
  for (const std::u16string &S : Strings) {
    INT64 Difference = ComparePlaceholder(S.c_str());
    FUZZ_CHECK((Difference == 0) == (S == kPlaceholder));
    size_t At = 0;
    while (At < S.size() && At < kPlaceholder.size() && S[At] == kPlaceholder[At]) {
      At++;
    }
    INT64 Expected = (INT64)(At < S.size() ? S[At] : 0) - (INT64)kPlaceholder[At];
    FUZZ_CHECK(Difference == Expected);
  }

  // CheckPlatformStrings: a missing string is EFI_NOT_FOUND, a placeholder is
  // EFI_INVALID_PARAMETER, the first token decides before the second is read.
  EFI_STATUS Expected = EFI_SUCCESS;
  for (int Index = 0; Index < 2 && Expected == EFI_SUCCESS; Index++) {
    if (NoPcd || !Present[Index]) {
      Expected = EFI_NOT_FOUND;
    } else if (Strings[Index] == kPlaceholder) {
      Expected = EFI_INVALID_PARAMETER;
    }
  }
  FUZZ_CHECK(CheckPlatformStrings() == Expected);

  // GetSetupColors: on any error nothing is written; on success only Blue, Green and
  // Red of the pixels change; the temporary buffer always goes back.
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL Before = {0x11, 0x22, 0x33, 0x44};
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL First = Before, Second = Before;
  Fw.InDriverCall = true;
  EFI_STATUS Status = GetSetupColors(nullptr, &First, &Second);
  Fw.InDriverCall = false;
  if (Status != EFI_SUCCESS) {
    FUZZ_CHECK(EFI_ERROR(Status));
    FUZZ_CHECK(std::memcmp(&First, &Before, sizeof(Before)) == 0);
    FUZZ_CHECK(std::memcmp(&Second, &Before, sizeof(Before)) == 0);
  } else {
    FUZZ_CHECK(First.Reserved == Before.Reserved && Second.Reserved == Before.Reserved);
  }
  if (!FailFree) {
    FUZZ_CHECK(Fw.AllocationsOf(host::LoadedDriver{}).empty());
  }
  return 0;
}
