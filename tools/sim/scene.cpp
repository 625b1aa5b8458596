/*
 * Renders a simulated four-microphone recording, frame by frame, in one of three modes: a source
 * placed at a distance and direction (optionally rotating in azimuth), a source flying a world
 * path, or a four-channel file played as recorded. For the first two, TImpl generates the emitted
 * signal in chunks into a mirrored ring and reads it back at each microphone's fractional delay,
 * and a ground reflection is read the same way from an image source. Reverberation, sensor noise,
 * a background recording and the recording chain are then added in that order. CheckSceneConfig
 * validates a configuration, and the TImpl constructor throws its message. The ground-truth
 * getters describe the next sample to be rendered. SetPathOffsetS only works before the first
 * Render.
 */
#include "tools/sim/scene.h"

#include "tools/sim/random.h"
#include "tools/sim/wav_io.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;
// Longest travel of the world scene's sound, in samples: bounds the ring of emitted samples (2 x 2^23 doubles).
constexpr double kMaxTravelSamples = 4194304.0;
// Bound in seconds on path waypoint times and on the path offset, checked by CheckPathScene,
// CheckSceneConfig (through it) and SetPathOffsetS.
constexpr double kMaxPathOffsetS = 1e8;

// Formats a number for error messages with the stream's default formatting.
std::string Num(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// Loads a recording at the scene's rate; throws std::invalid_argument with one line on failure. The file's
// rate is taken as `speedUp` times what it says: played that much faster (resampled only when the rates differ).
TWavData LoadRecording(const std::string &path, double rateHz, double speedUp = 1.0) {
  TWavData data;
  std::string error;
  if (!ReadSoundFile(path, data, error)) {
    throw std::invalid_argument(error);
  }
  // The claimed rate is scaled before comparing. For example, a 48 kHz file with speedUp 2 is
  // taken as 96 kHz and resampled to the scene rate, so it plays twice as fast and an octave
  // higher.
  data.rate *= speedUp;
  // The relative tolerance lets rates that differ only by rounding skip resampling.
  if (std::fabs(data.rate - rateHz) > 1e-9 * rateHz) {
    for (auto &ch : data.channels) {
      ch = Resample(ch, data.rate, rateHz);
    }
    data.rate = rateHz;
  }
  return data;
}

double Rms(const std::vector<double> &v) {
  double e = 0.0;
  for (const double x : v) {
    e += x * x;
  }
  // An empty vector gives 0 instead of dividing by zero.
  return v.empty() ? 0.0 : std::sqrt(e / static_cast<double>(v.size()));
}

// Random streams of the outdoor acoustics (the recording chain's are 700-713): apart from every other consumer's.
constexpr std::uint64_t kStreamReverb = 720; // + microphone
// The single stream from which the constructor draws ground coefficient, RT60 and
// direct-to-reverberant ratio, in that order.
constexpr std::uint64_t kStreamAcoustics = 730;

// A flying source's mirror image in the horizontal ground plane at world height groundUpM.
TPath MirroredPath(const TPath &path, double groundUpM) {
  TPath image = path;
  for (TWaypoint &w : image.waypoints) {
    // Reflects the up coordinate about the ground: with ground at 10 m, a waypoint at 60 m maps to
    // -40 m.
    w.enuM[2] = 2.0 * groundUpM - w.enuM[2];
  }
  return image;
}

// A placed source's mirror image below the ground, in the array frame (the ground at z = -heightM).
std::array<double, 3> ImagePosition(double r, double azRad, double polRad, double heightM) {
  // The source sits at z = r cos(pol), and reflecting about z = -h gives -2h - r cos(pol).
  // Example: h = 1.5, r = 10, pol = 90 degrees gives z = -3 and an image distance of about 10.44
  // m.
  return {r * std::sin(polRad) * std::cos(azRad), r * std::sin(polRad) * std::sin(azRad),
          -2.0 * heightM - r * std::cos(polRad)};
}

} // namespace

double TPresence::Gain(double t) const {
  // No intervals means the source is always present at full gain.
  if (intervals.empty()) {
    return 1.0;
  }
  if (periodS > 0.0) {
    // With a period, t is folded into [0, period), so the intervals repeat: a 2:3 schedule is
    // present in 0..2 s, 5..7 s and so on.
    t -= std::floor(t / periodS) * periodS;
  }
  for (const auto &[start, end] : intervals) {
    if (t >= start && t < end) {
      // The fade is capped at half the interval so the rising and falling ramps cannot overlap.
      const double fade = std::min(fadeS, (end - start) / 2.0);
      if (fade <= 0.0) {
        return 1.0;
      }
      // x is the distance to the nearer edge in fade lengths, capped at 1, and is shaped into a
      // raised cosine. With fade 0.5 s on [0, 2), t = 0.25 gives x = 0.5 and gain 0.5. An infinite
      // end only leaves the rising ramp.
      const double x = std::min({1.0, (t - start) / fade, (end - t) / fade});
      return 0.5 - 0.5 * std::cos(std::numbers::pi * x);
    }
  }
  // Outside every interval the source is silent.
  return 0.0;
}

// Parses ON_S:OFF_S into one interval [0, ON) repeating every ON + OFF seconds. The fade already
// in `out` is kept, and `out` changes only on success.
bool ParseSchedule(std::string_view text, TPresence &out, std::string &error) {
  const auto colon = text.find(':');
  double on = 0.0;
  double off = 0.0;
  if (colon == std::string_view::npos || !ParseDouble(text.substr(0, colon), on) ||
      !ParseDouble(text.substr(colon + 1), off) || on <= 0.0 || off <= 0.0) {
    error = "bad schedule '" + std::string(text) + "': ON_S:OFF_S needs two positive durations in seconds";
    return false;
  }
  TPresence p;
  p.fadeS = out.fadeS;
  p.intervals = {{0.0, on}};
  p.periodS = on + off;
  out = p;
  return true;
}

// Parses START-END,... into ascending intervals. An empty END in the last item leaves that
// interval open to +infinity. `out` is replaced only when the whole list parses.
bool ParsePresentList(std::string_view text, TPresence &out, std::string &error) {
  TPresence p;
  p.fadeS = out.fadeS;
  const auto fail = [&](const std::string &why) {
    error = "bad presence list '" + std::string(text) + "': " + why;
    return false;
  };
  if (text.empty()) {
    return fail("START-END,... needs at least one interval");
  }
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // Starting the search at the second character lets a negative start parse: "-5-10" splits into
    // "-5" and "10".
    const auto dash = item.find('-', item.empty() ? 0 : 1); // a leading '-' would be a sign
    double start = 0.0;
    double end = std::numeric_limits<double>::infinity();
    if (dash == std::string_view::npos || !ParseDouble(item.substr(0, dash), start)) {
      return fail("each interval is START-END in seconds");
    }
    const std::string_view endText = item.substr(dash + 1);
    const bool last = comma == std::string_view::npos;
    // An empty END is accepted only in the last item, where `end` keeps its +infinity. Anywhere
    // else it, or a non-number, or END <= START, fails.
    if (!(endText.empty() && last) && (!ParseDouble(endText, end) || end <= start)) {
      return fail("each interval is START-END with START < END (END may be left out in the last one)");
    }
    // Touching intervals such as 0-2,2-4 pass, because only a start before the previous end is
    // refused.
    if (!p.intervals.empty() && start < p.intervals.back().second) {
      return fail("intervals must be ascending and must not overlap");
    }
    p.intervals.emplace_back(start, end);
    if (last) {
      break;
    }
    rest = rest.substr(comma + 1);
  }
  out = p;
  return true;
}

// Converts each microphone from L in centimetres and angles Fi (azimuth) and Tetta (polar) in
// degrees to x, y, z in metres. For example, L = 10, Fi = 0, Tetta = 90 gives (0.1, 0, 0). Only
// the first four are read, and any missing ones stay at the origin.
std::array<std::array<double, 3>, 4> MicrophonePositionsM(const TDirDefParams &geometryInCmDeg) {
  std::array<std::array<double, 3>, 4> p{};
  for (std::size_t m = 0; m < 4 && m < geometryInCmDeg.Mics.size(); ++m) {
    const auto &mic = geometryInCmDeg.Mics[m];
    const double l = mic.L / 100.0;
    const double f = mic.Fi * kDegToRad;
    const double t = mic.Tetta * kDegToRad;
    p[m] = {l * std::sin(t) * std::cos(f), l * std::sin(t) * std::sin(f), l * std::cos(t)};
  }
  return p;
}

namespace {

// Checks for the world scene, returning the first problem found or an empty string. `radius` is
// the farthest microphone's distance in metres.
std::string CheckPathScene(const TSceneConfig &c, const TDirDefParams &g, double radius) {
  if (std::string why = CheckPath(c.path); !why.empty()) {
    return why;
  }
  const auto &w = c.path.waypoints;
  for (const TWaypoint &p : w) {
    if (std::fabs(p.timeS) > kMaxPathOffsetS) {
      return "path times must lie within +-" + Num(kMaxPathOffsetS) + " s";
    }
  }
  const TVec3 &site = c.arrayPose.siteEnu;
  if (!std::isfinite(site[0]) || !std::isfinite(site[1]) || !std::isfinite(site[2])) {
    return "the array's site must be a finite E,N,U position in metres";
  }
  if (!std::isfinite(c.arrayPose.headingDeg)) {
    return "the array's heading must be a finite number of degrees";
  }
  if (!std::isfinite(c.levelDistanceM) || c.levelDistanceM <= 0.0) {
    return "level distance must be a finite number of metres above 0";
  }
  if (!std::isfinite(c.pathOffsetS) || std::fabs(c.pathOffsetS) > kMaxPathOffsetS) {
    return "the path's clock must lie within " + Num(kMaxPathOffsetS) + " s of the scene's (path offset " +
           Num(c.pathOffsetS) + " s)";
  }
  for (std::size_t i = 1; i < w.size(); ++i) {
    const TVec3 &a = w[i - 1].enuM;
    const TVec3 &b = w[i].enuM;
    // Speed of each leg as straight-line length over the time between its waypoints. With VSound
    // 343 m/s the limit is 171.5 m/s.
    const double speed = std::hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]) / (w[i].timeS - w[i - 1].timeS);
    if (speed > 0.5 * g.VSound) {
      return "path leg " + std::to_string(i) + " -> " + std::to_string(i + 1) + " flies at " + Num(speed) +
             " m/s: at most half the speed of sound (" + Num(0.5 * g.VSound) + " m/s)";
    }
  }
  // The closest approach allowed is the larger of the fixed minimum and twice the array's radius.
  const double nearestAllowed = std::max(kMinPathDistanceM, 2.0 * radius);
  if (const double nearest = PathMinDistanceM(c.path, site); nearest < nearestAllowed) {
    return "the path passes " + Num(nearest) + " m from the array's site: it must keep at least " +
           Num(nearestAllowed) + " m away";
  }
  const double farthest = PathMaxDistanceM(c.path, site);
  if (farthest > kMaxPathDistanceM) {
    return "the path reaches " + Num(farthest) + " m from the array's site: at most " + Num(kMaxPathDistanceM) + " m";
  }
  // Travel to the farthest point, in samples, bounds the ring TImpl allocates. For example, 5000 m
  // plus 0.1 m at 343 m/s and 37.5 kHz is about 546,700 samples, well under the limit.
  if (const double travel = (farthest + radius) / g.VSound * g.FSampling; travel > kMaxTravelSamples) {
    return "the path's farthest point is " + Num(std::ceil(travel)) + " samples of travel away: at most " +
           Num(kMaxTravelSamples) + " (bring it closer)";
  }
  return {};
}

// The outdoor acoustics and the recording chain; `radius` is the farthest microphone's distance from the origin.
std::string CheckAcoustics(const TSceneConfig &c, const TDirDefParams &g, double radius) {
  if (std::string why = CheckChainRequest(c.chain, g.FSampling); !why.empty()) {
    return why;
  }
  // The negated form also rejects NaN, as do the range checks below.
  if (!(c.groundCoef >= 0.0 && c.groundCoef <= 1.0)) {
    return "ground reflection coefficient must lie in 0 .. 1";
  }
  if (!(c.arrayHeightM > radius && c.arrayHeightM <= 100.0)) {
    return "array height must lie above the farthest microphone (" + Num(radius) + " m) and at most 100 m";
  }
  // An RT60 of exactly 0 turns reverberation off. Any other value must lie in range.
  if (c.reverbRt60S != 0.0 && !(c.reverbRt60S >= 0.05 && c.reverbRt60S <= 1.0)) {
    return "reverberation time RT60 must lie in 0.05 .. 1 s";
  }
  if (!(c.reverbDrrDb >= -10.0 && c.reverbDrrDb <= 30.0)) {
    return "direct-to-reverberant ratio must lie in -10 .. 30 dB";
  }
  // With no reflection configured and none to be drawn, the ground-position checks are not needed.
  if (c.groundCoef == 0.0 && !c.groundRandom) {
    return {};
  }
  const double h = c.arrayHeightM;
  double farthestImageM = 0.0;
  if (c.PathMode()) {
    // The ground's up coordinate in world metres: the site's up minus the array height.
    const double groundUp = c.arrayPose.siteEnu[2] - h;
    for (std::size_t i = 0; i < c.path.waypoints.size(); ++i) {
      if (const double up = c.path.waypoints[i].enuM[2]; !(up > groundUp)) {
        return "path waypoint " + std::to_string(i + 1) + " at up " + Num(up) + " m is not above the ground (" +
               Num(groundUp) + " m: the array's site up " + Num(c.arrayPose.siteEnu[2]) + " m less its height " +
               Num(h) + " m)";
      }
    }
    farthestImageM = PathMaxDistanceM(MirroredPath(c.path, groundUp), c.arrayPose.siteEnu);
  } else {
    // Height of the placed source relative to the array. With h = 1.5 m, r = 10 m and polar 180
    // degrees, up = -10 lies below the ground and is refused.
    const double up = c.distanceM * std::cos(c.polarDeg * std::numbers::pi / 180.0);
    if (!(up > -h)) {
      return "the source is " + Num(-up - h) + " m below the ground (the array stands " + Num(h) +
             " m above it): raise it or lower the polar angle";
    }
    // Azimuth 0 suffices because the image's distance from the origin does not depend on azimuth.
    const auto image = ImagePosition(c.distanceM, 0.0, c.polarDeg * std::numbers::pi / 180.0, h);
    farthestImageM = std::hypot(image[0], image[1], image[2]);
  }
  // The reflected path is the longest one, so it bounds the ring just as the direct travel does in
  // CheckPathScene.
  if (const double travel = (farthestImageM + radius) / g.VSound * g.FSampling; travel > kMaxTravelSamples) {
    return "the ground reflection travels " + Num(std::ceil(travel)) + " samples: at most " + Num(kMaxTravelSamples) +
           " (bring the source closer)";
  }
  return {};
}

} // namespace

// Returns the first problem found as one line, or an empty string when the configuration can be
// rendered. The checks run in a fixed order: geometry, placement, source level, path, acoustics,
// source kind, presence.
std::string CheckSceneConfig(const TSceneConfig &c, const TDirDefParams &g) {
  const double fs = g.FSampling;
  if (g.Mics.size() != 4) {
    return "the geometry must list four microphones";
  }
  if (!std::isfinite(fs) || fs < 1000.0 || fs > 1e6) {
    return "FSampling " + Num(fs) + " Hz is not a usable sampling rate";
  }
  if (!std::isfinite(g.VSound) || g.VSound <= 0.0) {
    return "VSound " + Num(g.VSound) + " m/s is not a usable speed of sound";
  }
  double radius = 0.0;
  for (const auto &mic : g.Mics) {
    if (!std::isfinite(mic.L) || !std::isfinite(mic.Fi) || !std::isfinite(mic.Tetta) || mic.L < 0.0) {
      return "a microphone location is not a finite position";
    }
    // L is in centimetres, and radius is kept in metres.
    radius = std::max(radius, mic.L / 100.0);
  }
  if (radius / g.VSound * fs > 100000.0) {
    return "the microphones are " + Num(radius / g.VSound * fs) + " samples apart: check L and VSound";
  }
  if (!std::isfinite(c.azimuthDeg)) {
    return "azimuth must be a finite number of degrees";
  }
  if (!std::isfinite(c.polarDeg) || c.polarDeg < 0.0 || c.polarDeg > 180.0) {
    return "polar angle must lie in 0 .. 180 degrees";
  }
  if (!std::isfinite(c.distanceM) || c.distanceM <= radius) {
    return "distance must be a finite number of metres beyond the farthest microphone (" + Num(radius) + " m)";
  }
  if (!std::isfinite(c.rotateDegPerS)) {
    return "rotation must be a finite number of degrees per second";
  }
  // +infinity is allowed and means no sensor noise (sigma stays 0). NaN and -infinity are refused.
  if (std::isnan(c.snrDb) || c.snrDb == -std::numeric_limits<double>::infinity()) {
    return "SNR must be a number of dB (or +infinity for no sensor noise)";
  }
  if (!std::isfinite(c.sbrDb)) {
    return "SBR must be a finite number of dB";
  }
  if (!std::isfinite(c.levelRms) || c.levelRms <= 0.0 || c.levelRms > 32767.0) {
    return "source level must lie in (0, 32767]";
  }
  if (!(c.pitchFactor >= 0.5 && c.pitchFactor <= 2.0)) {
    return "pitch factor must lie in 0.5 .. 2";
  }
  // Only a wav source takes a pitch factor, which TImpl passes to LoadRecording as the speed-up.
  if (c.pitchFactor != 1.0 && c.source.kind != ESourceKind::Wav) {
    return "a pitch factor needs a wav: source (a drone's pitch is drone:FACTOR)";
  }
  if (c.PathMode()) {
    if (std::string why = CheckPathScene(c, g, radius); !why.empty()) {
      return why;
    }
  }
  if (std::string why = CheckAcoustics(c, g, radius); !why.empty()) {
    return why;
  }
  const double nyquist = fs / 2.0;
  switch (c.source.kind) {
  case ESourceKind::Tone:
    if (!(c.source.toneHz > 0.0 && c.source.toneHz < nyquist)) {
      return "tone frequency must lie between 0 and " + Num(nyquist) + " Hz";
    }
    break;
  case ESourceKind::Noise:
    if (c.source.noiseHighHz > nyquist || c.source.noiseLowHz < 0.0 ||
        (c.source.noiseHighHz > 0.0 && c.source.noiseLowHz >= c.source.noiseHighHz)) {
      return "noise band must lie within 0 .. " + Num(nyquist) + " Hz";
    }
    break;
  case ESourceKind::Drone:
    if (!(c.source.rotorSpeedFactor >= 0.2 && c.source.rotorSpeedFactor <= 5.0)) {
      return "drone rotor speed factor must lie in 0.2 .. 5";
    }
    break;
  case ESourceKind::Wav:
    if (c.source.wavPath.empty()) {
      return "wav source needs a file name";
    }
    break;
  case ESourceKind::Multirotor:
    if (std::string why = CheckMultirotorKeys(c.source.multirotor); !why.empty()) {
      return why;
    }
    if (fs < kMultirotorMinRateHz) {
      return "a multirotor source needs a sampling rate of at least " + Num(kMultirotorMinRateHz) + " Hz";
    }
    break;
  case ESourceKind::Silence:
    break;
  }
  for (const auto &[start, end] : c.presence.intervals) {
    // A start must be finite. An end may be +infinity (the open last interval) but not NaN.
    if (!std::isfinite(start) || std::isnan(end) || end <= start) {
      return "presence intervals need START < END";
    }
  }
  // A period of 0 means the intervals do not repeat.
  if (!std::isfinite(c.presence.periodS) || c.presence.periodS < 0.0 || !std::isfinite(c.presence.fadeS) ||
      c.presence.fadeS < 0.0) {
    return "presence period and fade must be finite and not negative";
  }
  return {};
}

// Rendering state of one scene. The mode flags fourChannel and pathMode are fixed by the
// constructor, and `next` advances by one for each rendered frame.
struct TScene::TImpl {
  static constexpr std::int64_t kChunk = 256; // emitted samples generated per refill

  TSceneConfig cfg;
  double fs = 0.0;
  double soundSpeed = 0.0;
  std::array<std::array<double, 3>, 4> mics{};
  double level = 0.0; // source RMS at the origin

  // Placed source: emitted signal e[j] (j = scene sample index at the origin) in a mirrored ring, so that any
  // 2H consecutive samples are contiguous at ring[(j & mask)].
  std::unique_ptr<TSourceGen> source;
  // Fractional-delay interpolator used for every read of the rings. Its HalfTaps() h sets how far
  // around a read position the samples must already be generated.
  TFractionalDelay delay;
  // Holds 2 x ringSize values, each stored at pos and pos + ringSize. ringSize is a power of two,
  // so `& mask` is the index modulo ringSize, negative indices included (ringSize 1024, j = -3
  // gives 1021).
  std::vector<double> ring;
  std::int64_t ringSize = 0;
  std::int64_t genEnd = 0; // e[j] exists for j < genEnd
  std::int64_t lead = 0;   // e must exist up to n + lead before sample n is rendered
  // Unit-level source output for one refill; Refill and RefillPath scale it by `level`.
  std::vector<double> chunk;

  // A rotating source has its delays recomputed every sample; a fixed one only once, in the
  // constructor.
  bool moving = false;
  std::array<double, 4> delays{}; // samples, relative to the origin
  std::array<double, 4> gains{};

  // World scene: the ring holds e[k] instead, k counted from the path's first waypoint (emitted at path time
  // T0 + k / fs); genEnd counts in k as well. Samples k < 0 are silent and never generated.
  bool pathMode = false;
  bool pathPrimed = false;         // genEnd placed for cfg.pathOffsetS (at the first Render)
  std::array<TVec3, 4> micWorld{}; // world positions of the microphones, metres
  TPresence pathPresence;          // the path's time span, in path time
  double pathShift = 0.0;          // (pathOffsetS - T0) * fs: k of the sound heard at scene sample n with no travel
  double maxTravelSamples = 0.0;
  std::int64_t pathEndK = 0;                             // e[k] is silent from here on
  std::array<double, 4> travelS{-1.0, -1.0, -1.0, -1.0}; // last sample's travel time per microphone (warm start)

  // Four-channel recording played as recorded.
  bool fourChannel = false;
  std::array<std::vector<double>, 4> recording;
  std::size_t recordingPos = 0;

  // Sensor noise standard deviation, level / 10^(snr / 20): level 1000 at 20 dB SNR gives 100. It
  // stays 0 for infinite SNR.
  double sigma = 0.0;
  // One generator per microphone, on streams 100 to 103, so the channels' noises are independent.
  std::vector<TRandom> noise;

  std::vector<double> background; // unit RMS, mono
  double backgroundGain = 0.0;
  std::array<std::size_t, 4> backgroundPos{};

  std::int64_t next = 0; // index of the next sample to render

  // Outdoor acoustics and the recording chain: all idle in the default configuration.
  double groundCoef = 0.0;  // as configured or drawn; 0: no reflection
  double reverbRt60S = 0.0; // as configured or drawn; 0: no reverberation
  double reverbDrrDb = 0.0;
  std::array<double, 4> imageDelays{}; // placed source: reflection's delay per microphone, samples
  std::array<double, 4> imageGains{};  // ... and its gain (spreading times groundCoef)
  TPath imagePath;                     // flying source mirrored in the ground (world)
  std::array<double, 4> imageTravelS{-1.0, -1.0, -1.0, -1.0}; // as travelS, for the reflection
  std::unique_ptr<TAirAbsorption> directAir;                  // filters e as it enters `ring`
  std::unique_ptr<TAirAbsorption> imageAir;                   // filters e into `imageRing` for the reflection
  std::vector<double> imageRing;          // mirrored like `ring`; empty: the reflection reads `ring`
  // A multiple of kChunk, so genEnd, which advances by kChunk, lands exactly on airNextK.
  std::int64_t airUpdate = 0;             // flying source: samples between air designs (whole chunks)
  std::int64_t airNextK = 0;              // ... and the k of the next one
  std::vector<TReverbTail> reverb;        // one per microphone, or none
  std::unique_ptr<TRecordingChain> chain; // none when the chain is neutral

  TImpl(const TSceneConfig &config, const TDirDefParams &g) : cfg(config) {
    // Validation runs first, so every later step can rely on the ranges CheckSceneConfig enforces.
    if (const std::string why = CheckSceneConfig(config, g); !why.empty()) {
      throw std::invalid_argument(why);
    }
    fs = g.FSampling;
    soundSpeed = g.VSound;
    mics = MicrophonePositionsM(g);
    level = cfg.levelRms;
    moving = cfg.rotateDegPerS != 0.0;

    switch (cfg.source.kind) {
    case ESourceKind::Drone:
      source = MakeDroneSource(fs, cfg.source.rotorSpeedFactor, cfg.seed);
      break;
    case ESourceKind::Multirotor:
      source = MakeMultirotorSource(fs, DrawMultirotorParams(cfg.source.multirotor, cfg.seed, fs), cfg.seed);
      break;
    case ESourceKind::Tone:
      source = MakeToneSource(fs, cfg.source.toneHz);
      break;
    case ESourceKind::Noise:
      source = MakeNoiseSource(fs, cfg.source.noiseLowHz, cfg.source.noiseHighHz, cfg.seed);
      break;
    case ESourceKind::Silence:
      source = MakeSilenceSource();
      break;
    case ESourceKind::Wav: {
      // The pitch factor is applied as a speed-up of the file's rate.
      TWavData rec = LoadRecording(cfg.source.wavPath, fs, cfg.pitchFactor);
      const std::size_t nch = rec.channels.size();
      if (nch == 4 && cfg.pitchFactor != 1.0) {
        throw std::invalid_argument(cfg.source.wavPath +
                                    " has 4 channels: a pitch factor needs a mono recording (a four-channel "
                                    "recording is played as recorded)");
      }
      if (nch == 1) {
        if (Rms(rec.channels[0]) == 0.0) {
          throw std::invalid_argument(cfg.source.wavPath + " is silent (all samples zero)");
        }
        source = MakeLoopSource(std::move(rec.channels[0]));
      } else if (nch == 4) {
        fourChannel = true;
        // A four-channel recording sets its own level: the square root of the mean of the
        // channels' powers. RMS values of 100, 100, 200 and 200 give sqrt(25000), about 158.1.
        double power = 0.0;
        for (std::size_t k = 0; k < 4; ++k) {
          const double r = Rms(rec.channels[k]);
          power += r * r / 4.0;
          recording[k] = std::move(rec.channels[k]);
        }
        level = std::sqrt(power);
        if (level == 0.0) {
          throw std::invalid_argument(cfg.source.wavPath + " is silent (all samples zero)");
        }
      } else {
        throw std::invalid_argument(cfg.source.wavPath + " has " + std::to_string(nch) +
                                    " channels: a mono recording or a four-channel array recording is needed");
      }
      break;
    }
    }

    pathMode = cfg.PathMode();
    if (pathMode && fourChannel) {
      throw std::invalid_argument(cfg.source.wavPath +
                                  " has 4 channels: a recording played as recorded cannot fly a path (a mono "
                                  "recording can)");
    }
    // A four-channel recording already carries its own acoustics, so only the chain, noise and
    // background may be added to it.
    if (fourChannel &&
        (cfg.airAbsorption || cfg.groundCoef > 0.0 || cfg.groundRandom || cfg.reverbRt60S > 0.0 || cfg.reverbRandom)) {
      throw std::invalid_argument(cfg.source.wavPath +
                                  " has 4 channels: a recording played as recorded keeps its own acoustics (no air "
                                  "absorption, ground reflection or reverberation; --chain applies)");
    }
    {
      // All three values are drawn even when configured, so each draw sits at a fixed place in the
      // stream and a random scene does not change when another option is set. RT60 is log-uniform
      // over 0.05 to 1 s.
      TRandom draw(cfg.seed, kStreamAcoustics); // drawn in a fixed order whether used or not
      const double coef = draw.Uniform(0.2, 0.9);
      const double rt60 = std::exp(draw.Uniform(std::log(0.05), std::log(1.0)));
      const double drr = draw.Uniform(3.0, 15.0);
      groundCoef = cfg.groundRandom ? coef : cfg.groundCoef;
      reverbRt60S = cfg.reverbRandom ? rt60 : cfg.reverbRt60S;
      reverbDrrDb = cfg.reverbRandom ? drr : cfg.reverbDrrDb;
    }
    if (pathMode) {
      double radius = 0.0;
      for (std::size_t m = 0; m < 4; ++m) {
        radius =
            std::max(radius, std::sqrt(mics[m][0] * mics[m][0] + mics[m][1] * mics[m][1] + mics[m][2] * mics[m][2]));
        // World positions are fixed, since a path scene's array does not move.
        micWorld[m] = cfg.arrayPose.ToWorld(mics[m]);
      }
      const std::int64_t h = delay.HalfTaps();
      // The +2 samples cover the interpolation's floor and rounding.
      maxTravelSamples = (PathMaxDistanceM(cfg.path, cfg.arrayPose.siteEnu) + radius) / soundSpeed * fs + 2.0;
      if (groundCoef > 0.0) {
        imagePath = MirroredPath(cfg.path, cfg.arrayPose.siteEnu[2] - cfg.arrayHeightM);
        // The mirrored path is farther away, so it may raise the bound.
        maxTravelSamples = std::max(
            maxTravelSamples, (PathMaxDistanceM(imagePath, cfg.arrayPose.siteEnu) + radius) / soundSpeed * fs + 2.0);
      }
      if (cfg.airAbsorption) {
        // The air filter is redesigned every airUpdate samples, the nearest whole number of chunks
        // to kAirUpdateS and at least one.
        airUpdate = kChunk * std::max<std::int64_t>(1, std::llround(kAirUpdateS * fs / kChunk));
        // This design at k = 0 is replaced by PrimePath once the path offset is final.
        directAir = std::make_unique<TAirAbsorption>(fs, PathDistanceM(0, false));
        if (groundCoef > 0.0) {
          imageAir = std::make_unique<TAirAbsorption>(fs, PathDistanceM(0, true));
        }
      }
      // In a path scene, the interpolation window is the only lookahead needed, since delays count
      // from emission.
      lead = h + 2; // sound is never heard before it is emitted
      ringSize = 1;
      // ringSize is the smallest power of two holding the longest travel plus the lookahead, two
      // chunks and the window. This way, the oldest sample a read can still need has not been
      // overwritten when generation runs ahead.
      while (static_cast<double>(ringSize) < maxTravelSamples + static_cast<double>(2 * lead + 2 * kChunk + 2 * h)) {
        ringSize *= 2;
      }
      ring.assign(static_cast<std::size_t>(2 * ringSize), 0.0);
      chunk.resize(kChunk);
      // Emission is gated to the path's time span, with the configured fade at both ends.
      pathPresence.intervals = {{cfg.path.StartS(), cfg.path.EndS()}};
      pathPresence.fadeS = cfg.presence.fadeS;
      // The number of samples from the first to the last waypoint, plus one: a 10 s path at 37.5
      // kHz gives 375,001.
      pathEndK = static_cast<std::int64_t>(std::ceil((cfg.path.EndS() - cfg.path.StartS()) * fs)) + 1;
    } else if (!fourChannel) {
      double radius = 0.0;
      for (const auto &p : mics) {
        radius = std::max(radius, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
      }
      // The largest microphone offset from the origin, in whole samples: 0.1 m at 343 m/s and 37.5
      // kHz gives ceil(10.93) = 11. A microphone nearer the source has a negative delay and reads
      // that far ahead of ns.
      const auto maxDelay = static_cast<std::int64_t>(std::ceil(radius / soundSpeed * fs));
      const std::int64_t h = delay.HalfTaps();
      lead = maxDelay + h + 2;
      // Emitted samples needed before the direct sound's: the reflection's extra delay and the air filter's length.
      std::int64_t early = 0;
      const double polRad = cfg.polarDeg * kDegToRad;
      const auto image = ImagePosition(cfg.distanceM, 0.0, polRad, cfg.arrayHeightM);
      const double imageDistanceM = std::hypot(image[0], image[1], image[2]);
      if (groundCoef > 0.0) {
        // The reflection arrives later than the direct sound, so it reads older samples. The ring
        // must reach that much further back.
        early += static_cast<std::int64_t>(std::ceil((imageDistanceM + radius - cfg.distanceM) / soundSpeed * fs));
      }
      if (cfg.airAbsorption) {
        directAir = std::make_unique<TAirAbsorption>(fs, cfg.distanceM);
        // Also reserves the filter's length, so its history is already full of source signal when
        // the first sample is read.
        early += static_cast<std::int64_t>(directAir->Taps());
        if (groundCoef > 0.0) {
          imageAir = std::make_unique<TAirAbsorption>(fs, imageDistanceM);
        }
      }
      ringSize = 1;
      while (ringSize < 2 * lead + 2 * kChunk + 2 * h + early) {
        ringSize *= 2;
      }
      ring.assign(static_cast<std::size_t>(2 * ringSize), 0.0);
      chunk.resize(kChunk);
      // The source has been sounding before t = 0, so the first samples already hear it at every microphone.
      genEnd = -lead - h - 1 - early;
      // For a source that does not rotate, these delays and gains stay as computed here.
      UpdateGeometry(0.0);
    }

    // The reflection gets its own ring only when it has its own air filter; otherwise it reads the
    // direct ring.
    if (imageAir) {
      imageRing.assign(static_cast<std::size_t>(2 * ringSize), 0.0);
    }
    if (reverbRt60S > 0.0) {
      for (std::uint64_t m = 0; m < 4; ++m) {
        // One tail per microphone, on streams 720 to 723, so the tails are uncorrelated.
        reverb.emplace_back(fs, reverbRt60S, reverbDrrDb, cfg.seed, kStreamReverb + m);
      }
    }
    // A neutral chain is not built, so the default leaves the samples exactly as rendered.
    if (const TChainParams params = ResolveChain(cfg.chain, fs, cfg.seed); !params.Identity()) {
      chain = std::make_unique<TRecordingChain>(params, fs, level, cfg.seed);
    }

    if (std::isfinite(cfg.snrDb)) {
      sigma = level / std::pow(10.0, cfg.snrDb / 20.0);
    }
    for (std::uint64_t m = 0; m < 4; ++m) {
      noise.emplace_back(cfg.seed, 100 + m);
    }

    // The background is mixed down to mono by averaging its channels, normalised to unit RMS, and
    // scaled to level / 10^(sbr / 20).
    if (!cfg.backgroundPath.empty()) {
      TWavData bg = LoadRecording(cfg.backgroundPath, fs);
      background.assign(bg.Frames(), 0.0);
      for (const auto &ch : bg.channels) {
        for (std::size_t i = 0; i < ch.size(); ++i) {
          background[i] += ch[i] / static_cast<double>(bg.channels.size());
        }
      }
      const double rms = Rms(background);
      if (rms == 0.0) {
        throw std::invalid_argument(cfg.backgroundPath + " is silent (all samples zero)");
      }
      for (double &v : background) {
        v /= rms;
      }
      backgroundGain = level / std::pow(10.0, cfg.sbrDb / 20.0);
      // Each microphone hears its own stretch of the recording: an ambience without a direction.
      TRandom rng(cfg.seed, 50);
      const std::size_t len = background.size();
      // The start offset comes from stream 50, and the modulo keeps it below len.
      const auto start = static_cast<std::size_t>(rng.Uniform() * static_cast<double>(len)) % len;
      for (std::size_t m = 0; m < 4; ++m) {
        // Microphones read a quarter of the recording apart. With len 400,000 and start 390,000
        // they start at 390,000, 90,000, 190,000 and 290,000.
        backgroundPos[m] = (start + m * len / 4) % len;
      }
    }
  }

  double AzimuthRad(double t) const { return (cfg.azimuthDeg + cfg.rotateDegPerS * t) * kDegToRad; }

  // Delays are in samples relative to arrival at the origin: (dist - r) / c x fs, which is
  // negative for a microphone nearer the source. The spreading gain r / dist is 1 at the origin.
  // For example, with r = 10 m and a microphone 0.1 m toward the source, dist = 9.9 gives -10.93
  // samples and a gain of about 1.0101.
  void DelaysAt(double t, std::array<double, 4> &d, std::array<double, 4> &gain) const {
    const double az = AzimuthRad(t);
    const double pol = cfg.polarDeg * kDegToRad;
    const double r = cfg.distanceM;
    const double s[3] = {r * std::sin(pol) * std::cos(az), r * std::sin(pol) * std::sin(az), r * std::cos(pol)};
    for (std::size_t m = 0; m < 4; ++m) {
      const double dx = s[0] - mics[m][0];
      const double dy = s[1] - mics[m][1];
      const double dz = s[2] - mics[m][2];
      const double dist = std::sqrt(dx * dx + dy * dy + dz * dz);
      d[m] = (dist - r) / soundSpeed * fs;
      gain[m] = cfg.sphericalSpreading ? r / dist : 1.0;
    }
  }

  // The reflection's delays (samples, relative to the direct sound's arrival at the origin) and gains.
  void ImageDelaysAt(double t, std::array<double, 4> &d, std::array<double, 4> &gain) const {
    // The delay counts from the direct sound's arrival at the origin, so it includes the extra
    // path. For h = 1.5 m and r = 10 m horizontal, the image lies about 10.44 m away, 48.1 samples
    // later at 37.5 kHz, with gain groundCoef x 10 / 10.44.
    const double r = cfg.distanceM;
    const auto s = ImagePosition(r, AzimuthRad(t), cfg.polarDeg * kDegToRad, cfg.arrayHeightM);
    for (std::size_t m = 0; m < 4; ++m) {
      const double dist = std::hypot(s[0] - mics[m][0], s[1] - mics[m][1], s[2] - mics[m][2]);
      d[m] = (dist - r) / soundSpeed * fs;
      gain[m] = groundCoef * (cfg.sphericalSpreading ? r / dist : 1.0);
    }
  }

  void UpdateGeometry(double t) {
    DelaysAt(t, delays, gains);
    if (groundCoef > 0.0) {
      ImageDelaysAt(t, imageDelays, imageGains);
    }
  }

  // Flying source: distance (m) from the site of the source, or of its image, when it emitted sample k.
  double PathDistanceM(std::int64_t k, bool image) const {
    // Sample k was emitted at path time StartS + k / fs.
    TVec3 p = PathPosition(cfg.path, cfg.path.StartS() + static_cast<double>(k) / fs);
    if (image) {
      // The same reflection about the ground as MirroredPath.
      p[2] = 2.0 * (cfg.arrayPose.siteEnu[2] - cfg.arrayHeightM) - p[2];
    }
    const TVec3 &site = cfg.arrayPose.siteEnu;
    return std::hypot(p[0] - site[0], p[1] - site[1], p[2] - site[2]);
  }

  // Stores emitted sample e[j] at ring position pos: through the air filters when there are any, the reflection's
  // copy into its own ring.
  void Store(std::int64_t pos, double v) {
    // The image filter gets the unfiltered value before `v` is overwritten by the direct filter's
    // output, so each filter sees the raw emitted signal.
    if (imageAir) {
      const double w = imageAir->Process(v);
      imageRing[static_cast<std::size_t>(pos)] = w;
      imageRing[static_cast<std::size_t>(pos + ringSize)] = w;
    }
    if (directAir) {
      v = directAir->Process(v);
    }
    ring[static_cast<std::size_t>(pos)] = v;
    ring[static_cast<std::size_t>(pos + ringSize)] = v;
  }

  const std::vector<double> &ImageRing() const { return imageRing.empty() ? ring : imageRing; }

  void Refill() {
    // Each call appends kChunk emitted samples starting at genEnd; the constructor's negative
    // genEnd makes the first calls fill the past.
    source->Generate(chunk.data(), chunk.size());
    const std::int64_t mask = ringSize - 1;
    for (std::int64_t i = 0; i < kChunk; ++i) {
      const std::int64_t j = genEnd + i;
      double v = level * chunk[static_cast<std::size_t>(i)];
      // Presence is evaluated at scene time j / fs, so samples before t = 0 use negative times.
      if (!cfg.presence.Always()) {
        v *= cfg.presence.Gain(static_cast<double>(j) / fs);
      }
      Store(j & mask, v);
    }
    genEnd += kChunk;
  }

  // Places the start of the emitted signal for the path offset, which is final once rendering starts: the first
  // sample may already hear sound emitted maxTravelSamples before it.
  void PrimePath() {
    // The k heard at scene sample 0 before travel: with path offset 30 s and StartS 0 it is 30 fs,
    // so the scene starts 30 s into the flight.
    pathShift = (cfg.pathOffsetS - cfg.path.StartS()) * fs;
    const double earliest = pathShift - maxTravelSamples - static_cast<double>(delay.HalfTaps()) - 2.0;
    // Samples before the first waypoint are silent, so generation never starts below k = 0.
    genEnd = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(earliest)));
    pathPrimed = true;
    // The filters jump at once to the distance at the first generated sample. Setting airNextK
    // there makes the first RefillPath start a glide.
    if (directAir) { // the filters start out designed for where the source is at the first generated sample
      directAir->GlideTo(PathDistanceM(genEnd, false), 0);
      if (imageAir) {
        imageAir->GlideTo(PathDistanceM(genEnd, true), 0);
      }
      airNextK = genEnd;
    }
  }

  void RefillPath() {
    const std::int64_t mask = ringSize - 1;
    // At each interval boundary, a glide starts toward the distance at the next boundary, so the
    // taps follow the path piecewise linearly.
    if (directAir && genEnd == airNextK) { // the next design, reached over the coming interval
      airNextK += airUpdate;
      directAir->GlideTo(PathDistanceM(airNextK, false), airUpdate);
      if (imageAir) {
        imageAir->GlideTo(PathDistanceM(airNextK, true), airUpdate);
      }
    }
    // Past the path's end nothing is generated, but zeros are still stored so the air filters run
    // out their tails.
    const bool sounding = genEnd < pathEndK;
    if (sounding) {
      source->Generate(chunk.data(), chunk.size());
    }
    for (std::int64_t i = 0; i < kChunk; ++i) {
      const std::int64_t k = genEnd + i;
      double v = 0.0;
      if (sounding && k < pathEndK) {
        const double emittedS = static_cast<double>(k) / fs; // after the first waypoint
        // pathPresence is evaluated in path time, which fades the sound in at the first waypoint
        // and out at the last.
        v = level * chunk[static_cast<std::size_t>(i)] * pathPresence.Gain(cfg.path.StartS() + emittedS);
        if (!cfg.presence.Always()) {
          // The user's presence is in scene time: k - pathShift is the scene sample at which k
          // would be heard with no travel.
          v *= cfg.presence.Gain((static_cast<double>(k) - pathShift) / fs);
        }
      }
      Store(k & mask, v);
    }
    genEnd += kChunk;
  }

  void RenderPathSample(std::int64_t ns, std::array<double, 4> &v) {
    if (!pathPrimed) {
      PrimePath();
    }
    const std::int64_t h = delay.HalfTaps();
    const std::int64_t mask = ringSize - 1;
    const double heardK = static_cast<double>(ns) + pathShift; // k arriving now without travel
    // Generation runs until samples exist up to lead past the latest k that can arrive now, which
    // is the one with the least travel.
    while (static_cast<double>(genEnd) < std::floor(heardK) + static_cast<double>(lead + 1)) {
      RefillPath();
    }
    // Path time of this scene sample; travel times are solved back from it.
    const double tau = static_cast<double>(ns) / fs + cfg.pathOffsetS;
    for (std::size_t m = 0; m < 4; ++m) {
      // The previous sample's travel time is passed as a starting guess.
      travelS[m] = TravelTimeS(cfg.path, micWorld[m], tau, soundSpeed, travelS[m]);
      // The fractional emitted index heard now at this microphone.
      const double x = heardK - travelS[m] * fs;
      const double fl = std::floor(x);
      const auto i0 = static_cast<std::int64_t>(fl);
      // The whole interpolation window lies before k = 0, where nothing has been emitted.
      if (i0 + h < 0) {
        v[m] = 0.0; // before the first waypoint: nothing emitted yet
        continue;
      }
      const std::int64_t first = i0 - h + 1;
      assert(first + 2 * h <= genEnd && first >= genEnd - ringSize);
      // The level is defined at levelDistanceM. With levelDistanceM 10 m and a travel of 0.1 s at
      // 343 m/s (34.3 m), the gain is about 0.29.
      const double gain = cfg.sphericalSpreading ? cfg.levelDistanceM / (travelS[m] * soundSpeed) : 1.0;
      v[m] = gain * delay.Interpolate(&ring[static_cast<std::size_t>(first & mask)], x - fl);
      if (groundCoef > 0.0) { // the reflection travels farther, so it is never heard before the direct sound
        imageTravelS[m] = TravelTimeS(imagePath, micWorld[m], tau, soundSpeed, imageTravelS[m]);
        const double xi = heardK - imageTravelS[m] * fs;
        const double fli = std::floor(xi);
        const auto i0i = static_cast<std::int64_t>(fli);
        if (i0i + h >= 0) {
          const std::int64_t firstI = i0i - h + 1;
          assert(firstI + 2 * h <= genEnd && firstI >= genEnd - ringSize);
          const double gainI =
              groundCoef * (cfg.sphericalSpreading ? cfg.levelDistanceM / (imageTravelS[m] * soundSpeed) : 1.0);
          v[m] += gainI * delay.Interpolate(&ImageRing()[static_cast<std::size_t>(firstI & mask)], xi - fli);
        }
      }
    }
  }

  // Ground truth of the world scene at scene sample ns: travel time to the origin (s) and the source's direction.
  TArrayDirection PathTruth(std::int64_t ns, double &travelToOriginS) const {
    // Solves the travel time to the site, then takes the source where it was when it emitted what
    // is heard now, and gives its direction in the array frame.
    const double tau = static_cast<double>(ns) / fs + cfg.pathOffsetS;
    travelToOriginS = TravelTimeS(cfg.path, cfg.arrayPose.siteEnu, tau, soundSpeed);
    return DirectionInArray(cfg.arrayPose, PathPosition(cfg.path, tau - travelToOriginS));
  }

  // Appends n frames to `out`, resizing each channel to n. Each frame goes through source,
  // reverberation, sensor noise, background and chain, in that order.
  void Render(std::size_t n, std::array<std::vector<double>, 4> &out) {
    for (auto &ch : out) {
      ch.resize(n);
    }
    const std::int64_t h = delay.HalfTaps();
    const std::int64_t mask = ringSize - 1;
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t ns = next++;
      std::array<double, 4> v{};
      if (fourChannel) {
        // A four-channel recording is gated by presence in scene time and loops at its end.
        const double g = cfg.presence.Always() ? 1.0 : cfg.presence.Gain(static_cast<double>(ns) / fs);
        for (std::size_t k = 0; k < 4; ++k) {
          v[k] = g * recording[k][recordingPos];
        }
        recordingPos = (recordingPos + 1 == recording[0].size()) ? 0 : recordingPos + 1;
      } else if (pathMode) {
        RenderPathSample(ns, v);
      } else {
        // The placed source keeps e generated up to ns + lead before reading.
        while (genEnd < ns + lead + 1) {
          Refill();
        }
        if (moving) {
          UpdateGeometry(static_cast<double>(ns) / fs);
        }
        for (std::size_t m = 0; m < 4; ++m) {
          const double x = static_cast<double>(ns) - delays[m];
          const double fl = std::floor(x);
          const auto i0 = static_cast<std::int64_t>(fl);
          const std::int64_t first = i0 - h + 1;
          assert(first + 2 * h <= genEnd && first >= genEnd - ringSize);
          v[m] = gains[m] * delay.Interpolate(&ring[static_cast<std::size_t>(first & mask)], x - fl);
          if (groundCoef > 0.0) {
            const double xi = static_cast<double>(ns) - imageDelays[m];
            const double fli = std::floor(xi);
            const std::int64_t firstI = static_cast<std::int64_t>(fli) - h + 1;
            assert(firstI + 2 * h <= genEnd && firstI >= genEnd - ringSize);
            v[m] += imageGains[m] * delay.Interpolate(&ImageRing()[static_cast<std::size_t>(firstI & mask)], xi - fli);
          }
        }
      }
      if (!reverb.empty()) {
        for (std::size_t m = 0; m < 4; ++m) {
          // Reverberation takes the dry sound, direct plus reflection, at each microphone, so
          // noise and background are not reverberated.
          v[m] += reverb[m].Process(v[m]);
        }
      }
      for (std::size_t m = 0; m < 4; ++m) {
        double s = v[m];
        if (sigma > 0.0) {
          s += sigma * noise[m].Gaussian();
        }
        if (!background.empty()) {
          s += backgroundGain * background[backgroundPos[m]];
          // The background loops independently for each microphone.
          backgroundPos[m] = (backgroundPos[m] + 1 == background.size()) ? 0 : backgroundPos[m] + 1;
        }
        v[m] = s;
      }
      if (chain) {
        // The chain comes last, so its gain and clipping act on noise and background too.
        chain->Process(v);
      }
      for (std::size_t m = 0; m < 4; ++m) {
        out[m][i] = v[m];
      }
    }
  }
};

// Throws std::invalid_argument with one line when the configuration fails CheckSceneConfig or a
// file cannot be used.
TScene::TScene(const TSceneConfig &config, const TDirDefParams &geometryInCmDeg)
    : impl_(std::make_unique<TImpl>(config, geometryInCmDeg)) {}
TScene::~TScene() = default;
TScene::TScene(TScene &&) noexcept = default;
TScene &TScene::operator=(TScene &&) noexcept = default;

void TScene::Render(std::size_t n, std::array<std::vector<double>, 4> &out) { impl_->Render(n, out); }

double TScene::SampleRateHz() const { return impl_->fs; }
std::int64_t TScene::SamplesRendered() const { return impl_->next; }
double TScene::NoiseSigma() const { return impl_->sigma; }

// The truth refers to the next frame to be rendered, so after Render(n) it describes sample n.
double TScene::SourceAzimuthDeg() const {
  if (impl_->pathMode) {
    double travel = 0.0;
    return impl_->PathTruth(impl_->next, travel).azimuthDeg;
  }
  const double t = static_cast<double>(impl_->next) / impl_->fs;
  const double deg = impl_->AzimuthRad(t) / kDegToRad;
  // Wraps to [0, 360). A tiny negative angle can round to exactly 360, which is mapped to 0.
  const double wrapped = deg - 360.0 * std::floor(deg / 360.0);
  return wrapped >= 360.0 ? 0.0 : wrapped;
}

// Delay of one channel relative to the origin, in samples at the next frame. It is 0 for a
// four-channel recording or a channel outside 0..3.
double TScene::DelaySamples(int readerChannel) const {
  if (impl_->fourChannel || readerChannel < 0 || readerChannel > 3) {
    return 0.0;
  }
  if (impl_->pathMode) {
    const auto &s = *impl_;
    double toOrigin = 0.0;
    // The travel to the origin also serves as the starting guess for the microphone's travel time.
    s.PathTruth(s.next, toOrigin);
    const double tau = static_cast<double>(s.next) / s.fs + s.cfg.pathOffsetS;
    const double toMic =
        TravelTimeS(s.cfg.path, s.micWorld[static_cast<std::size_t>(readerChannel)], tau, s.soundSpeed, toOrigin);
    return (toMic - toOrigin) * s.fs;
  }
  std::array<double, 4> d{};
  std::array<double, 4> g{};
  impl_->DelaysAt(static_cast<double>(impl_->next) / impl_->fs, d, g);
  return d[static_cast<std::size_t>(readerChannel)];
}

double TScene::SourcePolarDeg() const {
  if (impl_->pathMode) {
    double travel = 0.0;
    return impl_->PathTruth(impl_->next, travel).polarDeg;
  }
  return impl_->cfg.polarDeg;
}

double TScene::SourceDistanceM() const {
  if (impl_->pathMode) {
    double travel = 0.0;
    return impl_->PathTruth(impl_->next, travel).distanceM;
  }
  return impl_->cfg.distanceM;
}

std::string TScene::SetPathOffsetS(double offsetS) {
  // The offset is fixed once PrimePath has placed the emitted signal, so it can only change before
  // the first frame.
  assert(impl_->next == 0 && !impl_->pathPrimed);
  if (!std::isfinite(offsetS) || std::fabs(offsetS) > kMaxPathOffsetS) {
    return "the path's clock must lie within " + Num(kMaxPathOffsetS) + " s of the scene's (path offset " +
           Num(offsetS) + " s)";
  }
  impl_->cfg.pathOffsetS = offsetS;
  return {};
}

// NaN becomes 0, values beyond the 16-bit range saturate, and lround rounds halves away from zero
// (-0.5 gives -1).
std::int16_t ToInt16(double v) {
  if (std::isnan(v)) {
    return 0;
  }
  if (v >= 32767.0) {
    return 32767;
  }
  if (v <= -32768.0) {
    return -32768;
  }
  return static_cast<std::int16_t>(std::lround(v));
}

} // namespace sim
