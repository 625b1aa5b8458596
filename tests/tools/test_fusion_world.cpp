// scripts/fusion_world with a ground machine, end to end with the programs of this build: three virtual arrays
// hear the drone flying its loop and, summed into the same sound, a machine driving back and forth on a road 1.5 m
// above the ground (with the ground's echo), their stations and hubs publish bearings, and the fusion service
// triangulates them. Over about one lap, one track must follow the drone and another the machine (by position
// against the world's own description, world.json), and once the fusion service classifies its tracks, the
// messages near the machine must say "kind":"ground" and those near the drone "air".
//
// The world takes the fixed ports of scripts/fusion_world and most of both cores for about a minute, so the test
// runs alone (RUN_SERIAL in tests/tools/CMakeLists.txt).

#include "tests/tools/test_process_support.h"
#include "tools/sim/world_path.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif
#else
constexpr bool kUnderSanitizer = false;
#endif

// The world's run: one lap of the drone (400 m at 12 m/s, 34 s) after a short lead, and a little more so that the
// last fixes of the lap are published.
constexpr int kLeadS = 4;
constexpr int kWorldSeconds = kLeadS + 34 + 3;
// A fix this close (horizontally, metres) to one object and at least kApartM from the other is that object's.
constexpr double kNearM = 25.0;
constexpr double kApartM = 50.0;
// A track follows an object when at least this many of its fixes are that object's (about 5 s of fixes).
constexpr int kMinFixes = 20;
// Share of an object's fixes whose "kind" must be right.
constexpr double kMinKindShare = 0.8;

// A scratch folder, removed unless the test failed (its logs are then the evidence).
struct TScratch {
  TScratch() {
    char name[] = "/tmp/ormelin_fusion_world_XXXXXX";
    dir = ::mkdtemp(name) != nullptr ? name : "";
  }
  ~TScratch() {
    if (::testing::Test::HasFailure()) {
      std::printf("the world's logs are kept in %s\n", dir.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

// "2026-12-13T22:06:23.500Z" as Unix seconds; NaN for anything else.
double IsoUnixS(const std::string &text) {
  std::tm tm{};
  double seconds = 0.0;
  char zone = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%lf%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &seconds, &zone) != 7 ||
      zone != 'Z') {
    return std::nan("");
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_sec = 0;
  return static_cast<double>(::timegm(&tm)) + seconds;
}

// An object of the world: its path and the kind its track messages should carry.
struct TObject {
  std::string name;
  sim::TPath path;
  std::string kind;

  bool UnderWay(double t) const { return t >= path.StartS() + 0.5 && t <= path.EndS() - 0.5; }
  double HorizontalM(double t, double east, double north) const {
    const sim::TVec3 p = sim::PathPosition(path, t);
    return std::hypot(east - p[0], north - p[1]);
  }
};

// One ormelin/fusion/track message.
struct TFix {
  std::uint64_t id = 0;
  double t = 0.0; // emission time on the path's clock, s
  double east = 0.0, north = 0.0;
  std::optional<std::string> kind;
};

struct TWorld {
  double pathStartUnixS = 0.0;
  std::vector<TObject> objects; // the drone, then the machine
};

bool ReadWorld(const fs::path &file, TWorld &world, std::string &error) {
  rapidjson::Document d;
  const std::string text = process_test::FileText(file.string());
  d.Parse(text.c_str(), text.size());
  if (d.HasParseError() || !d.IsObject() || !d.HasMember("path_start") || !d["path_start"].IsNumber() ||
      !d.HasMember("path") || !d["path"].IsString() || !d.HasMember("machine_path") || !d["machine_path"].IsString()) {
    error = file.string() + " lacks path_start, path or machine_path: " + text.substr(0, 200);
    return false;
  }
  world.pathStartUnixS = d["path_start"].GetDouble();
  world.objects = {{"drone", {}, "air"}, {"machine", {}, "ground"}};
  if (!sim::ParsePath(d["path"].GetString(), world.objects[0].path, error) ||
      !sim::ParsePath(d["machine_path"].GetString(), world.objects[1].path, error)) {
    return false;
  }
  return true;
}

// The fusion service's track messages in LOG_DIR/mqtt.log ("ARRIVAL TOPIC PAYLOAD" lines).
std::vector<TFix> ReadFixes(const fs::path &file, double pathStartUnixS) {
  std::vector<TFix> fixes;
  std::ifstream in(file);
  std::string line;
  const std::string topic = " ormelin/fusion/track ";
  while (std::getline(in, line)) {
    const auto at = line.find(topic);
    if (at == std::string::npos) {
      continue;
    }
    rapidjson::Document m;
    m.Parse(line.c_str() + at + topic.size());
    if (m.HasParseError() || !m.IsObject() || !m.HasMember("id") || !m["id"].IsUint64() || !m.HasMember("t") ||
        !m["t"].IsString() || !m.HasMember("east") || !m["east"].IsNumber() || !m.HasMember("north") ||
        !m["north"].IsNumber()) {
      ADD_FAILURE() << "a track message without id, t, east or north: " << line;
      continue;
    }
    TFix f;
    f.id = m["id"].GetUint64();
    f.t = IsoUnixS(m["t"].GetString()) - pathStartUnixS;
    f.east = m["east"].GetDouble();
    f.north = m["north"].GetDouble();
    if (m.HasMember("kind") && m["kind"].IsString()) {
      f.kind = m["kind"].GetString();
    }
    if (std::isfinite(f.t)) {
      fixes.push_back(f);
    }
  }
  return fixes;
}

// Index of the object the fix belongs to (near it, and well apart from the other one while that is under way), or
// -1 when it is near neither or the two are too close together to tell.
int OwnerOf(const std::vector<TObject> &objects, const TFix &f) {
  int owner = -1;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    if (objects[k].UnderWay(f.t) && objects[k].HorizontalM(f.t, f.east, f.north) <= kNearM) {
      owner = static_cast<int>(k);
    }
  }
  if (owner < 0) {
    return -1;
  }
  for (std::size_t k = 0; k < objects.size(); ++k) {
    const TObject &other = objects[k];
    if (static_cast<int>(k) != owner && other.UnderWay(f.t)) {
      const sim::TVec3 p = sim::PathPosition(objects[static_cast<std::size_t>(owner)].path, f.t);
      if (other.HorizontalM(f.t, p[0], p[1]) < kApartM) {
        return -1;
      }
    }
  }
  return owner;
}

TEST(FusionWorldGroundMachine, OneTrackFollowsTheDroneAndAnotherTheMachineAndTheirKindsAreRight) {
  if (kUnderSanitizer) {
    // Instrumented, three stations with their arrays fall behind real time on a two-core machine and lose datagrams;
    // each program's threads are checked by its own tests under the sanitizers.
    GTEST_SKIP() << "three live stations cannot keep up with their virtual arrays under a sanitizer";
  }
  TScratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  const fs::path logDir = scratch.dir / "world";
  const std::string scriptLog = (scratch.dir / "fusion_world.log").string();
  const auto started = std::chrono::steady_clock::now();
  std::optional<int> status;
  {
    process_test::TChild world(ORMELIN_SOURCE_DIR "/scripts/fusion_world",
                               {"--build-dir", ORMELIN_BINARY_DIR, "--log-dir", logDir.string(), "--laps", "1",
                                "--lead", std::to_string(kLeadS), "--seconds", std::to_string(kWorldSeconds),
                                "--ground-machine", "--ground-reflection", "0.6"},
                               scriptLog);
    ASSERT_TRUE(world.Started());
    // Its start-up (three stations connecting to their arrays) takes some 10 s before the --seconds count.
    const auto deadline = started + std::chrono::seconds(kWorldSeconds + 90);
    while (!(status = world.Poll()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
    }
  }
  std::printf("the world ran for %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  ASSERT_TRUE(status.has_value()) << "scripts/fusion_world did not stop by itself:\n"
                                  << process_test::FileText(scriptLog);
  ASSERT_EQ(*status, 0) << process_test::FileText(scriptLog);

  TWorld world;
  std::string error;
  ASSERT_TRUE(ReadWorld(logDir / "world.json", world, error)) << error;
  // The machine drives on the ground (1.5 m above the plane up 0) through the whole flight.
  for (const sim::TWaypoint &w : world.objects[1].path.waypoints) {
    EXPECT_EQ(w.enuM[2], 1.5);
  }
  EXPECT_LE(world.objects[1].path.StartS(), world.objects[0].path.StartS());
  EXPECT_GE(world.objects[1].path.EndS(), world.objects[0].path.EndS());

  const std::vector<TFix> fixes = ReadFixes(logDir / "mqtt.log", world.pathStartUnixS);
  ASSERT_FALSE(fixes.empty()) << "no track message; the fusion service's log:\n"
                              << process_test::FileText((logDir / "fusion.log").string());

  // Per track, how many of its fixes are each object's.
  std::map<std::uint64_t, std::array<int, 2>> owned;
  std::array<int, 2> withKind{};
  std::array<int, 2> kindRight{};
  bool anyKind = false;
  for (const TFix &f : fixes) {
    anyKind = anyKind || f.kind.has_value();
    const int owner = OwnerOf(world.objects, f);
    if (owner < 0) {
      continue;
    }
    const auto o = static_cast<std::size_t>(owner);
    ++owned[f.id][o];
    ++withKind[o];
    // Before the fusion service classified its tracks every track counted as a drone's.
    kindRight[o] += f.kind.value_or("air") == world.objects[o].kind ? 1 : 0;
  }
  std::array<std::uint64_t, 2> follower{};
  std::array<int, 2> most{};
  std::ostringstream summary;
  for (const auto &[id, counts] : owned) {
    summary << " track " << id << ": " << counts[0] << " drone, " << counts[1] << " machine;";
    for (std::size_t o = 0; o < 2; ++o) {
      if (counts[o] > most[o]) {
        most[o] = counts[o];
        follower[o] = id;
      }
    }
  }
  std::printf("fixes per track (of the drone, of the machine):%s\n", summary.str().c_str());
  EXPECT_GE(most[0], kMinFixes) << "no track follows the drone;" << summary.str();
  EXPECT_GE(most[1], kMinFixes) << "no track follows the machine;" << summary.str();
  EXPECT_NE(follower[0], follower[1]) << "one track took both;" << summary.str();
  if (::testing::Test::HasFailure()) {
    return;
  }

  if (!anyKind) {
    GTEST_SKIP() << "the track messages carry no \"kind\" yet (the fusion service does not classify its tracks); "
                 << "the tracks follow the drone and the machine:" << summary.str();
  }
  for (std::size_t o = 0; o < 2; ++o) {
    const double share = static_cast<double>(kindRight[o]) / static_cast<double>(withKind[o]);
    std::printf("%s: %d of %d fixes say \"%s\"\n", world.objects[o].name.c_str(), kindRight[o], withKind[o],
                world.objects[o].kind.c_str());
    EXPECT_GE(share, kMinKindShare) << kindRight[o] << " of the " << withKind[o] << " fixes on the "
                                    << world.objects[o].name << " say \"" << world.objects[o].kind << "\"";
  }
}

} // namespace
