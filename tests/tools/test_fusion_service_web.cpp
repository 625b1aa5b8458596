// The fusion service's threads in-process: the web server on a loopback port (what each path serves, the token
// rules as the hub's: every request but the page's own scripts and styles needs it, in the header or as ?token=;
// read-only methods and unknown paths), and the fusion thread fed as the MQTT thread feeds it, which sleeps
// without waking while there is nothing to do.

#include "tools/fusion/fusion_desk.h"
#include "tools/fusion/fusion_http.h"
#include "tools/fusion/fusion_service.h"
#include "tools/hub/http_server.h"
#include "tools/serve/iso_time.h"
#include "tools/serve/web_files.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
  for (const auto until = std::chrono::steady_clock::now() + timeout; !done(); std::this_thread::sleep_for(20ms)) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
  }
  return true;
}

using namespace fusion_service;

class FusionWeb : public ::testing::Test {
protected:
  // Starts a server with the page's real files, a small map image and the given token.
  void Serve(const std::string &token, bool withImage = true) {
    TFusionHttpConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.token = token;
    std::string error;
    ASSERT_TRUE(serve::LoadWebFiles(std::string(ORMELIN_SOURCE_DIR) + "/tools/fusion/web/", config.files, error))
        << error;
    if (withImage) {
      config.mapImage = {"image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg'/>"};
    }
    config.counters = [] {
      TServiceCounters c;
      c.bearingsReceived = 77;
      return c;
    };
    snapshots_.SetTracks(R"({"tracks":[{"id":1}]})", R"({"type":"FeatureCollection","features":[]})");
    server_ = std::make_unique<TFusionHttp>(std::move(config), snapshots_);
    ASSERT_TRUE(server_->Start(error)) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
  }
  void TearDown() override {
    client_.reset();
    if (server_) {
      server_->Stop();
    }
  }
  int Status(const std::string &path, const httplib::Headers &headers = {}) {
    const auto r = client_->Get(path, headers);
    return r ? r->status : -1;
  }

  TFusionSnapshots snapshots_;
  std::unique_ptr<TFusionHttp> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(FusionWeb, ServesThePageTheApiAndTheMapImage) {
  Serve("");
  auto r = client_->Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("fusion.js"), std::string::npos);
  EXPECT_NE(r->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  for (const char *asset : {"/fusion.js", "/fusion.css"}) {
    EXPECT_EQ(Status(asset), 200) << asset;
  }
  r = client_->Get("/api/tracks");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"tracks":[{"id":1}]})");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  r = client_->Get("/tracks.geojson");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/geo+json");
  r = client_->Get("/api/stations");
  ASSERT_TRUE(r);
  rapidjson::Document d;
  d.Parse(r->body.c_str());
  ASSERT_FALSE(d.HasParseError()) << r->body;
  EXPECT_TRUE(d["stations"].IsArray());
  EXPECT_STREQ(d["mqtt"].GetString(), "away"); // from the counters: the broker is not connected
  r = client_->Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\normelin_fusion_bearings_received_total 77\n"), std::string::npos) << r->body;
  EXPECT_NE(r->get_header_value("Content-Type").find("version=0.0.4"), std::string::npos);
  r = client_->Get("/map-image");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/svg+xml");
}

TEST_F(FusionWeb, ReadOnlyAndUnknownPaths) {
  Serve("", false);
  EXPECT_EQ(Status("/map-image"), 404); // none given
  EXPECT_EQ(Status("/api/nothing"), 404);
  EXPECT_EQ(Status("/../etc/passwd"), 404);
  for (const auto &r :
       {client_->Post("/api/tracks", "{}", "application/json"), client_->Put("/api/tracks", "{}", "application/json"),
        client_->Delete("/api/tracks"), client_->Post("/", "x", "text/plain")}) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->get_header_value("Allow"), "GET, HEAD");
  }
  const auto head = client_->Head("/api/tracks");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
}

TEST_F(FusionWeb, WithATokenEveryDataPathNeedsIt) {
  Serve("s3cret");
  for (const char *path : {"/", "/api/tracks", "/api/stations", "/tracks.geojson", "/metrics", "/map-image"}) {
    const auto r = client_->Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 401) << path;
    EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer") << path;
    EXPECT_EQ(r->body.find("s3cret"), std::string::npos);
    EXPECT_EQ(Status(path, {{"Authorization", "Bearer s3cret"}}), 200) << path;
    EXPECT_EQ(Status(std::string(path) + "?token=s3cret"), 200) << path; // the page and its image in a browser
    EXPECT_EQ(Status(path, {{"Authorization", "Bearer s3cre"}}), 401) << path;
    EXPECT_EQ(Status(path, {{"Authorization", "Bearer s3cretX"}}), 401) << path;
    EXPECT_EQ(Status(path, {{"Authorization", "s3cret"}}), 401) << path;
    EXPECT_EQ(Status(std::string(path) + "?token="), 401) << path;
  }
  // The page's script and style hold no data: a browser fetches them without the page's ?token=.
  EXPECT_EQ(Status("/fusion.js"), 200);
  EXPECT_EQ(Status("/fusion.css"), 200);
  // An unknown path is refused before anything is said about it.
  EXPECT_EQ(Status("/secret-path"), 401);
  EXPECT_EQ(Status("/secret-path", {{"Authorization", "Bearer s3cret"}}), 404);
  const auto post = client_->Post("/api/tracks?token=s3cret", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
}

TEST_F(FusionWeb, APortInUseIsOneLine) {
  Serve("");
  TFusionHttpConfig config;
  config.port = server_->Port();
  TFusionHttp second(std::move(config), snapshots_);
  std::string error;
  EXPECT_FALSE(second.Start(error));
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(server_->Port())), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

// The tiles under the map: /api/map tells the page the template and the credit, and the page's image policy lets it
// load from that server and no other; without --tiles, nothing of the kind.
class FusionWebTiles : public ::testing::Test {
protected:
  void Serve(const std::string &url, const std::string &attribution, const std::string &token = "") {
    TFusionHttpConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.token = token;
    config.tilesUrl = url;
    config.tilesAttribution = attribution;
    std::string error;
    ASSERT_TRUE(serve::LoadWebFiles(std::string(ORMELIN_SOURCE_DIR) + "/tools/fusion/web/", config.files, error))
        << error;
    server_ = std::make_unique<TFusionHttp>(std::move(config), snapshots_);
    ASSERT_TRUE(server_->Start(error)) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
  }
  void TearDown() override {
    client_.reset();
    if (server_) {
      server_->Stop();
    }
  }
  // The body of a GET, or a note that none came.
  std::string Body(const std::string &path) {
    const auto r = client_->Get(path);
    return r ? r->body : "no answer";
  }
  // The img-src directive of the page's policy.
  std::string ImageSources() {
    const auto r = client_->Get("/");
    if (!r) {
      return "no answer";
    }
    const std::string policy = r->get_header_value("Content-Security-Policy");
    const std::size_t from = policy.find("img-src");
    return from == std::string::npos ? "" : policy.substr(from, policy.find(';', from) - from);
  }

  TFusionSnapshots snapshots_;
  std::unique_ptr<TFusionHttp> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(FusionWebTiles, TheMapNamesTheTilesAndTheirCreditAndThePolicyOpensToTheirServerOnly) {
  // The credit comes from the command line: quotes, markup and non-ASCII arrive unharmed in the JSON.
  const std::string credit = R"(© "OpenStreetMap" <b>contributors</b> \ & co)";
  Serve("http://127.0.0.1:8123/tiles/{z}/{x}/{y}.png?style=dark", credit, "s3cret");
  EXPECT_EQ(Body("/api/map").rfind("401", 0), 0u); // as every other data path
  const auto r = client_->Get("/api/map", {{"Authorization", "Bearer s3cret"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  rapidjson::Document d;
  d.Parse(r->body.c_str());
  ASSERT_FALSE(d.HasParseError()) << r->body;
  ASSERT_TRUE(d["tiles"].IsObject()) << r->body;
  EXPECT_STREQ(d["tiles"]["url"].GetString(), "http://127.0.0.1:8123/tiles/{z}/{x}/{y}.png?style=dark");
  EXPECT_EQ(d["tiles"]["attribution"].GetString(), credit);
  client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
  client_->set_bearer_token_auth("s3cret");
  EXPECT_EQ(ImageSources(), "img-src 'self' data: http://127.0.0.1:8123");
  // The rest of the policy is as without tiles: scripts, styles and fetches stay with the service.
  const auto page = client_->Get("/");
  ASSERT_TRUE(page);
  const std::string policy = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos) << policy;
  EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
}

TEST_F(FusionWebTiles, WithoutTilesTheMapSaysNoneAndImagesStayWithTheService) {
  Serve("", "");
  const auto r = client_->Get("/api/map");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"tiles":null})");
  EXPECT_EQ(ImageSources(), "img-src 'self' data:");
  // The existing answers keep their layout: no tile fields slipped into them.
  EXPECT_EQ(Body("/api/tracks").find("tiles"), std::string::npos);
  EXPECT_EQ(Body("/api/stations").find("tiles"), std::string::npos);
}

TEST_F(FusionWebTiles, ACreditWithoutTilesIsNotServed) {
  Serve("", "nobody's tiles");
  EXPECT_EQ(Body("/api/map"), R"({"tiles":null})");
}

TEST(FusionWebTilesStart, AnUnusableTemplateDoesNotStartAndSaysSoInOneLine) {
  TFusionSnapshots snapshots;
  for (const char *url : {"ftp://tiles.example.org/{z}/{x}/{y}.png", "https://tiles.example.org/{z}/{x}.png",
                          "https://tiles.example.org/{z}/{x}/{y}.png\r\nX-Evil: 1",
                          "https://tiles.example.org/\"onerror=\"/{z}/{x}/{y}"}) {
    TFusionHttpConfig config;
    config.port = 0;
    config.tilesUrl = url;
    TFusionHttp server(std::move(config), snapshots);
    std::string error;
    EXPECT_FALSE(server.Start(error)) << url;
    EXPECT_NE(error.find("tiles:"), std::string::npos) << error;
    EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << error;
  }
}

TEST(TileImageSource, TheServersOriginOrTheSchemeAlone) {
  EXPECT_EQ(TileImageSource("https://tile.openstreetmap.org/{z}/{x}/{y}.png"), "https://tile.openstreetmap.org");
  EXPECT_EQ(TileImageSource("http://127.0.0.1:8123/{z}/{x}/{y}"), "http://127.0.0.1:8123");
  EXPECT_EQ(TileImageSource("https://{s}.tile.example.org/{z}/{x}/{y}.png"), "https://*.tile.example.org");
  EXPECT_EQ(TileImageSource("https://tiles.example.org?z={z}&x={x}&y={y}"), "https://tiles.example.org");
  EXPECT_EQ(TileImageSource("https://user:pw@tiles.example.org/{z}/{x}/{y}"), "https://tiles.example.org");
  // Nothing a policy source could not say: the scheme alone, never a broken header.
  EXPECT_EQ(TileImageSource("https://{z}.tiles.example.org/{x}/{y}"), "https:");
  EXPECT_EQ(TileImageSource("http://[::1]:8080/{z}/{x}/{y}"), "http:");
  EXPECT_EQ(TileImageSource("https://tiles.example.org;script-src *{z}/{x}/{y}"), "https:");
  EXPECT_EQ(TileImageSource("https:///{z}/{x}/{y}"), "https:");
  EXPECT_EQ(TileImageSource("file:///tiles/{z}/{x}/{y}"), "");
}

TEST(MapJson, TextThatIsNotUtf8KeepsItsAsciiAndStaysValidJson) {
  const std::string json = MapJson("https://t.example.org/{z}/{x}/{y}", std::string("Tiles \xff\xfe (c) Me\n"));
  rapidjson::Document d;
  d.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str());
  ASSERT_FALSE(d.HasParseError()) << json;
  EXPECT_STREQ(d["tiles"]["attribution"].GetString(), "Tiles ?? (c) Me\n");
  EXPECT_EQ(MapJson("", "ignored"), R"({"tiles":null})");
}

TEST(TFusionService, TakesMessagesFromAnotherThreadAndSleepsWhenThereIsNothingToDo) {
  TFusionSnapshots snapshots;
  std::mutex mutex;
  std::vector<std::string> lines;
  TFusionService service(TServiceConfig{}, TDeskConfig{}, snapshots, nullptr, [&](const std::string &line) {
    const std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  service.Start();
  ASSERT_TRUE(WaitUntil([&] { return service.Idle(); }, 5s)); // nothing yet: asleep at once
  const std::uint64_t wakes = service.IdleWakes();

  // The MQTT thread's part, played by this one: a site, then bearings stamped now.
  std::thread mqtt([&service] {
    service.OnMessage("ormelin/solo/site", R"({"east":0,"north":0,"up":2,"heading":90})");
    for (int i = 0; i < 5; ++i) {
      const auto now = serve::SysClock::now();
      service.OnMessage("ormelin/solo/bearing", R"({"t":")" + serve::IsoUtc(now) + R"(","bearing":)" +
                                                    std::to_string(10 + i) +
                                                    R"(,"elevation":null,"spread":1,"alert":2})");
      std::this_thread::sleep_for(50ms);
    }
  });
  mqtt.join();
  ASSERT_TRUE(WaitUntil([&] { return snapshots.Counters().bearingsUsed == 5; }, 5s));
  EXPECT_GT(service.IdleWakes(), wakes);
  const auto stations = snapshots.StationsJson(0.0);
  EXPECT_NE(stations.find(R"("id":"solo")"), std::string::npos) << stations;
  EXPECT_NE(stations.find(R"("bearings_used":5)"), std::string::npos) << stations;

  // One station makes no track: once the bearings are past any fix it could still make, the thread sleeps again
  // and stays asleep.
  ASSERT_TRUE(WaitUntil([&] { return service.Idle(); }, 10s));
  const std::uint64_t asleep = service.IdleWakes();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(service.Idle());
  EXPECT_EQ(service.IdleWakes(), asleep);
  service.Stop(); // wakes it for good
  EXPECT_EQ(service.BearingsDropped(), 0u);
  const std::lock_guard lock(mutex);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("station solo at east 0.0 m"), std::string::npos) << lines.back();
}

} // namespace
