// The PCD database.
#include "ModelInternal.h"

namespace host {

// The PCD getters have no status: an injected failure stands for a token the database
// does not hold, which reads as 0 or NULL.
UINT64 EFIAPI ServiceThunks::PcdGet64(UINTN Token) {
  EFI_STATUS Status = M.Fail("PcdGet64");
  M.PcdGets[Token]++;
  M.Record("PcdGet64", Token, 0, 0, Status);
  if (Status != EFI_SUCCESS) {
    return 0;
  }
  auto It = M.Pcd64.find(Token);
  return It == M.Pcd64.end() ? 0 : It->second;
}

VOID *EFIAPI ServiceThunks::PcdGetPtr(UINTN Token) {
  EFI_STATUS Status = M.Fail("PcdGetPtr");
  M.PcdGets[Token]++;
  M.Record("PcdGetPtr", Token, 0, 0, Status);
  if (Status != EFI_SUCCESS) {
    return nullptr;
  }
  auto It = M.PcdPtr.find(Token);
  return It == M.PcdPtr.end() ? nullptr : It->second;
}

EFI_STATUS EFIAPI ServiceThunks::PcdSet64(UINTN Token, UINT64 Value) {
  M.NoteJunk("PcdSet64", Value);
  EFI_STATUS Status = M.Fail("PcdSet64");
  if (Status == EFI_SUCCESS) {
    M.Pcd64[Token] = Value;
    M.PcdSets.push_back({Token, Value});
  }
  M.Record("PcdSet64", Token, Value, 0, Status);
  return Status;
}

void FirmwareModel::SetPcdString(UINTN Token, const std::u16string &Text) {
  // The driver keeps no copy; the string stays put as long as the model lives.
  State->PcdStrings.push_back(std::make_unique<std::u16string>(Text));
  PcdPtr[Token] = State->PcdStrings.back()->data();
}

} // namespace host
