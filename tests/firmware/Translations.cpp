// Register translations through the routine tables the image exports, before and after
// the switch to virtual addresses. The expected flat addresses are worked out by hand
// from the sample platform of Platform.cpp: socket 0's segment base F is the fake
// configuration space (results written S(x) mean F OR x), bus slot j of socket 0 is bus
// j, its uncore bus 0x0E, its BARs 0xC0000000 + (entry << 24) with entry 3 = 0xC3000ABC;
// socket 1 has segment 0x10000000, buses 0x80 + slot, uncore bus 0xFF and BARs
// 0xD0000000 + (entry << 20) with entry 10 = 0xFFFFF000.
#include "FirmwareTest.h"

extern "C" {

// Bit 63 marks an expected value as an offset into socket 0's fake segment, whose address is known
// only at run time; Resolve strips the mark and merges in the base. No expected flat address in
// the table uses bit 63 itself.
#define SEG0_MARK                    (1ULL << 63)
#define S(Offset)                    (SEG0_MARK | (UINT64)(Offset))
// Packs bytes 4..7 of a type 2 record: instance in bits 0-7, socket in bits 8-15, mode from bit
// 16. CSRX(3, 1, 0) is 0x103.
#define CSRX(Instance, Socket, Mode) ((UINT32)(Instance) | ((Socket) << 8) | ((Mode) << 16))
// The same for type 4: socket, BAR entry from bit 8, and from bit 16 a flag that asks for the high
// dword, 4 bytes further on. BARX(1, 10, 1) is 0x10A01.
#define BARX(Socket, Index, High)    ((UINT32)(Socket) | ((Index) << 8) | ((High) << 16))
// Type 5 fields: socket in bits 0-6, bus selector from bit 7, device from bit 15, function from
// bit 23 and the high-dword flag in bit 31. BUSX(0, 13, 3, 1, 0) is 0x680 + 0x18000 + 0x800000 =
// 0x818680.
#define BUSX(Socket, Selector, Device, Function, High)                                             \
  ((UINT32)(Socket) | ((Selector) << 7) | ((Device) << 15) | ((Function) << 23) |                  \
   ((UINT32)(High) << 31))
// Low byte 2 is the type. Bits 8-11 start as F so that the width the translator stores there
// shows, and the upper bits carry a pattern that has to come back unchanged.
#define CSR_ATTRIBUTES 0x12345F02U

// Tells which property of the scenario switches a case to its Alternative: the processor type code
// or the published silicon data.
typedef enum { DependsNone, DependsType, DependsDie } DEPENDS;

// One translation, with its record as input and all it must give back. Extra holds bytes 4..7 of
// the record, packed by CSRX, BARX or BUSX, or the plain segment number for types 0 and 1.
// Alternative counts only when Depends names a property, so DependsNone rows leave it 0.
typedef struct {
  const char *Name;
  UINT8 Type;
  UINT32 Address;
  UINT32 Extra;
  UINT64 Expected; // type 11 / the HOB's die data where it depends
  EFI_STATUS Status;
  DEPENDS Depends;
  UINT64 Alternative;  // type 6 / the adopted silicon data
  UINT32 AddressAfter; // an indexed reference's replacement, 0 when unchanged
} XLAT_CASE;

#define OK EFI_SUCCESS
// Instances out of range are expected to give success with flat address 0; EFI_UNSUPPORTED is for
// boxes, blocks and table slots that do not exist.
#define NO EFI_UNSUPPORTED

// Type 2 addresses carry the box in bits 24-31, the block in bits 20-23, the indexed mark in bit
// 19, the width in bits 16-18 and the offset below: 0x11020ABC is box 17, block 0, width 2, offset
// 0xABC. A configuration address is bus << 20, device << 15, function << 12 and offset, so bus 13,
// device 3, function 1, offset 0x40 gives 0xD19040. bar.wraps-then-high-dword adds 0x2000 to
// 0xFFFFF000, keeps the low 32 bits, 0x1000, and then adds 4.
static const XLAT_CASE mCases[] = {
    // Types 0 and 1: MmcfgBase 0xB0000000, the q35 configuration space.
    {"mmcfg.host-bridge", 0, 0x00000000, 0, 0xB0000000, OK, DependsNone, 0, 0},
    {"mmcfg.lpc-bridge", 0, 0x000F8000, 0, 0xB00F8000, OK, DependsNone, 0, 0},
    {"mmcfg.segment-1", 0, 0x00108010, 1, 0xC0108010, OK, DependsNone, 0, 0},
    {"mmcfg.segment-low-bits-only", 0, 0x00108010, 0x11, 0xC0108010, OK, DependsNone, 0, 0},
    {"mmcfg.address-bits-28-31-ignored", 0, 0xF0108010, 1, 0xC0108010, OK, DependsNone, 0, 0},
    {"mmcfg.type-1-alias", 1, 0x00108010, 1, 0xC0108010, OK, DependsNone, 0, 0},
    // Type 3.
    {"port.address-as-is", 3, 0x8000F83C, 0, 0x8000F83C, OK, DependsNone, 0, 0},
    // Type 4.
    {"bar.socket0-entry3", 4, 0x00001000, BARX(0, 3, 0), 0xC3001ABC, OK, DependsNone, 0, 0},
    {"bar.socket1-entry0", 4, 0x00000010, BARX(1, 0, 0), 0xD0000010, OK, DependsNone, 0, 0},
    {"bar.wraps-then-high-dword", 4, 0x00002000, BARX(1, 10, 1), 0x00001004, OK, DependsNone, 0, 0},
    // Type 5.
    {"busconfig.slot-13", 5, 0x40, BUSX(0, 13, 3, 1, 0), S(0xD19040), OK, DependsNone, 0, 0},
    {"busconfig.uncore", 5, 0x168, BUSX(0, 30, 0, 2, 0), S(0xE02168), OK, DependsNone, 0, 0},
    {"busconfig.uncore-next-wraps", 5, 0x10, BUSX(1, 31, 0, 0, 1), 0x10000014, OK, DependsNone, 0,
     0},
    {"busconfig.socket-base-plus-20", 5, 0x100, BUSX(1, 20, 2, 0, 0), 0x19410100, OK, DependsNone,
     0, 0},
    // CSR core.
    {"csr.box-57", 2, 0x39000000, CSRX(0, 0, 0), 0, NO, DependsNone, 0, 0},
    {"csr.block-8", 2, 0x00800000, CSRX(0, 0, 0), 0, NO, DependsNone, 0, 0},
    {"csr.empty-row-5", 2, 0x05020000, CSRX(0, 0, 0), 0, NO, DependsNone, 0, 0},
    {"csr.empty-slot-0/1", 2, 0x00100000, CSRX(0, 0, 0), 0, NO, DependsNone, 0, 0},
    {"csr.width-0", 2, 0x13000040, CSRX(0, 0, 0), S(0xE00040), OK, DependsNone, 0, 0},
    {"csr.width-1", 2, 0x13010040, CSRX(0, 0, 0), S(0xE00040), OK, DependsNone, 0, 0},
    {"csr.width-3", 2, 0x13030040, CSRX(0, 0, 0), S(0xE00040), OK, DependsNone, 0, 0},
    // Indexed references through REGISTER_INDEX_PROTOCOL.
    {"csr.indexed-17/0-entry-1", 2, 0x11080001, CSRX(0, 0, 0), S(0xE00040), OK, DependsNone, 0,
     0x13020040},
    {"csr.indexed-entry-with-bit-19", 2, 0x11080002, CSRX(0, 0, 0), S(0xE00048), OK, DependsNone, 0,
     0x130A0048},
    {"csr.indexed-7/1-entry-0", 2, 0x07180000, CSRX(3, 0, 0), 0xC3068123, OK, DependsNone, 0,
     0x07120123},
    // Bus-based boxes.
    {"csr.17/0-indexed-bus-13", 2, 0x11020ABC, CSRX(13, 0, 0), S(0xD00ABC), OK, DependsNone, 0, 0},
    {"csr.17/0-instance-14", 2, 0x11020ABC, CSRX(14, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.17/0-mode-1", 2, 0x11020ABC, CSRX(0, 0, 1), 0, OK, DependsNone, 0, 0},
    {"csr.17/4-indexed-bus-2", 2, 0x11420010, CSRX(2, 0, 0), S(0x205010), OK, DependsNone, 0, 0},
    {"csr.18/4-below-12", 2, 0x12420010, CSRX(11, 0, 0), S(0xB03010), OK, DependsNone, 0, 0},
    {"csr.18/4-instance-12", 2, 0x12420010, CSRX(12, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.31/0-below-9", 2, 0x1F020010, CSRX(8, 0, 0), S(0x804010), OK, DependsNone, 0, 0},
    {"csr.31/0-instance-9", 2, 0x1F020010, CSRX(9, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.23/1-slot-8-mode-1", 2, 0x17120020, CSRX(0, 0, 1), S(0x819020), OK, DependsNone, 0, 0},
    {"csr.30/0-slot-8-plus-3", 2, 0x1E020010, CSRX(3, 0, 0), S(0xB20010), OK, DependsNone, 0, 0},
    {"csr.30/0-instance-4", 2, 0x1E020010, CSRX(4, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.15/0-slot-1-plus-7", 2, 0x0F020010, CSRX(7, 0, 0), S(0x848010), OK, DependsNone, 0, 0},
    {"csr.3/1-next-bus", 2, 0x03120010, CSRX(0, 0, 0), S(0xFE9010), OK, DependsNone, 0, 0},
    {"csr.19/2-uncore", 2, 0x13220168, CSRX(0, 0, 0), S(0xE02168), OK, DependsNone, 0, 0},
    {"csr.19/2-instance-1", 2, 0x13220168, CSRX(1, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.31/1-any-instance-8", 2, 0x1F120010, CSRX(8, 0, 0), S(0xE03010), OK, DependsNone, 0, 0},
    {"csr.31/1-instance-9", 2, 0x1F120010, CSRX(9, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.0/0-device-spread-9", 2, 0x00020100, CSRX(9, 0, 0), S(0xF59100), OK, DependsNone, 0, 0},
    {"csr.0/0-device-spread-59", 2, 0x00020100, CSRX(59, 0, 0), S(0xF8B100), OK, DependsNone, 0, 0},
    {"csr.0/0-device-spread-60", 2, 0x00020100, CSRX(60, 0, 0), S(0xF8C100), OK, DependsType, 0, 0},
    {"csr.0/0-device-spread-63", 2, 0x00020100, CSRX(63, 0, 0), S(0xF8F100), OK, DependsType, 0, 0},
    {"csr.0/0-device-spread-64", 2, 0x00020100, CSRX(64, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.6/0-function-spread-2", 2, 0x06020044, CSRX(2, 0, 0), S(0xE70044), OK, DependsNone, 0, 0},
    {"csr.6/0-function-spread-19", 2, 0x06020044, CSRX(19, 0, 0), S(0xE7C044), OK, DependsNone, 0,
     0},
    {"csr.6/0-instance-20", 2, 0x06020044, CSRX(20, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.9/0-counted-7", 2, 0x09020080, CSRX(7, 0, 0), S(0xE41080), OK, DependsNone, 0, 0},
    {"csr.9/0-instance-8", 2, 0x09020080, CSRX(8, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.9/0-extended-0xA3", 2, 0x09020080, CSRX(0xA3, 0, 0), S(0xE80080), OK, DependsNone, 0, 0},
    {"csr.9/1-extended-0xA3", 2, 0x09120080, CSRX(0xA3, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.9/0-instance-0xAE", 2, 0x09020080, CSRX(0xAE, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.10/1-quad-0xAD", 2, 0x0A120010, CSRX(0xAD, 0, 0), S(0xEF3010), OK, DependsNone, 0, 0},
    {"csr.10/1-instance-4", 2, 0x0A120010, CSRX(4, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.33/0-checked-2", 2, 0x21020010, CSRX(2, 0, 0), S(0xA08010), OK, DependsNone, 0, 0},
    {"csr.33/0-checked-3-die-limit", 2, 0x21020010, CSRX(3, 0, 0), 0, OK, DependsDie, S(0xB08010),
     0},
    {"csr.33/0-socket-1-no-limit", 2, 0x21020010, CSRX(3, 1, 0), 0x18B08010, OK, DependsNone, 0, 0},
    {"csr.33/2-secondary-spaced", 2, 0x21220020, CSRX(1, 0, 0), S(0xD00020), OK, DependsNone, 0, 0},
    {"csr.33/2-secondary-die-limit", 2, 0x21220020, CSRX(3, 0, 0), 0, OK, DependsDie, S(0x1500020),
     0},
    {"csr.33/2-socket-1-consecutive", 2, 0x21220020, CSRX(3, 1, 0), 0x18C00020, OK, DependsNone, 0,
     0},
    {"csr.34/1-secondary-direct", 2, 0x22120010, CSRX(1, 0, 0), S(0xA00010), OK, DependsNone, 0, 0},
    {"csr.13/0-window-8k", 2, 0x0D021ABC, CSRX(5, 0, 0), S(0xF01ABC), OK, DependsNone, 0, 0},
    {"csr.13/0-instance-8", 2, 0x0D021ABC, CSRX(8, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.35/0-config-64k", 2, 0x23028ABC, CSRX(2, 0, 0), S(0x338ABC), OK, DependsNone, 0, 0},
    {"csr.35/0-config-64k-die-limit", 2, 0x23028ABC, CSRX(4, 0, 0), 0, OK, DependsDie, S(0x358ABC),
     0},
    {"csr.35/0-instance-7", 2, 0x23028ABC, CSRX(7, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.14/1-spread-0-window", 2, 0x0E120030, CSRX(0, 0, 0), S(0xF00030), OK, DependsNone, 0, 0},
    {"csr.14/1-spread-8", 2, 0x0E120030, CSRX(8, 0, 0), S(0x140030), OK, DependsNone, 0, 0},
    {"csr.14/1-spread-57", 2, 0x0E120030, CSRX(57, 0, 0), S(0x808030), OK, DependsNone, 0, 0},
    {"csr.14/1-instance-58", 2, 0x0E120030, CSRX(58, 0, 0), 0, OK, DependsNone, 0, 0},
    // BARs read from the configuration space at translation time.
    {"csr.30/1-bar-64-bit", 2, 0x1E120100, CSRX(0, 0, 0), 0x1FE000100ULL, OK, DependsNone, 0, 0},
    {"csr.30/1-bar-32-bit", 2, 0x1E120100, CSRX(1, 0, 0), 0xFE000100, OK, DependsNone, 0, 0},
    {"csr.30/1-bar-empty", 2, 0x1E120100, CSRX(2, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.35/4-bar-128k", 2, 0x23421234, CSRX(1, 0, 0), 0x90001234, OK, DependsNone, 0, 0},
    {"csr.35/4-bar-all-ones", 2, 0x23421234, CSRX(9, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.35/4-bar-through-window", 2, 0x23421234, CSRX(0, 0, 0), 0x212341234ULL, OK, DependsNone,
     0, 0},
    {"csr.14/2-bar-of-box-35", 2, 0x0E221234, CSRX(1, 0, 0), 0x90001234, OK, DependsNone, 0, 0},
    {"csr.35/1-config-bar", 2, 0x23120040, CSRX(2, 0, 0), 0xA0020040, OK, DependsNone, 0, 0},
    {"csr.35/1-config-bar-die-limit", 2, 0x23120040, CSRX(4, 0, 0), 0, OK, DependsDie,
     0x1B0040040ULL, 0},
    // BAR-based boxes: BAR 0 is 0xC0000000, unit BAR u is entry 2 + u, bit 18 set.
    {"csr.7/0-unit-half-3", 2, 0x07020123, CSRX(3, 0, 0), 0xC3068123, OK, DependsNone, 0, 0},
    {"csr.7/0-unit-half-mode-1", 2, 0x07020123, CSRX(3, 0, 1), 0xC5060123, OK, DependsNone, 0, 0},
    {"csr.7/0-delegated-9", 2, 0x07022400, CSRX(9, 0, 0), 0xC0144400, OK, DependsNone, 0, 0},
    {"csr.7/0-delegated-mode-1", 2, 0x07022400, CSRX(4, 0, 1), 0xC0140400, OK, DependsNone, 0, 0},
    {"csr.7/2-page-2", 2, 0x07220123, CSRX(2, 0, 0), 0xC3042123, OK, DependsNone, 0, 0},
    {"csr.7/2-delegated-region-c", 2, 0x07220010, CSRX(8, 0, 0), 0xC0148010, OK, DependsNone, 0, 0},
    {"csr.11/1-unit-half-0", 2, 0x0B120010, CSRX(0, 0, 0), 0xC2060010, OK, DependsNone, 0, 0},
    {"csr.8/0-interleaved-0x2C", 2, 0x08022C10, CSRX(1, 0, 0), 0xC2056C10, OK, DependsNone, 0, 0},
    {"csr.8/0-interleaved-0x2D", 2, 0x08022D10, CSRX(1, 0, 0), 0xC2052D10, OK, DependsNone, 0, 0},
    {"csr.8/0-interleaved-0xA8", 2, 0x0802A810, CSRX(1, 0, 0), 0xC205AA10, OK, DependsNone, 0, 0},
    {"csr.28/1-subunit-page", 2, 0x1C120044, CSRX(3, 0, 0), 0xC3046044, OK, DependsNone, 0, 0},
    {"csr.28/1-mode-1", 2, 0x1C120044, CSRX(3, 0, 1), 0, OK, DependsNone, 0, 0},
    {"csr.38/0-odd-half", 2, 0x26020044, CSRX(5, 0, 0), 0xC4041844, OK, DependsNone, 0, 0},
    {"csr.38/0-odd-half-mode-2", 2, 0x26020044, CSRX(5, 0, 2), 0xC2041844, OK, DependsNone, 0, 0},
    {"csr.39/0-page-11", 2, 0x27028010, CSRX(1, 0, 0), 0xC204B010, OK, DependsNone, 0, 0},
    {"csr.39/0-page-7", 2, 0x27020010, CSRX(0, 0, 0), 0xC2047010, OK, DependsNone, 0, 0},
    {"csr.40/0-page-c", 2, 0x28020010, CSRX(1, 0, 0), 0xC204C010, OK, DependsNone, 0, 0},
    {"csr.40/0-delegated-region-b", 2, 0x28020010, CSRX(8, 0, 0), 0xC0143010, OK, DependsNone, 0,
     0},
    {"csr.21/0-subunit-page", 2, 0x15020ABC, CSRX(10, 0, 0), 0xC0112ABC, OK, DependsNone, 0, 0},
    {"csr.21/1-split-high", 2, 0x15128000, CSRX(10, 0, 0), 0xC011A000, OK, DependsNone, 0, 0},
    {"csr.21/1-split-low", 2, 0x15127FFF, CSRX(10, 0, 0), 0xC0112FFF, OK, DependsNone, 0, 0},
    {"csr.21/2-unit-page", 2, 0x15220044, CSRX(10, 0, 0), 0xC011A044, OK, DependsNone, 0, 0},
    {"csr.21/2-unit-page-mode-1", 2, 0x15220044, CSRX(6, 0, 1), 0xC011C044, OK, DependsNone, 0, 0},
    {"csr.21/3-group-mode-3", 2, 0x15324567, CSRX(2, 0, 3), 0xC0124567, OK, DependsNone, 0, 0},
    {"csr.21/3-group-mode-0", 2, 0x15324567, CSRX(9, 0, 0), 0xC0114567, OK, DependsNone, 0, 0},
    {"csr.41/0-map-0xA5", 2, 0x29020100, CSRX(0xA5, 0, 0), 0xC00E2900, OK, DependsNone, 0, 0},
    {"csr.41/0-map-0xB0", 2, 0x29020100, CSRX(0xB0, 0, 0), 0xC00EDE00, OK, DependsNone, 0, 0},
    {"csr.41/0-map-0x20", 2, 0x29020100, CSRX(0x20, 0, 0), 0xC0000100, OK, DependsNone, 0, 0},
    {"csr.41/0-map-0xFF", 2, 0x29020100, CSRX(0xFF, 0, 0), 0xC00FB100, OK, DependsNone, 0, 0},
    {"csr.41/0-map-5", 2, 0x29020100, CSRX(5, 0, 0), 0xC00B1100, OK, DependsType, 0xC0081100, 0},
    {"csr.41/0-map-0x35", 2, 0x29020100, CSRX(0x35, 0, 0), 0xC0085100, OK, DependsType, 0xC0071100,
     0},
    {"csr.46/0-unit-region", 2, 0x2E023FFF, CSRX(3, 0, 0), 0xC0150FFF, OK, DependsNone, 0, 0},
    {"csr.46/5-unit-region-b", 2, 0x2E520044, CSRX(3, 0, 0), 0xC0150044, OK, DependsNone, 0, 0},
    {"csr.46/2-unit-region-c", 2, 0x2E220044, CSRX(3, 0, 0), 0xC0151044, OK, DependsNone, 0, 0},
    {"csr.42/0-pair-0", 2, 0x2A020044, CSRX(0, 0, 0), 0xC00D8044, OK, DependsNone, 0, 0},
    {"csr.42/1-pair-1", 2, 0x2A120044, CSRX(1, 0, 0), 0xC00D9044, OK, DependsNone, 0, 0},
    {"csr.42/1-instance-2", 2, 0x2A120044, CSRX(2, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.20/0-instance-page", 2, 0x14020044, CSRX(7, 0, 0), 0xC0007044, OK, DependsNone, 0, 0},
    {"csr.45/1-page-dc000", 2, 0x2D120044, CSRX(0, 0, 0), 0xC00DC044, OK, DependsNone, 0, 0},
    {"csr.45/1-instance-1", 2, 0x2D120044, CSRX(1, 0, 0), 0, OK, DependsNone, 0, 0},
    {"csr.32/0-none", 2, 0x20020000, CSRX(0, 0, 0), 0, OK, DependsNone, 0, 0},
};

#define CASE_COUNT (sizeof(mCases) / sizeof(mCases[0]))

typedef struct {
  EFI_STATUS Status;
  UINT64 Flat;
  UINT32 Address;
  UINT32 Attributes;
} XLAT_RESULT;

// Filled by the two calls of CheckTranslations under the same index as mCases;
// PrintTranslationReport compares them pairwise, so it has to run after both.
static XLAT_RESULT mBefore[CASE_COUNT];
static XLAT_RESULT mAfter[CASE_COUNT];

static UINT64 Resolve(UINT64 Expected) {
  if ((Expected & SEG0_MARK) == 0) {
    return Expected;
  }
  // The base is merged with OR, not added, to match how the table states its socket 0 values. With
  // a base of 0x40000000, S(0xD19040) becomes 0x40D19040.
  return (UINT64)(UINTN)gPlatform->FakeSegment | (Expected & ~SEG0_MARK);
}

static UINT64 ExpectedFlat(const XLAT_CASE *Case) {
  // The two conditions are independent of each other. csr.41/0-map-5 expects 0xC00B1100 on type 11
  // and 0xC0081100 on type 6; csr.33/0-checked-3-die-limit expects 0 unless silicon data is
  // published, and then F OR 0xB08010.
  BOOLEAN Alternative = (Case->Depends == DependsType && gScenario.TypeCode == 6) ||
                        (Case->Depends == DependsDie && gScenario.PublishSiliconData);
  return Resolve(Alternative ? Case->Alternative : Case->Expected);
}

static UINT32 InitialAttributes(const XLAT_CASE *Case) {
  return Case->Type == 2 ? CSR_ATTRIBUTES : (UINT32)Case->Type;
}

static UINT32 ExpectedAttributes(const XLAT_CASE *Case) {
  if (Case->Type != 2) {
    return Case->Type;
  }
  // The width comes from the address finally used: csr.indexed-entry-with-bit-19 is replaced by
  // 0x130A0048, whose bits 16-18 are 2, so 0x12345F02 must become 0x12345202. The mask 7 leaves
  // bit 19 of the replacement out of the width.
  UINT32 Word = Case->AddressAfter != 0 ? Case->AddressAfter : Case->Address;
  return (CSR_ATTRIBUTES & ~0xF00U) | (((Word >> 16) & 7) << 8);
}

static XLAT_RESULT Translate(const XLAT_CASE *Case) {
  // A fresh record for each call, since the routine may replace the address and attributes in it;
  // the const case stays as it was for the second phase.
  REGISTER_ADDRESS Record = {Case->Address, {Case->Extra}, InitialAttributes(Case)};
  XLAT_RESULT Result;
  // A marker no case expects. A translator that returns without storing a flat address is caught
  // by it, even where the expected address is 0.
  Result.Flat = 0xDEADDEADDEADDEADULL;
  Result.Status = gDriver.TranslateTable[Case->Type](&Record, &Result.Flat);
  Result.Address = Record.Address;
  Result.Attributes = Record.Attributes;
  return Result;
}

static VOID CheckCase(const XLAT_CASE *Case, const XLAT_RESULT *Result, const char *Phase) {
  UINT64 Expected = ExpectedFlat(Case);
  UINT32 Address = Case->AddressAfter != 0 ? Case->AddressAfter : Case->Address;
  // All four outputs count, so a right flat address with a record left in the wrong state still
  // fails.
  BOOLEAN Ok = Result->Status == Case->Status && Result->Flat == Expected &&
               Result->Address == Address && Result->Attributes == ExpectedAttributes(Case);
  if (Ok) {
    Check(TRUE, Case->Name, "", "%s 0x%llx", Phase, Result->Flat);
  } else {
    Check(FALSE, Case->Name,
          Formatted("%s flat 0x%llx, address 0x%08x, attributes 0x%08x", StatusName(Case->Status),
                    Expected, Address, ExpectedAttributes(Case)),
          "%s flat 0x%llx, address 0x%08x, attributes 0x%08x", StatusName(Result->Status),
          Result->Flat, Result->Address, Result->Attributes);
  }
}

// ---- Memory and port access ------------------------------------------------------------
static UINT64 TranslateSimple(UINT8 Type, UINT32 Address, UINT32 Extra) {
  REGISTER_ADDRESS Record = {Address, {Extra}, Type};
  // The status is not looked at, so a refused translation that stores nothing shows as address 0.
  // Used for types 0, 3 and 5 in this file.
  UINT64 Flat = 0;
  gDriver.TranslateTable[Type](&Record, &Flat);
  return Flat;
}

static UINT64 ReadThrough(UINT8 Type, UINT32 Width, UINT64 Flat) {
  // The fill pattern shows which bytes a read stored: a correct 8-bit read of 0xAA leaves
  // 0xABABABABABABABAA. Callers that want just the value cast it to the width they asked for.
  UINT64 Value = 0xABABABABABABABABULL;
  gDriver.ReadTable[Type](Width, Flat, &Value);
  return Value;
}

// q35's host bridge and LPC bridge, read through the configuration space and through the
// ports, against the app's own port reads; the LPC bridge's interrupt-line byte written.
static VOID CheckQ35Access(const char *Phase, BOOLEAN AfterSwitch) {
  // 0x80000000 is the enable bit with bus 0, device 0, offset 0; 0x8000F800 adds device 31, as 31
  // << 11 is 0xF800. These port reads are the reference that the driver's reads are measured
  // against.
  UINT32 HostId = PortConfigRead32(0x80000000);
  UINT32 LpcId = PortConfigRead32(0x8000F800);
  Print("INFO %s: host bridge 00:00.0 id 0x%08x, LPC 00:1f.0 id 0x%08x (app's port reads)", Phase,
        HostId, LpcId);
  UINT64 Flat = TranslateSimple(0, 0x00000000, 0);
  // All ones is what an absent device reads as, so equality alone would also pass with nothing
  // behind both paths. Width is the power of two: 0, 1, 2 and 3 are 1, 2, 4 and 8 bytes.
  Check((UINT32)ReadThrough(0, 2, Flat) == HostId && HostId != 0xFFFFFFFFU, "access.mmcfg-read-32",
        Formatted("0x%08x, the app's port read, not all ones", HostId), "%s 0x%08x at 0x%llx",
        Phase, (UINT32)ReadThrough(0, 2, Flat), Flat);
  // In the memory-mapped space device 31 is 31 << 15 = 0xF8000; offset 2 is the upper half of the
  // identification dword, hence the shift by 16.
  Flat = TranslateSimple(0, 0x000F8002, 0);
  Check((UINT16)ReadThrough(0, 1, Flat) == (UINT16)(LpcId >> 16), "access.mmcfg-read-16",
        Formatted("0x%04x", (UINT16)(LpcId >> 16)), "%s 0x%04x", Phase,
        (UINT16)ReadThrough(0, 1, Flat));
  Flat = TranslateSimple(0, 0x000F8000, 0);
  Check((UINT8)ReadThrough(0, 0, Flat) == (UINT8)LpcId, "access.mmcfg-read-8",
        Formatted("0x%02x", (UINT8)LpcId), "%s 0x%02x", Phase, (UINT8)ReadThrough(0, 0, Flat));
  UINT64 Value = ReadThrough(3, 2, TranslateSimple(3, 0x8000F800, 0));
  Check((UINT32)Value == LpcId, "access.port-read-32", Formatted("0x%08x", LpcId), "%s 0x%08x",
        Phase, (UINT32)Value);
  // Offset 3 has to go through byte lane 3 of the data port; a routine that read lane 0 would
  // return the low byte of the identification.
  Value = ReadThrough(3, 0, TranslateSimple(3, 0x8000F803, 0));
  Check((UINT8)Value == (UINT8)(LpcId >> 24), "access.port-read-8-lane-3",
        Formatted("0x%02x", (UINT8)(LpcId >> 24)), "%s 0x%02x", Phase, (UINT8)Value);
  Value = ReadThrough(3, 1, TranslateSimple(3, 0x8000F802, 0));
  Check((UINT16)Value == (UINT16)(LpcId >> 16), "access.port-read-16-lane-2",
        Formatted("0x%04x", (UINT16)(LpcId >> 16)), "%s 0x%04x", Phase, (UINT16)Value);
  // Type 3 translation hands the address back unchanged, so it is passed as the flat address
  // directly. The port data register is 32 bits wide, and for width 3 just the low half of the
  // result is compared.
  Value = ReadThrough(3, 3, 0x8000F800);
  Check((UINT32)Value == LpcId, "access.port-width-3-is-32-bit", Formatted("0x%08x", LpcId),
        "%s low half 0x%08x", Phase, (UINT32)Value);
  // The interrupt-line byte of the LPC bridge as a scratch register.
  UINT8 Saved = PortConfigRead8(0x8000F83C);
  // A different value in each phase, so that a byte left from the boot phase can't pass for a
  // successful write after the switch.
  UINT8 Written = (UINT8)(AfterSwitch ? 0xA5 : 0x5A);
  gDriver.WriteTable[3](0, 0x8000F83C, &Written);
  UINT8 Readback = PortConfigRead8(0x8000F83C);
  // Put back before the check is reported, so the bridge keeps the firmware's value whatever the
  // outcome.
  PortConfigWrite8(0x8000F83C, Saved);
  Check(Readback == Written, "access.port-write-8", Formatted("0x%02x read back", Written),
        "%s wrote 0x%02x, read back 0x%02x", Phase, Written, Readback);
}

static VOID CheckAccess(BOOLEAN AfterSwitch) {
  const char *Phase = AfterSwitch ? "after" : "boot";
  if (!MachineIsQ35()) {
    // These names have to match the checks in CheckQ35Access one for one, so that each is reported
    // on either machine, as a result or as not applicable.
    static const char *const Q35Checks[] = {
        "access.mmcfg-read-32",          "access.mmcfg-read-16",      "access.mmcfg-read-8",
        "access.port-read-32",           "access.port-read-8-lane-3", "access.port-read-16-lane-2",
        "access.port-width-3-is-32-bit", "access.port-write-8"};
    for (const char *Name : Q35Checks) {
      NotApplicable(Name,
                    "%s: a %s has no q35 host and LPC bridges behind 0xB0000000 and the "
                    "ports 0xCF8/0xCFC",
                    Phase, MachineName());
    }
  } else {
    CheckQ35Access(Phase, AfterSwitch);
  }
  // Interrupt state: restored as found.
  BOOLEAN WasOn = (ReadRflags() & (1 << 9)) != 0;
  // The driver's port access is tried with interrupts off first. RFLAGS bit 9 is the interrupt
  // flag; finding it set afterwards would mean the routine enabled interrupts instead of restoring
  // the caller's state.
  DisableInterrupts();
  ReadThrough(3, 2, 0x80000000);
  BOOLEAN StayedOff = (ReadRflags() & (1 << 9)) == 0;
  // Turning interrupts on is confined to the boot phase, while the firmware still owns the timer
  // and its handlers; after the switch the off half alone is checked.
  if (!AfterSwitch) {
    EnableInterrupts();
    ReadThrough(3, 2, 0x80000000);
    BOOLEAN StayedOn = (ReadRflags() & (1 << 9)) != 0;
    CheckThat(StayedOff && StayedOn, "access.port-interrupt-state",
              Formatted("%s off stays off, on stays on", Phase), "off %s, on %s",
              StayedOff ? "stays off" : "turned on", StayedOn ? "stays on" : "turned off");
  } else {
    CheckThat(StayedOff, "access.port-interrupt-state", Formatted("%s off stays off", Phase),
              "off turned on");
  }
  if (WasOn && !AfterSwitch) {
    EnableInterrupts();
  }
  // Exact widths on memory, in the fake configuration space.
  UINT64 Flat = TranslateSimple(5, 0x40, BUSX(0, 13, 3, 1, 0));
  // The translated address is used directly as a pointer, so that Read64 sees the bytes
  // independently of the driver's read routines. This part runs on every machine because the
  // target is memory of the fake segment.
  UINT8 *Target = (UINT8 *)(UINTN)Flat;
  UINT64 Wide = 0x1122334455667788ULL;
  gDriver.WriteTable[5](3, Flat, &Wide);
  // The first access whose bytes came out otherwise, 0 when none did.
  UINTN Wrong = Read64(Target, 0) == Wide ? 0 : 1;
  // Each narrower write lands on the 64-bit pattern: the byte AA replaces 88, the word BBCC at
  // offset 2 replaces 5566, the dword DDEEFF00 at offset 4 replaces 11223344. Comparing all eight
  // bytes each time catches a write that is too wide as well as one that misses.
  UINT8 Byte = 0xAA;
  gDriver.WriteTable[5](0, Flat, &Byte);
  // Wrong keeps its first non-zero value, since later comparisons could fail merely as a result of
  // that one; the numbers index Accesses below.
  Wrong = Wrong != 0 || Read64(Target, 0) == 0x11223344556677AAULL ? Wrong : 2;
  UINT16 Word = 0xBBCC;
  gDriver.WriteTable[5](1, Flat + 2, &Word);
  Wrong = Wrong != 0 || Read64(Target, 0) == 0x11223344BBCC77AAULL ? Wrong : 3;
  UINT32 Dword = 0xDDEEFF00;
  gDriver.WriteTable[5](2, Flat + 4, &Dword);
  Wrong = Wrong != 0 || Read64(Target, 0) == 0xDDEEFF00BBCC77AAULL ? Wrong : 4;
  Wrong = Wrong != 0 || ReadThrough(5, 0, Flat) == 0xABABABABABABABAAULL ? Wrong : 5;
  Wrong = Wrong != 0 || ReadThrough(5, 1, Flat + 2) == 0xABABABABABABBBCCULL ? Wrong : 6;
  Wrong = Wrong != 0 || ReadThrough(5, 2, Flat + 4) == 0xABABABABDDEEFF00ULL ? Wrong : 7;
  Wrong = Wrong != 0 || ReadThrough(5, 3, Flat) == 0xDDEEFF00BBCC77AAULL ? Wrong : 8;
  UINT64 Left = Read64(Target, 0);
  Write64(Target, 0, ~0ULL);
  static const char *const Accesses[] = {"",
                                         "the 64-bit write",
                                         "the 8-bit write",
                                         "the 16-bit write",
                                         "the 32-bit write",
                                         "the 8-bit read",
                                         "the 16-bit read",
                                         "the 32-bit read",
                                         "the 64-bit read"};
  CheckThat(Wrong == 0, "access.memory-widths",
            Formatted("%s 8/16/32/64-bit writes and reads at 0x%llx touch exactly their bytes",
                      Phase, Flat),
            "%s touched others (the eight bytes then 0x%016llx)", Accesses[Wrong], Left);
}

// ---- Token-22 fallback ---------------------------------------------------------------------
// The token answer and its token 22, taken at boot: after the switch the answer's services
// are not called (they read the platform's PCD, a boot service); its counters are read.
static TOKEN_ANSWER_PROTOCOL *mAnswer;
static UINT64 mToken22;

static VOID CheckMmcfgFallback(BOOLEAN AfterSwitch) {
  // Base values with which the driver is expected to pass over the address map and ask for token
  // 22 instead.
  static const UINT32 Unusable[] = {0x80001000, 0x00000000, 0xFFFFFFFF};
  if (!AfterSwitch) {
    mAnswer = TokenAnswer();
    if (mAnswer == nullptr || EFI_ERROR(mAnswer->Get64(mAnswer, TOKEN_MMCFG_BASE, &mToken22))) {
      Check(FALSE, "mmcfg.token-22-fallback", "a TOKEN_ANSWER_PROTOCOL that answers token 22",
            "none (%p)", mAnswer);
      // Makes the call after the switch return silently, as the failure has been counted here.
      mAnswer = nullptr;
      return;
    }
  }
  if (mAnswer == nullptr) {
    return;
  }
  UINT8 *Map = AddressMapData();
  // Taken after the direct Get64 call above, so that the difference counts just the driver's own
  // questions.
  UINT64 ReadsBefore = mAnswer->Reads[TokenAnswerMmcfgBase];
  BOOLEAN Ok = TRUE;
  for (UINT32 Base : Unusable) {
    Write32(Map, AmMmcfgBase, Base);
    UINT64 Flat = TranslateSimple(0, 0x00108010, 1);
    // Segment 1 would normally add 0x10000000, as in mmcfg.segment-1; under the fallback it is not
    // added. With token 22 at 0xB0000000 the result is 0xB0108010, not 0xC0108010.
    Ok = Ok && Flat == ((UINT32)mToken22 + 0x00108010ULL);
  }
  // Bus 0 device 0 through the token's base: q35's host bridge when the platform's own
  // PCD answers (the configuration space is there), its identification as the ports read it.
  Write32(Map, AmMmcfgBase, 0);
  UINT64 HostBridge = TranslateSimple(0, 0x00000000, 0);
  // The base the type 0 and 1 cases count on; without it the translations after the switch would
  // go through the fallback too.
  Write32(Map, AmMmcfgBase, 0xB0000000);
  UINT64 Reads = mAnswer->Reads[TokenAnswerMmcfgBase] - ReadsBefore;
  if (!AfterSwitch) {
    // Three bases in the loop and the zero one make four questions, so the driver has to ask anew
    // each time at boot.
    Check(Ok && Reads == 4, "mmcfg.token-22-fallback",
          "the base from token 22 each time, 4 reads of it answered",
          "unusable MmcfgBase 0x80001000, 0, 0xFFFFFFFF and 0: %s 0x%llx, %llu read(s) of it "
          "answered",
          Ok ? "base from token 22, no segment," : "another base than", mToken22, Reads);
    if (PlatformAnswersTokens()) {
      Print("INFO token 22 is the companion's 0x%llx, no configuration space of the machine",
            mToken22);
    } else if (!MachineIsQ35()) {
      NotApplicable("mmcfg.token-22-host-bridge",
                    "a %s has no PCI Express configuration space at 0xB0000000 (token 22: 0x%llx)",
                    MachineName(), mToken22);
    } else {
      UINT64 Value = 0xABABABABABABABABULL;
      gDriver.ReadTable[0](2, HostBridge, &Value);
      UINT32 HostId = PortConfigRead32(0x80000000);
      Check((UINT32)Value == HostId && HostId != 0xFFFFFFFFU, "mmcfg.token-22-host-bridge",
            Formatted("the host bridge's identification 0x%08x, as the ports read it", HostId),
            "00:00.0 offset 0 at 0x%llx through the token-22 base reads 0x%08x", HostBridge,
            (UINT32)Value);
    }
  } else {
    // After the switch the PCD service is gone with the boot services, so the value has to come
    // from the driver's own copy and the counter must stand still.
    Check(Ok && Reads == 0, "mmcfg.token-22-fallback", "the kept token-22 value, no PCD read",
          "after: %s 0x%llx, %llu read(s) after boot services",
          Ok ? "the token-22 value kept at the switch," : "another value than", mToken22, Reads);
  }
}

// ---- Sideband window ------------------------------------------------------------------------
typedef struct {
  UINT32 Port25; // box 25 block 1 instance 1
  UINT32 Port44; // box 44 block 0 instance 3
} SIDEBAND_PROFILE;

static SIDEBAND_PROFILE ExpectedSideband(VOID) {
  // Published silicon data is asked first and overrides the processor type. Each value is a port
  // number in the low bits and, for box 44, a route byte in bits 24-31.
  if (gScenario.PublishSiliconData) {
    return {0x1EB, 0x0100026B}; // port layout 0, logical instance 1 is physical 4
  }
  if (gScenario.TypeCode == 6) {
    return {0x1E6, 0x0100022F}; // port layout 0
  }
  return {0x1E7, 0x01000243}; // port layout 4
}

static UINT32 ControlValueFor(UINT32 Old, UINT32 Port) {
  // Bits 1-5 and 8-15 of the old value are kept and bit 0 is set. Port bits 0-7 go to bits 24-31,
  // port bits 8-9 to bits 6-7, and the top byte to bits 16-23. From 0x11111111, port 0x1E7 gives
  // 0x1110 + 1 + 0x40 + 0xE7000000 = 0xE7001151.
  return (Old & 0xFF3EU) | 1U | (((Port >> 8) & 3U) << 6) | (((Port >> 24) & 0xFFU) << 16) |
         ((Port & 0xFFU) << 24);
}

static VOID CheckSideband(const char *Phase) {
  // The first wanted value is worked out from SIDEBAND_CONTROL_INITIAL, and the run after the
  // switch repeats the same steps, so the state must not carry over from the boot run.
  ResetSidebandState();
  UINT8 *F = gPlatform->FakeSegment;
  UINT8 *Map = AddressMapData();
  SIDEBAND_PROFILE Expected = ExpectedSideband();
  const XLAT_CASE Steps[3] = {
      {"sideband.box-2", 2, 0x02021234, CSRX(0, 0, 0), 0xCA001234, OK, DependsNone, 0, 0},
      {"sideband.box-25/1", 2, 0x19120040, CSRX(1, 0, 0), 0xCA000040, OK, DependsNone, 0, 0},
      {"sideband.box-44/0", 2, 0x2C021000, CSRX(3, 0, 0), 0xCA001000, OK, DependsNone, 0, 0}};

  XLAT_RESULT Result = Translate(&Steps[0]);
  CheckCase(&Steps[0], &Result, Phase);
  UINT32 Control = Read32(F, SIDEBAND_CONTROL_OFFSET);
  UINT32 Want = ControlValueFor(SIDEBAND_CONTROL_INITIAL, 0x1FB);
  Check(Control == Want && Read32(Map, AmSidebandPortCache) == 0x1FB, "sideband.routed-to-0x1FB",
        Formatted("window control 0x%08x, cache 0x1fb", Want),
        "%s window control 0x%08x (expected 0x%08x), cache 0x%x", Phase, Control, Want,
        Read32(Map, AmSidebandPortCache));
  // Same port again: the register is left alone.
  Write32(F, SIDEBAND_CONTROL_OFFSET, 0x11111111);
  // Port 0x1FB is still in the cache, so the marker has to survive. Rerouting would have made it
  // 0xFB001151, and the flat address alone could not show that.
  Result = Translate(&Steps[0]);
  Control = Read32(F, SIDEBAND_CONTROL_OFFSET);
  Check(Control == 0x11111111 && Result.Flat == 0xCA001234, "sideband.same-port-not-rerouted",
        "window control 0x11111111 as left, flat 0xca001234", "%s window control 0x%08x%s", Phase,
        Control, Result.Flat == 0xCA001234 ? "" : Formatted(", flat 0x%llx", Result.Flat));

  Result = Translate(&Steps[1]);
  CheckCase(&Steps[1], &Result, Phase);
  Control = Read32(F, SIDEBAND_CONTROL_OFFSET);
  // The old value is the marker written above, which proves that the kept bits are taken from the
  // register and not from a stored copy.
  Want = ControlValueFor(0x11111111, Expected.Port25);
  Check(Control == Want && Read32(Map, AmSidebandPortCache) == Expected.Port25,
        "sideband.box-25/1-port", Formatted("port 0x%x: control 0x%08x", Expected.Port25, Want),
        "%s port 0x%x: control 0x%08x (expected 0x%08x)", Phase, Read32(Map, AmSidebandPortCache),
        Control, Want);

  UINT32 Previous = Control;
  Result = Translate(&Steps[2]);
  CheckCase(&Steps[2], &Result, Phase);
  Control = Read32(F, SIDEBAND_CONTROL_OFFSET);
  // Carrying on from 0xE7001151, port value 0x01000243 gives 0x1110 + 1 + 0x80 + 0x10000 +
  // 0x43000000 = 0x43011191: the route byte reaches bits 16-23.
  Want = ControlValueFor(Previous, Expected.Port44);
  Check(Control == Want && Read32(Map, AmSidebandPortCache) == Expected.Port44,
        "sideband.box-44/0-port-and-route",
        Formatted("port value 0x%08x: control 0x%08x", Expected.Port44, Want),
        "%s port value 0x%08x: control 0x%08x (expected 0x%08x)", Phase,
        Read32(Map, AmSidebandPortCache), Control, Want);
  // The register as the engine itself reads it, through a type 5 record.
  UINT64 Flat = TranslateSimple(5, 0x168, BUSX(0, 30, 0, 2, 0));
  // The record names socket 0's uncore bus 0x0E, function 2, offset 0x168. It has to lead to the
  // same dword that was read directly through F, which ties the fake layout to the driver's own
  // addressing.
  Check((UINT32)ReadThrough(5, 2, Flat) == Control, "sideband.control-read-through-engine",
        Formatted("0x%08x, the register as written", Control), "%s 0x%08x", Phase,
        (UINT32)ReadThrough(5, 2, Flat));
}

// ---- Table shape -----------------------------------------------------------------------------
static VOID CheckTableShape(VOID) {
  // Rows are translate, read and write, and the columns follow the register type. The entries are
  // those saved at boot, which is why this runs in the boot phase alone.
  UINT64(*E)[REGISTER_ROUTINE_TABLE_ENTRIES] = gDriver.BootTableEntries;
  UINTN Outside = 0;
  for (UINTN Table = 0; Table < 3; Table++) {
    for (UINTN Index = 0; Index < REGISTER_ROUTINE_TABLE_ENTRIES; Index++) {
      Outside += !InDriverImage(E[Table][Index]);
    }
  }
  CheckThat(Outside == 0, "tables.entries-in-image",
            Formatted("all %llu entries point into the loaded image",
                      (UINT64)(3 * REGISTER_ROUTINE_TABLE_ENTRIES)),
            "%llu of them point outside it", (UINT64)Outside);
  CheckThat(E[0][0] == E[0][1] && E[0][2] != E[0][0] && E[0][3] != E[0][4] && E[0][4] != E[0][5],
            "tables.translate-shape", "types 0 and 1 share a translator, 2..5 have their own",
            "translators 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx", E[0][0], E[0][1], E[0][2],
            E[0][3], E[0][4], E[0][5]);
  CheckThat(E[1][0] == E[1][1] && E[1][1] == E[1][2] && E[1][2] == E[1][4] && E[1][4] == E[1][5] &&
                E[1][3] != E[1][0] && E[2][0] == E[2][5] && E[2][3] != E[2][0] &&
                E[2][0] != E[1][0],
            "tables.access-shape", "memory routines for 0, 1, 2, 4, 5 and port routines for 3",
            "read 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx, write 0x%llx 0x%llx 0x%llx 0x%llx "
            "0x%llx 0x%llx",
            E[1][0], E[1][1], E[1][2], E[1][3], E[1][4], E[1][5], E[2][0], E[2][1], E[2][2],
            E[2][3], E[2][4], E[2][5]);
}

// Runs once per phase with the same cases. The boot run fills mBefore, adds the table-shape check
// and makes the token-22 fallback take its answer, which the run after the switch relies on.
VOID CheckTranslations(BOOLEAN AfterSwitch) {
  const char *Phase = AfterSwitch ? "after" : "boot";
  Section(AfterSwitch ? "register translations after SetVirtualAddressMap"
                      : "register translations at boot time");
  // These checks run in both phases: a failed one says which.
  SetCheckPhase(AfterSwitch ? "after the switch" : "boot");
  if (gDriver.TranslateTable == nullptr) {
    CheckThat(FALSE, "tables.exported", "the three routine tables exported",
              "no routine tables to call");
    // Cleared on this way out too, or later failures from other checks would carry this phase.
    SetCheckPhase(nullptr);
    return;
  }
  if (!AfterSwitch) {
    CheckTableShape();
  }
  for (UINTN Index = 0; Index < CASE_COUNT; Index++) {
    XLAT_RESULT Result = Translate(&mCases[Index]);
    (AfterSwitch ? mAfter : mBefore)[Index] = Result;
    CheckCase(&mCases[Index], &Result, Phase);
  }
  CheckSideband(Phase);
  CheckAccess(AfterSwitch);
  CheckMmcfgFallback(AfterSwitch);
  SetCheckPhase(nullptr);
}

// ---- Processor identification -------------------------------------------------------------
VOID CheckCpuRecord(VOID) {
  Section("processor identification");
  // The record is found through a pointer in the CPU_INFO_HOB data, read here after the boot
  // translations. Those must come first: they hold the box 41 cases that cause the revision lookup
  // checked at the end.
  UINT8 *Record = (UINT8 *)(UINTN)Read64(gPlatform->CpuInfoHobData, CPU_INFO_RECORD_POINTER);
  if (gScenario.PrefilledCpuRecord) {
    // Both the address and the contents are compared, since a record rebuilt in place would keep
    // the address. Revision and signature sit at odd offsets, 21 and 27, which the bytewise Read
    // helpers allow.
    Check(Record == gPlatform->PrefilledRecord && Read8(Record, 20) == 11 &&
              Read16(Record, 21) == 0x0010 && Read32(Record, 27) == CPU_RECORD_SIGNATURE,
          "cpu.hob-record-used-as-found",
          Formatted("the prefilled record %p: type 11 revision 0x10", gPlatform->PrefilledRecord),
          "record %p: type %u revision 0x%x, %s (CPUID(1).EAX here 0x%08x)", Record,
          Record != nullptr ? Read8(Record, 20) : 0, Record != nullptr ? Read16(Record, 21) : 0,
          Record == gPlatform->PrefilledRecord && Read8(Record, 20) == 11 &&
                  Read16(Record, 21) == 0x0010 && Read32(Record, 27) == CPU_RECORD_SIGNATURE
              ? "untouched"
              : "changed",
          CpuidEax(1));
    // The checks below compare the record with this processor's CPUID, which need not agree with a
    // record left by an earlier phase.
    return;
  }
  UINT32 Signature = CpuidEax(1);
  Check(Signature == gScenario.Signature, "cpu.qemu-signature", "the one asked",
        "CPUID(1).EAX 0x%08x (asked 0x%08x)", Signature, gScenario.Signature);
  if (!Check(Record != nullptr, "cpu.record-created", "a record", "CPU_INFO_HOB now points to %p",
             Record)) {
    return;
  }
  // Needs the memory map from boot services, so this has to run before the switch.
  UINT32 Type = MemoryTypeAt((UINT64)(UINTN)Record);
  Check(Type == EfiBootServicesData, "cpu.record-memory", "EfiBootServicesData", "%s",
        MemoryTypeName(Type));
  Check(SameBytes(Record, &gCpuIdRecordGuid, 16) && Read16(Record, 16) == CPU_RECORD_SIZE &&
            Read32(Record, 27) == CPU_RECORD_SIGNATURE,
        "cpu.record-header",
        Formatted("name %s, size %u, signature 0x%08x", "CPU_ID_RECORD_GUID", CPU_RECORD_SIZE,
                  CPU_RECORD_SIGNATURE),
        "name%s, size %u, signature 0x%08x",
        SameBytes(Record, &gCpuIdRecordGuid, 16) ? "" : " another GUID", Read16(Record, 16),
        Read32(Record, 27));
  CheckValue("cpu.record-type-code", gScenario.TypeCode, Read8(Record, 20));
  CheckValue("cpu.record-stepping", Signature & 0xF, Read8(Record, 24));
  // Only the type-6 question with a specific revision (box 41's page layout) makes the
  // driver look the revision up; with die category 3 and stepping 5 that is 0x51 at
  // index 6, or 0x53 at index 9 on the platform variant IA32_PLATFORM_ID selects.
  if (gScenario.TypeCode == 6 && (Signature & 0xF) == 5) {
    UINT64 PlatformId = ReadModelSpecific(0x17);
    // The platform ID is bits 50-52 of the register; value 4 means bit 52 set and bits 50 and 51
    // clear.
    BOOLEAN Variant = ((PlatformId >> 50) & 7) == 4;
    Print("INFO IA32_PLATFORM_ID 0x%016llx: platform variant %u", PlatformId, Variant ? 1 : 0);
    CheckValue("cpu.record-revision-code", Variant ? 0x53 : 0x51, Read16(Record, 21));
    CheckValue("cpu.record-stepping-index", Variant ? 9 : 6, Read8(Record, 23));
    CheckValue("cpu.record-platform-variant", Variant ? 1 : 0, Read8(Record, 25));
  } else if (gScenario.TypeCode == 11) {
    CheckValue("cpu.record-revision-not-looked-up", 0, Read16(Record, 21));
  }
}

// ---- Report --------------------------------------------------------------------------------
VOID PrintTranslationReport(VOID) {
  Section("translation table");
  static const char *const Tables[3] = {"translate", "read", "write"};
  // The current entries, read as plain numbers: they are printed beside the saved boot values so
  // that the conversion to virtual addresses can be seen entry by entry.
  UINT64 *Now[3] = {(UINT64 *)gDriver.TranslateTable, (UINT64 *)gDriver.ReadTable,
                    (UINT64 *)gDriver.WriteTable};
  for (UINTN Table = 0; Table < 3; Table++) {
    for (UINTN Index = 0; Index < REGISTER_ROUTINE_TABLE_ENTRIES; Index++) {
      Print("ROUTINE|%s|%llu|0x%llx|0x%llx", Tables[Table], (UINT64)Index,
            gDriver.BootTableEntries[Table][Index], Now[Table][Index]);
    }
  }
  Print("SEGMENT|socket 0 segment base (the fake configuration space)|0x%llx",
        (UINT64)(UINTN)gPlatform->FakeSegment);
  Print("XLAT|name|type|address|bytes 4..7|status|flat before|flat after|same");
  for (UINTN Index = 0; Index < CASE_COUNT; Index++) {
    const XLAT_CASE *Case = &mCases[Index];
    // The status shown is the one after the switch; the last column compares flat addresses alone.
    Print("XLAT|%s|%u|0x%08x|0x%08x|%s|0x%llx|0x%llx|%s", Case->Name, Case->Type, Case->Address,
          Case->Extra, StatusName(mAfter[Index].Status), mBefore[Index].Flat, mAfter[Index].Flat,
          mBefore[Index].Flat == mAfter[Index].Flat ? "yes" : "NO");
  }
  UINTN Same = 0;
  for (UINTN Index = 0; Index < CASE_COUNT; Index++) {
    // Stricter than the yes/NO column, as the status has to match too: a refused case and an
    // out-of-range one both give address 0 and differ just there.
    Same +=
        mBefore[Index].Flat == mAfter[Index].Flat && mBefore[Index].Status == mAfter[Index].Status;
  }
  Check(Same == CASE_COUNT, "tables.same-flat-addresses-after-switch", "all of them",
        "%llu of %llu translations give the same flat address and status as at boot time",
        (UINT64)Same, (UINT64)CASE_COUNT);
}

} // extern "C"
