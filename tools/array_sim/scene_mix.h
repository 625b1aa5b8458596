#pragma once
// What the virtual array plays: the scene of its source and, with a second source (--second-path), the scene of
// that one summed in sample by sample. The scene is linear in its source, so the sum of two scenes is exactly the
// sound of both: the second scene has no sensor noise, background or schedule (the first carries them once), the
// same array pose, path clock and outdoor acoustics (air absorption, ground reflection, reverberation), and a seed
// of its own, so a second virtual drone is another drone (its own rotor speeds, harmonics, phases and wander), not
// a copy of the first. The recording chain, which is not linear (clipping) and adds noises of its own, then acts
// once on the sum: it is taken out of the first scene and run here with the first scene's seed and level, exactly
// as the scene would have run it. Without a second source the first scene renders alone, sample for sample as
// before.
//
// Pure synthesis like sim::TScene; one owner (the sender thread, a test) calls Render in order.

#include "app/dir_def_params.h"
#include "tools/array_sim/options.h"
#include "tools/sim/chain.h"
#include "tools/sim/scene.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace array_sim {

// Seed of the second scene: the first's seed mixed on a stream of its own, so that no --seed gives the second
// source the first one's draws (nor those of another array whose --seed is one more).
std::uint64_t SecondSourceSeed(std::uint64_t seed);

// The first source's scene as the mix renders it: the options' scene, less the recording chain when there is a
// second source.
sim::TSceneConfig FirstSceneConfig(const TArraySimOptions &options);
// The second source's scene (options.second must be set).
sim::TSceneConfig SecondSceneConfig(const TArraySimOptions &options);

// Empty when both scenes are usable with this geometry, else one line (the second's prefixed "second source: ").
std::string CheckSceneMix(const TArraySimOptions &options, const TDirDefParams &geometryInCmDeg);

// The first scene and, with a second source, the second scene and the recording chain after their sum. Owned by
// the sender thread (or a test), which alone calls Render.
class TSceneMix {
public:
  // The scene alone, as given.
  explicit TSceneMix(sim::TScene first);
  // Builds the scenes the options describe. Throws std::invalid_argument with one line, as sim::TScene does.
  TSceneMix(const TArraySimOptions &options, const TDirDefParams &geometryInCmDeg);
  ~TSceneMix();
  TSceneMix(TSceneMix &&) noexcept;
  TSceneMix &operator=(TSceneMix &&) noexcept;

  // As sim::TScene::Render: the next n samples of each reader channel, 16-bit scale, not rounded or clipped.
  void Render(std::size_t n, std::array<std::vector<double>, 4> &out);
  double SampleRateHz() const { return first_.SampleRateHz(); }
  bool HasSecond() const { return second_ != nullptr; }
  // As sim::TScene::SetPathOffsetS, for both scenes (one path clock).
  std::string SetPathOffsetS(double offsetS);

private:
  sim::TScene first_;
  std::unique_ptr<sim::TScene> second_;         // none: the first scene alone
  std::unique_ptr<sim::TRecordingChain> chain_; // with a second source and a chain that is not neutral
  std::array<std::vector<double>, 4> secondOut_;
};

} // namespace array_sim
