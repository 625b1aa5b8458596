#pragma once
// The recording chain and the outdoor acoustics of the virtual array's scene, so that training can draw another
// microphone, recorder and place for every scene. Pure signal processing: value types built once from physical
// units (Hz, dB, metres, seconds), then a per-sample `Process` that neither allocates nor throws. The scene owns
// one of each it needs and calls them from its rendering thread (the sender thread, the trainer, a benchmark);
// none is thread-safe.
//
// Outdoor acoustics (between the source and the microphones):
//   TAirAbsorption  ISO 9613-1 absorption over a path's length, a minimum-phase FIR redesigned as the length
//                   changes (the taps glide, so the change makes no click);
//   TReverbTail     a short diffuse reverberation, an exponentially decaying noise tail per microphone,
//                   convolved by partitioned FFT.
// Recording chain (TRecordingChain, after the sensor noise, alike on all four channels): wind and handling at the
// capsules, the capsule's response (tilt, resonance, high-frequency roll-off), the recorder (high-pass, rumble,
// gain, clipping).

#include <array>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Coefficients of H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct TBiquadCoeffs {
  double b0 = 1.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;
};

// Second-order designs of the RBJ audio-EQ cookbook (bilinear transform, corner frequency prewarped), and the
// first-order sections the tilt is built from. Frequencies in Hz, 0 < f < fs / 2; q > 0.
TBiquadCoeffs LowPassCoeffs(double sampleRateHz, double cornerHz, double q);
TBiquadCoeffs HighPassCoeffs(double sampleRateHz, double cornerHz, double q);
TBiquadCoeffs PeakingCoeffs(double sampleRateHz, double centreHz, double gainDb, double q);
// One-pole low-pass: the analog 1 / (1 + s / wc).
TBiquadCoeffs FirstOrderLowPassCoeffs(double sampleRateHz, double cornerHz);
// First-order shelf: the analog (1 + s / wz) / (1 + s / wp), unit gain at DC and poleHz / zeroHz far above both.
TBiquadCoeffs FirstOrderShelfCoeffs(double sampleRateHz, double zeroHz, double poleHz);

// Transposed direct form II; the state survives a change of coefficients (the handling thumps retune a ringing
// resonator).
class TBiquad {
public:
  TBiquad() = default;
  explicit TBiquad(const TBiquadCoeffs &c) : c_(c) {}

  double Process(double x) {
    const double y = c_.b0 * x + s1_;
    s1_ = c_.b1 * x - c_.a1 * y + s2_;
    s2_ = c_.b2 * x - c_.a2 * y;
    return y;
  }
  void SetCoeffs(const TBiquadCoeffs &c) { c_ = c; }
  const TBiquadCoeffs &Coeffs() const { return c_; }

private:
  TBiquadCoeffs c_;
  double s1_ = 0.0;
  double s2_ = 0.0;
};

// A constant spectral slope in dB per octave between kLowHz and kHighHz (capped at 0.45 x the sampling rate),
// flat outside, 0 dB at kPivotHz: first-order shelves every half octave, each with its pole and zero
// 10^(-slope / 40) apart, so the steps add up to the slope with ripple below 0.1 dB.
class TTilt {
public:
  static constexpr double kLowHz = 100.0;
  static constexpr double kHighHz = 16000.0;
  static constexpr double kPivotHz = 1000.0;
  static constexpr double kSectionOctaves = 0.5;

  TTilt(double sampleRateHz, double dbPerOctave);
  double Process(double x) {
    x *= gain_;
    for (TBiquad &s : sections_) {
      x = s.Process(x);
    }
    return x;
  }

private:
  std::vector<TBiquad> sections_;
  double gain_ = 1.0; // puts kPivotHz at 0 dB
};

// Pure-tone attenuation coefficient of air, dB per metre, by ISO 9613-1 at 20 C, 50 % relative humidity and
// 101.325 kPa.
double AirAbsorptionDbPerM(double frequencyHz);

// Air absorption over a distance: a minimum-phase FIR of about kLengthS (Taps()) whose magnitude follows the
// ISO 9613-1 attenuation down to kMaxAttenuationDb (a floor that keeps the response short enough for its taps to
// hold it within 0.05 dB; what lies deeper is a few 16-bit steps at usual levels, far under the sensor noise),
// designed from its log-magnitude through the real cepstrum on a grid of 8 x Taps() or more points, the last eighth
// of the taps faded out. The FFT plans and work buffers are built once. Minimum phase keeps the filter's delay
// small (a linear-phase filter would put the sound late). GlideTo moves the taps linearly to another distance's
// over a number of samples: the output of a linear blend of two FIRs is the blend of their outputs, so a moving
// source changes colour without a click.
class TAirAbsorption {
public:
  static constexpr double kLengthS = 0.0068;
  static constexpr double kMaxAttenuationDb = 60.0;

  TAirAbsorption(double sampleRateHz, double distanceM);
  ~TAirAbsorption();
  TAirAbsorption(TAirAbsorption &&) noexcept;
  TAirAbsorption &operator=(TAirAbsorption &&) noexcept;

  // Taps of the filter: kLengthS at the sampling rate, rounded up to a multiple of 32.
  std::size_t Taps() const { return from_.size(); }
  // From the next sample on, the taps move from where they are now to those of `distanceM` in `samples` steps
  // (samples <= 0: at once). No allocation (the design reuses the buffers).
  void GlideTo(double distanceM, std::int64_t samples);
  double Process(double x);

private:
  struct TDesigner;
  void Design(double distanceM, std::vector<double> &taps);
  double Convolve(const std::vector<double> &taps) const;

  std::unique_ptr<TDesigner> designer_;
  std::vector<double> from_;    // taps at the start of the glide (or the steady taps)
  std::vector<double> to_;      // taps at its end
  std::vector<double> history_; // the last Taps() inputs, newest first, mirrored (2 x Taps())
  std::size_t pos_ = 0;
  std::int64_t glideDone_ = 0;   // samples of the glide behind us
  std::int64_t glideLength_ = 0; // 0: steady on from_
};

// Diffuse reverberation of one microphone: the input convolved with white Gaussian noise whose amplitude falls
// 60 dB over rt60S, starting kBlock samples after the direct sound (a pre-delay of 6.8 ms at 37.5 kHz that lets
// the convolution run on whole blocks of the past without adding latency), scaled so that the tail's energy is
// drrDb below the direct sound's. Uniformly partitioned overlap-add: after every kBlock inputs one forward FFT, a
// multiply-add of the stored input spectra with the tail's partitions and one inverse FFT.
class TReverbTail {
public:
  static constexpr std::size_t kBlock = 256;

  // rt60S > 0; `seed` and `stream` pick the noise (one stream per microphone keeps the tails independent).
  TReverbTail(double sampleRateHz, double rt60S, double drrDb, std::uint64_t seed, std::uint64_t stream);
  ~TReverbTail();
  TReverbTail(TReverbTail &&) noexcept;
  TReverbTail &operator=(TReverbTail &&) noexcept;

  // Takes the next input sample and returns the tail at this sample (the caller adds it to the direct sound).
  double Process(double x) {
    const double y = out_[pos_];
    in_[pos_] = x;
    if (++pos_ == kBlock) {
      RunBlock();
      pos_ = 0;
    }
    return y;
  }

private:
  struct TPlans;
  void RunBlock();

  std::unique_ptr<TPlans> plans_;
  std::size_t partitions_ = 0;
  std::vector<std::complex<double>> tail_;     // partitions_ x (kBlock + 1) spectra of the tail
  std::vector<std::complex<double>> inputs_;   // the last partitions_ input-block spectra, a ring
  std::size_t newest_ = 0;                     // ring slot of the newest input spectrum
  std::vector<double> in_;                     // current input block, zero-padded to 2 kBlock
  std::vector<double> out_;                    // tail of the current block
  std::vector<double> overlap_;                // second half of the last inverse transform
  std::vector<std::complex<double>> spectrum_; // kBlock + 1 bins of the next output's spectrum
  std::vector<std::complex<double>> work_;     // its 2 kBlock bins (Hermitian) for the inverse transform
  std::size_t pos_ = 0;
};

// The microphone and recorder response as numbers. Stages at their neutral values are skipped (Identity(): none
// at all, and the scene leaves its samples untouched).
struct TChainParams {
  double tiltDbPerOctave = 0.0; // around TTilt::kPivotHz
  double lowcutHz = 0.0;        // recorder's second-order high-pass corner; 0: none
  double highcutHz = 0.0;       // capsule's second-order low-pass roll-off; 0: none
  double resHz = 0.0;           // capsule resonance (peaking filter) centre; 0: none
  double resDb = 0.0;
  double resQ = 2.0;
  double gainDb = 0.0;    // recorder gain, before clipping
  double clipLevel = 0.0; // clipping level, 16-bit scale; 0: none
  bool softClip = false;  // level x tanh(x / level) instead of a hard limit
  // Added noises over the source level, dB; -infinity: none. Rumble (20-150 Hz) is alike on all channels; wind
  // noise is each capsule's own, in gusts common to all (one wind).
  double rumbleDb = -std::numeric_limits<double>::infinity();
  double windDb = -std::numeric_limits<double>::infinity();
  double handlingPerMin = 0.0; // mean handling thumps per minute (Poisson); 0: none
  double handlingDb = 6.0;     // a thump's peak over the source RMS (each drawn 0..-6 dB below that)

  bool Identity() const;
  bool operator==(const TChainParams &) const = default;
};

// What --chain asked for: keys given (`given`, bits of EChainKey) with their values in `values`; with `random` the
// keys not given are drawn from the scene's seed, else they stay neutral.
enum EChainKey : std::uint32_t {
  kChainTilt = 1,
  kChainLowcut = 2,
  kChainHighcut = 4,
  kChainRes = 8,
  kChainGain = 16,
  kChainClip = 32,
  kChainRumble = 64,
  kChainWind = 128,
  kChainHandling = 256,
};

struct TChainRequest {
  bool random = false;
  std::uint32_t given = 0;
  TChainParams values;

  bool Off() const { return !random && values.Identity(); }
};

// "off" | "random" | "random,KEY=VALUE,..." | "KEY=VALUE,...", each key at most once:
//   tilt=DB_PER_OCTAVE     -6 .. 3
//   lowcut=HZ|off          20 .. 500
//   highcut=HZ|off         4000 .. 16000 (and below 0.45 x the sampling rate, checked by CheckChainRequest)
//   res=HZ:DB[:Q]|off      100 .. 16000 Hz, -12 .. 12 dB, Q 0.3 .. 10 (default 2)
//   gain=DB                -20 .. 20
//   clip=LEVEL[:soft]|off  1000 .. 32767 (16-bit scale); hard unless :soft
//   rumble=DB|off          -60 .. 0, over the source level
//   wind=DB|off            -60 .. 10, over the source level
//   handling=PER_MIN[:DB]|off  0 .. 60 thumps a minute, peak -20 .. 20 dB over the source level (default 6)
// On failure `error` holds one line naming the bad item and `out` is unchanged.
bool ParseChainRequest(std::string_view text, TChainRequest &out, std::string &error);
// Empty when every given value lies in its range at this sampling rate, else one line.
std::string CheckChainRequest(const TChainRequest &wanted, double sampleRateHz);
// The chain to render: with `random`, every key is drawn in a fixed order from its own stream of `seed` (so a
// key given on the command line leaves the other draws as they were) and the given keys replace their draws:
//   tilt U(-6, 3); lowcut 70 %: log-U(20, 500); highcut 50 %: log-U(4000, min(16000, 0.45 fs));
//   res 50 %: log-U(2000, min(8000, 0.4 fs)) Hz, U(-6, 6) dB, Q log-U(1, 5); gain U(-10, 10);
//   clip 30 %: U(8000, 32767), soft half the time; rumble 30 %: U(-40, -15); wind 30 %: U(-30, -5);
//   handling 20 %: U(0.5, 6) a minute at U(0, 12) dB.
TChainParams ResolveChain(const TChainRequest &wanted, double sampleRateHz, std::uint64_t seed);

// The chain applied to the scene's four channels, sample frame by sample frame, in this order: wind and handling
// thumps added at the capsules, tilt, resonance, roll-off, the recorder's high-pass, rumble added, gain, clipping.
// Random numbers come from streams of `seed` of its own, never from those of the rest of the scene.
class TRecordingChain {
public:
  // sourceRms: the source level (16-bit scale) that rumble, wind and handling are relative to.
  TRecordingChain(const TChainParams &params, double sampleRateHz, double sourceRms, std::uint64_t seed);
  ~TRecordingChain();
  TRecordingChain(TRecordingChain &&) noexcept;
  TRecordingChain &operator=(TRecordingChain &&) noexcept;

  void Process(std::array<double, 4> &frame);

private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

} // namespace sim
