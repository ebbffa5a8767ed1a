// The fixture for tests of engine code that need no whole driver load: a fresh module
// state and processor model, and the producer-side inputs the engine reads, each attached
// on request (a fixture attaches only what its tests should find): the address map
// interface, the silicon data buffer with its die records, and the CPU information HOB
// with the identification record it points to. TearDown leaves no module pointer behind.
//
// The inputs are laid out with the public headers' structures, as a producer builds them.
// The values those layouts stand for are pinned below once, typed as the producers lay
// them out, so that a header (and with it the driver) that moved a field fails here.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "host/DriverState.h"
#include "host/HostProcessor.h"
#include "register_access/CpuIdentification.h"
#include "silicon_data/SiliconData.h"

static_assert(SOCKET_DIE_RECORD_SIZE == 922 && SOCKET_DIE_INSTANCE_ID_OFFSET == 317 &&
                  SOCKET_DIE_INSTANCE_ID_STRIDE == 44 && SOCKET_DIE_INSTANCE_COUNT == 12,
              "die record size and instance ids");
static_assert(SOCKET_DIE_CATEGORY_VALID_OFFSET == 918 && SOCKET_DIE_CATEGORY_OFFSET == 919 &&
                  SOCKET_DIE_SUBCATEGORY_OFFSET == 920,
              "die category fields");
static_assert(SOCKET_PRESENT_MASK_OFFSET == 4243, "present mask in Region2");
static_assert(CPU_INFO_HOB_RECORD_OFFSET == 80 && sizeof(CPU_INFO_HOB) == 88,
              "CPU information HOB");
static_assert(CPU_ID_RECORD_SIZE == 31 && offsetof(CPU_ID_RECORD, TypeCode) == 20 &&
                  offsetof(CPU_ID_RECORD, RevisionCode) == 21 &&
                  offsetof(CPU_ID_RECORD, Signature) == 27 &&
                  CPU_ID_RECORD_SIGNATURE == 0xFA9A3825U,
              "identification record");

namespace engine {

// Bytes of the address map that a test does not set hold this, so that a stray read shows.
constexpr uint8_t kUnsetMapByte = 0xA5;

class EngineFixture : public ::testing::Test {
protected:
  void SetUp() override {
    host::ResetDriverState();
    host::ResetProcessor();
  }

  // The module pointers lead into this fixture; leave none behind.
  void TearDown() override {
    host::ResetDriverState();
  }

  // The address map interface with every byte Fill, found by the engine.
  void AttachAddressMap(uint8_t Fill = kUnsetMapByte) {
    MapInterface.assign(sizeof(ADDRESS_MAP_PROTOCOL), Fill);
    Map = &reinterpret_cast<ADDRESS_MAP_PROTOCOL *>(MapInterface.data())->Data;
    mAddressMapProtocol = MapInterface.data();
  }

  // A zeroed silicon data buffer, found by the engine.
  void AttachSiliconData() {
    Silicon = std::make_unique<SILICON_DATA_PROTOCOL>();
    std::memset(Silicon.get(), 0, sizeof(SILICON_DATA_PROTOCOL));
    mSiliconData = Silicon.get();
  }

  // A zeroed CPU information HOB (no record behind it), found by the engine.
  void AttachCpuInfoHob() {
    Hob.assign(sizeof(CPU_INFO_HOB), 0);
    mCpuInfoHob = Hob.data();
  }

  // The record pointer of the HOB's data, read and written without assuming alignment.
  CPU_ID_RECORD *HobRecord() {
    CPU_ID_RECORD *Record;
    std::memcpy(&Record, &Hob.at(CPU_INFO_HOB_RECORD_OFFSET), sizeof(Record));
    return Record;
  }
  void SetHobRecord(void *Record) {
    std::memcpy(&Hob.at(CPU_INFO_HOB_RECORD_OFFSET), &Record, sizeof(Record));
  }

  // A valid identification record, as an earlier phase leaves it, behind the HOB.
  void SetProcessor(uint8_t TypeCode, uint16_t RevisionCode) {
    if (Hob.empty()) {
      AttachCpuInfoHob();
    }
    CpuRecord.assign(CPU_ID_RECORD_SIZE, 0);
    auto *Record = reinterpret_cast<CPU_ID_RECORD *>(CpuRecord.data());
    Record->Size = CPU_ID_RECORD_SIZE;
    Record->TypeCode = TypeCode;
    Record->RevisionCode = RevisionCode;
    Record->Signature = CPU_ID_RECORD_SIGNATURE;
    SetHobRecord(Record);
  }

  // Socket s's die record in Region2 (s past the last socket too: the engine bounds it).
  SOCKET_DIE_RECORD *Die(unsigned Socket) {
    return reinterpret_cast<SOCKET_DIE_RECORD *>(Silicon->Region2 +
                                                 Socket * SOCKET_DIE_RECORD_SIZE);
  }
  void SetDie(unsigned Socket, uint8_t Valid, uint8_t Category, uint8_t Subcategory) {
    Die(Socket)->DieCategoryValid = Valid;
    Die(Socket)->DieCategory = Category;
    Die(Socket)->DieSubcategory = Subcategory;
  }
  void SetPresentMask(uint32_t Mask) {
    std::memcpy(Silicon->Region2 + SOCKET_PRESENT_MASK_OFFSET, &Mask, sizeof(Mask));
  }

  std::vector<uint8_t> MapInterface;
  ADDRESS_MAP_DATA *Map = nullptr;
  std::unique_ptr<SILICON_DATA_PROTOCOL> Silicon;
  std::vector<uint8_t> Hob;
  std::vector<uint8_t> CpuRecord;
};

} // namespace engine
