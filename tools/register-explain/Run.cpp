// A run of records: each one checked for the sample values its answer would need, then
// translated (unless refused for them), in order, at boot and with --after-switch again
// after the switch; and the aliases among the answers of each phase.
#include <map>

#include "Internal.h"

namespace explain {

RecordAnswer AnswerRecord(Board &B, const Record &R, bool SampleDefaults) {
  RecordAnswer Out;
  Out.Check = CheckSamples(B, R.Bytes);
  Out.Refused = !Out.Check.Used.empty() && !SampleDefaults;
  if (!Out.Refused) {
    Out.A = Translate(B, R);
    ForgetWrittenSamples(B);
  }
  return Out;
}

void MarkAliases(std::vector<RecordAnswer> &Answers) {
  std::map<uint64_t, std::vector<size_t>> ByAddress;
  for (size_t Index = 0; Index < Answers.size(); Index++) {
    const Answer &A = Answers[Index].A;
    if (!Answers[Index].Refused && A.Status == EFI_SUCCESS && A.Flat != 0) {
      ByAddress[A.Flat].push_back(Index);
    }
  }
  // Through the sideband window one address is the register of whichever port the window
  // was routed to: the same register only with the same port.
  auto Port = [&](size_t Index) {
    const Json &D = Answers[Index].A.Decoded;
    return D.value("kind", "") == "sideband" ? D.value("portValue", "") : std::string();
  };
  for (const auto &[Flat, Indexes] : ByAddress) {
    for (size_t Own : Indexes) {
      for (size_t Other : Indexes) {
        if (Other != Own) {
          Answers[Own].A.Aliases.push_back({Other + 1, Port(Own) == Port(Other)});
        }
      }
    }
  }
}

bool RunResult::Refused() const {
  for (const auto *Phase : {&Boot, &After}) {
    for (const RecordAnswer &R : *Phase) {
      if (R.Refused) {
        return true;
      }
    }
  }
  return false;
}

RunResult RunRecords(Board &B, const std::vector<Record> &Records, bool AfterSwitch,
                     bool SampleDefaults) {
  RunResult Run;
  for (const Record &R : Records) {
    Run.Boot.push_back(AnswerRecord(B, R, SampleDefaults));
  }
  MarkAliases(Run.Boot);
  if (AfterSwitch) {
    SwitchToRuntime(B);
    for (const Record &R : Records) {
      Run.After.push_back(AnswerRecord(B, R, SampleDefaults));
    }
    MarkAliases(Run.After);
  }
  return Run;
}

} // namespace explain
