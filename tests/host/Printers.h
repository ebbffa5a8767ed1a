// How a failed check shows the driver's values: as the code writes them. Statuses by
// name, flat addresses, addresses and the words of records and registers in hex of their
// width, GUIDs in their registry form, functions by name. A test uses these where it
// compares such values; each compares as EXPECT_EQ and EXPECT_NE do, only the message
// differs:
//   EXPECT_STATUS(Service->GetPlatformInfo(&Info), EFI_NOT_FOUND);
//   EXPECT_HEX_EQ(Flat, Case.Expected);  // in hex of the width of the first one's type
//   EXPECT_FUNCTION_EQ(Event->Notify, ExitBootServicesNotify);
//   EXPECT_EQ(Event->Group, gVirtualAddressChangeGroupGuid);  // EFI_GUID: == and a printer
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>

#include "../../firmware/StatusName.h"

// The sanitizer runtime's symboliser, absent from a build without the sanitizers. It
// takes a return address: it looks up the instruction before the one it is given.
extern "C" void __sanitizer_symbolize_pc(void *Pc, const char *Format, char *Out, size_t Size)
    __attribute__((weak));

namespace shown {

// Value in hex with as many digits as Bytes bytes hold: 0x0000000083F615A4.
inline std::string Hex(uint64_t Value, size_t Bytes) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%0*llX", (int)(Bytes * 2), (unsigned long long)Value);
  return Text;
}

// A status by its UEFI name, or in hex when it has none.
inline std::string Status(EFI_STATUS Value) {
  const char *Name = StatusName(Value);
  return Name[0] == '(' ? Hex(Value, sizeof(Value)) + " (no status of that value)" : Name;
}

// The function at Address by the symboliser's name for it, with its address.
inline std::string Function(const void *Address) {
  if (Address == nullptr) {
    return "NULL";
  }
  char Name[256] = "";
  if (__sanitizer_symbolize_pc != nullptr) {
    __sanitizer_symbolize_pc((void *)((uintptr_t)Address + 1), "%f", Name, sizeof(Name));
  }
  std::string Place = Hex((uintptr_t)Address, sizeof(Address));
  return Name[0] == 0 || Name[0] == '<' ? Place : std::string(Name) + " at " + Place;
}

// GoogleTest's message for two values that should have been equal, with each value as
// shown here; a value spelt as its expression says nothing more.
inline testing::AssertionResult Unequal(const char *ActualText, const std::string &Actual,
                                        const char *ExpectedText, const std::string &Expected,
                                        const std::string &Note = "") {
  testing::AssertionResult Failure = testing::AssertionFailure();
  Failure << "Expected equality of these values:\n  " << ActualText;
  if (Actual != ActualText) {
    Failure << "\n    Which is: " << Actual;
  }
  Failure << "\n  " << ExpectedText;
  if (Expected != ExpectedText) {
    Failure << "\n    Which is: " << Expected;
  }
  if (!Note.empty()) {
    Failure << "\n  " << Note;
  }
  return Failure;
}

// And for two that should have differed.
inline testing::AssertionResult Equal(const char *ActualText, const char *ExpectedText,
                                      const std::string &Value) {
  return testing::AssertionFailure() << "Expected: (" << ActualText << ") != (" << ExpectedText
                                     << "), actual: " << Value << " vs " << Value;
}

inline testing::AssertionResult SameStatus(const char *ActualText, const char *ExpectedText,
                                           EFI_STATUS Actual, EFI_STATUS Expected) {
  if (Actual == Expected) {
    return testing::AssertionSuccess();
  }
  return Unequal(ActualText, Status(Actual), ExpectedText, Status(Expected));
}

inline testing::AssertionResult OtherStatus(const char *ActualText, const char *ExpectedText,
                                            EFI_STATUS Actual, EFI_STATUS Expected) {
  if (Actual != Expected) {
    return testing::AssertionSuccess();
  }
  return Equal(ActualText, ExpectedText, Status(Actual));
}

template <typename T> uint64_t Bits(const T &Value) {
  if constexpr (std::is_pointer_v<T>) {
    return (uintptr_t)Value;
  } else {
    return (uint64_t)Value;
  }
}

// Equality as EXPECT_EQ has it (the usual conversions), shown in hex of Actual's width
// with the bits in which the two differ.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wsign-compare"
template <typename A, typename B>
testing::AssertionResult SameHex(const char *ActualText, const char *ExpectedText, const A &Actual,
                                 const B &Expected) {
  if (Actual == Expected) {
    return testing::AssertionSuccess();
  }
  uint64_t Mask = sizeof(A) >= 8 ? ~0ULL : (1ULL << (8 * sizeof(A))) - 1;
  uint64_t Differ = (Bits(Actual) ^ Bits(Expected)) & Mask;
  std::string Note = Differ == 0 ? "" : "(they differ in bits " + Hex(Differ, sizeof(A)) + ")";
  return Unequal(ActualText, Hex(Bits(Actual), sizeof(A)), ExpectedText,
                 Hex(Bits(Expected), sizeof(A)), Note);
}

template <typename A, typename B>
testing::AssertionResult OtherHex(const char *ActualText, const char *ExpectedText, const A &Actual,
                                  const B &Expected) {
  if (Actual != Expected) {
    return testing::AssertionSuccess();
  }
  return Equal(ActualText, ExpectedText, Hex(Bits(Actual), sizeof(A)));
}
#pragma clang diagnostic pop

// Function pointers of any one type, by name.
template <typename F>
testing::AssertionResult SameFunction(const char *ActualText, const char *ExpectedText, F Actual,
                                      std::type_identity_t<F> Expected) {
  if (Actual == Expected) {
    return testing::AssertionSuccess();
  }
  return Unequal(ActualText, Function((const void *)Actual), ExpectedText,
                 Function((const void *)Expected));
}

template <typename F>
testing::AssertionResult OtherFunction(const char *ActualText, const char *ExpectedText, F Actual,
                                       std::type_identity_t<F> Expected) {
  if (Actual != Expected) {
    return testing::AssertionSuccess();
  }
  return Equal(ActualText, ExpectedText, Function((const void *)Actual));
}

} // namespace shown

// The expressions are shown as written: stringised here, before an argument's macros
// are expanded (GoogleTest's own macros show a status constant as its expansion).
#define SHOWN_CHECK_(Formatter, ActualText, ExpectedText, Actual, Expected, OnFailure)             \
  GTEST_ASSERT_(::shown::Formatter(ActualText, ExpectedText, Actual, Expected), OnFailure)
#define EXPECT_STATUS(Actual, Expected)                                                            \
  SHOWN_CHECK_(SameStatus, #Actual, #Expected, Actual, Expected, GTEST_NONFATAL_FAILURE_)
#define ASSERT_STATUS(Actual, Expected)                                                            \
  SHOWN_CHECK_(SameStatus, #Actual, #Expected, Actual, Expected, GTEST_FATAL_FAILURE_)
#define EXPECT_STATUS_NE(Actual, Expected)                                                         \
  SHOWN_CHECK_(OtherStatus, #Actual, #Expected, Actual, Expected, GTEST_NONFATAL_FAILURE_)
#define ASSERT_STATUS_NE(Actual, Expected)                                                         \
  SHOWN_CHECK_(OtherStatus, #Actual, #Expected, Actual, Expected, GTEST_FATAL_FAILURE_)
#define EXPECT_HEX_EQ(Actual, Expected)                                                            \
  SHOWN_CHECK_(SameHex, #Actual, #Expected, Actual, Expected, GTEST_NONFATAL_FAILURE_)
#define ASSERT_HEX_EQ(Actual, Expected)                                                            \
  SHOWN_CHECK_(SameHex, #Actual, #Expected, Actual, Expected, GTEST_FATAL_FAILURE_)
#define EXPECT_HEX_NE(Actual, Expected)                                                            \
  SHOWN_CHECK_(OtherHex, #Actual, #Expected, Actual, Expected, GTEST_NONFATAL_FAILURE_)
#define EXPECT_FUNCTION_EQ(Actual, Expected)                                                       \
  SHOWN_CHECK_(SameFunction, #Actual, #Expected, Actual, Expected, GTEST_NONFATAL_FAILURE_)
#define EXPECT_FUNCTION_NE(Actual, Expected)                                                       \
  SHOWN_CHECK_(OtherFunction, #Actual, #Expected, Actual, Expected, GTEST_NONFATAL_FAILURE_)

// GUIDs compare byte for byte and print in their registry form, wherever GoogleTest shows
// one (EXPECT_EQ, a parameter, a value in a container).
inline bool operator==(const EFI_GUID &A, const EFI_GUID &B) {
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0;
}

inline void PrintTo(const EFI_GUID &Guid, std::ostream *Out) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  *Out << Text;
}
