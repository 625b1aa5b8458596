// The hub's web side in-process: the texts made from its state, the live-stream fan-out, the command line, and
// the HTTP server on a loopback port (token, read-only, status, events, metrics, the live stream).

#include "tools/hub/event_store.h"
#include "tools/hub/http_server.h"
#include "tools/hub/hub_state.h"
#include "tools/hub/options.h"
#include "tools/hub/sse_broadcast.h"
#include "tools/serve/iso_time.h"
#include "tools/serve/service_main.h"
#include "tools/serve/web_files.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Parses the text and records a non-fatal failure that prints the text when it is not valid JSON,
// but still returns the document so the test goes on to its own checks.
rapidjson::Document Json(const std::string &text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  EXPECT_FALSE(d.HasParseError()) << text;
  return d;
}

// A station snapshot with a result up at alert level 2; the metrics test expects these 3 connects
// to show as 2 reconnects, and the NaN second score to come out as null.
hub::TStatusSnapshot Detected() {
  hub::TStatusSnapshot s;
  s.id = "field-1";
  s.resultUp = true;
  s.haveResult = true;
  s.alert = 2;
  s.brd = 0.0029;
  s.dots = {0.01, std::nan(""), 0.0, 0.005};
  s.azimuthDeg = 121.5;
  s.messages = 42;
  s.connects = 3;
  return s;
}

TEST(HubTexts, StatusCarriesStateAndNullsForWhatIsUnknown) {
  const auto now = hub::SteadyClock::now();
  hub::TStatusSnapshot s = Detected();
  // Setting the last message 1500 ms before the steady `now` is what makes `last_message_age_s`
  // come out near 1.5, within the 0.01 tolerance.
  s.lastMessage = now - 1500ms;
  // Ages are measured against the steady clock time passed in, while the wall-clock time is passed
  // separately.
  auto d = Json(hub::StatusJson(s, now, serve::SysClock::now()));
  EXPECT_STREQ(d["station"].GetString(), "connected");
  EXPECT_STREQ(d["alert_name"].GetString(), "Detected_Drone");
  EXPECT_EQ(d["alert"].GetInt(), 2);
  EXPECT_DOUBLE_EQ(d["azimuth"].GetDouble(), 121.5);
  EXPECT_TRUE(d["dots"][1].IsNull()); // a score the station sent as null stays null
  EXPECT_NEAR(d["last_message_age_s"].GetDouble(), 1.5, 0.01);
  EXPECT_STREQ(d["mode"].GetString(), "hybrid");

  // A default snapshot has no result and no message time, so alert, azimuth and age are expected
  // as JSON null rather than zeros.
  const hub::TStatusSnapshot none; // before the first message nothing is claimed
  d = Json(hub::StatusJson(none, now, serve::SysClock::now()));
  EXPECT_STREQ(d["station"].GetString(), "disconnected");
  EXPECT_TRUE(d["alert"].IsNull());
  EXPECT_TRUE(d["azimuth"].IsNull());
  EXPECT_TRUE(d["last_message_age_s"].IsNull());
  EXPECT_STREQ(d["mode"].GetString(), "unknown");

  // Negative mode codes map to names of their own, and an alert number outside the known ones
  // names itself "Unknown" instead of failing.
  EXPECT_EQ(hub::ModeName(true, -1), "no_array");
  EXPECT_EQ(hub::ModeName(true, -2), "autocalibration");
  EXPECT_EQ(hub::AlertName(7), "Unknown");
}

TEST(HubTexts, MetricsAreOneSampleEachInPrometheusFormat) {
  const auto now = hub::SteadyClock::now();
  hub::TStatusSnapshot s = Detected();
  s.lastMessage = now;
  // Each expected sample is searched with its trailing newline, so the value must match exactly
  // and not merely start the line.
  const std::string text = hub::MetricsText(s, now);
  for (const char *line :
       {"ormelin_hub_messages_total 42\n", "ormelin_hub_alert_level 2\n", "ormelin_hub_station_connected 1\n",
        "ormelin_hub_reconnects_total 2\n", "# TYPE ormelin_hub_detections_total counter\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // With no broker in the snapshot, no line may even mention mqtt.
  EXPECT_EQ(text.find("mqtt"), std::string::npos); // only with a broker configured
  // Before any result the alert level is still emitted, as NaN, so the sample is never missing.
  const std::string before = hub::MetricsText(hub::TStatusSnapshot{}, now);
  EXPECT_NE(before.find("ormelin_hub_alert_level NaN\n"), std::string::npos);
}

TEST(HubTexts, LiveStreamPayloadsAreOneLineOfValidJson) {
  // A fixed instant 20000 days after the epoch keeps the expected timestamp text deterministic.
  const auto t = serve::SysClock::time_point{} + std::chrono::hours(24 * 20000);
  // The station's object is passed through with a `t` field added that holds the ISO UTC text of
  // the given time.
  auto d = Json(hub::ResultEventJson("{\"alert\":2,\"brd\":0.5,\"dots\":[1.0],\"dirs\":[10.0,45.0]}", t));
  EXPECT_EQ(d["alert"].GetInt(), 2);
  EXPECT_STREQ(d["t"].GetString(), serve::IsoUtc(t).c_str());
  // A station text written over several lines must not break the stream's data line.
  const std::string spread = hub::ResultEventJson("{\n  \"alert\": 0\n}\n", t);
  EXPECT_EQ(spread.find('\n'), std::string::npos);
  EXPECT_EQ(Json(spread)["alert"].GetInt(), 0);
  // Text that is not a JSON object yields an empty string rather than an event.
  EXPECT_TRUE(hub::ResultEventJson("not an object", t).empty());

  // -61.234 is expected back as -61.23 within 1e-9, so levels are rounded to two decimals;
  // infinite and NaN levels become null.
  d = Json(hub::SpectrumEventJson({-61.234f, -INFINITY, NAN}, 4000.0, 15.625, t));
  EXPECT_NEAR(d["levels"][0u].GetDouble(), -61.23, 1e-9);
  EXPECT_TRUE(d["levels"][1].IsNull());
  EXPECT_TRUE(d["levels"][2].IsNull());
  EXPECT_DOUBLE_EQ(d["bin_hz"].GetDouble(), 15.625);
  // The SSE frame is an event line, a data line and a blank line that ends the message.
  EXPECT_EQ(hub::SseMessage("status", "{}"), "event: status\ndata: {}\n\n");
}

// Holds at most 4 messages; older ones are dropped as new ones are published.
TEST(TSseBroadcast, SlowReaderSkipsAheadAndStopWakesEveryone) {
  hub::TSseBroadcast b(4);
  // Tail is the current publication position, so this reader starts before all ten messages.
  std::uint64_t pos = b.Tail();
  for (int i = 0; i < 10; ++i) {
    b.Publish(std::to_string(i)); // never waits for the reader
  }
  std::string out;
  std::uint64_t skipped = 0;
  // With room for 4, only 6 to 9 remain after ten publishes; Next moves the stale position to the
  // oldest held message and reports the 6 it lost, and a 0 ms wait returns at once because data is
  // ready.
  ASSERT_EQ(b.Next(pos, out, 0ms, skipped), hub::TSseBroadcast::ENext::Message);
  EXPECT_EQ(out, "6"); // the oldest still held
  EXPECT_EQ(skipped, 6U);
  for (const char *want : {"7", "8", "9"}) {
    ASSERT_EQ(b.Next(pos, out, 0ms, skipped), hub::TSseBroadcast::ENext::Message);
    EXPECT_EQ(out, want);
  }
  // Once caught up, Next waits the full timeout and returns Timeout, leaving the out string and
  // position as they were.
  EXPECT_EQ(b.Next(pos, out, 10ms, skipped), hub::TSseBroadcast::ENext::Timeout);

  // Three readers block on a 60 s wait; Stop must wake each of them with Stopped long before that.
  std::atomic<int> stopped{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      std::uint64_t p = b.Tail();
      std::string o;
      std::uint64_t s = 0;
      if (b.Next(p, o, 60s, s) == hub::TSseBroadcast::ENext::Stopped) {
        stopped.fetch_add(1);
      }
    });
  }
  // Gives the readers time to reach their wait before Stop is called.
  std::this_thread::sleep_for(20ms);
  b.Stop();
  for (auto &r : readers) {
    r.join();
  }
  EXPECT_EQ(stopped.load(), 3);
}

// Both `--http=value` and `--http value` forms are accepted, and the JSON port keeps its default
// of 33377 when not given.
TEST(HubOptions, ParsesDefaultsAndRefusesBadValues) {
  hub::THubOptions o;
  std::string error;
  ASSERT_EQ(hub::ParseHubOptions({"ormelin_hub", "--station", "10.0.0.5", "--http=0.0.0.0:9000", "--mqtt",
                                  "broker.lan:1884", "--keep-days", "7"},
                                 o, error),
            hub::EHubParse::Run)
      << error;
  EXPECT_EQ(o.station, "10.0.0.5");
  EXPECT_EQ(o.httpHost, "0.0.0.0");
  EXPECT_EQ(o.httpPort, 9000);
  EXPECT_EQ(o.mqttHost, "broker.lan");
  EXPECT_EQ(o.mqttPort, 1884);
  EXPECT_EQ(o.keepDays, 7);
  EXPECT_EQ(o.jsonPort, 33377);

  // Each list must be refused with a non-empty one-line message: no station, an option without
  // value, an address without host, a port above 65535, zero keep days, an unknown option and a
  // host with two colons.
  for (const std::vector<std::string> &bad : {std::vector<std::string>{"ormelin_hub"},
                                              {"ormelin_hub", "--station"},
                                              {"ormelin_hub", "--station", "h", "--http", "8080"},
                                              {"ormelin_hub", "--station", "h", "--http", "h:70000"},
                                              {"ormelin_hub", "--station", "h", "--keep-days", "0"},
                                              {"ormelin_hub", "--station", "h", "--bogus"},
                                              {"ormelin_hub", "--station", "h", "--mqtt", "a:b:1"}}) {
    error.clear();
    EXPECT_EQ(hub::ParseHubOptions(bad, o, error), hub::EHubParse::Error) << bad.back();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  std::string host;
  int port = 0;
  // A bracketed IPv6 host is returned without its brackets.
  EXPECT_TRUE(serve::SplitHostPort("[::1]:8080", host, port));
  EXPECT_EQ(host, "::1");
  std::string token;
  // Only the first line is used, trimmed of spaces and the carriage return; content with no token
  // at all is refused.
  EXPECT_TRUE(serve::TokenFromFile("  s3cret \r\nsecond line", token));
  EXPECT_EQ(token, "s3cret");
  EXPECT_FALSE(serve::TokenFromFile("\n", token));
}

TEST(HubToken, AcceptsHeaderOrQueryAndNothingElse) {
  // An empty configured token admits requests with no credentials; otherwise the header must be
  // exactly "Bearer " plus the token, or the query exactly the token, and a bare token in the
  // header does not count.
  EXPECT_TRUE(serve::TokenMatches("", "", ""));
  EXPECT_TRUE(serve::TokenMatches("abc", "Bearer abc", ""));
  EXPECT_TRUE(serve::TokenMatches("abc", "", "abc"));
  EXPECT_FALSE(serve::TokenMatches("abc", "Bearer abcd", ""));
  EXPECT_FALSE(serve::TokenMatches("abc", "Bearer ab", ""));
  EXPECT_FALSE(serve::TokenMatches("abc", "abc", ""));
  EXPECT_FALSE(serve::TokenMatches("abc", "Bearer ", ""));
  EXPECT_FALSE(serve::TokenMatches("abc", "", ""));
}

// A hub web server on a free loopback port over a scratch database and a tiny dashboard.
class THubHttpTest : public testing::Test {
protected:
  // The directory is named after the process id and cleared first so leftovers of an earlier run
  // cannot leak in; it holds a two-file dashboard and a fresh event database.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ormelin_hub_web_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "web");
    std::ofstream(dir_ / "web" / "index.html") << "<!doctype html><title>hub</title>";
    std::ofstream(dir_ / "web" / "hub.js") << "console.log(1);";
    std::string error;
    store_ = hub::TEventStore::Open((dir_ / "events.db").string(), error);
    ASSERT_TRUE(store_) << error;
  }
  // Stopping the broadcast first wakes any reader waiting on it, such as a live stream, before the
  // server stops; the store is closed before its directory is removed.
  void TearDown() override {
    if (server_) {
      broadcast_.Stop();
      server_->Stop();
    }
    store_.reset();
    fs::remove_all(dir_);
  }
  // Port 0 lets the system choose a free port, which Port() then reports to the client; maxLive
  // caps the concurrent live streams.
  void Start(const std::string &token, int maxLive = 32) {
    hub::THttpConfig c;
    c.host = "127.0.0.1";
    c.port = 0;
    c.token = token;
    c.maxLiveClients = maxLive;
    std::string error;
    ASSERT_TRUE(serve::LoadWebFiles((dir_ / "web").string(), c.files, error)) << error;
    server_ = std::make_unique<hub::THubHttp>(std::move(c), state_, broadcast_, *store_);
    ASSERT_TRUE(server_->Start(error)) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    client_->set_read_timeout(5, 0);
  }

  fs::path dir_;
  std::unique_ptr<hub::TEventStore> store_;
  hub::THubState state_{"test"};
  hub::TSseBroadcast broadcast_;
  std::unique_ptr<hub::THubHttp> server_;
  std::unique_ptr<httplib::Client> client_;
};

// Every data page, and the page with a wrong query token, must answer 401.
TEST_F(THubHttpTest, TokenGuardsEveryPageAndNothingWrites) {
  Start("s3cret");
  for (const char *path : {"/", "/events", "/api/status", "/api/events", "/metrics", "/?token=wrong"}) {
    auto r = client_->Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 401) << path;
  }
  // The page's script carries no data and is fetched without the page's query.
  auto r = client_->Get("/hub.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = client_->Get("/api/status", {{"Authorization", "Bearer s3cret"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = client_->Get("/?token=s3cret");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("<title>hub</title>"), std::string::npos);
  // A write method on a known path is answered 405, not routed.
  r = client_->Post("/api/status?token=s3cret", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
}

TEST_F(THubHttpTest, ASecondHubOnTheSamePortIsRefused) {
  // Two hubs sharing a port would each get part of the requests; the second must say the port is taken.
  Start("");
  hub::THttpConfig c;
  c.host = "127.0.0.1";
  // Reuses exactly the port the first server is already listening on.
  c.port = server_->Port();
  std::string error;
  ASSERT_TRUE(serve::LoadWebFiles((dir_ / "web").string(), c.files, error)) << error;
  // A separate broadcast so the second server shares nothing with the first but state and store.
  hub::TSseBroadcast otherBroadcast;
  hub::THubHttp second(std::move(c), state_, otherBroadcast, *store_);
  EXPECT_FALSE(second.Start(error));
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(server_->Port())), std::string::npos) << error;
}

TEST_F(THubHttpTest, ApiAnswersStatusEventsAndMetrics) {
  Start("");
  // Update changes the shared state the server reads; a last message at now makes the station
  // count as connected.
  state_.Update([](hub::TStatusSnapshot &s) {
    s = Detected();
    s.lastMessage = hub::SteadyClock::now();
  });
  auto r = client_->Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_STREQ(Json(r->body)["alert_name"].GetString(), "Detected_Drone");

  hub::TDetectionEvent e;
  // A closed event from 10 s to 2 s ago: a `since` 60 s back includes it, a `since` of now lies
  // after both its ends and returns none.
  e.start = serve::SysClock::now() - 10s;
  e.end = serve::SysClock::now() - 2s;
  e.closed = true;
  e.peakLevel = 2;
  e.peakScore = 0.02;
  std::string error;
  ASSERT_TRUE(store_->Save(e, error)) << error;
  r = client_->Get("/api/events?since=" + serve::IsoUtc(serve::SysClock::now() - 60s));
  ASSERT_TRUE(r);
  auto d = Json(r->body);
  ASSERT_EQ(d["events"].Size(), 1U);
  // Save fills in the event's id, which the listing must report.
  EXPECT_EQ(d["events"][0u]["id"].GetInt64(), e.id);
  r = client_->Get("/api/events?since=" + serve::IsoUtc(serve::SysClock::now()));
  ASSERT_TRUE(r);
  EXPECT_EQ(Json(r->body)["events"].Size(), 0U);
  // An unreadable `since`, a zero limit and a non-numeric limit are each answered 400 with a JSON
  // body holding an error.
  for (const char *bad : {"/api/events?since=yesterday", "/api/events?limit=0", "/api/events?limit=x"}) {
    r = client_->Get(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_TRUE(Json(r->body).HasMember("error"));
  }
  r = client_->Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("ormelin_hub_alert_level 2\n"), std::string::npos);
  r = client_->Get("/no/such/page");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(THubHttpTest, LiveStreamGreetsThenDeliversPublishedMessages) {
  // A limit of one live client, so this single viewer is enough to fill it.
  Start("", 1);
  std::string received;
  std::atomic<bool> done{false};
  std::thread viewer([&] {
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_read_timeout(10, 0);
    // The receiver returns false once a result event has arrived, which ends the read and lets the
    // thread finish.
    c.Get("/events", [&](const char *data, std::size_t n) {
      received.append(data, n);
      return received.find("event: result") == std::string::npos; // stop reading once the result came
    });
    done = true;
  });
  // Publish until the viewer has it: the stream starts with the publication position at connect time.
  for (int i = 0; i < 200 && !done; ++i) {
    broadcast_.Publish(hub::SseMessage("result", "{\"alert\":1}"));
    std::this_thread::sleep_for(20ms);
  }
  viewer.join();
  // rfind at position 0 returning 0 means a prefix: the stream must open with the retry hint and
  // then a status event before anything published.
  EXPECT_EQ(received.rfind("retry: 2000\n\nevent: status\ndata: {", 0), 0U) << received;
  EXPECT_NE(received.find("event: result\ndata: {\"alert\":1}\n\n"), std::string::npos) << received;
}

TEST_F(THubHttpTest, RefusesViewersBeyondTheLimit) {
  Start("", 1);
  std::atomic<bool> stop{false};
  std::thread first([&] {
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_read_timeout(10, 0);
    c.Get("/events", [&](const char *, std::size_t) { return !stop.load(); });
  });
  // Wait until the first stream is counted, then a second one is turned away.
  for (int i = 0; i < 200 && state_.Snapshot().liveClients == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(state_.Snapshot().liveClients, 1);
  // With the one allowed stream counted, a second viewer is refused with 503 instead of being
  // queued.
  auto r = client_->Get("/events");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  // The flag is only checked when data arrives, so a message is published next to make the first
  // viewer notice it.
  stop = true;
  broadcast_.Publish(hub::SseMessage("status", "{}")); // the first viewer reads it and hangs up
  first.join();
}

} // namespace
