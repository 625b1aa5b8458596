#pragma once
// Gradient-boosted trees of the tree classifier, as read from the model file, evaluated by a flat walker that
// neither allocates nor recurses. Loaded and checked once at start-up (by main's check and by each detector
// thread), then owned by one detector thread (or an offline tool).
//
// Model file (JSON, written by ormelin_train):
//   {"format":"ormelin-trees","version":1,"feature_set":"melcomb-1","features":N,"base_margin":B,
//    "feature_names":[...N names...],
//    "trees":[{"feature":[..],"threshold":[..],"left":[..],"right":[..],"default_left":[0|1 ..],"value":[..]}, ..]}
// Node 0 is a tree's root. A node with feature -1 is a leaf worth value[i]. Otherwise, with x = row[feature]:
// NaN goes left when default_left is 1 (else right); x < threshold (float compare) goes left, else right. The
// score is 1 / (1 + exp(-(B + sum of the leaves reached))), a probability of the drone class.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gbt {

inline constexpr const char *kModelFormat = "ormelin-trees";
inline constexpr int kModelVersion = 1;

class TTreeModel {
public:
  // Replaces the content with the model in `text`. Returns "" or one line saying what is wrong (not JSON, a
  // foreign format or version, missing or ill-typed keys, array lengths that disagree, a child index out of
  // range or a cycle, a feature index >= "features", non-finite numbers); on failure the model is left empty.
  std::string Parse(const std::string &text);
  // The same from a file; "" or one line (also for a file that cannot be opened). No path in the line.
  std::string Load(const std::string &path);
  // The model as model-file text (Parse(ToJson()) gives the same predictions, bit for bit).
  std::string ToJson() const;

  // Margin B + sum of leaves for one row of FeatureCount() values (float, as the trees compare).
  double Margin(const float *row) const;
  // The drone-class probability of one row.
  double Predict(const float *row) const;

  std::size_t FeatureCount() const { return features_; }
  std::size_t TreeCount() const { return roots_.size(); }
  std::size_t NodeCount() const { return nodes_.size(); }
  const std::string &FeatureSet() const { return featureSet_; }
  const std::vector<std::string> &FeatureNames() const { return featureNames_; }
  bool Empty() const { return roots_.empty(); }

  // Building a model in code (the trainer's converter): one tree at a time, nodes in the file's order.
  struct TNode {
    std::int32_t feature = -1; // -1: leaf
    float threshold = 0.0F;
    std::int32_t left = -1; // node index within the tree
    std::int32_t right = -1;
    bool defaultLeft = true;
    float value = 0.0F; // leaf value
  };
  void Reset(const std::string &featureSet, std::size_t features, double baseMargin,
             std::vector<std::string> featureNames);
  // Returns "" or the reason the tree is refused (the same checks as Parse).
  std::string AddTree(const std::vector<TNode> &nodes);
  double BaseMargin() const { return baseMargin_; }

private:
  // One node in 16 bytes, so a depth-6 tree's path stays within a few cache lines. `feature` holds the column
  // in its low 31 bits and the missing-value direction in the top bit (set: NaN goes left); kLeaf marks a
  // leaf, whose `split` is the leaf value. Children are absolute indices into nodes_.
  struct TFlatNode {
    float split = 0.0F; // threshold, or the leaf value
    std::uint32_t feature = 0;
    std::int32_t left = -1;
    std::int32_t right = -1;
  };
  std::string ParseInto(const std::string &text);

  // All trees' nodes in one array, each tree's nodes in the file's order, child indices absolute.
  std::vector<TFlatNode> nodes_;
  std::vector<std::int32_t> roots_;
  std::size_t features_ = 0;
  double baseMargin_ = 0.0;
  float baseMarginF_ = 0.0F; // the base margin as the library holds it (a float), where Margin starts
  std::string resetError_;   // why Reset's arguments cannot make a model; AddTree reports it
  std::string featureSet_;
  std::vector<std::string> featureNames_;
};

} // namespace gbt
