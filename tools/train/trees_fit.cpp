/*
 * Fits gradient-boosted trees with XGBoost and turns them into the station's tree model. FitTrees
 * checks the options, rows and feature names, copies rows, labels and weights into a library
 * matrix, and runs the requested rounds on a booster with fixed parameters. It then saves the
 * booster as JSON, which Convert rebuilds node by node. When both check rows and an output vector
 * are given, the library also predicts the check rows, so its results can be compared with the
 * converted model's. Library handles are held in unique_ptr with the library's free functions, so
 * every early return releases them.
 */
#include "tools/train/trees_fit.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <xgboost/c_api.h>

namespace train {

namespace {

// Handles of the library, freed on every path out of FitTrees.
struct TFreeMatrix {
  void operator()(void *h) const { XGDMatrixFree(h); }
};
struct TFreeBooster {
  void operator()(void *h) const { XGBoosterFree(h); }
};
using TMatrix = std::unique_ptr<void, TFreeMatrix>;
using TBooster = std::unique_ptr<void, TFreeBooster>;

// The library's last error as one line: its messages start with a time stamp and source position and may
// carry a stack trace on further lines; only the first line's text after the position is kept.
std::string LibraryError(const char *what) {
  // Example: "[T] file.cc:12: bad value" followed by stack lines becomes "bad value". A message
  // not starting with '[' only loses its lines after the first.
  std::string msg = XGBGetLastError();
  msg = msg.substr(0, msg.find('\n'));
  if (const auto pos = msg.find(": "); msg.rfind('[', 0) == 0 && pos != std::string::npos) {
    msg.erase(0, pos + 2);
  }
  while (!msg.empty() && (msg.back() == ' ' || msg.back() == '\r')) {
    msg.pop_back();
  }
  return std::string("XGBoost failed to ") + what + ": " + (msg.empty() ? "no reason given" : msg);
}

std::string Number(double x) {
  char buf[64];
  // to_chars without a precision gives the shortest text that reads back as the same double.
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return {buf, r.ptr};
}

std::string CheckOptions(const TTreeFitOptions &o) {
  const auto within = [](double x, double lo, double hi) { return std::isfinite(x) && x >= lo && x <= hi; };
  if (o.rounds < 1 || o.rounds > 10000) {
    return "tree rounds " + std::to_string(o.rounds) + " outside 1 .. 10000";
  }
  // Deeper trees would pass the model file's 100000 nodes per tree.
  if (o.maxDepth < 1 || o.maxDepth > 15) {
    return "tree depth " + std::to_string(o.maxDepth) + " outside 1 .. 15";
  }
  // within alone accepts 0; the second test excludes it, making the range (0, 1].
  if (!within(o.eta, 0.0, 1.0) || o.eta <= 0.0) {
    return "tree learning rate " + Number(o.eta) + " outside (0, 1]";
  }
  if (!within(o.subsample, 0.0, 1.0) || o.subsample <= 0.0) {
    return "tree row subsample " + Number(o.subsample) + " outside (0, 1]";
  }
  if (!within(o.colsample, 0.0, 1.0) || o.colsample <= 0.0) {
    return "tree column subsample " + Number(o.colsample) + " outside (0, 1]";
  }
  if (!within(o.minChildWeight, 0.0, 1e12)) {
    return "tree minimum child weight " + Number(o.minChildWeight) + " is negative or not finite";
  }
  if (!within(o.lambda, 0.0, 1e12)) {
    return "tree L2 regularisation " + Number(o.lambda) + " is negative or not finite";
  }
  if (o.threads < 1 || o.threads > 256) {
    return "tree fitting threads " + std::to_string(o.threads) + " outside 1 .. 256";
  }
  return "";
}

// `name` is "training" or "check"; `labelled` when labels and weights must be present and usable.
std::string CheckRows(const TTreeTrainingSet &s, const char *name, bool labelled) {
  const std::string what = std::string("the tree ") + name + " rows";
  // Checked before the modulo below, which would otherwise divide by zero.
  if (s.dim == 0) {
    return what + " have no features (dim 0)";
  }
  if (s.rows.size() % s.dim != 0) {
    return what + ": " + std::to_string(s.rows.size()) + " values are not whole rows of " + std::to_string(s.dim);
  }
  const std::size_t count = s.Count();
  if (count == 0) {
    return what + " are empty";
  }
  // Only infinities are refused. A NaN passes and becomes a missing value, because MakeMatrix
  // hands NaN to the library as its missing-value marker.
  for (std::size_t i = 0; i < s.rows.size(); ++i) {
    if (std::isinf(s.rows[i])) {
      return what + ": row " + std::to_string(i / s.dim) + " column " + std::to_string(i % s.dim) + " is infinite";
    }
  }
  if (!labelled) {
    return "";
  }
  if (s.labels.size() != count || s.weights.size() != count) {
    return what + ": " + std::to_string(count) + " rows, " + std::to_string(s.labels.size()) + " labels, " +
           std::to_string(s.weights.size()) + " weights";
  }
  double weightOf[2] = {0.0, 0.0};
  for (std::size_t i = 0; i < count; ++i) {
    // Labels must be exactly 0 or 1, as Add writes them.
    if (s.labels[i] != 0.0F && s.labels[i] != 1.0F) {
      return what + ": label " + std::to_string(i) + " is neither 0 nor 1";
    }
    if (!std::isfinite(s.weights[i]) || s.weights[i] < 0.0F) {
      return what + ": weight " + std::to_string(i) + " is negative or not finite";
    }
    weightOf[s.labels[i] == 1.0F ? 1 : 0] += s.weights[i];
  }
  // Each class needs a positive total weight; a class whose rows all weigh 0 counts as absent.
  if (!(weightOf[0] > 0.0) || !(weightOf[1] > 0.0)) {
    return what + " hold only one class (" + (weightOf[1] > 0.0 ? "drone" : "background") + "): both are needed";
  }
  return "";
}

std::string MakeMatrix(const TTreeTrainingSet &s, bool labelled, TMatrix &out) {
  DMatrixHandle h = nullptr;
  // The rows go over row-major, Count rows of dim columns, with NaN marking missing values.
  if (XGDMatrixCreateFromMat(s.rows.data(), s.Count(), s.dim, std::numeric_limits<float>::quiet_NaN(), &h) != 0) {
    return LibraryError("take the rows");
  }
  // Owned from here on, so a failure while setting labels still frees the matrix.
  out.reset(h);
  if (labelled && (XGDMatrixSetFloatInfo(h, "label", s.labels.data(), s.Count()) != 0 ||
                   XGDMatrixSetFloatInfo(h, "weight", s.weights.data(), s.Count()) != 0)) {
    return LibraryError("take the labels");
  }
  return "";
}

// Numbers of the saved model are read from their text (kParseNumbersAsStringsFlag): thresholds and leaf
// values straight to float, as the library holds them, and never through rapidjson's own conversion, which
// has undefined behaviour on texts such as "0E0" that the library writes for zeros.
bool TextOf(const rapidjson::Value &v, std::string_view &out) {
  // Under kParseNumbersAsStringsFlag every number arrives as a string value, so a non-string here
  // is not a number.
  if (!v.IsString()) {
    return false;
  }
  out = {v.GetString(), v.GetStringLength()};
  return true;
}

template <typename T> bool Read(const rapidjson::Value &v, T &out) {
  std::string_view t;
  if (!TextOf(v, t)) {
    return false;
  }
  // The whole text must be consumed, so "1.5x" and an empty text both fail.
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && ptr == t.data() + t.size();
}

// Follows `keys` through nested objects; returns null as soon as a level is not an object or lacks
// the key.
const rapidjson::Value *Path(const rapidjson::Value &root, std::initializer_list<const char *> keys) {
  const rapidjson::Value *v = &root;
  for (const char *key : keys) {
    if (!v->IsObject()) {
      return nullptr;
    }
    const auto it = v->FindMember(key);
    if (it == v->MemberEnd()) {
      return nullptr;
    }
    v = &it->value;
  }
  return v;
}

// The booster's JSON model (learner.learner_model_param.base_score, learner.gradient_booster.model.trees) as
// the station's model. Nodes are renumbered in breadth-first order from the root, so any node the library
// left unreachable (a pruned one) is dropped.
std::string Convert(const char *json, std::size_t length, const std::string &featureSet, std::size_t dim,
                    const std::vector<std::string> &featureNames, gbt::TTreeModel &model) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseNumbersAsStringsFlag>(json, length);
  if (doc.HasParseError()) {
    return std::string("the fitted model is not JSON: ") + rapidjson::GetParseError_En(doc.GetParseError());
  }
  const rapidjson::Value *baseScore = Path(doc, {"learner", "learner_model_param", "base_score"});
  float base = 0.0F;
  // The negated test also refuses NaN, and the margin below needs a base strictly between 0 and 1.
  if (baseScore == nullptr || !Read(*baseScore, base) || !(base > 0.0F && base < 1.0F)) {
    return "the fitted model has no base score in (0, 1)";
  }
  // As the library turns its base score into a margin for binary:logistic, in float.
  const float baseMargin = -std::log(1.0F / base - 1.0F);
  model.Reset(featureSet, dim, baseMargin, featureNames);

  const rapidjson::Value *trees = Path(doc, {"learner", "gradient_booster", "model", "trees"});
  if (trees == nullptr || !trees->IsArray() || trees->Empty()) {
    return "the fitted model has no trees";
  }
  std::vector<gbt::TTreeModel::TNode> nodes;
  std::vector<std::int32_t> order;
  std::vector<std::int32_t> renumbered;
  for (rapidjson::SizeType t = 0; t < trees->Size(); ++t) {
    const std::string at = "the fitted model's tree " + std::to_string(t);
    const rapidjson::Value &tree = (*trees)[t];
    const rapidjson::Value *left = Path(tree, {"left_children"});
    const rapidjson::Value *right = Path(tree, {"right_children"});
    const rapidjson::Value *feature = Path(tree, {"split_indices"});
    const rapidjson::Value *split = Path(tree, {"split_conditions"});
    const rapidjson::Value *defaultLeft = Path(tree, {"default_left"});
    const rapidjson::Value *splitType = Path(tree, {"split_type"});
    if (left == nullptr || !left->IsArray() || left->Empty()) {
      return at + " has no nodes";
    }
    // These arrays must match left_children in length. split_type is optional and is checked per
    // node.
    for (const rapidjson::Value *a : {right, feature, split, defaultLeft}) {
      if (a == nullptr || !a->IsArray() || a->Size() != left->Size()) {
        return at + " lacks a node array or has arrays of different lengths";
      }
    }
    const rapidjson::SizeType n = left->Size();
    const auto child = [&](const rapidjson::Value &a, rapidjson::SizeType i, std::int32_t &c) {
      // -1 is the library's no-child marker; any other value must index a node of this tree.
      return Read(a[i], c) && c >= -1 && c < static_cast<std::int32_t>(n);
    };
    // Breadth-first walk; a node met twice would make the walk endless, so it is refused.
    order.assign(1, 0);
    // order lists original indices in visit order, and renumbered maps an original index to its
    // place in order, so each node's new number equals its index in nodes. Example: a root with
    // children 3 and 4 gets left 1 and right 2, and node 3 is visited next.
    renumbered.assign(n, -1);
    renumbered[0] = 0;
    nodes.clear();
    for (std::size_t k = 0; k < order.size(); ++k) {
      const auto i = static_cast<rapidjson::SizeType>(order[k]);
      std::int32_t l = 0;
      std::int32_t r = 0;
      if (!child(*left, i, l) || !child(*right, i, r)) {
        return at + " node " + std::to_string(i) + " has a child index out of range";
      }
      gbt::TTreeModel::TNode d;
      // A node without a left child is a leaf, and its value is stored in split_conditions.
      if (l == -1) {
        if (!Read((*split)[i], d.value)) {
          return at + " node " + std::to_string(i) + " has no leaf value";
        }
      } else {
        std::int32_t type = 0;
        // A missing or short split_type array is taken as all numerical splits.
        if (splitType != nullptr && splitType->IsArray() && i < splitType->Size() &&
            (!Read((*splitType)[i], type) || type != 0)) {
          return at + " node " + std::to_string(i) + " is a categorical split, which the station cannot walk";
        }
        std::int32_t dl = 0;
        if (!Read((*feature)[i], d.feature) || !Read((*split)[i], d.threshold) || !Read((*defaultLeft)[i], dl)) {
          return at + " node " + std::to_string(i) + " has an unreadable split";
        }
        d.defaultLeft = dl != 0;
        for (const std::int32_t c : {l, r}) {
          // A -1 beside a real child, or a node already reached, is refused, so each node is
          // reached exactly once.
          if (c < 0 || renumbered[static_cast<std::size_t>(c)] != -1) {
            return at + " node " + std::to_string(i) + " does not make a tree";
          }
          renumbered[static_cast<std::size_t>(c)] = static_cast<std::int32_t>(order.size());
          order.push_back(c);
        }
        d.left = renumbered[static_cast<std::size_t>(l)];
        d.right = renumbered[static_cast<std::size_t>(r)];
      }
      nodes.push_back(d);
    }
    // Nodes never reached from the root never enter order, so they are dropped here.
    std::string why = model.AddTree(nodes);
    if (!why.empty()) {
      return "the fitted model " + why;
    }
  }
  return "";
}

} // namespace

// Appends one row of dim floats with label 1 for a target and 0 otherwise, plus its weight,
// keeping one label and one weight per row.
void TTreeTrainingSet::Add(const float *row, bool target, float weight) {
  rows.insert(rows.end(), row, row + dim);
  labels.push_back(target ? 1.0F : 0.0F);
  weights.push_back(weight);
}

std::string FitTrees(const TTreeTrainingSet &set, const TTreeFitOptions &o, const std::string &featureSet,
                     const std::vector<std::string> &featureNames, gbt::TTreeModel &model,
                     const TTreeTrainingSet *check, std::vector<float> *libraryPredictions) {
  // Cleared first, so every failure returns with an empty model and no predictions from an earlier
  // call.
  model = gbt::TTreeModel();
  if (libraryPredictions != nullptr) {
    libraryPredictions->clear();
  }
  std::string why = CheckOptions(o);
  if (why.empty()) {
    why = CheckRows(set, "training", true);
  }
  if (why.empty() && featureNames.size() != set.dim) {
    why = std::to_string(featureNames.size()) + " feature names for " + std::to_string(set.dim) + " columns";
  }
  if (why.empty() && check != nullptr) {
    why = CheckRows(*check, "check", false);
    if (why.empty() && check->dim != set.dim) {
      why = "the tree check rows have " + std::to_string(check->dim) + " columns, the training rows " +
            std::to_string(set.dim);
    }
  }
  if (!why.empty()) {
    return why;
  }

  TMatrix train;
  if (why = MakeMatrix(set, true, train); !why.empty()) {
    return why;
  }
  BoosterHandle raw = nullptr;
  // The training matrix is the booster's only cached matrix.
  DMatrixHandle cache[] = {train.get()};
  if (XGBoosterCreate(cache, 1, &raw) != 0) {
    return LibraryError("create a booster");
  }
  const TBooster booster(raw);
  // With binary:logistic the predictions are probabilities of label 1, the drone class; hist picks
  // the histogram tree method.
  const std::pair<const char *, std::string> params[] = {
      {"verbosity", "0"},
      {"objective", "binary:logistic"},
      {"tree_method", "hist"},
      {"max_depth", std::to_string(o.maxDepth)},
      {"eta", Number(o.eta)},
      {"subsample", Number(o.subsample)},
      {"colsample_bytree", Number(o.colsample)},
      {"min_child_weight", Number(o.minChildWeight)},
      {"lambda", Number(o.lambda)},
      {"nthread", std::to_string(o.threads)},
      {"seed", std::to_string(o.seed)},
  };
  for (const auto &[key, value] : params) {
    if (XGBoosterSetParam(booster.get(), key, value.c_str()) != 0) {
      return LibraryError((std::string("set ") + key).c_str());
    }
  }
  // Each call adds one boosting round, numbered by round.
  for (int round = 0; round < o.rounds; ++round) {
    if (XGBoosterUpdateOneIter(booster.get(), round, train.get()) != 0) {
      return LibraryError(("fit round " + std::to_string(round)).c_str());
    }
  }

  bst_ulong length = 0;
  const char *json = nullptr;
  if (XGBoosterSaveModelToBuffer(booster.get(), R"({"format":"json"})", &length, &json) != 0) {
    return LibraryError("save the model");
  }
  // dim and the feature names both come from the training set, which were checked against each
  // other above.
  why = Convert(json, length, featureSet, set.dim, featureNames, model);
  if (!why.empty()) {
    model = gbt::TTreeModel();
    return why;
  }

  if (check != nullptr && libraryPredictions != nullptr) {
    TMatrix rows;
    why = MakeMatrix(*check, false, rows);
    bst_ulong count = 0;
    const float *out = nullptr;
    // Option mask 0 with no tree limit gives plain probabilities from all trees, one per check
    // row.
    if (why.empty() && XGBoosterPredict(booster.get(), rows.get(), 0, 0, 0, &count, &out) != 0) {
      why = LibraryError("predict the check rows");
    }
    if (!why.empty()) {
      model = gbt::TTreeModel();
      return why;
    }
    libraryPredictions->assign(out, out + count);
  }
  return "";
}

} // namespace train
