// Test of scripts/make_training on a user's own small recording set: the manifest it writes keeps every
// recording and all its versions in one fold (the trainer's own parser checks the grouping), every recording
// gets its augmented versions within the stated ranges, the eval scenes are four-channel recordings of the
// virtual array, and a second run over the same work directory renders nothing again. And on a miniature of the
// free material: the cuts of one session and the takes of one ESC-10 source share a fold.

#include "tools/train/manifest.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void WriteMono(const fs::path &path, const std::vector<double> &s, int rate, int container = SF_FORMAT_WAV) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = container | SF_FORMAT_PCM_16;
  SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<short> frames(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    frames[i] = static_cast<short>(std::lround(std::clamp(s[i], -32768.0, 32767.0)));
  }
  sf_writef_short(f, frames.data(), static_cast<sf_count_t>(frames.size()));
  sf_close(f);
}

SF_INFO Info(const std::string &path) {
  SF_INFO info{};
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    return SF_INFO{};
  }
  sf_close(f);
  return info;
}

int Channels(const std::string &path) { return Info(path).channels; }

std::string Slurp(const fs::path &p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value after `--option ` in a rendered scene's command line, or NaN.
double OptionValue(const std::string &cmd, const std::string &option) {
  const auto at = cmd.find(option + " ");
  return at == std::string::npos ? std::nan("") : std::atof(cmd.c_str() + at + option.size() + 1);
}

class MakeTraining : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ormelin_make_training_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "t");
    fs::create_directories(dir_ / "b");
    std::mt19937 gen(5);
    std::normal_distribution<double> noise(0.0, 1500.0);
    for (int i = 0; i < 3; ++i) {
      std::vector<double> t(std::size_t{3} * 44100), b(std::size_t{3} * 37500);
      for (std::size_t n = 0; n < t.size(); ++n) {
        t[n] = 6000.0 * std::sin(2.0 * std::numbers::pi * (150.0 + 40.0 * i) * static_cast<double>(n) / 44100.0);
      }
      for (double &v : b) {
        v = noise(gen);
      }
      WriteMono(dir_ / "t" / ("drone" + std::to_string(i) + ".wav"), t, 44100);
      WriteMono(dir_ / "b" / ("site" + std::to_string(i) + ".wav"), b, 37500);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the script with the own recordings of SetUp and no free material.
  int Run(const std::string &extra, std::string &output) {
    return RunScript(
        "--target " + (dir_ / "t").string() + " --background " + (dir_ / "b").string() + " --no-free " + extra, output);
  }

  int RunScript(const std::string &args, std::string &output) {
    const fs::path log = dir_ / "log.txt";
    const std::string cmd = std::string(ORMELIN_SOURCE_DIR) + "/scripts/make_training --build-dir " +
                            ORMELIN_BINARY_DIR + " --manifest-only --work-dir " + (dir_ / "w").string() + " " + args +
                            " >" + log.string() + " 2>&1";
    const int status = std::system(cmd.c_str());
    output = Slurp(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
};

TEST_F(MakeTraining, OwnRecordingsGetFoldedAugmentedScenesAndReuseThem) {
  std::string out;
  ASSERT_EQ(Run("--augment 2 --aug-snr 20-30 --aug-sbr 3-9 --aug-mix 1", out), 0) << out;
  std::vector<train::TManifestEntry> m;
  std::string error;
  ASSERT_TRUE(train::ParseManifest(Slurp(dir_ / "w" / "manifest.txt"), m, error)) << error;
  EXPECT_EQ(train::FoldCount(m), 3);

  std::map<std::string, int> versions; // rendered training scenes per recording
  std::set<std::string> raw;
  int chained = 0;
  for (const auto &e : m) {
    if (!e.category.starts_with("user-")) {
      continue; // the synthetic drone and noise scenes stay beside own recordings
    }
    if (!e.train) {
      EXPECT_EQ(Channels(e.path), 4) << e.path;
      continue;
    }
    if (e.path.ends_with(".wav") && fs::path(e.path).parent_path() == dir_ / "w") {
      ++versions[e.groups[0]];
      const std::string cmd = Slurp(fs::path(e.path).replace_extension(".cmd"));
      const double pitch = OptionValue(cmd, "--pitch");
      EXPECT_GE(pitch, 0.6) << cmd;
      EXPECT_LE(pitch, 1.7) << cmd;
      // Another microphone and recorder comes with air absorption over the scene's distance.
      EXPECT_EQ(cmd.find("--chain random") != std::string::npos, cmd.find("--air-absorption") != std::string::npos)
          << cmd;
      chained += cmd.find("--chain random") != std::string::npos ? 1 : 0;
      const double snr = OptionValue(cmd, "--snr");
      EXPECT_GE(snr, 20.0) << cmd;
      EXPECT_LE(snr, 30.0) << cmd;
      if (e.target) {
        // Every target version is mixed (share 1) with a background of its own fold, 3 to 9 dB below it.
        ASSERT_EQ(e.groups.size(), 2U) << e.path;
        EXPECT_GE(OptionValue(cmd, "--sbr"), 3.0) << cmd;
        EXPECT_LE(OptionValue(cmd, "--sbr"), 9.0) << cmd;
      }
    } else {
      raw.insert(e.groups[0]); // the recording itself, read by the trainer as it is
    }
  }
  EXPECT_EQ(versions.size(), 6U);
  for (const auto &[group, n] : versions) {
    EXPECT_EQ(n, 2) << group;
  }
  EXPECT_EQ(raw.size(), 6U);
  EXPECT_GT(chained, 0); // 12 scenes at a share of 0.7
  EXPECT_LT(chained, 12);

  ASSERT_EQ(Run("--augment 2 --aug-snr 20-30 --aug-sbr 3-9 --aug-mix 1", out), 0) << out;
  EXPECT_NE(out.find("(0 rendered,"), std::string::npos) << out;
}

TEST_F(MakeTraining, RefusesTooFewRecordingsAndBadRanges) {
  std::string out;
  fs::remove(dir_ / "t" / "drone1.wav");
  fs::remove(dir_ / "t" / "drone2.wav");
  EXPECT_EQ(Run("--augment 1", out), 1) << out;
  EXPECT_NE(out.find("at least 2 are needed"), std::string::npos) << out;
  EXPECT_EQ(Run("--aug-snr 30-20", out), 2) << out;
  EXPECT_NE(out.find("--aug-snr takes LO-HI"), std::string::npos) << out;
  EXPECT_EQ(Run("--aug-mix 2", out), 2) << out;
  EXPECT_NE(out.find("--aug-mix takes a share"), std::string::npos) << out;
  EXPECT_EQ(Run("--classifier forest", out), 2) << out;
  EXPECT_NE(out.find("--classifier takes histogram, trees, both or auto"), std::string::npos) << out;
  EXPECT_EQ(Run("--aug-pitch 0.4-1.2", out), 2) << out;
  EXPECT_NE(out.find("--aug-pitch takes LO-HI"), std::string::npos) << out;
  EXPECT_EQ(Run("--aug-chain 1.5", out), 2) << out;
  EXPECT_NE(out.find("--aug-chain takes a share"), std::string::npos) << out;
  EXPECT_EQ(Run("--sensitivity paranoid", out), 2) << out;
  EXPECT_NE(out.find("--sensitivity takes strict, balanced or sensitive"), std::string::npos) << out;
}

// A site's labelled clips as ormelin_hub --export-labels lays them out: DIR/target, DIR/background, manifest.tsv.
class MakeTrainingSite : public MakeTraining {
protected:
  void SetUp() override {
    MakeTraining::SetUp();
    site_ = dir_ / "site";
    fs::create_directories(site_ / "target");
    fs::create_directories(site_ / "background");
    std::ofstream m(site_ / "manifest.tsv");
    m << "file\tlabel\tnote\tevent\tclip\tchannel\tstart\tend\n";
    std::vector<double> clip(std::size_t{6} * 37500); // 6 s: longer than the 5 s a scene lasts at least
    for (int i = 0; i < 6; ++i) {
      const bool drone = i < 2;
      for (std::size_t n = 0; n < clip.size(); ++n) {
        clip[n] = 5000.0 * std::sin(2.0 * std::numbers::pi * (180.0 + 30.0 * i) * static_cast<double>(n) / 37500.0);
      }
      const std::string stem = "det-20261213T12153" + std::to_string(i) + ".250Z";
      const std::string file = std::string(drone ? "target/" : "background/") + stem + ".flac";
      WriteMono(site_ / file, clip, 37500, SF_FORMAT_FLAC);
      m << file << "\t" << (drone ? "drone" : "not_drone") << "\tnote\t" << i + 1 << "\t" << stem
        << "\t2\t2026-12-13T12:15:30.250Z\t2026-12-13T12:15:32.250Z\n";
    }
  }
  int RunSite(const std::string &extra, std::string &output) {
    return Run("--augment 0 --site " + site_.string() + " " + extra, output);
  }
  fs::path site_;
};

TEST_F(MakeTrainingSite, EachClipIsAGroupDealtToTheFoldsWithItsCategory) {
  std::string out;
  ASSERT_EQ(RunSite("--site-augment 2", out), 0) << out;
  std::vector<train::TManifestEntry> m;
  std::string error;
  ASSERT_TRUE(train::ParseManifest(Slurp(dir_ / "w" / "manifest.txt"), m, error)) << error;
  // Own recordings (3 of each) and clips together: as many folds as the smaller class has, 3.
  EXPECT_EQ(train::FoldCount(m), 3);
  std::map<std::string, int> fold, versions, evals;
  for (const auto &e : m) {
    if (!e.category.starts_with("site-")) {
      continue;
    }
    ASSERT_EQ(e.groups[0].rfind("site_", 0), 0U) << e.path;
    const bool target = e.groups[0].starts_with("site_t_");
    EXPECT_EQ(e.target, target) << e.path;
    EXPECT_EQ(e.category,
              target ? (e.groups.size() > 1 && !e.train ? "site-target+bg6" : "site-target") : "site-background")
        << e.path;
    fold[e.groups[0]] = e.fold;
    if (!e.train) {
      ++evals[e.groups[0]];
      // Scored over the whole clip (the array may round up to a whole datagram).
      const SF_INFO info = Info(e.path);
      EXPECT_EQ(info.channels, 4) << e.path;
      EXPECT_GE(info.frames, 6 * 37500) << e.path;
      EXPECT_LT(info.frames, 6 * 37500 + 1000) << e.path;
    } else if (fs::path(e.path).parent_path() == dir_ / "w") {
      ++versions[e.groups[0]];
    }
  }
  ASSERT_EQ(fold.size(), 6U);
  // The i-th clip of a class (by name) in fold i mod 3; every clip scored and given its 2 versions, a taught drone
  // three times as many (each faint and far through another recorder).
  EXPECT_EQ(fold["site_t_det-20261213T121530.250Z"], 0);
  EXPECT_EQ(fold["site_t_det-20261213T121531.250Z"], 1);
  EXPECT_EQ(fold["site_b_det-20261213T121532.250Z"], 0);
  EXPECT_EQ(fold["site_b_det-20261213T121534.250Z"], 2);
  EXPECT_EQ(fold["site_b_det-20261213T121535.250Z"], 0);
  for (const auto &[group, n] : versions) {
    EXPECT_EQ(n, group.starts_with("site_t_") ? 6 : 2) << group;
    EXPECT_GE(evals[group], 1) << group;
  }
  EXPECT_EQ(versions.size(), 6U);
  EXPECT_NE(out.find("site clips: 2 target, 4 background in 3 folds"), std::string::npos) << out;
}

TEST_F(MakeTrainingSite, RefusesAMissingEmptyOrInconsistentExport) {
  std::string out;
  const auto oneLine = [&](const std::string &text) {
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find(text), std::string::npos) << out;
  };
  EXPECT_EQ(Run("--site " + (dir_ / "nowhere").string(), out), 1);
  oneLine("no such directory");

  // A label the folder contradicts, a listed clip that is gone.
  std::ofstream(site_ / "manifest.tsv", std::ios::app) << "background/det-x.flac\tdrone\t\t7\tdet-x\t0\t-\t-\n";
  EXPECT_EQ(RunSite("", out), 1);
  oneLine("background/det-x.flac is labelled \"drone\" but lies in background/");
  std::ofstream(site_ / "manifest.tsv") << "file\tlabel\n"
                                        << "background/det-20261213T121532.250Z.flac\tunsure\n";
  EXPECT_EQ(RunSite("", out), 1);
  oneLine("has the label \"unsure\", not drone, not_drone or site");
  fs::remove(site_ / "target" / "det-20261213T121530.250Z.flac");
  std::ofstream(site_ / "manifest.tsv") << "file\tlabel\n"
                                        << "target/det-20261213T121530.250Z.flac\tdrone\n";
  EXPECT_EQ(RunSite("", out), 1);
  oneLine("target/det-20261213T121530.250Z.flac is listed but missing");

  fs::remove(site_ / "manifest.tsv");
  EXPECT_EQ(RunSite("", out), 1);
  oneLine("has no manifest.tsv");

  fs::remove_all(site_ / "target");
  fs::remove_all(site_ / "background");
  std::ofstream(site_ / "manifest.tsv") << "file\tlabel\tnote\tevent\tclip\tchannel\tstart\tend\n";
  EXPECT_EQ(RunSite("", out), 1);
  oneLine("holds no clips");
  EXPECT_EQ(RunSite("--site-augment 101", out), 2);
  EXPECT_NE(out.find("--site-augment takes a whole number from 0 to 100"), std::string::npos) << out;
}

TEST_F(MakeTraining, CutsOfOneSessionAndTakesOfOneSourceShareAFold) {
  const fs::path sounds = dir_ / "sounds";
  fs::create_directories(sounds / "target");
  fs::create_directories(sounds / "background" / "esc10");
  std::vector<std::string> names = {"target/cf_prop_40000",
                                    "background/sv_helicopter_001",
                                    "background/esc10/dog_bark_1-100-A",
                                    "background/esc10/dog_bark_1-100-B",
                                    "background/esc10/dog_bark_2-200-A",
                                    "background/esc10/rain_1-300-A"};
  for (int i = 1; i <= 6; ++i) {
    names.push_back("target/sv_drone_00" + std::to_string(i));
  }
  for (int i = 1; i <= 3; ++i) {
    names.push_back("background/sv_background_00" + std::to_string(i));
  }
  // The everyday sounds the virtual array's synthetic scenes play.
  for (const char *b : {"b03_am_jet_ambience", "b05_am_motorbike_idle", "b08_am_compressor_a", "b10_stk_car_engine",
                        "b12_stk_machine", "b14_wl_benchsaw", "b16_stk_steam_loco", "b18_am_bee", "b20_am_bumble_bee",
                        "b22_am_cicada", "b26_am_wind", "b30_mg_birds_day", "b34_stk_restaurant", "b39_xm_music"}) {
    names.push_back(std::string("background/") + b);
  }
  std::vector<double> clip(37500);
  for (std::size_t n = 0; n < clip.size(); ++n) {
    clip[n] = 4000.0 * std::sin(2.0 * std::numbers::pi * 230.0 * static_cast<double>(n) / 37500.0);
  }
  for (const auto &name : names) {
    WriteMono(sounds / (name + ".flac"), clip, 37500, SF_FORMAT_FLAC);
  }
  std::ofstream(sounds / "sessions.txt") << "# cuts of one session\n\nsv_drone_004 sv_drone_002\n"
                                         << "sv_background_003 sv_background_001 sv_background_009\n";

  std::string out;
  ASSERT_EQ(RunScript("--sounds " + sounds.string() + " --augment 1 --aug-mix 1 --multirotors 3", out), 0) << out;
  const std::string text = Slurp(dir_ / "w" / "manifest.txt");
  std::vector<train::TManifestEntry> m;
  std::string error;
  ASSERT_TRUE(train::ParseManifest(text, m, error)) << error;
  EXPECT_EQ(train::FoldCount(m), 5);
  std::map<std::string, int> fold;
  std::map<std::string, std::string> evalCategory;
  for (const auto &e : m) {
    for (const auto &g : e.groups) {
      fold[g] = e.fold;
    }
    if (!e.train && e.groups.size() == 1) {
      evalCategory[e.groups[0]] = e.category;
    }
    if (!e.train && e.category.starts_with("esc-")) {
      // A 5 s clip gives a 5 s scene (the array may round up to a whole datagram).
      const SF_INFO info = Info(e.path);
      EXPECT_EQ(info.channels, 4) << e.path;
      EXPECT_GE(info.frames, 5 * 37500) << e.path;
      EXPECT_LT(info.frames, 5 * 37500 + 1000) << e.path;
    }
  }
  // The i-th of a kind in fold i mod 5, unless a session's first recording gives its own.
  EXPECT_EQ(fold["sv_drone_002"], 1);
  EXPECT_EQ(fold["sv_drone_004"], 1);
  EXPECT_EQ(fold["sv_drone_003"], 2);
  EXPECT_EQ(fold["sv_drone_005"], 4);
  EXPECT_EQ(fold["sv_background_003"], fold["sv_background_001"]);
  EXPECT_NE(text.find("\nsession sv_drone_002 sv_drone_004\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nsession sv_background_001 sv_background_003\n"), std::string::npos) << text;
  // ESC-10: the i-th source of each class in fold i mod 5, its takes tied by a session line.
  EXPECT_EQ(fold["esc_dog_bark_1-100-A"], 0);
  EXPECT_EQ(fold["esc_dog_bark_1-100-B"], 0);
  EXPECT_EQ(fold["esc_dog_bark_2-200-A"], 1);
  EXPECT_EQ(fold["esc_rain_1-300-A"], 0);
  EXPECT_NE(text.find("\nsession esc_dog_bark_1-100-A esc_dog_bark_1-100-B\n"), std::string::npos) << text;
  EXPECT_EQ(evalCategory["esc_dog_bark_2-200-A"], "esc-dog_bark");
  // Everyday sounds are cross-validated by category, and a synthetic scene playing one goes with it.
  EXPECT_EQ(evalCategory["b18_am_bee"], "insect");
  EXPECT_EQ(evalCategory["b39_xm_music"], "music");
  for (const char *b : {"b10_stk_car_engine", "b18_am_bee", "b26_am_wind", "b34_stk_restaurant"}) {
    EXPECT_GE(fold[b], 0) << b;
  }
  EXPECT_EQ(fold["hd06"], fold["b10_stk_car_engine"]);
  EXPECT_EQ(fold["sd01"], -1);
  // Synthetic multirotors: the i-th in fold i mod 5, each an airframe its scenes share, scored alone and through
  // another recorder; flights are scored through another recorder too.
  EXPECT_EQ(fold["mr_001"], 0);
  EXPECT_EQ(fold["mr_003"], 2);
  std::set<std::string> airframes;
  std::set<std::string> mrEvals;
  int chainEvals = 0;
  for (const auto &e : m) {
    if (!e.groups.empty() && e.groups[0] == "mr_002") {
      if (!e.train) {
        mrEvals.insert(e.category);
      }
      const std::string cmd = Slurp(fs::path(e.path).replace_extension(".cmd"));
      const auto at = cmd.find("--source multirotor:rotors=");
      ASSERT_NE(at, std::string::npos) << cmd;
      airframes.insert(cmd.substr(at, cmd.find(' ', at + 9) - at));
      EXPECT_EQ(cmd.find("--pitch"), std::string::npos) << cmd;
    }
    chainEvals += (!e.train && (e.category == "flight+chain" || e.category == "multirotor+chain")) ? 1 : 0;
  }
  EXPECT_EQ(mrEvals, (std::set<std::string>{"multirotor", "multirotor+chain"}));
  EXPECT_EQ(airframes.size(), 1U);
  EXPECT_EQ(chainEvals, 6 + 3);
}

} // namespace
