// The dashboard in headless Chromium against an in-process hub web server: the newest event's clip is loaded by
// the page's audio element (which reports its duration) and decoded into a drawn spectrogram, beside the bearing
// track from the sidecar, and the label buttons store a label (driven by scripts/hub_clip_check); the compass rose
// turns north-up only with the site's heading (scripts/hub_browser_check), and a manual clip is listed as a manual
// event with its clip. Skipped when chromium is not installed.

#include "tests/tools/test_hub_clip_support.h"
#include "tools/hub/event_store.h"
#include "tools/hub/http_server.h"
#include "tools/hub/hub_state.h"
#include "tools/hub/sse_broadcast.h"
#include "tools/serve/iso_time.h"
#include "tools/serve/web_files.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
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

// Runs a command to its end and returns what it printed.
std::string Output(const std::string &command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) {
    return output;
  }
  std::array<char, 4096> chunk{};
  while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe.get()) != nullptr) {
    output += chunk.data();
  }
  return output;
}

TEST(HubBrowser, PagePlaysAClipAndDrawsItsSpectrogram) {
  if (!ChromiumInstalled()) {
    GTEST_SKIP() << "chromium is not installed (apt-get install chromium): the page's clip player is not checked";
  }
  char dirTemplate[] = "/tmp/ormelin_hub_browser_XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const fs::path dir = dirTemplate;
  fs::create_directories(dir / "clips");
  const auto t0 = std::chrono::floor<std::chrono::milliseconds>(serve::SysClock::now()) - 1h;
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
  ASSERT_TRUE(serve::LoadWebFiles(std::string(ORMELIN_SOURCE_DIR) + "/tools/hub/web/", config.files, error)) << error;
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
  const std::string output = Output(command);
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

// The value of `name` in the opening tag of the element with id `id` in a saved DOM; "?" when it is not there.
std::string DomAttribute(const std::string &dom, const std::string &id, const std::string &name) {
  std::smatch tag;
  if (!std::regex_search(dom, tag, std::regex("<[a-z]+[^>]* id=\"" + id + "\"[^>]*>"))) {
    return "?";
  }
  const std::string text = tag.str();
  std::smatch value;
  return std::regex_search(text, value, std::regex(" " + name + "=\"([^\"]*)\"")) ? value[1].str() : "?";
}

TEST(HubBrowser, RoseIsNorthUpOnlyWithTheSitesHeading) {
  if (!ChromiumInstalled()) {
    GTEST_SKIP() << "chromium is not installed (apt-get install chromium): the page's compass rose is not checked";
  }
  char dirTemplate[] = "/tmp/ormelin_hub_rose_XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const fs::path dir = dirTemplate;
  std::string error;
  auto store = hub::TEventStore::Open((dir / "events.db").string(), error);
  ASSERT_TRUE(store) << error;
  std::error_code ec;
  struct TCase {
    std::optional<double> heading; // none: a site without a heading
    bool upsideDown;
    const char *labels;
    const char *needle; // screen angle, degrees clockwise from up
    const char *bearing;
  };
  // The station reports azimuth 30: 30 degrees from +x towards +y.
  for (const TCase &c : {TCase{90.0, false, "N E S W", "60.0", "60.0"}, TCase{90.0, true, "N E S W", "120.0", "120.0"},
                         TCase{std::nullopt, false, "+x +y -x -y", "330.0", ""}}) {
    hub::THubState state("rose");
    state.Update([&](hub::TStatusSnapshot &s) {
      s.resultUp = true;
      s.haveResult = true;
      s.alert = 2;
      s.azimuthDeg = 30.0;
      s.lastMessage = hub::SteadyClock::now();
      s.site.emplace();
      s.site->geographic = true;
      s.site->geodetic = {45.5, 7.25, 4.0};
      s.site->headingDeg = c.heading.value_or(std::nan(""));
      s.site->upsideDown = c.upsideDown;
    });
    hub::TSseBroadcast broadcast;
    hub::THttpConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    ASSERT_TRUE(serve::LoadWebFiles(std::string(ORMELIN_SOURCE_DIR) + "/tools/hub/web/", config.files, error)) << error;
    hub::THubHttp server(std::move(config), state, broadcast, *store);
    ASSERT_TRUE(server.Start(error)) << error;
    const std::string output = Output(std::string(ORMELIN_SOURCE_DIR) +
                                      "/scripts/hub_browser_check http://127.0.0.1:" + std::to_string(server.Port()) +
                                      "/ " + (dir / "rose.png").string() + " --dom " + (dir / "dom.html").string() +
                                      " --expect-events 0 --settle 0.5 --timeout 30 2>&1");
    broadcast.Stop();
    server.Stop();
    const std::string dom = (std::stringstream() << std::ifstream(dir / "dom.html").rdbuf()).str();
    // A look at the roses when wanted: ORMELIN_HUB_ROSE_SCREENSHOTS=/tmp keeps rose-N-E-S-W-120.0.png and so on.
    if (const char *keep = std::getenv("ORMELIN_HUB_ROSE_SCREENSHOTS"); keep != nullptr) {
      std::string name = std::string("rose-") + c.labels + "-" + c.needle + ".png";
      std::replace(name.begin(), name.end(), ' ', '-');
      fs::copy_file(dir / "rose.png", fs::path(keep) / name, fs::copy_options::overwrite_existing, ec);
    }
    EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
    EXPECT_EQ(DomAttribute(dom, "compass", "data-labels"), c.labels) << output;
    EXPECT_EQ(DomAttribute(dom, "compass", "data-needle"), c.needle) << output;
    EXPECT_EQ(DomAttribute(dom, "bearing", "data-deg"), c.bearing);
    EXPECT_EQ(DomAttribute(dom, "bearing", "hidden"), c.heading ? "?" : ""); // shown only with a heading
    EXPECT_EQ(DomAttribute(dom, "azimuth", "data-deg"), "30.0");
  }
  store.reset();
  fs::remove_all(dir, ec);
}

TEST(HubBrowser, ManualClipIsListedAsAManualEvent) {
  if (!ChromiumInstalled()) {
    GTEST_SKIP() << "chromium is not installed (apt-get install chromium): the page's manual event is not checked";
  }
  char dirTemplate[] = "/tmp/ormelin_hub_manual_XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const fs::path dir = dirTemplate;
  fs::create_directories(dir / "clips");
  const auto t0 = std::chrono::floor<std::chrono::milliseconds>(serve::SysClock::now()) - 10min;
  const std::string stem = hub_test::WriteClip(dir / "clips", "manual", t0, 1.0, {{0.5, 0, {0.1, 0.2, 0.1, 0.1}}});
  std::string error;
  auto store = hub::TEventStore::Open((dir / "events.db").string(), error);
  ASSERT_TRUE(store) << error;
  hub::THubState state("manual");
  state.Update([](hub::TStatusSnapshot &s) { // a station that hears nothing it knows
    s.resultUp = true;
    s.haveResult = true;
    s.alert = 0;
    s.azimuthDeg = 30.0;
    s.lastMessage = hub::SteadyClock::now();
  });
  hub::TSseBroadcast broadcast;
  hub::THttpConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  config.clipsDir = (dir / "clips").string();
  ASSERT_TRUE(serve::LoadWebFiles(std::string(ORMELIN_SOURCE_DIR) + "/tools/hub/web/", config.files, error)) << error;
  hub::THubHttp server(std::move(config), state, broadcast, *store);
  ASSERT_TRUE(server.Start(error)) << error;
  // The page's first listing makes the event: nobody asked the API before.
  const std::string output = Output(std::string(ORMELIN_SOURCE_DIR) + "/scripts/hub_browser_check http://127.0.0.1:" +
                                    std::to_string(server.Port()) + "/ " + (dir / "page.png").string() + " --dom " +
                                    (dir / "dom.html").string() + " --expect-events 1 --settle 0.5 --timeout 30 2>&1");
  broadcast.Stop();
  server.Stop();
  const std::string dom = (std::stringstream() << std::ifstream(dir / "dom.html").rdbuf()).str();
  store.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
  std::smatch item;
  ASSERT_TRUE(std::regex_search(dom, item, std::regex("<li class=\"event\"[^>]*>.*?</li>"))) << dom.substr(0, 2000);
  const std::string li = item.str();
  EXPECT_NE(li.find("data-kind=\"manual\""), std::string::npos) << li;
  EXPECT_NE(li.find("data-clip=\"" + stem + "\""), std::string::npos) << li; // it has its clip, to play
  EXPECT_TRUE(std::regex_search(li, std::regex("<span class=\"ev-kind\"( title=\"[^\"]*\")?>manual</span>"))) << li;
}

} // namespace
