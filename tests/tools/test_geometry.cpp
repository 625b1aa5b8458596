// ormelin_geometry's pure part: capsule parsing and checks, dir_def.json locations and text, the lag window, the
// limit lines, and the accuracy propagation against an independent far-field computation.
#include "app/dir_def_params.h"
#include "tools/geometry/array_geometry.h"
#include "tools/geometry/dir_def_text.h"
#include "tools/geometry/geometry_args.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>

namespace geometry {
namespace {

// Full path of the dir_def.json kept under the source tree, built from the ORMELIN_SOURCE_DIR
// definition; several tests compare against this file, so they depend on its content.
const std::string kShippedPath = std::string(ORMELIN_SOURCE_DIR) + "/settings/dir_def.json";
// Radians per degree: multiply degrees by it to get radians, and divide radians by it to get
// degrees.
constexpr double kDeg = std::numbers::pi / 180.0;

// Reads the whole file as raw text, so ComposeDirDef and CheckTemplateText see exactly what is
// stored on disk, including its formatting.
std::string ShippedText() {
  std::ifstream in(kShippedPath);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Pairs each position with a channel, by default channels 0 to 3 in order, and always yields
// exactly four capsules.
std::vector<TCapsule> Capsules(const std::array<TVec3, 4> &pos_mm, std::array<int, 4> ch = {0, 1, 2, 3}) {
  std::vector<TCapsule> caps(4);
  for (std::size_t i = 0; i < 4; ++i) {
    caps[i] = {ch[i], pos_mm[i]};
  }
  return caps;
}

// Multiplies every coordinate by factor and divides it by 1000, so millimetre layouts become
// metres; for example, 100 mm with factor 0.5 gives 0.05 m.
std::array<TVec3, 4> Scaled(const std::array<TVec3, 4> &pos_mm, double factor) {
  std::array<TVec3, 4> out = pos_mm;
  for (auto &p : out) {
    for (double &v : p) {
      v *= factor / 1000.0; // and to metres
    }
  }
  return out;
}

// Returns only CheckCapsules' message and drops the computed shape; an empty string means the
// array is accepted.
std::string Check(const std::vector<TCapsule> &caps) {
  TArrayShape shape;
  return CheckCapsules(caps, shape);
}

// Converting in both directions must agree with the stored file: positions become L/Fi/Tetta
// within 1e-6, and the file's values come back to the positions within 1e-9 mm.
TEST(GeometryLocations, ShippedPositionsGiveTheShippedMicValues) {
  TDirDefParams shipped;
  shipped.LoadJS(kShippedPath);
  const auto pos = ShippedArray_mm();
  for (std::size_t m = 0; m < 4; ++m) {
    const TSrcMirophoneLocation loc = ToMicLocation(pos[m]);
    EXPECT_NEAR(loc.L, shipped.Mics[m].L, 1e-6) << "Mic" << m + 1;
    EXPECT_NEAR(loc.Fi, shipped.Mics[m].Fi, 1e-6) << "Mic" << m + 1;
    EXPECT_NEAR(loc.Tetta, shipped.Mics[m].Tetta, 1e-6) << "Mic" << m + 1;
    const TVec3 back = FromMicLocation(shipped.Mics[m]);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(back[k], pos[m][k], 1e-9);
    }
  }
}

TEST(GeometryLocations, AnglesCoverEveryOctantAndTheReferencePoint) {
  // The zero vector has no direction, yet all three values must come out exactly zero rather than
  // NaN.
  const TSrcMirophoneLocation origin = ToMicLocation({0, 0, 0});
  EXPECT_EQ(origin.L, 0.0);
  EXPECT_EQ(origin.Fi, 0.0);
  EXPECT_EQ(origin.Tetta, 0.0);
  // A point 50 mm below gives L = 5.0, so L is the distance divided by ten; the polar angle Tetta
  // is measured from +z, so straight down is 180.
  const TSrcMirophoneLocation down = ToMicLocation({0, 0, -50});
  EXPECT_DOUBLE_EQ(down.L, 5.0);
  EXPECT_DOUBLE_EQ(down.Tetta, 180.0);
  // The azimuth Fi is counted from +x towards +y; -y lies at 270 because negative azimuths are
  // wrapped into [0, 360).
  const TSrcMirophoneLocation minusY = ToMicLocation({0, -30, 0});
  EXPECT_DOUBLE_EQ(minusY.Fi, 270.0); // azimuths in [0, 360)
  EXPECT_DOUBLE_EQ(minusY.Tetta, 90.0);
  // Just below +x: a tiny negative azimuth rounds to 360, which is written as 0.
  EXPECT_EQ(ToMicLocation({100, -1e-12, 0}).Fi, 0.0);
  // Positions back from the file's rounded values within a micrometre, anywhere around the sphere.
  for (double x : {-73.0, 0.5, 41.0}) {
    // These loops cover 18 points in every sign combination of x and y, with z below, on and above
    // the xy plane.
    for (double y : {-12.0, 88.0}) {
      for (double z : {-60.0, 0.0, 25.0}) {
        const TVec3 back = FromMicLocation(ToMicLocation({x, y, z}));
        EXPECT_NEAR(back[0], x, 1e-3);
        EXPECT_NEAR(back[1], y, 1e-3);
        EXPECT_NEAR(back[2], z, 1e-3);
      }
    }
  }
}

TEST(GeometryFileText, ShippedArrayOnShippedTemplateGivesTheShippedFile) {
  std::vector<TSrcMirophoneLocation> mics;
  for (const TVec3 &p : ShippedArray_mm()) {
    mics.push_back(ToMicLocation(p));
  }
  std::string text, error;
  // SM_Disp is given as 24, so the test passes only if the stored file holds that value.
  ASSERT_TRUE(ComposeDirDef(ShippedText(), mics, 24, text, error)) << error;
  rapidjson::Document got, want;
  // Both texts are parsed into DOMs, so whitespace and key layout do not matter, while value kinds
  // do.
  got.Parse(text.c_str());
  want.Parse(ShippedText().c_str());
  ASSERT_TRUE(got.IsObject());
  EXPECT_TRUE(got == want) << text; // every key, value and kind (integers stay integers)
  // The composed text must end in a newline.
  EXPECT_EQ(text.back(), '\n');
}

TEST(GeometryFileText, KeepsOrderReplacesInPlaceAndAppendsMissingKeys) {
  // Four mics with L 12.5, Tetta 90 and azimuths 0, 90, 180 and 270.25, so both whole and
  // fractional numbers get written.
  const std::vector<TSrcMirophoneLocation> mics{{12.5, 0, 90}, {12.5, 90, 90}, {12.5, 180, 90}, {12.5, 270.25, 90}};
  std::string text, error;
  // The template carries an unknown key, SM_Disp, one mic key already present and a non-integer
  // FSampling.
  ASSERT_TRUE(
      ComposeDirDef(R"({"Zeta": "keep", "SM_Disp": 3, "Mic1_L": 1, "FSampling": 48000.5})", mics, 40, text, error))
      << error;
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  ASSERT_TRUE(doc.IsObject());
  std::vector<std::string> keys;
  for (const auto &m : doc.GetObject()) {
    keys.emplace_back(m.name.GetString());
  }
  // Template keys keep their order, Mic1_L is replaced where it stood, and the missing mic keys
  // follow in the order mic 1 to 4, each as L, Fi, Tetta.
  const std::vector<std::string> want{"Zeta",       "SM_Disp",    "Mic1_L",  "FSampling",  "Mic1_Fi",
                                      "Mic1_Tetta", "Mic2_L",     "Mic2_Fi", "Mic2_Tetta", "Mic3_L",
                                      "Mic3_Fi",    "Mic3_Tetta", "Mic4_L",  "Mic4_Fi",    "Mic4_Tetta"};
  EXPECT_EQ(keys, want);
  // SM_Disp stays an integer, and its value 40 replaces the template's 3.
  EXPECT_TRUE(doc["SM_Disp"].IsInt());
  EXPECT_EQ(doc["SM_Disp"].GetInt(), 40);
  EXPECT_DOUBLE_EQ(doc["Mic1_L"].GetDouble(), 12.5);
  // A whole-number angle such as 90 is written as an integer, while 270.25 stays a double.
  EXPECT_TRUE(doc["Mic2_Fi"].IsInt());
  EXPECT_DOUBLE_EQ(doc["Mic4_Fi"].GetDouble(), 270.25);
  // Keys other than SM_Disp and the mic keys pass through unchanged.
  EXPECT_DOUBLE_EQ(doc["FSampling"].GetDouble(), 48000.5);
  EXPECT_STREQ(doc["Zeta"].GetString(), "keep");
}

TEST(GeometryFileText, RefusesTemplatesThatAreNotObjects) {
  EXPECT_NE(CheckTemplateText("[1, 2]"), "");
  // A trailing comma is a parse error, and the message must give the byte offset where parsing
  // failed.
  EXPECT_NE(CheckTemplateText(R"({"FSampling": 37500,})").find("at byte"), std::string::npos);
  EXPECT_NE(CheckTemplateText(""), "");
  // The stored file itself must pass the template check.
  EXPECT_EQ(CheckTemplateText(ShippedText()), "");
  std::string text, error;
  // Exactly four mic locations are required; three are refused even with a valid template.
  EXPECT_FALSE(ComposeDirDef("{}", std::vector<TSrcMirophoneLocation>(3), 20, text, error));
  // Text that does not parse is refused with a message containing "not valid JSON".
  EXPECT_FALSE(ComposeDirDef("nonsense", std::vector<TSrcMirophoneLocation>(4), 20, text, error));
  EXPECT_NE(error.find("not valid JSON"), std::string::npos);
}

TEST(GeometryParse, MicOptionsAndPositionFiles) {
  TCapsule c;
  std::string error;
  // The option form is channel:x,y,z in millimetres; a leading plus sign and exponent notation are
  // accepted, so +1e1 reads as 10.
  ASSERT_TRUE(ParseMicOption("3:-50,86.6,+1e1", c, error)) << error;
  EXPECT_EQ(c.Channel, 3);
  EXPECT_DOUBLE_EQ(c.Pos_mm[0], -50.0);
  EXPECT_DOUBLE_EQ(c.Pos_mm[1], 86.6);
  EXPECT_DOUBLE_EQ(c.Pos_mm[2], 10.0);
  // Refused inputs: two coordinates, a semicolon, a non-numeric channel, a second colon, a
  // non-numeric coordinate, four coordinates, an empty field, and empty text. Each error must stay
  // on one line.
  for (const char *bad : {"3:1,2", "3;1,2,3", "x:1,2,3", "1:2:3,4,5", "1:a,2,3", "1:1,2,3,4", "1:1,,3", ""}) {
    EXPECT_FALSE(ParseMicOption(bad, c, error)) << bad;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }

  std::vector<TCapsule> caps;
  // One text mixes comment lines, a blank line, a trailing comment, and spaces, commas, a colon or
  // tabs as separators.
  ASSERT_TRUE(
      ParsePositionsText("# channel x y z, mm\n\n1 0 0 100   # top\n2, 100, 0, 0\n 3:-50 86.6 0\n4\t-50\t-86.6\t0",
                         "pos.txt", caps, error))
      << error;
  ASSERT_EQ(caps.size(), 4u);
  EXPECT_EQ(caps[3].Channel, 4);
  EXPECT_DOUBLE_EQ(caps[3].Pos_mm[1], -86.6);
  EXPECT_FALSE(ParsePositionsText("1 0 0 100\n\n2 0 0\n", "pos.txt", caps, error));
  EXPECT_EQ(error, "pos.txt:3: expected a channel and three coordinates in millimetres, got 3 fields");
  // The letter O inside 1O0 makes the coordinate unparsable, and the message quotes the offending
  // field.
  EXPECT_FALSE(ParsePositionsText("1 0 0 1O0\n", "pos.txt", caps, error));
  EXPECT_EQ(error, "pos.txt:1: coordinate '1O0' is not a number");
  // A text with only comments parses to an empty list; refusing the count is left to
  // CheckCapsules.
  ASSERT_TRUE(ParsePositionsText("# nothing\n", "empty", caps, error));
  EXPECT_TRUE(caps.empty()); // the count is CheckCapsules' to refuse
}

TEST(GeometryArgs, MicOrderIsReaderOrderAndCapsulesComeOneWay) {
  TGeometryOptions o;
  std::string error;
  // Both --mic VALUE and --mic=VALUE are accepted, and capsules stay in command-line order rather
  // than being sorted by channel.
  ASSERT_EQ(ParseGeometryArgs({"--mic", "5:0,0,100", "--mic=2:100,0,0", "--mic", "0:-50,86.6,0", "--mic",
                               "7:-50,-86.6,0", "--out", "x.json"},
                              "tmpl.json", o, error),
            TGeometryParse::Run)
      << error;
  ASSERT_EQ(o.Mics.size(), 4u);
  EXPECT_EQ(o.Mics[0].Channel, 5);
  EXPECT_EQ(o.Mics[1].Channel, 2);
  EXPECT_EQ(o.Mics[2].Channel, 0);
  EXPECT_EQ(o.Mics[3].Channel, 7);
  // With no --template option, the template path is the default passed in as the second argument.
  EXPECT_EQ(o.TemplatePath, "tmpl.json");
  EXPECT_EQ(o.OutPath, "x.json");

  // The same options object is reused; a --square preset with --channels yields four capsules, the
  // first two 50 mm apart.
  ASSERT_EQ(ParseGeometryArgs({"--square", "50", "--channels", "1,2,3,4"}, "t", o, error), TGeometryParse::Run);
  EXPECT_EQ(o.Mics[0].Channel, 1);
  EXPECT_EQ(o.Mics[3].Channel, 4);
  EXPECT_NEAR(std::hypot(o.Mics[0].Pos_mm[0] - o.Mics[1].Pos_mm[0], o.Mics[0].Pos_mm[1] - o.Mics[1].Pos_mm[1]), 50.0,
              1e-12);

  // Refused: no arguments, a single mic, two presets, a preset plus --mic, zero size, NaN size,
  // three channels, --channels with --positions, negative delay error, repeated --template, an
  // unknown option, an option missing its value, and a stray positional argument.
  for (const std::vector<std::string> &bad :
       std::vector<std::vector<std::string>>{{},
                                             {"--mic", "0:0,0,0"},
                                             {"--square", "50", "--circle", "60"},
                                             {"--square", "50", "--mic", "0:0,0,0"},
                                             {"--square", "0"},
                                             {"--circle", "nan"},
                                             {"--square", "50", "--channels", "1,2,3"},
                                             {"--positions", "p.txt", "--channels", "1,2,3,4"},
                                             {"--square", "50", "--delay-error", "-1"},
                                             {"--square", "50", "--template", "a", "--template", "b"},
                                             {"--square", "50", "--bogus"},
                                             {"--square"},
                                             {"--square", "50", "stray"}}) {
    // Clearing the error first means a non-empty message can only come from this case.
    error.clear();
    EXPECT_EQ(ParseGeometryArgs(bad, "t", o, error), TGeometryParse::Error) << (bad.empty() ? "" : bad[0]);
    EXPECT_FALSE(error.empty());
  }
}

TEST(GeometryCheck, RefusesEveryUnusableArrayWithOneLine) {
  const auto good = Capsules(ShippedArray_mm());
  EXPECT_EQ(Check(good), "");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct TCase {
    std::vector<TCapsule> caps;
    std::string says;
  };
  // Copies the good array and swaps in capsule c at index i, so each case breaks exactly one
  // thing.
  auto with = [&](std::size_t i, TCapsule c) {
    auto caps = good;
    caps[i] = c;
    return caps;
  };
  auto three = good;
  three.pop_back();
  auto five = good;
  five.push_back({9, {0, 0, -100}});
  // Each case is matched by a substring of its message. Channel 1 placed at index 3 clashes with
  // index 1, which the message calls capsule 2 because it numbers from one. 2e5 mm is 200 m,
  // beyond the 100 m limit, and {96,0,0} lies 4 mm from another capsule.
  const std::vector<TCase> cases{
      {three, "four capsules needed, got 3"},
      {five, "four capsules needed, got 5"},
      {with(2, {64, good[2].Pos_mm}), "channel must be from 0 to 63"},
      {with(2, {-1, good[2].Pos_mm}), "channel must be from 0 to 63"},
      {with(3, {1, good[3].Pos_mm}), "channel already used by capsule 2"},
      {with(1, {1, {nan, 0, 0}}), "not a finite number"},
      {with(1, {1, {100, inf, 0}}), "not a finite number"},
      {with(1, {1, {100, 0, 2e5}}), "coordinate 200000 mm lies beyond 100 m"},
      {with(1, {1, {-1e308, 0, 0}}), "coordinate -1e+308 mm lies beyond 100 m"},
      {with(3, {3, {96, 0, 0}}), "4.0 mm apart, under 5 mm"},
      {Capsules({{{0, 0, 0}, {50, 0, 0}, {100, 0, 0}, {150, 0, 0}}}), "on one line"},
      // A ruler's error off the line is still a line.
      {Capsules({{{0, 0, 0}, {50, 1, 0}, {100, -1, 0.5}, {150, 0, 0}}}), "on one line"},
  };
  // Every refusal must name its reason and fit on one line.
  for (const TCase &c : cases) {
    const std::string why = Check(c.caps);
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos);
  }
  // Just outside the tolerance it is a (thin) planar array, not a line.
  EXPECT_EQ(Check(Capsules({{{0, 0, 0}, {50, 4, 0}, {100, -4, 0}, {150, 0, 0}}})), "");
}

TEST(GeometryCheck, ShapeNamesPlanarArraysAndTheWidestPair) {
  TArrayShape shape;
  // The stored array is not planar: its widest pair is 100√3 mm apart and its closest 100√2 mm.
  ASSERT_EQ(CheckCapsules(Capsules(ShippedArray_mm()), shape), "");
  EXPECT_FALSE(shape.Planar);
  EXPECT_NEAR(shape.Aperture_mm, 100.0 * std::sqrt(3.0), 1e-9); // between two capsules of the ring
  // The first index of the widest pair is at least 1, so the capsule at index 0 is not that index.
  EXPECT_GE(shape.WidestA, 1);
  EXPECT_NEAR(shape.Closest_mm, 100.0 * std::sqrt(2.0), 1e-9);

  // An 80 mm circle preset lies in the xy plane: its normal is +z and its aperture equals the
  // diameter.
  ASSERT_EQ(CheckCapsules(CirclePreset(80, {0, 1, 2, 3}), shape), "");
  EXPECT_TRUE(shape.Planar);
  EXPECT_NEAR(shape.Normal[2], 1.0, 1e-12);
  EXPECT_NEAR(shape.Aperture_mm, 80.0, 1e-9);
  // Tilted by a few millimetres (a board not quite flat): still planar; 10 mm off is not.
  auto tilted = CirclePreset(80, {0, 1, 2, 3});
  // Lifting one capsule by 1.5 mm stays within the planarity tolerance, while 10 mm does not; both
  // shapes are still accepted.
  tilted[0].Pos_mm[2] = 1.5;
  ASSERT_EQ(CheckCapsules(tilted, shape), "");
  EXPECT_TRUE(shape.Planar);
  tilted[0].Pos_mm[2] = 10.0;
  ASSERT_EQ(CheckCapsules(tilted, shape), "");
  EXPECT_FALSE(shape.Planar);
}

TEST(GeometryCheck, CentredMovesTheCentroidToTheReferencePoint) {
  // Centring subtracts the centroid, so the coordinates sum to zero while differences between
  // capsules are unchanged.
  auto caps = Centred(Capsules({{{1000, 0, 0}, {1100, 0, 0}, {1000, 100, 0}, {1000, 0, 100}}}));
  TVec3 sum{};
  for (const auto &c : caps) {
    for (int k = 0; k < 3; ++k) {
      sum[k] += c.Pos_mm[k];
    }
  }
  for (double s : sum) {
    EXPECT_NEAR(s, 0.0, 1e-9);
  }
  EXPECT_NEAR(caps[1].Pos_mm[0] - caps[0].Pos_mm[0], 100.0, 1e-12); // relative positions kept
}

TEST(GeometrySmDisp, RaisedForLargeAperturesNeverLowered) {
  // The shipped array at the shipped rate: 18.9 samples, 21 needed with the margins, 24 kept.
  TSmDispPlan plan = PlanSmDisp(24, 1024, 0.1 * std::sqrt(3.0), 37500, 343);
  EXPECT_EQ(plan.Value, 24);
  EXPECT_EQ(plan.Note, "");
  EXPECT_EQ(NeededSmDisp(0.1 * std::sqrt(3.0), 37500, 343), 21.0);
  // One metre: 109.33 samples, x 1.05 = 114.80, + 1 -> 116.
  plan = PlanSmDisp(24, 1024, 1.0, 37500, 343);
  EXPECT_EQ(plan.Value, 116);
  // When the value is raised, the note must give both the old and the new value.
  EXPECT_NE(plan.Note.find("SM_Disp raised from 24 to 116"), std::string::npos) << plan.Note;
  EXPECT_EQ(plan.Error, "");
  // A larger template value stays, however small the array.
  EXPECT_EQ(PlanSmDisp(100, 1024, 0.02, 37500, 343).Value, 100);
  // Five metres: 546.65 samples, x 1.05 = 573.98, + 1 -> 575; FrameSize 1024 allows 506.
  plan = PlanSmDisp(24, 1024, 5.0, 37500, 343);
  // 575 exceeds 1024/2 - 6 = 506, so planning fails; with FrameSize 2048 the limit becomes 1018
  // and 575 fits.
  EXPECT_NE(plan.Error.find("FrameSize/2 - 6 = 506"), std::string::npos) << plan.Error;
  EXPECT_EQ(PlanSmDisp(24, 2048, 5.0, 37500, 343).Value, 575);
  // An unusable template is left for the station's own check to name.
  EXPECT_EQ(PlanSmDisp(24, 1000, 1.0, 37500, 343).Value, 24);
  EXPECT_EQ(PlanSmDisp(24, 1024, 1.0, 0.0, 343).Value, 24);
  EXPECT_EQ(PlanSmDisp(24, 1024, 1.0, 37500, std::nan("")).Value, 24);
}

TEST(GeometryLimits, PlanarMirrorSmallApertureAndAliasingLines) {
  TArrayShape shape;
  ASSERT_EQ(CheckCapsules(CirclePreset(64, {1, 2, 3, 4}), shape), "");
  // Arguments are the shape, sampling rate, speed of sound and F_flt_max, whose half is the band
  // top. The aliasing bound is c / (2 × aperture) = 343 / 0.128 = 2679.7, printed as 2680 Hz.
  TLimitNotes notes = DescribeLimits(shape, 37500, 343, 20000);
  ASSERT_EQ(notes.Notes.size(), 1u);
  EXPECT_NE(notes.Notes[0].find("planar array"), std::string::npos);
  EXPECT_NE(notes.Notes[0].find("azimuth is fine"), std::string::npos);
  EXPECT_NE(notes.Notes[0].find("above the capsules' plane cannot be told from its mirror image below it"),
            std::string::npos);
  // Band top F_flt_max/2 = 10 kHz: half a wavelength is 17.15 mm, the 64 mm ring aliases above 2680 Hz.
  ASSERT_EQ(notes.Warnings.size(), 1u);
  EXPECT_NE(notes.Warnings[0].find("half a wavelength (17.1 mm) at 10000 Hz"), std::string::npos) << notes.Warnings[0];
  EXPECT_NE(notes.Warnings[0].find("aliases above 2680 Hz"), std::string::npos) << notes.Warnings[0];
  // A band ending at 1 kHz (F_flt_max 2000): 171.5 mm of half wavelength, no aliasing for 64 mm.
  EXPECT_TRUE(DescribeLimits(shape, 37500, 343, 2000).Warnings.empty());

  // Standing on edge (in the x-z plane) the mirror is front/back, named by the plane's normal.
  auto upright = CirclePreset(64, {1, 2, 3, 4});
  for (auto &c : upright) {
    // Moving y into z stands the ring in the x-z plane, so its normal becomes ±y and the note
    // prints it as 0.00,1.00,0.00.
    c.Pos_mm = {c.Pos_mm[0], 0.0, c.Pos_mm[1]};
  }
  ASSERT_EQ(CheckCapsules(upright, shape), "");
  notes = DescribeLimits(shape, 37500, 343, 2000);
  ASSERT_EQ(notes.Notes.size(), 1u);
  EXPECT_NE(notes.Notes[0].find("normal 0.00,1.00,0.00"), std::string::npos) << notes.Notes[0];

  // 6 mm edges, 8.49 mm across: 0.93 sample at 37.5 kHz, under one.
  ASSERT_EQ(CheckCapsules(Capsules({{{0, 0, 0}, {6, 0, 0}, {0, 6, 0}, {0, 0, 6}}}), shape), "");
  // The aperture is 6√2 = 8.49 mm; 8.49e-3 / 343 × 37500 = 0.93 sample is under one, so a warning
  // is given, while 48 kHz gives 1.19 samples and none.
  notes = DescribeLimits(shape, 37500, 343, 2000);
  ASSERT_EQ(notes.Warnings.size(), 1u);
  EXPECT_NE(notes.Warnings[0].find("aperture too small"), std::string::npos);
  EXPECT_NE(notes.Warnings[0].find("0.93 sample"), std::string::npos) << notes.Warnings[0];
  EXPECT_TRUE(DescribeLimits(shape, 48000, 343, 2000).Warnings.empty()); // 1.19 samples at 48 kHz
}

// Far-field reference: path difference of pair (a, b) is -(p_a - p_b) . u(phi, theta), plus the locator's common
// offset beta; covariance sigma^2 (J^T J)^-1 by the adjugate.
TAngleErrors FarFieldErrors(const std::array<TVec3, 4> &p, double sigma, double az_deg, double el_deg) {
  // phi is the azimuth; theta is the polar angle from +z, so an elevation of 0 gives theta = 90°.
  const double phi = az_deg * kDeg;
  const double theta = (90.0 - el_deg) * kDeg;
  // Partial derivatives of the unit direction u = (cos φ sin θ, sin φ sin θ, cos θ) with respect
  // to φ and θ.
  const TVec3 dPhi{-std::sin(phi) * std::sin(theta), std::cos(phi) * std::sin(theta), 0.0};
  const TVec3 dTheta{std::cos(phi) * std::cos(theta), std::sin(phi) * std::cos(theta), -std::sin(theta)};
  // f accumulates JᵀJ over all six capsule pairs; the unknowns are φ, θ and the common offset
  // beta.
  double f[3][3] = {};
  const int pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  for (const auto &pr : pairs) {
    // The Jacobian row for one pair: the derivatives of -(p_a - p_b)·u + beta with respect to φ
    // and θ, and 1 with respect to beta.
    double row[3] = {0.0, 0.0, 1.0};
    for (int k = 0; k < 3; ++k) {
      const double base = p[pr[0]][k] - p[pr[1]][k];
      row[0] -= base * dPhi[k];
      row[1] -= base * dTheta[k];
    }
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        f[r][c] += row[r] * row[c];
      }
    }
  }
  // The determinant by cofactor expansion along the first row.
  const double det = f[0][0] * (f[1][1] * f[2][2] - f[1][2] * f[2][1]) -
                     f[0][1] * (f[1][0] * f[2][2] - f[1][2] * f[2][0]) +
                     f[0][2] * (f[1][0] * f[2][1] - f[1][1] * f[2][0]);
  // Only the φ and θ diagonal entries of the inverse are needed, each its cofactor divided by det.
  const double c00 = (f[1][1] * f[2][2] - f[1][2] * f[2][1]) / det;
  const double c11 = (f[0][0] * f[2][2] - f[0][2] * f[2][0]) / det;
  // sigma is in metres of path, so sigma × √variance is an angle in radians, converted here to
  // degrees.
  return {sigma * std::sqrt(c00) / kDeg, sigma * std::sqrt(c11) / kDeg};
}

TEST(GeometryAccuracy, MatchesAnIndependentFarFieldPropagation) {
  // 0.1 sample of delay expressed in metres: 0.1 × 343 / 37500 ≈ 0.000915 m.
  const double sigma = 0.1 * 343.0 / 37500.0;
  const std::array<std::array<TVec3, 4>, 2> arrays{
      Scaled(ShippedArray_mm(), 1.0), Scaled({{{0, 0, 30}, {60, 10, 0}, {-40, 70, -5}, {-20, -80, 10}}}, 1.0)};
  for (const auto &mics : arrays) {
    for (double az : {0.0, 37.0, 115.0, 250.0}) {
      for (double el : {0.0, 30.0, -20.0, 60.0}) {
        // The two results must agree within 0.5 % relative at every tested azimuth and elevation.
        const TAngleErrors got = DirectionErrors(mics, sigma, az, el);
        const TAngleErrors want = FarFieldErrors(mics, sigma, az, el);
        // The locator's source sits 100 m out: it differs from the plane wave by about aperture / range.
        EXPECT_NEAR(got.Azimuth_deg, want.Azimuth_deg, 0.005 * want.Azimuth_deg) << az << " " << el;
        EXPECT_NEAR(got.Elevation_deg, want.Elevation_deg, 0.005 * want.Elevation_deg) << az << " " << el;
      }
    }
  }
}

TEST(GeometryAccuracy, ScalesInverselyWithSpacingAndLinearlyWithDelayError) {
  const double sigma = 0.1 * 343.0 / 37500.0;
  for (const auto &layout :
       {ShippedArray_mm(), std::array<TVec3, 4>{{{0, 0, 0}, {80, 0, 0}, {0, 80, 0}, {0, 0, 60}}}}) {
    for (double el : {0.0, 30.0}) {
      // Halving all spacings should double every error, within 1 %, and tripling sigma triples the
      // median exactly, since the error is linear in sigma.
      const TAccuracy full = AccuracyAtElevation(Scaled(layout, 1.0), sigma, el);
      const TAccuracy half = AccuracyAtElevation(Scaled(layout, 0.5), sigma, el);
      const TAccuracy noisy = AccuracyAtElevation(Scaled(layout, 1.0), 3 * sigma, el);
      EXPECT_NEAR(half.AzimuthMedian_deg / full.AzimuthMedian_deg, 2.0, 0.01);
      EXPECT_NEAR(half.AzimuthWorst_deg / full.AzimuthWorst_deg, 2.0, 0.01);
      EXPECT_NEAR(half.ElevationMedian_deg / full.ElevationMedian_deg, 2.0, 0.01);
      EXPECT_NEAR(noisy.AzimuthMedian_deg / full.AzimuthMedian_deg, 3.0, 1e-9);
      EXPECT_LE(full.AzimuthMedian_deg, full.AzimuthWorst_deg);
    }
  }
  // The shipped array at 0.1 sample: a fraction of a degree, as its 10 cm spacing promises.
  const TAccuracy shipped = AccuracyAtElevation(Scaled(ShippedArray_mm(), 1.0), sigma, 0.0);
  // At elevation 0 and 0.1 sample, the median azimuth error lies above 0.05° and the worst case
  // stays under 0.5°.
  EXPECT_GT(shipped.AzimuthMedian_deg, 0.05);
  EXPECT_LT(shipped.AzimuthWorst_deg, 0.5);
}

TEST(GeometryAccuracy, PlanarArrayLosesElevationNotAzimuth) {
  const double sigma = 0.1 * 343.0 / 37500.0;
  // A ring as wide as the shipped array's widest pair.
  std::array<TVec3, 4> ring{};
  // A ring of diameter 100√3 mm, so its aperture matches the stored array's widest pair.
  const auto preset = CirclePreset(100.0 * std::sqrt(3.0), {0, 1, 2, 3});
  for (std::size_t i = 0; i < 4; ++i) {
    ring[i] = preset[i].Pos_mm;
  }
  const TAccuracy flat0 = AccuracyAtElevation(Scaled(ring, 1.0), sigma, 0.0);
  const TAccuracy flat30 = AccuracyAtElevation(Scaled(ring, 1.0), sigma, 30.0);
  const TAccuracy solid30 = AccuracyAtElevation(Scaled(ShippedArray_mm(), 1.0), sigma, 30.0);
  // In its own plane a flat array does not see elevation at all, while azimuth stays sharp.
  EXPECT_TRUE(std::isinf(flat0.ElevationMedian_deg));
  EXPECT_TRUE(std::isinf(flat0.ElevationWorst_deg));
  EXPECT_TRUE(std::isfinite(flat0.AzimuthWorst_deg));
  EXPECT_LT(flat0.AzimuthWorst_deg, 0.5);
  // Above it, elevation is measured, but worse than by the shipped array with its capsule on top.
  EXPECT_TRUE(std::isfinite(flat30.ElevationWorst_deg));
  EXPECT_GT(flat30.ElevationMedian_deg, solid30.ElevationMedian_deg);
  // Straight overhead of a flat array there is no azimuth to speak of, yet elevation is sharpest.
  const TAngleErrors top = DirectionErrors(Scaled(ring, 1.0), sigma, 10.0, 89.0);
  EXPECT_GT(top.Azimuth_deg, 10 * flat30.AzimuthWorst_deg);
  EXPECT_LT(top.Elevation_deg, flat30.ElevationMedian_deg);
}

} // namespace
} // namespace geometry
