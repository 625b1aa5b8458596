// The hub's clip and label endpoints over HTTP on a loopback port: events list their clip, the FLAC with ranges
// and its sidecar, 404s that say why, the one write (a label) with its token, origin and body rules, and manual clips
// listed as events of their own that are labelled and exported like detections.

#include "tests/tools/test_hub_clip_support.h"
#include "tools/hub/event_store.h"
#include "tools/hub/http_server.h"
#include "tools/hub/hub_state.h"
#include "tools/hub/label_export.h"
#include "tools/hub/sse_broadcast.h"
#include "tools/serve/iso_time.h"
#include "tools/serve/web_files.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>

#include <sndfile.h>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using serve::SysClock;

rapidjson::Document Json(const std::string &text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  EXPECT_FALSE(d.HasParseError()) << text;
  return d;
}

std::string FileBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class THubClipHttp : public testing::Test {
protected:
  void SetUp() override {
    char dirTemplate[] = "/tmp/ormelin_hub_clipweb_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    fs::create_directories(dir_ / "web");
    fs::create_directories(dir_ / "clips");
    std::ofstream(dir_ / "web" / "index.html") << "<!doctype html><title>hub</title>";
    std::string error;
    store_ = hub::TEventStore::Open((dir_ / "events.db").string(), error);
    ASSERT_TRUE(store_) << error;
    t0_ = std::chrono::floor<std::chrono::milliseconds>(serve::SysClock::now()) - 1h;
  }
  void TearDown() override {
    if (server_) {
      broadcast_.Stop();
      server_->Stop();
    }
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Start(const std::string &token, int keepDays = 90) {
    hub::THttpConfig c;
    c.keepDays = keepDays;
    c.host = "127.0.0.1";
    c.port = 0;
    c.token = token;
    c.clipsDir = (dir_ / "clips").string();
    c.report = [this](const std::string &line) {
      const std::lock_guard lock(reportMutex_);
      reports_.push_back(line);
    };
    std::string error;
    ASSERT_TRUE(serve::LoadWebFiles((dir_ / "web").string(), c.files, error)) << error;
    server_ = std::make_unique<hub::THubHttp>(std::move(c), state_, broadcast_, *store_);
    ASSERT_TRUE(server_->Start(error)) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    client_->set_read_timeout(5, 0);
  }
  std::int64_t AddEvent(serve::SysClock::time_point start, serve::SysClock::time_point end) {
    hub::TDetectionEvent e;
    e.start = start;
    e.end = end;
    e.closed = true;
    e.peakLevel = 2;
    std::string error;
    EXPECT_TRUE(store_->Save(e, error)) << error;
    return e.id;
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  httplib::Result PostLabel(std::int64_t id, const std::string &body, httplib::Headers headers = {},
                            const std::string &query = "") {
    return client_->Post(("/api/events/" + std::to_string(id) + "/label" + query).c_str(), headers, body,
                         "application/json");
  }

  fs::path dir_;
  serve::SysClock::time_point t0_;
  std::unique_ptr<hub::TEventStore> store_;
  hub::THubState state_{"test"};
  hub::TSseBroadcast broadcast_;
  std::unique_ptr<hub::THubHttp> server_;
  std::unique_ptr<httplib::Client> client_;
  std::mutex reportMutex_; // report lines come from the server's worker threads
  std::vector<std::string> reports_;
};

TEST_F(THubClipHttp, EventsListTheirClipAndTheFlacIsServedWithRanges) {
  Start("");
  const std::string stem = hub_test::WriteClip(dir_ / "clips", "detection", t0_, 1.0, {{0.5, 2, {0.1, 0.2, 0.3, 0.4}}});
  hub_test::WriteClip(dir_ / "clips", "site", t0_ + 10s, 0.5); // never an event's clip
  std::ofstream(dir_ / "clips" / "det-20990101T000000.000Z.json") << "{not a sidecar";
  std::ofstream(dir_ / "clips" / "det-20990101T000000.000Z.flac") << "x";
  const std::int64_t withClip = AddEvent(t0_ + 200ms, t0_ + 800ms);
  const std::int64_t without = AddEvent(t0_ + 60s, t0_ + 61s);

  auto r = client_->Get("/api/events?since=" + serve::IsoUtc(t0_ - 1s));
  ASSERT_TRUE(r);
  auto d = Json(r->body);
  ASSERT_EQ(d["events"].Size(), 2u);
  const auto &clip = d["events"][0]["clip"];
  ASSERT_TRUE(clip.IsObject()) << r->body;
  EXPECT_EQ(std::string(clip["stem"].GetString()), stem);
  EXPECT_EQ(std::string(clip["start"].GetString()), serve::IsoUtc(t0_));
  EXPECT_DOUBLE_EQ(clip["duration_s"].GetDouble(), 1.0);
  EXPECT_EQ(clip["channels"].GetInt(), 4);
  EXPECT_FALSE(d["events"][1].HasMember("clip"));
  EXPECT_FALSE(d["events"][1].HasMember("label"));
  {
    const std::lock_guard lock(reportMutex_);
    ASSERT_EQ(reports_.size(), 1u); // the broken sidecar, said once
    EXPECT_NE(reports_[0].find("det-20990101T000000.000Z.json"), std::string::npos);
  }

  const std::string flac = FileBytes(dir_ / "clips" / (stem + ".flac"));
  ASSERT_GT(flac.size(), 1000u);
  const std::string path = "/api/events/" + std::to_string(withClip) + "/clip";
  r = client_->Get(path.c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "audio/flac");
  EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_TRUE(r->body == flac);
  // The browser's audio element seeks with ranges: a middle piece, and the last bytes.
  r = client_->Get(path.c_str(), {{"Range", "bytes=100-1099"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->get_header_value("Content-Range"), "bytes 100-1099/" + std::to_string(flac.size()));
  EXPECT_TRUE(r->body == flac.substr(100, 1000));
  r = client_->Get(path.c_str(), {{"Range", "bytes=-10"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_TRUE(r->body == flac.substr(flac.size() - 10));
  // An end beyond the file is the file's end; a start beyond it cannot be served.
  r = client_->Get(path.c_str(), {{"Range", "bytes=" + std::to_string(flac.size() - 5) + "-99999999"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_TRUE(r->body == flac.substr(flac.size() - 5));
  r = client_->Get(path.c_str(), {{"Range", "bytes=" + std::to_string(flac.size()) + "-"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 416);
  EXPECT_EQ(r->get_header_value("Content-Range"), "bytes */" + std::to_string(flac.size()));

  r = client_->Get((path + ".json").c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  d = Json(r->body);
  EXPECT_DOUBLE_EQ(d["results"][0]["message"]["dots"][3].GetDouble(), 0.4);

  for (const std::string &missing : {"/api/events/" + std::to_string(without) + "/clip",
                                     std::string("/api/events/999/clip"), std::string("/api/events/999/clip.json")}) {
    r = client_->Get(missing.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << missing;
    EXPECT_TRUE(Json(r->body).HasMember("error")) << missing;
    EXPECT_EQ(r->body.find('\n'), std::string::npos);
  }
  // Nothing but an event id reaches the file system.
  for (const char *odd : {"/api/events/0/clip", "/api/events/..%2f..%2fetc/clip", "/api/events/1x/clip"}) {
    r = client_->Get(odd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << odd;
  }
  // The station's quota deletes the clip: the event no longer lists it and the endpoints say so.
  fs::remove(dir_ / "clips" / (stem + ".flac"));
  r = client_->Get("/api/events?since=" + serve::IsoUtc(t0_ - 1s));
  ASSERT_TRUE(r);
  EXPECT_FALSE(Json(r->body)["events"][0].HasMember("clip"));
  r = client_->Get(path.c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(THubClipHttp, LabelsTakeTheBearerTokenOnlyAndShowInTheEvents) {
  Start("s3cret");
  hub_test::WriteClip(dir_ / "clips", "detection", t0_, 0.5);
  const std::int64_t id = AddEvent(t0_, t0_ + 400ms);
  const httplib::Headers bearer = {{"Authorization", "Bearer s3cret"}};
  const std::string body = R"({"label":"not_drone","note":"a lawn mower"})";

  auto r = PostLabel(id, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = PostLabel(id, body, {}, "?token=s3cret"); // fine for reading, never for writing
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_NE(std::string(Json(r->body)["error"].GetString()).find("Authorization"), std::string::npos);
  r = PostLabel(id, body, {{"Authorization", "Bearer s3cret"}, {"Origin", "http://evil.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  r = PostLabel(999, body, bearer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(Json(r->body).HasMember("error"));

  const std::string longNote(hub::kMaxLabelNoteBytes + 1, 'x');
  for (const std::string &bad :
       {std::string("not json"), std::string(R"({"label":"bird"})"), R"({"label":"drone","note":")" + longNote + "\"}",
        R"({"label":"drone","note":")" + std::string(5000, ' ') + "\"}"}) {
    r = PostLabel(id, bad, bearer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad.substr(0, 40);
    EXPECT_TRUE(Json(r->body).HasMember("error"));
    EXPECT_EQ(r->body.find('\n'), std::string::npos);
  }
  // Far beyond any label: refused by the server before a handler sees it, still with a JSON line.
  r = PostLabel(id, std::string(100000, 'x'), bearer);
  ASSERT_TRUE(r);
  EXPECT_GE(r->status, 400);
  EXPECT_TRUE(Json(r->body).HasMember("error"));

  r = PostLabel(id, body, {{"Authorization", "Bearer s3cret"}, {"Origin", Origin()}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_STREQ(Json(r->body)["label"]["label"].GetString(), "not_drone");
  r = client_->Get(("/api/events?token=s3cret&since=" + serve::IsoUtc(t0_ - 1s)).c_str());
  ASSERT_TRUE(r);
  auto d = Json(r->body);
  const auto &label = d["events"][0]["label"];
  ASSERT_TRUE(label.IsObject()) << r->body;
  EXPECT_STREQ(label["label"].GetString(), "not_drone");
  EXPECT_STREQ(label["note"].GetString(), "a lawn mower");
  serve::SysClock::time_point when{};
  EXPECT_TRUE(serve::ParseIsoUtc(label["time"].GetString(), when));
  EXPECT_TRUE(d["events"][0].HasMember("clip"));
  // The audio element cannot send headers: reading the clip takes ?token=.
  r = client_->Get(("/api/events/" + std::to_string(id) + "/clip?token=s3cret").c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = client_->Get("/metrics?token=s3cret");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("ormelin_hub_labels_set_total 1\n"), std::string::npos);
  // Every other write is still refused.
  r = client_->Post(("/api/events/" + std::to_string(id) + "/clip").c_str(), bearer, "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
}

TEST_F(THubClipHttp, WithoutATokenLabelsComeOnlyFromThisMachinesOwnPage) {
  Start("");
  const std::int64_t id = AddEvent(t0_, t0_ + 1s);
  auto r = PostLabel(id, R"({"label":"drone"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  r = PostLabel(id, R"({"label":"unsure"})", {{"Origin", Origin()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // A page of another site (its name resolved to this machine) writes through a browser here: refused.
  r = PostLabel(id, R"({"label":"drone"})", {{"Origin", "http://evil.example:1234"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  r = PostLabel(id, R"({"label":"drone"})", {{"Host", "evil.example:1234"}, {"Origin", "http://evil.example:1234"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  std::string error;
  EXPECT_EQ(store_->Labels(id, id, error)[id].label, "unsure");
}

// Channel `channel` of a FLAC as 16-bit samples, and its channel count.
std::vector<short> ReadChannel(const fs::path &path, int channel, int &channels) {
  SF_INFO info{};
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
  std::vector<short> out;
  channels = 0;
  if (f == nullptr) {
    return out;
  }
  channels = info.channels;
  std::vector<short> all(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_short(f, all.data(), info.frames);
  sf_close(f);
  for (std::size_t i = static_cast<std::size_t>(channel); i < all.size();
       i += static_cast<std::size_t>(info.channels)) {
    out.push_back(all[i]);
  }
  return out;
}

TEST_F(THubClipHttp, ManualClipBecomesOneEventThatIsPlayedLabelledAndExportedAsTarget) {
  Start("", 30);
  // Low scores all through, as for a drone the shipped detector does not know; one result without a direction.
  const std::string stem = hub_test::WriteClip(dir_ / "clips", "manual", t0_, 2.0,
                                               {{0.5, 0, {0.01, 0.2, 0.05, 0.1}, 100.0},
                                                {1.0, 1, {0.02, 0.3, 0.04, 0.1}, std::nan("")},
                                                {1.5, 0, {0.0, 0.1, 0.0, 0.0}, 110.0}});
  hub_test::WriteClip(dir_ / "clips", "manual", t0_ - std::chrono::hours(24 * 31), 0.5); // beyond --keep-days
  hub_test::WriteClip(dir_ / "clips", "site", t0_ + 60s, 0.5);                           // never an event
  // An alert's event inside the manual clip's span keeps to detection clips: it has none.
  const std::int64_t alertEvent = AddEvent(t0_ + 500ms, t0_ + 900ms);

  const std::string list = "/api/events?since=" + serve::IsoUtc(t0_ - std::chrono::hours(24 * 40));
  auto r = client_->Get(list);
  ASSERT_TRUE(r);
  auto d = Json(r->body);
  ASSERT_EQ(d["events"].Size(), 2u) << r->body;
  const auto &manual = d["events"][0];
  EXPECT_STREQ(manual["kind"].GetString(), "manual");
  EXPECT_EQ(std::string(manual["start"].GetString()), serve::IsoUtc(t0_));
  EXPECT_EQ(std::string(manual["end"].GetString()), serve::IsoUtc(t0_ + 2s));
  EXPECT_EQ(manual["peak_level"].GetInt(), 1);
  EXPECT_DOUBLE_EQ(manual["peak_score"].GetDouble(), 0.3);
  EXPECT_DOUBLE_EQ(manual["azimuth_start"].GetDouble(), 100.0);
  EXPECT_DOUBLE_EQ(manual["azimuth_end"].GetDouble(), 110.0);
  ASSERT_TRUE(manual["clip"].IsObject()) << r->body;
  EXPECT_EQ(std::string(manual["clip"]["stem"].GetString()), stem);
  EXPECT_STREQ(manual["clip"]["kind"].GetString(), "manual");
  const std::int64_t id = manual["id"].GetInt64();
  EXPECT_STREQ(d["events"][1]["kind"].GetString(), "detection");
  EXPECT_EQ(d["events"][1]["id"].GetInt64(), alertEvent);
  EXPECT_FALSE(d["events"][1].HasMember("clip"));
  {
    const std::lock_guard lock(reportMutex_);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0], "event " + std::to_string(id) + " made for the manual clip " + stem);
  }
  // Listed again, and after a restart of the web part (which forgets what it made): still one event per clip.
  broadcast_.Stop();
  server_->Stop();
  server_.reset();
  Start("", 30);
  for (int i = 0; i < 2; ++i) {
    r = client_->Get(list);
    ASSERT_TRUE(r);
    EXPECT_EQ(Json(r->body)["events"].Size(), 2u) << r->body;
  }
  EXPECT_EQ(store_->Count(), 2);

  r = client_->Get(("/api/events/" + std::to_string(id) + "/clip").c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == FileBytes(dir_ / "clips" / (stem + ".flac")));
  r = client_->Get(("/api/events/" + std::to_string(id) + "/clip.json").c_str());
  ASSERT_TRUE(r);
  EXPECT_STREQ(Json(r->body)["kind"].GetString(), "manual");

  r = PostLabel(id, R"({"label":"drone","note":"my quadcopter"})", {{"Origin", Origin()}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  r = client_->Get(list);
  ASSERT_TRUE(r);
  d = Json(r->body);
  EXPECT_STREQ(d["events"][0]["label"]["label"].GetString(), "drone");

  // The export beside the running hub: the drone-labelled manual clip is a target, its loudest channel whole.
  hub::TExportSummary summary;
  std::string error;
  auto readOnly = hub::TEventStore::OpenReadOnly((dir_ / "events.db").string(), error);
  ASSERT_TRUE(readOnly) << error;
  ASSERT_TRUE(hub::ExportLabels(*readOnly, (dir_ / "clips").string(), (dir_ / "set").string(), summary, error))
      << error;
  EXPECT_EQ(summary.target, 1);
  EXPECT_EQ(summary.background, 1); // the site clip
  int channels = 0;
  const std::vector<short> exported = ReadChannel(dir_ / "set" / "target" / (stem + ".flac"), 0, channels);
  EXPECT_EQ(channels, 1);
  // Channel 3 is the loudest of the test clips (ChannelAmplitude), though channel 1 scored highest.
  int sourceChannels = 0;
  const std::vector<short> loudest = ReadChannel(dir_ / "clips" / (stem + ".flac"), 3, sourceChannels);
  EXPECT_EQ(sourceChannels, 4);
  ASSERT_EQ(exported.size(), static_cast<std::size_t>(2 * hub_test::kClipRate));
  EXPECT_TRUE(exported == loudest) << "the target is not channel 3 sample for sample";
  std::ifstream manifest(dir_ / "set" / "manifest.tsv");
  std::string header;
  std::string line;
  std::getline(manifest, header);
  std::getline(manifest, line);
  EXPECT_EQ(
      line.rfind("target/" + stem + ".flac\tdrone\tmy quadcopter\t" + std::to_string(id) + "\t" + stem + "\t3\t", 0),
      0u)
      << line;
  // The old manual clip never got an event, so nobody labelled it: named, not exported.
  ASSERT_EQ(summary.notes.size(), 1u);
  EXPECT_NE(summary.notes[0].find("has no label; not exported"), std::string::npos) << summary.notes[0];
}

} // namespace
