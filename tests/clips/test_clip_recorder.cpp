// The clip recorder against a block store it reads behind: the clip's samples, its span, the sidecar, events in
// a burst, the quota, an unwritable directory, a recorder that falls behind, a stop during a write, site clips, and
// the manual clip an operator asks for.
#include "clips/clip_files.h"
#include "clips/clip_recorder.h"

#include <rapidjson/document.h>
#include <sndfile.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRate = 37500;
constexpr int kBlock = 400;

// The value every test source holds at sample `n` of reader channel `k`: distinct per channel and position, so a
// shifted, swapped or repeated block shows.
short SampleAt(long long n, int k) { return static_cast<short>(((n * 7 + k * 9973) % 65536) - 32768); }

// A block store of `ring` blocks that the test publishes into; reads of published blocks compute the samples, so
// a block the recorder reads after it was overwritten holds the newer block's values.
class TStoreSrc final : public TAbstractSamplesSrc {
public:
  explicit TStoreSrc(int ring = 8192, int history = 8192) : Ring_(ring), History_(history) {}
  void Publish(long long upTo) {
    {
      const std::lock_guard<std::mutex> lock(M_);
      Published_.store(upTo, std::memory_order_release);
    }
    Cv_.notify_all();
  }
  long long Published() const { return Published_.load(std::memory_order_acquire); }

  void ReadAllCH(std::vector<double> &a, std::vector<double> &b, std::vector<double> &c, std::vector<double> &d,
                 int index) override {
    NonBlockReadAllCH(a, b, c, d, index);
  }
  bool NonBlockReadAllCH(std::vector<double> &a, std::vector<double> &b, std::vector<double> &c, std::vector<double> &d,
                         int index) override {
    const long long p = Published();
    if (p <= 0) {
      return false;
    }
    // The newest block number at this ring index.
    const long long block = (p - 1) - (((p - 1 - index) % Ring_) + Ring_) % Ring_;
    std::vector<double> *out[4] = {&a, &b, &c, &d};
    for (int k = 0; k < 4; ++k) {
      out[k]->resize(kBlock);
      for (int i = 0; i < kBlock; ++i) {
        (*out[k])[static_cast<std::size_t>(i)] = SampleAt(block * kBlock + i, k);
      }
    }
    return true;
  }
  void ReadSelectedSignalsBS400(std::vector<double> &, int, int) override {}
  int BlocksCount() override { return Ring_; }
  bool Start() override { return true; }
  long long BlocksPublished() override { return Published(); }
  int ReadableHistoryBlocks() override { return History_; }
  void AwaitBlock(int) override {
    std::unique_lock<std::mutex> lock(M_);
    const long long seen = Published();
    Cv_.wait_for(lock, 50ms, [&] { return Published() != seen; });
  }

private:
  const int Ring_;
  const int History_;
  std::atomic<long long> Published_{0};
  std::mutex M_;
  std::condition_variable Cv_;
};

std::string Message(int level) {
  return R"({"alert":)" + std::to_string(level) + R"(,"brd":0.9999,"dots":[0.1,0.2,0.3,0.4],"dirs":[12.5,45.0]})";
}

// A scratch clip directory, removed afterwards.
class ClipRecorderTest : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("clips-test-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }

  clips::TClipOptions Options() const {
    clips::TClipOptions o;
    o.Dir = Dir.string();
    return o;
  }
  std::vector<std::string> Stems(const std::string &prefix) const {
    std::vector<std::string> stems;
    for (const auto &e : fs::directory_iterator(Dir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(".json")) {
        stems.push_back(name.substr(0, name.size() - 5));
      }
    }
    std::sort(stems.begin(), stems.end());
    return stems;
  }
  // Publishes blocks up to `upTo` and hands the recorder one result per `every` blocks at `level`.
  static void Feed(TStoreSrc &src, clips::TClipRecorder &rec, long long from, long long upTo, int level,
                   int every = 14) {
    for (long long b = from; b < upTo; b += every) {
      src.Publish(b + 1);
      rec.OnResult(level, Message(level), static_cast<int>(b % src.BlocksCount()));
    }
    src.Publish(upTo);
  }
  static bool WaitFor(const std::function<bool()> &done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  fs::path Dir;
};

struct TClipFile {
  int Channels = 0;
  int Rate = 0;
  std::vector<short> Frames;
};

TClipFile ReadFlac(const fs::path &path) {
  TClipFile f;
  SF_INFO info{};
  SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
  if (sf == nullptr) {
    return f;
  }
  f.Channels = info.channels;
  f.Rate = info.samplerate;
  f.Frames.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_short(sf, f.Frames.data(), info.frames);
  sf_close(sf);
  return f;
}

rapidjson::Document ReadJson(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  rapidjson::Document d;
  d.Parse(text.str().c_str());
  return d;
}

// The clip holds exactly blocks [first, first + frames / 400) of the store.
void ExpectStoreSamples(const TClipFile &clip, long long firstBlock) {
  ASSERT_EQ(clip.Channels, 4);
  const std::size_t frames = clip.Frames.size() / 4;
  ASSERT_EQ(frames % kBlock, 0U);
  for (std::size_t i = 0; i < frames; ++i) {
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(clip.Frames[i * 4 + static_cast<std::size_t>(k)],
                SampleAt(firstBlock * kBlock + static_cast<long long>(i), k))
          << "frame " << i << " channel " << k;
    }
  }
}

TEST_F(ClipRecorderTest, KeepsPrerollToEventEndSampleForSample) {
  TStoreSrc src;
  const long long preroll = std::llround(5.0 * kRate / kBlock); // 469 blocks
  const long long tail = std::llround(clips::kEventTailS * kRate / kBlock);
  {
    clips::TClipRecorder rec(Options(), kRate);
    rec.Attach(&src);
    Feed(src, rec, 0, 1400, 0);
    Feed(src, rec, 1400, 1800, 2); // the alert rises with the result made at block 1400
    Feed(src, rec, 1800, 1800 + tail + 300, 0);
    ASSERT_TRUE(WaitFor([&] { return rec.Counters().Written == 1; }));
    rec.Detach();
  }
  const auto stems = Stems("det-");
  ASSERT_EQ(stems.size(), 1U);
  const TClipFile clip = ReadFlac(Dir / (stems[0] + ".flac"));
  EXPECT_EQ(clip.Rate, kRate);
  ExpectStoreSamples(clip, 1400 - preroll);
  // From the pre-roll to tail seconds after the first low result (made at block 1800).
  EXPECT_EQ(static_cast<long long>(clip.Frames.size() / 4), (1800 + tail - (1400 - preroll)) * kBlock);

  const rapidjson::Document side = ReadJson(Dir / (stems[0] + ".json"));
  ASSERT_TRUE(side.IsObject());
  EXPECT_STREQ(side["kind"].GetString(), "detection");
  EXPECT_EQ(side["frames"].GetInt64(), static_cast<long long>(clip.Frames.size() / 4));
  EXPECT_TRUE(side["complete"].GetBool());
  EXPECT_TRUE(side.HasMember("alert_start"));
  EXPECT_NEAR(side["preroll_s"].GetDouble(), 5.0, 0.02);
  // Every result of the span, in order, placed on the clip's time line; the pre-roll's own results included.
  const auto &results = side["results"].GetArray();
  ASSERT_GT(results.Size(), 50U);
  double last = -1.0;
  int high = 0;
  for (const auto &r : results) {
    const double off = r["offset_s"].GetDouble();
    EXPECT_GE(off, last);
    EXPECT_GE(off, 0.0);
    EXPECT_LE(off, side["frames"].GetDouble() / kRate + 0.02);
    last = off;
    high += r["message"]["alert"].GetInt() == 2 ? 1 : 0;
  }
  EXPECT_EQ(results[0]["message"]["alert"].GetInt(), 0);
  EXPECT_EQ(high, (1800 - 1400 + 13) / 14);
  EXPECT_EQ(Stems(".").size(), 0U); // no temporary file left
}

// Seconds since the epoch of a sidecar's "2026-12-13T11:08:50.250Z".
double IsoSeconds(const char *text) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(text, "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &ms) != 7) {
    return -1.0;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) + ms / 1000.0;
}

TEST_F(ClipRecorderTest, SoundLostOnTheNetworkDoesNotShortenTheClipsSpan) {
  // Two seconds of the stream never arrive in the middle of an event; the sound around them comes in real time. The
  // clip holds only the sound that came, but its span on the wall clock must still cover every result it carries:
  // a hub places its events in clips by time, and an event after a span cut short finds no clip.
  TStoreSrc src;
  clips::TClipOptions o = Options();
  o.PrerollS = 0.5;
  const long long tail = std::llround(clips::kEventTailS * kRate / kBlock);
  clips::TClipRecorder rec(o, kRate);
  rec.Attach(&src);
  Feed(src, rec, 0, 100, 0);
  Feed(src, rec, 100, 130, 2);
  std::this_thread::sleep_for(2s); // the lost stretch: no block comes
  for (long long b = 130; b < 130 + tail + 60; b += 14) {
    Feed(src, rec, b, b + 14, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(14LL * kBlock * 1'000'000 / kRate));
  }
  ASSERT_TRUE(WaitFor([&] { return rec.Counters().Written == 1; }));
  rec.Detach();
  const auto stems = Stems("det-");
  ASSERT_EQ(stems.size(), 1U);
  const rapidjson::Document side = ReadJson(Dir / (stems[0] + ".json"));
  ASSERT_TRUE(side.IsObject());
  const double start = IsoSeconds(side["start"].GetString());
  const double end = IsoSeconds(side["end"].GetString());
  const double sound = side["frames"].GetDouble() / kRate;
  EXPECT_GE(end - start, sound + 1.5) << "the span claims only the sound it holds";
  EXPECT_LE(end - start, sound + 2.6);
  const auto &results = side["results"].GetArray();
  ASSERT_GT(results.Size(), 20U);
  for (const auto &r : results) {
    const double t = IsoSeconds(r["t"].GetString());
    EXPECT_GE(t, start - 0.3);
    EXPECT_LE(t, end + 0.3) << "a result made after the clip's claimed end";
  }
}

TEST_F(ClipRecorderTest, BurstOfEventsGivesOneClipEachAndJoinsAShortDip) {
  TStoreSrc src;
  const long long tail = std::llround(clips::kEventTailS * kRate / kBlock);
  clips::TClipOptions o = Options();
  o.PrerollS = 1.0;
  clips::TClipRecorder rec(o, kRate);
  rec.Attach(&src);
  long long b = 0;
  Feed(src, rec, b, b + 300, 0);
  b += 300;
  for (int e = 0; e < 3; ++e) { // three short events, each followed by more than the tail of quiet
    Feed(src, rec, b, b + 30, 2);
    Feed(src, rec, b + 30, b + 30 + tail + 60, 0);
    b += 30 + tail + 60;
  }
  // A dip shorter than the tail does not end the event.
  Feed(src, rec, b, b + 30, 2);
  Feed(src, rec, b + 30, b + 30 + tail / 2, 0);
  Feed(src, rec, b + 30 + tail / 2, b + 60 + tail / 2, 2);
  Feed(src, rec, b + 60 + tail / 2, b + 60 + tail / 2 + tail + 60, 0);
  ASSERT_TRUE(WaitFor([&] { return rec.Counters().Written == 4; }))
      << rec.Counters().Written << " written, " << rec.Counters().Dropped << " dropped";
  rec.Detach();
  EXPECT_EQ(Stems("det-").size(), 4U);
  EXPECT_EQ(rec.Counters().Dropped, 0U);
}

TEST_F(ClipRecorderTest, QuotaRemovesTheOldestClipsWhole) {
  // Direct: four clips of known sizes and one stranger.
  for (const char *stem : {"det-20261213T100000.000Z", "site-20261213T100500.000Z", "det-20261213T101000.000Z",
                           "det-20261213T101000.000Z-2"}) {
    std::ofstream(Dir / (std::string(stem) + ".flac")) << std::string(1000, 'x');
    std::ofstream(Dir / (std::string(stem) + ".json")) << "{}";
  }
  std::ofstream(Dir / "notes.flac") << std::string(5000, 'y');
  EXPECT_EQ(clips::EnforceQuota(Dir.string(), 2100), 2);
  EXPECT_FALSE(fs::exists(Dir / "det-20261213T100000.000Z.flac"));
  EXPECT_FALSE(fs::exists(Dir / "site-20261213T100500.000Z.json"));
  EXPECT_TRUE(fs::exists(Dir / "det-20261213T101000.000Z.flac"));
  EXPECT_TRUE(fs::exists(Dir / "det-20261213T101000.000Z-2.json"));
  EXPECT_TRUE(fs::exists(Dir / "notes.flac"));

  // Through the recorder: a quota smaller than two clips keeps only the newest.
  fs::remove_all(Dir);
  fs::create_directories(Dir);
  TStoreSrc src;
  clips::TClipOptions o = Options();
  o.MaxBytes = 1; // every finished clip pushes the older ones out
  o.PrerollS = 0.5;
  clips::TClipRecorder rec(o, kRate);
  rec.Attach(&src);
  const long long tail = std::llround(clips::kEventTailS * kRate / kBlock);
  long long b = 100;
  src.Publish(b);
  for (int e = 0; e < 3; ++e) {
    Feed(src, rec, b, b + 20, 2);
    Feed(src, rec, b + 20, b + 20 + tail + 40, 0);
    b += 20 + tail + 40;
    ASSERT_TRUE(WaitFor([&] { return rec.Counters().Written == static_cast<std::uint64_t>(e + 1); }));
  }
  rec.Detach();
  EXPECT_EQ(rec.Counters().QuotaRemoved, 3U); // even the newest exceeds one byte
  EXPECT_TRUE(Stems("det-").empty());
}

TEST_F(ClipRecorderTest, UnwritableDirectoryPausesWithoutHoldingTheEngine) {
  std::ofstream(Dir / "file") << "x";
  clips::TClipOptions o = Options();
  o.Dir = (Dir / "file" / "clips").string(); // under a regular file: nothing can be created there
  EXPECT_NE(clips::CheckWritableDir(o.Dir), "");
  TStoreSrc src;
  clips::TClipRecorder rec(o, kRate);
  rec.Attach(&src);
  const long long tail = std::llround(clips::kEventTailS * kRate / kBlock);
  // Thousands of results, many at Detected_Drone: OnResult never waits for the recorder.
  for (int e = 0; e < 20; ++e) {
    Feed(src, rec, e * 1000LL, e * 1000LL + 100, 2);
    Feed(src, rec, e * 1000LL + 100, e * 1000LL + 100 + tail + 10, 0);
  }
  rec.Detach();
  EXPECT_EQ(rec.Counters().Written, 0U);
  EXPECT_FALSE(rec.Recording());
}

TEST_F(ClipRecorderTest, RecorderOverrunByTheStoreDropsTheClip) {
  TStoreSrc src(8192, 600); // only the latest 600 blocks stay readable
  clips::TClipRecorder rec(Options(), kRate);
  rec.Attach(&src);
  Feed(src, rec, 0, 1000, 0);
  Feed(src, rec, 1000, 1030, 2);
  ASSERT_TRUE(WaitFor([&] { return rec.Recording(); }));
  src.Publish(3000); // the store moves on by more than it holds before the recorder has read the event
  ASSERT_TRUE(WaitFor([&] { return rec.Counters().Dropped == 1; }));
  rec.Detach();
  EXPECT_EQ(rec.Counters().Written, 0U);
  EXPECT_TRUE(Stems("det-").empty());
  EXPECT_TRUE(Stems(".").empty());
}

TEST_F(ClipRecorderTest, StopDuringAWriteLeavesWholeFilesOrNone) {
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    TStoreSrc src;
    {
      clips::TClipRecorder rec(Options(), kRate);
      rec.Attach(&src);
      Feed(src, rec, 0, 1000, 0);
      Feed(src, rec, 1000, 1000 + 200 * round, 2); // still high: the event has no end yet
      // Destroyed while attached and recording.
    }
    for (const auto &e : fs::directory_iterator(Dir)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
    for (const std::string &stem : Stems("det-")) {
      const TClipFile clip = ReadFlac(Dir / (stem + ".flac"));
      const rapidjson::Document side = ReadJson(Dir / (stem + ".json"));
      EXPECT_FALSE(side["complete"].GetBool());
      EXPECT_EQ(side["frames"].GetInt64(), static_cast<long long>(clip.Frames.size() / 4));
      ExpectStoreSamples(clip, 1000 - std::llround(5.0 * kRate / kBlock));
    }
  }
}

TEST_F(ClipRecorderTest, SiteClipIsTheLastTenSecondsWhileQuiet) {
  TStoreSrc src;
  clips::TClipOptions o = Options();
  o.SiteEveryMin = 0.002; // a period of 0.12 s
  clips::TClipRecorder rec(o, kRate);
  rec.Attach(&src);
  Feed(src, rec, 0, 2000, 0);
  ASSERT_TRUE(WaitFor([&] { return rec.Counters().SiteWritten >= 1; }));
  rec.Detach();
  const auto stems = Stems("site-");
  ASSERT_GE(stems.size(), 1U);
  const TClipFile clip = ReadFlac(Dir / (stems[0] + ".flac"));
  EXPECT_EQ(static_cast<long long>(clip.Frames.size() / 4), std::llround(clips::kSiteClipS * kRate / kBlock) * kBlock);
  const rapidjson::Document side = ReadJson(Dir / (stems[0] + ".json"));
  EXPECT_STREQ(side["kind"].GetString(), "site");
  EXPECT_FALSE(side.HasMember("alert_start"));
  EXPECT_TRUE(Stems("det-").empty());
}

// Blocks in the last `seconds` of sound, as the recorder rounds them.
long long BlocksOf(double seconds) { return std::llround(seconds * kRate / kBlock); }

TEST_F(ClipRecorderTest, ManualClipIsTheStoresLastSecondsWithTheirResults) {
  TStoreSrc src;
  clips::TClipOptions o = Options();
  o.ManualMaxS = 20.0;
  clips::TClipRecorder rec(o, kRate);
  rec.Attach(&src);
  Feed(src, rec, 0, 2000, 0);
  Feed(src, rec, 2000, 3000, 1); // "probably a drone" only: no detection clip, but a manual one
  ASSERT_EQ(rec.RequestManual(10.0), clips::TManualRequest::Accepted);
  ASSERT_TRUE(WaitFor([&] { return rec.Counters().ManualWritten == 1; }));
  rec.Detach();
  EXPECT_TRUE(Stems("det-").empty());
  const auto stems = Stems("man-");
  ASSERT_EQ(stems.size(), 1U);
  EXPECT_TRUE(clips::IsClipStem(stems[0]));
  const long long first = 3000 - BlocksOf(10.0); // the request came after block 2999
  const TClipFile clip = ReadFlac(Dir / (stems[0] + ".flac"));
  EXPECT_EQ(clip.Rate, kRate);
  EXPECT_EQ(static_cast<long long>(clip.Frames.size() / 4), BlocksOf(10.0) * kBlock);
  ExpectStoreSamples(clip, first);

  const rapidjson::Document side = ReadJson(Dir / (stems[0] + ".json"));
  ASSERT_TRUE(side.IsObject());
  EXPECT_STREQ(side["kind"].GetString(), "manual");
  EXPECT_STREQ(side["audio"].GetString(), (stems[0] + ".flac").c_str());
  EXPECT_TRUE(side["complete"].GetBool());
  EXPECT_FALSE(side.HasMember("alert_start"));
  EXPECT_DOUBLE_EQ(side["preroll_s"].GetDouble(), 0.0);
  EXPECT_EQ(side["frames"].GetInt64(), static_cast<long long>(clip.Frames.size() / 4));
  // Every result made from a block of the span (Feed makes one at each 14th block), in order, on the clip's time
  // line: the results before the request are kept for it although no event asked for them.
  std::vector<long long> made; // the blocks the span's results were made at, as the two Feed calls made them
  for (long long b = 0; b < 2000; b += 14) {
    made.push_back(b);
  }
  for (long long b = 2000; b < 3000; b += 14) {
    made.push_back(b);
  }
  std::erase_if(made, [&](long long b) { return b < first; });
  const auto &results = side["results"].GetArray();
  ASSERT_EQ(results.Size(), made.size());
  for (std::size_t i = 0; i < made.size(); ++i) {
    EXPECT_NEAR(results[static_cast<rapidjson::SizeType>(i)]["offset_s"].GetDouble(),
                static_cast<double>(made[i] + 1 - first) * kBlock / kRate, 0.0005);
  }
  EXPECT_EQ(results[results.Size() - 1]["message"]["alert"].GetInt(), 1);
  EXPECT_EQ(rec.Counters().Written, 1U);
  EXPECT_EQ(rec.Counters().SiteWritten, 0U);
}

TEST_F(ClipRecorderTest, ManualRequestsAreIgnoredWhileOneIsWrittenAndRefusedWithoutASource) {
  clips::TClipRecorder rec(Options(), kRate);
  EXPECT_EQ(rec.RequestManual(5.0), clips::TManualRequest::NoSession); // nothing attached yet
  TStoreSrc src;
  rec.Attach(&src);
  Feed(src, rec, 0, 1000, 0);
  Feed(src, rec, 1000, 1100, 2); // an event: its clip is written as its sound arrives
  ASSERT_TRUE(WaitFor([&] { return rec.Recording(); }));
  // The manual clip goes ahead of the event's clip in progress; a second request meanwhile is not queued.
  ASSERT_EQ(rec.RequestManual(5.0), clips::TManualRequest::Accepted);
  EXPECT_EQ(rec.RequestManual(5.0), clips::TManualRequest::Busy);
  ASSERT_TRUE(WaitFor([&] { return rec.Counters().ManualWritten == 1; }));
  ASSERT_EQ(rec.RequestManual(2.0), clips::TManualRequest::Accepted); // free again once written
  ASSERT_TRUE(WaitFor([&] { return rec.Counters().ManualWritten == 2; }));
  Feed(src, rec, 1100, 1100 + BlocksOf(clips::kEventTailS) + 40, 0);
  ASSERT_TRUE(WaitFor([&] { return rec.Counters().Written == 3; }));
  rec.Detach();
  EXPECT_EQ(rec.RequestManual(5.0), clips::TManualRequest::NoSession);
  EXPECT_EQ(Stems("det-").size(), 1U);
  const auto manual = Stems("man-");
  ASSERT_EQ(manual.size(), 2U);
  std::vector<long long> lengths;
  for (const std::string &stem : manual) {
    const TClipFile clip = ReadFlac(Dir / (stem + ".flac"));
    lengths.push_back(static_cast<long long>(clip.Frames.size() / 4));
    // Each ends where the store stood when the recorder took its request, so its first block follows from its length.
    ExpectStoreSamples(clip, 1100 - lengths.back() / kBlock);
  }
  std::sort(lengths.begin(), lengths.end());
  EXPECT_EQ(lengths, (std::vector<long long>{BlocksOf(2.0) * kBlock, BlocksOf(5.0) * kBlock}));
  EXPECT_EQ(rec.Counters().Dropped, 0U);
}

TEST_F(ClipRecorderTest, ManualClipIsCutToWhatTheStoreStillHoldsAndToItsLongest) {
  TStoreSrc src(8192, 600); // only the latest 600 blocks (6.4 s) stay readable
  clips::TClipOptions o = Options();
  o.ManualMaxS = 30.0;
  clips::TClipRecorder rec(o, kRate);
  rec.Attach(&src);
  Feed(src, rec, 0, 5000, 0);
  ASSERT_EQ(rec.RequestManual(600.0), clips::TManualRequest::Accepted); // cut to 30 s, then to the store
  ASSERT_TRUE(WaitFor([&] { return rec.Counters().ManualWritten == 1; }));
  rec.Detach();
  const auto stems = Stems("man-");
  ASSERT_EQ(stems.size(), 1U);
  const TClipFile clip = ReadFlac(Dir / (stems[0] + ".flac"));
  const auto blocks = static_cast<long long>(clip.Frames.size() / 4 / kBlock);
  // What LongestPastS promises for this store, read sample for sample.
  EXPECT_EQ(blocks * kBlock, std::llround(clips::TClipRecorder::LongestPastS(600, kRate) * kRate));
  ExpectStoreSamples(clip, 5000 - blocks);
  EXPECT_FALSE(ReadJson(Dir / (stems[0] + ".json"))["complete"].GetBool());
  EXPECT_EQ(rec.Counters().Dropped, 0U);
}

TEST_F(ClipRecorderTest, ManualClipThatCannotBeWrittenIsDroppedAndFreesTheNextRequest) {
  std::ofstream(Dir / "file") << "x";
  clips::TClipOptions o = Options();
  o.Dir = (Dir / "file" / "clips").string(); // under a regular file: nothing can be created there
  TStoreSrc src;
  clips::TClipRecorder rec(o, kRate);
  rec.Attach(&src);
  Feed(src, rec, 0, 1000, 0);
  for (std::uint64_t n = 1; n <= 2; ++n) {
    ASSERT_EQ(rec.RequestManual(3.0), clips::TManualRequest::Accepted) << n;
    ASSERT_TRUE(WaitFor([&] { return rec.Counters().Dropped == n; }));
  }
  rec.Detach();
  EXPECT_EQ(rec.Counters().ManualWritten, 0U);
  EXPECT_FALSE(rec.Recording());
}

TEST(ClipFiles, StemsAndTimes) {
  EXPECT_EQ(clips::IsoUtc(1'797'160'130'250'000'000LL), "2026-12-13T11:08:50.250Z");
  EXPECT_EQ(clips::ClipStem(true, 1'797'160'130'250'000'000LL), "det-20261213T110850.250Z");
  EXPECT_EQ(clips::ClipStem(false, 0), "site-19700101T000000.000Z");
  EXPECT_TRUE(clips::IsClipStem("det-20261213T122850.250Z"));
  EXPECT_TRUE(clips::IsClipStem("det-20261213T122850.250Z-2"));
  EXPECT_FALSE(clips::IsClipStem("det-20261213T122850.250"));
  EXPECT_FALSE(clips::IsClipStem("notes"));
  EXPECT_FALSE(clips::IsClipStem("det-2026121xT122850.250Z"));
  EXPECT_FALSE(clips::IsClipStem("det-20261213T122850.250Z-"));
  EXPECT_EQ(clips::ClipStem(clips::TClipKind::Manual, 1'797'160'130'250'000'000LL), "man-20261213T110850.250Z");
  EXPECT_EQ(clips::ClipStem(clips::TClipKind::Site, 0), "site-19700101T000000.000Z");
  EXPECT_TRUE(clips::IsClipStem("man-20261213T122850.250Z"));
  EXPECT_TRUE(clips::IsClipStem("man-20261213T122850.250Z-3"));
  EXPECT_FALSE(clips::IsClipStem("man-20261213T122850.250"));
  EXPECT_FALSE(clips::IsClipStem("manual-20261213T122850.250Z"));
  EXPECT_STREQ(clips::ClipKindName(clips::TClipKind::Manual), "manual");
}

TEST(ClipFiles, ManualClipsCountForTheQuotaAndTheirLeftoversAreRemoved) {
  const fs::path dir = fs::temp_directory_path() / ("clips-manual-files-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Oldest first by the time in the stem, whatever the kind.
  for (const char *stem : {"det-20261213T100000.000Z", "man-20261213T100500.000Z", "det-20261213T101000.000Z"}) {
    std::ofstream(dir / (std::string(stem) + ".flac")) << std::string(1000, 'x');
    std::ofstream(dir / (std::string(stem) + ".json")) << "{}";
  }
  std::ofstream(dir / ".man-20261213T102000.000Z.flac.part") << "half";
  std::ofstream(dir / ".man-20261213T102000.000Z.json.part") << "half";
  std::ofstream(dir / ".manual.part") << "not ours";
  EXPECT_EQ(clips::RemoveLeftovers(dir.string()), 2);
  EXPECT_TRUE(fs::exists(dir / ".manual.part"));
  EXPECT_EQ(clips::EnforceQuota(dir.string(), 1100), 2);
  EXPECT_FALSE(fs::exists(dir / "man-20261213T100500.000Z.flac"));
  EXPECT_FALSE(fs::exists(dir / "man-20261213T100500.000Z.json"));
  EXPECT_TRUE(fs::exists(dir / "det-20261213T101000.000Z.flac"));
  fs::remove_all(dir);
}

} // namespace
