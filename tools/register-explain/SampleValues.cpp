// The values of a board that its description does not give, which the built-in sample
// board fills, and the probe that finds those a record's translation depends on: the
// record translated once under guards, then again with each such value changed (every
// bit of it flipped, then the low bit of each byte); a value whose change changes the
// status, the flat address, the record left behind or an access is one the answer uses.
#include <algorithm>
#include <cstring>
#include <map>

#include "../../register_access/CpuIdentification.h"
#include "../../silicon_data/SiliconData.h"
#include "Internal.h"

namespace explain {

namespace {

using Place = SampleValue::Place;

// Elements lie socket after socket, each socket with Count elements of Element bytes. For a field
// at offset 100 with Count 8 and Element 2, socket 1 index 3 is at 100 + (1 * 8 + 3) * 2 = 122. A
// FirstSocket at or past F.Sockets adds nothing.
void AddMapElements(const MapField &F, size_t FirstSocket, std::vector<SampleValue> &Out) {
  for (size_t Socket = FirstSocket; Socket < F.Sockets; Socket++) {
    for (size_t Index = 0; Index < F.Count; Index++) {
      std::string Name = F.Name;
      Name += F.PerSocket ? "[" + std::to_string(Socket) + "]" : "";
      Name += F.Count > 1 ? "[" + std::to_string(Index) + "]" : "";
      Out.push_back(
          {Name, Place::Map, F.Offset + (Socket * F.Count + Index) * F.Element, F.Element});
    }
  }
}

// One field of a socket's die record in region 2. Offset counts from the start of that socket's
// record, and Count is above 1 only for a field with several instances.
struct DieField {
  const char *Name;
  size_t Offset;
  size_t Count;
};
// The names double as the keys NoteSampleValues looks up in each entry of the description's
// "Sockets", so a changed spelling here would make a given value count as a sample.
const DieField kDieFields[] = {
    {"DieCategoryValid", SOCKET_DIE_CATEGORY_VALID_OFFSET, 1},
    {"DieCategory", SOCKET_DIE_CATEGORY_OFFSET, 1},
    {"DieSubcategory", SOCKET_DIE_SUBCATEGORY_OFFSET, 1},
    {"InstanceId", SOCKET_DIE_INSTANCE_ID_OFFSET, SOCKET_DIE_INSTANCE_COUNT}};

// Every entry is one byte. The stride matters only for InstanceId, the one field with more than
// one element; the others stay at index 0.
void AddDieField(size_t Socket, const DieField &F, std::vector<SampleValue> &Out) {
  for (size_t Index = 0; Index < F.Count; Index++) {
    Out.push_back(
        {"Sockets[" + std::to_string(Socket) + "]." + F.Name +
             (F.Count > 1 ? "[" + std::to_string(Index) + "]" : ""),
         Place::Region2,
         Socket * SOCKET_DIE_RECORD_SIZE + F.Offset + Index * SOCKET_DIE_INSTANCE_ID_STRIDE, 1});
  }
}

// The engine's live map, not a copy: a write through this pointer is seen by the next translation.
uint8_t *MapBytes() {
  return reinterpret_cast<uint8_t *>(GetAddressMap());
}

// Size must be at most 8, the room in Value. Shorter reads leave the upper bytes zero, and memcpy
// allows any alignment: the two bytes 34 12 read as 0x1234 on a little-endian machine.
uint64_t Bytes(const uint8_t *At, size_t Size) {
  uint64_t Value = 0;
  std::memcpy(&Value, At, Size);
  return Value;
}

} // namespace

// Runs one translation as an experiment on the live board. Both guards are set up before Change
// runs, so that its changes and the engine's own writes happen under them, and they end when the
// function returns, after the outcome has been taken.
Outcome TrialWith(Board &B, const REGISTER_ADDRESS &R,
                  const std::function<void(ProbeGuard &)> &Change) {
  host::FirmwareModel &Fw = *B.Model;
  ProbeGuard Guard(Fw);
  // The whole map kept at once: the changes to it then keep nothing of their own.
  Guard.Keep(GetAddressMap(), sizeof(ADDRESS_MAP_DATA));
  DeviceGuard Devices(B);
  Change(Guard);
  Outcome O;
  // The routine works on this copy, because it may write into the record it is given; R stays as
  // the caller passed it and serves for the next trial.
  O.After = R;
  // The log position is taken after Change, so only accesses of the translation itself are
  // compared. It is an index and not an iterator because the log can grow during the call, which
  // may invalidate iterators.
  size_t Start = Fw.Cpu().MmioLog.size();
  // The record's type indexes the routine table directly, so it must be a type the table has an
  // entry for.
  O.Status = mAddressTranslateTable[REGISTER_ATTRIBUTES_TYPE(R.Attributes)](&O.After, &O.Flat);
  O.Accesses.assign(Fw.Cpu().MmioLog.begin() + (long)Start, Fw.Cpu().MmioLog.end());
  return O;
}

// Accesses must agree in number, order and content. The size test has to stand before std::equal,
// which reads as many elements from the second list as the first one has.
bool SameOutcome(const Outcome &A, const Outcome &B) {
  return A.Status == B.Status && A.Flat == B.Flat &&
         std::memcmp(&A.After, &B.After, sizeof(A.After)) == 0 &&
         A.Accesses.size() == B.Accesses.size() &&
         std::equal(A.Accesses.begin(), A.Accesses.end(), B.Accesses.begin(),
                    [](const host::MmioAccess &X, const host::MmioAccess &Y) {
                      return X.Write == Y.Write && X.Address == Y.Address && X.Bytes == Y.Bytes &&
                             X.Value == Y.Value;
                    });
}

// Changes one value in place. Pattern 0 flips every bit, any other pattern the low bit of each
// byte: 0x5A becomes 0xA5 or 0x5B. A Map that is not null tells the function which map to change
// and that the caller already takes care of restoring it; with null the live map is changed and
// each element is kept first.
void ChangeSample(Board &B, ProbeGuard &Guard, const SampleValue &S, int Pattern,
                  ADDRESS_MAP_DATA *Map) {
  host::FirmwareModel &Fw = *B.Model;
  const uint64_t Mask = Pattern == 0 ? ~0ULL : 0x0101010101010101ULL;
  auto Flip = [&](uint8_t *At) {
    if (Map == nullptr || S.Where != Place::Map) {
      Guard.Keep(At, S.Size);
    }
    uint64_t Value = Bytes(At, S.Size) ^ Mask;
    std::memcpy(At, &Value, S.Size);
  };
  switch (S.Where) {
  case Place::Map:
    Flip((Map != nullptr ? reinterpret_cast<uint8_t *>(Map) : MapBytes()) + S.Offset);
    break;
  case Place::Region2:
    if (UINT8 *Region2 = GetSiliconDataRegion(SILICON_REGION_SELECTOR_2)) {
      Flip(Region2 + S.Offset);
    }
    break;
  case Place::Token:
    // The token's value is held in two places, the firmware model and the engine's own copy. Both
    // get the same change so that they still agree and either reader sees it.
    Fw.Pcd64[PCD_TOKEN_MMCFG_BASE] ^= Mask;
    mEngine.MmcfgBaseToken ^= Mask;
    break;
  case Place::Msr: {
    // The subscript adds a zero entry for an MSR the model does not hold, so an unset MSR is
    // changed starting from zero, the value ValueText shows for it.
    uint64_t &Value = Fw.Cpu().Msrs[(uint32_t)S.Offset];
    Guard.Keep(&Value, sizeof(Value));
    Value ^= Mask;
    break;
  }
  case Place::Processor: {
    // With a valid identification record in place the record is changed, otherwise the CPUID
    // signature it would be made from. Each replacement is picked to differ from the current
    // value, so a trial is never without a change: type code 6 becomes 11, and any other becomes
    // 6.
    CPU_ID_RECORD *Record = CpuIdRecordInPlace();
    if (IsCpuIdRecordValid(Record)) {
      if (Pattern == 0) {
        Record->TypeCode = Record->TypeCode == 6 ? 11 : 6;
      } else {
        Record->RevisionCode = Record->RevisionCode == 0x51 ? 0x130 : 0x51;
      }
    } else {
      uint32_t &Signature = Fw.Cpu().Cpuid1Eax;
      Guard.Keep(&Signature, sizeof(Signature));
      // The shift drops the low four bits, the stepping, before comparing: 0x000806F5 gives 0x806F
      // and is replaced by 0x000C06F1, while any other signature becomes 0x000806F5. The second
      // pattern changes only the lowest stepping bit.
      Signature = Pattern == 0 ? (((Signature >> 4) & 0xFFFF) == 0x806F ? 0x000C06F1 : 0x000806F5)
                               : Signature ^ 1;
    }
    break;
  }
  // The index tables are not changed by a trial; CheckSamples decides their use from the record's
  // indexed flag.
  case Place::Index:
    break;
  }
}

namespace {

// The record translated with some sample values changed, and everything it or the
// changes touched put back.
Outcome Trial(Board &B, const REGISTER_ADDRESS &R, const std::vector<const SampleValue *> &Changed,
              int Pattern) {
  // Passing the live map is right here because TrialWith has already kept all of it. An empty
  // Changed list gives the unchanged baseline.
  return TrialWith(B, R, [&](ProbeGuard &Guard) {
    for (const SampleValue *S : Changed) {
      ChangeSample(B, Guard, *S, Pattern, GetAddressMap());
    }
  });
}

std::string ValueText(Board &B, const SampleValue &S) {
  switch (S.Where) {
  case Place::Map:
    return Hex(Bytes(MapBytes() + S.Offset, S.Size), 2 * (int)S.Size);
  case Place::Region2: {
    UINT8 *Region2 = GetSiliconDataRegion(SILICON_REGION_SELECTOR_2);
    return Region2 == nullptr ? "" : Hex(Bytes(Region2 + S.Offset, S.Size), 2 * (int)S.Size);
  }
  case Place::Token:
    return Hex(B.Model->Pcd64[PCD_TOKEN_MMCFG_BASE], 16);
  case Place::Msr: {
    // Uses find so that merely showing a value does not add an entry to the model; a missing MSR
    // reads as zero.
    auto It = B.Model->Cpu().Msrs.find((uint32_t)S.Offset);
    return Hex(It == B.Model->Cpu().Msrs.end() ? 0 : It->second, 16);
  }
  case Place::Processor:
    return Hex(B.Model->Cpu().Cpuid1Eax, 8);
  case Place::Index:
    return "the sample board's index tables";
  }
  return "";
}

// The socket a record names, or -1 for the types that name none.
int SocketOf(const REGISTER_ADDRESS &R) {
  switch (AddressTypeOf(REGISTER_ATTRIBUTES_TYPE(R.Attributes))) {
  case AddressTypeCsr:
    return R.Csr.Socket;
  case AddressTypeBar:
    return R.Bar.Socket;
  case AddressTypeBusConfig:
    return (int)BUS_CONFIG_SOCKET(R.BusConfig);
  case AddressTypeMmcfg:
  case AddressTypeMmcfgAlias:
  case AddressTypeConfigPort:
  case AddressTypeMaximum:
    break;
  }
  return -1;
}

bool IsSample(const Board &B, const std::string &Field) {
  for (const SampleValue &S : B.Samples) {
    if (S.Field == Field) {
      return true;
    }
  }
  return false;
}

// A socket of the address map whose bit of SocketPresentMask is clear: the engine does not
// test the mask (only the die subcategory reads it), so the answer is what it gives for
// any socket.
void AbsentSocket(const Board &B, const REGISTER_ADDRESS &R, std::vector<std::string> &Warnings) {
  int Socket = SocketOf(R);
  UINT8 *Region2 = GetSiliconDataRegion(SILICON_REGION_SELECTOR_2);
  // The upper bound also keeps the shift below within the 32-bit mask. Types without a socket
  // arrive as -1 and get no warning.
  if (Socket < 0 || Socket >= MAX_SOCKETS || Region2 == nullptr) {
    return;
  }
  uint32_t Mask = (uint32_t)Bytes(Region2 + SOCKET_PRESENT_MASK_OFFSET, 4);
  // With a mask of 0x3, sockets 0 and 1 pass, and socket 2 gives (0x3 >> 2) & 1 = 0 and is
  // reported.
  if ((Mask >> Socket) & 1) {
    return;
  }
  const std::string Sample = IsSample(B, "SocketPresentMask") && !B.WholeSample
                                 ? " (the sample board's: the description gives none)"
                                 : "";
  Warnings.push_back("socket " + std::to_string(Socket) + " is absent: bit " +
                     std::to_string(Socket) + " of SocketPresentMask " + Hex(Mask, 8) + Sample +
                     " is clear; the engine does not test it and answers as for any socket");
}

// Samples grouped by field, "BusNumber" for every BusNumber[s][j]: a group is changed
// whole first, and only a group that changes the outcome value by value.
std::string GroupOf(const std::string &Field) {
  // Drops each bracketed index and keeps the rest, so "Sockets[1].InstanceId[3]" becomes
  // "Sockets.InstanceId" and the instances of all sockets share one group.
  std::string Group;
  bool InIndex = false;
  for (char C : Field) {
    InIndex = C == '[' ? true : C == ']' ? false : InIndex;
    if (!InIndex && C != ']') {
      Group += C;
    }
  }
  return Group;
}

} // namespace

// Lists the values of the map, the dies and the processor whether the description gives them or
// not, unlike NoteSampleValues. The index tables are left out, and Original is not filled in.
std::vector<SampleValue> EveryBoardValue() {
  std::vector<SampleValue> All;
  for (const MapField &F : MapFields()) {
    AddMapElements(F, 0, All);
  }
  for (size_t Socket = 0; Socket < MAX_SOCKETS; Socket++) {
    for (const DieField &F : kDieFields) {
      AddDieField(Socket, F, All);
    }
  }
  All.push_back({"SocketPresentMask", Place::Region2, SOCKET_PRESENT_MASK_OFFSET, 4});
  All.push_back({"PcdToken22", Place::Token, 0, 8});
  All.push_back({"Processor.Cpuid1Eax", Place::Processor, 0, 4});
  All.push_back({"Processor.PlatformIdMsr", Place::Msr, MSR_IA32_PLATFORM_ID, 8});
  All.push_back({"Processor.Msr128", Place::Msr, MSR_DIE_CONFIGURATION, 8});
  return All;
}

std::string SampleValueText(Board &B, const SampleValue &S) {
  return ValueText(B, S);
}

// Records in B.Samples what the description leaves open; a null Description leaves everything
// open. It has to run once the map holds its final starting values, because the last loop reads
// them as Original. With Image set, the raw image supplies the whole map and no map field counts
// as a sample.
void NoteSampleValues(const Json *Description, bool Image, Board &B) {
  std::vector<SampleValue> &Out = B.Samples;
  auto Section = [&](const char *Name) -> const Json * {
    return Description != nullptr && Description->contains(Name) ? &(*Description)[Name] : nullptr;
  };
  if (!Image) {
    const Json *Map = Section("AddressMap");
    for (const MapField &F : MapFields()) {
      if (Map == nullptr || !Map->contains(F.Name)) {
        AddMapElements(F, 0, Out);
      } else if (F.PerSocket && (*Map)[F.Name].size() < F.Sockets) {
        // A per-socket array may be shorter than the socket count: with two rows given for four
        // sockets, only sockets 2 and 3 are samples.
        AddMapElements(F, (*Map)[F.Name].size(), Out);
      }
    }
  }
  const Json *Sockets = Section("Sockets");
  for (size_t Socket = 0; Socket < MAX_SOCKETS; Socket++) {
    const Json *Given =
        Sockets != nullptr && Socket < Sockets->size() ? &(*Sockets)[Socket] : nullptr;
    for (const DieField &F : kDieFields) {
      if (Given == nullptr || !Given->contains(F.Name)) {
        AddDieField(Socket, F, Out);
      }
    }
  }
  const Json *Processor = Section("Processor");
  auto Gives = [&](const char *Name) { return Processor != nullptr && Processor->contains(Name); };
  // Either key settles the processor's identity, so one of them is enough.
  if (!Gives("Cpuid1Eax") && !Gives("Record")) {
    Out.push_back({"Processor.Cpuid1Eax", Place::Processor});
  }
  if (!Gives("PlatformIdMsr")) {
    Out.push_back({"Processor.PlatformIdMsr", Place::Msr, MSR_IA32_PLATFORM_ID, 8});
  }
  if (!Gives("Msr128")) {
    Out.push_back({"Processor.Msr128", Place::Msr, MSR_DIE_CONFIGURATION, 8});
  }
  if (Section("SocketPresentMask") == nullptr) {
    Out.push_back({"SocketPresentMask", Place::Region2, SOCKET_PRESENT_MASK_OFFSET, 4});
  }
  if (Section("PcdToken22") == nullptr) {
    Out.push_back({"PcdToken22", Place::Token});
  }
  if (Section("RegisterIndex") == nullptr) {
    Out.push_back({"RegisterIndex", Place::Index});
  }
  for (SampleValue &S : Out) {
    // Only map values get an Original, since ForgetWrittenSamples compares nothing else.
    S.Original = S.Where == Place::Map ? Bytes(MapBytes() + S.Offset, S.Size) : 0;
  }
}

// Finds the used samples in two passes, first by group and single value, then by combinations. The
// warning about an absent socket comes before the early return, so a board without samples still
// gets it.
SampleCheck CheckSamples(Board &B, const REGISTER_ADDRESS &R) {
  SampleCheck C;
  AbsentSocket(B, R, C.Warnings);
  if (B.Samples.empty()) {
    return C;
  }
  // The baseline goes through the same guarded trial with nothing changed, so a difference can
  // only come from the changed values.
  Outcome Baseline = Trial(B, R, {}, 0);
  auto Moves = [&](const std::vector<const SampleValue *> &Changed) {
    return !SameOutcome(Trial(B, R, Changed, 0), Baseline) ||
           !SameOutcome(Trial(B, R, Changed, 1), Baseline);
  };
  // The groups, and the lists below, hold pointers into B.Samples, which must not grow or shrink
  // until this function is done.
  std::map<std::string, std::vector<const SampleValue *>> Groups;
  for (const SampleValue &S : B.Samples) {
    if (S.Where == Place::Index) {
      // An indexed reference reads the index tables, whatever their entries are.
      if (REGISTER_ATTRIBUTES_TYPE(R.Attributes) == AddressTypeCsr &&
          (R.Address & CSR_INDEXED) != 0) {
        C.Used.push_back({S.Field, ValueText(B, S)});
      }
      continue;
    }
    Groups[GroupOf(S.Field)].push_back(&S);
  }
  std::vector<const SampleValue *> All, Named;
  for (const SampleValue &S : B.Samples) {
    if (S.Where != Place::Index) {
      All.push_back(&S);
    }
    auto Group = Groups.find(GroupOf(S.Field));
    // Each group is tried once, when the loop meets its first member. Index samples are in no
    // group and drop out here. A group that changes nothing as a whole saves a trial for each of
    // its members.
    if (Group == Groups.end() || Group->second.front() != &S || !Moves(Group->second)) {
      continue;
    }
    for (const SampleValue *Each : Group->second) {
      if (Group->second.size() == 1 || Moves({Each})) {
        Named.push_back(Each);
      }
    }
  }
  // Values that change the answer only together (a die category with its valid flag): with
  // every sample value changed, those whose change left out gives another outcome.
  std::vector<const SampleValue *> Rest;
  for (const SampleValue *S : All) {
    if (std::find(Named.begin(), Named.end(), S) == Named.end()) {
      Rest.push_back(S);
    }
  }
  // If changing all unnamed values together still gives the baseline, this pattern hides no joint
  // effect. Otherwise each unnamed value is left out in turn from a change of all samples, and it
  // is named when its absence alters that outcome.
  for (int Pattern : {0, 1}) {
    if (Rest.empty() || SameOutcome(Trial(B, R, Rest, Pattern), Baseline)) {
      continue;
    }
    Outcome Everything = Trial(B, R, All, Pattern);
    for (const SampleValue *S : Rest) {
      std::vector<const SampleValue *> Without;
      for (const SampleValue *Other : All) {
        if (Other != S) {
          Without.push_back(Other);
        }
      }
      if (!SameOutcome(Trial(B, R, Without, Pattern), Everything) &&
          std::find(Named.begin(), Named.end(), S) == Named.end()) {
        Named.push_back(S);
      }
    }
  }
  // Walking B.Samples again reports the named values in board order, whichever pass found them.
  // The trials are over by now, so the text shows the board's own values.
  for (const SampleValue &S : B.Samples) {
    if (std::find(Named.begin(), Named.end(), &S) != Named.end()) {
      C.Used.push_back({S.Field, ValueText(B, S)});
    }
  }
  return C;
}

// Meant to follow a real translation, as in AnswerRecord: a map element the engine has overwritten
// no longer holds the sample board's value, so later records may rest on it without being refused.
// A write that leaves the same value cannot be told apart, and that element stays a sample.
void ForgetWrittenSamples(Board &B) {
  std::erase_if(B.Samples, [](const SampleValue &S) {
    return S.Where == Place::Map && Bytes(MapBytes() + S.Offset, S.Size) != S.Original;
  });
}

} // namespace explain
