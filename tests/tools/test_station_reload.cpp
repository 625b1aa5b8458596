// SIGHUP against a live station fed by the virtual array over loopback: settings that fail the start-up checks
// are refused with one line and change nothing; good ones replace the detection (the messages carry the new
// border) on the same array session (the array sees no second SETUP and no TEARDOWN) and the same result client.

#include "test_process_support.h"
#include "test_replay_support.h"

#include <poll.h>
#include <rapidjson/document.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace replay_test;
using namespace process_test;

const std::string kArraySim = std::string(ORMELIN_BINARY_DIR) + "/tools/array_sim/ormelin_array_sim";
const std::string kStation = std::string(ORMELIN_BINARY_DIR) + "/ormelin_station";
constexpr double kNewBorder = 0.75;

// One result message: its alert level and border.
struct TResult {
  int Alert = 0;
  double Brd = 0.0;
};

std::size_t Count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// The anonymous part of a process's resident memory, kB (/proc/PID/status RssAnon); -1 when unreadable.
long long RssAnonKb(pid_t pid) {
  const std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("RssAnon:");
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + 8));
}

double ShippedBorder() {
  rapidjson::Document doc;
  doc.Parse(ReadText(kShippedSettings + "detect.json").c_str());
  return doc["detect"]["border"].GetDouble();
}

// A station (result and spectrum clients connected) and its virtual array. Frames are read from both
// connections; result frames are parsed, spectrum frames dropped.
class TStationReload : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(StationPortsFree()) << "UDP port 33712 is taken: another station is running";
    SettingsDir = MakeSettings(Tmp);
    ASSERT_TRUE(RtspPort > 0 && JsonPort > 0 && SpectrPort > 0);
  }

  void StartArray() {
    Sim = std::make_unique<TChild>(kArraySim,
                                   std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(RtspPort),
                                                            "--settings", SettingsDir, "--source", "drone"},
                                   Tmp.Path("sim.log"));
    ASSERT_TRUE(WaitForText(Tmp.Path("sim.log"), "virtual array on", 10s)) << SimLog();
  }
  void StartStation(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args{SettingsDir, std::to_string(JsonPort), std::to_string(SpectrPort),
                                  "127.0.0.1:" + std::to_string(RtspPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    Station = std::make_unique<TChild>(kStation, args, Tmp.Path("station.log"));
    ASSERT_TRUE(Station->Started());
    Results = ConnectWithin(JsonPort, 15s);
    ASSERT_GE(Results.Get(), 0) << StationLog();
    Spectrum = ConnectWithin(SpectrPort, 15s);
    ASSERT_GE(Spectrum.Get(), 0) << StationLog();
  }
  void Hup() { ASSERT_EQ(::kill(Station->Pid(), SIGHUP), 0); }

  // Reads result messages until `count` of them satisfy `want` (true), a connection closes or `limit` passes.
  bool ReadUntil(const std::function<bool(const TResult &)> &want, std::size_t count, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    std::size_t found = 0;
    char buffer[65536];
    while (found < count && Clock::now() < deadline) {
      pollfd fds[2] = {{Results.Get(), POLLIN, 0}, {Spectrum.Get(), POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) {
        continue;
      }
      if ((fds[1].revents & (POLLIN | POLLHUP)) != 0 && ::recv(Spectrum.Get(), buffer, sizeof buffer, 0) <= 0) {
        SpectrumClosed = true;
        return false;
      }
      if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) {
        continue;
      }
      const ssize_t n = ::recv(Results.Get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        ResultsClosed = true;
        return false;
      }
      Pending.append(buffer, static_cast<std::size_t>(n));
      while (Pending.size() >= 2) {
        const std::size_t len = static_cast<unsigned char>(Pending[0]) |
                                (static_cast<std::size_t>(static_cast<unsigned char>(Pending[1])) << 8);
        if (Pending.size() < 2 + len) {
          break;
        }
        rapidjson::Document doc;
        doc.Parse(Pending.substr(2, len).c_str());
        Pending.erase(0, 2 + len);
        EXPECT_TRUE(doc.IsObject() && doc.HasMember("alert") && doc.HasMember("brd"));
        if (!doc.IsObject() || !doc.HasMember("alert") || !doc.HasMember("brd")) {
          continue;
        }
        const TResult r{doc["alert"].GetInt(), doc["brd"].GetDouble()};
        Seen.push_back(r);
        found += want(r) ? 1 : 0;
      }
    }
    return found >= count;
  }
  static bool IsLive(const TResult &r) { return r.Alert >= 0 && r.Alert <= 2; }

  std::string StationLog() const { return ReadText(Tmp.Path("station.log")); }
  std::string SimLog() const { return ReadText(Tmp.Path("sim.log")); }
  void EditDetect(const std::function<void(rapidjson::Document &)> &edit) {
    CopySettings(SettingsDir, "detect.json", edit);
  }

  TTempDir Tmp{"reload"};
  std::string SettingsDir;
  const int RtspPort = FreePort();
  const int JsonPort = FreePort();
  const int SpectrPort = FreePort();
  std::unique_ptr<TChild> Sim;
  std::unique_ptr<TChild> Station;
  TFd Results;
  TFd Spectrum;
  std::string Pending; // bytes of a result frame not complete yet
  std::vector<TResult> Seen;
  bool ResultsClosed = false;
  bool SpectrumClosed = false;
};

TEST_F(TStationReload, RefusesBrokenSettingsAndSwapsGoodOnesWithoutTouchingTheArraySession) {
  const double oldBorder = ShippedBorder();
  ASSERT_NE(oldBorder, kNewBorder);
  StartArray();
  StartStation();
  const auto withOld = [&](const TResult &r) { return IsLive(r) && r.Brd == oldBorder; };
  ASSERT_TRUE(ReadUntil(withOld, 5, 20s)) << StationLog();

  // Refused: the model in use broken, then detect.json broken (the model restored). The engines go on.
  const std::string model = SettingsDir + "trees.json";
  const std::string goodModel = ReadText(model);
  WriteText(model, R"({"trees": [)");
  Hup();
  ASSERT_TRUE(WaitForText(Tmp.Path("station.log"), "keeping the settings in force", 10s)) << StationLog();
  ASSERT_TRUE(ReadUntil(withOld, 5, 10s)) << StationLog();
  WriteText(model, goodModel);
  const std::string goodDetect = ReadText(SettingsDir + "detect.json");
  WriteText(SettingsDir + "detect.json", R"({"detect": {"border": 0.5)");
  Hup();
  ASSERT_TRUE(WaitForText(Tmp.Path("station.log"), "not valid JSON", 10s)) << StationLog();
  ASSERT_TRUE(ReadUntil(withOld, 5, 10s)) << StationLog();
  WriteText(SettingsDir + "detect.json", goodDetect);

  // Accepted: a new border, same session and client.
  EditDetect([](rapidjson::Document &d) { d["detect"]["border"].SetDouble(kNewBorder); });
  const std::size_t before = Seen.size();
  Hup();
  const auto withNew = [&](const TResult &r) { return IsLive(r) && r.Brd == kNewBorder; };
  ASSERT_TRUE(ReadUntil(withNew, 10, 20s)) << StationLog();

  const std::string log = StationLog();
  EXPECT_EQ(Count(log, "reload refused: " + model + ": "), 1U) << log;
  EXPECT_EQ(Count(log, "reload refused: " + SettingsDir + "detect.json: not valid JSON"), 1U) << log;
  EXPECT_EQ(Count(log, "; keeping the settings in force\n"), 2U) << log;
  EXPECT_EQ(Count(log, "\nreloaded settings: classifier: trees, model " + model + " ("), 1U) << log;
  EXPECT_EQ(Count(log, "lost"), 0U) << log;
  EXPECT_EQ(Count(log, "Microphone connect try"), 1U) << log;
  // Every message live; the old border up to the swap, the new one from its first message on.
  bool swapped = false;
  for (std::size_t k = 0; k < Seen.size(); ++k) {
    ASSERT_TRUE(IsLive(Seen[k])) << "message " << k << " alert " << Seen[k].Alert;
    swapped = swapped || Seen[k].Brd == kNewBorder;
    EXPECT_EQ(Seen[k].Brd, swapped ? kNewBorder : oldBorder) << "message " << k;
    if (k < before) {
      EXPECT_EQ(Seen[k].Brd, oldBorder) << "message " << k << " came before the good reload";
    }
  }
  const std::string sim = SimLog();
  EXPECT_EQ(Count(sim, " set up for "), 4U) << sim;
  EXPECT_EQ(Count(sim, "torn down"), 0U) << sim;
  EXPECT_FALSE(ResultsClosed);
  EXPECT_FALSE(SpectrumClosed);
  EXPECT_FALSE(Station->Poll()) << log;

  // The stop's status line: the receiver lost nothing across the reloads.
  Station->Stop();
  EXPECT_EQ(Station->Poll(), std::optional<int>(0));
  const std::string end = StationLog();
  EXPECT_NE(end.find(" 0 incomplete dropped, 0 bad datagrams; "), std::string::npos) << end;
  EXPECT_EQ(Count(SimLog(), "torn down"), 4U) << "the one session ends with the station";
}

// A SIGHUP before the engines run (the array not there yet) neither ends the station nor waits: the settings read
// then are the ones the engines start with once the array answers.
TEST_F(TStationReload, BeforeTheArrayAnswersTheNewSettingsAreTheOnesTheEnginesStartWith) {
  StartStation(); // nobody answers at the array's address yet: the no-array message
  ASSERT_TRUE(ReadUntil([](const TResult &r) { return r.Alert == -1; }, 2, 10s)) << StationLog();
  EditDetect([](rapidjson::Document &d) { d["detect"]["border"].SetDouble(kNewBorder); });
  Hup();
  Hup(); // two requests before the station looks make one reload
  ASSERT_TRUE(ReadUntil([](const TResult &r) { return r.Alert == -1; }, 3, 10s)) << StationLog();
  StartArray();
  ASSERT_TRUE(ReadUntil(IsLive, 5, 30s)) << StationLog();
  for (const TResult &r : Seen) {
    if (IsLive(r)) {
      EXPECT_EQ(r.Brd, kNewBorder);
    }
  }
  const std::string log = StationLog();
  EXPECT_EQ(Count(log, "reloaded settings: "), 1U) << log;
  EXPECT_LT(log.find("answered: starting the engines"), log.find("reloaded settings: ")) << log;
  EXPECT_FALSE(Station->Poll()) << log;
}

// Each reload builds a whole new set of engines, whose set-up leaves temporaries free in the heap (the model's text,
// the plans' scratch) among the clip recorder's encoders and results. Kept resident, they lifted a station with clips
// by 2.4 MB over its first reloads; after four reloads the station holds what it held after its start, within one
// megabyte.
TEST_F(TStationReload, ReloadsLeaveTheResidentMemoryWhereItWas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "built with a sanitizer, whose allocator replaces glibc's malloc: its arenas and trimming are what "
                  "this measures";
#endif
  StartArray(); // the drone: events, so clips are being written
  StartStation({"--clips", Tmp.Path("clips")});
  ASSERT_TRUE(ReadUntil(IsLive, 5, 20s)) << StationLog();
  // The heap's free pages are handed back 10 s after the engines start: measure past that.
  ASSERT_TRUE(ReadUntil([](const TResult &) { return true; }, 120, 30s)) << StationLog();
  const long long before = RssAnonKb(Station->Pid());
  ASSERT_GT(before, 0);
  for (int k = 1; k <= 4; ++k) {
    Hup();
    for (auto deadline = Clock::now() + 10s;
         Count(StationLog(), "reloaded settings: ") < static_cast<std::size_t>(k) && Clock::now() < deadline;) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(Count(StationLog(), "reloaded settings: "), static_cast<std::size_t>(k)) << StationLog();
    ASSERT_TRUE(ReadUntil([](const TResult &) { return true; }, 90, 30s)) << StationLog();
  }
  const long long after = RssAnonKb(Station->Pid());
  EXPECT_LT(after - before, 1024) << "resident anonymous memory " << before << " kB after the start, " << after
                                  << " kB after four reloads";
  EXPECT_FALSE(Station->Poll()) << StationLog();
}

} // namespace
