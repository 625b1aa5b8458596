// Tests of ormelin_replay: the replayer against a channel-by-channel computation with the station's own
// classes, the program's output lines (members, order, indices, trace), determinism, the block offset, the
// autocalibration mode, the second variant, and the refusal of bad recordings, settings and command lines.

#include "test_replay_support.h"

#include "detection/channel_detector.h"
#include "detection/gbt/mel_comb.h"
#include "detection/gbt/tree_model.h"
#include "engines/hybrid_steps.h"
#include "tools/replay/replayer.h"
#include "tools/replay/wav_blocks.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>

namespace {

using namespace replay_test;

// The border written into detect.json by PinnedSettings and given to THybridResults in the
// independent computation; every message line's "brd" must equal it exactly.
constexpr double kBorder = 0.05;

// SetDouble replaces the member's value with a double, so a key stored as an integer in the file
// becomes a double; the group and key are expected to exist already.
void SetDetect(rapidjson::Document &d, const char *group, const char *key, double value) {
  d[group][key].SetDouble(value);
}
// Integer counterpart of SetDetect; the refused-settings case uses it to set "NFFT" 1000 in the
// "pvcalk" group.
void SetDetectInt(rapidjson::Document &d, const char *group, const char *key, int value) {
  d[group][key].SetInt(value);
}

// Shipped settings with the border pinned, so the expectations do not follow a retrained file.
std::string PinnedSettings(const TTempDir &tmp, double border = kBorder, int outAvgLen = 8, int frameSize = 1024) {
  return MakeSettings(
      tmp,
      [border](rapidjson::Document &d) {
        // The classifier is forced to "histogram" too, so these tests run the histogram chain
        // unless a test selects "trees" itself.
        SetDetect(d, "detect", "border", border);
        d["detect"]["classifier"].SetString("histogram");
      },
      [outAvgLen, frameSize](rapidjson::Document &d) {
        // The second callback edits the direction settings: the autocalibration test passes
        // FrameSize 1000, which the hybrid mode refuses with a dir_def.json error, and the core
        // test passes OutAvgLen 1.
        d["OutAvgLen"].SetInt(outAvgLen);
        d["FrameSize"].SetInt(frameSize);
      });
}

// Full precision: the lines' numbers are the shortest texts that read back as the exact doubles.
rapidjson::Document Parse(const std::string &line) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(line.c_str());
  return doc;
}

// The part of a message line that the station's own text supplies: from "alert" on, with the opening brace.
std::string StationPart(const std::string &line) {
  // Example: for {"t":0.1,"sample":3750,"alert":0,...}, `at` is the comma before "alert",
  // substr(at + 1) starts at "alert", and the prefix gives {"alert":0,...}. That text is compared
  // with THybridResults::OnScores, so a line without "alert" yields "" and matches no station
  // text.
  const auto at = line.find(",\"alert\":");
  return at == std::string::npos ? std::string() : "{" + line.substr(at + 1);
}

// Trace lines carry "score" or "direction" instead, so "alert" alone tells a message from them.
bool IsMessage(const rapidjson::Document &d) { return d.IsObject() && d.HasMember("alert"); }

// ---- the replayer in-process ------------------------------------------------------------------------------

TEST(TWavBlockReader, DeliversUnscaledSamplesPerChannelInWholeBlocks) {
  TTempDir tmp("reader");
  // The reader's tests below show a block is 400 samples, so this is 857 frames: two whole blocks
  // and a 57-frame tail.
  const std::size_t frames = 2 * replay::kBlockSamples + 57;
  std::vector<std::vector<double>> ch(4, std::vector<double>(frames));
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t c = 0; c < 4; ++c) {
      // Values run from -350 to 349, all integers that 16-bit PCM holds exactly, so the exact
      // comparisons below do not depend on rounding.
      ch[c][i] = static_cast<double>(static_cast<int>(c * 1000 + i) % 700 - 350);
    }
  }
  // The two extremes show the samples come back unscaled: -32768 sits in the first block and is
  // read after reopening, 32767 at frame 401 is index 1 of the second block.
  ch[0][5] = -32768.0;
  ch[3][401] = 32767.0;
  WriteSound(tmp.Path("r.wav"), kRate, ch);

  replay::TWavBlockReader reader;
  std::string error;
  ASSERT_TRUE(reader.Open(tmp.Path("r.wav"), error)) << error;
  EXPECT_EQ(reader.WholeBlocks(), 2);
  // Skipping one block makes the next read start at frame 400, which is why the expectation
  // indexes ch[c][400 + i].
  ASSERT_TRUE(reader.SkipBlocks(1, error)) << error;
  replay::TBlock block;
  ASSERT_TRUE(reader.ReadBlock(block));
  for (std::size_t c = 0; c < 4; ++c) {
    ASSERT_EQ(block[c].size(), 400U);
    for (std::size_t i = 0; i < 400; ++i) {
      ASSERT_EQ(block[c][i], ch[c][400 + i]) << "channel " << c << " sample " << i;
    }
  }
  EXPECT_EQ(block[3][1], 32767.0);
  // Running out of whole blocks is not an error, which the empty Error() below confirms.
  EXPECT_FALSE(reader.ReadBlock(block)) << "the 57-sample tail is not a block";
  EXPECT_TRUE(reader.Error().empty());

  // Opening again starts over at frame 0, so the first block holds the -32768 at frame 5.
  ASSERT_TRUE(reader.Open(tmp.Path("r.wav"), error));
  ASSERT_TRUE(reader.ReadBlock(block));
  EXPECT_EQ(block[0][5], -32768.0);
}

// A channel chain's score together with the file sample index at which it was produced.
struct TScoreAt {
  std::int64_t sample;
  double score;
};

// The replayer's messages equal what the station's classes give when each part runs on its own over the
// whole recording: every channel chain alone, records formed from the n-th score of each channel (completed
// by the latest of them), the direction half alone, and each record carrying the last average at or before
// its sample. OutAvgLen 1 makes averages so frequent that some complete on a record's very sample.
TEST(TReplayer, MatchesChannelByChannelComputation) {
  TTempDir tmp("core");
  const std::string dir = PinnedSettings(tmp, kBorder, 1);
  const auto channels = SyntheticChannels(static_cast<std::size_t>(kRate) * 3 + 250, 7);
  WriteSound(tmp.Path("s.wav"), kRate, channels);

  replay::TReplaySettings s;
  ASSERT_EQ(replay::LoadSettings(dir, false, s), "");
  replay::TWavBlockReader reader;
  std::string error;
  ASSERT_TRUE(reader.Open(tmp.Path("s.wav"), error)) << error;
  // The independent computation uses only these samples, because the replayer never sees the tail
  // that does not fill a block.
  const std::size_t whole = static_cast<std::size_t>(reader.WholeBlocks()) * replay::kBlockSamples;

  std::string out;
  {
    replay::TReplayer replayer(s, false, false, kRate);
    replay::TBlock block;
    for (std::int64_t b = 0; reader.ReadBlock(block); ++b) {
      // b * kBlockSamples is the file index of the block's first sample; the replayer appends its
      // lines to `out`.
      replayer.ProcessBlock(block, b * replay::kBlockSamples, out);
    }
    // Without direction averages the direction part of the comparison would test nothing.
    EXPECT_GT(replayer.Directions(), 0);
  }

  // Independent computation.
  std::vector<std::vector<TScoreAt>> scores(4);
  for (std::size_t c = 0; c < 4; ++c) {
    // A fresh chain per channel keeps the channels' state apart; PushSample reports true when
    // sample i completed a score.
    const auto chain = replay::MakeChannelChain(s, false);
    for (std::size_t i = 0; i < whole; ++i) {
      double score = 0.0;
      if (chain->PushSample(channels[c][i], score)) {
        scores[c].push_back({static_cast<std::int64_t>(i), score});
      }
    }
  }
  std::vector<std::pair<std::int64_t, double>> directions;
  {
    TDirectionHalf half(s.DirDef);
    std::array<std::vector<double>, 4> block;
    for (std::size_t first = 0; first < whole; first += replay::kBlockSamples) {
      for (std::size_t c = 0; c < 4; ++c) {
        block[c].assign(channels[c].begin() + static_cast<std::ptrdiff_t>(first),
                        channels[c].begin() + static_cast<std::ptrdiff_t>(first + replay::kBlockSamples));
      }
      // The callback's index is relative to the block, so adding `first` turns it into a file
      // sample index.
      half.ProcessBlock(block[0], block[1], block[2], block[3],
                        [&](int i, double deg) { directions.emplace_back(static_cast<std::int64_t>(first) + i, deg); });
    }
  }
  THybridResults results(kBorder);
  std::vector<std::pair<std::int64_t, std::string>> expected;
  std::size_t nextDirection = 0;
  int coincident = 0;
  // Records stop at the shortest channel; the n-th record takes the n-th score of each channel and
  // the latest of their four samples, e.g. scores at 3999, 4000, 3999 and 3999 make a record at
  // 4000.
  const std::size_t records = std::min({scores[0].size(), scores[1].size(), scores[2].size(), scores[3].size()});
  for (std::size_t n = 0; n < records; ++n) {
    std::int64_t sample = 0;
    std::array<double, 4> q{};
    for (std::size_t c = 0; c < 4; ++c) {
      sample = std::max(sample, scores[c][n].sample);
      q[c] = scores[c][n].score;
    }
    // Every direction at or before the record's sample is applied before OnScores, so one
    // completing on the very sample counts; `coincident` counts those so the check below can
    // require the case to occur.
    for (; nextDirection < directions.size() && directions[nextDirection].first <= sample; ++nextDirection) {
      coincident += directions[nextDirection].first == sample ? 1 : 0;
      results.SetDirection(directions[nextDirection].second);
    }
    expected.emplace_back(sample, results.OnScores(q));
  }
  ASSERT_GE(expected.size(), 5U);
  EXPECT_GT(coincident, 0) << "no direction average completed on a record's own sample; the case is untested";

  const auto lines = Lines(out);
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const auto doc = Parse(lines[k]);
    ASSERT_TRUE(IsMessage(doc)) << lines[k];
    EXPECT_EQ(doc["sample"].GetInt64(), expected[k].first) << "message " << k;
    // t is sample / kRate as a double division, and the exact equality relies on the
    // full-precision parse.
    EXPECT_EQ(doc["t"].GetDouble(), static_cast<double>(expected[k].first) / kRate) << "message " << k;
    EXPECT_EQ(StationPart(lines[k]), expected[k].second) << "message " << k;
  }
}

// ---- the program ------------------------------------------------------------------------------------------

class ReplayProgram : public ::testing::Test {
protected:
  // Each fixture gets its own temporary directory, so runs do not see each other's files.
  ReplayProgram() : tmp_("prog") {}

  // A synthetic recording of `seconds` (plus a tail shorter than a block) and pinned settings.
  void SetUp() override {
    settings_ = PinnedSettings(tmp_);
    // Seed-like argument 3 and this length are repeated by the tree and offset tests so they
    // rebuild the very same samples; the 123 extra frames are the tail named in the summary line.
    WriteSound(Wav(), kRate, SyntheticChannels(static_cast<std::size_t>(kRate * 4) + 123, 3));
  }
  std::string Wav() const { return tmp_.Path("rec.wav"); }

  TTempDir tmp_;
  std::string settings_;
};

TEST_F(ReplayProgram, PrintsMessageLinesWithTimeAndSampleInFront) {
  const TRun r = RunProgram(tmp_, kReplayProgram, {settings_, Wav()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_GE(lines.size(), 10U);
  // Member order is checked, not only presence: t and sample come before the station's own
  // members.
  const std::vector<std::string> order = {"t", "sample", "alert", "brd", "dots", "dirs"};
  std::int64_t previous = -1;
  for (const std::string &line : lines) {
    const auto doc = Parse(line);
    ASSERT_EQ(MemberNames(doc), order) << line;
    const std::int64_t sample = doc["sample"].GetInt64();
    // Strictly increasing: two messages never share a sample.
    EXPECT_GT(sample, previous) << line;
    // Fewer than 4 * kRate samples means no message comes from the 123-frame tail.
    EXPECT_LT(sample, 4 * kRate) << "the tail after the last whole block is not replayed";
    previous = sample;
    EXPECT_EQ(doc["t"].GetDouble(), static_cast<double>(sample) / kRate) << line;
    EXPECT_EQ(doc["brd"].GetDouble(), kBorder);
    EXPECT_EQ(doc["dots"].Size(), 4U);
    ASSERT_EQ(doc["dirs"].Size(), 2U);
    EXPECT_EQ(doc["dirs"][1].GetDouble(), 45.0);
    EXPECT_GE(doc["alert"].GetInt(), 0);
    EXPECT_LE(doc["alert"].GetInt(), 2);
  }
  // One summary line: the speed, and the samples that did not fill a block.
  const auto err = Lines(r.err);
  // stdout holds only message lines; everything else goes to this single stderr line.
  ASSERT_EQ(err.size(), 1U) << r.err;
  EXPECT_NE(err[0].find("x real time"), std::string::npos) << err[0];
  EXPECT_NE(err[0].find("the last 123 samples"), std::string::npos) << err[0];
}

TEST_F(ReplayProgram, TraceAddsScoresAndDirectionsInSampleOrder) {
  // The run without --trace is the reference for the last check: tracing must only add lines.
  const TRun plain = RunProgram(tmp_, kReplayProgram, {settings_, Wav()});
  const TRun r = RunProgram(tmp_, kReplayProgram, {"--trace", settings_, Wav()});
  ASSERT_EQ(r.status, 0) << r.err;

  std::string messagesOnly;
  // -1 marks a channel with no score yet, so a message before every channel has scored would fail
  // the "dots" check.
  std::array<double, 4> latest{-1, -1, -1, -1};
  std::array<std::int64_t, 4> latestAt{-1, -1, -1, -1};
  double lastDirection = 0.0;
  std::int64_t previous = -1;
  int scoreLines = 0;
  int directionLines = 0;
  for (const std::string &line : Lines(r.out)) {
    const auto doc = Parse(line);
    ASSERT_TRUE(doc.IsObject()) << line;
    const std::int64_t sample = doc["sample"].GetInt64();
    // Not strictly increasing: a score line and the message it completes share one sample.
    EXPECT_GE(sample, previous) << "lines out of sample order: " << line;
    previous = sample;
    const auto names = MemberNames(doc);
    // Score lines have exactly the members score, channel, sample, in that order; direction lines
    // have direction, sample.
    if (names == std::vector<std::string>{"score", "channel", "sample"}) {
      const int c = doc["channel"].GetInt();
      ASSERT_TRUE(c >= 0 && c < 4) << line;
      latest[static_cast<std::size_t>(c)] = doc["score"].GetDouble();
      latestAt[static_cast<std::size_t>(c)] = sample;
      ++scoreLines;
    } else if (names == std::vector<std::string>{"direction", "sample"}) {
      lastDirection = doc["direction"].GetDouble();
      ++directionLines;
    } else {
      ASSERT_TRUE(IsMessage(doc)) << line;
      messagesOnly += line + "\n";
      // The record holds the latest score of every channel, the last of which arrived at the message's sample,
      // and the latest direction average printed before it.
      for (std::size_t c = 0; c < 4; ++c) {
        EXPECT_EQ(doc["dots"][static_cast<rapidjson::SizeType>(c)].GetDouble(), latest[c]) << line;
      }
      // The newest of the four latest scores arrived at the message's sample, so the message is
      // printed once the last channel has scored.
      EXPECT_EQ(*std::max_element(latestAt.begin(), latestAt.end()), sample) << line;
      // Before any direction line lastDirection stays 0.0, so an early message is expected to
      // carry 0 there.
      EXPECT_EQ(doc["dirs"][0].GetDouble(), lastDirection) << line;
    }
  }
  EXPECT_GT(directionLines, 10);
  EXPECT_EQ(scoreLines % 4, 0);
  // Each message line is re-joined with "\n", so the plain output must end every line with a
  // single newline.
  EXPECT_EQ(messagesOnly, plain.out) << "--trace must only add lines";
}

// With "classifier" "trees" the replay runs the tree chain: its score lines are the chain's scores, channel by
// channel, and a broken model is refused with one line.
TEST_F(ReplayProgram, RunsTheTreeClassifierDetectJsonSelects) {
  gbt::TTreeModel model;
  const std::size_t n = gbt::TMelCombFeatures::FeatureCount();
  model.Reset(gbt::kFeatureSetName, n, 0.1, gbt::TMelCombFeatures::FeatureNames());
  using N = gbt::TTreeModel::TNode;
  // Two small trees, each a root with leaves at indices 1 and 2 whose feature and children are -1;
  // the first root splits on feature 1, the second on the last feature, n - 1.
  ASSERT_EQ(
      model.AddTree({N{1, 0.0F, 1, 2, true, 0.0F}, N{-1, 0.0F, -1, -1, true, -1.0F}, N{-1, 0.0F, -1, -1, true, 1.5F}}),
      "");
  ASSERT_EQ(model.AddTree({N{static_cast<std::int32_t>(n - 1), 1.0F, 1, 2, false, 0.0F},
                           N{-1, 0.0F, -1, -1, true, 0.5F}, N{-1, 0.0F, -1, -1, true, -0.25F}}),
            "");
  // The model file is written first because the settings below name it by its full path.
  std::ofstream(tmp_.Path("model.json")) << model.ToJson();
  const std::string modelPath = tmp_.Path("model.json");
  const std::string dir = MakeSettings(tmp_, [&](rapidjson::Document &d) {
    d["detect"]["classifier"].SetString("trees");
    // SetString with the allocator copies the text; without it rapidjson keeps only a pointer,
    // which would dangle once the local string goes, unlike the string literals used elsewhere.
    d["detect"]["trees_fname"].SetString(modelPath.c_str(), d.GetAllocator());
    SetDetect(d, "detect", "border", 0.5);
  });
  const TRun r = RunProgram(tmp_, kReplayProgram, {"--trace", dir, Wav()});
  ASSERT_EQ(r.status, 0) << r.err;

  replay::TReplaySettings s;
  ASSERT_EQ(replay::LoadSettings(dir, false, s), "");
  ASSERT_TRUE(s.Detect.UsesTrees());
  // Same length and argument as SetUp, so these are the samples of the recording that was
  // replayed.
  const auto channels = SyntheticChannels(static_cast<std::size_t>(kRate * 4) + 123, 3);
  std::array<std::vector<double>, 4> want;
  for (std::size_t c = 0; c < 4; ++c) {
    const auto chain = replay::MakeChannelChain(s, false);
    ASSERT_TRUE(chain->UsesTrees());
    // Only whole blocks are pushed, matching what the program replays.
    chain->PushSamples(channels[c].data(), channels[c].size() / replay::kBlockSamples * replay::kBlockSamples,
                       [&](double score) { want[c].push_back(score); });
  }
  std::array<std::vector<double>, 4> got;
  for (const std::string &line : Lines(r.out)) {
    const auto doc = Parse(line);
    if (doc.HasMember("score")) {
      got[static_cast<std::size_t>(doc["channel"].GetInt())].push_back(doc["score"].GetDouble());
    }
  }
  for (std::size_t c = 0; c < 4; ++c) {
    EXPECT_FALSE(want[c].empty());
    EXPECT_EQ(got[c], want[c]) << "channel " << c;
  }

  // Rewriting the file with a document that has only a format and a version must make the run fail
  // with status 1 and one line naming the path.
  std::ofstream(modelPath) << "{\"format\":\"ormelin-trees\",\"version\":2}";
  const TRun bad = RunProgram(tmp_, kReplayProgram, {dir, Wav()});
  EXPECT_EQ(bad.status, 1);
  const auto err = Lines(bad.err);
  ASSERT_EQ(err.size(), 1U) << bad.err;
  EXPECT_NE(err[0].find(modelPath + ": tree model"), std::string::npos) << err[0];
}

TEST_F(ReplayProgram, TwoRunsAreIdentical) {
  // The option after both paths is accepted as well; the two traced outputs must match byte for
  // byte.
  const TRun a = RunProgram(tmp_, kReplayProgram, {settings_, Wav(), "--trace"});
  const TRun b = RunProgram(tmp_, kReplayProgram, {settings_, Wav(), "--trace"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_FALSE(a.out.empty());
  EXPECT_EQ(a.out, b.out);
}

// Skipping k blocks is the same as replaying a copy without them, with sample indices still counted from the
// start of the file.
TEST_F(ReplayProgram, OffsetSkipsWholeBlocksAndKeepsFileIndices) {
  constexpr std::ptrdiff_t kSkip = 37;
  auto channels = SyntheticChannels(static_cast<std::size_t>(kRate * 4) + 123, 3);
  for (auto &c : channels) {
    // Removes 37 * 400 = 14800 frames from the start of every channel, exactly the samples the
    // offset skips.
    c.erase(c.begin(), c.begin() + kSkip * replay::kBlockSamples);
  }
  WriteSound(tmp_.Path("cut.wav"), kRate, channels);

  const TRun skipped = RunProgram(tmp_, kReplayProgram, {settings_, Wav(), "--offset-blocks", std::to_string(kSkip)});
  const TRun cut = RunProgram(tmp_, kReplayProgram, {settings_, tmp_.Path("cut.wav")});
  ASSERT_EQ(skipped.status, 0) << skipped.err;
  ASSERT_EQ(cut.status, 0) << cut.err;
  const auto a = Lines(skipped.out);
  const auto b = Lines(cut.out);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  for (std::size_t k = 0; k < a.size(); ++k) {
    // The skipped run counts from the file's start, so each sample is the cut copy's index plus
    // 14800, while the station text is the same.
    EXPECT_EQ(Parse(a[k])["sample"].GetInt64(), Parse(b[k])["sample"].GetInt64() + kSkip * replay::kBlockSamples);
    EXPECT_EQ(StationPart(a[k]), StationPart(b[k]));
  }
  // The equals form of the option is the same option.
  const TRun equals = RunProgram(tmp_, kReplayProgram, {settings_, Wav(), "--offset-blocks=" + std::to_string(kSkip)});
  EXPECT_EQ(equals.out, skipped.out);
}

// With ascending bin indices the dense table of the second variant scores exactly like the sorted search.
TEST_F(ReplayProgram, SecondVariantGivesTheSameMessagesAndSaysWhichLookup) {
  const TRun one = RunProgram(tmp_, kReplayProgram, {settings_, Wav()});
  const TRun two = RunProgram(tmp_, kReplay2Program, {settings_, Wav()});
  ASSERT_EQ(two.status, 0) << two.err;
  // Both lookups must print identical message lines for the fixture's recording.
  EXPECT_EQ(one.out, two.out);

  const TRun help1 = RunProgram(tmp_, kReplayProgram, {"--help"});
  // The short and long help options both exit 0 and print to stdout, each naming its lookup
  // method.
  const TRun help2 = RunProgram(tmp_, kReplay2Program, {"-h"});
  EXPECT_EQ(help1.status, 0);
  EXPECT_NE(help1.out.find("sorted index search"), std::string::npos) << help1.out;
  EXPECT_NE(help2.out.find("dense table"), std::string::npos) << help2.out;
}

// Autocalibration (negative border): "brd" is 1.05 x the largest score so far, "alert" -2, "dirs" [0,45], no
// direction finding at all, so direction settings the hybrid mode refuses do not matter.
TEST_F(ReplayProgram, AutocalibrationReportsTheRunningMaximum) {
  // Settings go in their own directory, separate from the fixture's.
  TTempDir other("autocal");
  // A negative border selects autocalibration, and FrameSize 1000 is the direction setting the
  // refused-direction case shows failing in hybrid mode.
  const std::string dir = PinnedSettings(other, -1.0, 8, 1000);
  const TRun r = RunProgram(tmp_, kReplayProgram, {dir, Wav(), "--trace"});
  ASSERT_EQ(r.status, 0) << r.err;
  double maxScore = 0.0;
  int messages = 0;
  for (const std::string &line : Lines(r.out)) {
    const auto doc = Parse(line);
    // No direction line may appear at all: direction finding does not run.
    ASSERT_FALSE(doc.HasMember("direction")) << line;
    if (doc.HasMember("score")) {
      maxScore = std::max(maxScore, doc["score"].GetDouble());
      continue;
    }
    ++messages;
    EXPECT_EQ(doc["alert"].GetInt(), -2);
    // maxScore covers the score lines printed before this message, including those on its own
    // sample; it starts at 0, so a message before any score expects "brd" 0.
    EXPECT_EQ(doc["brd"].GetDouble(), 1.05 * maxScore) << line;
    EXPECT_EQ(doc["dirs"][0].GetDouble(), 0.0);
    EXPECT_EQ(doc["dirs"][1].GetDouble(), 45.0);
  }
  EXPECT_GE(messages, 10);
}

// Silence gives the direction finder nothing to measure: its averages are not numbers. They are printed as
// null, as the station's messages do, so every line still parses.
TEST_F(ReplayProgram, SilenceGivesNullDirectionsInValidLines) {
  WriteSound(tmp_.Path("silence.wav"), kRate,
             std::vector<std::vector<double>>(4, std::vector<double>(std::size_t{2} * kRate)));
  const TRun r = RunProgram(tmp_, kReplayProgram, {settings_, tmp_.Path("silence.wav"), "--trace"});
  ASSERT_EQ(r.status, 0) << r.err;
  int messages = 0;
  for (const std::string &line : Lines(r.out)) {
    const auto doc = Parse(line);
    ASSERT_TRUE(doc.IsObject()) << line;
    if (doc.HasMember("direction")) {
      EXPECT_TRUE(doc["direction"].IsNull()) << line;
    } else if (IsMessage(doc)) {
      ++messages;
      // Silence never raises an alert.
      EXPECT_EQ(doc["alert"].GetInt(), 0) << line;
      EXPECT_TRUE(doc["dirs"][0].IsNull()) << line;
    }
  }
  // At least two messages, so the null check covers more than one record.
  EXPECT_GE(messages, 2);
}

struct TBadCase {
  std::string name;
  // Builds the command line from the case's temporary directory, the fixture's settings and
  // recording; it may first write files into that directory.
  std::function<std::vector<std::string>(const TTempDir &, const std::string &settings, const std::string &wav)> args;
  std::string says; // a piece of the one error line
};

TEST_F(ReplayProgram, RefusesBadRecordingsAndSettingsWithOneLine) {
  const std::vector<TBadCase> cases = {
      {"missing recording",
       [](const TTempDir &t, const std::string &s, const std::string &) {
         return std::vector<std::string>{s, t.Path("absent.wav")};
       },
       "cannot open"},
      {"not a sound file",
       [](const TTempDir &t, const std::string &s, const std::string &) {
         // Begins with RIFF but holds no wave data, so it is refused like a missing file.
         WriteText(t.Path("text.wav"), "RIFF but not really\n");
         return std::vector<std::string>{s, t.Path("text.wav")};
       },
       "cannot open"},
      {"two channels",
       [](const TTempDir &t, const std::string &s, const std::string &) {
         WriteSound(t.Path("stereo.wav"), kRate, std::vector<std::vector<double>>(2, std::vector<double>(4000)));
         return std::vector<std::string>{s, t.Path("stereo.wav")};
       },
       "has 2 channel(s)"},
      {"24-bit samples",
       [](const TTempDir &t, const std::string &s, const std::string &) {
         WriteSound(t.Path("p24.wav"), kRate, std::vector<std::vector<double>>(4, std::vector<double>(4000)),
                    SF_FORMAT_WAV | SF_FORMAT_PCM_24);
         return std::vector<std::string>{s, t.Path("p24.wav")};
       },
       "not 16-bit PCM"},
      {"float samples",
       [](const TTempDir &t, const std::string &s, const std::string &) {
         WriteSound(t.Path("f.wav"), kRate, std::vector<std::vector<double>>(4, std::vector<double>(4000)),
                    SF_FORMAT_WAV | SF_FORMAT_FLOAT);
         return std::vector<std::string>{s, t.Path("f.wav")};
       },
       "not 16-bit PCM"},
      {"other sample rate",
       [](const TTempDir &t, const std::string &s, const std::string &) {
         // The message quotes the rate from the settings the recording is checked against.
         WriteSound(t.Path("48k.wav"), 48000, std::vector<std::vector<double>>(4, std::vector<double>(4000)));
         return std::vector<std::string>{s, t.Path("48k.wav")};
       },
       "differs from \"F_Smp\" 37500"},
      {"less than a block",
       [](const TTempDir &t, const std::string &s, const std::string &) {
         // One frame short of a 400-sample block, so nothing whole can be read.
         WriteSound(t.Path("short.wav"), kRate, std::vector<std::vector<double>>(4, std::vector<double>(399)));
         return std::vector<std::string>{s, t.Path("short.wav")};
       },
       "less than one block"},
      {"offset past the end",
       [](const TTempDir &, const std::string &s, const std::string &w) {
         // Skipping 375 blocks reaches the end of the fixture's whole blocks, so nothing is left
         // to replay.
         return std::vector<std::string>{s, w, "--offset-blocks", "375"};
       },
       "leaves nothing to replay"},
      {"no settings files",
       [](const TTempDir &t, const std::string &, const std::string &w) {
         // The case's fresh directory has no settings files, so the first one looked for,
         // detect.json, is missing.
         return std::vector<std::string>{t.Path(), w};
       },
       "detect.json: cannot be opened"},
      {"refused feature settings",
       [](const TTempDir &t, const std::string &, const std::string &w) {
         return std::vector<std::string>{
             MakeSettings(t, [](rapidjson::Document &d) { SetDetectInt(d, "pvcalk", "NFFT", 1000); }), w};
       },
       "\"NFFT\""},
      {"missing training file",
       [](const TTempDir &t, const std::string &, const std::string &w) {
         return std::vector<std::string>{MakeSettings(t,
                                                      [](rapidjson::Document &d) {
                                                        d["detect"]["classifier"].SetString("histogram");
                                                        // The training file is named relative to the
                                                        // settings and does not exist.
                                                        d["detect"]["js_train_fname"].SetString("absent_train.json");
                                                      }),
                                         w};
       },
       "training file cannot be opened"},
      {"missing tree model",
       [](const TTempDir &t, const std::string &, const std::string &w) {
         return std::vector<std::string>{MakeSettings(t,
                                                      [](rapidjson::Document &d) {
                                                        d["detect"]["classifier"].SetString("trees");
                                                        // The missing model's name appears in the message as
                                                        // written in the settings.
                                                        d["detect"]["trees_fname"].SetString("absent_trees.json");
                                                      }),
                                         w};
       },
       "absent_trees.json: tree model cannot be opened"},
      {"unknown classifier",
       [](const TTempDir &t, const std::string &, const std::string &w) {
         return std::vector<std::string>{
             MakeSettings(t, [](rapidjson::Document &d) { d["detect"]["classifier"].SetString("forest"); }), w};
       },
       "\"classifier\" \"forest\" must be"},
      {"refused direction settings",
       [](const TTempDir &t, const std::string &, const std::string &w) {
         return std::vector<std::string>{
             MakeSettings(t, {}, [](rapidjson::Document &d) { d["FrameSize"].SetInt(1000); }), w};
       },
       "dir_def.json: "},
  };
  for (const TBadCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case keeps files written by one case away from the next.
    TTempDir t("bad");
    const TRun r = RunProgram(t, kReplayProgram, c.args(t, settings_, Wav()));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    const auto err = Lines(r.err);
    ASSERT_EQ(err.size(), 1U) << r.err;
    // rfind with start 0 only matches at position 0, so this checks that the line starts with the
    // program's name.
    EXPECT_EQ(err[0].rfind("ormelin_replay: ", 0), 0U) << err[0];
    EXPECT_NE(err[0].find(c.says), std::string::npos) << err[0];
  }
}

TEST_F(ReplayProgram, RejectsBadCommandLinesWithUsageStatus) {
  // Status 2 is for usage errors: no arguments, settings alone, an extra path, an unknown option,
  // a missing offset, a negative offset and one with trailing characters.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {settings_},
      {settings_, Wav(), "extra"},
      {settings_, Wav(), "--speed"},
      {settings_, Wav(), "--offset-blocks"},
      {settings_, Wav(), "--offset-blocks", "-1"},
      {settings_, Wav(), "--offset-blocks", "3x"},
  };
  for (const auto &args : cases) {
    const TRun r = RunProgram(tmp_, kReplayProgram, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(Lines(r.err).size(), 1U) << r.err;
  }
}

// A directory named without its trailing separator is the same directory.
TEST_F(ReplayProgram, AcceptsSettingsDirectoryWithoutTrailingSeparator) {
  const TRun with = RunProgram(tmp_, kReplayProgram, {settings_, Wav()});
  // The settings directory's path ends in a separator; dropping its last character gives the bare
  // name.
  const TRun without = RunProgram(tmp_, kReplayProgram, {settings_.substr(0, settings_.size() - 1), Wav()});
  ASSERT_EQ(without.status, 0) << without.err;
  EXPECT_EQ(with.out, without.out);
}

} // namespace
