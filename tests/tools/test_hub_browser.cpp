// The dashboard in headless Chromium against an in-process hub web server: the newest event's clip is loaded by
// the page's audio element (which reports its duration) and decoded into a drawn spectrogram, beside the bearing
// track from the sidecar, and the label buttons store a label. Driven by scripts/hub_clip_check; skipped when
// chromium is not installed.

#include "tests/tools/test_hub_clip_support.h"
#include "tools/hub/event_store.h"
#include "tools/hub/http_server.h"
#include "tools/hub/hub_state.h"
#include "tools/hub/sse_broadcast.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <sstream>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool ChromiumInstalled() {
  if (const char *given = std::getenv("CHROMIUM"); given != nullptr && given[0] != '\0') {
    return ::access(given, X_OK) == 0;
  }
  return ::access("/usr/lib/chromium/chromium", X_OK) == 0 || ::access("/usr/bin/chromium", X_OK) == 0;
}

// "a=1 b=x" -> {a:1, b:x}
std::map<std::string, std::string> Fields(const std::string &line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    const std::size_t eq = word.find('=');
    if (eq != std::string::npos) {
      out[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  return out;
}

TEST(HubBrowser, PagePlaysAClipAndDrawsItsSpectrogram) {
  if (!ChromiumInstalled()) {
    GTEST_SKIP() << "chromium is not installed (apt-get install chromium): the page's clip player is not checked";
  }
  char dirTemplate[] = "/tmp/ormelin_hub_browser_XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const fs::path dir = dirTemplate;
  fs::create_directories(dir / "clips");
  const auto t0 = std::chrono::floor<std::chrono::milliseconds>(hub::SysClock::now()) - 1h;
  // Channel 2 scores highest while the drone is detected: the spectrogram shows it first.
  std::vector<hub_test::TResultSpec> results;
  for (int i = 0; i < 20; ++i) {
    results.push_back({0.1 + 0.14 * i, i < 15 ? 2 : 1, {0.1, 0.2, 0.5, 0.3}, 100.0 + 2.0 * i});
  }
  hub_test::WriteClip(dir / "clips", "detection", t0, 3.0, results);

  std::string error;
  auto store = hub::TEventStore::Open((dir / "events.db").string(), error);
  ASSERT_TRUE(store) << error;
  hub::TDetectionEvent event;
  event.start = t0 + 500ms;
  event.end = t0 + 2500ms;
  event.closed = true;
  event.peakLevel = 2;
  event.peakScore = 0.5;
  event.azimuthStart = 100.0;
  ASSERT_TRUE(store->Save(event, error)) << error;

  hub::THubState state("browser");
  hub::TSseBroadcast broadcast;
  hub::THttpConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  config.token = "s3cret"; // the audio element reads with ?token=, the page's fetches with the header
  config.clipsDir = (dir / "clips").string();
  ASSERT_TRUE(hub::LoadWebFiles(std::string(ORMELIN_SOURCE_DIR) + "/tools/hub/web/", config.files, error)) << error;
  hub::THubHttp server(std::move(config), state, broadcast, *store);
  ASSERT_TRUE(server.Start(error)) << error;

  const std::string command = std::string(ORMELIN_SOURCE_DIR) +
                              "/scripts/hub_clip_check 'http://127.0.0.1:" + std::to_string(server.Port()) +
                              "/?token=s3cret' --timeout 40" +
                              // A look at the page when wanted: ORMELIN_HUB_CLIP_SCREENSHOT=/tmp/clip.png
                              (std::getenv("ORMELIN_HUB_CLIP_SCREENSHOT") != nullptr
                                   ? std::string(" --screenshot '") + std::getenv("ORMELIN_HUB_CLIP_SCREENSHOT") + "'"
                                   : std::string()) +
                              " 2>&1";
  std::string output;
  {
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe.get()) != nullptr) {
      output += chunk.data();
    }
  }
  broadcast.Stop();
  server.Stop();
  const auto labels = store->Labels(event.id, event.id, error);
  store.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);

  std::printf("%s", output.c_str());
  const std::size_t line = output.rfind("duration=");
  ASSERT_NE(line, std::string::npos) << output;
  auto f = Fields(output.substr(line));
  EXPECT_NEAR(std::stod(f["duration"] == "none" ? "0" : f["duration"]), 3.0, 0.05) << output;
  EXPECT_GT(std::stoi(f["spectrogram_pixels"]), 1000) << output; // lit, not blank
  EXPECT_GT(std::stoi(f["distinct_colours"]), 8) << output;      // a picture, not a flat fill
  EXPECT_EQ(f["channel"], "2") << output;
  EXPECT_EQ(f["track_points"], "20") << output;
  EXPECT_EQ(f["label"], "not_drone") << output;
  ASSERT_EQ(labels.count(event.id), 1u) << output; // the page's POST reached the store
  EXPECT_EQ(labels.at(event.id).note, "lawn mower");
  EXPECT_EQ(f["errors"], "0") << output;
}

} // namespace
