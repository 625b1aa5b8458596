/*
 * Builds and renders what the virtual array plays: the first scene from the options and, with a
 * second source, a second scene whose four channels are added to the first's sample by sample
 * before one recording chain runs over the sum. FirstSceneConfig takes the chain out of the first
 * scene when a second exists, so the chain runs once, in Render, with the first scene's seed and
 * level. SecondSceneConfig copies pose, path clock and acoustics from the first scene but takes
 * its own seed and no sensor noise. CheckSceneMix checks both configurations as the constructor
 * builds them, and SetPathOffsetS moves both path clocks together.
 */
#include "tools/array_sim/scene_mix.h"

#include "tools/sim/random.h"

#include <cassert>
#include <limits>
#include <stdexcept>

namespace array_sim {

namespace {

// Far from the streams the scene's own consumers use (sensor noise 100.., background 50, chain 700.., ...): this
// one only hashes the user's seed into the second scene's.
constexpr std::uint64_t kStreamSecondSource = 9001;

} // namespace

// One draw from a generator seeded with the user's seed on stream 9001, so the second scene's seed
// is a function of --seed alone.
std::uint64_t SecondSourceSeed(std::uint64_t seed) { return sim::TRandom(seed, kStreamSecondSource).NextU64(); }

sim::TSceneConfig FirstSceneConfig(const TArraySimOptions &options) {
  sim::TSceneConfig c = options.scene;
  if (options.second) {
    // An empty request keeps the first scene's output linear; the real chain is built by the
    // constructor from options.scene.chain and applied after the sum.
    c.chain = sim::TChainRequest{};
  }
  return c;
}

sim::TSceneConfig SecondSceneConfig(const TArraySimOptions &options) {
  assert(options.second);
  const sim::TSceneConfig &first = options.scene;
  const TSecondSource &second = *options.second;
  sim::TSceneConfig c;
  c.source = second.source;
  c.path = second.path;
  c.levelDistanceM = second.levelDistanceM;
  c.levelRms = second.levelRms;
  c.pitchFactor = second.pitchFactor;
  c.seed = SecondSourceSeed(first.seed);
  // Infinite SNR: this scene adds no sensor noise, which the first scene carries once.
  c.snrDb = std::numeric_limits<double>::infinity();
  c.sphericalSpreading = first.sphericalSpreading;
  c.arrayPose = first.arrayPose;
  c.pathOffsetS = first.pathOffsetS;
  c.airAbsorption = first.airAbsorption;
  c.groundCoef = first.groundCoef;
  c.arrayHeightM = first.arrayHeightM;
  c.reverbRt60S = first.reverbRt60S; // the options refuse random draws with a second source
  c.reverbDrrDb = first.reverbDrrDb;
  return c;
}

std::string CheckSceneMix(const TArraySimOptions &options, const TDirDefParams &geometryInCmDeg) {
  // The first scene is checked as the mix renders it (without its chain when a second source
  // exists), and its refusal is returned before the second is looked at.
  if (std::string why = sim::CheckSceneConfig(FirstSceneConfig(options), geometryInCmDeg); !why.empty()) {
    return why;
  }
  if (options.second) {
    if (std::string why = sim::CheckSceneConfig(SecondSceneConfig(options), geometryInCmDeg); !why.empty()) {
      return "second source: " + why;
    }
  }
  return {};
}

TSceneMix::TSceneMix(sim::TScene first) : first_(std::move(first)) {}

TSceneMix::TSceneMix(const TArraySimOptions &options, const TDirDefParams &geometryInCmDeg)
    : first_(FirstSceneConfig(options), geometryInCmDeg) {
  if (!options.second) {
    return;
  }
  try {
    second_ = std::make_unique<sim::TScene>(SecondSceneConfig(options), geometryInCmDeg);
  } catch (const std::invalid_argument &e) {
    throw std::invalid_argument(std::string("second source: ") + e.what());
  }
  const double fs = first_.SampleRateHz();
  // What the first scene would have built itself (its level is levelRms: a source on a path is never a
  // four-channel recording).
  if (const sim::TChainParams params = sim::ResolveChain(options.scene.chain, fs, options.scene.seed);
      !params.Identity()) {
    chain_ = std::make_unique<sim::TRecordingChain>(params, fs, options.scene.levelRms, options.scene.seed);
  }
}

TSceneMix::~TSceneMix() = default;
TSceneMix::TSceneMix(TSceneMix &&) noexcept = default;
TSceneMix &TSceneMix::operator=(TSceneMix &&) noexcept = default;

void TSceneMix::Render(std::size_t n, std::array<std::vector<double>, 4> &out) {
  first_.Render(n, out);
  if (!second_) {
    return;
  }
  // The second scene advances by the same n samples, which keeps both scenes on one clock.
  second_->Render(n, secondOut_);
  std::array<double, 4> frame{};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      frame[k] = out[k][i] + secondOut_[k][i];
    }
    // The chain sees each four-channel frame after the sum, so its clipping acts on both sources
    // together.
    if (chain_) {
      chain_->Process(frame);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out[k][i] = frame[k];
    }
  }
}

std::string TSceneMix::SetPathOffsetS(double offsetS) {
  if (std::string why = first_.SetPathOffsetS(offsetS); !why.empty()) {
    return why;
  }
  // The second scene's offset is tried only after the first scene accepted it; its refusal, if
  // any, is what returns.
  return second_ ? second_->SetPathOffsetS(offsetS) : std::string();
}

} // namespace array_sim
