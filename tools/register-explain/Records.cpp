// The record forms: CSR fields, fields of any address type, the twelve raw bytes, a CSV
// file of records, and every filled slot of the box handler table.
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "Explainer.h"

namespace explain {

namespace {

// Text becomes records along one path: SplitFields or a CSV row yields name and value pairs,
// TypedRecord picks the rules for the address type, CheckFields turns the pairs into checked
// numbers, and CsrFrom or TypedRecord packs them. Raw bytes and the table walk skip that path and
// fill the record directly. Input that breaks a rule ends in an InputError whose message starts
// with Where. Trim serves the parsers by cutting spaces, tabs and carriage returns at both ends,
// so CSV lines ending in CR LF read the same; text of nothing else becomes empty.
std::string Trim(const std::string &Text) {
  size_t First = Text.find_first_not_of(" \t\r");
  size_t Last = Text.find_last_not_of(" \t\r");
  return First == std::string::npos ? "" : Text.substr(First, Last - First + 1);
}

// Base 0 lets the prefix choose the base: "0x10" is 16, "16" is 16 and "010" is octal 8. Max is
// inclusive.
uint64_t ParseNumber(const std::string &Text, uint64_t Max, const std::string &Where,
                     const std::string &What) {
  std::string Expected =
      "expected " + What + " from 0 to " + (Max > 255 ? Hex(Max) : std::to_string(Max));
  size_t Used = 0;
  uint64_t Value = 0;
  try {
    Value = std::stoull(Text, &Used, 0);
  } catch (const std::exception &) {
    // No number or one too large for 64 bits: a count of 0 makes the length check below refuse the
    // text.
    Used = 0;
  }
  // stoull stops at the first character it cannot use, so "12abc" is caught by the length. It
  // would also take leading blanks and signs and wrap "-1" to a huge value, hence the demand for a
  // digit first.
  if (Text.empty() || Used != Text.size() || !std::isdigit((unsigned char)Text[0]) || Value > Max) {
    throw InputError(Where + ": " + Expected + ", got \"" + Text + "\"");
  }
  return Value;
}

// One field of a record form: its name, its limit and what it is.
struct FieldRule {
  const char *Name;
  uint64_t Max;
  const char *What;
};

// These limits are what keeps each part inside its bits when CsrWord shifts and ORs them without
// masks; a wider limit here would spill into the neighbouring part.
const FieldRule kCsrFields[] = {{"box", BOX_TYPE_COUNT - 1, "a box type"},
                                {"block", FUNCTION_BLOCK_COUNT - 1, "a function block"},
                                {"offset", 0xFFFF, "an offset"},
                                {"width", AccessWidthUint64, "a width code"},
                                {"indexed", 1, "0 or 1"}};
// Kept apart from kCsrFields because CsrRecord takes the place from its arguments and accepts none
// of these names, while TypedRecord accepts both lists.
const FieldRule kCsrPlace[] = {{"instance", 255, "an instance"},
                               {"socket", 255, "a socket"},
                               {"mode", 255, "a mode"},
                               {"word", 0xFFFFFFFF, "a CSR word"}};

// Fields of each address type for --record and CSV rows, a row per type in order (the
// CSR's are kCsrFields and kCsrPlace).
const std::vector<FieldRule> kTypeFields[] = {
    /* 0 */ {{"address", 0xFFFFFFFF, "an address word"}, {"segment", 0xFFFFFFFF, "a segment"}},
    /* 1 */ {{"address", 0xFFFFFFFF, "an address word"}, {"segment", 0xFFFFFFFF, "a segment"}},
    /* 2 */ {},
    /* 3 */ {{"address", 0xFFFFFFFF, "a configuration address"}},
    /* 4 */
    {{"address", 0xFFFFFFFF, "an offset"},
     {"socket", 255, "a socket"},
     {"bar", 255, "a BAR index"},
     {"high", 1, "0 or 1"}},
    /* 5 */
    {{"address", 0xFFFFFFFF, "an offset"},
     {"socket", 0x7F, "a socket"},
     {"bus", 255, "a bus selector"},
     {"device", 255, "a device"},
     {"function", 255, "a function"},
     {"high", 1, "0 or 1"}}};
static_assert(std::size(kTypeFields) == AddressTypeMaximum, "kTypeFields: a row per address type");

// "an address type from 0 to 5"
std::string AddressTypeRange() {
  return "an address type from 0 to " + std::to_string(AddressTypeMaximum - 1);
}

using FieldValues = std::vector<std::pair<std::string, std::string>>;

FieldValues SplitFields(const std::string &Text, const std::string &Where) {
  FieldValues Values;
  std::stringstream In(Text);
  std::string Item;
  // An empty item in the middle, as in "a=1,,b=2", has no '=' and is refused, but a single
  // trailing comma passes because getline yields no item after it.
  while (std::getline(In, Item, ',')) {
    Item = Trim(Item);
    size_t Equals = Item.find('=');
    if (Equals == std::string::npos || Equals == 0) {
      throw InputError(Where + ": expected name=value, got \"" + Item + "\"");
    }
    // Split at the first '=' only, so "a=b=c" gives the value "b=c". An empty value passes here
    // and is refused later, by ParseNumber or as a missing type.
    Values.push_back({Trim(Item.substr(0, Equals)), Trim(Item.substr(Equals + 1))});
  }
  if (Values.empty()) {
    throw InputError(Where + ": expected name=value fields, got \"" + Text + "\"");
  }
  return Values;
}

std::string Names(const std::vector<FieldRule> &Rules) {
  std::string Text;
  for (const auto &S : Rules) {
    Text += (Text.empty() ? "" : ", ") + std::string(S.Name);
  }
  return Text;
}

// Values by name, each checked against its field; unknown and repeated names refused.
std::map<std::string, uint64_t> CheckFields(const FieldValues &Values,
                                            const std::vector<FieldRule> &Rules,
                                            const std::string &Where, const std::string &Owner) {
  // Each name is checked for being known, then for being new, then its value is parsed, so the
  // first problem in input order is the one reported. Owner only completes the message, such as "
  // for type 4".
  std::map<std::string, uint64_t> Checked;
  for (const auto &[Name, Text] : Values) {
    const FieldRule *Rule = nullptr;
    for (const auto &S : Rules) {
      Rule = Name == S.Name ? &S : Rule;
    }
    if (Rule == nullptr) {
      throw InputError(Where + ": unknown field \"" + Name + "\"" + Owner + " (expected " +
                       Names(Rules) + ")");
    }
    if (Checked.count(Name) != 0) {
      throw InputError(Where + ": field \"" + Name + "\" given twice");
    }
    Checked[Name] = ParseNumber(Text, Rule->Max, Where + ": " + Name, Rule->What);
  }
  return Checked;
}

// Used for optional fields, so a field left out and one given with its default value produce the
// same record.
uint64_t ValueOr(const std::map<std::string, uint64_t> &Fields, const char *Name,
                 uint64_t Default) {
  auto It = Fields.find(Name);
  return It == Fields.end() ? Default : It->second;
}

// A CSR word from box/block/offset/width/indexed, or the whole word.
uint32_t CsrWord(const std::map<std::string, uint64_t> &F, const std::string &Where) {
  if (F.count("word") != 0) {
    for (const auto &S : kCsrFields) {
      if (F.count(S.Name) != 0) {
        throw InputError(Where +
                         ": give either word or box, block, offset, width, indexed, not both");
      }
    }
    return (uint32_t)F.at("word");
  }
  for (const char *Name : {"box", "block"}) {
    if (F.count(Name) == 0) {
      throw InputError(Where + ": missing field \"" + std::string(Name) + "\"");
    }
  }
  return CSR_ADDRESS_WORD(F.at("box"), F.at("block"), ValueOr(F, "width", AccessWidthUint32),
                          ValueOr(F, "offset", 0)) |
         (ValueOr(F, "indexed", 0) != 0 ? CSR_INDEXED : 0);
}

// Expects fields already checked: the casts to 8 bits lose nothing because instance, socket and
// mode are limited to 255.
Record CsrFrom(const std::map<std::string, uint64_t> &F, const std::string &Where) {
  Record R;
  R.Bytes.Address = CsrWord(F, Where);
  R.Bytes.Csr.Instance = (uint8_t)ValueOr(F, "instance", 0);
  R.Bytes.Csr.Socket = (uint8_t)ValueOr(F, "socket", 0);
  R.Bytes.Csr.Mode = (uint8_t)ValueOr(F, "mode", 0);
  R.Bytes.Attributes = AddressTypeCsr;
  return R;
}

Record TypedRecord(const FieldValues &Values, const std::string &Where) {
  std::string TypeText;
  FieldValues Rest;
  for (const auto &V : Values) {
    if (V.first == "type") {
      TypeText = V.second;
    } else {
      Rest.push_back(V);
    }
  }
  if (TypeText.empty()) {
    throw InputError(Where + ": missing field \"type\" (expected " + AddressTypeRange() + ")");
  }
  int Type =
      (int)ParseNumber(TypeText, AddressTypeMaximum - 1, Where + ": type", "an address type");
  const std::string Owner = " for type " + std::to_string(Type);
  if (Type == AddressTypeCsr) {
    std::vector<FieldRule> Rules(std::begin(kCsrFields), std::end(kCsrFields));
    Rules.insert(Rules.end(), std::begin(kCsrPlace), std::end(kCsrPlace));
    return CsrFrom(CheckFields(Rest, Rules, Where, Owner), Where);
  }
  auto F = CheckFields(Rest, kTypeFields[Type], Where, Owner);
  Record R;
  R.Bytes.Address = (uint32_t)ValueOr(F, "address", 0);
  R.Bytes.Attributes = (uint32_t)Type;
  switch (AddressTypeOf((uint32_t)Type)) {
  case AddressTypeMmcfg:
  case AddressTypeMmcfgAlias:
    R.Bytes.Segment = (uint32_t)ValueOr(F, "segment", 0);
    break;
  case AddressTypeBar:
    R.Bytes.Bar.Socket = (uint8_t)ValueOr(F, "socket", 0);
    R.Bytes.Bar.BarIndex = (uint8_t)ValueOr(F, "bar", 0);
    R.Bytes.Bar.Flags = (uint8_t)ValueOr(F, "high", 0);
    break;
  case AddressTypeBusConfig:
    R.Bytes.BusConfig = BUS_CONFIG(ValueOr(F, "socket", 0), ValueOr(F, "bus", 0),
                                   ValueOr(F, "device", 0), ValueOr(F, "function", 0)) |
                        (ValueOr(F, "high", 0) != 0 ? BUS_CONFIG_HIGH_DWORD : 0);
    break;
  case AddressTypeCsr:
  case AddressTypeConfigPort:
  case AddressTypeMaximum:
    break;
  }
  return R;
}

} // namespace

Record CsrRecord(const std::string &Fields, uint8_t Socket, uint8_t Instance, uint8_t Mode,
                 const std::string &Where) {
  std::vector<FieldRule> Rules(std::begin(kCsrFields), std::end(kCsrFields));
  auto F = CheckFields(SplitFields(Fields, Where), Rules, Where, "");
  // Added after the check, so a user who writes socket, instance or mode in Fields gets an
  // unknown-field error rather than having it overwritten. The uint8_t arguments already fit the
  // limits CsrFrom relies on.
  F["socket"] = Socket;
  F["instance"] = Instance;
  F["mode"] = Mode;
  return CsrFrom(F, Where);
}

Record FieldRecord(const std::string &Fields, const std::string &Where) {
  return TypedRecord(SplitFields(Fields, Where), Where);
}

Record RawRecord(const std::string &Text, const std::string &Where) {
  std::string Digits;
  for (char C : Text) {
    if (C == ' ' || C == ':' || C == '-') {
      continue;
    }
    if (!std::isxdigit((unsigned char)C)) {
      throw InputError(Where + ": expected 12 bytes in hexadecimal, got \"" + Text + "\"");
    }
    Digits += C;
  }
  if (Digits.size() != 2 * sizeof(REGISTER_ADDRESS)) {
    throw InputError(Where + ": expected 12 bytes in hexadecimal, got \"" + Text + "\"");
  }
  Record R;
  auto *Bytes = reinterpret_cast<uint8_t *>(&R.Bytes);
  for (size_t Index = 0; Index < sizeof(REGISTER_ADDRESS); Index++) {
    Bytes[Index] = (uint8_t)std::stoul(Digits.substr(2 * Index, 2), nullptr, 16);
  }
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(R.Bytes.Attributes);
  if (Type >= AddressTypeMaximum) {
    throw InputError(Where + ": byte 8 (type): expected " + AddressTypeRange() + ", got " +
                     std::to_string(Type));
  }
  return R;
}

// A header row names the columns (type and the field names of --record, or raw); each
// further row is one record, an empty cell a field left out. '#' starts a comment line.
std::vector<Record> CsvRecords(const std::string &File) {
  std::ifstream In(File);
  if (!In) {
    throw InputError(File + ": cannot open the CSV file");
  }
  std::vector<std::string> Columns;
  std::vector<Record> Records;
  std::string Line;
  // Number counts skipped lines too, so messages match the line an editor shows.
  for (int Number = 1; std::getline(In, Line); Number++) {
    const std::string Where = File + ":" + std::to_string(Number);
    if (Trim(Line).empty() || Trim(Line)[0] == '#') {
      continue;
    }
    std::vector<std::string> Cells;
    std::stringstream Row(Line);
    std::string Cell;
    // Each comma separates cells; quotes have no special meaning.
    while (std::getline(Row, Cell, ',')) {
      Cells.push_back(Trim(Cell));
    }
    // getline gives no cell after a final comma, so "5,0x10," would yield two cells under three
    // columns; the empty third is added here. With CR LF the line ends in the carriage return,
    // which getline already returned as a cell that Trim emptied.
    if (!Line.empty() && Line.back() == ',') {
      Cells.push_back("");
    }
    // The first line that is neither blank nor a comment is the header. Other column names are not
    // checked here but per row by CheckFields, since they depend on the row's type.
    if (Columns.empty()) {
      Columns = Cells;
      bool HasType = false;
      for (const auto &C : Columns) {
        if (C.empty()) {
          throw InputError(Where + ": expected a column name in every header cell");
        }
        HasType = HasType || C == "type" || C == "raw";
      }
      if (!HasType) {
        throw InputError(Where + ": expected a header row with a \"type\" or \"raw\" column");
      }
      continue;
    }
    if (Cells.size() != Columns.size()) {
      throw InputError(Where + ": expected " + std::to_string(Columns.size()) + " cells, got " +
                       std::to_string(Cells.size()));
    }
    FieldValues Values;
    std::string Raw;
    for (size_t Index = 0; Index < Cells.size(); Index++) {
      // Leaving out empty cells lets rows of different types share a header: a column that a type
      // does not know does no harm while its cell is empty.
      if (Cells[Index].empty()) {
        continue;
      }
      if (Columns[Index] == "raw") {
        Raw = Cells[Index];
      } else {
        Values.push_back({Columns[Index], Cells[Index]});
      }
    }
    if (!Raw.empty()) {
      if (!Values.empty()) {
        throw InputError(Where + ": a row with raw bytes takes no other cells");
      }
      Records.push_back(RawRecord(Raw, Where + ": raw"));
    } else if (Values.empty()) {
      // Reached by a row of commas alone; a blank line was skipped above.
      throw InputError(Where + ": expected a record, got an empty row");
    } else {
      Records.push_back(TypedRecord(Values, Where));
    }
  }
  // Also covers an empty file and one with only comments or a header.
  if (Records.empty()) {
    throw InputError(File + ": expected at least one record after the header row");
  }
  return Records;
}

std::vector<Record> AllSlotRecords(uint8_t Socket, uint8_t Instance, uint8_t Mode) {
  std::vector<Record> Records;
  for (uint32_t Box = 0; Box < BOX_TYPE_COUNT; Box++) {
    for (uint32_t Block = 0; Block < FUNCTION_BLOCK_COUNT; Block++) {
      if (mBoxHandlerTable[Box][Block] == nullptr) {
        continue;
      }
      Record R;
      R.Bytes.Address = CSR_ADDRESS_WORD(Box, Block, AccessWidthUint32, 0);
      R.Bytes.Csr.Instance = Instance;
      R.Bytes.Csr.Socket = Socket;
      R.Bytes.Csr.Mode = Mode;
      R.Bytes.Attributes = AddressTypeCsr;
      Records.push_back(R);
    }
  }
  return Records;
}

} // namespace explain
