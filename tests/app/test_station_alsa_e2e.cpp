// The built station on a sound card through the real alsa-lib: the tests' software card (an ALSA I/O plugin that
// paces capture in real time and can be unplugged by a file) under ALSA's file plugin. The station reads it with
// --alsa as it would a USB array: a card that cannot serve is refused at start with one line; a card that goes
// away takes the lost-array road (one line, the no-array message to the client, retries) and comes back.
#include "tests/app/loopback.h"
#include "tests/app/station_process.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loopback::TFd;
using station_process::TStationProcess;

const std::string kSettings = ORMELIN_SOURCE_DIR "/settings/";
const std::string kNoArrayJson = R"({"alert":-1,"brd":5.0,"dots":[1.0,2.0,3.0,4.0],"dirs":[10.0,45.0]})";

// A scratch directory with an ALSA configuration of two cards: "ormelin_card" (four channels at 48 kHz, S32, a
// stereo-less USB array as it might come; unplugged while DIR/unplugged exists) and "ormelin_stereo" (two
// channels only). Removed on destruction.
class TCards {
public:
  TCards() {
    char dir[] = "/tmp/ormelin_station_alsa_XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      return;
    }
    Dir = dir;
    std::ofstream(Dir + "/cards.conf")
        << "pcm_type.ormelin_test { lib \"" ORMELIN_ALSA_TEST_PLUGIN "\" }\n"
        << "pcm.ormelin_card { type ormelin_test channels_min 4 channels_max 4 rates [ 48000 ]"
        << " formats [ \"S32_LE\" ] gone_file \"" << Dir << "/unplugged\" }\n"
        << "pcm.ormelin_stereo { type ormelin_test channels_min 2 channels_max 2 rates [ 48000 ] }\n";
  }
  ~TCards() {
    std::error_code ignored;
    fs::remove_all(Dir, ignored);
  }
  TCards(const TCards &) = delete;
  TCards &operator=(const TCards &) = delete;

  // The environment that points the station's alsa-lib at these cards, after its own configuration.
  std::vector<std::string> Env() const {
    return {"ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + Dir + "/cards.conf"};
  }
  void Unplug() const { std::ofstream(Dir + "/unplugged") << "gone\n"; }
  void PlugBack() const { fs::remove(Dir + "/unplugged"); }

  std::string Dir;
};

// The JSON text of a result frame, "" when none came within `quiet`.
std::string NextJson(const TFd &client, std::chrono::milliseconds quiet = 5s) {
  const std::string frame = loopback::ReadResultFrame(client.Get(), quiet);
  return frame.size() > 2 ? frame.substr(2) : std::string();
}

// Reads result frames until one satisfies `wanted` or `limit` passes.
template <typename F> bool FrameWithin(const TFd &client, std::chrono::seconds limit, F wanted) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (wanted(NextJson(client, 2s))) {
      return true;
    }
  }
  return false;
}

TEST(OrmelinStationAlsa, ACardWithoutFourChannelsIsRefusedAtStartWithOneLine) {
  TCards cards;
  ASSERT_FALSE(cards.Dir.empty());
  TStationProcess station({kSettings, std::to_string(loopback::FreePort()), std::to_string(loopback::FreePort()),
                           "--alsa", "ormelin_stereo"},
                          cards.Env());
  ASSERT_TRUE(station.Started());
  // Refused before any server opens: nobody waits for a client in front of a card that can never serve.
  EXPECT_EQ(station.Wait(10s), 1);
  EXPECT_NE(station.Stderr().find("alsa ormelin_stereo: offers 2 capture channels"), std::string::npos)
      << station.Stderr();
  EXPECT_EQ(station.Stdout().find("Server listening"), std::string::npos) << station.Stdout();
}

TEST(OrmelinStationAlsa, AnUnpluggedCardIsTheLostArrayRoadAndItsReturnStartsTheEnginesAfresh) {
  TCards cards;
  ASSERT_FALSE(cards.Dir.empty());
  const int json_port = loopback::FreePort();
  const int spectr_port = loopback::FreePort();
  TStationProcess station(
      {kSettings, std::to_string(json_port), std::to_string(spectr_port), "--alsa=ormelin_card", "--alsa-channels",
       "3,2,1,0"},
      cards.Env());
  ASSERT_TRUE(station.Started());
  const std::string &start = station.StdoutUntil("Server listening..\n");
  EXPECT_NE(start.find("alsa ormelin_card: channels 3,2,1,0 of 4, S32_LE at 48000 Hz, resampled to 37500 Hz"),
            std::string::npos)
      << start;
  EXPECT_NE(start.find("Microphone connect try OK\n"), std::string::npos) << start;
  TFd results = loopback::Connect(json_port);
  ASSERT_GE(results.Get(), 0);
  station.StdoutUntil("new tcp conn\n", 5s);
  std::this_thread::sleep_for(100ms); // the spectrum server opens once the result client is in
  TFd spectrum = loopback::Connect(spectr_port);
  ASSERT_GE(spectrum.Get(), 0);

  // Silence from the card: the engines' own messages (alert 0), never the no-array message.
  const std::string first = NextJson(results);
  ASSERT_FALSE(first.empty()) << station.Stdout();
  EXPECT_NE(first, kNoArrayJson);
  EXPECT_NE(first.find("\"alert\":0"), std::string::npos) << first;

  cards.Unplug();
  const std::string lost = "array alsa ormelin_card lost: device gone";
  EXPECT_NE(station.StdoutUntil(lost, 8s).find(lost), std::string::npos) << station.Stdout();
  EXPECT_TRUE(FrameWithin(results, 8s, [](const std::string &json) { return json == kNoArrayJson; }))
      << "the client hears the no-array message while the card is away";
  std::this_thread::sleep_for(2s); // a few retries fail while it stays unplugged
  cards.PlugBack();
  const std::string back = "array alsa ormelin_card is back: detection and direction start afresh";
  EXPECT_NE(station.StdoutUntil(back, 15s).find(back), std::string::npos) << station.Stdout();
  EXPECT_TRUE(FrameWithin(results, 10s, [](const std::string &json) {
    return !json.empty() && json != kNoArrayJson && json.find("\"alert\":0") != std::string::npos;
  })) << "the engines' messages again";

  // One line each way, not one per retry.
  const std::string &out = station.Stdout();
  std::size_t losts = 0;
  for (std::size_t at = out.find(lost); at != std::string::npos; at = out.find(lost, at + 1)) {
    ++losts;
  }
  EXPECT_EQ(losts, 1U) << out;
  std::size_t reports = 0; // failed retries are reported at most every 30 s
  for (std::size_t at = out.find("no answer to"); at != std::string::npos; at = out.find("no answer to", at + 1)) {
    ++reports;
  }
  EXPECT_LE(reports, 1U) << out;
  // Nothing between the two: a card back within the 30 s of the first report costs one line each way, the loss
  // line saying what the client gets meanwhile.
  const std::size_t from = out.find(lost);
  const std::size_t to = out.find(back);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(
      std::count(out.begin() + static_cast<std::ptrdiff_t>(from), out.begin() + static_cast<std::ptrdiff_t>(to), '\n'),
      1)
      << out.substr(from, to - from);

  ::kill(station.Pid(), SIGTERM);
  EXPECT_EQ(station.Wait(5s), 0);
}

} // namespace
