// The token answer of the package's PlatformRuntimeTokenDxe (modules/PlatformRuntimeTokenDxe,
// its C core, as the module, the firmware test application and the companion run it) on
// the host model: where it puts its interface, which calls it answers and from what, how
// it knows the driver's image, and what its start leaves when a step fails.
//
// The driver's image is played by the functions below in a section of their own: the
// section's bounds are the image's base and size, so their PCD calls come from inside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../host/FirmwareModel.h"
#include "../../include/PlatformRuntimeImage.h"
#include "../../modules/PlatformRuntimeTokenDxe/TokenAnswer.h"

using host::FirmwareModel;

extern "C" {
extern const UINT8 __start_token_answer_driver[];
extern const UINT8 __stop_token_answer_driver[];
}

namespace {

// The calls of the "driver": each one a PCD call from inside its image, never a tail call
// (the return address must be the driver's).
#define DRIVER_CODE __attribute__((section("token_answer_driver"), noinline, disable_tail_calls))

DRIVER_CODE UINT64 DriverGet64(PCD_PROTOCOL *Pcd, UINTN Token) {
  return Pcd->Get64(Token);
}
DRIVER_CODE VOID *DriverGetPtr(PCD_PROTOCOL *Pcd, UINTN Token) {
  return Pcd->GetPtr(Token);
}
DRIVER_CODE EFI_STATUS DriverSet64(PCD_PROTOCOL *Pcd, UINTN Token, UINT64 Value) {
  return Pcd->Set64(Token, Value);
}
// The same calls from elsewhere: another module of the platform.
__attribute__((noinline, disable_tail_calls)) UINT64 OtherGet64(PCD_PROTOCOL *Pcd, UINTN Token) {
  return Pcd->Get64(Token);
}
__attribute__((noinline, disable_tail_calls)) VOID *OtherGetPtr(PCD_PROTOCOL *Pcd, UINTN Token) {
  return Pcd->GetPtr(Token);
}
__attribute__((noinline, disable_tail_calls)) EFI_STATUS OtherSet64(PCD_PROTOCOL *Pcd, UINTN Token,
                                                                    UINT64 Value) {
  return Pcd->Set64(Token, Value);
}

VOID *DriverImageBase() {
  return (VOID *)__start_token_answer_driver;
}
UINT64 DriverImageSize() {
  return (UINT64)(__stop_token_answer_driver - __start_token_answer_driver);
}

// The loaded-image protocol's GUID and the firmware-volume file node, typed again here from
// the UEFI and PI specifications as an independent check of the answer's own reading; the
// loaded image is the public header's (PlatformRuntimeImage.h).
constexpr EFI_GUID kLoadedImageGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kDriverFileGuid = {
    0xBCDA95D0, 0xBF04, 0x4212, {0xAA, 0xC1, 0x19, 0x47, 0x54, 0xF0, 0xAE, 0xEA}};
constexpr EFI_GUID kOtherFileGuid = {
    0xBCDA95D0, 0xBF04, 0x4212, {0xAA, 0xC1, 0x19, 0x47, 0x54, 0xF0, 0xAE, 0xEB}};
constexpr EFI_GUID kAnswerGuid = TOKEN_ANSWER_PROTOCOL_GUID;

#pragma pack(push, 1)
struct FILE_NODE_PATH {
  UINT8 Type, SubType, Length[2];
  EFI_GUID Name;
  UINT8 EndType, EndSubType, EndLength[2];
};
#pragma pack(pop)
static_assert(sizeof(FILE_NODE_PATH) == 24, "a firmware-volume file node and the end node");

FILE_NODE_PATH FileNode(const EFI_GUID &Name, UINT8 Length = 20) {
  return {0x04, 0x06, {Length, 0}, Name, 0x7F, 0xFF, {4, 0}};
}

// What the platform's description would give: distinct values, so an answer from the
// wrong place shows.
struct Sources {
  static inline UINT64 Token22 = 0x00000000E0000000ULL;
  static inline UINT64 S3[2] = {0x7000, 0};
  static inline const char16_t String1[] = u"Board One";
  static inline const char16_t String2[] = u"Rev B";
  static inline std::vector<std::pair<UINTN, UINT64>> Sets;
  static inline std::vector<std::pair<VOID *, UINT64>> Found;

  static UINT64 MmcfgBase() {
    return Token22;
  }
  static VOID *PlatformString(UINTN Index) {
    return (VOID *)(Index == 0 ? String1 : String2);
  }
  static UINT64 S3Private(UINTN Index) {
    return S3[Index];
  }
  static EFI_STATUS SetS3Private(UINTN Index, UINT64 Value) {
    Sets.push_back({Index, Value});
    S3[Index] = Value;
    return EFI_SUCCESS;
  }
  static VOID DriverImageFound(VOID *Base, UINT64 Size) {
    Found.push_back({Base, Size});
  }
};

const TOKEN_ANSWER_SOURCES kSources = {Sources::MmcfgBase, Sources::PlatformString,
                                       Sources::S3Private, Sources::SetS3Private,
                                       Sources::DriverImageFound};

class TokenAnswer : public ::testing::Test {
protected:
  FirmwareModel Fw;
  PCD_PROTOCOL *Platform = nullptr;
  const char16_t PlatformString[8] = u"theirs";

  void SetUp() override {
    Platform = Fw.PcdProtocol();
    // The services the model does not give: a tag of its own in each, never called, so
    // that a slot the answer does not copy shows.
    VOID **Slots = (VOID **)Platform;
    for (UINTN Slot = 0; Slot < sizeof(PCD_PROTOCOL) / sizeof(VOID *); Slot++) {
      if (Slot != 4 && Slot != 5 && Slot != 18) {
        Slots[Slot] = (VOID *)(0xC0DE0000 + Slot);
      }
    }
    // The platform's own values for the same numbers, which other modules keep reading.
    for (UINTN Token : {22, 23, 301, 302}) {
      Fw.Pcd64[Token] = 0x1000 + Token;
    }
    Fw.PcdPtr[269] = (VOID *)PlatformString;
    Fw.PcdPtr[271] = (VOID *)PlatformString;
  }

  EFI_STATUS Start() {
    return TokenAnswerStart(Fw.BootServices(), &kSources);
  }
  PCD_PROTOCOL *Answer() {
    return (PCD_PROTOCOL *)Fw.FindProtocol(gPcdProtocolGuid);
  }
  TOKEN_ANSWER_PROTOCOL *Protocol() {
    return (TOKEN_ANSWER_PROTOCOL *)Fw.FindProtocol(kAnswerGuid);
  }
  // The loaded-image protocol of an image, installed as the core installs it for a load.
  PLATFORM_RUNTIME_LOADED_IMAGE *Load(const FILE_NODE_PATH *Path, VOID *Base, UINT64 Size) {
    auto *Image = (PLATFORM_RUNTIME_LOADED_IMAGE *)Fw.Allocate(
        EfiBootServicesData, sizeof(PLATFORM_RUNTIME_LOADED_IMAGE));
    *Image = {};
    Image->FilePath = (PLATFORM_RUNTIME_DEVICE_PATH *)Path;
    Image->ImageBase = Base;
    Image->ImageSize = Size;
    Fw.InstallProtocol(kLoadedImageGuid, Image);
    return Image;
  }
  void LoadDriverImage() {
    static const FILE_NODE_PATH Path = FileNode(kDriverFileGuid);
    Load(&Path, DriverImageBase(), DriverImageSize());
  }
};

TEST_F(TokenAnswer, StandsOnThePlatformsHandleWithEveryOtherServiceItsOwn) {
  EFI_HANDLE Handle = Fw.HandlesWith(gPcdProtocolGuid).at(0);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(Fw.HandlesWith(gPcdProtocolGuid), std::vector<EFI_HANDLE>{Handle});
  PCD_PROTOCOL *Interface = Answer();
  ASSERT_NE(Interface, Platform);
  const VOID *const *Mine = (const VOID *const *)Interface;
  const VOID *const *Theirs = (const VOID *const *)Platform;
  for (UINTN Slot = 0; Slot < sizeof(PCD_PROTOCOL) / sizeof(VOID *); Slot++) {
    if (Slot == 4 || Slot == 5 || Slot == 18) {
      EXPECT_NE(Mine[Slot], Theirs[Slot]) << "slot " << Slot;
    } else {
      EXPECT_EQ(Mine[Slot], Theirs[Slot]) << "slot " << Slot;
    }
  }
  TOKEN_ANSWER_PROTOCOL *Answer = Protocol();
  ASSERT_NE(Answer, nullptr);
  EXPECT_EQ(Answer, TokenAnswerProtocol());
  EXPECT_EQ(Answer->Revision, (UINT32)TOKEN_ANSWER_PROTOCOL_REVISION);
  EXPECT_EQ(Answer->DriverImageSize, 0u);
  EXPECT_EQ(Start(), EFI_ALREADY_STARTED);
}

// Every call, by operation, number and caller: the driver's own operations on its own
// numbers get the answer, everything else the platform's PCD driver.
TEST_F(TokenAnswer, AnswersTheDriversOwnCallsAndPassesEveryOtherOne) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  LoadDriverImage();
  PCD_PROTOCOL *Pcd = Answer();
  struct Case {
    const char *Name;
    char Op; // 'g' Get64, 'p' GetPtr, 's' Set64
    UINTN Token;
    bool FromDriver;
    bool Answered;
  };
  const Case Cases[] = {
      {"22 Get64 of the driver", 'g', 22, true, true},
      {"301 Get64 of the driver", 'g', 301, true, true},
      {"302 Get64 of the driver", 'g', 302, true, true},
      {"269 GetPtr of the driver", 'p', 269, true, true},
      {"271 GetPtr of the driver", 'p', 271, true, true},
      {"301 Set64 of the driver", 's', 301, true, true},
      {"302 Set64 of the driver", 's', 302, true, true},
      {"23 Get64 of the driver", 'g', 23, true, false},
      {"269 Get64 of the driver", 'g', 269, true, false},
      {"22 GetPtr of the driver", 'p', 22, true, false},
      {"22 Set64 of the driver", 's', 22, true, false},
      {"22 Get64 of another module", 'g', 22, false, false},
      {"301 Get64 of another module", 'g', 301, false, false},
      {"269 GetPtr of another module", 'p', 269, false, false},
      {"302 Set64 of another module", 's', 302, false, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TOKEN_ANSWER_PROTOCOL Before = *Protocol();
    int PlatformGets = Fw.PcdGets[C.Token];
    size_t PlatformSets = Fw.PcdSets.size();
    size_t SourceSets = Sources::Sets.size();
    if (C.Op == 'g') {
      UINT64 Got = C.FromDriver ? DriverGet64(Pcd, C.Token) : OtherGet64(Pcd, C.Token);
      UINT64 Expected = !C.Answered      ? Fw.Pcd64[C.Token]
                        : C.Token == 22  ? Sources::Token22
                        : C.Token == 301 ? Sources::S3[0]
                                         : Sources::S3[1];
      EXPECT_EQ(Got, Expected);
    } else if (C.Op == 'p') {
      VOID *Got = C.FromDriver ? DriverGetPtr(Pcd, C.Token) : OtherGetPtr(Pcd, C.Token);
      VOID *Expected = !C.Answered      ? Fw.PcdPtr[C.Token]
                       : C.Token == 269 ? (VOID *)Sources::String1
                                        : (VOID *)Sources::String2;
      EXPECT_EQ(Got, Expected);
    } else {
      UINT64 Value = 0xA000 + C.Token;
      EFI_STATUS Status =
          C.FromDriver ? DriverSet64(Pcd, C.Token, Value) : OtherSet64(Pcd, C.Token, Value);
      EXPECT_EQ(Status, EFI_SUCCESS);
      if (C.Answered) {
        ASSERT_EQ(Sources::Sets.size(), SourceSets + 1);
        EXPECT_EQ(Sources::Sets.back(), (std::pair<UINTN, UINT64>{C.Token - 301, Value}));
        EXPECT_EQ(Fw.PcdSets.size(), PlatformSets);
      } else {
        EXPECT_EQ(Sources::Sets.size(), SourceSets);
        ASSERT_EQ(Fw.PcdSets.size(), PlatformSets + 1);
        EXPECT_EQ(Fw.PcdSets.back(), (std::pair<UINTN, uint64_t>{C.Token, Value}));
      }
    }
    if (C.Op != 's') {
      EXPECT_EQ(Fw.PcdGets[C.Token], PlatformGets + (C.Answered ? 0 : 1));
    }
    // The counters: one answered call of its number, or one passed through.
    const TOKEN_ANSWER_PROTOCOL *After = Protocol();
    UINT64 Answered = 0, Before2 = 0;
    for (UINTN Index = 0; Index < TokenAnswerTokens; Index++) {
      Answered += After->Reads[Index] + After->Writes[Index];
      Before2 += Before.Reads[Index] + Before.Writes[Index];
    }
    EXPECT_EQ(Answered, Before2 + (C.Answered ? 1 : 0));
    EXPECT_EQ(After->PassedThrough, Before.PassedThrough + (C.Answered ? 0 : 1));
    bool Other = !C.FromDriver;
    EXPECT_EQ(After->OtherCallers, Before.OtherCallers + (Other ? 1 : 0));
  }
  const TOKEN_ANSWER_PROTOCOL *Answer = Protocol();
  EXPECT_EQ(Answer->Reads[TokenAnswerMmcfgBase], 1u);
  EXPECT_EQ(Answer->Reads[TokenAnswerPlatformString1], 1u);
  EXPECT_EQ(Answer->Reads[TokenAnswerPlatformString2], 1u);
  EXPECT_EQ(Answer->Writes[TokenAnswerS3PrivateDxe], 1u);
  EXPECT_EQ(Answer->Writes[TokenAnswerS3PrivateSmm], 1u);
}

// The sources are asked at every call: a value that changes is answered as it is now.
TEST_F(TokenAnswer, ReadsItsSourcesAtEveryCall) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  LoadDriverImage();
  Sources::Token22 = 0xB0000000;
  EXPECT_EQ(DriverGet64(Answer(), 22), 0xB0000000u);
  Sources::Token22 = 0xFFFFFFFFFFFFFFFFULL;
  EXPECT_EQ(DriverGet64(Answer(), 22), 0xFFFFFFFFFFFFFFFFULL);
  ASSERT_EQ(DriverSet64(Answer(), 301, 0x9000), EFI_SUCCESS);
  EXPECT_EQ(DriverGet64(Answer(), 301), 0x9000u);
}

TEST_F(TokenAnswer, BeforeTheDriversImageIsLoadedEveryCallGoesToThePlatform) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(DriverGet64(Answer(), 22), Fw.Pcd64[22]);
  EXPECT_EQ(DriverGetPtr(Answer(), 269), Fw.PcdPtr[269]);
  EXPECT_EQ(Protocol()->PassedThrough, 2u);
  EXPECT_EQ(Protocol()->Reads[TokenAnswerMmcfgBase], 0u);
}

// Only a loaded image whose path starts with the firmware-volume file node of the driver's
// FILE_GUID is the driver's; the answer learns it as the image is loaded, and of an image
// loaded before the answer was put in place, at its start.
TEST_F(TokenAnswer, KnowsTheDriversImageByItsFirmwareFileOnly) {
  static const FILE_NODE_PATH Other = FileNode(kOtherFileGuid);
  static const FILE_NODE_PATH Short = FileNode(kDriverFileGuid, 19);
  static const UINT8 FromDisk[] = {0x04, 0x04, 0x08, 0x00, 'A', 0, 0, 0, 0x7F, 0xFF, 4, 0};
  ASSERT_EQ(Start(), EFI_SUCCESS);
  for (const VOID *Path : {(const VOID *)&Other, (const VOID *)&Short, (const VOID *)FromDisk,
                           (const VOID *)nullptr}) {
    Load((const FILE_NODE_PATH *)Path, DriverImageBase(), DriverImageSize());
  }
  EXPECT_EQ(Protocol()->DriverImageSize, 0u);
  EXPECT_TRUE(Sources::Found.empty());
  EXPECT_EQ(DriverGet64(Answer(), 22), Fw.Pcd64[22]);
  LoadDriverImage();
  EXPECT_EQ(Protocol()->DriverImageBase, (UINT64)(UINTN)DriverImageBase());
  EXPECT_EQ(Protocol()->DriverImageSize, DriverImageSize());
  ASSERT_EQ(Sources::Found.size(), 1u);
  EXPECT_EQ(Sources::Found[0], (std::pair<VOID *, UINT64>{DriverImageBase(), DriverImageSize()}));
  EXPECT_EQ(DriverGet64(Answer(), 22), Sources::Token22);
}

TEST_F(TokenAnswer, FindsADriversImageLoadedBeforeIt) {
  LoadDriverImage();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Protocol()->DriverImageBase, (UINT64)(UINTN)DriverImageBase());
  EXPECT_EQ(Sources::Found.size(), 1u);
}

TEST_F(TokenAnswer, ADriverLoadedFromABufferIsNamedByItsLoader) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  TokenAnswerSetDriverImage(DriverImageBase(), DriverImageSize());
  EXPECT_EQ(DriverGet64(Answer(), 22), Sources::Token22);
  EXPECT_EQ(OtherGet64(Answer(), 22), Fw.Pcd64[22]);
}

// The protocol's own services answer as the driver is answered, for any caller.
TEST_F(TokenAnswer, ItsProtocolAnswersAsTheDriverIsAnswered) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  TOKEN_ANSWER_PROTOCOL *P = Protocol();
  UINT64 Value = 1;
  VOID *Pointer = (VOID *)1;
  EXPECT_EQ(P->Get64(P, 22, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, Sources::Token22);
  EXPECT_EQ(P->Get64(P, 302, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, Sources::S3[1]);
  EXPECT_EQ(P->GetPtr(P, 271, &Pointer), EFI_SUCCESS);
  EXPECT_EQ(Pointer, (VOID *)Sources::String2);
  EXPECT_EQ(P->Set64(P, 302, 0x8000), EFI_SUCCESS);
  EXPECT_EQ(Sources::S3[1], 0x8000u);
  for (UINTN Token : {23, 269, 271}) {
    Value = 1;
    EXPECT_EQ(P->Get64(P, Token, &Value), EFI_NOT_FOUND) << Token;
    EXPECT_EQ(Value, 0u) << Token;
  }
  for (UINTN Token : {22, 301, 270}) {
    Pointer = (VOID *)1;
    EXPECT_EQ(P->GetPtr(P, Token, &Pointer), EFI_NOT_FOUND) << Token;
    EXPECT_EQ(Pointer, nullptr) << Token;
  }
  for (UINTN Token : {22, 269, 300}) {
    EXPECT_EQ(P->Set64(P, Token, 5), EFI_NOT_FOUND) << Token;
  }
  EXPECT_EQ(P->Get64(P, 22, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->GetPtr(P, 269, nullptr), EFI_INVALID_PARAMETER);
  // None of these is a call of the driver's.
  for (UINTN Index = 0; Index < TokenAnswerTokens; Index++) {
    EXPECT_EQ(P->Reads[Index] + P->Writes[Index], 0u);
  }
}

TEST_F(TokenAnswer, WithoutAPcdProtocolThereIsNothingToAnswerFor) {
  Fw.RemoveProtocol(gPcdProtocolGuid);
  EXPECT_EQ(Start(), EFI_NOT_FOUND);
  EXPECT_EQ(Protocol(), nullptr);
  EXPECT_EQ(TokenAnswerProtocol(), nullptr);
}

TEST_F(TokenAnswer, TwoPcdProtocolsAreRefused) {
  PCD_PROTOCOL Second = *Platform;
  Fw.InstallProtocol(gPcdProtocolGuid, &Second);
  EXPECT_EQ(Start(), EFI_UNSUPPORTED);
  EXPECT_EQ(Protocol(), nullptr);
  for (EFI_HANDLE Handle : Fw.HandlesWith(gPcdProtocolGuid)) {
    VOID *Interface = nullptr;
    Fw.BootServices()->HandleProtocol(Handle, &gPcdProtocolGuid, &Interface);
    EXPECT_TRUE(Interface == Platform || Interface == &Second);
  }
}

// A step that fails leaves the platform's interface in its place, no protocol and no
// event behind; the start can be tried again.
TEST_F(TokenAnswer, AFailedStepLeavesThePlatformAsItWas) {
  auto OpenEvents = [this] {
    size_t Open = 0;
    for (const auto *E : Fw.Events()) {
      Open += E->Closed ? 0 : 1;
    }
    return Open;
  };
  for (const char *Service :
       {"CreateEvent", "RegisterProtocolNotify", "LocateProtocol", "InstallProtocolInterface"}) {
    SCOPED_TRACE(Service);
    size_t Open = OpenEvents();
    Fw.InjectFailure = [Service](const std::string &S) {
      return S == Service ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    };
    EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
    Fw.InjectFailure = nullptr;
    EXPECT_EQ(Answer(), Platform);
    EXPECT_EQ(Protocol(), nullptr);
    EXPECT_EQ(TokenAnswerProtocol(), nullptr);
    EXPECT_EQ(OpenEvents(), Open);
  }
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_NE(Answer(), Platform);
}

// Stopped: the platform's interface is back and the protocol gone, while a caller that
// kept the answer's interface, as the driver does, is still answered.
TEST_F(TokenAnswer, StoppedItGivesThePlatformBackAndStillAnswersAKeptInterface) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  LoadDriverImage();
  PCD_PROTOCOL *Kept = Answer();
  ASSERT_EQ(TokenAnswerStop(), EFI_SUCCESS);
  EXPECT_EQ(Answer(), Platform);
  EXPECT_EQ(Protocol(), nullptr);
  EXPECT_EQ(DriverGet64(Kept, 22), Sources::Token22);
  EXPECT_EQ(OtherGet64(Kept, 22), Fw.Pcd64[22]);
  EXPECT_EQ(TokenAnswerStop(), EFI_NOT_READY);
}

} // namespace
