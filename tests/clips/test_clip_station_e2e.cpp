// The built station with --clips against the virtual array: a detection clip holds exactly the samples the virtual
// array recorded of the same span (its --record), pre-roll included, and recording costs the engines no block; a
// SIGUSR1 gives a manual clip of the last seconds, likewise a stretch of the recording.
#include "tests/tools/test_process_support.h"

#include <rapidjson/document.h>
#include <sndfile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace process_test;

const std::string kBin = ORMELIN_BINARY_DIR;
const std::string kSettings = ORMELIN_SOURCE_DIR "/settings/";

std::vector<short> ReadFrames(const std::string &path, int &channels, int &rate) {
  SF_INFO info{};
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    return {};
  }
  channels = info.channels;
  rate = info.samplerate;
  std::vector<short> frames(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_short(f, frames.data(), info.frames);
  sf_close(f);
  return frames;
}

// Parses "2026-12-13T12:24:26.807Z" into seconds of the day (enough for differences within one clip).
double DaySeconds(const std::string &iso) {
  int h = 0;
  int m = 0;
  double s = 0.0;
  if (iso.size() < 23 || std::sscanf(iso.c_str() + 11, "%d:%d:%lf", &h, &m, &s) != 3) {
    return -1.0;
  }
  return h * 3600.0 + m * 60.0 + s;
}

class ClipStationEndToEnd : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(StationPortsFree()) << "UDP port 33712 is taken: another station is running";
    dir_ = fs::temp_directory_path() / ("ormelin_clips_e2e_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "clips");
  }
  void TearDown() override {
    station_.reset();
    array_.reset();
    if (!HasFailure()) {
      fs::remove_all(dir_);
    } else {
      std::fprintf(stderr, "logs kept in %s\n", dir_.c_str());
    }
  }
  std::string Path(const std::string &name) const { return (dir_ / name).string(); }
  // Stems of the complete detection (or other) clips (both files there).
  std::vector<std::string> Clips(const std::string &prefix = "det-") const {
    std::vector<std::string> stems;
    for (const auto &e : fs::directory_iterator(dir_ / "clips")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(".json")) {
        const std::string stem = name.substr(0, name.size() - 5);
        if (fs::exists(dir_ / "clips" / (stem + ".flac"))) {
          stems.push_back(stem);
        }
      }
    }
    std::sort(stems.begin(), stems.end());
    return stems;
  }

  // Where `clip` starts in `rec` (both interleaved 4-channel frames), on a block boundary; npos when its first
  // block is nowhere in the recording.
  static std::size_t PlaceInRecording(const std::vector<short> &clip, const std::vector<short> &rec) {
    const std::size_t block = 400 * 4;
    for (std::size_t off = 0; off + clip.size() <= rec.size(); off += block) {
      if (std::equal(clip.begin(), clip.begin() + block, rec.begin() + static_cast<std::ptrdiff_t>(off))) {
        return off;
      }
    }
    return std::string::npos;
  }

  fs::path dir_;
  const int rtsp_ = FreePort();
  const int json_ = FreePort();
  const int spectr_ = FreePort();
  std::unique_ptr<TChild> array_, station_;
};

TEST_F(ClipStationEndToEnd, ClipIsTheVirtualArraysRecordingOfTheEventWithItsPreroll) {
  // The drone is there from 4 s to 13 s into the stream only: one event, ending 5 s after the alert falls.
  array_ =
      std::make_unique<TChild>(kBin + "/tools/array_sim/ormelin_array_sim",
                               std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(rtsp_), "--settings",
                                                        kSettings, "--source", "drone", "--azimuth", "60", "--distance",
                                                        "10", "--present", "4-13", "--record", Path("array.wav")},
                               Path("array.log"));
  ASSERT_TRUE(WaitForText(Path("array.log"), "virtual array on", 10s)) << FileText(Path("array.log"));
  station_ = std::make_unique<TChild>(
      kBin + "/ormelin_station",
      std::vector<std::string>{kSettings, std::to_string(json_), std::to_string(spectr_),
                               "127.0.0.1:" + std::to_string(rtsp_), "--clips", Path("clips"), "--clips-preroll", "3"},
      Path("station.log"));
  const TFd results = ConnectWithin(json_, 10s);
  ASSERT_GE(results.Get(), 0) << FileText(Path("station.log"));
  const TFd spectra = ConnectWithin(spectr_, 10s);
  ASSERT_GE(spectra.Get(), 0);
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline && Clips().empty()) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(Clips().size(), 1U) << FileText(Path("station.log"));
  station_->Stop();
  array_->Stop(); // finishes the recording
  const std::string log = FileText(Path("station.log"));
  EXPECT_EQ(log.find("clips: recorder"), std::string::npos) << log; // nothing dropped or behind
  // The clean stop's status line: the engines lost no block while the clip was written.
  EXPECT_NE(log.find(" 0 incomplete dropped, 0 bad datagrams"), std::string::npos) << log;
  EXPECT_NE(log.find("clips: 1 written (0 of the site, 0 manual), 0 dropped"), std::string::npos) << log;

  const std::string stem = Clips().front();
  int clip_channels = 0;
  int clip_rate = 0;
  const std::vector<short> clip = ReadFrames(Path("clips/" + stem + ".flac"), clip_channels, clip_rate);
  int rec_channels = 0;
  int rec_rate = 0;
  const std::vector<short> rec = ReadFrames(Path("array.wav"), rec_channels, rec_rate);
  ASSERT_EQ(clip_channels, 4);
  ASSERT_EQ(rec_channels, 4);
  ASSERT_EQ(clip_rate, rec_rate);
  ASSERT_GT(clip.size(), 4U * 400U);

  // The station's blocks are the array's samples in order from its first datagram, so the clip must be one
  // stretch of the recording starting on a block boundary.
  const std::size_t at = PlaceInRecording(clip, rec);
  ASSERT_NE(at, std::string::npos) << "the clip's first block is nowhere in the recording";
  EXPECT_TRUE(std::equal(clip.begin(), clip.end(), rec.begin() + static_cast<std::ptrdiff_t>(at)))
      << "the clip departs from the recording after its first block";

  rapidjson::Document side;
  side.Parse(FileText(Path("clips/" + stem + ".json")).c_str());
  ASSERT_TRUE(side.IsObject());
  EXPECT_TRUE(side["complete"].GetBool());
  EXPECT_EQ(side["frames"].GetUint64(), clip.size() / 4);
  // The pre-roll: the drone came 4 s into the stream, so 3 s before the rise fit in.
  const double lead = DaySeconds(side["alert_start"].GetString()) - DaySeconds(side["start"].GetString());
  EXPECT_NEAR(lead, 3.0, 0.5);
  // The clip starts in the quiet before the drone (4 s into the recording) and ends 5 s after the alert fell,
  // within the drone's absence.
  const double start_s = static_cast<double>(at / 4) / rec_rate;
  EXPECT_LT(start_s, 4.0);
  const double end_s = start_s + static_cast<double>(clip.size() / 4) / rec_rate;
  EXPECT_GT(end_s, 13.0 + 4.0);
  EXPECT_LT(end_s, 13.0 + 8.0);
  int high = 0;
  for (const auto &r : side["results"].GetArray()) {
    high += r["message"]["alert"].GetInt() == 2 ? 1 : 0;
  }
  EXPECT_GT(high, 10);
}

TEST_F(ClipStationEndToEnd, SigusrOneWritesTheLastSecondsAsAManualClip) {
  array_ = std::make_unique<TChild>(kBin + "/tools/array_sim/ormelin_array_sim",
                                    std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(rtsp_),
                                                             "--settings", kSettings, "--source", "drone", "--azimuth",
                                                             "60", "--distance", "200", "--record", Path("array.wav")},
                                    Path("array.log"));
  ASSERT_TRUE(WaitForText(Path("array.log"), "virtual array on", 10s)) << FileText(Path("array.log"));
  station_ = std::make_unique<TChild>(
      kBin + "/ormelin_station",
      std::vector<std::string>{kSettings, std::to_string(json_), std::to_string(spectr_),
                               "127.0.0.1:" + std::to_string(rtsp_), "--clips", Path("clips"), "--manual-clip-s", "4"},
      Path("station.log"));
  const TFd results = ConnectWithin(json_, 10s);
  ASSERT_GE(results.Get(), 0) << FileText(Path("station.log"));
  const TFd spectra = ConnectWithin(spectr_, 10s);
  ASSERT_GE(spectra.Get(), 0);
  ASSERT_TRUE(WaitForText(Path("station.log"), "Tcp-Senders created", 10s)) << FileText(Path("station.log"));
  std::this_thread::sleep_for(6s); // more sound than the clip asks for
  ASSERT_EQ(::kill(station_->Pid(), SIGUSR1), 0);
  ASSERT_TRUE(WaitForText(Path("station.log"), "manual clip man-", 20s)) << FileText(Path("station.log"));
  station_->Stop();
  array_->Stop();
  const std::string log = FileText(Path("station.log"));
  EXPECT_NE(log.find("\nmanual clip: writing the last 4 s of the four channels\n"), std::string::npos) << log;
  // The far drone may make a detection clip of its own too; the manual one is counted apart.
  EXPECT_NE(log.find(" of the site, 1 manual), 0 dropped"), std::string::npos) << log;
  const std::vector<std::string> stems = Clips("man-");
  ASSERT_EQ(stems.size(), 1U) << log;
  EXPECT_NE(log.find("manual clip " + stems[0] + ": 4.0 s\n"), std::string::npos) << log;

  int clip_channels = 0;
  int clip_rate = 0;
  const std::vector<short> clip = ReadFrames(Path("clips/" + stems[0] + ".flac"), clip_channels, clip_rate);
  int rec_channels = 0;
  int rec_rate = 0;
  const std::vector<short> rec = ReadFrames(Path("array.wav"), rec_channels, rec_rate);
  ASSERT_EQ(clip_channels, 4);
  ASSERT_EQ(clip_rate, rec_rate);
  // 4 s in whole blocks, as the recorder rounds them.
  EXPECT_EQ(clip.size() / 4, static_cast<std::size_t>(std::llround(4.0 * clip_rate / 400.0) * 400));
  const std::size_t at = PlaceInRecording(clip, rec);
  ASSERT_NE(at, std::string::npos) << "the clip's first block is nowhere in the recording";
  EXPECT_TRUE(std::equal(clip.begin(), clip.end(), rec.begin() + static_cast<std::ptrdiff_t>(at)));

  rapidjson::Document side;
  side.Parse(FileText(Path("clips/" + stems[0] + ".json")).c_str());
  ASSERT_TRUE(side.IsObject());
  EXPECT_STREQ(side["kind"].GetString(), "manual");
  EXPECT_TRUE(side["complete"].GetBool());
  EXPECT_EQ(side["frames"].GetUint64(), clip.size() / 4);
  // The station's results of those 4 s (about seven a second) came with it.
  EXPECT_GE(side["results"].Size(), 20U);
}

} // namespace
