// The readable text and the JSON of records and answers. Every number in the JSON is a
// hexadecimal string with as many digits as its field is wide; the text says the same.
#include <cinttypes>
#include <cstdio>

#include "Internal.h"

namespace explain {

std::string Hex(uint64_t Value, int Digits) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "0x%0*" PRIX64, Digits, Value);
  return Text;
}

std::string DescribeRecord(const REGISTER_ADDRESS &R) {
  uint32_t Type = REGISTER_ATTRIBUTES_TYPE(R.Attributes);
  uint32_t W = R.Address;
  switch (Type) {
  case AddressTypeMmcfg:
  case AddressTypeMmcfgAlias:
    return "type " + std::to_string(Type) + " MMCFG offset " + Hex(W, 8) + ", segment " +
           std::to_string(R.Segment);
  case AddressTypeCsr:
    return "CSR box " + std::to_string(CSR_BOX_TYPE(W)) + " block " +
           std::to_string(CSR_FUNCTION_BLOCK(W)) + " offset " + Hex(CSR_OFFSET(W), 4) + " width " +
           std::to_string(CSR_WIDTH(W)) + " (" + WidthName(CSR_WIDTH(W)) + ")" +
           ((W & CSR_INDEXED) != 0 ? ", indexed reference" : "") + ", socket " +
           std::to_string(R.Csr.Socket) + ", instance " + std::to_string(R.Csr.Instance) +
           ", mode " + std::to_string(R.Csr.Mode);
  case AddressTypeConfigPort:
    return "type 3 configuration port address " + Hex(W, 8);
  case AddressTypeBar:
    return "type 4 BAR " + std::to_string(R.Bar.BarIndex) + " of socket " +
           std::to_string(R.Bar.Socket) + ", offset " + Hex(W) +
           ((R.Bar.Flags & REGISTER_BAR_HIGH_DWORD) != 0 ? ", high dword" : "");
  case AddressTypeBusConfig:
    return "type 5 socket " + std::to_string(BUS_CONFIG_SOCKET(R.BusConfig)) + ", bus selector " +
           std::to_string(BUS_CONFIG_BUS_SELECTOR(R.BusConfig)) + ", device " +
           std::to_string(BUS_CONFIG_DEVICE(R.BusConfig)) + ", function " +
           std::to_string(BUS_CONFIG_FUNCTION(R.BusConfig)) + ", offset " + Hex(W) +
           ((R.BusConfig & BUS_CONFIG_HIGH_DWORD) != 0 ? ", high dword" : "");
  default:
    return "type " + std::to_string(Type);
  }
}

std::string BytesText(const REGISTER_ADDRESS &R) {
  const auto *Bytes = reinterpret_cast<const uint8_t *>(&R);
  std::string Text;
  for (size_t Index = 0; Index < sizeof(R); Index++) {
    Text += (Index == 0 ? "" : " ") + Hex(Bytes[Index], 2).substr(2);
  }
  return Text;
}

Json RecordJson(const REGISTER_ADDRESS &R) {
  Json J = {{"bytes", BytesText(R)},
            {"type", Hex(REGISTER_ATTRIBUTES_TYPE(R.Attributes), 2)},
            {"text", DescribeRecord(R)}};
  return J;
}

namespace {

std::string PartText(const AddressPart &P) {
  std::string Text = P.Label.empty() ? "" : P.Label + " ";
  Text += P.Decimal ? std::to_string(P.Value) : Hex(P.Value, P.Digits);
  if (!P.Field.empty()) {
    Text += " " + P.Field;
  }
  if (!P.Note.empty()) {
    Text += " " + P.Note;
  }
  return Text;
}

Json PartsJson(const std::vector<AddressPart> &Parts) {
  Json J = Json::array();
  for (size_t Index = 0; Index < Parts.size(); Index++) {
    const AddressPart &P = Parts[Index];
    Json Item = {{"part", P.Role}, {"value", Hex(P.Value, P.Digits)}};
    if (!P.Field.empty()) {
      Item["field"] = P.Field;
    }
    if (!P.Note.empty()) {
      Item["note"] = P.Note;
    }
    if (Index > 0) {
      Item["combined"] = P.Added ? "add" : "or";
    }
    J.push_back(Item);
  }
  return J;
}

std::string Lines(const char *Label, const std::vector<std::string> &Items, const char *Empty) {
  char Head[32];
  std::snprintf(Head, sizeof(Head), "  %-16s", Label);
  if (Items.empty()) {
    return Head + std::string(Empty) + "\n";
  }
  std::string Text;
  for (size_t Index = 0; Index < Items.size(); Index++) {
    Text += (Index == 0 ? std::string(Head) : std::string(18, ' ')) + Items[Index] + "\n";
  }
  return Text;
}

} // namespace

std::string CompositionText(const std::vector<AddressPart> &Parts) {
  std::string Text;
  for (size_t Index = 0; Index < Parts.size(); Index++) {
    Text += (Index == 0 ? "" : Parts[Index].Added ? " + " : " | ") + PartText(Parts[Index]);
  }
  return Text;
}

Json AnswerJson(const Answer &A) {
  Json J;
  J["route"] = A.Route;
  if (!A.Reference.empty()) {
    J["reference"] = A.Reference;
  }
  J["status"] = StatusName(A.Status);
  J["statusValue"] = Hex(A.Status);
  J["flatAddress"] = Hex(A.Flat, 16);
  J["register"] = A.Status == EFI_SUCCESS && A.Flat != 0;
  J["decoded"] = A.Decoded;
  J["decodedText"] = A.DecodedText;
  if (!A.Parts.empty()) {
    J["composition"] = {{"text", CompositionText(A.Parts)}, {"parts", PartsJson(A.Parts)}};
  }
  J["inputBits"] = A.InputBits;
  J["accesses"] = A.AccessesJson;
  J["identification"] = A.Identification;
  return J;
}

std::string AnswerText(const Answer &A) {
  std::string Text;
  Text += Lines("route", {A.RouteText}, "");
  if (!A.Reference.empty()) {
    Text += Lines("reference", {A.Reference}, "");
  }
  if (A.Route.contains("width")) {
    uint32_t Width = (uint32_t)std::stoul(A.Route["width"].get<std::string>(), nullptr, 16);
    Text +=
        Lines("access width",
              {std::to_string(Width) + " (" + WidthName(Width) + "), written into Attributes"}, "");
  }
  Text += Lines("status", {StatusName(A.Status)}, "");
  Text += Lines("flat address", {Hex(A.Flat, 16)}, "");
  Text += Lines("decoded", {A.DecodedText}, "");
  if (!A.Parts.empty()) {
    Text += Lines("composition", {CompositionText(A.Parts)}, "");
  }
  if (!A.InputBits.empty()) {
    Text += Lines("input bits", A.InputBits, "");
  }
  Text += Lines("accesses", A.Accesses, "none");
  Text += Lines("identification", A.Identification, "none used");
  return Text;
}

std::vector<Difference> Differences(const Answer &Boot, const Answer &After) {
  std::vector<Difference> Diffs;
  auto Join = [](const std::vector<std::string> &Items) {
    std::string Text;
    for (const auto &I : Items) {
      Text += (Text.empty() ? "" : "; ") + I;
    }
    return Text.empty() ? std::string("none") : Text;
  };
  auto Compare = [&](const char *Field, const std::string &B, const std::string &A) {
    if (B != A) {
      Diffs.push_back({Field, B, A});
    }
  };
  Compare("route", Boot.RouteText, After.RouteText);
  Compare("status", StatusName(Boot.Status), StatusName(After.Status));
  Compare("flat address", Hex(Boot.Flat, 16), Hex(After.Flat, 16));
  Compare("record after", BytesText(Boot.After), BytesText(After.After));
  Compare("decoded", Boot.DecodedText, After.DecodedText);
  Compare("composition", CompositionText(Boot.Parts), CompositionText(After.Parts));
  Compare("input bits", Join(Boot.InputBits), Join(After.InputBits));
  Compare("accesses", Join(Boot.Accesses), Join(After.Accesses));
  Compare("identification", Join(Boot.Identification), Join(After.Identification));
  return Diffs;
}

} // namespace explain
