// What the engine did while it translated a record, as the host processor model saw it:
// the memory and port accesses with where each value read came from, and the CPUID and
// MSR reads of its identification.
#include <set>

#include "Internal.h"

namespace explain {

// Takes the present lengths of the logs and the CPUID count; the functions below start at these
// positions, so the mark must be taken before the translation it is to delimit, and holds only
// while the logs grow.
Trace Mark(host::FirmwareModel &Fw) {
  auto &Cpu = Fw.Cpu();
  return {Cpu.MmioLog.size(), Cpu.PortLog.size(), Cpu.MsrReads.size(), Cpu.MmioFaults.size(),
          Cpu.CpuidCount};
}

namespace {

// Where the value of a read came from: the description's word, an earlier write of the
// engine, or the fill of memory the description does not give.
std::string ReadSource(const Board &B, const host::MmioAccess &M, bool NoDevice) {
  if (NoDevice) {
    return "no device there: all ones, the fill for memory the description does not give";
  }
  // A set, so that a wide read whose words share one source names it once.
  std::set<std::string> Sources;
  bool Unknown = false;
  // Sources are kept per aligned 4-byte word, so the address is rounded down first: a 2-byte read
  // at 0x1002 looks up 0x1000 alone, an 8-byte read at 0x1004 looks up 0x1004 and 0x1008.
  for (uint64_t Word = M.Address & ~3ULL; Word < M.Address + M.Bytes; Word += 4) {
    auto It = B.WordSource.find(Word);
    if (It == B.WordSource.end()) {
      Unknown = true;
    } else {
      Sources.insert(It->second);
    }
  }
  if (Sources.empty()) {
    return "not in the description: the fill of a device page it gives, zero";
  }
  std::string Text;
  for (const auto &S : Sources) {
    Text += (Text.empty() ? "" : "; ") + S;
  }
  return Unknown ? Text + "; partly the zero fill of its device page" : Text;
}

} // namespace

// Walks the log in order, because a write changes the source that reads after it are given. That
// change stays in the board's WordSource, so it also reaches records answered later.
void RecordAccesses(Board &B, const Trace &Before, Answer &A) {
  auto &Cpu = B.Model->Cpu();
  // Only the faults since the mark count; they are matched to accesses by exact address.
  std::set<uint64_t> Faults(Cpu.MmioFaults.begin() + (long)Before.Faults, Cpu.MmioFaults.end());
  for (size_t Index = Before.Mmio; Index < Cpu.MmioLog.size(); Index++) {
    const host::MmioAccess &M = Cpu.MmioLog[Index];
    bool NoDevice = Faults.count(M.Address) != 0;
    std::string Note;
    if (M.Write) {
      Note = NoDevice ? "no device there: dropped" : "";
      if (!NoDevice) {
        for (uint64_t Word = M.Address & ~3ULL; Word < M.Address + M.Bytes; Word += 4) {
          B.WordSource[Word] = "written by the engine in an earlier translation";
        }
      }
    } else {
      Note = ReadSource(B, M, NoDevice);
    }
    // Two hex digits per byte keep leading zeros: a 4-byte value is given 8 digits.
    A.Accesses.push_back(std::string(M.Write ? "write" : "read") + std::to_string(8 * M.Bytes) +
                         " " + Hex(M.Address) + (M.Write ? " <- " : " -> ") +
                         Hex(M.Value, 2 * (int)M.Bytes) + (Note.empty() ? "" : " (" + Note + ")"));
    // The width goes through Hex here but is decimal in the text line: 4 bytes are "read32" there
    // and hexadecimal 20 here.
    Json J = {{"access", M.Write ? "write" : "read"},
              {"space", "memory"},
              {"bits", Hex(8 * M.Bytes, 2)},
              {"address", Hex(M.Address)},
              {"value", Hex(M.Value, 2 * (int)M.Bytes)},
              {"device", !NoDevice}};
    // A dropped write needs no source, as "device" is already false.
    if (!M.Write) {
      J["source"] = Note;
    }
    A.AccessesJson.push_back(J);
  }
  for (size_t Index = Before.Port; Index < Cpu.PortLog.size(); Index++) {
    const host::PortAccess &P = Cpu.PortLog[Index];
    A.Accesses.push_back(std::string(P.Write ? "out" : "in") + std::to_string(8 * P.Bytes) +
                         " port " + Hex(P.Port, 4) + (P.Write ? " <- " : " -> ") +
                         Hex(P.Value, 2 * (int)P.Bytes));
    A.AccessesJson.push_back({{"access", P.Write ? "write" : "read"},
                              {"space", "port"},
                              {"bits", Hex(8 * P.Bytes, 2)},
                              {"port", Hex(P.Port, 4)},
                              {"value", Hex(P.Value, 2 * (int)P.Bytes)}});
  }
}

// However many CPUID reads were made, they give one line, while each MSR read gives its own,
// repeats included.
void RecordIdentificationReads(host::FirmwareModel &Fw, const Trace &Before, Answer &A) {
  auto &Cpu = Fw.Cpu();
  if (Cpu.CpuidCount != Before.Cpuid) {
    A.Identification.push_back("CPUID(1) read: " + Hex(Cpu.Cpuid1Eax, 8));
  }
  for (size_t Index = Before.Msr; Index < Cpu.MsrReads.size(); Index++) {
    uint32_t Msr = Cpu.MsrReads[Index];
    // The log holds only MSR numbers, so the value is looked up in the model now; one the model
    // does not list is shown as 0.
    auto It = Cpu.Msrs.find(Msr);
    A.Identification.push_back("RDMSR " + Hex(Msr) +
                               " read: " + Hex(It == Cpu.Msrs.end() ? 0 : It->second));
  }
}

// Returns copies in log order, which stay valid when later translations extend the log.
std::vector<host::MmioAccess> ReadsSince(host::FirmwareModel &Fw, const Trace &Before) {
  std::vector<host::MmioAccess> Reads;
  const auto &Log = Fw.Cpu().MmioLog;
  for (size_t Index = Before.Mmio; Index < Log.size(); Index++) {
    if (!Log[Index].Write) {
      Reads.push_back(Log[Index]);
    }
  }
  return Reads;
}

} // namespace explain
