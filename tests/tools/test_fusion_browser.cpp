// The fusion map page in headless Chromium against an in-process web server: three stations given as lat/lon,
// a drone flying two loops between them (fed through the desk on a timeline that ends now, so the stations' rays
// are fresh), a map image under it, and a token the page passes on. The page marks on its body what it drew; the
// rendered DOM must show one track, three stations and their rays. The screenshot it takes is kept where
// ORMELIN_FUSION_SCREENSHOT names (docs/fusion_map.png, on the README and docs/fusion.md, is made so). Skipped when
// chromium is not installed.
//
// Then the map tiles: a tile server of the test's own on loopback (cpp-httplib, PNG tiles made here, every request
// counted) and the page given its template, with stations around London: the tiles it asks for are those of the
// stations' area at one zoom, each once, a failed one not again, and what loaded is drawn; the credit, markup and
// all, shows as text. Without tiles, or with sites in metres that tiles cannot be placed by, nothing is asked of the
// tile server. Ground tracks are drawn as such and raise no alarm; a track in the air does.

#include "tests/tools/test_fusion_core_scene.h"
#include "tools/fusion/fusion_desk.h"
#include "tools/fusion/fusion_http.h"
#include "tools/geo/geodesy.h"
#include "tools/hub/http_server.h"
#include "tools/serve/http_listen.h"
#include "tools/serve/web_files.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// ---- Tiles under the map

// The XYZ tile holding a place at zoom z: Web Mercator, tile 0/0/0 the whole square, x east from 180° W, y south
// from about 85.05° N. Written from the textbook formula (y from asinh(tan(lat))), apart from the page's.
std::pair<int, int> TileOf(double latDeg, double lonDeg, int z) {
  const double n = std::ldexp(1.0, z);
  const double lat = latDeg * M_PI / 180.0;
  return {static_cast<int>(std::floor((lonDeg + 180.0) / 360.0 * n)),
          static_cast<int>(std::floor((1.0 - std::asinh(std::tan(lat)) / M_PI) / 2.0 * n))};
}

TEST(TileOf, AKnownPlaceAndTheSquaresEdges) {
  // Charing Cross, London, at zoom 15: x = 0.49967 * 2^15 = 16373.08, y = 0.33255 * 2^15 = 10897.28.
  EXPECT_EQ(TileOf(51.5, -0.12, 15), std::make_pair(16373, 10897));
  EXPECT_EQ(TileOf(0.0, 0.0, 1), std::make_pair(1, 1)); // the equator and Greenwich: the south-east quarter's corner
  EXPECT_EQ(TileOf(0.0, -180.0, 3), std::make_pair(0, 4));
  EXPECT_EQ(TileOf(85.0, 179.999, 4), std::make_pair(15, 0));
  EXPECT_EQ(TileOf(-85.0, -179.999, 4), std::make_pair(0, 15));
}

void Be32(std::string &out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((v >> shift) & 0xffu);
  }
}

std::uint32_t Crc32(const std::string &bytes) {
  std::uint32_t c = 0xffffffffu;
  for (const unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) {
      c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
  }
  return ~c;
}

// A 256 x 256 RGB PNG: `fill`, with a magenta disc (radius 5 px) around each of `marks` (tile pixels), stored
// uncompressed (deflate's stored blocks), which every decoder reads.
std::string TilePng(const std::array<std::uint8_t, 3> &fill, const std::vector<std::pair<double, double>> &marks) {
  constexpr int kSide = 256;
  std::string raw;
  raw.reserve(kSide * (1 + 3 * kSide));
  for (int y = 0; y < kSide; ++y) {
    raw += '\0'; // no filter
    for (int x = 0; x < kSide; ++x) {
      bool mark = false;
      for (const auto &[mx, my] : marks) {
        mark = mark || std::hypot(x + 0.5 - mx, y + 0.5 - my) <= 5.0;
      }
      for (const std::uint8_t c : mark ? std::array<std::uint8_t, 3>{255, 0, 255} : fill) {
        raw += static_cast<char>(c);
      }
    }
  }
  std::string zlib = "\x78\x01";
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const unsigned char c : raw) {
    a = (a + c) % 65521u;
    b = (b + a) % 65521u;
  }
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    zlib += static_cast<char>(at + n == raw.size() ? 1 : 0);
    for (const std::size_t v : {n, n ^ 0xffffu}) {
      zlib += static_cast<char>(v & 0xffu);
      zlib += static_cast<char>((v >> 8) & 0xffu);
    }
    zlib.append(raw, at, n);
  }
  Be32(zlib, (b << 16) | a);
  std::string png = "\x89PNG\r\n\x1a\n";
  const auto chunk = [&png](const char *type, const std::string &data) {
    Be32(png, static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    png += body;
    Be32(png, Crc32(body));
  };
  std::string header;
  Be32(header, kSide);
  Be32(header, kSide);
  header += std::string("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB, deflate, no filter choice, not interlaced
  chunk("IHDR", header);
  chunk("IDAT", zlib);
  chunk("IEND", "");
  return png;
}

// A tile server on loopback: /tiles/Z/X/Y.png answers a checkered tile with a magenta dot on each of the given
// places (so a screenshot shows whether the page's station triangles sit on them), except, at every zoom, the tile
// holding the first place, which answers 404 when asked to fail. Counts every request by "Z/X/Y". Its own thread
// accepts; the server's workers answer; the test thread reads the counts once the browser is done.
class TTileServer {
public:
  explicit TTileServer(std::vector<std::pair<double, double>> placesLatLon) : places_(std::move(placesLatLon)) {
    server_.Get(R"(/tiles/(\d+)/(\d+)/(\d+)\.png)", [this](const httplib::Request &req, httplib::Response &res) {
      const int z = std::stoi(req.matches[1].str());
      const int x = std::stoi(req.matches[2].str());
      const int y = std::stoi(req.matches[3].str());
      const std::string key = std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y);
      {
        const std::lock_guard lock(mutex_);
        requests_[key] += 1;
      }
      res.set_header("Cache-Control", "no-store"); // every view of the page asks the server, so every ask is counted
      if (z > 24 || (failFirst_ && TileOf(places_[0].first, places_[0].second, z) == std::make_pair(x, y))) {
        res.status = 404;
        return;
      }
      std::vector<std::pair<double, double>> marks;
      const double n = std::ldexp(1.0, z);
      for (const auto &[lat, lon] : places_) {
        const double phi = lat * M_PI / 180.0;
        marks.emplace_back(((lon + 180.0) / 360.0 * n - x) * 256.0,
                           ((1.0 - std::asinh(std::tan(phi)) / M_PI) / 2.0 * n - y) * 256.0);
      }
      const bool odd = (x + y) % 2 != 0;
      res.set_content(
          TilePng(odd ? std::array<std::uint8_t, 3>{214, 209, 196} : std::array<std::uint8_t, 3>{226, 222, 211}, marks),
          "image/png");
    });
    std::string error;
    port_ = serve::ListenInBackground(server_, "127.0.0.1", 0, thread_, error);
    EXPECT_GT(port_, 0) << error;
  }
  ~TTileServer() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  TTileServer(const TTileServer &) = delete;
  TTileServer &operator=(const TTileServer &) = delete;

  std::string Template() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tiles/{z}/{x}/{y}.png"; }
  void FailFirstPlace() { failFirst_ = !places_.empty(); } // before the browser starts
  std::map<std::string, int> Requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  std::vector<std::pair<double, double>> places_;
  bool failFirst_ = false;
  mutable std::mutex mutex_;
  std::map<std::string, int> requests_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A temporary folder, removed with everything in it.
struct TTempDir {
  TTempDir() {
    char name[] = "/tmp/ormelin_fusion_tiles_XXXXXX";
    EXPECT_NE(::mkdtemp(name), nullptr);
    path = name;
  }
  ~TTempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const geo::TGeodetic kLondon{51.5, -0.12, 0.0};

struct TStationPlace {
  const char *id;
  fusion::TVec3 enu;
};
const TStationPlace kStations[] = {
    {"barn", {0.0, 0.0, 4.0}}, {"north-field", {220.0, 420.0, 3.0}}, {"mast", {480.0, 40.0, 8.0}}};

// An active track along `from` .. `to` (metres of the frame), in the air or on the ground.
fusion::TTrack Track(std::uint64_t id, bool ground, const fusion::TVec3 &from, const fusion::TVec3 &to, double now) {
  fusion::TTrack t;
  t.id = id;
  t.active = true;
  t.ground = ground;
  t.hasUp = true;
  t.tFirst = now - 20.0;
  t.tLast = now - 0.5;
  for (int i = 0; i <= 10; ++i) {
    const double f = i / 10.0;
    fusion::TTrackPoint p;
    p.t = t.tFirst + f * (t.tLast - t.tFirst);
    p.pos = {from[0] + f * (to[0] - from[0]), from[1] + f * (to[1] - from[1]), from[2] + f * (to[2] - from[2])};
    p.hasUp = true;
    p.ground = ground;
    t.points.push_back(p);
  }
  t.pos = t.points.back().pos;
  t.vel = {(to[0] - from[0]) / 19.5, (to[1] - from[1]) / 19.5, 0.0};
  t.ellipseMajorM = 18.0;
  t.ellipseMinorM = 9.0;
  t.ellipseAzimuthDeg = 40.0;
  t.upSigma95M = 10.0;
  t.stations = {"barn", "mast"};
  return t;
}

// The three stations and the given tracks in `frame` (geographic around London, or metres), handed to `snapshots`
// as the fusion thread hands them.
void PublishScene(TFusionSnapshots &snapshots, const TSiteFrame &frame, const std::vector<fusion::TTrack> &tracks,
                  double now) {
  std::vector<TStationView> views;
  for (const TStationPlace &s : kStations) {
    TStationView v;
    v.id = s.id;
    v.placed = true;
    v.place = s.enu;
    if (frame.Geographic()) {
      const geo::TGeodetic g = frame.ToGeodetic(s.enu);
      v.latDeg = g.latDeg;
      v.lonDeg = g.lonDeg;
    }
    views.push_back(v);
  }
  const TFrameView view{&frame, std::nullopt};
  snapshots.SetTracks(TracksJson(tracks, view, now), TracksGeoJson(tracks, views, view));
  snapshots.SetStations(views, frame, std::nullopt);
}

// Serves the page with the given tiles and returns the DOM headless Chromium leaves once the page's own time has
// run out (five polls); with `screenshot`, a picture of it there too (a second view, asking the tiles again).
std::string RenderPage(const std::string &chromium, const fs::path &dir, TFusionSnapshots &snapshots,
                       const std::string &tilesUrl, const std::string &attribution, const fs::path &screenshot = {}) {
  TFusionHttpConfig http;
  http.host = "127.0.0.1";
  http.port = 0;
  http.tilesUrl = tilesUrl;
  http.tilesAttribution = attribution;
  std::string error;
  EXPECT_TRUE(serve::LoadWebFiles(std::string(ORMELIN_SOURCE_DIR) + "/tools/fusion/web/", http.files, error)) << error;
  TFusionHttp server(std::move(http), snapshots);
  if (!server.Start(error)) {
    ADD_FAILURE() << error;
    return "";
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  const std::string browser = "'" + chromium +
                              "' --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run "
                              "--hide-scrollbars --mute-audio --disable-extensions --user-data-dir='" +
                              (dir / "profile").string() + "' --window-size=1280,800 --virtual-time-budget=5000 ";
  const std::string dom = Output(browser + "--dump-dom '" + url + "' 2>/dev/null");
  if (!screenshot.empty()) {
    Output(browser + "--screenshot='" + screenshot.string() + "' '" + url + "' 2>&1");
  }
  server.Stop();
  return dom;
}

std::size_t Occurrences(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

TEST(FusionBrowserTiles, AsksTheTilesOfTheStationsAreaOnceEachDrawsThemAndCreditsTheServerAsText) {
  const std::string chromium = Chromium();
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed (apt-get install chromium): the map page is not checked";
  }
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const TSiteFrame frame(kLondon);
  std::vector<std::pair<double, double>> places;
  for (const TStationPlace &s : kStations) {
    const geo::TGeodetic g = frame.ToGeodetic(s.enu);
    places.emplace_back(g.latDeg, g.lonDeg);
  }
  TFusionSnapshots snapshots;
  // Only a machine on the ground: drawn, listed, no alarm.
  PublishScene(snapshots, frame, {Track(1, true, {40.0, 300.0, 1.0}, {300.0, 330.0, 1.0}, now)}, now);
  TTileServer tiles(places);
  tiles.FailFirstPlace(); // the barn's tile
  // Credits are text, whatever they look like.
  const std::string credit = R"(<img src=x onerror="document.title='owned'"><b id="credit-markup">Tiles</b> & friends)";
  TTempDir dir;
  const std::string dom = RenderPage(chromium, dir.path / "a", snapshots, tiles.Template(), credit);
  const std::map<std::string, int> asked = tiles.Requests();

  // The zoom the page says it drew at: about 600 m across some 950 px, zoom 17 at London's latitude.
  const std::string zoomText = BodyAttribute(dom, "data-tiles-zoom");
  ASSERT_FALSE(zoomText.empty()) << dom.substr(0, 2000);
  const int z = std::stoi(zoomText);
  EXPECT_GE(z, 16);
  EXPECT_LE(z, 18);
  const auto barn = TileOf(places[0].first, places[0].second, z);
  const std::string failing = std::to_string(z) + "/" + std::to_string(barn.first) + "/" + std::to_string(barn.second);

  // Every tile at that zoom, once (cached; the failed one not asked again in the page's seconds), and a bounded
  // number of them.
  ASSERT_FALSE(asked.empty());
  EXPECT_LE(asked.size(), 64u);
  std::set<std::pair<int, int>> keys;
  for (const auto &[key, count] : asked) {
    int kz = -1;
    int kx = -1;
    int ky = -1;
    ASSERT_EQ(std::sscanf(key.c_str(), "%d/%d/%d", &kz, &kx, &ky), 3) << key;
    EXPECT_EQ(kz, z) << key;
    EXPECT_EQ(count, 1) << key;
    keys.insert({kx, ky});
  }
  // The stations' own tiles are among them, and nothing far from their area: the view is about four tiles across.
  int x0 = 1 << 30, x1 = -1, y0 = 1 << 30, y1 = -1;
  for (const auto &[lat, lon] : places) {
    const auto tile = TileOf(lat, lon, z);
    EXPECT_EQ(keys.count(tile), 1u) << "station tile " << tile.first << "/" << tile.second << " not asked";
    x0 = std::min(x0, tile.first);
    x1 = std::max(x1, tile.first);
    y0 = std::min(y0, tile.second);
    y1 = std::max(y1, tile.second);
  }
  for (const auto &[x, y] : keys) {
    EXPECT_TRUE(x >= x0 - 4 && x <= x1 + 4 && y >= y0 - 4 && y <= y1 + 4) << x << "/" << y;
  }
  EXPECT_EQ(BodyAttribute(dom, "data-tiles-requested"), std::to_string(asked.size()));
  // Everything that loaded is drawn; the failed tile leaves the background.
  EXPECT_EQ(asked.count(failing), 1u);
  EXPECT_EQ(BodyAttribute(dom, "data-tiles-drawn"), std::to_string(asked.size() - 1)) << dom.substr(0, 2000);
  EXPECT_EQ(BodyAttribute(dom, "data-stations-drawn"), "3");
  EXPECT_EQ(BodyAttribute(dom, "data-tracks-drawn"), "1");

  // The credit is shown, as text.
  EXPECT_NE(dom.find(R"(&lt;b id="credit-markup"&gt;Tiles&lt;/b&gt; &amp; friends)"), std::string::npos)
      << dom.substr(0, 3000);
  EXPECT_EQ(dom.find(R"(<b id="credit-markup">)"), std::string::npos);
  EXPECT_EQ(dom.find("<title>owned</title>"), std::string::npos);

  // A machine on the ground: drawn and listed as such, and no alarm.
  EXPECT_EQ(BodyAttribute(dom, "data-ground-drawn"), "1");
  EXPECT_EQ(BodyAttribute(dom, "data-alarm"), "0");
  EXPECT_EQ(dom.find("Drone alarm"), std::string::npos);
  EXPECT_NE(dom.find(R"(data-kind="ground")"), std::string::npos);

  if (const char *keep = std::getenv("ORMELIN_FUSION_TILES_SCREENSHOT"); keep != nullptr && keep[0] != '\0') {
    const fs::path shot = keep;
    RenderPage(chromium, dir.path / "b", snapshots, tiles.Template(), credit, shot);
    std::error_code ec;
    EXPECT_GT(fs::file_size(shot, ec), 20000u) << "no screenshot, or a blank one";
  }
}

TEST(FusionBrowserTiles, WithoutTilesOrWithSitesInMetresTheTileServerIsNeverAsked) {
  const std::string chromium = Chromium();
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed (apt-get install chromium): the map page is not checked";
  }
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::vector<fusion::TTrack> tracks = {Track(1, true, {40.0, 300.0, 1.0}, {300.0, 330.0, 1.0}, now),
                                              Track(2, false, {150.0, 100.0, 60.0}, {320.0, 250.0, 70.0}, now)};
  TTileServer tiles({});
  TTempDir dir;

  // Lat/lon sites, but the service was given no tiles: the page asks nothing of anyone else.
  TFusionSnapshots geographic;
  PublishScene(geographic, TSiteFrame(kLondon), tracks, now);
  std::string dom = RenderPage(chromium, dir.path / "a", geographic, "", "");
  EXPECT_EQ(BodyAttribute(dom, "data-tracks-drawn"), "2") << dom.substr(0, 2000);
  EXPECT_EQ(BodyAttribute(dom, "data-tiles-drawn"), "0");
  EXPECT_EQ(BodyAttribute(dom, "data-tiles-zoom"), "");
  EXPECT_EQ(BodyAttribute(dom, "data-tiles-requested"), "0");
  EXPECT_NE(dom.find(R"(id="map-attribution" class="map-attribution" hidden)"), std::string::npos);
  // One drone in the air beside a machine on the ground: the alarm names the drone only.
  EXPECT_EQ(BodyAttribute(dom, "data-alarm"), "1");
  EXPECT_EQ(BodyAttribute(dom, "data-ground-drawn"), "1");
  EXPECT_NE(dom.find("Drone alarm: #2 in the air"), std::string::npos) << dom.substr(0, 3000);

  // Tiles given, but the sites are in metres: no place on the tiles, said once, and the map drawn as before.
  TSiteFrame local;
  geo::TSite site;
  site.enu = {0.0, 0.0, 4.0};
  fusion::TVec3 placed{};
  ASSERT_EQ(local.Place(site, placed), TSiteFrame::EPlace::kPlaced);
  ASSERT_EQ(local.Kind(), EFrameKind::kLocal);
  TFusionSnapshots metres;
  PublishScene(metres, local, tracks, now);
  dom = RenderPage(chromium, dir.path / "b", metres, tiles.Template(), "Tiles (c) nobody");
  EXPECT_EQ(BodyAttribute(dom, "data-tracks-drawn"), "2") << dom.substr(0, 2000);
  EXPECT_EQ(BodyAttribute(dom, "data-stations-drawn"), "3");
  EXPECT_EQ(BodyAttribute(dom, "data-tiles-drawn"), "0");
  EXPECT_EQ(BodyAttribute(dom, "data-tiles-requested"), "0");
  EXPECT_EQ(Occurrences(dom, "Map tiles are not drawn"), 1u);
  EXPECT_EQ(BodyAttribute(dom, "data-alarm"), "1");

  EXPECT_TRUE(tiles.Requests().empty());
}

} // namespace
