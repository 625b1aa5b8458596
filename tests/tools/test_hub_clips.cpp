// The hub's clips and labels in-process: reading sidecars, matching a clip to an event by time, the label rules,
// labels in the event store (across a restart and from an older database), the events of manual clips, and the
// export of a training set.

#include "tests/tools/test_hub_clip_support.h"
#include "tools/hub/clip_index.h"
#include "tools/hub/event_store.h"
#include "tools/hub/http_server.h"
#include "tools/hub/label_export.h"
#include "tools/hub/options.h"
#include "tools/serve/iso_time.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>

namespace {

using serve::SysClock;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

// Builds a system-clock time point from milliseconds since the epoch, so the matcher cases below
// can give clip and event spans as plain numbers, e.g. Ms(25'000) for 25 s.
serve::SysClock::time_point Ms(std::int64_t ms) { return serve::SysClock::time_point(milliseconds(ms)); }

// A clip index entry carrying only what MatchClip looks at: stem, span and kind. Passing detection
// = false makes it a site clip, which the cases below expect never to be matched. Channels and
// rate mirror the station's 4-channel 37500 Hz clips.
hub::TClipInfo Clip(const std::string &stem, std::int64_t startMs, std::int64_t endMs, bool detection = true) {
  hub::TClipInfo c;
  c.stem = stem;
  c.start = Ms(startMs);
  c.end = Ms(endMs);
  c.detection = detection;
  c.channels = 4;
  c.sampleRate = 37500;
  return c;
}

TEST(MatchClip, TakesTheLargestOverlapWithinTheTolerance) {
  // Index 0 spans 10..30 s, index 1 spans 28..60 s and index 2 is a site clip over 0..100 s.
  // MatchClip answers with an index into this vector, or -1 when nothing qualifies.
  const std::vector<hub::TClipInfo> clips = {Clip("a", 10'000, 30'000), Clip("b", 28'000, 60'000),
                                             Clip("site", 0, 100'000, false)};
  // Event 25..35 s overlaps a by 5 s (+2 s tolerance), b by 7 s (+2): b.
  EXPECT_EQ(hub::MatchClip(clips, Ms(25'000), Ms(35'000)), 1);
  // Event 12..20 s lies wholly inside a (8 s overlap). It misses b even with the 2 s tolerance,
  // because b's widened start is 26 s.
  EXPECT_EQ(hub::MatchClip(clips, Ms(12'000), Ms(20'000)), 0);
  // Just outside a clip but within the 2 s tolerance (clocks differ), and beyond it.
  EXPECT_EQ(hub::MatchClip(clips, Ms(61'500), Ms(70'000)), 1);
  // 62.5 s is 2.5 s past b's end at 60 s, which is beyond the tolerance, so no clip is matched.
  EXPECT_EQ(hub::MatchClip(clips, Ms(62'500), Ms(70'000)), -1);
  // An event ending at 7.9 s stops 2.1 s before a starts at 10 s, just outside the tolerance.
  EXPECT_EQ(hub::MatchClip(clips, Ms(5'000), Ms(7'900)), -1);
  // Ending at exactly 8 s touches a's widened start (10 s − 2 s), so the tolerance edge itself
  // counts as a match.
  EXPECT_EQ(hub::MatchClip(clips, Ms(5'000), Ms(8'000)), 0);
  // A zero-length event inside both (by tolerance): the one starting nearer it.
  EXPECT_EQ(hub::MatchClip(clips, Ms(29'000), Ms(29'000)), 1);
  // An end before the start counts as the start; site clips never match; no clips, no match.
  EXPECT_EQ(hub::MatchClip(clips, Ms(12'000), Ms(1'000)), 0);
  // A vector holding only a site clip yields -1 even though the event lies inside it.
  EXPECT_EQ(hub::MatchClip({Clip("site", 0, 100'000, false)}, Ms(5'000), Ms(6'000)), -1);
  EXPECT_EQ(hub::MatchClip({}, Ms(5'000), Ms(6'000)), -1);
}

// ParseClipSidecar is given the stem by the caller rather than reading it from "audio". It fills
// the clip info, and fills the results too when a results pointer is passed.
TEST(ClipSidecar, ReadsTheHeadAndResultsAndRefusesOtherFiles) {
  // The results array holds two valid entries, then a bare number (17) and an entry whose offset_s
  // is a string. Both of those are expected to be skipped without failing the parse.
  // "complete":false should come through as info.complete.
  const std::string text =
      R"({"format":"ormelin-clip","version":1,"kind":"detection","audio":"det-x.flac","sample_rate":37500,)"
      R"("channels":4,"frames":75000,"start":"2026-12-13T12:15:30.250Z","end":"2026-12-13T12:15:32.250Z",)"
      R"("results":[{"t":"2026-12-13T12:15:31.000Z","offset_s":0.75,"message":{"alert":2,"brd":0.9,)"
      R"("dots":[0.1,null,0.3,0.2],"dirs":[123.5,45.0]}},{"offset_s":1.0,"message":{"alert":0,"dirs":[null]}},)"
      R"(17,{"offset_s":"x"}],"complete":false})";
  hub::TClipInfo info;
  std::vector<hub::TClipResult> results;
  std::string error;
  ASSERT_TRUE(hub::ParseClipSidecar(text, "det-x", info, &results, error)) << error;
  EXPECT_EQ(info.stem, "det-x");
  EXPECT_TRUE(info.detection);
  // The station writes complete false while a clip is still being recorded. Here it must be read
  // back as false rather than defaulted.
  EXPECT_FALSE(info.complete);
  EXPECT_EQ(info.channels, 4);
  EXPECT_EQ(info.frames, 75000);
  // 2.0 s whichever way it is derived: 75000 frames at 37500 Hz, or the 2 s between start and end.
  EXPECT_DOUBLE_EQ(info.DurationS(), 2.0);
  ASSERT_EQ(results.size(), 2u); // the malformed entries are passed over
  EXPECT_DOUBLE_EQ(results[0].offsetS, 0.75);
  // A null score is read as NaN, so a missing score stays distinct from a score of 0.
  EXPECT_TRUE(std::isnan(results[0].dots[1]));
  EXPECT_DOUBLE_EQ(results[0].azimuthDeg, 123.5);
  // "dirs":[null] gives a NaN azimuth, as for a direction the station has not found yet.
  EXPECT_TRUE(std::isnan(results[1].azimuthDeg));

  // Each rejected text stands for one rule. They are, in order: not JSON, another format, version
  // 2, an unknown kind, a zero sample rate, and an end before the start.
  for (const std::string &bad :
       {std::string("not json"), std::string(R"({"format":"other","version":1})"),
        std::string(R"({"format":"ormelin-clip","version":2,"kind":"detection"})"),
        std::string(R"({"format":"ormelin-clip","version":1,"kind":"music","sample_rate":37500,"channels":4})"),
        std::string(R"({"format":"ormelin-clip","version":1,"kind":"site","sample_rate":0,"channels":4,)"
                    R"("start":"2026-12-13T12:15:30Z","end":"2026-12-13T12:15:31Z"})"),
        std::string(R"({"format":"ormelin-clip","version":1,"kind":"site","sample_rate":37500,"channels":4,)"
                    R"("start":"2026-12-13T12:15:31Z","end":"2026-12-13T12:15:30Z"})")}) {
    error.clear();
    // Passing nullptr for the results still runs the full header checks.
    EXPECT_FALSE(hub::ParseClipSidecar(bad, "det-x", info, nullptr, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  // Only names of the form prefix-time.json give a stem. Hidden files, .part files, FLAC names,
  // other prefixes, names with a space and a bare ".json" all give "".
  EXPECT_EQ(hub::ClipStemOf("det-20261213T121530.250Z.json"), "det-20261213T121530.250Z");
  EXPECT_EQ(hub::ClipStemOf("site-20261213T121530.250Z.json"), "site-20261213T121530.250Z");
  for (const char *name : {".det-1.json", "det-1.json.part", "det-1.flac", "other.json", "det-a b.json", ".json"}) {
    EXPECT_EQ(hub::ClipStemOf(name), "") << name;
  }
}

// BestChannel averages each channel's finite scores over the results at alert 2 (Detected_Drone,
// per the test name). It falls back to all results when none is at that level.
TEST(BestChannel, HighestMeanScoreAtDetectedDroneElseOverAllResults) {
  std::vector<hub::TClipResult> results(3);
  results[0].alert = 2;
  results[0].dots = {0.1, 0.5, std::nan(""), 0.2};
  results[1].alert = 2;
  results[1].dots = {0.1, 0.1, 0.9, 0.2};
  results[2].alert = 0; // louder, but not at Detected_Drone
  results[2].dots = {5.0, 0.0, 0.0, 0.0};
  // Channel 1 averages (0.5+0.1)/2 = 0.3. Channel 2's NaN is dropped, so its mean is 0.9 from
  // result 1 alone. Result 2's 5.0 is at alert 0 and is left out.
  EXPECT_EQ(hub::BestChannel(results, 4), 2); // channel 2's one finite score 0.9 beats 1's mean 0.3
  results[1].alert = 1;
  // With result 1 lowered to alert 1, only result 0 counts. Its best finite score is 0.5, on
  // channel 1.
  EXPECT_EQ(hub::BestChannel(results, 4), 1);
  for (auto &r : results) {
    r.alert = 0;
  }
  // No result is at alert 2 now, so all three count. Channel 0 averages (0.1+0.1+5.0)/3 ≈ 1.73 and
  // wins.
  EXPECT_EQ(hub::BestChannel(results, 4), 0);
  // With no results at all the answer is channel 0.
  EXPECT_EQ(hub::BestChannel({}, 4), 0);
  results[2].dots = {0.0, 0.0, 0.0, 0.0, 9.0}; // a score beyond the clip's channels is ignored
  // The 9.0 sits at index 4 of a 4-channel clip and is ignored. Every in-range score is 0, and the
  // answer is channel 0.
  EXPECT_EQ(hub::BestChannel({results[2]}, 4), 0);
}

TEST(LabelRules, BodyIsAKnownLabelAndABoundedNote) {
  hub::TEventLabel label;
  std::string error;
  // A body with a known label and a note is accepted and both values are copied into the label.
  ASSERT_TRUE(hub::ParseLabelBody(R"({"label":"not_drone","note":"lawn mower"})", label, error)) << error;
  EXPECT_EQ(label.label, "not_drone");
  EXPECT_EQ(label.note, "lawn mower");
  ASSERT_TRUE(hub::ParseLabelBody(R"({"label":"drone"})", label, error)) << error;
  // When the note is left out, ParseLabelBody clears the note left over from the previous parse.
  EXPECT_EQ(label.note, "");
  const std::string longest(hub::kMaxLabelNoteBytes, 'x');
  // A note of exactly kMaxLabelNoteBytes is accepted; one byte more is rejected in the list below.
  EXPECT_TRUE(hub::ParseLabelBody(R"({"label":"unsure","note":")" + longest + "\"}", label, error));
  // Rejected bodies, in order: a bare word, an unterminated object, an array, an unknown label, a
  // missing label, a non-string label, a non-string note, an unknown key, an escaped NUL inside
  // the note, and an over-long note.
  for (const std::string &bad :
       {std::string("drone"), std::string("{\"label\":\"drone\""), std::string("[]"),
        std::string(R"({"label":"bird"})"), std::string(R"({"note":"x"})"), std::string(R"({"label":2})"),
        std::string(R"({"label":"drone","note":5})"), std::string(R"({"label":"drone","extra":1})"),
        std::string(R"({"label":"drone","note":"a\u0000b"})"), R"({"label":"drone","note":")" + longest + "y\"}"}) {
    error.clear();
    EXPECT_FALSE(hub::ParseLabelBody(bad, label, error)) << bad;
    EXPECT_FALSE(error.empty());
    // Every refusal message must be a single line.
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

// Arguments as used here: the configured token, the Authorization header, a flag for a token given
// only in the query, the peer address, the Origin header, the Host header and an out reason. The
// result is 0 to allow, or the HTTP status to refuse with.
TEST(LabelRules, WritesNeedTheBearerTokenOrLoopbackAndTheHubsOwnOrigin) {
  std::string why;
  const std::string host = "hub.lan:8080";
  // With a token configured, the right Bearer header allows writes from any address. This holds
  // with no Origin, or with an Origin equal to the Host.
  EXPECT_EQ(hub::LabelWriteRefusal("s3", "Bearer s3", false, "10.0.0.9", "", host, why), 0);
  EXPECT_EQ(hub::LabelWriteRefusal("s3", "Bearer s3", false, "10.0.0.9", "http://hub.lan:8080", host, why), 0);
  EXPECT_EQ(hub::LabelWriteRefusal("s3", "Bearer s3", true, "10.0.0.9", "", host, why), 0);
  // A query-only token does not authorize a write, even from loopback. The status is 401, and the
  // reason points at the Authorization header.
  EXPECT_EQ(hub::LabelWriteRefusal("s3", "", true, "127.0.0.1", "", host, why), 401); // ?token= only
  EXPECT_NE(why.find("Authorization"), std::string::npos);
  // Once a token is configured, a loopback peer does not stand in for it. A wrong Bearer token is
  // 401.
  EXPECT_EQ(hub::LabelWriteRefusal("s3", "Bearer nope", false, "127.0.0.1", "", host, why), 401);
  // A valid token is still refused with 403 when the Origin is some other site or the literal
  // "null".
  EXPECT_EQ(hub::LabelWriteRefusal("s3", "Bearer s3", false, "10.0.0.9", "http://evil.example", host, why), 403);
  EXPECT_EQ(hub::LabelWriteRefusal("s3", "Bearer s3", false, "10.0.0.9", "null", host, why), 403);
  // Without a token: only from this machine, under a loopback name (a rebound DNS name does not pass).
  EXPECT_EQ(hub::LabelWriteRefusal("", "", false, "127.0.0.1", "", "127.0.0.1:8080", why), 0);
  // IPv6 loopback passes when both Origin and Host use the bracketed loopback address and the
  // ports agree.
  EXPECT_EQ(hub::LabelWriteRefusal("", "", false, "::1", "http://[::1]:8080", "[::1]:8080", why), 0);
  EXPECT_EQ(hub::LabelWriteRefusal("", "", false, "127.0.0.1", "http://localhost:8080", "localhost:8080", why), 0);
  // Without a token, a peer that is not loopback is refused with 403, even when Host names
  // loopback.
  EXPECT_EQ(hub::LabelWriteRefusal("", "", false, "10.0.0.9", "", "127.0.0.1:8080", why), 403);
  // A loopback peer whose Host is not a loopback name is refused. This is the rebound-name case
  // from the comment above.
  EXPECT_EQ(hub::LabelWriteRefusal("", "", false, "127.0.0.1", "http://evil.example:8080", "evil.example:8080", why),
            403);
  // The Origin must match the Host exactly, port included: 9999 against 8080 is refused.
  EXPECT_EQ(hub::LabelWriteRefusal("", "", false, "127.0.0.1", "http://127.0.0.1:9999", "127.0.0.1:8080", why), 403);
}

TEST(HubOptions, ExportNeedsNoStationButTheClipDirectory) {
  hub::THubOptions o;
  std::string error;
  ASSERT_EQ(hub::ParseHubOptions({"ormelin_hub", "--export-labels", "set", "--clips=/var/lib/ormelin/clips"}, o, error),
            hub::EHubParse::Run)
      << error;
  // Directory options are kept with a trailing slash added.
  EXPECT_EQ(o.exportLabels, "set/");
  EXPECT_EQ(o.clipsDir, "/var/lib/ormelin/clips/");
  // Export mode without --clips is an error, and the message names the missing option.
  EXPECT_EQ(hub::ParseHubOptions({"ormelin_hub", "--export-labels", "set"}, o, error), hub::EHubParse::Error);
  EXPECT_NE(error.find("--clips"), std::string::npos);
  // An empty --clips value is an error even in normal station mode.
  EXPECT_EQ(hub::ParseHubOptions({"ormelin_hub", "--station", "h", "--clips", ""}, o, error), hub::EHubParse::Error);
  ASSERT_EQ(hub::ParseHubOptions({"ormelin_hub", "--station", "h", "--clips", "c"}, o, error), hub::EHubParse::Run);
  // o still holds the export parse from above, so this also shows a later parse does not keep an
  // earlier --export-labels.
  EXPECT_TRUE(o.exportLabels.empty());
}

// A scratch folder with a clip directory, an event database and an export folder.
class THubClipFiles : public testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char dirTemplate[] = "/tmp/ormelin_hub_clips_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    fs::create_directories(dir_ / "clips");
    // events.db is only named here. Each test creates it, either through TEventStore::Open or by
    // writing a hand-made layout with sqlite3.
    db_ = (dir_ / "events.db").string();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  // Saves a closed event at peak level 2 and returns e.id read after Save. The later SetLabel
  // calls rely on Save having filled in the id it assigned.
  std::int64_t AddEvent(hub::TEventStore &store, serve::SysClock::time_point start, serve::SysClock::time_point end) {
    hub::TDetectionEvent e;
    e.start = start;
    e.end = end;
    e.closed = true;
    e.peakLevel = 2;
    std::string error;
    EXPECT_TRUE(store.Save(e, error)) << error;
    return e.id;
  }
  // Stamps the label with the current time and requires the Saved outcome. A later label for the
  // same id replaces the earlier one.
  void Label(hub::TEventStore &store, std::int64_t id, const std::string &label, const std::string &note = "") {
    std::string error;
    EXPECT_EQ(store.SetLabel(id, {label, note, serve::SysClock::now()}, error), hub::TEventStore::ELabelSave::Saved)
        << error;
  }
  fs::path dir_;
  std::string db_;
};

TEST_F(THubClipFiles, LabelsSurviveARestartAndGoWithTheirEvent) {
  // Floored to whole milliseconds, so a label time the store keeps in ms still compares at or
  // after t0.
  const serve::SysClock::time_point t0 = std::chrono::floor<milliseconds>(serve::SysClock::now());
  std::int64_t first = 0;
  std::int64_t second = 0;
  std::string error;
  {
    // The store lives only in this block. Reopening it below reads back what was persisted, as
    // after a restart.
    auto store = hub::TEventStore::Open(db_, error);
    ASSERT_TRUE(store) << error;
    first = AddEvent(*store, Ms(1000), Ms(2000));
    second = AddEvent(*store, Ms(3000), Ms(4000));
    Label(*store, first, "unsure");
    Label(*store, first, "not_drone", "a lawn mower"); // replaces
    // Labelling an id with no event gives NoEvent; no label is stored for it.
    EXPECT_EQ(store->SetLabel(999, {"drone", "", t0}, error), hub::TEventStore::ELabelSave::NoEvent);
  }
  auto store = hub::TEventStore::Open(db_, error);
  ASSERT_TRUE(store) << error;
  // Labels(first, second) is asked for an id range and returns a map keyed by event id. Only the
  // first event is labelled.
  auto labels = store->Labels(first, second, error);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[first].label, "not_drone");
  EXPECT_EQ(labels[first].note, "a lawn mower");
  EXPECT_GE(labels[first].time, t0);
  EXPECT_EQ(store->Find(second, error)->start, Ms(3000));
  EXPECT_FALSE(store->Find(999, error).has_value());
  // A Find that finds nothing is not an error: the error string stays empty.
  EXPECT_TRUE(error.empty());
  // The event goes after --keep-days, and its label with it.
  EXPECT_EQ(store->Prune(Ms(2500), error), 1);
  EXPECT_TRUE(store->Labels(0, 1000, error).empty());
  EXPECT_TRUE(store->Labelled(error).empty());
}

TEST_F(THubClipFiles, AnOlderDatabaseGainsLabelsAndKeepsItsEvents) {
  {
    // The first layout, as hubs before labels wrote it.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> db(raw, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE events(id INTEGER PRIMARY KEY, start_ms INTEGER NOT NULL, end_ms INTEGER, "
                           "closed INTEGER NOT NULL, peak_level INTEGER NOT NULL, peak_score REAL, "
                           "azimuth_start REAL, azimuth_median REAL, azimuth_end REAL, saved_ms INTEGER NOT NULL);"
                           "CREATE INDEX events_start ON events(start_ms);"
                           "INSERT INTO events VALUES(7, 1000, 2000, 1, 2, 0.5, 10, 20, 30, 2000);"
                           "PRAGMA application_id = 1330793804; PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  std::string error;
  {
    // Read-only it stays as it is and simply has no labels.
    auto readOnly = hub::TEventStore::OpenReadOnly(db_, error);
    ASSERT_TRUE(readOnly) << error;
    EXPECT_TRUE(readOnly->Labelled(error).empty());
    EXPECT_TRUE(error.empty()) << error;
    hub::TDetectionEvent e;
    EXPECT_FALSE(readOnly->Save(e, error));
  }
  // A read-write open brings the file up to date. The existing event 7 survives (Count is 1), and
  // it can now take a label.
  auto store = hub::TEventStore::Open(db_, error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->Count(), 1);
  Label(*store, 7, "drone");
  const auto labelled = store->Labelled(error);
  ASSERT_EQ(labelled.size(), 1u);
  EXPECT_EQ(labelled[0].first.id, 7);
  // 20.0 comes from the row's azimuth_median column, so the old columns map onto the current event
  // fields.
  EXPECT_DOUBLE_EQ(labelled[0].first.azimuthMedian, 20.0);
  EXPECT_EQ(labelled[0].second.label, "drone");
  // A read-only open does not create a missing file. It fails, and the error says there is no such
  // file.
  EXPECT_FALSE(hub::TEventStore::OpenReadOnly((dir_ / "none.db").string(), error));
  EXPECT_NE(error.find("no such file"), std::string::npos);
}

TEST_F(THubClipFiles, IndexListsCompleteClipsOnlyAndForgetsVanishedOnes) {
  const fs::path clips = dir_ / "clips";
  const serve::SysClock::time_point t =
      std::chrono::floor<milliseconds>(serve::SysClock::now()) - std::chrono::hours(1);
  // WriteClip always writes complete:true. Both of these clips carry a FLAC and a sidecar, an hour
  // in the past.
  const std::string a = hub_test::WriteClip(clips, "detection", t, 1.0);
  const std::string b = hub_test::WriteClip(clips, "site", t + seconds(10), 0.5);
  // A sidecar whose FLAC is missing is left out of the list without being reported.
  hub_test::WriteClip(clips, "detection", t + seconds(20), 0.5, {}, false); // sidecar without its FLAC
  std::ofstream(clips / ".det-x.flac.part") << "partial";
  // A FLAC without a sidecar, and a hidden .part file, are not listed either.
  std::ofstream(clips / "det-20990101T000000.000Z.flac") << "no sidecar yet";
  // A broken sidecar next to its FLAC is the one case reported in skipped.
  std::ofstream(clips / "det-20990101T000001.000Z.json") << "{broken";
  std::ofstream(clips / "det-20990101T000001.000Z.flac") << "x";
  hub::TClipIndex index(clips.string());
  std::vector<std::string> skipped;
  auto list = index.Clips(&skipped);
  // Only a and b are listed, in order of start time.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].stem, a);
  EXPECT_TRUE(list[0].detection);
  EXPECT_EQ(list[1].stem, b);
  EXPECT_FALSE(list[1].detection);
  EXPECT_EQ(list[0].start, t);
  // Only the broken sidecar is reported. The second listing below reports nothing, so the index
  // remembers what it has already reported between calls.
  ASSERT_EQ(skipped.size(), 1u); // the broken sidecar, said once
  EXPECT_NE(skipped[0].find("det-20990101T000001.000Z.json"), std::string::npos);
  skipped.clear();
  // Once a clip's FLAC disappears, the next listing drops that clip.
  fs::remove(clips / (a + ".flac")); // the station's quota took it
  list = index.Clips(&skipped);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].stem, b);
  EXPECT_TRUE(skipped.empty());
  // An empty path and a directory that does not exist both give an empty list rather than a
  // failure.
  EXPECT_TRUE(hub::TClipIndex("").Clips().empty());
  EXPECT_TRUE(hub::TClipIndex((dir_ / "missing").string()).Clips().empty());
}

// Channel 0 of a mono FLAC, read back as floats.
std::vector<float> ReadMono(const fs::path &path, SF_INFO &info) {
  // Reset first, so a failed open leaves info with zero channels and frames.
  info = SF_INFO{};
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
  std::vector<float> samples;
  if (f == nullptr) {
    return samples;
  }
  // Reads every channel interleaved. For the mono export files this is channel 0 as the comment
  // says.
  samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, samples.data(), info.frames);
  sf_close(f);
  return samples;
}

// Largest absolute sample. The support clips give channel k a sine of amplitude 0.1·(k+1), so the
// peak of an exported file tells which channel it came from.
double Peak(const std::vector<float> &samples) {
  double peak = 0.0;
  for (const float s : samples) {
    peak = std::max(peak, std::fabs(static_cast<double>(s)));
  }
  return peak;
}

TEST_F(THubClipFiles, ExportWritesTheLoudestChannelOfLabelledAndSiteClipsWithAManifest) {
  const fs::path clips = dir_ / "clips";
  const serve::SysClock::time_point t =
      std::chrono::floor<milliseconds>(serve::SysClock::now()) - std::chrono::hours(2);
  // Channel 2 scores highest at Detected_Drone; channel 3 highest only below it.
  const std::vector<hub_test::TResultSpec> results = {
      {0.2, 2, {0.1, 0.2, 0.8, 0.1}, 40.0}, {0.4, 2, {0.1, 0.2, 0.6, 0.1}, 42.0}, {0.6, 1, {0.0, 0.0, 0.0, 3.0}, 44.0}};
  const std::string droneClip = hub_test::WriteClip(clips, "detection", t, 1.0, results);
  // The mower, unsure and site clips carry no results. Each is 0.5 s long and a minute from the
  // next.
  const std::string mowerClip = hub_test::WriteClip(clips, "detection", t + seconds(60), 0.5);
  const std::string unsureClip = hub_test::WriteClip(clips, "detection", t + seconds(120), 0.5);
  const std::string siteClip = hub_test::WriteClip(clips, "site", t + seconds(180), 0.5);
  std::string error;
  {
    auto store = hub::TEventStore::Open(db_, error);
    ASSERT_TRUE(store) << error;
    // The event spans 300..900 ms, inside the 1 s drone clip. The tab in the note must not reach
    // the TSV as a tab.
    Label(*store, AddEvent(*store, t + milliseconds(300), t + milliseconds(900)), "drone", "DJI\tMini");
    Label(*store, AddEvent(*store, t + seconds(60), t + seconds(61)), "not_drone", "lawn mower");
    Label(*store, AddEvent(*store, t + seconds(120), t + seconds(121)), "unsure");
    // No clip covers 600 s, which yields the one "has no clip" note.
    Label(*store, AddEvent(*store, t + seconds(600), t + seconds(601)), "drone"); // no clip any more
  }
  const fs::path out = dir_ / "set";
  fs::create_directories(out / "target");
  // A stale file in target/ must be gone after the export, while keep.txt at the top of the output
  // folder must survive.
  std::ofstream(out / "target" / "stale.flac") << "from an earlier run";
  std::ofstream(out / "keep.txt") << "not ours";
  // Exporting needs only a read-only store.
  auto store = hub::TEventStore::OpenReadOnly(db_, error);
  ASSERT_TRUE(store) << error;
  hub::TExportSummary summary;
  ASSERT_TRUE(hub::ExportLabels(*store, clips.string(), out.string(), summary, error)) << error;
  EXPECT_EQ(summary.target, 1);
  // The not_drone clip and the unlabelled site clip count as background. The unsure clip is not
  // exported.
  EXPECT_EQ(summary.background, 2); // the lawn mower and the site clip
  ASSERT_EQ(summary.notes.size(), 1u);
  EXPECT_NE(summary.notes[0].find("has no clip"), std::string::npos);
  EXPECT_FALSE(fs::exists(out / "target" / "stale.flac"));
  EXPECT_TRUE(fs::exists(out / "keep.txt"));
  EXPECT_FALSE(fs::exists(out / "background" / (unsureClip + ".flac")));

  SF_INFO info{};
  const std::vector<float> drone = ReadMono(out / "target" / (droneClip + ".flac"), info);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.samplerate, hub_test::kClipRate);
  EXPECT_EQ(info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  // The whole 1 s clip is written (37500 frames), not just the event's 300..900 ms.
  EXPECT_EQ(info.frames, hub_test::kClipRate);
  // The peak is about 0.3, channel 2's amplitude. The 0.002 allows for 16-bit rounding.
  EXPECT_NEAR(Peak(drone), hub_test::ChannelAmplitude(2), 0.002); // channel 2, by its loudness
  // These clips have no results, and both the peak and the manifest show channel 0. Manual clips,
  // further down, are chosen by loudness instead.
  EXPECT_NEAR(Peak(ReadMono(out / "background" / (mowerClip + ".flac"), info)), hub_test::ChannelAmplitude(0), 0.002);
  EXPECT_NEAR(Peak(ReadMono(out / "background" / (siteClip + ".flac"), info)), hub_test::ChannelAmplitude(0), 0.002);

  std::ifstream manifest(out / "manifest.tsv");
  std::vector<std::string> lines;
  for (std::string line; std::getline(manifest, line);) {
    lines.push_back(line);
  }
  // A header and three rows. The unsure event and the event without a clip get no row.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "file\tlabel\tnote\tevent_id\tclip_stem\tchannel\tstart\tend");
  // Event id 1 is the first id of the fresh database. The start and end are the clip's bounds, t
  // and t+1 s, not the event's. The note's tab has become a space.
  EXPECT_EQ(lines[1], "target/" + droneClip + ".flac\tdrone\tDJI Mini\t1\t" + droneClip + "\t2\t" + serve::IsoUtc(t) +
                          "\t" + serve::IsoUtc(t + seconds(1)));
  EXPECT_EQ(lines[2].rfind("background/" + mowerClip + ".flac\tnot_drone\tlawn mower\t2\t" + mowerClip + "\t0\t", 0),
            0u);
  // Site rows carry the label "site", an empty note and an empty event_id.
  EXPECT_EQ(lines[3].rfind("background/" + siteClip + ".flac\tsite\t\t\t" + siteClip + "\t0\t", 0), 0u);

  // Again: the same set, nothing doubled.
  ASSERT_TRUE(hub::ExportLabels(*store, clips.string(), out.string(), summary, error)) << error;
  // A second export leaves the same two background files, with none doubled.
  EXPECT_EQ(std::distance(fs::directory_iterator(out / "background"), fs::directory_iterator()), 2);
  // The clip directory is never written: not as the output, not below it.
  EXPECT_FALSE(hub::ExportLabels(*store, clips.string(), clips.string(), summary, error));
  EXPECT_NE(error.find("never writes"), std::string::npos);
  EXPECT_FALSE(hub::ExportLabels(*store, clips.string(), (clips / "sub").string(), summary, error));
  EXPECT_FALSE(fs::exists(clips / "sub"));
  EXPECT_FALSE(fs::exists(clips / "target"));
  std::ofstream(dir_ / "file") << "x";
  // An output path that is an existing file is refused, with a one-line error.
  EXPECT_FALSE(hub::ExportLabels(*store, clips.string(), (dir_ / "file").string(), summary, error));
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

TEST(ManualClips, ReadAsTheirOwnKindAndNeverTakenForAnAlertsClip) {
  const std::string text =
      R"({"format":"ormelin-clip","version":1,"kind":"manual","audio":"man-x.flac","sample_rate":37500,)"
      R"("channels":4,"frames":75000,"start":"2026-12-13T12:15:30.250Z","end":"2026-12-13T12:15:32.250Z",)"
      R"("results":[],"complete":true})";
  hub::TClipInfo info;
  std::string error;
  // A "manual" sidecar parses as its own kind: manual is set and detection is not.
  ASSERT_TRUE(hub::ParseClipSidecar(text, "man-x", info, nullptr, error)) << error;
  EXPECT_TRUE(info.manual);
  EXPECT_FALSE(info.detection);
  EXPECT_EQ(hub::ClipStemOf("man-20261213T121530.250Z.json"), "man-20261213T121530.250Z");
  EXPECT_EQ(hub::ClipStemOf(".man-20261213T121530.250Z.json"), "");
  info.stem = "man-x";
  std::vector<hub::TClipInfo> clips = {info};
  // MatchClip never picks a manual clip, even one spanning the event exactly. ClipWithStem still
  // finds it by its stem.
  EXPECT_EQ(hub::MatchClip(clips, info.start, info.end), -1);
  EXPECT_EQ(hub::ClipWithStem(clips, "man-x"), 0);
  EXPECT_EQ(hub::ClipWithStem(clips, "man-y"), -1);
  EXPECT_NE(hub::ClipJson(info).find(R"("kind":"manual")"), std::string::npos);
}

TEST_F(THubClipFiles, ALabelledDatabaseOfTheLayoutBeforeManualClipsIsBroughtUpToDate) {
  {
    // The second layout, as hubs before manual clips wrote it: events and labels.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> db(raw, sqlite3_close);
    // Hand-builds the second layout: events plus a labels table holding one label for event 4, at
    // user_version 2.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE events(id INTEGER PRIMARY KEY, start_ms INTEGER NOT NULL, end_ms INTEGER, "
                           "closed INTEGER NOT NULL, peak_level INTEGER NOT NULL, peak_score REAL, "
                           "azimuth_start REAL, azimuth_median REAL, azimuth_end REAL, saved_ms INTEGER NOT NULL);"
                           "CREATE INDEX events_start ON events(start_ms);"
                           "CREATE TABLE labels(event_id INTEGER PRIMARY KEY, label TEXT NOT NULL, note TEXT NOT NULL, "
                           "time_ms INTEGER NOT NULL);"
                           "INSERT INTO events VALUES(4, 1000, 2000, 1, 2, 0.5, 10, 20, 30, 2000);"
                           "INSERT INTO labels VALUES(4, 'not_drone', 'a mower', 3000);"
                           "PRAGMA application_id = 1330793804; PRAGMA user_version = 2;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  std::string error;
  {
    // Read-only it stays as it is: its labels read, it simply has no events of manual clips.
    auto readOnly = hub::TEventStore::OpenReadOnly(db_, error);
    ASSERT_TRUE(readOnly) << error;
    const auto labelled = readOnly->Labelled(error);
    ASSERT_EQ(labelled.size(), 1u) << error;
    EXPECT_EQ(labelled[0].first.clipStem, "");
    EXPECT_TRUE(readOnly->ClipEventStems(error).empty());
    EXPECT_EQ(readOnly->Find(4, error)->azimuthEnd, 30.0);
    EXPECT_TRUE(error.empty()) << error;
  }
  auto store = hub::TEventStore::Open(db_, error);
  ASSERT_TRUE(store) << error;
  hub::TDetectionEvent e;
  e.start = Ms(5'000);
  e.end = Ms(6'000);
  e.clipStem = "man-20261213T121530.250Z";
  // The read-write open has added clip events. AddClipEvent stores the stem and fills e.id.
  ASSERT_TRUE(store->AddClipEvent(e, error)) << error;
  hub::TDetectionEvent again = e;
  again.id = 0;
  // A second event for the same stem is refused with false and an empty error, so a duplicate is a
  // refusal rather than a failure.
  EXPECT_FALSE(store->AddClipEvent(again, error)); // one event per clip
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_EQ(store->Find(e.id, error)->clipStem, e.clipStem);
  // The label written under the old layout survives the upgrade.
  EXPECT_EQ(store->Labels(4, 4, error)[4].note, "a mower");
  EXPECT_EQ(store->Count(), 2);
}

// Four channels of `frames` frames, sample i of channel k from `value(k, i)` (full scale 1.0), as 16-bit FLAC; the
// values actually stored (after rounding to 16 bits) are returned per channel.
std::vector<std::vector<double>> WriteChannels(const fs::path &path, sf_count_t frames,
                                               const std::function<double(int, sf_count_t)> &value) {
  std::vector<std::vector<double>> stored(4);
  SF_INFO info{};
  info.samplerate = hub_test::kClipRate;
  info.channels = 4;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) {
    return stored;
  }
  std::vector<short> buffer(static_cast<std::size_t>(frames * 4));
  for (sf_count_t i = 0; i < frames; ++i) {
    for (int k = 0; k < 4; ++k) {
      // Values are clamped to full scale before being scaled to 16 bits.
      const auto v = static_cast<short>(std::lround(std::clamp(value(k, i), -1.0, 1.0) * 32767.0));
      buffer[static_cast<std::size_t>(i * 4 + k)] = v;
      // Kept as short/32768, so the reference RMS below uses the quantized samples the file holds.
      // On a failed open the four vectors come back empty.
      stored[static_cast<std::size_t>(k)].push_back(v / 32768.0);
    }
  }
  sf_writef_short(f, buffer.data(), frames);
  sf_close(f);
  return stored;
}

TEST_F(THubClipFiles, LoudestChannelIsTheHighestRmsNotTheHighestPeak) {
  const sf_count_t frames = 20'000;
  // 0: a sine of amplitude 0.3 (RMS 0.212); 1: one full-scale click in silence; 2: a square wave of 0.25 (RMS 0.25);
  // 3: a sine of 0.34 (RMS 0.240), louder at its peaks than channel 2.
  const auto value = [](int k, sf_count_t i) {
    const double phase = 2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / hub_test::kClipRate;
    switch (k) {
    case 0:
      return 0.3 * std::sin(phase);
    case 1:
      return i == 5000 ? 1.0 : 0.0;
    case 2:
      return (i / 40) % 2 == 0 ? 0.25 : -0.25;
    default:
      return 0.34 * std::sin(phase);
    }
  };
  const fs::path path = dir_ / "four.flac";
  const auto stored = WriteChannels(path, frames, value);
  ASSERT_EQ(stored.size(), 4u);
  int expected = -1;
  double best = -1.0;
  for (int k = 0; k < 4; ++k) {
    double sum = 0.0;
    for (const double v : stored[static_cast<std::size_t>(k)]) {
      sum += v * v;
    }
    const double rms = std::sqrt(sum / static_cast<double>(frames));
    // The 1e-9 margin makes a near tie keep the lower channel.
    if (rms > best + 1e-9) {
      best = rms;
      expected = k;
    }
  }
  // Checks the fixture itself before trusting LoudestChannel's answer.
  ASSERT_EQ(expected, 2); // the set-up itself: the square wave is the loudest
  int channel = -1;
  std::string error;
  ASSERT_TRUE(hub::LoudestChannel(path.string(), channel, error)) << error;
  EXPECT_EQ(channel, expected);

  // Channel 3 raised above the square: it wins.
  const auto louder = [&](int k, sf_count_t i) { return k == 3 ? 0.5 * value(3, i) / 0.34 : value(k, i); };
  WriteChannels(path, frames, louder);
  ASSERT_TRUE(hub::LoudestChannel(path.string(), channel, error)) << error;
  EXPECT_EQ(channel, 3);
  // A missing file fails, with a one-line error naming the file.
  EXPECT_FALSE(hub::LoudestChannel((dir_ / "none.flac").string(), channel, error));
  EXPECT_EQ(error.find('\n'), std::string::npos);
  EXPECT_NE(error.find("none.flac"), std::string::npos);
}

TEST_F(THubClipFiles, ExportTakesLabelledManualClipsByTheirLabelAndNamesTheUnlabelled) {
  const fs::path clips = dir_ / "clips";
  const serve::SysClock::time_point t =
      std::chrono::floor<milliseconds>(serve::SysClock::now()) - std::chrono::hours(3);
  const std::string mower = hub_test::WriteClip(clips, "manual", t, 0.5);
  const std::string unsure = hub_test::WriteClip(clips, "manual", t + seconds(60), 0.5);
  const std::string unlabelled = hub_test::WriteClip(clips, "manual", t + seconds(120), 0.5);
  std::string error;
  {
    auto store = hub::TEventStore::Open(db_, error);
    ASSERT_TRUE(store) << error;
    hub::TClipIndex index(clips.string());
    for (const hub::TClipInfo &clip : index.Clips()) {
      // Each manual clip gets its event from ManualClipEvent. Then one is labelled not_drone, one
      // unsure, and the third is left unlabelled.
      hub::TDetectionEvent e = hub::ManualClipEvent(clip, {});
      ASSERT_TRUE(store->AddClipEvent(e, error)) << error;
      if (clip.stem == mower) {
        Label(*store, e.id, "not_drone", "lawn mower");
      } else if (clip.stem == unsure) {
        Label(*store, e.id, "unsure");
      }
    }
    // An alert's event over the first clip's span, labelled drone: it has no detection clip, and takes no manual one.
    Label(*store, AddEvent(*store, t, t + milliseconds(400)), "drone");
  }
  auto store = hub::TEventStore::OpenReadOnly(db_, error);
  ASSERT_TRUE(store) << error;
  const fs::path out = dir_ / "set";
  hub::TExportSummary summary;
  ASSERT_TRUE(hub::ExportLabels(*store, clips.string(), out.string(), summary, error)) << error;
  EXPECT_EQ(summary.target, 0);
  // Only the labelled not_drone manual clip is exported. Manual clips are never exported as site
  // clips.
  EXPECT_EQ(summary.background, 1); // the mower; manual clips are never site clips
  EXPECT_TRUE(fs::exists(out / "background" / (mower + ".flac")));
  EXPECT_FALSE(fs::exists(out / "background" / (unsure + ".flac")));
  EXPECT_FALSE(fs::exists(out / "background" / (unlabelled + ".flac")));
  ASSERT_EQ(summary.notes.size(), 2u);
  EXPECT_NE(summary.notes[0].find("has no clip"), std::string::npos) << summary.notes[0];
  // The unlabelled manual clip is named in a note of its own, which follows the note about the
  // event without a clip.
  EXPECT_EQ(summary.notes[1], "manual clip " + unlabelled + " has no label; not exported");
  std::ifstream manifest(out / "manifest.tsv");
  std::string line;
  std::getline(manifest, line);
  // The first getline skips the header; this one reads the single data row.
  std::getline(manifest, line);
  // Channel 3: the loudest of the test clips.
  EXPECT_EQ(line.rfind("background/" + mower + ".flac\tnot_drone\tlawn mower\t", 0), 0u) << line;
  // Channel 3 has amplitude 0.4 in the support clips, the highest RMS, so LoudestChannel picks it
  // for manual clips.
  EXPECT_NE(line.find("\t" + mower + "\t3\t"), std::string::npos) << line;
  SF_INFO info{};
  // The exported peak is about 0.4, which confirms channel 3 was written.
  EXPECT_NEAR(Peak(ReadMono(out / "background" / (mower + ".flac"), info)), hub_test::ChannelAmplitude(3), 0.002);
}

} // namespace
