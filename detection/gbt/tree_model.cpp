#include "detection/gbt/tree_model.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace gbt {

namespace {

// Sizes past which a model is taken for a damaged or foreign file rather than a trained one: a depth-16 tree
// has at most 131071 nodes, the trainer grows a few hundred trees of depth 6 or so.
constexpr std::size_t kMaxNodesPerTree = 100000;
constexpr std::size_t kMaxTrees = 10000;
constexpr std::size_t kMaxNodes = 10000000;
constexpr std::size_t kMaxFeatures = 100000;

constexpr std::uint32_t kDefaultLeftBit = 0x80000000U;
constexpr std::uint32_t kFeatureMask = 0x7FFFFFFFU;
constexpr std::uint32_t kLeaf = kFeatureMask; // never a feature index: those stay below kMaxFeatures

std::string Quoted(const char *key) { return std::string("\"") + key + "\""; }

// SAX handler between rapidjson's reader and the Document it fills. The reader hands numbers over as their
// text (kParseNumbersAsStringsFlag) so that each is converted later straight to the type its key holds:
// thresholds and leaf values to float, the base margin to double, indices to integers. Going through double
// on the way to float could round twice; rapidjson 1.1's own full-precision conversion has undefined
// behaviour on some texts ("0e38"). To keep numbers and strings apart in the Document, every scalar is
// stored as a string with a one-character tag: 'n' for a number's text, 's' for a JSON string.
class TTaggedScalars {
public:
  explicit TTaggedScalars(rapidjson::Document &doc) : doc_(doc) {}

  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(std::int64_t i) { return doc_.Int64(i); }
  bool Uint64(std::uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool RawNumber(const char *str, rapidjson::SizeType length, bool /*copy*/) { return Tagged('n', str, length); }
  bool String(const char *str, rapidjson::SizeType length, bool /*copy*/) { return Tagged('s', str, length); }
  bool StartObject() { return doc_.StartObject(); }
  bool Key(const char *str, rapidjson::SizeType length, bool copy) { return doc_.Key(str, length, copy); }
  bool EndObject(rapidjson::SizeType members) { return doc_.EndObject(members); }
  bool StartArray() { return doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) { return doc_.EndArray(elements); }

private:
  bool Tagged(char tag, const char *str, rapidjson::SizeType length) {
    scratch_.assign(1, tag);
    scratch_.append(str, length);
    return doc_.String(scratch_.data(), static_cast<rapidjson::SizeType>(scratch_.size()), true);
  }

  rapidjson::Document &doc_;
  std::string scratch_;
};

bool IsTagged(const rapidjson::Value &v, char tag) {
  return v.IsString() && v.GetStringLength() >= 1 && v.GetString()[0] == tag;
}

// The text of a tagged scalar without its tag.
std::string_view Text(const rapidjson::Value &v) { return {v.GetString() + 1, v.GetStringLength() - 1}; }

const rapidjson::Value *Find(const rapidjson::Value &obj, const char *key) {
  const auto it = obj.FindMember(key);
  return it == obj.MemberEnd() ? nullptr : &it->value;
}

// An integer written without fraction or exponent, within [lo, hi].
bool ReadInt(const rapidjson::Value &v, std::int64_t lo, std::int64_t hi, std::int64_t &out) {
  if (!IsTagged(v, 'n')) {
    return false;
  }
  const std::string_view t = Text(v);
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && ptr == t.data() + t.size() && out >= lo && out <= hi;
}

// A number as the nearest float (the trees compare in float, and the trainer writes floats in their shortest
// round-trip form). A magnitude too small for a float reads as a zero of its sign; one beyond the largest
// float (or too small even for a double) is refused, as a non-finite value would be.
bool ReadFloat(const rapidjson::Value &v, float &out) {
  if (!IsTagged(v, 'n')) {
    return false;
  }
  const std::string_view t = Text(v);
  const char *const end = t.data() + t.size();
  const auto [ptr, ec] = std::from_chars(t.data(), end, out);
  if (ec == std::errc() && ptr == end) {
    return std::isfinite(out);
  }
  double d = 0.0;
  const auto [dptr, dec] = std::from_chars(t.data(), end, d);
  if (ec == std::errc::result_out_of_range && dec == std::errc() && dptr == end && std::fabs(d) < 1.0) {
    out = std::signbit(d) ? -0.0F : 0.0F;
    return true;
  }
  return false;
}

bool ReadDouble(const rapidjson::Value &v, double &out) {
  if (!IsTagged(v, 'n')) {
    return false;
  }
  const std::string_view t = Text(v);
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && ptr == t.data() + t.size() && std::isfinite(out);
}

bool ReadString(const rapidjson::Value *v, std::string &out) {
  if (v == nullptr || !IsTagged(*v, 's')) {
    return false;
  }
  out.assign(Text(*v));
  return true;
}

// Shortest text that reads back as the same value (std::to_chars' round-trip guarantee), locale-free.
template <typename T> void WriteNumber(rapidjson::Writer<rapidjson::StringBuffer> &w, T x) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  w.RawValue(buf, static_cast<std::size_t>(r.ptr - buf), rapidjson::kNumberType);
}

} // namespace

void TTreeModel::Reset(const std::string &featureSet, std::size_t features, double baseMargin,
                       std::vector<std::string> featureNames) {
  nodes_.clear();
  roots_.clear();
  featureSet_ = featureSet;
  features_ = features;
  featureNames_ = std::move(featureNames);
  baseMargin_ = baseMargin;
  baseMarginF_ = 0.0F;
  resetError_.clear();
  if (features == 0 || features > kMaxFeatures) {
    resetError_ = "has " + std::to_string(features) + " features (1 to " + std::to_string(kMaxFeatures) + ")";
  } else if (featureNames_.size() != features) {
    resetError_ =
        "has " + std::to_string(featureNames_.size()) + " feature names for " + std::to_string(features) + " features";
  } else if (!std::isfinite(baseMargin) || std::fabs(baseMargin) > std::numeric_limits<float>::max()) {
    resetError_ = "has a base margin that is not a finite float";
  } else {
    baseMarginF_ = static_cast<float>(baseMargin);
  }
}

std::string TTreeModel::AddTree(const std::vector<TNode> &nodes) {
  if (!resetError_.empty()) {
    return resetError_;
  }
  const std::string tree = "tree " + std::to_string(roots_.size());
  if (roots_.size() >= kMaxTrees) {
    return "has more than " + std::to_string(kMaxTrees) + " trees";
  }
  const std::size_t n = nodes.size();
  if (n == 0) {
    return tree + " has no nodes";
  }
  if (n > kMaxNodesPerTree) {
    return tree + " has " + std::to_string(n) + " nodes (at most " + std::to_string(kMaxNodesPerTree) + ")";
  }
  if (nodes_.size() + n > kMaxNodes) {
    return "has more than " + std::to_string(kMaxNodes) + " nodes in all";
  }
  // A proper binary tree rooted at node 0: every other node is the child of exactly one node, and all are
  // reached from the root (a node with one parent that is not reached lies on a cycle apart from the root).
  std::vector<std::uint8_t> parents(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const TNode &d = nodes[i];
    const std::string at = tree + " node " + std::to_string(i);
    if (d.feature == -1) {
      if (!std::isfinite(d.value)) {
        return at + ": the leaf value is not finite";
      }
      if (d.left != -1 || d.right != -1) {
        return at + ": a leaf with children (they must be -1)";
      }
      continue;
    }
    if (d.feature < -1 || static_cast<std::size_t>(d.feature) >= features_) {
      return at + ": feature " + std::to_string(d.feature) + " outside -1 .. " + std::to_string(features_ - 1);
    }
    if (!std::isfinite(d.threshold)) {
      return at + ": the threshold is not finite";
    }
    for (const std::int32_t child : {d.left, d.right}) {
      if (child < 0 || static_cast<std::size_t>(child) >= n) {
        return at + ": child " + std::to_string(child) + " outside the tree's " + std::to_string(n) + " nodes";
      }
      if (child == 0 || ++parents[static_cast<std::size_t>(child)] > 1) {
        return at + ": node " + std::to_string(child) + " is reached twice (not a tree)";
      }
    }
  }
  std::vector<std::int32_t> stack{0};
  std::size_t reached = 0;
  while (!stack.empty()) {
    const TNode &d = nodes[static_cast<std::size_t>(stack.back())];
    stack.pop_back();
    ++reached;
    if (d.feature != -1) {
      stack.push_back(d.left);
      stack.push_back(d.right);
    }
  }
  if (reached != n) {
    return tree + ": " + std::to_string(n - reached) + " of its " + std::to_string(n) +
           " nodes are not reached from node 0";
  }

  const auto root = static_cast<std::int32_t>(nodes_.size());
  for (const TNode &d : nodes) {
    TFlatNode f;
    if (d.feature == -1) {
      f.split = d.value;
      f.feature = kLeaf;
    } else {
      f.split = d.threshold;
      f.feature = static_cast<std::uint32_t>(d.feature) | (d.defaultLeft ? kDefaultLeftBit : 0U);
      f.left = root + d.left;
      f.right = root + d.right;
    }
    nodes_.push_back(f);
  }
  roots_.push_back(root);
  return "";
}

double TTreeModel::Margin(const float *row) const {
  // XGBoost's CPU predictor starts each row at the base margin and adds one tree's leaf after another in float;
  // doing the same here keeps the scores equal to the library's to the last bit of the float.
  float sum = baseMarginF_;
  const TFlatNode *const nodes = nodes_.data();
  for (const std::int32_t root : roots_) {
    const TFlatNode *n = nodes + root;
    while (n->feature != kLeaf) {
      const float x = row[n->feature & kFeatureMask];
      const bool left = std::isnan(x) ? (n->feature & kDefaultLeftBit) != 0 : x < n->split;
      n = nodes + (left ? n->left : n->right);
    }
    sum += n->split;
  }
  return static_cast<double>(sum);
}

double TTreeModel::Predict(const float *row) const { return 1.0 / (1.0 + std::exp(-Margin(row))); }

std::string TTreeModel::Parse(const std::string &text) {
  *this = TTreeModel();
  std::string why = ParseInto(text);
  if (!why.empty()) {
    *this = TTreeModel();
  }
  return why;
}

std::string TTreeModel::ParseInto(const std::string &text) {
  if (text.find('\0') != std::string::npos) {
    return "is not JSON (it holds a NUL byte)";
  }
  rapidjson::Document doc;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  rapidjson::ParseResult result;
  auto parse = [&](rapidjson::Document &target) {
    TTaggedScalars handler(target);
    result = reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(stream, handler);
    return !result.IsError();
  };
  doc.Populate(parse);
  if (result.IsError()) {
    return std::string("is not JSON: ") + rapidjson::GetParseError_En(result.Code()) + " at byte " +
           std::to_string(result.Offset());
  }
  if (!doc.IsObject()) {
    return "is not a JSON object";
  }

  std::string format;
  if (!ReadString(Find(doc, "format"), format)) {
    return "has no " + Quoted("format") + " string";
  }
  if (format != kModelFormat) {
    return "has " + Quoted("format") + " \"" + format + "\", expected \"" + kModelFormat + "\"";
  }
  std::int64_t version = 0;
  const rapidjson::Value *v = Find(doc, "version");
  if (v == nullptr ||
      !ReadInt(*v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), version)) {
    return "has no integer " + Quoted("version");
  }
  if (version != kModelVersion) {
    return "has version " + std::to_string(version) + ", this station reads version " + std::to_string(kModelVersion);
  }
  std::string featureSet;
  if (!ReadString(Find(doc, "feature_set"), featureSet)) {
    return "has no " + Quoted("feature_set") + " string";
  }
  std::int64_t features = 0;
  v = Find(doc, "features");
  if (v == nullptr || !ReadInt(*v, 1, static_cast<std::int64_t>(kMaxFeatures), features)) {
    return "has no " + Quoted("features") + " count from 1 to " + std::to_string(kMaxFeatures);
  }
  double baseMargin = 0.0;
  v = Find(doc, "base_margin");
  if (v == nullptr || !ReadDouble(*v, baseMargin) || std::fabs(baseMargin) > std::numeric_limits<float>::max()) {
    return "has no finite " + Quoted("base_margin") + " number";
  }
  const rapidjson::Value *names = Find(doc, "feature_names");
  if (names == nullptr || !names->IsArray()) {
    return "has no " + Quoted("feature_names") + " array";
  }
  if (names->Size() != static_cast<std::size_t>(features)) {
    return "has " + std::to_string(names->Size()) + " feature names for " + std::to_string(features) + " features";
  }
  std::vector<std::string> featureNames(names->Size());
  for (rapidjson::SizeType i = 0; i < names->Size(); ++i) {
    if (!ReadString(&(*names)[i], featureNames[i])) {
      return "has feature name " + std::to_string(i) + " that is not a string";
    }
  }
  const rapidjson::Value *trees = Find(doc, "trees");
  if (trees == nullptr || !trees->IsArray()) {
    return "has no " + Quoted("trees") + " array";
  }
  if (trees->Empty()) {
    return "holds no trees";
  }
  if (trees->Size() > kMaxTrees) {
    return "has " + std::to_string(trees->Size()) + " trees (at most " + std::to_string(kMaxTrees) + ")";
  }

  Reset(featureSet, static_cast<std::size_t>(features), baseMargin, std::move(featureNames));
  if (!resetError_.empty()) {
    return resetError_;
  }
  std::vector<TNode> nodes;
  for (rapidjson::SizeType t = 0; t < trees->Size(); ++t) {
    const rapidjson::Value &tree = (*trees)[t];
    const std::string at = "tree " + std::to_string(t);
    if (!tree.IsObject()) {
      return at + " is not an object";
    }
    constexpr const char *kKeys[] = {"feature", "threshold", "left", "right", "default_left", "value"};
    const rapidjson::Value *arrays[std::size(kKeys)] = {};
    for (std::size_t k = 0; k < std::size(kKeys); ++k) {
      arrays[k] = Find(tree, kKeys[k]);
      if (arrays[k] == nullptr || !arrays[k]->IsArray()) {
        return at + " has no " + Quoted(kKeys[k]) + " array";
      }
      if (arrays[k]->Size() != arrays[0]->Size()) {
        return at + ": " + Quoted(kKeys[k]) + " has " + std::to_string(arrays[k]->Size()) + " entries, " +
               Quoted(kKeys[0]) + " " + std::to_string(arrays[0]->Size());
      }
    }
    const rapidjson::SizeType n = arrays[0]->Size();
    if (n > kMaxNodesPerTree) {
      return at + " has " + std::to_string(n) + " nodes (at most " + std::to_string(kMaxNodesPerTree) + ")";
    }
    nodes.assign(n, TNode());
    constexpr std::int64_t kIndexMax = std::numeric_limits<std::int32_t>::max();
    for (rapidjson::SizeType i = 0; i < n; ++i) {
      TNode &d = nodes[i];
      std::int64_t feature = 0;
      std::int64_t left = 0;
      std::int64_t right = 0;
      std::int64_t defaultLeft = 0;
      const auto bad = [&](std::size_t k, const char *what) {
        return at + ": " + Quoted(kKeys[k]) + " entry " + std::to_string(i) + " is not " + what;
      };
      if (!ReadInt((*arrays[0])[i], -1, kIndexMax, feature)) {
        return bad(0, "a feature index (-1 for a leaf)");
      }
      if (!ReadFloat((*arrays[1])[i], d.threshold)) {
        return bad(1, "a finite float");
      }
      if (!ReadInt((*arrays[2])[i], -1, kIndexMax, left)) {
        return bad(2, "a node index (-1 for none)");
      }
      if (!ReadInt((*arrays[3])[i], -1, kIndexMax, right)) {
        return bad(3, "a node index (-1 for none)");
      }
      if (!ReadInt((*arrays[4])[i], 0, 1, defaultLeft)) {
        return bad(4, "0 or 1");
      }
      if (!ReadFloat((*arrays[5])[i], d.value)) {
        return bad(5, "a finite float");
      }
      d.feature = static_cast<std::int32_t>(feature);
      d.left = static_cast<std::int32_t>(left);
      d.right = static_cast<std::int32_t>(right);
      d.defaultLeft = defaultLeft == 1;
    }
    std::string why = AddTree(nodes);
    if (!why.empty()) {
      return why;
    }
  }
  return "";
}

std::string TTreeModel::Load(const std::string &path) {
  *this = TTreeModel();
  std::error_code ec;
  std::ifstream in;
  // A directory opens as a stream on Linux but cannot be read: treat it as unopenable.
  if (!std::filesystem::is_directory(path, ec)) {
    in.open(path, std::ios::in | std::ios::binary);
  }
  if (!in.is_open()) {
    return "cannot be opened";
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return "cannot be read";
  }
  return Parse(text);
}

std::string TTreeModel::ToJson() const {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("format");
  w.String(kModelFormat);
  w.Key("version");
  w.Int(kModelVersion);
  w.Key("feature_set");
  w.String(featureSet_.data(), static_cast<rapidjson::SizeType>(featureSet_.size()));
  w.Key("features");
  w.Uint64(features_);
  w.Key("base_margin");
  WriteNumber(w, baseMargin_);
  w.Key("feature_names");
  w.StartArray();
  for (const std::string &name : featureNames_) {
    w.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
  }
  w.EndArray();
  w.Key("trees");
  w.StartArray();
  for (std::size_t t = 0; t < roots_.size(); ++t) {
    // A tree's nodes run from its root to the next tree's; children are written relative to the root.
    const auto first = static_cast<std::size_t>(roots_[t]);
    const std::size_t last = t + 1 < roots_.size() ? static_cast<std::size_t>(roots_[t + 1]) : nodes_.size();
    const auto column = [&](const char *key, auto &&write) {
      w.Key(key);
      w.StartArray();
      for (std::size_t i = first; i < last; ++i) {
        write(nodes_[i]);
      }
      w.EndArray();
    };
    const auto leaf = [](const TFlatNode &n) { return n.feature == kLeaf; };
    const auto root = static_cast<std::int32_t>(first);
    w.StartObject();
    column("feature",
           [&](const TFlatNode &n) { w.Int(leaf(n) ? -1 : static_cast<std::int32_t>(n.feature & kFeatureMask)); });
    column("threshold", [&](const TFlatNode &n) { WriteNumber(w, leaf(n) ? 0.0F : n.split); });
    column("left", [&](const TFlatNode &n) { w.Int(leaf(n) ? -1 : n.left - root); });
    column("right", [&](const TFlatNode &n) { w.Int(leaf(n) ? -1 : n.right - root); });
    column("default_left", [&](const TFlatNode &n) { w.Int(!leaf(n) && (n.feature & kDefaultLeftBit) != 0); });
    column("value", [&](const TFlatNode &n) { WriteNumber(w, leaf(n) ? n.split : 0.0F); });
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return {buf.GetString(), buf.GetSize()};
}

} // namespace gbt
