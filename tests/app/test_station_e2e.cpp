// The built station, run as a process on the road without an array: the array address points at a closed
// loopback port, so the array client fails at once and the station sends its test message.
#include "tests/app/loopback.h"
#include "tests/app/station_process.h"

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

extern char **environ;

namespace {

using namespace std::chrono_literals;
using loopback::TFd;
using Clock = std::chrono::steady_clock;

using station_process::kStation;
using station_process::TStationProcess;
const std::string kSettings = ORMELIN_SOURCE_DIR "/settings/";
const std::string kFrame =
    std::string("\x42\x00", 2) + R"({"alert":-1,"brd":5.0,"dots":[1.0,2.0,3.0,4.0],"dirs":[10.0,45.0]})";
const std::string kServerLines = "Socket successfully created..\nSocket successfully binded..\nServer listening..\n";

// A closed loopback port for the array: bound once, released, never listened on.
std::string ClosedArrayEndpoint() { return "127.0.0.1:" + std::to_string(loopback::FreePort()); }

// Starts a station on fresh ports and connects the result client, then the spectrum client, checking every
// start-up line on the way and that the spectrum port refuses before the result client is in.
struct TStartedStation {
  int json_port = loopback::FreePort();
  int spectr_port = loopback::FreePort();
  std::string array_endpoint = ClosedArrayEndpoint();
  TStationProcess process{{kSettings, std::to_string(json_port), std::to_string(spectr_port), array_endpoint}};
  TFd result_client;
  TFd spectrum_client;

  void StartUp() {
    ASSERT_TRUE(process.Started());
    const std::string header = "cmd_args:\nsettings_path = " + kSettings +
                               "\njson_port = " + std::to_string(json_port) +
                               "\nspectr_port = " + std::to_string(spectr_port) + "\n\n";
    const std::string fail = "Microphone connect try FAIL\n";
    const std::string &out = process.StdoutUntil(fail + kServerLines);
    ASSERT_EQ(out.substr(0, header.size()), header);
    const std::size_t tail = out.find(fail);
    ASSERT_NE(tail, std::string::npos) << out;
    EXPECT_EQ(out.substr(tail), fail + kServerLines);

    EXPECT_LT(loopback::Connect(spectr_port).Get(), 0) << "spectrum server must not exist yet";

    result_client = loopback::Connect(json_port);
    ASSERT_GE(result_client.Get(), 0);
    process.StdoutUntil(fail + kServerLines + "new tcp conn\n" + kServerLines);
    spectrum_client = loopback::Connect(spectr_port);
    ASSERT_GE(spectrum_client.Get(), 0);
    // The start-up lines as ever ("Tcp-Senders created" without a line end), then, on a line of its own, the
    // retrying of the array that did not answer.
    const std::string all = fail + kServerLines + "new tcp conn\n" + kServerLines + "new tcp conn\nTcp-Senders created";
    const std::string retry = "\narray " + array_endpoint + " no answer: retrying";
    EXPECT_EQ(process.StdoutUntil(all + retry).substr(tail, all.size() + retry.size()), all + retry);
  }
};

TEST(OrmelinStation, WithoutArraySendsTheTestFrameEvery200ms) {
  TStartedStation station;
  station.StartUp();
  if (HasFatalFailure()) {
    return;
  }
  ASSERT_EQ(loopback::ReadResultFrame(station.result_client.Get()), kFrame);
  const auto first = Clock::now();
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(loopback::ReadResultFrame(station.result_client.Get()), kFrame) << "frame " << i;
  }
  // Five more sleeps of at least 200 ms each lie between the first frame and the sixth (a lower bound only).
  EXPECT_GE(Clock::now() - first, 900ms);
  EXPECT_TRUE(loopback::NothingArrives(station.spectrum_client.Get(), 300ms)) << "spectrum port stays silent";
}

TEST(OrmelinStation, NewResultClientAfterADisconnectReceivesWholeFrames) {
  TStartedStation station;
  station.StartUp();
  if (HasFatalFailure()) {
    return;
  }
  ASSERT_EQ(loopback::ReadResultFrame(station.result_client.Get()), kFrame);
  station.result_client.Reset();
  std::this_thread::sleep_for(100ms);

  TFd next = loopback::Connect(station.json_port);
  ASSERT_GE(next.Get(), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(loopback::ReadResultFrame(next.Get()), kFrame) << "frame " << i;
  }
  EXPECT_TRUE(station.process.Running());
}

// A service manager's stop (SIGTERM) or Ctrl-C (SIGINT) ends the station cleanly: status 0 within a second,
// wherever it waits, and the clients see the end of their streams.
TEST(OrmelinStation, TermOrIntStopsCleanlyWithStatus0WithinASecond) {
  {
    TStartedStation station; // sending the test message, both clients connected
    station.StartUp();
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_EQ(loopback::ReadResultFrame(station.result_client.Get()), kFrame);
    ASSERT_EQ(::kill(station.process.Pid(), SIGTERM), 0);
    EXPECT_EQ(station.process.Wait(1s), 0) << station.process.Stderr();
    char byte = 0;
    while (::read(station.result_client.Get(), &byte, 1) > 0) { // frames already on the way, then the end
    }
    EXPECT_EQ(::read(station.spectrum_client.Get(), &byte, 1), 0) << "spectrum connection closed";
  }
  {
    const int json_port = loopback::FreePort();
    TStationProcess waiting(
        {kSettings, std::to_string(json_port), std::to_string(loopback::FreePort()), ClosedArrayEndpoint()});
    waiting.StdoutUntil("Server listening..\n"); // waits for its result client
    ASSERT_EQ(::kill(waiting.Pid(), SIGINT), 0);
    EXPECT_EQ(waiting.Wait(1s), 0) << waiting.Stderr();
    EXPECT_LT(loopback::Connect(json_port).Get(), 0) << "the result server is gone";
  }
}

// --check reads the settings as the array road does, lists every problem on its own line and opens no socket.
TEST(OrmelinStation, CheckReportsTheSettingsAndEveryProblemWithoutStarting) {
  {
    TStationProcess ok({"--check", kSettings});
    EXPECT_EQ(ok.Wait(), 0) << ok.Stdout() << ok.Stderr();
    EXPECT_NE(ok.Stdout().find("train_path = " + kSettings + "train.json\n"), std::string::npos) << ok.Stdout();
    EXPECT_NE(ok.Stdout().find("\nsettings OK\n"), std::string::npos) << ok.Stdout();
    EXPECT_EQ(ok.Stdout().find("Socket"), std::string::npos) << "no server is opened";
  }
  {
    const std::string dir = ::testing::TempDir() + "ormelin_check_" + std::to_string(::getpid()) + "/";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    { std::ofstream(dir + "detect.json") << R"({"NFFT": 1000,)"; } // cut short
    TStationProcess bad({"--check", dir});
    EXPECT_EQ(bad.Wait(), 1);
    const std::string &out = bad.Stdout();
    EXPECT_NE(out.find("problem: " + dir + "detect.json: not valid JSON"), std::string::npos) << out;
    EXPECT_NE(out.find("problem: " + dir + "dir_def.json: cannot be opened"), std::string::npos) << out;
    EXPECT_NE(out.find("settings NOT usable"), std::string::npos) << out;
    std::remove((dir + "detect.json").c_str());
    ::rmdir(dir.c_str());
  }
}

// Under systemd (Type=notify, WatchdogSec=): READY=1 once the result server listens, WATCHDOG=1 while it waits for
// its client (never a hang), STOPPING=1 on SIGTERM. The notify socket here is the test's own.
TEST(OrmelinStation, TellsTheServiceManagerItIsReadyFeedsTheWatchdogAndStops) {
  const std::string path = ::testing::TempDir() + "ormelin_notify_" + std::to_string(::getpid());
  ::unlink(path.c_str());
  const TFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(sock.Get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);

  const int json_port = loopback::FreePort();
  TStationProcess station(
      {kSettings, std::to_string(json_port), std::to_string(loopback::FreePort()), ClosedArrayEndpoint()},
      {"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=400000"});
  std::string said;
  const auto end = Clock::now() + 5s;
  const auto count = [&](const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = said.find(what); at != std::string::npos; at = said.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  while (Clock::now() < end && (count("READY=1") == 0 || count("WATCHDOG=1") < 3)) {
    pollfd pfd{sock.Get(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) > 0) {
      char buf[256];
      const ssize_t n = ::recv(sock.Get(), buf, sizeof buf, 0);
      if (n > 0) {
        said.append(buf, static_cast<std::size_t>(n)).push_back('\n');
      }
    }
  }
  EXPECT_EQ(count("READY=1"), 1U) << said;
  EXPECT_GE(count("WATCHDOG=1"), 3U) << "fed while waiting for the result client: " << said;
  EXPECT_NE(station.StdoutUntil("Server listening..\n").find("Server listening.."), std::string::npos);
  ASSERT_EQ(::kill(station.Pid(), SIGTERM), 0);
  EXPECT_EQ(station.Wait(1s), 0) << station.Stderr();
  for (pollfd pfd{sock.Get(), POLLIN, 0}; ::poll(&pfd, 1, 200) > 0;) {
    char buf[256];
    const ssize_t n = ::recv(sock.Get(), buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    said.append(buf, static_cast<std::size_t>(n)).push_back('\n');
  }
  EXPECT_EQ(count("STOPPING=1"), 1U) << said;
  ::unlink(path.c_str());
}

// SIGUSR1 asks for a manual clip. Without --clips, or with no array to take sound from, the station says in one line
// why nothing was written, writes nothing and carries on.
TEST(OrmelinStation, ManualClipRequestSaysWhyNothingIsWrittenAndCarriesOn) {
  const std::string clips = ::testing::TempDir() + "ormelin_manual_" + std::to_string(::getpid());
  for (const bool withClips : {false, true}) {
    const int json_port = loopback::FreePort();
    const int spectr_port = loopback::FreePort();
    std::vector<std::string> args = {kSettings, std::to_string(json_port), std::to_string(spectr_port),
                                     ClosedArrayEndpoint()};
    if (withClips) {
      args.insert(args.end(), {"--clips", clips});
    }
    TStationProcess station(args);
    ASSERT_TRUE(station.Started());
    station.StdoutUntil("Server listening..\n");
    const TFd results = loopback::Connect(json_port);
    ASSERT_GE(results.Get(), 0);
    station.StdoutUntil("new tcp conn\n" + kServerLines);
    const TFd spectra = loopback::Connect(spectr_port);
    ASSERT_GE(spectra.Get(), 0);
    ASSERT_EQ(loopback::ReadResultFrame(results.Get()), kFrame); // retrying the array, sending the test message
    ASSERT_EQ(::kill(station.Pid(), SIGUSR1), 0);
    const std::string why = withClips ? "\nmanual clip not written: no sound, the array is not connected\n"
                                      : "\nmanual clip not written: this station keeps no clips (start it with "
                                        "--clips DIR)\n";
    EXPECT_NE(station.StdoutUntil(why).find(why), std::string::npos) << station.Stdout();
    ASSERT_EQ(loopback::ReadResultFrame(results.Get()), kFrame); // still serving
    EXPECT_TRUE(station.Running());
    ASSERT_EQ(::kill(station.Pid(), SIGTERM), 0);
    EXPECT_EQ(station.Wait(1s), 0) << station.Stderr();
  }
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(clips, ec)) {
    ADD_FAILURE() << "nothing may be written, found " << e.path();
  }
  std::filesystem::remove_all(clips, ec);
}

TEST(OrmelinStation, UsageErrorExits2AndVersionExits0) {
  {
    TStationProcess p({"dir/", "1"});
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_EQ(p.Stdout(), "");
    EXPECT_EQ(p.Stderr().rfind("ormelin_station: ", 0), 0U) << p.Stderr();
    EXPECT_EQ(p.Stderr().find('\n'), p.Stderr().size() - 1) << "one line: " << p.Stderr();
  }
  {
    TStationProcess p({"--version"});
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.Stdout().rfind("ormelin_station ", 0), 0U) << p.Stdout();
  }
}

} // namespace
