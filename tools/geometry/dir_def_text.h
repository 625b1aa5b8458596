#pragma once
// dir_def.json for a measured array, composed from a template's text. Pure; used by ormelin_geometry.

#include "app/dir_def_params.h"

#include <string>
#include <vector>

namespace geometry {

// "" when `templateText` is a JSON object; otherwise one line (the parser's reason and byte offset).
std::string CheckTemplateText(const std::string &templateText);

// The template with "SM_Disp" and the twelve "Mic{m}_L", "Mic{m}_Fi", "Mic{m}_Tetta" (m = 1..4, from `mics` in
// reader order, cm and degrees) replaced in place, or appended in that order when the template lacks them; every
// other key is kept with its value, in its order. Two-space indent, one key per line, a final line end. Whole
// numbers are written as JSON integers (the station reads any number for the microphone keys, and SM_Disp must be
// an integer). Returns false with one line in `error` when the template is not a JSON object or `mics` is not four.
bool ComposeDirDef(const std::string &templateText, const std::vector<TSrcMirophoneLocation> &mics, int smDisp,
                   std::string &out, std::string &error);

} // namespace geometry
