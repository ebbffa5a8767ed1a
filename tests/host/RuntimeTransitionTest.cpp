// The driver at ExitBootServices and SetVirtualAddressMap: which pointer each event
// clears or converts, and which keep their boot-time values.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "DriverEvents.h"
#include "Printers.h"
#include "../../driver/RuntimePool.h"
#include "../../host/DriverState.h"
#include "../../host/FirmwareModel.h"
#include "../../register_access/RegisterAccess.h"
#include "../../s3_boot_script/S3BootScript.h"
#include "../../silicon_data/SiliconData.h"

using host::FirmwareModel;

namespace {

constexpr uint64_t kOffset = FirmwareModel::kDefaultVirtualOffset;

// Holds the address of a global rather than its value, so one entry can be read before and after a
// transition. The same address identifies the variable in fw.Conversions.
struct PointerVariable {
  const char *Name;
  void **Variable;
};

// Pointers that the address switch converts (where they exist).
std::vector<PointerVariable> ConvertedPointers() {
  // The tests save values by position and later build the list again, so the order must be the
  // same on each call.
  return {
      {"mRuntimeServicesCopy", (void **)&mRuntimeServicesCopy},
      {"mAddressMapProtocol", &mAddressMapProtocol},
      {"mRegisterIndexProtocol", &mRegisterIndexProtocol},
      {"mSiliconData", (void **)&mSiliconData},
      {"mRuntimePool", (void **)&mRuntimePool},
  };
}

// Pointers inside a structure that a converted pointer leads to, taken while that pointer
// is physical: each is converted once, through it and so before it.
struct FieldPointer {
  const char *Name;
  void **Field;
  void **LeadsTo;
};

std::vector<FieldPointer> FieldPointers() {
  return {
      {"mRuntimePool->DataStart", (void **)&mRuntimePool->DataStart, (void **)&mRuntimePool},
  };
}

// Where the conversion of a variable stands among all of them (their count when none).
size_t ConversionIndex(const FirmwareModel &fw, const void *Variable) {
  auto At = std::find_if(fw.Conversions.begin(), fw.Conversions.end(),
                         [&](auto &C) { return C.VariableAddress == (uint64_t)Variable; });
  return (size_t)(At - fw.Conversions.begin());
}

// Pointers that keep their boot-time values through both transitions.
std::vector<PointerVariable> KeptPointers() {
  // mGuardBootServices belongs to neither list: ExitBootServices clears it, so the tests check it
  // by itself.
  return {
      {"mSystemTable", (void **)&mSystemTable},
      {"mBootServices", (void **)&mBootServices},
      {"mRuntimeServices", (void **)&mRuntimeServices},
      {"mDxeServices", (void **)&mDxeServices},
      {"mGuardRuntimeServices", (void **)&mGuardRuntimeServices},
      {"mClientBootServices", (void **)&mClientBootServices},
      {"mHobList", &mHobList},
      {"mPcdProtocol", (void **)&mPcdProtocol},
      {"mCpuInfoHob", &mCpuInfoHob},
      {"mAuxProtocolA", &mAuxProtocolA},
      {"mAuxProtocolB", &mAuxProtocolB},
      {"mAuxProtocolC", &mAuxProtocolC},
      {"mClientPlatformService", &mClientPlatformService},
      {"mClientGraphicsOutput", &mClientGraphicsOutput},
      {"mPlatformBackend", &mPlatformBackend},
      {"mPlatformService", &mPlatformService},
      {"mS3ScriptPrivate", (void **)&mS3ScriptPrivate},
  };
}

// Matches the address of the pointer variable, not the value in it. A conversion that failed is
// counted too, as long as the model recorded the attempt.
int ConversionsOf(const FirmwareModel &fw, const void *Variable) {
  return (int)std::count_if(fw.Conversions.begin(), fw.Conversions.end(),
                            [&](auto &C) { return C.VariableAddress == (uint64_t)Variable; });
}

// Tells whether an address is a slot of one of the three tables. The range is half open: with
// 8-byte pointers the last slot starts at Start + (AddressTypeMaximum - 1) * 8, and Start +
// AddressTypeMaximum * 8 is already outside.
bool InRoutineTables(uint64_t Address) {
  for (const void *Table : {(const void *)mAddressTranslateTable, (const void *)mRegisterReadTable,
                            (const void *)mRegisterWriteTable}) {
    uint64_t Start = (uint64_t)Table;
    if (Address >= Start && Address < Start + AddressTypeMaximum * sizeof(void *)) {
      return true;
    }
  }
  return false;
}

int RoutineTableConversions(const FirmwareModel &fw) {
  return (int)std::count_if(fw.Conversions.begin(), fw.Conversions.end(),
                            [](auto &C) { return InRoutineTables(C.VariableAddress); });
}

// Boot services that no transition notification may call.
bool IsForbiddenInTransition(const std::string &Service) {
  // The strings must match the service names the model records in fw.Calls; a name spelled
  // differently would simply not be found and the check would pass.
  static const std::set<std::string> Forbidden = {"AllocatePages",
                                                  "FreePages",
                                                  "AllocatePool",
                                                  "FreePool",
                                                  "CreateEvent",
                                                  "CreateEventEx",
                                                  "CloseEvent",
                                                  "SignalEvent",
                                                  "LocateProtocol",
                                                  "RegisterProtocolNotify",
                                                  "InstallProtocolInterface",
                                                  "CopyMem",
                                                  "SetMem"};
  return Forbidden.count(Service) != 0;
}

class RuntimeTransition : public ::testing::Test {
protected:
  // The driver keeps its pointers and events in globals that outlive a test, so they are reset
  // before each one.
  void SetUp() override {
    host::ResetDriverState();
  }
};

} // namespace

TEST_F(RuntimeTransition, EachTransitionEventHasItsTypeTplAndNotifyFunction) {
  FirmwareModel fw;
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  for (const auto &E : host::DriverEvents()) {
    SCOPED_TRACE(E.Name);
    const host::ModelEvent *Event = fw.FindEvent(*E.Variable);
    ASSERT_NE(Event, nullptr);
    EXPECT_EQ(Event->Type, E.Type);
    EXPECT_EQ(Event->Tpl, E.Tpl);
    EXPECT_FUNCTION_EQ(Event->Notify, E.Notify);
    EXPECT_EQ(Event->Context, nullptr);
    EXPECT_EQ(Event->HasGroup, E.Group != nullptr);
    if (E.Group != nullptr) {
      EXPECT_EQ(Event->Group, *E.Group);
    }
  }
}

TEST_F(RuntimeTransition, ExitBootServicesClearsOnlyTheGuardCopy) {
  FirmwareModel fw;
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  ASSERT_EQ(mGuardBootServices, fw.BootServices());
  std::vector<void *> Before;
  for (const auto &P : ConvertedPointers()) {
    Before.push_back(*P.Variable);
  }
  for (const auto &P : KeptPointers()) {
    Before.push_back(*P.Variable);
  }
  size_t Mark = fw.Calls.size();

  ASSERT_STATUS(fw.ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(mGuardBootServices, nullptr);
  EXPECT_EQ(mBootServices, fw.BootServices());
  size_t Index = 0;
  for (const auto &List : {ConvertedPointers(), KeptPointers()}) {
    for (const auto &P : List) {
      EXPECT_EQ(*P.Variable, Before[Index++]) << P.Name;
    }
  }
  EXPECT_TRUE(fw.Conversions.empty());
  for (size_t Call = Mark; Call < fw.Calls.size(); Call++) {
    EXPECT_FALSE(IsForbiddenInTransition(fw.Calls[Call].Service)) << fw.Calls[Call].Service;
  }
}

TEST_F(RuntimeTransition, AddressSwitchConvertsExactlyTheListedPointersOnce) {
  FirmwareModel fw;
  EFI_RUNTIME_SERVICES *Runtime = fw.MoveRuntimeServicesToRuntimeMemory();
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  ASSERT_EQ(mRuntimeServices, Runtime);
  std::vector<void *> Converted, Kept;
  for (const auto &P : ConvertedPointers()) {
    ASSERT_NE(*P.Variable, nullptr) << P.Name << " exists on the sample board";
    Converted.push_back(*P.Variable);
  }
  for (const auto &P : KeptPointers()) {
    Kept.push_back(*P.Variable);
  }
  const auto Fields = FieldPointers();
  std::vector<uint64_t> FieldValues;
  for (const auto &F : Fields) {
    FieldValues.push_back((uint64_t)*F.Field);
  }
  ASSERT_STATUS(fw.ExitBootServices(), EFI_SUCCESS);
  size_t Mark = fw.Calls.size();
  ASSERT_STATUS(fw.SetVirtualAddressMap(kOffset), EFI_SUCCESS);

  const auto ConvertedList = ConvertedPointers();
  const auto KeptList = KeptPointers();
  for (size_t Index = 0; Index < Converted.size(); Index++) {
    const PointerVariable &P = ConvertedList[Index];
    SCOPED_TRACE(P.Name);
    EXPECT_HEX_EQ((uint64_t)*P.Variable, (uint64_t)Converted[Index] + kOffset);
    EXPECT_EQ(ConversionsOf(fw, P.Variable), 1);
  }
  for (size_t Index = 0; Index < Kept.size(); Index++) {
    const PointerVariable &P = KeptList[Index];
    SCOPED_TRACE(P.Name);
    EXPECT_EQ(*P.Variable, Kept[Index]);
    EXPECT_EQ(ConversionsOf(fw, P.Variable), 0);
  }
  EXPECT_EQ(mGuardBootServices, nullptr);
  // The copy holds the converted value of the very table mRuntimeServices still names.
  EXPECT_HEX_EQ((uint64_t)mRuntimeServicesCopy, (uint64_t)mRuntimeServices + kOffset);
  EXPECT_EQ(mRuntimeServicesCopy->Hdr.Signature, Runtime->Hdr.Signature);

  // Nothing else is converted, always with debug disposition 0.
  for (const auto &C : fw.Conversions) {
    bool Listed = InRoutineTables(C.VariableAddress);
    for (const auto &P : ConvertedList) {
      Listed = Listed || C.VariableAddress == (uint64_t)P.Variable;
    }
    for (const auto &F : Fields) {
      Listed = Listed || C.VariableAddress == (uint64_t)F.Field;
    }
    EXPECT_TRUE(Listed) << "converted the variable at 0x" << std::hex << C.VariableAddress;
    EXPECT_EQ(C.DebugDisposition, 0u);
    if (!InRoutineTables(C.VariableAddress)) {
      EXPECT_STATUS(C.Status, EFI_SUCCESS);
    }
  }
  for (size_t Index = 0; Index < Fields.size(); Index++) {
    const FieldPointer &F = Fields[Index];
    SCOPED_TRACE(F.Name);
    ASSERT_EQ(ConversionsOf(fw, F.Field), 1);
    const host::ConvertedPointer &C = fw.Conversions[ConversionIndex(fw, F.Field)];
    EXPECT_HEX_EQ(C.Before, FieldValues[Index]);
    EXPECT_HEX_EQ(C.After, FieldValues[Index] + kOffset);
    EXPECT_LT(ConversionIndex(fw, F.Field), ConversionIndex(fw, F.LeadsTo));
  }
  EXPECT_EQ(RoutineTableConversions(fw), 3 * AddressTypeMaximum);
  // Inside SetVirtualAddressMap the notifications call nothing but ConvertPointer.
  for (size_t Call = Mark; Call < fw.Calls.size(); Call++) {
    EXPECT_EQ(fw.Calls[Call].Service, "ConvertPointer");
  }
  EXPECT_TRUE(fw.LateBootServiceCalls.empty());
}

TEST_F(RuntimeTransition, PointerTheFirmwareCannotConvertKeepsItsValueSilently) {
  FirmwareModel fw; // its runtime services table lies outside runtime memory
  ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
  ASSERT_STATUS(fw.ExitBootServices(), EFI_SUCCESS);
  ASSERT_STATUS(fw.SetVirtualAddressMap(), EFI_SUCCESS);
  EXPECT_EQ(mRuntimeServicesCopy, fw.RuntimeServices());
  ASSERT_EQ(ConversionsOf(fw, &mRuntimeServicesCopy), 1);
  auto It = std::find_if(fw.Conversions.begin(), fw.Conversions.end(), [](auto &C) {
    return C.VariableAddress == (uint64_t)&mRuntimeServicesCopy;
  });
  EXPECT_STATUS(It->Status, EFI_NOT_FOUND);
  // The others are converted all the same.
  EXPECT_HEX_EQ((uint64_t)mAddressMapProtocol, (uint64_t)fw.AddressMapInterface + kOffset);
}

TEST_F(RuntimeTransition, MissingEngineProtocolHasNoConversionButTheRoutineTablesAreConverted) {
  struct Case {
    const char *Name;
    bool AddressMap;
    bool RegisterIndex;
  };
  const Case Cases[] = {
      {"no address map", false, true},
      {"no register index", true, false},
      {"neither", false, false},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel fw;
    if (!C.AddressMap) {
      fw.RemoveProtocol(gAddressMapProtocolGuid);
    }
    if (!C.RegisterIndex) {
      fw.RemoveProtocol(gRegisterIndexProtocolGuid);
    }
    ASSERT_STATUS(fw.LoadDriver().EntryStatus, EFI_SUCCESS);
    EXPECT_EQ(mAddressMapEvent != nullptr, C.AddressMap);
    EXPECT_EQ(mRegisterIndexEvent != nullptr, C.RegisterIndex);
    for (const auto &E : fw.Events()) {
      if (!C.AddressMap) {
        EXPECT_FUNCTION_NE(E->Notify, &AddressMapAddressNotify);
      }
      if (!C.RegisterIndex) {
        EXPECT_FUNCTION_NE(E->Notify, &RegisterIndexAddressNotify);
      }
    }
    ASSERT_STATUS(fw.ExitBootServices(), EFI_SUCCESS);
    ASSERT_STATUS(fw.SetVirtualAddressMap(), EFI_SUCCESS);

    EXPECT_EQ(ConversionsOf(fw, &mAddressMapProtocol), C.AddressMap ? 1 : 0);
    EXPECT_EQ(ConversionsOf(fw, &mRegisterIndexProtocol), C.RegisterIndex ? 1 : 0);
    EXPECT_HEX_EQ((uint64_t)mAddressMapProtocol,
                  C.AddressMap ? (uint64_t)fw.AddressMapInterface + kOffset : 0);
    EXPECT_HEX_EQ((uint64_t)mRegisterIndexProtocol,
                  C.RegisterIndex ? (uint64_t)fw.RegisterIndexInterface + kOffset : 0);
    ASSERT_NE(fw.FindEvent(mAccessTablesEvent), nullptr);
    EXPECT_EQ(RoutineTableConversions(fw), 3 * AddressTypeMaximum);
  }
}
