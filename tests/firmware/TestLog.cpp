// Output, checks and small helpers of the firmware test application. Output goes to
// the debug console port byte by byte, so it needs no boot service and keeps working
// after ExitBootServices; the runner reads it from QEMU's debugcon file.
#include "FirmwareTest.h"

#include <stdarg.h>

extern "C" {

// The firmware pointers and the scenario of the image this file is linked into (the app,
// the companion, the OS loader): each sets them at its entry.
EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;
DXE_SERVICES *gDS;
SCENARIO gScenario;

// Has to run before any helper that goes through gBS, gRT or gDS, because those are plain globals.
// The DXE services pointer is searched for among the configuration tables by GUID and stays null
// without a match; the loop runs on after one, so the last matching entry wins.
VOID SetFirmwarePointers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (SameGuid(&gST->ConfigurationTable[Index].VendorGuid, &gDxeServicesTableGuid)) {
      gDS = (DXE_SERVICES *)gST->ConfigurationTable[Index].VendorTable;
    }
  }
}

#define DEBUG_CONSOLE_PORT 0x402
#define DEBUG_EXIT_PORT    0xF4

// CheckHead counts each check here and raises mFailures for a bad one; Abort raises mFailures
// alone, so an abort before the first check is summed up as 1 of 0 checks failed.
static UINTN mChecks;
static UINTN mFailures;
static const char *mPhase;

// ---- Compiler support -----------------------------------------------------------------
void *memcpy(void *Destination, const void *Source, size_t Length) {
  CopyBytes(Destination, Source, Length);
  return Destination;
}

void *memset(void *Buffer, int Value, size_t Length) {
  FillBytes(Buffer, Length, (UINT8)Value);
  return Buffer;
}

// Symbol that compilers for Microsoft's ABI refer to from objects that use floating point; a C
// runtime normally defines it.
int _fltused = 0;

// ---- Helpers --------------------------------------------------------------------------
VOID CopyBytes(VOID *Destination, const VOID *Source, UINTN Length) {
  // The volatile destination keeps the compiler from recognising the loop and replacing it with a
  // call to memcpy, which is itself built on this function and would recurse without end. Bytes go
  // in ascending order, so an overlapping copy is right only when the destination lies below the
  // source.
  volatile UINT8 *Dst = (volatile UINT8 *)Destination;
  const UINT8 *Src = (const UINT8 *)Source;
  for (UINTN Index = 0; Index < Length; Index++) {
    Dst[Index] = Src[Index];
  }
}

VOID FillBytes(VOID *Buffer, UINTN Length, UINT8 Value) {
  volatile UINT8 *Dst = (volatile UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    Dst[Index] = Value;
  }
}

BOOLEAN SameBytes(const VOID *A, const VOID *B, UINTN Length) {
  const UINT8 *X = (const UINT8 *)A;
  const UINT8 *Y = (const UINT8 *)B;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (X[Index] != Y[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// Stops at the first difference or at the end of A, and the last comparison then tells the two
// apart: for "ab" and "abc" it compares the terminator with 'c' and gives FALSE.
BOOLEAN SameText(const char *A, const char *B) {
  while (*A != 0 && *A == *B) {
    A++;
    B++;
  }
  return *A == *B;
}

UINTN FirstDifference(const VOID *A, const VOID *B, UINTN Length) {
  const UINT8 *X = (const UINT8 *)A;
  const UINT8 *Y = (const UINT8 *)B;
  UINTN Index = 0;
  while (Index < Length && X[Index] == Y[Index]) {
    Index++;
  }
  return Index;
}

BOOLEAN SameGuid(const EFI_GUID *A, const EFI_GUID *B) {
  return SameBytes(A, B, sizeof(EFI_GUID));
}

// The wider reads are put together from this one, low byte first, so they take any offset, aligned
// or not, such as a 16-bit field at offset 21. They are several separate byte accesses, not one
// bus access of the full width.
UINT8 Read8(const VOID *Base, UINTN Offset) {
  return ((const volatile UINT8 *)Base)[Offset];
}

UINT16 Read16(const VOID *Base, UINTN Offset) {
  return (UINT16)(Read8(Base, Offset) | (Read8(Base, Offset + 1) << 8));
}

UINT32 Read32(const VOID *Base, UINTN Offset) {
  return (UINT32)Read16(Base, Offset) | ((UINT32)Read16(Base, Offset + 2) << 16);
}

UINT64 Read64(const VOID *Base, UINTN Offset) {
  return (UINT64)Read32(Base, Offset) | ((UINT64)Read32(Base, Offset + 4) << 32);
}

VOID Write8(VOID *Base, UINTN Offset, UINT8 Value) {
  ((volatile UINT8 *)Base)[Offset] = Value;
}

VOID Write16(VOID *Base, UINTN Offset, UINT16 Value) {
  Write8(Base, Offset, (UINT8)Value);
  Write8(Base, Offset + 1, (UINT8)(Value >> 8));
}

VOID Write32(VOID *Base, UINTN Offset, UINT32 Value) {
  Write16(Base, Offset, (UINT16)Value);
  Write16(Base, Offset + 2, (UINT16)(Value >> 16));
}

VOID Write64(VOID *Base, UINTN Offset, UINT64 Value) {
  Write32(Base, Offset, (UINT32)Value);
  Write32(Base, Offset + 4, (UINT32)(Value >> 32));
}

// ---- Processor ------------------------------------------------------------------------
static VOID OutByte(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" ::"a"(Value), "Nd"(Port));
}

static VOID OutDword(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" ::"a"(Value), "Nd"(Port));
}

static UINT32 InDword(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

static UINT8 InByte(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT32 CpuidEax(UINT32 Leaf) {
  UINT32 A, B, C, D;
  // CPUID overwrites all four registers, so each is declared as an output although just EAX is
  // returned; ECX is set to 0 to select subleaf 0 in leaves that have subleaves.
  __asm__ __volatile__("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Leaf), "c"(0));
  return A;
}

UINT64 ReadModelSpecific(UINT32 Index) {
  UINT32 Low, High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return ((UINT64)High << 32) | Low;
}

UINT64 ReadRflags(VOID) {
  UINT64 Flags;
  __asm__ __volatile__("pushfq\n\tpopq %0" : "=r"(Flags)::"memory");
  return Flags;
}

VOID DisableInterrupts(VOID) {
  __asm__ __volatile__("cli" ::: "memory");
}

VOID EnableInterrupts(VOID) {
  __asm__ __volatile__("sti" ::: "memory");
}

// The app's own configuration-port accesses, to compare the engine's reads with.
UINT32 PortConfigRead32(UINT32 ConfigAddress) {
  // PCI configuration mechanism 1: the dword address goes to 0xCF8 and the data appears at 0xCFC.
  // The two accesses form a pair, and another write to 0xCF8 between them would redirect the
  // second.
  OutDword(0xCF8, ConfigAddress & ~3U);
  return InDword(0xCFC);
}

UINT8 PortConfigRead8(UINT32 ConfigAddress) {
  OutDword(0xCF8, ConfigAddress & ~3U);
  // The low two address bits choose the byte lane of the data port: 0x8000F803 selects dword
  // 0x8000F800 and reads port 0xCFF.
  return InByte((UINT16)(0xCFC + (ConfigAddress & 3U)));
}

VOID PortConfigWrite8(UINT32 ConfigAddress, UINT8 Value) {
  OutDword(0xCF8, ConfigAddress & ~3U);
  OutByte((UINT16)(0xCFC + (ConfigAddress & 3U)), Value);
}

// ---- Formatting -----------------------------------------------------------------------
// Where formatted text goes: the debug console, or while Formatted() formats, its buffer.
static char mText[256];
static UINTN mTextLength;
static BOOLEAN mToText;

static VOID PutChar(char Character) {
  if (!mToText) {
    OutByte(DEBUG_CONSOLE_PORT, (UINT8)Character);
  } else if (mTextLength < sizeof(mText) - 1) {
    mText[mTextLength++] = Character;
  }
}

static VOID PutText(const char *Text) {
  while (*Text != 0) {
    PutChar(*Text++);
  }
}

static VOID PutNumber(UINT64 Value, UINT32 Base, UINTN Width, char Pad, BOOLEAN Negative) {
  // Digits are collected from the lowest up and printed backwards. The 24 places suffice for the
  // 20 decimal digits of the largest 64-bit value and a sign, and the do loop makes zero come out
  // as one digit.
  char Digits[24];
  UINTN Count = 0;
  do {
    UINT32 Digit = (UINT32)(Value % Base);
    Digits[Count++] = (char)(Digit < 10 ? '0' + Digit : 'A' + Digit - 10);
    Value /= Base;
  } while (Value != 0);
  if (Negative) {
    Digits[Count++] = '-';
  }
  // Each pad shrinks Width until it meets the digit count: 0x1FB under %08x has three digits and
  // gets five pads first. A number wider than Width is printed whole.
  while (Count < Width) {
    PutChar(Pad);
    Width--;
  }
  while (Count > 0) {
    PutChar(Digits[--Count]);
  }
}

// printf subset: %s %c %d %u %x %p, with l/ll and a zero-padded width.
static VOID PutFormatted(const char *Format, va_list Args) {
  for (; *Format != 0; Format++) {
    if (*Format != '%') {
      PutChar(*Format);
      continue;
    }
    Format++;
    char Pad = ' ';
    UINTN Width = 0;
    BOOLEAN Left = FALSE;
    if (*Format == '-') {
      Left = TRUE;
      Format++;
    }
    if (*Format == '0') {
      Pad = '0';
      Format++;
    }
    while (*Format >= '0' && *Format <= '9') {
      Width = Width * 10 + (UINTN)(*Format - '0');
      Format++;
    }
    UINTN Longs = 0;
    while (*Format == 'l') {
      Longs++;
      Format++;
    }
    switch (*Format) {
    case 's': {
      const char *Text = va_arg(Args, const char *);
      if (Text == nullptr) {
        Text = "(null)";
      }
      UINTN Length = 0;
      while (Text[Length] != 0) {
        Length++;
      }
      for (; !Left && Length < Width; Width--) {
        PutChar(' ');
      }
      PutText(Text);
      for (; Left && Length < Width; Width--) {
        PutChar(' ');
      }
      break;
    }
    case 'c':
      PutChar((char)va_arg(Args, int));
      break;
    case 'd': {
      INT64 Value = Longs >= 2 ? va_arg(Args, long long) : (INT64)va_arg(Args, int);
      PutNumber(Value < 0 ? (UINT64)-Value : (UINT64)Value, 10, Width, Pad, Value < 0);
      break;
    }
    case 'u':
    case 'x': {
      UINT64 Value =
          Longs >= 2 ? va_arg(Args, unsigned long long) : (UINT64)va_arg(Args, unsigned int);
      PutNumber(Value, *Format == 'u' ? 10 : 16, Width, Pad, FALSE);
      break;
    }
    case 'p':
      PutText("0x");
      PutNumber((UINT64)(UINTN)va_arg(Args, void *), 16, 0, '0', FALSE);
      break;
    case '%':
      PutChar('%');
      break;
    // An unknown conversion prints a question mark and takes no argument, so the conversions after
    // it would pick up the wrong ones.
    default:
      PutChar('?');
      break;
    }
  }
}

void Print(const char *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  PutFormatted(Format, Args);
  va_end(Args);
  PutChar('\n');
}

void Section(const char *Title) {
  Print("== %s", Title);
}

// The result lives in the one static buffer and is overwritten by the next call, so a single
// statement can use just one Formatted result at a time. While it runs, mToText diverts PutChar
// from the console; it is cleared before returning, or all later output would vanish into the
// buffer.
const char *Formatted(const char *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  mToText = TRUE;
  mTextLength = 0;
  PutFormatted(Format, Args);
  mText[mTextLength] = 0;
  mToText = FALSE;
  va_end(Args);
  return mText;
}

VOID SetCheckPhase(const char *Phase) {
  mPhase = Phase;
}

// "PASS <name>: " or "FAIL <name> (<phase>): ", counted.
static VOID CheckHead(BOOLEAN Ok, const char *Name) {
  // Leaves the line open: every caller adds its own text and the newline.
  mChecks++;
  if (!Ok) {
    mFailures++;
  }
  PutText(Ok ? "PASS " : "FAIL ");
  PutText(Name);
  if (!Ok && mPhase != nullptr) {
    PutText(" (");
    PutText(mPhase);
    PutChar(')');
  }
  PutText(": ");
}

BOOLEAN Check(BOOLEAN Ok, const char *Name, const char *Expected, const char *Format, ...) {
  CheckHead(Ok, Name);
  va_list Args;
  va_start(Args, Format);
  PutFormatted(Format, Args);
  va_end(Args);
  if (!Ok) {
    PutText("; expected ");
    PutText(Expected);
  }
  PutChar('\n');
  return Ok;
}

BOOLEAN CheckThat(BOOLEAN Ok, const char *Name, const char *Statement, const char *Format, ...) {
  CheckHead(Ok, Name);
  if (Ok) {
    PutText(Statement);
  } else {
    va_list Args;
    va_start(Args, Format);
    PutFormatted(Format, Args);
    va_end(Args);
    PutText("; expected ");
    PutText(Statement);
  }
  PutChar('\n');
  return Ok;
}

// Touches neither counter, so a check that does not apply can't change the verdict.
VOID NotApplicable(const char *Name, const char *Format, ...) {
  PutText("N/A ");
  PutText(Name);
  PutText(": ");
  va_list Args;
  va_start(Args, Format);
  PutFormatted(Format, Args);
  va_end(Args);
  PutChar('\n');
}

BOOLEAN CheckValue(const char *Name, UINT64 Expected, UINT64 Actual) {
  CheckHead(Expected == Actual, Name);
  if (Expected == Actual) {
    Print("0x%llx", Actual);
  } else {
    Print("expected 0x%llx, got 0x%llx", Expected, Actual);
  }
  return Expected == Actual;
}

BOOLEAN CheckStatus(const char *Name, EFI_STATUS Expected, EFI_STATUS Actual) {
  CheckHead(Expected == Actual, Name);
  if (Expected == Actual) {
    Print("%s", StatusName(Actual));
  } else {
    Print("expected %s, got %s (0x%llx)", StatusName(Expected), StatusName(Actual), Actual);
  }
  return Expected == Actual;
}

UINTN FailureCount(VOID) {
  return mFailures;
}

[[noreturn]] static void ExitQemu(UINT32 Code) {
  // isa-debug-exit ends QEMU with status (Code << 1) | 1.
  OutDword(DEBUG_EXIT_PORT, Code);
  // Reached when nothing at the port ended the machine. The loop halts again should a non-maskable
  // interrupt wake the processor.
  for (;;) {
    __asm__ __volatile__("cli; hlt");
  }
}

void FinishTest(VOID) {
  // Exit code 0 ends QEMU with status 1 and exit code 1 with status 3, so neither outcome yields
  // status 0.
  if (mFailures == 0) {
    Print("ALL PASS (%llu checks, scenario %s)", (UINT64)mChecks, gScenario.Name);
    ExitQemu(0);
  }
  Print("FAILED %llu of %llu checks (scenario %s)", (UINT64)mFailures, (UINT64)mChecks,
        gScenario.Name);
  ExitQemu(1);
}

void Abort(const char *Format, ...) {
  mFailures++;
  PutText("FAIL setup: ");
  va_list Args;
  va_start(Args, Format);
  PutFormatted(Format, Args);
  va_end(Args);
  PutChar('\n');
  FinishTest();
}

// ---- Memory map -----------------------------------------------------------------------
static UINT8 mMapBuffer[64 * 1024] __attribute__((aligned(16)));

// All maps share this static buffer, so a new call, including one made inside MemoryTypeAt,
// overwrites the entries of a MEMORY_MAP read earlier. Using no pool matters too: an allocation
// would change the map and make the MapKey stale.
EFI_STATUS ReadMemoryMap(MEMORY_MAP *Map) {
  Map->Buffer = mMapBuffer;
  Map->Size = sizeof(mMapBuffer);
  return gBS->GetMemoryMap(&Map->Size, (EFI_MEMORY_DESCRIPTOR *)mMapBuffer, &Map->MapKey,
                           &Map->DescriptorSize, &Map->DescriptorVersion);
}

UINTN MemoryMapCount(const MEMORY_MAP *Map) {
  return Map->DescriptorSize == 0 ? 0 : Map->Size / Map->DescriptorSize;
}

EFI_MEMORY_DESCRIPTOR *MemoryMapEntry(const MEMORY_MAP *Map, UINTN Index) {
  // Steps by the size the firmware reported, which may be larger than the structure declared here;
  // plain array indexing would then land inside an entry.
  return (EFI_MEMORY_DESCRIPTOR *)(Map->Buffer + Index * Map->DescriptorSize);
}

EFI_MEMORY_DESCRIPTOR *FindMemoryDescriptor(const MEMORY_MAP *Map, UINT64 Address) {
  for (UINTN Index = 0; Index < MemoryMapCount(Map); Index++) {
    EFI_MEMORY_DESCRIPTOR *Entry = MemoryMapEntry(Map, Index);
    // Subtracting the start before comparing avoids computing the end address, which could
    // overflow for a range at the top of the address space.
    if (Address >= Entry->PhysicalStart &&
        Address - Entry->PhysicalStart < Entry->NumberOfPages * EFI_PAGE_SIZE) {
      return Entry;
    }
  }
  return nullptr;
}

UINT32 MemoryTypeAt(UINT64 Address) {
  MEMORY_MAP Map;
  if (EFI_ERROR(ReadMemoryMap(&Map))) {
    // The same value stands for a failed map read and an address no descriptor covers;
    // MemoryTypeName turns it into its fallback text.
    return 0xFFFFFFFFU;
  }
  EFI_MEMORY_DESCRIPTOR *Entry = FindMemoryDescriptor(&Map, Address);
  return Entry == nullptr ? 0xFFFFFFFFU : Entry->Type;
}

const char *MemoryTypeName(UINT32 Type) {
  static const char *const Names[] = {"EfiReservedMemoryType",
                                      "EfiLoaderCode",
                                      "EfiLoaderData",
                                      "EfiBootServicesCode",
                                      "EfiBootServicesData",
                                      "EfiRuntimeServicesCode",
                                      "EfiRuntimeServicesData",
                                      "EfiConventionalMemory",
                                      "EfiUnusableMemory",
                                      "EfiACPIReclaimMemory",
                                      "EfiACPIMemoryNVS",
                                      "EfiMemoryMappedIO",
                                      "EfiMemoryMappedIOPortSpace",
                                      "EfiPalCode",
                                      "EfiPersistentMemory"};
  return Type < sizeof(Names) / sizeof(Names[0]) ? Names[Type] : "(no descriptor)";
}

UINTN CountHandles(const EFI_GUID *Protocol, EFI_HANDLE *First) {
  EFI_HANDLE Handles[16];
  UINTN Size = sizeof(Handles);
  if (First != nullptr) {
    *First = nullptr;
  }
  // Any error gives 0, whether no handle carries the protocol or more than the 16 the array holds
  // do; *First then stays null.
  if (EFI_ERROR(gBS->LocateHandle(ByProtocol, Protocol, nullptr, &Size, Handles))) {
    return 0;
  }
  if (First != nullptr) {
    *First = Handles[0];
  }
  return Size / sizeof(EFI_HANDLE);
}

// ---- Device paths ---------------------------------------------------------------------
BOOLEAN NamesFirmwareFile(const VOID *FilePath, const EFI_GUID *Name) {
  const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *Node =
      (const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *)FilePath;
  // The path must be a single firmware-file node, 4 bytes of header and 16 of GUID, followed at
  // once by the end node. The length is read bytewise because it is stored as two bytes. Checking
  // it for 20 is what makes Node + 1 below point at the next node.
  if (Node == nullptr || Node->Header.Type != MEDIA_DEVICE_PATH ||
      Node->Header.SubType != MEDIA_PIWG_FW_FILE_DP || Read16(Node->Header.Length, 0) != 20 ||
      !SameGuid(&Node->FvFileName, Name)) {
    return FALSE;
  }
  const EFI_DEVICE_PATH_PROTOCOL *End = (const EFI_DEVICE_PATH_PROTOCOL *)(Node + 1);
  return End->Type == END_DEVICE_PATH_TYPE && End->SubType == END_ENTIRE_DEVICE_PATH;
}

} // extern "C"
