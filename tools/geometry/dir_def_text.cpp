/*
 * Builds the station's dir_def.json text from a template by parsing it with rapidjson, overwriting
 * or appending the SM_Disp and microphone keys, and pretty-printing the result. CheckTemplateText
 * and ComposeDirDef share Parse, so a template the check accepts is one composing can also parse.
 * The four microphones go in reader order as Mic1..Mic4.
 */
#include "tools/geometry/dir_def_text.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cmath>

namespace geometry {
namespace {

// The template's parse flags: the station reads its file with the defaults, so the template is held to them.
bool Parse(const std::string &text, rapidjson::Document &doc, std::string &error) {
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError()) {
    error = std::string("not valid JSON: ") + rapidjson::GetParseError_En(doc.GetParseError()) + " (at byte " +
            std::to_string(doc.GetErrorOffset()) + ")";
    return false;
  }
  // A valid JSON array or scalar is refused here because FindMember and AddMember need an object.
  if (!doc.IsObject()) {
    error = "not a JSON object";
    return false;
  }
  return true;
}

void SetNumber(rapidjson::Document &doc, const std::string &key, double v) {
  rapidjson::Value value;
  // Within the 32-bit range a whole number is written as an integer: 10, not 10.0.
  if (std::floor(v) == v && std::fabs(v) < 2e9) {
    value.SetInt(static_cast<int>(v));
  } else {
    value.SetDouble(v);
  }
  auto it = doc.FindMember(key.c_str());
  if (it != doc.MemberEnd()) {
    // Assigning to the existing member keeps the key in its place in the template's member order.
    it->value = value;
    return;
  }
  // The name is copied into the document's allocator because the caller's key is a temporary built
  // from the prefix.
  rapidjson::Value name(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), doc.GetAllocator());
  doc.AddMember(name, value, doc.GetAllocator());
}

} // namespace

std::string CheckTemplateText(const std::string &templateText) {
  rapidjson::Document doc;
  std::string error;
  return Parse(templateText, doc, error) ? std::string() : error;
}

bool ComposeDirDef(const std::string &templateText, const std::vector<TSrcMirophoneLocation> &mics, int smDisp,
                   std::string &out, std::string &error) {
  if (mics.size() != 4) {
    error = "four microphone locations needed, got " + std::to_string(mics.size());
    return false;
  }
  rapidjson::Document doc;
  if (!Parse(templateText, doc, error)) {
    return false;
  }
  // The order of these calls fixes the order of any appended keys: SM_Disp, then Mic1_L, Mic1_Fi,
  // Mic1_Tetta, Mic2_L and so on.
  SetNumber(doc, "SM_Disp", smDisp);
  for (std::size_t m = 0; m < mics.size(); ++m) {
    const std::string prefix = "Mic" + std::to_string(m + 1);
    SetNumber(doc, prefix + "_L", mics[m].L);
    SetNumber(doc, prefix + "_Fi", mics[m].Fi);
    SetNumber(doc, prefix + "_Tetta", mics[m].Tetta);
  }
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 2);
  doc.Accept(writer);
  // The buffer's size is used, not a scan for the terminating NUL.
  out.assign(buffer.GetString(), buffer.GetSize());
  out += '\n';
  return true;
}

} // namespace geometry
