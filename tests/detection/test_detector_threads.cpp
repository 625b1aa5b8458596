// Detector threads and the four-channel detector set against a fake sample source: block order, score
// ring, stop semantics, records of four, failures reported without ending the process.

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "detection/channel_detector.h"
#include "detection/dtc_v2/detector.h"
#include "detection/dtc_v2/variant.h"
#include "detection/single_detector.h"
#include "detection/x4_detectors.h"
#include "detection_test_support.h"

namespace {

using detection::TDetectConfig;
using namespace std::chrono_literals;

// Serves the k-th read of channel c from samples [400 k, 400 k + 400) of that channel's signal, whatever
// block index is asked for, once the test has released at least k + 1 blocks. Stopping it makes every
// read return at once (zeros), as a stopped array client would.
class TFakeSource : public TAbstractSamplesSrc {
public:
  // Takes the four per-channel signals by value; blocks is what BlocksCount reports, and the index
  // the detector asks for wraps at this count, as the first test checks.
  TFakeSource(int blocks, std::array<std::vector<double>, 4> signals) : blocks_(blocks), signals_(std::move(signals)) {}
  TFakeSource(const TFakeSource &) = delete;
  TFakeSource &operator=(const TFakeSource &) = delete;
  ~TFakeSource() = default;

  // Ignores the block index and never blocks: each of the four vectors becomes 400 zeros.
  void ReadAllCH(std::vector<double> &a, std::vector<double> &b, std::vector<double> &c, std::vector<double> &d,
                 int) override {
    for (auto *v : {&a, &b, &c, &d}) {
      v->assign(400, 0.0);
    }
  }
  // Leaves the vectors untouched and reports no data.
  bool NonBlockReadAllCH(std::vector<double> &, std::vector<double> &, std::vector<double> &, std::vector<double> &,
                         int) override {
    return false;
  }
  void ReadSelectedSignalsBS400(std::vector<double> &v, int index, int channel) override {
    std::unique_lock lock(mu_);
    // The attempt is counted and announced before the wait, so WaitAttempts sees a thread that has
    // entered this read even while it stays blocked in it.
    ++attempts_[channel];
    cv_.notify_all();
    // k is this channel's read ordinal, fixed before waiting: read k passes only once released_
    // exceeds k, e.g. after Release(2) reads 0 and 1 pass and read 2 blocks.
    const int k = reads_[channel];
    cv_.wait(lock, [&] { return stopped_ || k < released_; });
    ++reads_[channel];
    // The index is recorded only after the wait, so Indices lists reads that got past the gate,
    // including one that then throws.
    indices_[channel].push_back(index);
    // The throw comes after reads_ advanced, so a failing read still uses up its released block.
    if (channel == throwOn_) {
      throw std::runtime_error("link lost");
    }
    v.assign(400, 0.0);
    const auto &s = signals_[channel];
    // Read k copies samples 400 k .. 400 k + 399, e.g. k = 2 gives 800 .. 1199; past the signal's
    // end it leaves zeros, and once stopped the copy ends with the rest left zero.
    for (std::size_t i = 0; i < 400 && !stopped_; ++i) {
      const std::size_t at = static_cast<std::size_t>(k) * 400 + i;
      v[i] = at < s.size() ? s[at] : 0.0;
    }
  }
  int BlocksCount() override { return blocks_; }
  bool Start() override { return true; }

  // Sets an absolute count shared by all channels, not an increment: Release(3) after Release(2)
  // lets each channel make exactly one more read.
  void Release(int blocks) {
    std::lock_guard lock(mu_);
    released_ = blocks;
    cv_.notify_all();
  }
  // Stopping is permanent; notify_all wakes every blocked read and every WaitAttempts caller.
  void StopSource() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // Affects reads that pass the gate after it is set; nothing passes before the first Release, so
  // setting it before releasing covers the channel's first read.
  void ThrowOn(int channel) {
    std::lock_guard lock(mu_);
    throwOn_ = channel;
  }
  // Waits until `channel` has entered its read `n` times (so it finished every earlier block).
  bool WaitAttempts(int channel, int n, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    // Returns false if the count is not reached within limit, which the tests turn into an
    // assertion failure instead of a hang.
    return cv_.wait_for(lock, limit, [&] { return attempts_[channel] >= n; });
  }
  int Attempts(int channel) {
    std::lock_guard lock(mu_);
    return attempts_[channel];
  }
  std::vector<int> Indices(int channel) {
    std::lock_guard lock(mu_);
    return indices_[channel];
  }

private:
  const int blocks_;
  const std::array<std::vector<double>, 4> signals_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Number of blocks released so far, compared with each channel's own reads_ count.
  int released_ = 0;
  bool stopped_ = false;
  int throwOn_ = -1;
  // attempts_ counts entries into the read, reads_ counts reads that got past the gate; they
  // differ by one while a channel is blocked.
  std::array<int, 4> attempts_{};
  std::array<int, 4> reads_{};
  std::array<std::vector<int>, 4> indices_;
};

// Stops the source when a test ends, before the detectors are joined, so no thread stays blocked.
struct TStopOnExit {
  TFakeSource &src;
  ~TStopOnExit() { src.StopSource(); }
};

// The scores the chain must publish, from the processor and the classifier driven directly.
std::vector<double> ChainScores(const TDetectConfig &c, const dtc_v2::TTrainingRes &t, const std::vector<double> &x,
                                std::size_t samples) {
  // Takes the first samples values of the signal and pads with zeros when it is shorter, as the
  // fake source serves zeros past a signal's end.
  std::vector<double> head(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(std::min(samples, x.size())));
  head.resize(samples, 0.0);
  dtc_v2::TDetector classifier(c, t, false);
  std::vector<double> out;
  for (auto &v : dtest::FeaturesOf(c, head)) {
    dtc_v2::TResRecord r;
    // Only a feature vector for which proc_one_pvector returns true yields a score, so out can be
    // shorter than the feature list.
    if (classifier.proc_one_pvector(v, r)) {
      out.push_back(r.score);
    }
  }
  return out;
}

class DetectorThreadsTest : public testing::Test {
protected:
  void SetUp() override {
    config_ = dtest::SmallConfig();
    for (int ch = 0; ch < 4; ++ch) {
      // 60 blocks per channel, each at its own frequency (700, 850, 1000, 1150) and noise seed, so
      // a score mixed up between channels shows.
      signals_[ch] = dtest::HarmonicPlusNoise(400 * 60UL, 700.0 + 150.0 * ch, 2000.0, 500.0, 30 + ch, 1500);
    }
    // The training comes from channel 0's features alone and is used by every channel.
    training_ = dtest::TrainingFor(dtest::FeaturesOf(config_, signals_[0]), 8, 2, 6, 1);
    // The detector threads load the training from this file while ChainScores uses the in-memory
    // copy, so equal scores also depend on the file loading back the same training.
    ASSERT_TRUE(training_.Save(trainFile_.Path()));
    config_.js_train_fname = trainFile_.Path();
  }

  static void Start(detection::TSingleDetector &d, TFakeSource &src, const TDetectConfig &c, int channel) {
    d.Src = &src;
    d.Config = &c;
    d.Channel = channel;
    // The fields are set before the thread is constructed, and std::thread construction orders
    // these writes before th_Detect runs.
    d.Thread = std::thread(&detection::TSingleDetector::th_Detect, &d);
  }

  TDetectConfig config_;
  std::array<std::vector<double>, 4> signals_;
  dtc_v2::TTrainingRes training_;
  dtest::TTempFile trainFile_{"threads_train.json"};
};

TEST_F(DetectorThreadsTest, SingleDetectorReadsFromBlockZeroAndWrapsTheBlockCounter) {
  TFakeSource src(3, signals_);
  detection::TSingleDetector d;
  // Declared after d, so it is destroyed before d and the source is stopped first.
  TStopOnExit stop{src};
  Start(d, src, config_, 1);
  // Seven blocks against a source of three: the indices must run 0, 1, 2 and wrap to 0 twice.
  src.Release(7);
  // An eighth attempt means seven reads returned and their blocks were handled.
  ASSERT_TRUE(src.WaitAttempts(1, 8));
  EXPECT_EQ(src.Indices(1), (std::vector<int>{0, 1, 2, 0, 1, 2, 0}));
  EXPECT_EQ(d.FailureReason(), "");
}

TEST_F(DetectorThreadsTest, SingleDetectorPublishesTheChainScoresInOrder) {
  TFakeSource src(70000, signals_);
  detection::TSingleDetector d;
  TStopOnExit stop{src};
  Start(d, src, config_, 2);
  src.Release(20);
  // The 21st attempt shows all 20 released blocks were processed and their scores published before
  // the thread blocked again.
  ASSERT_TRUE(src.WaitAttempts(2, 21));
  const auto want = ChainScores(config_, training_, signals_[2], 20 * 400UL);
  // Before the ring wraps, WriteIdx equals the number of scores published.
  ASSERT_EQ(d.WriteIdx.load(std::memory_order_acquire), static_cast<int>(want.size()));
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(d.Scores[i], want[i]) << i;
  }
}

TEST_F(DetectorThreadsTest, ScoreRingWrapsAfter20000Scores) {
  TDetectConfig c = config_;
  c.KK = 1;
  c.NN = 1;
  c.KN = 1; // one score per feature vector, one vector per 32 samples
  // 1601 blocks give 640400 samples, enough for 20011 scores, 11 more than the ring's 20000 slots.
  const std::size_t blocks = 1601;
  std::array<std::vector<double>, 4> signals;
  // Only channel 0 gets a signal; the others stay empty.
  signals[0] = dtest::HarmonicPlusNoise(blocks * 400, 800.0, 2000.0, 500.0, 40, 5000);
  TFakeSource src(70000, signals);
  detection::TSingleDetector d;
  TStopOnExit stop{src};
  Start(d, src, c, 0);
  src.Release(static_cast<int>(blocks));
  // A longer limit, as 1601 blocks take longer to process than the other tests' blocks.
  ASSERT_TRUE(src.WaitAttempts(0, static_cast<int>(blocks) + 1, 100s));
  const auto want = ChainScores(c, training_, signals[0], blocks * 400);
  ASSERT_EQ(want.size(), 20011U);
  // After wrapping, WriteIdx is the count less the ring size: 20011 - 20000 = 11.
  EXPECT_EQ(d.WriteIdx.load(std::memory_order_acquire), 11);
  for (std::size_t i = 0; i < 11; ++i) {
    // Scores 20000 .. 20010 overwrote slots 0 .. 10.
    EXPECT_EQ(d.Scores[i], want[20000 + i]) << i;
  }
  // Slots from 11 up to the last, 19999, still hold the first pass.
  EXPECT_EQ(d.Scores[11], want[11]);
  EXPECT_EQ(d.Scores[19999], want[19999]);
}

TEST_F(DetectorThreadsTest, StopBeforeTheLoopReadsNoBlock) {
  TFakeSource src(70000, signals_);
  detection::TSingleDetector d;
  // Stop is set before the thread exists, so the loop must exit before its first read; no source
  // stop is needed since nothing blocks.
  d.Stop.store(true);
  Start(d, src, config_, 0);
  d.Thread.join();
  EXPECT_EQ(src.Attempts(0), 0);
  EXPECT_EQ(d.FailureReason(), "");
}

TEST_F(DetectorThreadsTest, StopDuringAReadEndsAfterThatBlockIsProcessed) {
  TFakeSource src(70000, signals_);
  detection::TSingleDetector d;
  Start(d, src, config_, 0);
  src.Release(2);
  ASSERT_TRUE(src.WaitAttempts(0, 3)); // blocked in the third read
  d.Stop.store(true);
  std::this_thread::sleep_for(20ms);
  // Releasing the third block lets the blocked read return; the thread finishes that block, then
  // sees Stop and never enters a fourth read.
  src.Release(3);
  d.Thread.join();
  // Exactly three attempts: no fourth read after the stop.
  EXPECT_EQ(src.Attempts(0), 3);
  const auto want = ChainScores(config_, training_, signals_[0], 3 * 400UL);
  EXPECT_EQ(d.WriteIdx.load(), static_cast<int>(want.size())) << "the third block's scores were published";
}

TEST_F(DetectorThreadsTest, UnusableTrainingEndsTheThreadWithAReason) {
  TFakeSource src(70000, signals_);
  TDetectConfig c = config_;
  // A path that cannot be opened: the thread must end without any read and leave a reason.
  c.js_train_fname = "/nonexistent/train.json";
  detection::TSingleDetector d;
  Start(d, src, c, 3);
  d.Thread.join(); // ends by itself
  EXPECT_EQ(src.Attempts(3), 0);
  const std::string why = d.FailureReason();
  // rfind at position 0 checks that the reason starts with this text.
  EXPECT_EQ(why.rfind("detector channel 3: /nonexistent/train.json: training file cannot be opened", 0), 0U) << why;
}

TEST_F(DetectorThreadsTest, DetectorSetJoinsTheNthScoreOfEveryChannel) {
  const int blocks = 40;
  std::array<std::vector<double>, 4> want;
  // Start value for the minimum over channels.
  std::size_t records = 1000000;
  for (int ch = 0; ch < 4; ++ch) {
    want[ch] = ChainScores(config_, training_, signals_[ch], blocks * 400UL);
    // A record needs the nth score of every channel, so the channel with the fewest scores bounds
    // how many records can come.
    records = std::min(records, want[ch].size());
  }
  ASSERT_GT(records, 50U);
  // Runs once with the sorted bin-weight lookup and once with the dense one.
  for (const bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "dense lookup" : "sorted lookup");
    TFakeSource src(70000, signals_);
    detection::TX4Detectors set;
    TStopOnExit stop{src};
    set.Init(&src, &config_, dense);
    ASSERT_EQ(set.Detectors.size(), 4U);
    for (int ch = 0; ch < 4; ++ch) {
      EXPECT_EQ(set.Detectors[ch]->Channel, ch);
      EXPECT_EQ(set.Detectors[ch]->DenseBinWeights, dense);
    }
    src.Release(blocks);
    std::vector<std::array<double, 4>> got;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls TryRead until every expected record has arrived or 60 s have passed, sleeping 1 ms
    // whenever none is ready.
    while (got.size() < records && std::chrono::steady_clock::now() < deadline) {
      std::array<double, 4> q{};
      if (set.TryRead(q)) {
        got.push_back(q);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_EQ(got.size(), records);
    for (std::size_t n = 0; n < records; ++n) {
      for (int ch = 0; ch < 4; ++ch) {
        // Record n must hold each channel's nth score, in channel order.
        ASSERT_EQ(got[n][ch], want[ch][n]) << "record " << n << " channel " << ch;
      }
    }
    std::array<double, 4> extra{};
    // All released blocks are used up, so no further record can be complete.
    EXPECT_FALSE(set.TryRead(extra));
    EXPECT_EQ(set.FailureReason(), "");
    // The source is stopped before StopAll, so no detector stays blocked in a read.
    src.StopSource();
    set.StopAll();
    set.StopAll(); // idempotent
  }
}

TEST_F(DetectorThreadsTest, DetectorSetUsesTheLinkedLookupByDefault) {
  TFakeSource src(70000, signals_);
  detection::TX4Detectors set;
  TStopOnExit stop{src};
  // Without the third argument, Init takes the lookup choice from dtc_v2::UseDenseBinWeights().
  set.Init(&src, &config_);
  for (const auto &d : set.Detectors) {
    EXPECT_EQ(d->DenseBinWeights, dtc_v2::UseDenseBinWeights());
  }
  EXPECT_FALSE(dtc_v2::UseDenseBinWeights()) << "this test links the ormelin_station variant";
}

TEST_F(DetectorThreadsTest, ThrowingSourceIsReportedAndTheOthersCarryOn) {
  TFakeSource src(70000, signals_);
  // Set before any release, so channel 2's first read throws.
  src.ThrowOn(2);
  detection::TX4Detectors set;
  TStopOnExit stop{src};
  set.Init(&src, &config_, false);
  src.Release(10);
  std::string why;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls the set's reason until one appears or 60 s pass.
  while (why.empty() && std::chrono::steady_clock::now() < deadline) {
    why = set.FailureReason();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(why, "detector channel 2: link lost");
  // An eleventh attempt on channel 0 shows it processed all ten released blocks after channel 2
  // failed.
  ASSERT_TRUE(src.WaitAttempts(0, 11));
  EXPECT_GT(set.Detectors[0]->WriteIdx.load(), 0) << "channel 0 still publishes";
  // Channel 2 failed on its first block, so it published nothing.
  EXPECT_EQ(set.Detectors[2]->WriteIdx.load(), 0);
}

TEST_F(DetectorThreadsTest, StopAllReturnsOnceTheSourceIsStopped) {
  TFakeSource src(70000, signals_);
  detection::TX4Detectors set;
  // No blocks are released, so every detector blocks in its first read; there is no TStopOnExit,
  // as the test stops the source itself.
  set.Init(&src, &config_, false);
  for (int ch = 0; ch < 4; ++ch) {
    ASSERT_TRUE(src.WaitAttempts(ch, 1)); // every detector blocked in its first read
  }
  // A second Init while the threads run must throw instead of starting more threads.
  EXPECT_THROW(set.Init(&src, &config_, false), std::logic_error);
  // Stopping the source first lets the blocked reads return, so StopAll can join.
  src.StopSource();
  set.StopAll();
  for (const auto &d : set.Detectors) {
    // After StopAll every detector thread and the set's SyncThread have been joined.
    EXPECT_FALSE(d->Thread.joinable());
  }
  EXPECT_FALSE(set.SyncThread.joinable());
}

} // namespace

namespace {

// The tree classifier on a detector thread: the thread loads the model named in the settings and publishes the
// same scores as its chain driven directly, block after block.
TEST_F(DetectorThreadsTest, TreeClassifierThreadPublishesTheTreeChainScores) {
  // The model goes to a temp file for the thread; the same model built again in memory drives the
  // reference chain.
  dtest::TTempFile model("threads_trees.json", dtest::SmallTreeModel(1, 0.0F, 2, 0.0F).ToJson());
  const TDetectConfig c = dtest::TreesConfig(model.Path());
  std::array<std::vector<double>, 4> signals;
  // Only channel 3 carries a signal, 220 blocks long, more than the 210 released.
  signals[3] = dtest::HarmonicPlusNoise(400 * 220UL, 240.0, 3000.0, 400.0, 77, 9000);
  TFakeSource src(70000, signals);
  detection::TSingleDetector d;
  TStopOnExit stop{src};
  Start(d, src, c, 3);
  src.Release(210);
  // The 211th attempt shows all 210 released blocks were processed.
  ASSERT_TRUE(src.WaitAttempts(3, 211));

  detection::TChannelDetector chain(c, dtest::SmallTreeModel(1, 0.0F, 2, 0.0F));
  std::vector<double> want;
  // The reference chain gets the same 84000 samples in one call and appends each score as
  // PushSamples reports it.
  chain.PushSamples(signals[3].data(), 210 * 400UL, [&](double s) { want.push_back(s); });
  ASSERT_EQ(d.FailureReason(), "");
  ASSERT_EQ(d.WriteIdx.load(std::memory_order_acquire), static_cast<int>(want.size()));
  ASSERT_GE(want.size(), 5U);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(d.Scores[i], want[i]) << i;
  }
}

TEST_F(DetectorThreadsTest, BrokenTreeModelEndsTheThreadWithOneLine) {
  // An unterminated JSON object: the file opens, but the model cannot be parsed.
  dtest::TTempFile model("threads_bad_trees.json", "{\"format\":\"ormelin-trees\"");
  const TDetectConfig c = dtest::TreesConfig(model.Path());
  std::array<std::vector<double>, 4> signals;
  TFakeSource src(70000, signals);
  detection::TSingleDetector d;
  TStopOnExit stop{src};
  Start(d, src, c, 0);
  d.Thread.join();
  const std::string why = d.FailureReason();
  EXPECT_EQ(why.rfind("detector channel 0: " + model.Path() + ": tree model", 0), 0U) << why;
  // The thread ends at load time, before any read.
  EXPECT_EQ(src.Attempts(0), 0);
}

} // namespace
