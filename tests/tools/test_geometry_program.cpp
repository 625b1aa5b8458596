// The ormelin_geometry program on files in a scratch folder: the shipped array written back, reader order, the
// refusals and their exit status, the raised lag window and the planar note.
#include "tests/tools/test_process_support.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using process_test::FileText;

// The template every run takes its other settings from, and the file the shipped-array run must
// reproduce exactly.
const std::string kShippedPath = std::string(ORMELIN_SOURCE_DIR) + "/settings/dir_def.json";

// A scratch folder removed with everything in it.
class TScratch {
public:
  TScratch() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the string's own buffer ends up holding
    // the new folder's name.
    std::string pattern = (fs::temp_directory_path() / "ormelin_geometry_XXXXXX").string();
    // On failure dir_ stays empty, and Path then returns the bare name; the error code keeps
    // remove_all from throwing in the destructor.
    if (::mkdtemp(pattern.data()) != nullptr) {
      dir_ = pattern;
    }
  }
  // Copying is refused so that only one object ever removes the folder.
  TScratch(const TScratch &) = delete;
  TScratch &operator=(const TScratch &) = delete;
  ~TScratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string &name) const { return (dir_ / name).string(); }

private:
  fs::path dir_;
};

struct TRun {
  int status = -1;
  std::string output; // stdout and stderr together
};

// Output goes to log.txt in the scratch folder; status stays -1 when the child has not ended
// within 30 seconds.
TRun RunProgram(const TScratch &scratch, const std::vector<std::string> &args) {
  const std::string log = scratch.Path("log.txt");
  TRun run;
  {
    process_test::TChild child(ORMELIN_GEOMETRY_PATH, args, log);
    const auto deadline = process_test::Clock::now() + std::chrono::seconds(30);
    while (process_test::Clock::now() < deadline) {
      // A set Poll result is taken as the exit status; an empty one means the loop keeps waiting.
      if (const auto st = child.Poll()) {
        run.status = *st;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  run.output = FileText(log);
  return run;
}

// Parse errors are not reported here; callers compare or index the document directly.
rapidjson::Document Json(const std::string &path) {
  rapidjson::Document doc;
  doc.Parse(FileText(path).c_str());
  return doc;
}

// Capsule 0 sits 100 mm up the axis, and capsules 1 to 3 lie 100 mm from it, 120 degrees apart in
// the z = 0 plane, so any two of them are sqrt(3) * 100 = 173.2 mm apart, the aperture the first
// test expects.
std::vector<std::string> ShippedMics() {
  return {"--mic", "0:0,0,100",
          "--mic", "1:100,0,0",
          "--mic", "2:-50,86.602540378443865,0",
          "--mic", "3:-50,-86.602540378443865,0"};
}

TEST(GeometryProgram, ShippedArrayGivesBackTheShippedFile) {
  TScratch scratch;
  const std::string out = scratch.Path("dir_def.json");
  std::vector<std::string> args = ShippedMics();
  args.insert(args.end(), {"--template", kShippedPath, "--out", out});
  const TRun run = RunProgram(scratch, args);
  ASSERT_EQ(run.status, 0) << run.output;
  // Compared as parsed documents, so member order and spacing in the written file do not matter.
  EXPECT_TRUE(Json(out) == Json(kShippedPath)) << FileText(out);
  EXPECT_NE(run.output.find("Run the station with: --alsa-channels 0,1,2,3\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Aperture: 173.2 mm"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("shipped array, elev. 30"), std::string::npos);
  EXPECT_EQ(run.output.find("warning: aperture"), std::string::npos);
  EXPECT_EQ(run.output.find("planar"), std::string::npos);
  EXPECT_EQ(run.output.find("SM_Disp raised"), std::string::npos);
  EXPECT_FALSE(fs::exists(out + ".tmp." + std::to_string(::getpid()))); // no temporary left beside it
}

TEST(GeometryProgram, MicOrderIsTheStationsChannelOrder) {
  TScratch scratch;
  const std::string out = scratch.Path("dir_def.json");
  {
    // The channels are not listed in sorted order, so the expected order 5,2,0,7 can only come
    // from the order of the lines.
    std::ofstream pos(scratch.Path("pos.txt"));
    pos << "# ch  x    y    z   (mm, from the mast top)\n"
           "5  1000  1000  1060\n"
           "2  1060  1000  1000   # +x\n"
           "0  1000  1060  1000\n"
           "7   940   940   980\n";
  }
  const TRun run = RunProgram(
      scratch, {"--positions", scratch.Path("pos.txt"), "--template", kShippedPath, "--out", out, "--centre"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("--alsa-channels 5,2,0,7\n"), std::string::npos) << run.output;
  const rapidjson::Document doc = Json(out);
  ASSERT_TRUE(doc.IsObject());
  // Centred: the capsules' mean (1000, 1000, 1010) is the reference point, so Mic1 (the first line) sits 50 mm up
  // and Mic2 (the second) 60 mm along +x and 10 mm down.
  EXPECT_NEAR(doc["Mic1_L"].GetDouble(), 5.0, 1e-6);
  EXPECT_NEAR(doc["Mic1_Tetta"].GetDouble(), 0.0, 1e-6);
  // Mic2 at (1060, 1000, 1000) less the mean gives (60, 0, -10) mm; Mic1_L of 5.0 for 50 mm shows
  // lengths in units of 10 mm, so hypot(6, 1).
  EXPECT_NEAR(doc["Mic2_L"].GetDouble(), std::hypot(6.0, 1.0), 1e-6);
  EXPECT_NEAR(doc["Mic2_Fi"].GetDouble(), 0.0, 1e-6);
  EXPECT_NEAR(doc["Mic3_Fi"].GetDouble(), 90.0, 1e-6);
  // Mic4 at (940, 940, 980) less the mean gives (-60, -60, -30), which lies at 225 degrees in the
  // x-y plane.
  EXPECT_NEAR(doc["Mic4_Fi"].GetDouble(), 225.0, 1e-6);
  EXPECT_EQ(doc["FSampling"].GetInt(), 37500); // the rest from the template
}

TEST(GeometryProgram, RefusesBadInputWithOneLineAndStatusTwo) {
  TScratch scratch;
  const std::string out = scratch.Path("dir_def.json");
  { std::ofstream(scratch.Path("broken.json")) << "{\"FSampling\": 37500,"; }
  // In order: a repeated channel 0, four capsules on one line, a non-finite coordinate, channel
  // 64, a missing and a truncated template, a missing positions file, a folder as positions, too
  // wide an array and a single capsule.
  const std::vector<std::vector<std::string>> cases{
      {"--mic", "0:0,0,100", "--mic", "0:100,0,0", "--mic", "2:-50,86.6,0", "--mic", "3:-50,-86.6,0"},
      {"--mic", "0:0,0,0", "--mic", "1:50,0,0", "--mic", "2:100,0,0", "--mic", "3:150,0,0"},
      {"--mic", "0:0,0,0", "--mic", "1:50,0,0", "--mic", "2:100,0,inf", "--mic", "3:150,0,0"},
      {"--square", "50", "--channels", "1,2,3,64"},
      {"--circle", "80", "--template", scratch.Path("missing.json")},
      {"--circle", "80", "--template", scratch.Path("broken.json")},
      {"--positions", scratch.Path("missing.txt")},
      {"--positions", scratch.Path("")}, // the scratch folder itself
      {"--square", "4000"},              // SM_Disp beyond what FrameSize 1024 allows
      {"--mic", "0:0,0,100"},
  };
  for (std::vector<std::string> args : cases) {
    // A case that names its own template keeps it; every other case gets the shipped one, so only
    // the input under test differs.
    if (std::find(args.begin(), args.end(), "--template") == args.end()) {
      args.insert(args.end(), {"--template", kShippedPath});
    }
    args.insert(args.end(), {"--out", out});
    const TRun run = RunProgram(scratch, args);
    // args[1] is the first option's value, enough to tell the cases apart in a failure message.
    EXPECT_EQ(run.status, 2) << args[1] << ": " << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    // An rfind starting at 0 can only match at the very start, so the line must begin with the
    // program's prefix.
    EXPECT_EQ(run.output.rfind("ormelin_geometry: ", 0), 0u) << run.output;
    // Every case shares one out path, so a file left behind by one refusal would also fail every
    // later case.
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(GeometryProgram, RaisesTheLagWindowForAWideArrayAndNamesThePlanarLimit) {
  TScratch scratch;
  const std::string out = scratch.Path("dir_def.json");
  // A 1 m square of the raw capsules 1..4 of a six-channel card: 1414 mm across, 154.6 samples, 164 with margins.
  const TRun run =
      RunProgram(scratch, {"--square", "1000", "--channels", "1,2,3,4", "--template", kShippedPath, "--out", out});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("note: SM_Disp raised from 24 to 164"), std::string::npos) << run.output;
  EXPECT_EQ(Json(out)["SM_Disp"].GetInt(), 164);
  EXPECT_NE(run.output.find("note: planar array"), std::string::npos);
  EXPECT_NE(run.output.find("warning: spatial aliasing"), std::string::npos);
  EXPECT_NE(run.output.find("--alsa-channels 1,2,3,4"), std::string::npos);
  EXPECT_NE(run.output.find("not resolved by this geometry"), std::string::npos);
}

TEST(GeometryProgram, WriteFailureIsStatusOneAndHelpIsZero) {
  TScratch scratch;
  TRun run =
      RunProgram(scratch, {"--circle", "80", "--template", kShippedPath, "--out", scratch.Path("no/such/dir.json")});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("cannot write"), std::string::npos);
  // Help needs no array, template or output path.
  run = RunProgram(scratch, {"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("--alsa-channels"), std::string::npos);
  EXPECT_NE(run.output.find("--positions FILE"), std::string::npos);
}

} // namespace
