// The tree classifier's model file as the start-up check and a detector thread read it: TTreeModel::Parse, the
// check against this build's features, and, for a model it accepts, the walk of a row of zeros and a row of NaN
// (every default direction) and the written text read back.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "detection/gbt/tree_detector.h"
#include "detection/gbt/tree_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  gbt::TTreeModel model;
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (!model.Parse(text).empty()) {
    return 0;
  }
  (void)gbt::CheckTreeModel(model);
  std::vector<float> row(model.FeatureCount(), 0.0F);
  (void)model.Predict(row.data());
  row.assign(model.FeatureCount(), std::numeric_limits<float>::quiet_NaN());
  const double margin = model.Margin(row.data());
  gbt::TTreeModel again;
  if (!again.Parse(model.ToJson()).empty() || again.Margin(row.data()) != margin) {
    __builtin_trap(); // an accepted model must read back to the same walk
  }
  return 0;
}
