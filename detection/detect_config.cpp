#include "detection/detect_config.h"

#include "detection/dtc_v2/json_file.h"

#include <optional>

namespace detection {

void TDetectConfig::ReadSensitivity(const rapidjson::Value &d) {
  namespace js = dtc_v2::json;
  sensitivity.clear();
  sensitivityProblem.clear();
  const rapidjson::Value *name = js::Find(d, "sensitivity");
  if (name == nullptr) {
    return; // "border" alone, as before named operating points
  }
  if (!name->IsString()) {
    sensitivityProblem = R"("sensitivity" must be the name of one of "sensitivities" (strict, balanced, sensitive))";
    return;
  }
  const std::string wanted(name->GetString(), name->GetStringLength());
  const rapidjson::Value *table = js::Find(d, "sensitivities");
  const std::optional<double> value = table != nullptr ? js::Number(js::Find(*table, wanted.c_str())) : std::nullopt;
  // A border of 0 would alert on silence and a negative one would switch to autocalibration: neither is an
  // operating point.
  if (!value || !(*value > 0.0 && *value <= 1.0)) {
    std::string names;
    if (table != nullptr && table->IsObject()) {
      for (const auto &m : table->GetObject()) {
        if (!names.empty()) {
          names += ", ";
        }
        names.append(m.name.GetString(), m.name.GetStringLength());
      }
    }
    sensitivityProblem = R"("sensitivity" ")";
    sensitivityProblem += wanted;
    sensitivityProblem += R"(" is not a border above 0 and at most 1 in "sensitivities")";
    sensitivityProblem += names.empty() ? std::string(" (there are none)") : " (there are " + names + ")";
    return;
  }
  // A "border" that is none of the named ones was set by hand (a border of the site's own, or a negative one for
  // autocalibration): it is taken as it is. Otherwise it is the one the trainer wrote beside the names, and the
  // name picks, so switching "sensitivity" alone switches the border.
  bool named = false;
  for (const auto &m : table->GetObject()) {
    named = named || js::Number(&m.value) == border;
  }
  if (!named) {
    return;
  }
  sensitivity = wanted;
  border = *value;
}

void TDetectConfig::ReadFromJson(const std::string &path) {
  rapidjson::Document doc;
  if (!dtc_v2::json::ParseFile(path, doc)) {
    return; // unopenable: every field keeps its value
  }
  namespace js = dtc_v2::json;
  // Absent groups, absent keys and values of the wrong type all read as zero / false / empty: an integer key
  // takes only a JSON integer that fits 32 bits (1024.0 is not one).
  const rapidjson::Value *pvcalk = js::Find(doc, "pvcalk");
  const rapidjson::Value empty(rapidjson::kObjectType);
  const rapidjson::Value &p = pvcalk != nullptr ? *pvcalk : empty;
  NFFT = js::Int(js::Find(p, "NFFT")).value_or(0);
  OverlapFFT = js::Number(js::Find(p, "OverlapFFT")).value_or(0.0);
  N_MFCC = js::Int(js::Find(p, "N_MFCC")).value_or(0);
  JJ = js::Int(js::Find(p, "JJ")).value_or(0);
  F_max = js::Int(js::Find(p, "F_max")).value_or(0);
  F_mid = js::Int(js::Find(p, "F_mid")).value_or(0);
  F_min = js::Int(js::Find(p, "F_min")).value_or(0);
  F_Smp = js::Int(js::Find(p, "F_Smp")).value_or(0);
  MF_Wnd = js::Int(js::Find(p, "MF_Wnd")).value_or(0);

  const rapidjson::Value *detect = js::Find(doc, "detect");
  const rapidjson::Value &d = detect != nullptr ? *detect : empty;
  const auto text = [&d](const char *key) {
    const rapidjson::Value *v = js::Find(d, key);
    return (v != nullptr && v->IsString()) ? std::string(v->GetString(), v->GetStringLength()) : std::string();
  };
  js_train_fname = text("js_train_fname");
  classifier = text("classifier");
  trees_fname = text("trees_fname");
  border = js::Number(js::Find(d, "border")).value_or(0.0);
  ReadSensitivity(d);
  KK = js::Int(js::Find(d, "KK")).value_or(0);
  KN = js::Int(js::Find(d, "KN")).value_or(0);
  NN = js::Int(js::Find(d, "NN")).value_or(0);
  M = js::Int(js::Find(d, "M")).value_or(0);
  // The flag is an integer where exactly 1 means on; the literal true is not an integer and reads as off.
  IsDynamicNet = js::Int(js::Find(d, "IsDynamicNet")).value_or(0) == 1;
}

} // namespace detection
