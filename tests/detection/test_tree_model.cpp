// Tests of the tree classifier's model: the file checks, the walker against hand-computed and independently
// walked scores, and the file text's bit-exact round trip.

#include "detection/gbt/tree_model.h"

#include "detection_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using gbt::TTreeModel;
using TNode = gbt::TTreeModel::TNode;

// Checks the tree model from three sides: parsing and refusing model text, walking rows to
// margins, and writing and reloading files. The string builders (ModelText, Head, Tree, Repeat)
// assemble model text that is valid except for the one key or column a test replaces.
// ExpectRefused then requires a one-line reason containing a given fragment and a model left
// empty. RandomTree builds valid trees for AddTree, and DirectLeaf walks those same node vectors
// recursively as an independent reference for Margin. The file tests pair ToJson with a temporary
// file and Load, then compare text, settings and margins bit for bit.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const std::string kLeafTree = R"({"feature":[-1],"threshold":[0],"left":[-1],"right":[-1],"default_left":[0],)"
                              R"("value":[1]})";

// A valid model file of three features with one tree; `tree` replaces that tree's text, `head` the keys
// before "trees".
std::string ModelText(const std::string &tree = R"({"feature":[0,-1,-1],"threshold":[0.5,0,0],"left":[1,-1,-1],)"
                                                R"("right":[2,-1,-1],"default_left":[1,0,0],"value":[0,-1,1]})",
                      const std::string &head = R"("format":"ormelin-trees","version":1,"feature_set":"melcomb-1",)"
                                                R"("features":3,"base_margin":0.25,"feature_names":["a","b","c"])") {
  // The head and tree texts are pasted in raw, so a caller can supply any broken JSON, not only
  // broken values.
  return "{" + head + R"(,"trees":[)" + tree + "]}";
}

// Format, version, features, base margin and names are inserted unquoted, so callers add the
// quotes; this lets a test pass a number where a string belongs, or the reverse.
std::string Head(const std::string &format, const std::string &version, const std::string &features,
                 const std::string &baseMargin, const std::string &names) {
  return R"("format":)" + format + R"(,"version":)" + version + R"(,"feature_set":"melcomb-1","features":)" + features +
         R"(,"base_margin":)" + baseMargin + R"(,"feature_names":)" + names;
}

// One tree's text from its six columns.
std::string Tree(const std::string &feature, const std::string &threshold, const std::string &left,
                 const std::string &right, const std::string &defaultLeft, const std::string &value) {
  return R"({"feature":[)" + feature + R"(],"threshold":[)" + threshold + R"(],"left":[)" + left + R"(],"right":[)" +
         right + R"(],"default_left":[)" + defaultLeft + R"(],"value":[)" + value + "]}";
}

// `count` copies of `item`, comma-separated.
std::string Repeat(const std::string &item, std::size_t count) {
  // A count of 0 or 1 both yield the single item, so a count of at least 1 is assumed.
  std::string s = item;
  for (std::size_t i = 1; i < count; ++i) {
    s += "," + item;
  }
  return s;
}

// A refusal must be a single line containing `fragment`, and must leave the model empty with no
// features and no nodes, so a failed Parse can never leave a half-built model behind.
void ExpectRefused(const std::string &text, const std::string &fragment) {
  TTreeModel m;
  const std::string why = m.Parse(text);
  EXPECT_NE(why.find(fragment), std::string::npos) << "line: " << why;
  EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  EXPECT_TRUE(m.Empty());
  EXPECT_EQ(m.FeatureCount(), 0U);
  EXPECT_EQ(m.NodeCount(), 0U);
}

TEST(TTreeModelParse, AcceptsAWellFormedModel) {
  TTreeModel m;
  // An empty reason means the text was accepted.
  ASSERT_EQ(m.Parse(ModelText()), "");
  EXPECT_EQ(m.TreeCount(), 1U);
  EXPECT_EQ(m.NodeCount(), 3U);
  EXPECT_EQ(m.FeatureCount(), 3U);
  EXPECT_EQ(m.FeatureSet(), "melcomb-1");
  EXPECT_EQ(m.FeatureNames(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m.BaseMargin(), 0.25);
  // Children may come in any order after their parent.
  ASSERT_EQ(m.Parse(ModelText(Tree("0,-1,-1", "0.5,0,0", "2,-1,-1", "1,-1,-1", "0,0,0", "0,1,2"))), "");
  // With all zeros, x0 = 0 < 0.5 goes left, which this tree stores at index 2 with value 2, so the
  // margin is 0.25 + 2 = 2.25.
  const float row[3] = {0.0F, 0.0F, 0.0F};
  EXPECT_EQ(m.Margin(row), 2.25);
}

TEST(TTreeModelParse, RefusesWhatIsNotAModelFile) {
  ExpectRefused("", "not JSON");
  ExpectRefused(ModelText() + "x", "not JSON");
  // A NUL after otherwise valid text is refused by name rather than being cut off at the NUL.
  ExpectRefused(ModelText() + std::string(1, '\0'), "NUL");
  ExpectRefused("[1,2]", "not a JSON object");
  ExpectRefused(ModelText(kLeafTree, Head("\"other\"", "1", "3", "0", R"(["a","b","c"])")), "\"other\"");
  // The format given as the number 1 is refused by naming the key, not its value.
  ExpectRefused("{" + Head("1", "1", "3", "0", R"(["a","b","c"])") + R"(,"trees":[]})", "\"format\"");
  ExpectRefused(ModelText(kLeafTree, Head("\"ormelin-trees\"", "2", "3", "0", R"(["a","b","c"])")), "version 2");
  // The version must be the integer 1: the string "1" and the number 1.0 are both refused by
  // naming the key.
  ExpectRefused(ModelText(kLeafTree, Head("\"ormelin-trees\"", "\"1\"", "3", "0", R"(["a","b","c"])")), "\"version\"");
  ExpectRefused(ModelText(kLeafTree, Head("\"ormelin-trees\"", "1.0", "3", "0", R"(["a","b","c"])")), "\"version\"");
}

TEST(TTreeModelParse, RefusesMissingOrIllTypedKeys) {
  const std::string names = R"(["a","b","c"])";
  // The head lacks every key after "version"; the reason names "feature_set", the first of them.
  ExpectRefused(ModelText(Tree("-1", "0", "-1", "-1", "0", "1"), R"("format":"ormelin-trees","version":1)"),
                "\"feature_set\"");
  // A model of zero features with zero names is refused on "features" itself.
  ExpectRefused(ModelText(Tree("-1", "0", "-1", "-1", "0", "1"), Head("\"ormelin-trees\"", "1", "0", "0", "[]")),
                "\"features\"");
  ExpectRefused(ModelText(Tree("-1", "0", "-1", "-1", "0", "1"), Head("\"ormelin-trees\"", "1", "3", "\"0\"", names)),
                "\"base_margin\"");
  ExpectRefused(
      ModelText(Tree("-1", "0", "-1", "-1", "0", "1"), Head("\"ormelin-trees\"", "1", "3", "0", R"(["a","b"])")),
      "2 feature names for 3 features");
  ExpectRefused(
      ModelText(Tree("-1", "0", "-1", "-1", "0", "1"), Head("\"ormelin-trees\"", "1", "3", "0", R"(["a",2,"c"])")),
      "feature name 1");
  ExpectRefused(ModelText(R"({"feature":[-1],"threshold":[0],"left":[-1],"right":[-1],"value":[1]})"),
                "\"default_left\"");
  ExpectRefused(ModelText("[]"), "tree 0 is not an object");
  // Column entries are type-checked one by one, and the reason names the column and the entry
  // index.
  ExpectRefused(ModelText(Tree("-1", "\"0.5\"", "-1", "-1", "0", "1")), "\"threshold\" entry 0");
  // default_left takes only 0 or 1, so 2 is refused.
  ExpectRefused(ModelText(Tree("-1", "0", "-1", "-1", "2", "1")), "\"default_left\" entry 0");
  // The feature index must be an integer, so 0.0 is refused.
  ExpectRefused(ModelText(Tree("0.0", "0", "-1", "-1", "0", "1")), "\"feature\" entry 0");
  ExpectRefused(ModelText(Tree("-1", "0", "-1", "-1", "0", "null")), "\"value\" entry 0");
  ExpectRefused("{" + Head("\"ormelin-trees\"", "1", "3", "0", names) + "}", "\"trees\"");
}

TEST(TTreeModelParse, RefusesTreesThatAreNotBinaryTrees) {
  ExpectRefused("{" + Head("\"ormelin-trees\"", "1", "3", "0", R"(["a","b","c"])") + R"(,"trees":[]})", "no trees");
  // All six columns are present but empty.
  ExpectRefused(ModelText(Tree("", "", "", "", "", "")), "no nodes");
  // Columns of different lengths are refused by naming the short column and its length.
  ExpectRefused(ModelText(Tree("0,-1,-1", "0.5,0,0", "1,-1", "2,-1,-1", "0,0,0", "0,1,2")), "\"left\" has 2 entries");
  ExpectRefused(ModelText(Tree("0,-1,-1", "0.5,0,0", "1,-1,-1", "3,-1,-1", "0,0,0", "0,1,2")), "child 3");
  // A branch node with child -1 is refused, so -1 is accepted only in leaves.
  ExpectRefused(ModelText(Tree("0,-1,-1", "0.5,0,0", "-1,-1,-1", "2,-1,-1", "0,0,0", "0,1,2")), "child -1");
  ExpectRefused(ModelText(Tree("0,-1,-1", "0.5,0,0", "1,-1,-1", "1,-1,-1", "0,0,0", "0,1,2")), "reached twice");
  // Node 1 splits again and also points back at the root and at node 2, so both the root and node
  // 2 are reached a second time.
  ExpectRefused(ModelText(Tree("0,0,-1", "0.5,0.5,0", "1,0,-1", "2,2,-1", "0,0,0", "0,0,2")), "reached twice");
  // Node 1 names itself as its own left child, a loop caught by the same reached-twice rule.
  ExpectRefused(ModelText(Tree("0,0,-1", "0.5,0.5,0", "1,1,-1", "2,2,-1", "0,0,0", "0,0,2")), "reached twice");
  // Nodes 3 and 4 point at each other (each has one parent), apart from the root's tree.
  ExpectRefused(ModelText(Tree("0,-1,-1,0,0,-1,-1", "0.5,0,0,0.5,0.5,0,0", "1,-1,-1,4,3,-1,-1", "2,-1,-1,5,6,-1,-1",
                               "0,0,0,0,0,0,0", "0,1,2,0,0,3,4")),
                "4 of its 7 nodes are not reached");
  // Node 1 is a leaf (feature -1) yet has left child 2.
  ExpectRefused(ModelText(Tree("0,-1,-1", "0.5,0,0", "1,2,-1", "2,-1,-1", "0,0,0", "0,1,2")), "leaf with children");
  ExpectRefused(ModelText(Tree("3,-1,-1", "0.5,0,0", "1,-1,-1", "2,-1,-1", "0,0,0", "0,1,2")), "feature 3");
  ExpectRefused(ModelText(Tree("-2,-1,-1", "0.5,0,0", "1,-1,-1", "2,-1,-1", "0,0,0", "0,1,2")), "\"feature\" entry 0");
  // The second tree's single node splits with children -1, and the reason names both the tree and
  // the node.
  ExpectRefused(ModelText(Tree("-1", "0", "-1", "-1", "0", "1") + "," + Tree("0", "0", "-1", "-1", "0", "1")),
                "tree 1 node 0");
  // Each entry is -1, so every node is a leaf with no children; the reason only has to name the
  // count of 100001 nodes.
  const std::string many = Repeat("-1", 100001);
  ExpectRefused(ModelText(Tree(many, many, many, many, Repeat("0", 100001), many)), "100001 nodes");
}

TEST(TTreeModelParse, RefusesNumbersBeyondAFloat) {
  // 4e38 lies beyond the largest float, so the threshold is refused even though a double can hold
  // it.
  ExpectRefused(ModelText(Tree("0,-1,-1", "4e38,0,0", "1,-1,-1", "2,-1,-1", "0,0,0", "0,1,2")), "\"threshold\"");
  ExpectRefused(ModelText(Tree("-1", "0", "-1", "-1", "0", "-1e39")), "\"value\"");
  ExpectRefused(ModelText(Tree("-1", "0", "-1", "-1", "0", "1e-400")), "\"value\"");
  // 1e400 lies beyond even a double and fails at the JSON level, whereas 1e-400 above is refused
  // as a bad "value".
  ExpectRefused(ModelText(Tree("-1", "0", "-1", "-1", "0", "1e400")), "not JSON");
  // The base margin is read as a double, yet 1e300 is still refused.
  ExpectRefused(ModelText(Tree("-1", "0", "-1", "-1", "0", "1"),
                          Head("\"ormelin-trees\"", "1", "3", "1e300", R"(["a","b","c"])")),
                "\"base_margin\"");
  ExpectRefused(ModelText(Tree("-1", "0", "-1", "-1", "0", "NaN")), "not JSON");
  // Too small for a float but not for a double: a zero, as the float nearest to it.
  TTreeModel m;
  ASSERT_EQ(m.Parse(ModelText(Tree("-1", "0", "-1", "-1", "0", "-1e-50"))), "");
  const float row[3] = {0, 0, 0};
  // The only leaf becomes zero, so the margin is just the base margin 0.25.
  EXPECT_EQ(m.Margin(row), 0.25);
}

TEST(TTreeModelBuild, RefusesBadTreesAndSettingsFromCode) {
  TTreeModel m;
  // Reset takes the feature set, the feature count, the base margin and the names; the settings
  // are checked only when AddTree runs.
  m.Reset("melcomb-1", 2, 0.0, {"a", "b"});
  // The two extra default nodes give the split two children to point at, so only the threshold is
  // at fault.
  EXPECT_NE(m.AddTree({{0, kNaN, 1, 2, true, 0.0F}, {}, {}}).find("threshold is not finite"), std::string::npos);
  TNode leaf;
  leaf.value = std::numeric_limits<float>::infinity();
  EXPECT_NE(m.AddTree({leaf}).find("leaf value is not finite"), std::string::npos);
  EXPECT_NE(m.AddTree({{-2, 0.0F, 1, 2, true, 0.0F}, {}, {}}).find("feature -2"), std::string::npos);
  EXPECT_NE(m.AddTree({{2, 0.0F, 1, 2, true, 0.0F}, {}, {}}).find("feature 2"), std::string::npos);
  // None of the four refused trees was kept.
  EXPECT_TRUE(m.Empty());
  leaf.value = 1.0F;
  EXPECT_EQ(m.AddTree({leaf}), "");
  EXPECT_EQ(m.TreeCount(), 1U);

  // The mismatch between one name and two features is reported by the next AddTree, not by Reset.
  m.Reset("melcomb-1", 2, 0.0, {"a"});
  EXPECT_NE(m.AddTree({leaf}).find("1 feature names for 2 features"), std::string::npos);
  m.Reset("melcomb-1", 2, 1e300, {"a", "b"});
  EXPECT_NE(m.AddTree({leaf}).find("base margin"), std::string::npos);
  m.Reset("melcomb-1", 0, 0.0, {});
  EXPECT_NE(m.AddTree({leaf}).find("0 features"), std::string::npos);
  // A refusal at the settings stage also leaves no trees.
  EXPECT_TRUE(m.Empty());
}

// Tree 0: x0 < 0.5 (NaN right) ? 1 : (x2 < -1 (NaN left) ? 10 : 100); tree 1: x1 < 2 (NaN left) ? -0.5 : 0.75;
// base margin 0.25.
TEST(TTreeModelWalk, FollowsThresholdsAndMissingDirections) {
  TTreeModel m;
  // Tree 0 stores its inner split at index 2 and its leaves at 3 and 4; the second tree starts
  // after the comma.
  ASSERT_EQ(m.Parse(ModelText(
                Tree("0,-1,2,-1,-1", "0.5,0,-1,0,0", "1,-1,3,-1,-1", "2,-1,4,-1,-1", "0,0,1,0,0", "0,1,0,10,100") +
                "," + Tree("1,-1,-1", "2,0,0", "1,-1,-1", "2,-1,-1", "1,0,0", "0,-0.5,0.75"))),
            "");
  struct TCase {
    float x0, x1, x2;
    double margin;
  };
  const TCase cases[] = {
      {0.4F, 1.0F, 0.0F, 0.25 + 1 - 0.5},
      {0.5F, 1.0F, 0.0F, 0.25 + 100 - 0.5},   // equal to the threshold: right
      {0.6F, 2.0F, -1.0F, 0.25 + 100 + 0.75}, // both equal: right
      {0.6F, 3.0F, -1.5F, 0.25 + 10 + 0.75},
      {kNaN, kNaN, 5.0F, 0.25 + 100 - 0.5}, // NaN: right in the root of tree 0, left in tree 1
      {kNaN, 1.0F, kNaN, 0.25 + 10 - 0.5},
      {-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(), 0.0F, 0.25 + 1 + 0.75},
      {std::nextafter(0.5F, 0.0F), 0.0F, 0.0F, 0.25 + 1 - 0.5},
  };
  for (const TCase &c : cases) {
    const float row[3] = {c.x0, c.x1, c.x2};
    EXPECT_EQ(m.Margin(row), c.margin) << c.x0 << " " << c.x1 << " " << c.x2;
    // Predict is the logistic function of the margin, here checked to within 1e-15.
    EXPECT_NEAR(m.Predict(row), 1.0 / (1.0 + std::exp(-c.margin)), 1e-15);
  }
}

// Random valid trees: a node splits with some probability until a depth limit; nodes are stored in a shuffled
// order so that child indices run both ways.
std::vector<TNode> RandomTree(std::mt19937 &gen, std::size_t features, int maxDepth) {
  // Thresholds and leaf values come from [-2, 2); leaf values are then scaled by 0.1.
  std::uniform_real_distribution<float> u(-2.0F, 2.0F);
  std::vector<TNode> nodes(1);
  std::vector<int> depth(1, 0);
  // The loop bound grows as children are appended, so nodes are visited breadth-first until no new
  // nodes are added.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Below the depth limit a node splits three times in four; a leaf keeps its default fields
    // apart from its value.
    if (depth[i] < maxDepth && gen() % 4 != 0) {
      nodes[i].feature = static_cast<std::int32_t>(gen() % features);
      nodes[i].threshold = u(gen);
      nodes[i].defaultLeft = gen() % 2 == 0;
      // Children take the next two free indices before the vector grows, so at this stage every
      // child index is larger than its parent's.
      nodes[i].left = static_cast<std::int32_t>(nodes.size());
      nodes[i].right = static_cast<std::int32_t>(nodes.size() + 1);
      nodes.resize(nodes.size() + 2);
      depth.push_back(depth[i] + 1);
      depth.push_back(depth[i] + 1);
    } else {
      nodes[i].value = u(gen) * 0.1F;
    }
  }
  // Move every node but the root to a random place, renumbering the children.
  std::vector<std::int32_t> place(nodes.size());
  for (std::size_t i = 0; i < place.size(); ++i) {
    place[i] = static_cast<std::int32_t>(i);
  }
  // The root keeps index 0 because both Margin and DirectLeaf start there. place maps old index to
  // new: with place = {0, 2, 1}, the root's children 1 and 2 become 2 and 1, and node 1 moves to
  // slot 2.
  std::shuffle(place.begin() + 1, place.end(), gen);
  std::vector<TNode> moved(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    TNode n = nodes[i];
    if (n.feature != -1) {
      n.left = place[static_cast<std::size_t>(n.left)];
      n.right = place[static_cast<std::size_t>(n.right)];
    }
    moved[static_cast<std::size_t>(place[i])] = n;
  }
  return moved;
}

// The walk written out recursively over the trees as built, summed in float as the library does.
float DirectLeaf(const std::vector<TNode> &t, std::int32_t i, const float *row) {
  const TNode &n = t[static_cast<std::size_t>(i)];
  if (n.feature == -1) {
    return n.value;
  }
  const float x = row[n.feature];
  // A NaN follows defaultLeft; any other value goes left only when strictly below the threshold.
  const bool left = std::isnan(x) ? n.defaultLeft : x < n.threshold;
  return DirectLeaf(t, left ? n.left : n.right, row);
}

TEST(TTreeModelWalk, AgreesWithADirectWalkOfRandomTrees) {
  for (const std::size_t features : {1U, 7U, 40U}) {
    // Seeding with the feature count makes each of the three runs reproducible and different from
    // the others.
    std::mt19937 gen(static_cast<std::uint32_t>(features));
    TTreeModel m;
    m.Reset("melcomb-1", features, -0.375, std::vector<std::string>(features, "f"));
    std::vector<std::vector<TNode>> trees;
    for (int t = 0; t < 60; ++t) {
      trees.push_back(RandomTree(gen, features, 1 + t % 8));
      ASSERT_EQ(m.AddTree(trees.back()), "");
    }
    std::normal_distribution<float> normal(0.0F, 1.0F);
    std::vector<float> row(features);
    for (int r = 0; r < 500; ++r) {
      for (float &x : row) {
        // About one value in eight is NaN, so both missing-value directions get exercised.
        x = gen() % 8 == 0 ? kNaN : normal(gen);
      }
      // The sum starts from the base margin in float and adds the trees in insertion order, so the
      // exact comparison below passes only if Margin accumulates the same way.
      float sum = -0.375F;
      for (const auto &t : trees) {
        sum += DirectLeaf(t, 0, row.data());
      }
      ASSERT_EQ(m.Margin(row.data()), static_cast<double>(sum));
    }
  }
}

TEST(TTreeModelFile, RoundTripsBitForBit) {
  std::mt19937 gen(7);
  TTreeModel m;
  const auto base = std::bit_cast<double>(std::uint64_t{0x3FD5555555555555}); // 1/3 to the last bit
  // The names hold a quote, a backslash, escaped bytes and a tab, so writing them to the file
  // needs escaping.
  m.Reset("melcomb-1", 5, base, {"a", "b \"quoted\"", "c\\d", "\xc3\xa9t\xc3\xa9", "tab\t"});
  // Awkward floats: a subnormal, the extremes, negative zero, values with nine significant digits.
  const float awkward[] = {std::numeric_limits<float>::denorm_min(),
                           std::numeric_limits<float>::max(),
                           -std::numeric_limits<float>::max(),
                           -0.0F,
                           0.1F,
                           1.0F / 3.0F,
                           16777217.0F,
                           std::numeric_limits<float>::min()};
  for (int t = 0; t < 30; ++t) {
    std::vector<TNode> tree = RandomTree(gen, 5, 5);
    for (TNode &n : tree) {
      // One node value in three is drawn from the awkward list; the rest are random bit patterns
      // passed through a fixed mask.
      const float a = awkward[gen() % std::size(awkward)];
      (n.feature == -1 ? n.value : n.threshold) =
          gen() % 3 == 0 ? a : std::bit_cast<float>(static_cast<std::uint32_t>(gen() & 0xBE7FFFFFU));
    }
    ASSERT_EQ(m.AddTree(tree), "");
  }
  const std::string text = m.ToJson();
  // The text goes into a temporary file so that Load reads it from disk, not from memory.
  dtest::TTempFile file("tree_model_round_trip.json", text);
  TTreeModel back;
  ASSERT_EQ(back.Load(file.Path()), "");
  // Writing the loaded model out again must give the very same text.
  EXPECT_EQ(back.ToJson(), text);
  // The base margin is compared by its bits, so any rounding in writing or reading would show.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(back.BaseMargin()), std::bit_cast<std::uint64_t>(base));
  EXPECT_EQ(back.FeatureNames(), m.FeatureNames());
  EXPECT_EQ(back.NodeCount(), m.NodeCount());
  std::normal_distribution<float> normal(0.0F, 1.0F);
  for (int r = 0; r < 300; ++r) {
    float row[5];
    for (float &x : row) {
      x = gen() % 6 == 0 ? kNaN : normal(gen);
    }
    // Margins are compared by their bits across 300 rows, about one value in six of them NaN.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back.Margin(row)), std::bit_cast<std::uint64_t>(m.Margin(row)));
  }
}

TEST(TTreeModelFile, SaysWhenTheFileCannotBeOpened) {
  TTreeModel m;
  // A model is loaded first, so the checks below also show that a failed Load clears it.
  ASSERT_EQ(m.Parse(ModelText()), "");
  const auto missing = std::filesystem::temp_directory_path() / "ormelin_no_such_dir" / "trees.json";
  // Both a missing path and a directory give exactly "cannot be opened" and nothing more.
  EXPECT_EQ(m.Load(missing.string()), "cannot be opened");
  EXPECT_TRUE(m.Empty());
  EXPECT_EQ(m.Load(std::filesystem::temp_directory_path().string()), "cannot be opened");
  // The text is truncated after its first key, so the file opens but fails as JSON.
  dtest::TTempFile bad("tree_model_bad.json", R"({"format":"ormelin-trees")");
  EXPECT_NE(m.Load(bad.Path()).find("not JSON"), std::string::npos);
  EXPECT_TRUE(m.Empty());
}

} // namespace
