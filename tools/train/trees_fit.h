#pragma once
// Fitting the tree classifier's gradient-boosted trees with XGBoost (its C API), and turning the booster into
// the station's model (gbt::TTreeModel): the station never links the library, it walks the trees itself.
// Called from the trainer's thread; the library's own threads live only inside FitTrees.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "detection/gbt/tree_model.h"

namespace train {

struct TTreeFitOptions {
  int rounds = 500; // boosting rounds (trees)
  int maxDepth = 4;
  double eta = 0.1;       // learning rate
  double subsample = 0.8; // rows per tree
  double colsample = 0.8; // features per tree
  double minChildWeight = 1.0;
  double lambda = 1.0;    // L2 regularisation of leaf values
  int threads = 2;        // the library's threads while fitting
  std::uint32_t seed = 1; // fixed: the same rows give the same model
};

// The rows to fit: `rows` row-major, Count() x dim floats (NaN = missing), label 1 for the drone class and 0 for
// background, a weight per row.
struct TTreeTrainingSet {
  std::size_t dim = 0;
  std::vector<float> rows;
  std::vector<float> labels;
  std::vector<float> weights;
  std::size_t Count() const { return dim == 0 ? 0 : rows.size() / dim; }
  void Add(const float *row, bool target, float weight);
};

// Fits the trees on `set` and fills `model` (feature set `featureSet`, names `featureNames`, one per column).
// When `check` is not null, also fills `libraryPredictions` with the library's own probabilities for the rows
// of `check` (same dim), so a test can pin the walker to them. Returns "" or one line.
std::string FitTrees(const TTreeTrainingSet &set, const TTreeFitOptions &o, const std::string &featureSet,
                     const std::vector<std::string> &featureNames, gbt::TTreeModel &model,
                     const TTreeTrainingSet *check = nullptr, std::vector<float> *libraryPredictions = nullptr);

} // namespace train
