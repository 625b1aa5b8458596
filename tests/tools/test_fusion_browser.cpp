// The fusion map page in headless Chromium against an in-process web server: three stations given as lat/lon,
// a drone flying two loops between them (fed through the desk on a timeline that ends now, so the stations' rays
// are fresh), a map image under it, and a token the page passes on. The page marks on its body what it drew; the
// rendered DOM must show one track, three stations and their rays. The screenshot it takes is kept where
// ORMELIN_FUSION_SCREENSHOT names (the README's docs/fusion_map.png is made so). Skipped when chromium is not
// installed.

#include "tests/tools/test_fusion_core_scene.h"
#include "tools/fusion/fusion_desk.h"
#include "tools/fusion/fusion_http.h"
#include "tools/geo/geodesy.h"
#include "tools/hub/http_server.h"
#include "tools/serve/web_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace fusion_service;

std::string Chromium() {
  if (const char *given = std::getenv("CHROMIUM"); given != nullptr && given[0] != '\0') {
    return ::access(given, X_OK) == 0 ? given : "";
  }
  for (const char *path : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
    if (::access(path, X_OK) == 0) {
      return path;
    }
  }
  return "";
}

std::string Output(const std::string &command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) {
    return out;
  }
  std::array<char, 4096> chunk{};
  while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe.get()) != nullptr) {
    out += chunk.data();
  }
  return out;
}

// The value of attribute `name` on the rendered <body>; empty when absent.
std::string BodyAttribute(const std::string &dom, const std::string &name) {
  const std::size_t body = dom.find("<body");
  if (body == std::string::npos) {
    return "";
  }
  const std::string tag = dom.substr(body, dom.find('>', body) - body);
  std::smatch m;
  return std::regex_search(tag, m, std::regex(name + "=\"([^\"]*)\"")) ? m[1].str() : "";
}

// Fields, a wood, a road and a stream, 1 px per metre over east -150 .. 650, north -150 .. 550 of the frame.
const char *const kMapSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 800 700" width="800" height="700">
<rect width="800" height="700" fill="#1d2a1f"/>
<polygon points="0,0 330,0 300,260 0,300" fill="#2a3a24"/>
<polygon points="340,0 800,0 800,230 320,270" fill="#33402a"/>
<polygon points="0,310 300,270 360,700 0,700" fill="#243424"/>
<polygon points="370,280 800,240 800,700 380,700" fill="#2d3b27"/>
<ellipse cx="560" cy="520" rx="150" ry="110" fill="#18301c"/>
<path d="M0,520 C200,480 420,470 800,380" stroke="#5f5a4a" stroke-width="9" fill="none"/>
<path d="M120,0 C160,200 90,420 220,700" stroke="#24425a" stroke-width="6" fill="none"/>
</svg>
)";

TEST(FusionBrowser, PageDrawsTheStationsRaysAndATrackOverTheMapImage) {
  const std::string chromium = Chromium();
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed (apt-get install chromium): the map page is not checked";
  }
  char dirTemplate[] = "/tmp/ormelin_fusion_browser_XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const fs::path dir = dirTemplate;

  // The scene: a drone drifting north-east at 4 m/s while it loops (60 m, 12 m/s), 40 .. 70 m up.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double t0 = now - 70.0;
  const fusion_test::TTruth drone = [t0](double t) {
    const double s = t - t0;
    return fusion::TVec3{110.0 + 3.4 * s + 60.0 * std::sin(0.2 * s), 60.0 + 2.1 * s + 60.0 * std::cos(0.2 * s),
                         55.0 + 15.0 * std::sin(s / 9.0)};
  };
  const geo::TLocalFrame frame(geo::TGeodetic{52.0, 5.0, 0.0});
  std::vector<fusion_test::TSceneStation> stations;
  for (const auto &[id, place] :
       {std::pair{"north-field", fusion::TVec3{220.0, 420.0, 3.0}}, std::pair{"barn", fusion::TVec3{0.0, 0.0, 4.0}},
        std::pair{"mast", fusion::TVec3{480.0, 40.0, 8.0}}}) {
    fusion_test::TSceneStation s;
    s.id = id;
    s.place = place;
    s.drone = drone;
    s.spreadDeg = 0.8;
    s.rateHz = 7.0;
    stations.push_back(s);
  }
  TDeskConfig config;
  const geo::TGeodetic sw = frame.ToGeodetic(geo::TVec3{-150.0, -150.0, 0.0});
  const geo::TGeodetic ne = frame.ToGeodetic(geo::TVec3{650.0, 550.0, 0.0});
  config.mapExtent = std::array<double, 4>{sw.lonDeg, sw.latDeg, ne.lonDeg, ne.latDeg};
  TFusionDesk desk(config, nullptr);
  // "barn" first: its place is the frame's origin, as the scene's frame has it.
  const std::uint32_t order[] = {1, 0, 2};
  for (const std::uint32_t i : order) {
    desk.AddStation(i, stations[i].id);
    geo::TSite site;
    site.geographic = true;
    site.geodetic = frame.ToGeodetic(geo::TVec3{stations[i].place[0], stations[i].place[1], stations[i].place[2]});
    site.geodetic.heightM = stations[i].place[2];
    site.headingDeg = 0.0;
    desk.SetSite(i, site);
  }
  const auto heard = fusion_test::HearAll(stations, t0, now - 0.2);
  std::vector<std::string> messages;
  std::size_t next = 0;
  for (double t = t0; t <= now; t += 0.25) {
    for (; next < heard.size() && heard[next].bearing.tSound + 0.2 <= t; ++next) {
      const fusion::TBearing &b = heard[next].bearing;
      TBearingMessage m;
      m.tUnixS = b.tSound;
      m.bearingDeg = b.bearingDeg;
      m.elevationDeg = b.elevationDeg;
      m.spreadDeg = b.spreadDeg;
      m.alert = b.alert;
      const auto station =
          std::find_if(stations.begin(), stations.end(), [&](const auto &s) { return s.id == heard[next].station; });
      desk.AddBearing(static_cast<std::uint32_t>(station - stations.begin()), m, t);
    }
    desk.Tick(t, messages);
  }
  ASSERT_EQ(desk.Engine().Tracks().size(), 1u);
  TFusionSnapshots snapshots;
  desk.Publish(snapshots, now);

  TFusionHttpConfig http;
  http.host = "127.0.0.1";
  http.port = 0;
  http.token = "s3cret"; // the page fetches with the header, the image with ?token=
  std::string error;
  ASSERT_TRUE(serve::LoadWebFiles(std::string(ORMELIN_SOURCE_DIR) + "/tools/fusion/web/", http.files, error)) << error;
  http.mapImage = {"image/svg+xml", kMapSvg};
  http.counters = [&snapshots] {
    TServiceCounters c = snapshots.Counters();
    c.mqttConnected = true;
    return c;
  };
  TFusionHttp server(std::move(http), snapshots);
  ASSERT_TRUE(server.Start(error)) << error;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/?token=s3cret";

  // Polling with fetch leaves no request open, so virtual time runs out and the DOM is dumped after the page has
  // drawn what it fetched.
  const std::string browser = "'" + chromium +
                              "' --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run "
                              "--hide-scrollbars --mute-audio --disable-extensions --user-data-dir='" +
                              (dir / "profile").string() + "' --window-size=1280,800 --virtual-time-budget=5000 ";
  const std::string dom = Output(browser + "--dump-dom '" + url + "' 2>/dev/null");
  const fs::path shot = dir / "map.png";
  Output(browser + "--screenshot='" + shot.string() + "' '" + url + "' 2>&1");
  server.Stop();

  EXPECT_EQ(BodyAttribute(dom, "data-tracks-drawn"), "1") << dom.substr(0, 2000);
  EXPECT_EQ(BodyAttribute(dom, "data-stations-drawn"), "3");
  EXPECT_EQ(BodyAttribute(dom, "data-rays-drawn"), "3");
  EXPECT_NE(dom.find("service: live"), std::string::npos); // the token went along with the fetches
  EXPECT_NE(dom.find("broker: connected"), std::string::npos);
  EXPECT_NE(dom.find("north-field"), std::string::npos); // the side list
  std::error_code ec;
  EXPECT_GT(fs::file_size(shot, ec), 20000u) << "no screenshot, or a blank one";
  if (const char *keep = std::getenv("ORMELIN_FUSION_SCREENSHOT"); keep != nullptr && keep[0] != '\0') {
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  fs::remove_all(dir, ec);
}

} // namespace
