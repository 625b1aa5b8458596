// ormelin_fusion end to end against a real mosquitto broker on a loopback port: three stations' sites (retained)
// and their bearings of a circling drone, published in real time as hubs would; the program's /api/tracks and its
// ormelin/fusion/track messages show one track near the drone, which ends once the drone goes quiet. Then the
// broker goes away and comes back: the program reconnects and subscribes again by itself.

#include "tests/tools/test_c2_peers.h"
#include "tests/tools/test_c2_sapient_support.h"
#include "tests/tools/test_fusion_core_scene.h"
#include "tests/tools/test_process_support.h"
#include "tools/c2/sapient_messages.h"
#include "tools/geo/geodesy.h"
#include "tools/geo/site.h"
#include "tools/serve/iso_time.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <mosquitto.h>
#include <rapidjson/document.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef ORMELIN_MOSQUITTO_PATH
#define ORMELIN_MOSQUITTO_PATH "/usr/sbin/mosquitto"
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using process_test::TChild;

// Wall-clock Unix seconds as a double. Report times, the bearing timestamps and message arrival
// stamps all use this one clock, so they can be compared directly.
double NowUnixS() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Polls every 50 ms and checks `done` before the deadline, so a condition that already holds
// returns true at once. False comes only when the deadline has passed with `done` still false on
// its latest check.
bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
  for (const auto until = std::chrono::steady_clock::now() + timeout; !done(); std::this_thread::sleep_for(50ms)) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
  }
  return true;
}

// Parse errors are not checked here; a failed parse leaves a document that is not an object, which
// callers test with IsObject before indexing.
rapidjson::Document Json(const std::string &text) {
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  return d;
}

// A scratch folder removed with everything in it.
struct TScratch {
  // mkdtemp fills in the XXXXXX of `name` in place, so on success `name` is the created path. On
  // failure `dir` stays empty, which every test asserts against before using it.
  TScratch() {
    char name[] = "/tmp/ormelin_fusion_mqtt_XXXXXX";
    dir = ::mkdtemp(name) != nullptr ? name : "";
  }
  // The error_code overload keeps the destructor from throwing if removal fails.
  ~TScratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

// mosquitto on a loopback port, started and stopped by the test.
class TBroker {
public:
  // The config is written once, at construction, so later Start calls after Stop reuse the same
  // port and file. The listener is bound to loopback only, with anonymous clients allowed.
  TBroker(const fs::path &dir, int port) : dir_(dir), port_(port) {
    // Run as root it would switch to its own user; as the test's user it keeps writing its log.
    std::ofstream(dir_ / "broker.conf") << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                                        << "user " << ::getpwuid(::getuid())->pw_name << "\n";
  }
  // Each call makes a fresh child, so a stopped broker can be brought back on the same port.
  // Success needs both a started process and a non-negative result from connecting to the port
  // within 5 s.
  bool Start() {
    child_ = std::make_unique<TChild>(ORMELIN_MOSQUITTO_PATH,
                                      std::vector<std::string>{"-c", (dir_ / "broker.conf").string()},
                                      (dir_ / "broker.log").string());
    return child_->Started() && process_test::ConnectWithin(port_, 5s).Get() >= 0;
  }
  // Dropping the child is how the reconnect test takes the broker away; the program is then
  // expected to log the broker as lost.
  void Stop() { child_.reset(); }
  int Port() const { return port_; }

private:
  fs::path dir_;
  int port_;
  std::unique_ptr<TChild> child_;
};

struct TMosqDeleter {
  // The network thread is stopped, forced, before the handle is destroyed, so no callback can run
  // against a destroyed handle.
  void operator()(mosquitto *m) const {
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
  }
};

// A test client: publishes, and collects what arrives on its subscriptions (libmosquitto's own thread).
class TClient {
public:
  // Clean session is requested and `this` is the user data that both callbacks cast back.
  // Subscriptions are made in the connect callback, so they are requested again on every connect.
  TClient(int port, const char *name, std::vector<std::string> topics = {}) : topics_(std::move(topics)) {
    mosquitto_lib_init();
    mosq_.reset(mosquitto_new(name, true, this));
    // connected_ is set only after the subscribe requests are queued. WaitConnected therefore
    // returns after subscribing was asked for, though the broker may not have confirmed it yet.
    mosquitto_connect_callback_set(mosq_.get(), [](mosquitto *m, void *self, int rc) {
      if (rc == 0) {
        for (const std::string &t : static_cast<TClient *>(self)->topics_) {
          mosquitto_subscribe(m, nullptr, t.c_str(), 1);
        }
        static_cast<TClient *>(self)->connected_ = true;
      }
    });
    // Runs on libmosquitto's thread. The lock guards against Messages copying the list on the test
    // thread. The arrival stamp is what CoT event times are later compared against.
    mosquitto_message_callback_set(mosq_.get(), [](mosquitto *, void *self, const mosquitto_message *m) {
      auto *c = static_cast<TClient *>(self);
      const std::lock_guard lock(c->mutex_);
      c->messages_.push_back(
          {m->topic, std::string(static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen)),
           m->retain, NowUnixS()});
    });
    // Keepalive of 10 s. The connect result is ignored; WaitConnected is how callers learn whether
    // it worked.
    mosquitto_connect(mosq_.get(), "127.0.0.1", port, 10);
    mosquitto_loop_start(mosq_.get());
  }
  bool WaitConnected() {
    return WaitUntil([this] { return connected_.load(); }, 5s);
  }
  // Sites are sent retained at QoS 1 elsewhere, so a subscriber that joins later still gets the
  // latest one; bearings use the defaults.
  void Publish(const std::string &topic, const std::string &payload, bool retain = false, int qos = 0) {
    mosquitto_publish(mosq_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                      retain);
  }
  struct TMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
    double atS = 0.0; // when it arrived, Unix seconds
  };
  // Returns a copy taken under the lock, so callers may iterate it while new messages keep
  // arriving.
  std::vector<TMessage> Messages() {
    const std::lock_guard lock(mutex_);
    return messages_;
  }

private:
  std::vector<std::string> topics_;
  std::atomic<bool> connected_{false};
  std::mutex mutex_;
  std::vector<TMessage> messages_;
  std::unique_ptr<mosquitto, TMosqDeleter> mosq_; // last: its thread stops before the rest goes
};

// Three stations (sites as lat/lon around 52 N 5 E, the first one at the origin) and a drone circling between them.
struct TField {
  // Its origin, 52 N 5 E at height 0, matches the program's `--origin 52,5`, so a station's local
  // place should come back unchanged in the program's log.
  geo::TLocalFrame frame{geo::TGeodetic{52.0, 5.0, 0.0}};
  std::vector<fusion_test::TSceneStation> stations;
  fusion_test::TTruth drone;
  // The circle's clock is shifted so that it starts at t0 in Unix seconds. Phases of 0, 0.03 and
  // 0.06 s interleave the three 7 Hz streams, giving the 21 messages a second noted below.
  explicit TField(double t0) {
    const fusion_test::TTruth circle = fusion_test::Circle({200.0, 120.0, 0.0});
    drone = [circle, t0](double t) { return circle(t - t0); };
    for (const auto &[id, place] :
         {std::pair{"a", fusion::TVec3{0.0, 0.0, 2.0}}, std::pair{"b", fusion::TVec3{420.0, 10.0, 3.0}},
          std::pair{"c", fusion::TVec3{180.0, 380.0, 2.0}}}) {
      fusion_test::TSceneStation s;
      s.id = id;
      s.place = place;
      s.drone = drone;
      s.spreadDeg = 0.7;
      s.rateHz = 7.0;
      s.phaseS = 0.03 * static_cast<double>(stations.size());
      stations.push_back(s);
    }
  }
  std::string SiteJson(const fusion_test::TSceneStation &s) const {
    geo::TSite site;
    site.geographic = true;
    // The height is taken straight from the local up value, overriding the height ToGeodetic
    // returned, so the site reports the station's up as given.
    site.geodetic = frame.ToGeodetic(geo::TVec3{s.place[0], s.place[1], s.place[2]});
    site.geodetic.heightM = s.place[2];
    site.headingDeg = 15.0;
    return geo::SiteJson(site);
  }
};

// The hub's bearing message.
std::string BearingJson(const fusion::TBearing &b) {
  // Turns the double Unix seconds of tSound into a system_clock time point so that IsoUtc can
  // format it.
  const auto t = serve::SysClock::time_point(
      std::chrono::duration_cast<serve::SysClock::duration>(std::chrono::duration<double>(b.tSound)));
  // snprintf truncates at 512 bytes; every field except the formatted time has a small fixed size.
  char text[512];
  std::snprintf(text, sizeof text,
                R"({"t":"%s","bearing":%.3f,"azimuth":0.0,"elevation":%.3f,"spread":%.2f,"alert":%d,)"
                R"("alert_name":"Detected_Drone","dots":[0.1,0.2,0.6,0.1],"brd":0.01})",
                serve::IsoUtc(t).c_str(), b.bearingDeg, b.elevationDeg, b.spreadDeg, b.alert);
  return text;
}

// Publishes each report once its time has come, as the hubs would (about 21 messages a second).
void PublishLive(TClient &hubs, const std::vector<fusion_test::THeard> &heard) {
  // `heard` arrives sorted by tSound from HearAll, so sleeping until each report's time keeps the
  // stream in real time. Each report goes out 50 ms after its tSound. Example: tSound = t0 + 1.03
  // at now = t0 + 1.00 gives a 0.08 s wait. Reports already late are sent at once, with no
  // catching up.
  for (const fusion_test::THeard &h : heard) {
    const double wait = h.bearing.tSound + 0.05 - NowUnixS();
    if (wait > 0.0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    hubs.Publish("ormelin/" + h.station + "/bearing", BearingJson(h.bearing));
  }
}

TEST(FusionProgram, ThreeStationsOverMqttGiveOneTrackNearTheDrone) {
  TScratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  TBroker broker(scratch.dir, process_test::FreePort());
  ASSERT_TRUE(broker.Start()) << process_test::FileText((scratch.dir / "broker.log").string());
  const int httpPort = process_test::FreePort();
  const std::string log = (scratch.dir / "fusion.log").string();
  // `--track-end 3` is passed so that the track is expected to end within the 20 s wait once the
  // reports stop.
  TChild fusion(ORMELIN_FUSION_PATH,
                {"--mqtt", "127.0.0.1:" + std::to_string(broker.Port()), "--http",
                 "127.0.0.1:" + std::to_string(httpPort), "--origin", "52,5", "--track-end", "3"},
                log);
  ASSERT_TRUE(fusion.Started());
  ASSERT_TRUE(
      process_test::WaitForText(log, "MQTT broker 127.0.0.1:" + std::to_string(broker.Port()) + " connected", 10s))
      << process_test::FileText(log);

  // The wildcard brings in the availability topic as well as track messages, and the check loop
  // below accounts for both.
  TClient watcher(broker.Port(), "watcher", {"ormelin/fusion/#"});
  ASSERT_TRUE(watcher.WaitConnected());
  TClient hubs(broker.Port(), "hubs");
  ASSERT_TRUE(hubs.WaitConnected());
  // t0 lies 0.5 s ahead so the first reports are not already late. If the metrics wait runs
  // longer, PublishLive sends the overdue reports at once.
  const double t0 = NowUnixS() + 0.5;
  const TField field(t0);
  for (const auto &s : field.stations) {
    hubs.Publish("ormelin/" + s.id + "/site", field.SiteJson(s), true, 1);
  }
  httplib::Client api("127.0.0.1", httpPort);
  // Waiting for all three stations means every site is known before any bearing arrives. The
  // leading newline anchors the metric name at the start of a line.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto r = api.Get("/metrics");
        return r && r->body.find("\normelin_fusion_stations 3\n") != std::string::npos;
      },
      10s))
      << process_test::FileText(log);

  // No deaf windows, so every report carries alert 2. Each station yields about 12 × 7 = 84
  // reports, about 252 in all, and that total is later compared with the received-bearings
  // counter.
  const auto heard = fusion_test::HearAll(field.stations, t0, t0 + 12.0);
  PublishLive(hubs, heard);

  // The track as the API shows it now, against where the drone was at its latest update.
  const auto r = api.Get("/api/tracks");
  ASSERT_TRUE(r);
  const auto d = Json(r->body);
  ASSERT_TRUE(d.IsObject()) << r->body;
  EXPECT_STREQ(d["frame"].GetString(), "geographic");
  ASSERT_EQ(d["tracks"].Size(), 1u) << r->body;
  const auto &track = d["tracks"][0];
  EXPECT_TRUE(track["active"].GetBool());
  serve::SysClock::time_point last;
  ASSERT_TRUE(serve::ParseIsoUtc(track["last"].GetString(), last));
  // The drone is judged at the track's last update time, not at the current time, since the API
  // shows the point as of that update.
  const fusion::TVec3 truth = field.drone(std::chrono::duration<double>(last.time_since_epoch()).count());
  const fusion::TVec3 seen{track["east"].GetDouble(), track["north"].GetDouble(), track["up"].GetDouble()};
  std::printf("track %llu: %.1f m from the drone over the ground, %.1f m in height\n",
              static_cast<unsigned long long>(track["id"].GetUint64()), fusion::HorizontalDistance(seen, truth),
              std::abs(seen[2] - truth[2]));
  EXPECT_LT(fusion::HorizontalDistance(seen, truth), 15.0) << r->body.substr(0, 600);
  EXPECT_NEAR(seen[2], truth[2], 15.0);
  EXPECT_EQ(track["stations"].Size(), 3u);
  EXPECT_GT(track["points"].Size(), 20u);
  EXPECT_TRUE(track["points"][0].HasMember("lat"));

  // Silence: the track ends, and says so on MQTT.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Only the newest message is tested, so the wait ends once an ended-track message is the
        // latest thing the watcher received.
        const auto m = watcher.Messages();
        return !m.empty() && m.back().payload.find("\"state\":\"ended\"") != std::string::npos;
      },
      20s));
  const auto messages = watcher.Messages();
  std::size_t tracks = 0;
  bool online = false;
  // Availability messages only need a retained "online" among them. Every other message must be an
  // unretained track message carrying the API's track id, so a single track spans the whole
  // flight.
  for (const auto &m : messages) {
    if (m.topic == "ormelin/fusion/availability") {
      online = online || (m.payload == "online" && m.retained);
      continue;
    }
    ASSERT_EQ(m.topic, "ormelin/fusion/track");
    EXPECT_FALSE(m.retained);
    const auto t = Json(m.payload);
    ASSERT_TRUE(t.IsObject()) << m.payload;
    EXPECT_EQ(t["id"].GetUint64(), track["id"].GetUint64());
    EXPECT_TRUE(t.HasMember("lat") && t.HasMember("height") && t["ellipse95"].IsObject());
    ++tracks;
  }
  EXPECT_TRUE(online);
  EXPECT_GT(tracks, 20u); // one per update, about four a second

  const auto metrics = api.Get("/metrics");
  ASSERT_TRUE(metrics);
  // The received count must equal exactly what PublishLive sent, and the dropped count must be
  // zero.
  EXPECT_NE(metrics->body.find("ormelin_fusion_bearings_received_total " + std::to_string(heard.size()) + "\n"),
            std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("\normelin_fusion_tracks_ended_total 1\n"), std::string::npos);
  EXPECT_NE(metrics->body.find("\normelin_fusion_mqtt_connected 1\n"), std::string::npos);
  EXPECT_NE(metrics->body.find("\normelin_fusion_bearings_dropped_total 0\n"), std::string::npos);

  // A clean stop says "offline" itself.
  fusion.Stop();
  EXPECT_EQ(fusion.Poll().value_or(-1), 0);
  // After the clean stop, the newest message the watcher holds must be the plain "offline"
  // payload.
  ASSERT_TRUE(WaitUntil([&] { return watcher.Messages().back().payload == "offline"; }, 5s));
  const std::string text = process_test::FileText(log);
  // A station placed at the local origin must come back as east 0, north 0, up 2 after going
  // through the geodetic site JSON.
  EXPECT_NE(text.find("station a at east 0.0 m, north 0.0 m, up 2.0 m"), std::string::npos) << text;
  EXPECT_NE(text.find("ormelin_fusion: stopped"), std::string::npos) << text;
}

TEST(FusionProgram, WaitsForTheBrokerAndSubscribesAgainAfterItComesBack) {
  TScratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  TBroker broker(scratch.dir, process_test::FreePort());
  const int httpPort = process_test::FreePort();
  const std::string log = (scratch.dir / "fusion.log").string();
  TChild fusion(ORMELIN_FUSION_PATH,
                {"--mqtt", "127.0.0.1:" + std::to_string(broker.Port()), "--http",
                 "127.0.0.1:" + std::to_string(httpPort), "--id", "field_1"},
                log);
  ASSERT_TRUE(fusion.Started());
  const std::string where = "MQTT broker 127.0.0.1:" + std::to_string(broker.Port());
  // The program is started before any broker exists, so its first connect attempt must fail and be
  // logged.
  ASSERT_TRUE(process_test::WaitForText(log, where + " not reachable", 10s)) << process_test::FileText(log);
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(process_test::WaitForText(log, where + " connected", 10s)) << process_test::FileText(log);

  httplib::Client api("127.0.0.1", httpPort);
  // -1 stands for an HTTP failure or for a station list that does not hold exactly one entry;
  // otherwise the value is that station's bearing count.
  const auto received = [&api]() -> int {
    const auto r = api.Get("/api/stations");
    if (!r) {
      return -1;
    }
    const auto d = Json(r->body);
    return d.IsObject() && d["stations"].Size() == 1 ? d["stations"][0]["bearings_received"].GetInt() : -1;
  };
  {
    TClient hub(broker.Port(), "hub");
    ASSERT_TRUE(hub.WaitConnected());
    // This site is given as local east/north/up; the braced bearings fill TBearing's members in
    // their declared order.
    hub.Publish("ormelin/n/site", R"({"east":0,"north":0,"up":2,"heading":90})", true, 1);
    hub.Publish("ormelin/n/bearing", BearingJson({NowUnixS(), 10.0, 5.0, 1.0, 2}), false, 1);
    ASSERT_TRUE(WaitUntil([&] { return received() == 1; }, 10s));
  }
  broker.Stop();
  ASSERT_TRUE(process_test::WaitForText(log, where + " lost", 10s)) << process_test::FileText(log);
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string text = process_test::FileText(log);
        // The search starts at the "lost" line, so the connect line from before the outage does
        // not count. If "lost" is absent, the search starts at npos and finds nothing.
        return text.find(where + " connected", text.find(where + " lost")) != std::string::npos;
      },
      15s))
      << process_test::FileText(log);
  TClient hub(broker.Port(), "hub");
  ASSERT_TRUE(hub.WaitConnected());
  // This count can only reach 2 if the program subscribed again on its own and kept the station's
  // count across the outage.
  hub.Publish("ormelin/n/bearing", BearingJson({NowUnixS(), 11.0, 5.0, 1.0, 2}), false, 1);
  EXPECT_TRUE(WaitUntil([&] { return received() == 2; }, 10s)) << process_test::FileText(log);
  const auto metrics = api.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("\normelin_fusion_mqtt_reconnects_total 1\n"), std::string::npos) << metrics->body;
  // Told once each: not on every retry.
  const std::string text = process_test::FileText(log);
  std::size_t unreachable = 0;
  // Counting restarts one character past each match, so every occurrence of the line is counted
  // once.
  for (auto at = text.find(where + " not reachable"); at != std::string::npos;
       at = text.find(where + " not reachable", at + 1)) {
    ++unreachable;
  }
  EXPECT_EQ(unreachable, 1u) << text;
}

} // namespace

namespace {

TEST(FusionProgram, TracksAndStationsReachTakAndSapientAsTheyAreMade) {
  TScratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  TBroker broker(scratch.dir, process_test::FreePort());
  ASSERT_TRUE(broker.Start()) << process_test::FileText((scratch.dir / "broker.log").string());
  c2_test::TCotEar tak;
  c2_test::TSmallDmm dmm;
  const int httpPort = process_test::FreePort();
  const std::string log = (scratch.dir / "fusion.log").string();
  TChild fusion(ORMELIN_FUSION_PATH,
                {"--mqtt", "127.0.0.1:" + std::to_string(broker.Port()), "--http",
                 "127.0.0.1:" + std::to_string(httpPort), "--origin", "52,5", "--track-end", "3", "--cot",
                 "udp://127.0.0.1:" + std::to_string(tak.Port()), "--cot-bearings", "--sapient",
                 "127.0.0.1:" + std::to_string(dmm.Port()), "--sapient-status", "1", "--ground-hae", "45"},
                log);
  ASSERT_TRUE(fusion.Started());
  ASSERT_TRUE(
      process_test::WaitForText(log, "MQTT broker 127.0.0.1:" + std::to_string(broker.Port()) + " connected", 10s))
      << process_test::FileText(log);
  // Only the track topic is subscribed here, so every collected message parses as a track.
  TClient watcher(broker.Port(), "watcher", {"ormelin/fusion/track"});
  ASSERT_TRUE(watcher.WaitConnected());
  TClient hubs(broker.Port(), "hubs");
  ASSERT_TRUE(hubs.WaitConnected());
  const double t0 = NowUnixS() + 0.5;
  const TField field(t0);
  for (const auto &s : field.stations) {
    hubs.Publish("ormelin/" + s.id + "/site", field.SiteJson(s), true, 1);
  }
  PublishLive(hubs, fusion_test::HearAll(field.stations, t0, t0 + 10.0));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto m = watcher.Messages();
        return !m.empty() && m.back().payload.find("\"state\":\"ended\"") != std::string::npos;
      },
      20s));
  std::this_thread::sleep_for(500ms); // the final CoT event and report are on their way
  const auto tracks = watcher.Messages();
  const auto cot = tak.Events();
  ASSERT_FALSE(tracks.empty());

  // The drone is on the TAK wire within 2 s of its first fix, every later event of it within a second and a half
  // of the one before, and its last event is stale at once.
  const double firstFix = tracks.front().atS;
  // Events are sorted by their type attribute: drone track events are kept, while the other two
  // types are only counted.
  std::vector<c2_test::TCotEar::TEvent> track;
  std::size_t markers = 0;
  std::size_t lines = 0;
  for (const auto &e : cot) {
    const std::string type = c2_test::Attribute(e.xml, "type");
    if (type == "a-u-A-M-H-Q") {
      track.push_back(e);
    }
    markers += type == "a-f-G-E-S" ? 1 : 0;
    lines += type == "u-rb-a" ? 1 : 0;
  }
  // At least five track events, which also makes the later use of track[2] valid.
  ASSERT_GE(track.size(), 5u);
  std::printf("first CoT track event %.3f s after the first fix; %zu track events, %zu markers, %zu lines\n",
              track.front().atS - firstFix, track.size(), markers, lines);
  std::printf("SAPIENT: %zu messages\n", dmm.Contents().size());
  EXPECT_LT(track.front().atS - firstFix, 2.0);
  // Every track update has an event no older than the once-a-second limit allows.
  for (const auto &m : tracks) {
    // A track message counts as covered by a CoT event sent between 1.2 s before and 0.3 s after
    // its arrival.
    const bool covered = std::any_of(track.begin(), track.end(), [&m](const c2_test::TCotEar::TEvent &e) {
      return e.atS <= m.atS + 0.3 && e.atS >= m.atS - 1.2;
    });
    EXPECT_TRUE(covered) << "track message at +" << m.atS - firstFix << " s has no CoT event near it";
  }
  EXPECT_EQ(c2_test::Attribute(track.back().xml, "stale"), c2_test::Attribute(track.back().xml, "time"));
  // One marker per station; more than nine events of the other counted type are expected with
  // `--cot-bearings` on.
  EXPECT_EQ(markers, 3u);
  EXPECT_GT(lines, 9u);
  // ce holds the 95 % ellipse of the track message sent at the same time.
  double latestMajor = 0.0;
  // Keeps the ellipse of the last track message that arrived no later than the third CoT track
  // event. That event's ce, plus 0.5 m of slack, must be at least the ellipse's major axis.
  for (const auto &m : tracks) {
    if (m.atS <= track[2].atS) {
      latestMajor = Json(m.payload)["ellipse95"]["major_m"].GetDouble();
    }
  }
  EXPECT_GE(std::stod(c2_test::Attribute(track[2].xml, "ce")) + 0.5, latestMajor);

  // Every event, read by the TAK library.
  std::string all;
  // All events are joined into one text for a single parse. An empty result means the parser could
  // not run, which is recorded as a failure, and the count check below then fails too.
  for (const auto &e : cot) {
    all += e.xml;
  }
  const std::vector<std::string> parsed = c2_test::NodeCot(all, scratch.dir);
  if (parsed.empty()) {
    ADD_FAILURE() << "node or @tak-ps/node-cot is missing (scripts/test installs them)";
  }
  EXPECT_EQ(parsed.size(), cot.size());
  for (const std::string &p : parsed) {
    EXPECT_NE(p.find("\"ok\":true"), std::string::npos) << p;
  }

  // SAPIENT: registered once, then status reports and the track's detection reports, all decoded by Python.
  const auto contents = dmm.Contents();
  ASSERT_FALSE(contents.empty());
  EXPECT_EQ(contents.front(), "registration");
  // std::count compares each content with the string literal as std::string equality.
  const auto detections = std::count(contents.begin(), contents.end(), "detection_report");
  const auto statuses = std::count(contents.begin(), contents.end(), "status_report");
  EXPECT_GE(detections, 5);
  EXPECT_GE(statuses, 5);
  // The raw frames go to an outside Python decoder, which must exit with 0 and print one line per
  // frame counted in contents.
  const sapient_test::TPythonCheck check = sapient_test::RunPythonCheck(dmm.Frames());
  EXPECT_EQ(check.exitStatus, 0) << check.errors;
  EXPECT_EQ(check.lines.size(), contents.size());
  fusion.Stop();
  EXPECT_EQ(fusion.Poll().value_or(-1), 0);
}

} // namespace
