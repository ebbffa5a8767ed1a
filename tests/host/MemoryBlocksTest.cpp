// The memory routines on lengths that use their 64-byte blocks: every block boundary,
// the units after the last block and the byte tail, and copies over every kind of
// overlap, against a plain byte-by-byte model of each routine.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "../../driver/PlatformRuntimeDxe.h"

namespace {

// Around one, two and three blocks, with and without whole units after them.
const size_t kLengths[] = {56, 63, 64, 65, 71, 72, 127, 128, 129, 192, 200, 205};

std::vector<uint8_t> Pattern(size_t Size) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    Bytes[Index] = (uint8_t)(Index * 37 + 11);
  }
  return Bytes;
}

TEST(MemoryBlocks, ZeroAndFillStoreExactlyTheirRange) {
  for (size_t Length : kLengths) {
    for (size_t Start : {0u, 3u}) {
      SCOPED_TRACE("length " + std::to_string(Length) + " at " + std::to_string(Start));
      std::vector<uint8_t> Buffer = Pattern(Length + 16);
      std::vector<uint8_t> Expected = Buffer;
      std::fill(Expected.begin() + Start, Expected.begin() + Start + Length, 0);
      EXPECT_EQ(MemoryZero(Buffer.data() + Start, Length), Buffer.data() + Start);
      EXPECT_EQ(Buffer, Expected);

      Buffer = Pattern(Length + 16);
      Expected = Buffer;
      std::fill(Expected.begin() + Start, Expected.begin() + Start + Length, 0xA7);
      EXPECT_EQ(MemoryFill(Buffer.data() + Start, Length, 0xA7), Buffer.data() + Start);
      EXPECT_EQ(Buffer, Expected);
    }
  }
}

TEST(MemoryBlocks, CopyIsCorrectForEveryOverlap) {
  // Destination relative to source: below, overlapping from below by less than a unit
  // and by more than a block, the same place, and overlapping from above.
  for (size_t Length : kLengths) {
    for (long Shift : {-300L, -65L, -64L, -9L, -1L, 0L, 1L, 7L, 8L, 65L, 300L}) {
      SCOPED_TRACE("length " + std::to_string(Length) + " shift " + std::to_string(Shift));
      std::vector<uint8_t> Buffer = Pattern(1024);
      uint8_t *Source = Buffer.data() + 400;
      uint8_t *Destination = Source + Shift;
      std::vector<uint8_t> Expected = Buffer;
      std::vector<uint8_t> Copy(Source, Source + Length);
      std::memcpy(Expected.data() + 400 + Shift, Copy.data(), Length);
      EXPECT_EQ(MemoryCopy(Destination, Source, Length), Destination);
      EXPECT_EQ(Buffer, Expected);
    }
  }
}

} // namespace
