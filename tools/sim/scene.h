#pragma once
// The virtual array's scene: one sound source placed in space around the four microphones of dir_def.json,
// rendered as the four signals the microphones would pick up. Pure synthesis (no sockets, clocks or threads):
// the virtual array program paces and sends what `TScene::Render` produces; the trainer and the accuracy
// benchmark call it directly. Deterministic: the same configuration and seed give the same samples, however
// the rendering is split into calls.
//
// Geometry (the station's convention): microphone m of dir_def.json is reader channel m and sits at
// (L sin T cos F, L sin T sin F, L cos T), L in cm, F (azimuth) and T (polar angle from +z) in degrees.
// The source sits at `distanceM` from the origin at azimuth `azimuthDeg` (in the x-y plane from +x towards +y)
// and polar angle `polarDeg` (from +z); `rotateDegPerS` turns it about the z axis (azimuth grows with time).
// Microphone m hears the emitted signal delayed by (|s - p_m| - |s|) / VSound: times are counted at the
// array's origin, so a source that starts at t = 0 is heard at the origin at t = 0. Fractional delays are
// band-limited (64-tap windowed sinc; error well below 0.001 sample up to 0.4 x FSampling).
//
// Levels (16-bit integer scale): the source is scaled so that its RMS at the array's origin, while present, is
// `levelRms` (with spherical spreading each microphone gets the factor |s| / |s - p_m|). SNR is defined as
// 10 log10(levelRms^2 / sigma^2), sigma being the standard deviation of the independent white Gaussian sensor
// noise of each microphone; it stays defined while the source is absent or silent. The background recording is
// scaled to RMS levelRms / 10^(sbrDb / 20) (over the whole recording) and looped; each microphone plays its own
// stretch of it, so the background has no direction. A four-channel recording (`wav:` source) is
// played as recorded, channel k to reader channel k, without delays or scaling; its measured RMS (over all four
// channels) then stands for levelRms in the SNR and SBR.
//
// Pitch (`pitchFactor`, mono `wav:` sources only): the recording is played that many times faster, every
// frequency multiplied and its length divided by the factor, as a rotor turning that much faster would sound.
// It is done by resampling: the file's rate is taken as rate x factor before it is resampled to FSampling (not
// at all when the two agree), so factor 1 plays exactly what the recording played without one. The background
// recording keeps its pitch.
//
// World scene (`path` not empty; world_path.h has the frames): the source flies the path, and the array stands at
// `arrayPose`; azimuthDeg, polarDeg, distanceM and rotateDegPerS are not used. Path time = scene time +
// pathOffsetS. Microphone m (world position: site + its dir_def.json offset turned into the world) hears at scene
// time t what the source emitted at the path time tEmit with tEmit + |P(tEmit) - mic_m| / VSound = t + pathOffsetS:
// the true travel time (so the sound reaches the array late, and Doppler comes by itself), with the gain
// levelDistanceM / |P(tEmit) - mic_m| (or 1 without spherical spreading): the source's RMS is levelRms at
// levelDistanceM, and the SNR and SBR are meant at that distance. The source sounds only from the first to the last
// waypoint's time (fading in and out over presence.fadeS); a schedule (`presence`) applies on top, in scene time of
// emission. Its emitted signal is counted from the first waypoint's time: sample k leaves at path time T0 + k /
// FSampling, so arrays started before T0 with the same source and seed hear the same sound (an array started
// later begins the signal where it joins). A four-channel recording cannot fly a path.
//
// Outdoor acoustics and the recording chain (chain.h; all off by default, and then the samples are exactly those
// of a scene without them). Air absorption filters each path (direct and reflected) by ISO 9613-1 over its
// length: for a placed source the distance from the origin, for a flying source its distance from the site when
// it emitted the sound, redesigned every kAirUpdateS (the filter glides between designs). The ground reflection is
// an image source mirrored in the ground plane, arrayHeightM below the array's origin (array frame z for a placed
// source, world up for a path), heard by each microphone with its own delay and spreading (the placed source's
// r / |s' - p_m|, the flying source's levelDistanceM / |image - mic_m|) times groundCoef. The reverberation adds
// to each microphone its own decaying noise tail of the sound it hears (direct and reflected). Sensor noise and
// background come next, and then the recording chain, alike on all four channels. With air absorption or a
// reflection, a placed source starts sounding earlier before t = 0 (by the filter's length and the reflection's
// extra delay) so that both are already heard at t = 0; the reverberation builds up over its first RT60 of scene
// time. A four-channel recording (`wav:`, played as recorded) takes the recording chain but no outdoor acoustics.

#include "app/dir_def_params.h"
#include "tools/sim/chain.h"
#include "tools/sim/sinc.h"
#include "tools/sim/sources.h"
#include "tools/sim/world_path.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

// When the source is present. No intervals: always. Otherwise present inside the intervals [start, end)
// (seconds of scene time), repeated every `periodS` when it is positive. Each presence fades in and out over
// `fadeS` (raised cosine, inside the interval) so that appearing and leaving make no click.
struct TPresence {
  std::vector<std::pair<double, double>> intervals;
  double periodS = 0.0;
  double fadeS = 0.05;

  bool Always() const { return intervals.empty(); }
  // Gain 0..1 of the source at scene time t (seconds; t may be negative: the source has been running before).
  double Gain(double t) const;
};

// "ON:OFF": present ON seconds, absent OFF seconds, repeating from t = 0 (both > 0).
bool ParseSchedule(std::string_view text, TPresence &out, std::string &error);
// "START-END,START-END,...": present in each interval (seconds, START < END, ascending, not overlapping);
// END may be left out in the last interval ("30-") for "until the end".
bool ParsePresentList(std::string_view text, TPresence &out, std::string &error);

struct TSceneConfig {
  TSourceChoice source;
  double azimuthDeg = 0.0;    // degrees, x-y plane from +x towards +y
  double polarDeg = 90.0;     // degrees from +z, 0 .. 180
  double distanceM = 10.0;    // metres from the array's origin, > 0
  double rotateDegPerS = 0.0; // azimuth change per second of scene time
  double snrDb = 30.0;        // sensor noise (definition above); +infinity: no sensor noise
  std::uint64_t seed = 1;
  std::string backgroundPath; // empty: no background; multichannel files are mixed down to mono
  double sbrDb = 10.0;        // source-to-background ratio, dB
  TPresence presence;
  double levelRms = 3000.0; // source RMS at the origin, 16-bit integer scale
  bool sphericalSpreading = true;
  double pitchFactor = 1.0; // mono wav: source played this many times faster, 0.5 .. 2 (see above)

  // World scene (see above); used when `path` has waypoints.
  TPath path;
  TArrayPose arrayPose;
  double pathOffsetS = 0.0;      // path time = scene time + this, seconds
  double levelDistanceM = 100.0; // metres at which the flying source's RMS is levelRms

  // Outdoor acoustics and the recording chain (see above). "Random" values are drawn from `seed` on streams of
  // their own: the coefficient U(0.2, 0.9); RT60 log-uniform 0.05 .. 1 s with a direct-to-reverberant ratio
  // U(3, 15) dB.
  TChainRequest chain;
  bool airAbsorption = false;
  double groundCoef = 0.0; // pressure reflection coefficient of the ground, 0 .. 1; 0: no reflection
  bool groundRandom = false;
  double arrayHeightM = 1.5; // the array's origin above the ground, metres
  double reverbRt60S = 0.0;  // 0.05 .. 1; 0: no reverberation
  double reverbDrrDb = 10.0; // direct-to-reverberant energy ratio, -10 .. 30 dB
  bool reverbRandom = false;

  bool PathMode() const { return !path.Empty(); }
};

// Interval between the air-absorption designs of a flying source, seconds.
inline constexpr double kAirUpdateS = 0.1;

// Farthest a path may reach from the array's site, metres (the emitted sound is kept for that long a travel), and
// the nearest it may come (and never inside the array's farthest microphone).
inline constexpr double kMaxPathDistanceM = 3000.0;
inline constexpr double kMinPathDistanceM = 1.0;

// Checks a configuration against the geometry; returns an empty string when it is usable, else one line.
// Does not open files (the TScene constructor reports unreadable recordings).
std::string CheckSceneConfig(const TSceneConfig &config, const TDirDefParams &geometryInCmDeg);

// Microphone positions in metres from dir_def.json's cm/degree record (reader channel order).
std::array<std::array<double, 3>, 4> MicrophonePositionsM(const TDirDefParams &geometryInCmDeg);

// Not thread-safe: one owner (the sender thread, the trainer, a benchmark) calls Render in order.
class TScene {
public:
  // Reads the geometry, FSampling and VSound (the record is not modified) and any recording the
  // configuration names. Throws std::invalid_argument with one line (the text of CheckSceneConfig, "cannot
  // open FILE: ...", "FILE has 2 channels: ...") when the scene cannot be built.
  TScene(const TSceneConfig &config, const TDirDefParams &geometryInCmDeg);
  ~TScene();
  TScene(const TScene &) = delete;
  TScene &operator=(const TScene &) = delete;
  TScene(TScene &&) noexcept;
  TScene &operator=(TScene &&) noexcept;

  // Renders the next n samples of each reader channel (out[k] resized to n; no allocation once the vectors
  // have the capacity), in 16-bit integer scale, not rounded or clipped (see ToInt16).
  void Render(std::size_t n, std::array<std::vector<double>, 4> &out);

  double SampleRateHz() const;
  std::int64_t SamplesRendered() const; // samples per channel rendered so far; scene time = this / rate
  // Ground truth at the current scene time (the next sample to render): source azimuth in degrees
  // (wrapped to [0, 360)), and the delay of reader channel k relative to the origin, in samples (positive:
  // later than at the origin).
  // World scene: the direction the sound reaching the array's origin now came from (where the source was when it
  // emitted it), in the array frame; the delays count from the arrival at the origin.
  double SourceAzimuthDeg() const;
  double DelaySamples(int readerChannel) const;
  // Polar angle (degrees from +z) and distance (metres from the origin) of the source, as SourceAzimuthDeg.
  double SourcePolarDeg() const;
  double SourceDistanceM() const;

  // World scene: sets pathOffsetS (path time = scene time + offsetS). Only before the first Render: the owner
  // learns the offset just before it starts the scene clock. Returns one line (and keeps the old offset) when the
  // offset is not finite or farther than 1e8 s; empty when it is set.
  std::string SetPathOffsetS(double offsetS);
  // Sensor noise standard deviation per microphone (0 without noise), 16-bit integer scale.
  double NoiseSigma() const;

private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

// Rounds to nearest (halves away from zero) and clips to -32768 .. 32767; NaN gives 0.
std::int16_t ToInt16(double v);

} // namespace sim
