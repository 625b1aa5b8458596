#pragma once
// The sounds the virtual array can place in its scene, as seen from the command line (`TSourceChoice`, parsed
// from "drone", "tone:HZ", ...) and as generators of the emitted signal at the array's sampling rate.
// Every generator yields a signal of unit RMS (nominally, over a few seconds); the scene scales it to its
// level. Generators are pure and single-threaded: the owner calls Generate in order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class ESourceKind { Drone, Tone, Noise, Silence, Wav, Multirotor };

// The keys of "multirotor:KEY=VALUE,...", each optional: a key left out is drawn from the scene's seed (the
// range drawn from in brackets), so "multirotor" alone is one random drone per seed.
//   rotors=3..8        number of rotors (3..8, mostly 4 or 6)
//   blades=2|3         blades per propeller (2 more often than 3)
//   rps=20..400        mean rotor speed, rev/s (60..250); the blade-pass frequency is blades x rps
//   spread=0..0.2      each rotor's own mean speed lies within rps x (1 +- spread) (0.005..0.04)
//   jitter=0..0.1      relative speed control jitter: each rotor's speed wanders on its own by this standard
//                      deviation with a time constant of 0.08..0.5 s, so the rotors' series beat (0.003..0.04)
//   poles=1..20        motor magnet pole pairs: motor lines at m x poles x rps for the first four m that land in
//                      1-9 kHz (4..14)
//   motor=-60..20      power of a rotor's motor lines over its blade-pass series, dB (-30..-6)
//   noise=-60..20      power of the broadband blade noise (500 Hz - 12 kHz, its envelope modulated at each
//                      rotor's blade pass) over the power of all tones, dB (-25..-3)
//   harmonics=1..60    blade-pass harmonics per rotor (6..30), fewer where they would pass 0.45 x sampling rate
//   tilt=-24..12       spectral tilt of the blade-pass series, dB/octave (-6..1), with a random +-4 dB per harmonic
struct TMultirotorKeys {
  std::optional<int> rotors;
  std::optional<int> blades;
  std::optional<double> rps;
  std::optional<double> spread;
  std::optional<double> jitter;
  std::optional<int> poles;
  std::optional<double> motorDb;
  std::optional<double> noiseDb;
  std::optional<int> harmonics;
  std::optional<double> tiltDbPerOctave;
};

// Empty when every given key lies in its range (above), else one line naming the key.
std::string CheckMultirotorKeys(const TMultirotorKeys &wanted);
// The lowest sampling rate the multirotor source renders at (room for the blade-pass series and its noise band).
inline constexpr double kMultirotorMinRateHz = 8000.0;

struct TSourceChoice {
  ESourceKind kind = ESourceKind::Drone;
  double toneHz = 1000.0;  // Tone: frequency, Hz
  double noiseLowHz = 0.0; // Noise: pass band, Hz; both 0 = white noise
  double noiseHighHz = 0.0;
  std::string wavPath;           // Wav: the recording (mono: placed at the source; four channels: as recorded)
  double rotorSpeedFactor = 1.0; // Drone: scales every rotor's speed (and so every tonal frequency)
  TMultirotorKeys multirotor;    // Multirotor: the keys given; the rest come from the seed
};

// A whole text as one finite decimal number ("12", "-3.5", "1e3"); false for anything else.
bool ParseDouble(std::string_view text, double &value);

// Accepted texts: "drone", "drone:FACTOR", "tone:HZ", "noise", "noise:LO-HI" (Hz), "silence", "wav:FILE",
// "multirotor", "multirotor:KEY=VALUE,..." (keys above; each at most once).
// Checks syntax and signs only; the scene checks values against its sampling rate.
bool ParseSourceChoice(std::string_view text, TSourceChoice &out, std::string &error);
std::string DescribeSource(const TSourceChoice &source);

// One source's emitted signal, sample after sample.
class TSourceGen {
public:
  virtual ~TSourceGen() = default;
  virtual void Generate(double *out, std::size_t n) = 0;
};

// Synthetic multirotor: four rotors, each with its own slowly wandering speed (about 85-115 rev/s times
// `speedFactor`), two blades, blade-pass harmonics shaped to put most tonal energy in 2-10 kHz, amplitude
// modulation once per revolution and slowly, and broadband noise 20 dB below the tones. Every random choice
// comes from `seed`.
std::unique_ptr<TSourceGen> MakeDroneSource(double sampleRateHz, double speedFactor, std::uint64_t seed);
std::unique_ptr<TSourceGen> MakeToneSource(double sampleRateHz, double frequencyHz);
// White Gaussian noise, or noise band-limited to [lowHz, highHz] by a linear-phase FIR when highHz > 0.
std::unique_ptr<TSourceGen> MakeNoiseSource(double sampleRateHz, double lowHz, double highHz, std::uint64_t seed);
std::unique_ptr<TSourceGen> MakeSilenceSource();
// Plays `samples` (already at the array's rate) in a loop, scaled to unit RMS; all-zero input stays zero.
std::unique_ptr<TSourceGen> MakeLoopSource(std::vector<double> samples);

// One rotor of a multirotor as rendered. Its rotation angle theta(t) integrates its instantaneous speed; every
// line is a sinusoid amplitude * sin(order * theta + phase), order counted in multiples of the rotation rate.
struct TMultirotorRotor {
  double meanRps = 100.0;   // mean rotation rate, rev/s
  double wanderTimeS = 0.2; // time constant of the speed jitter, s
  double startAngleRad = 0.0;
  // Blade-pass harmonic k + 1 (order (k + 1) x blades): peak amplitude, phase in radians.
  std::vector<double> harmonicAmp;
  std::vector<double> harmonicPhaseRad;
  // Motor line j (order (motorFirstMultiple + j) x poles): peak amplitude, phase in radians.
  int motorFirstMultiple = 1;
  std::vector<double> motorAmp;
  std::vector<double> motorPhaseRad;
  // Blade noise: white of RMS noiseRms (before the band filter, which keeps power), enveloped by
  // 1 + noiseDepth x cos(blades x theta + noisePhaseRad).
  double noiseRms = 0.0;
  double noiseDepth = 0.0; // 0..1
  double noisePhaseRad = 0.0;
};

// A multirotor's every parameter: the keys' values (given or drawn; units as in TMultirotorKeys, the rotor count is
// rotors.size()) and each rotor as rendered. The amplitudes are absolute: DrawMultirotorParams scales them so the
// signal has unit RMS.
struct TMultirotorParams {
  int blades = 2;
  double rps = 100.0;  // rev/s
  double spread = 0.0; // relative
  double jitter = 0.0; // relative standard deviation of each rotor's speed, 0 .. 0.1
  int poles = 7;       // pole pairs
  double motorDb = -20.0;
  double noiseDb = -10.0;
  int harmonics = 10; // asked for; a rotor may have fewer (harmonicAmp.size())
  double tiltDbPerOctave = 0.0;
  double noiseLowHz = 500.0; // blade noise band, Hz
  double noiseHighHz = 12000.0;
  std::vector<TMultirotorRotor> rotors;
};

// The multirotor that the keys `wanted` and `seed` make at `sampleRateHz` (>= kMultirotorMinRateHz; the request passes
// CheckMultirotorKeys): the truth behind MakeMultirotorSource's sound, for tests and training labels. Every value
// is drawn from its own stream, so giving a key does not change the values drawn for the others.
TMultirotorParams DrawMultirotorParams(const TMultirotorKeys &wanted, std::uint64_t seed, double sampleRateHz);
// Empty when `params` can be rendered at `sampleRateHz` (sizes match, values finite, every line below Nyquist
// even at the largest speed jitter), else one line.
std::string CheckMultirotorParams(const TMultirotorParams &params, double sampleRateHz);
// Renders `params` as given (not rescaled); `seed` drives the speed jitter and the blade noise. Throws
// std::invalid_argument with the text of CheckMultirotorParams when they cannot be rendered.
std::unique_ptr<TSourceGen> MakeMultirotorSource(double sampleRateHz, const TMultirotorParams &params,
                                                 std::uint64_t seed);

// Windowed-sinc band-pass FIR (lowHz may be 0 for a low-pass), Kaiser window, odd length `taps`.
std::vector<double> DesignBandPass(double sampleRateHz, double lowHz, double highHz, int taps);

} // namespace sim
