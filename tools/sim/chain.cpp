/*
 * Simulates the recording path of four-channel frames: biquad designers, a spectral tilt built
 * from shelves, distance-dependent air absorption as a gliding minimum-phase FIR, a
 * partitioned-FFT reverb tail, and the recording chain that adds wind, rumble and handling thumps
 * before filtering, gain and clipping. Chain settings are parsed from text (ParseChainRequest),
 * range-checked against the sampling rate (CheckChainRequest), then resolved, with random draws
 * where asked, into TChainParams (ResolveChain) that TRecordingChain turns into per-channel filter
 * states. Each kind of random draw uses its own seeded stream, so a seed repeats a run exactly.
 */
#include "tools/sim/chain.h"

#include "dsp/fourier.h"
#include "tools/sim/random.h"
#include "tools/sim/sources.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>
#include <utility>

namespace sim {

namespace {

constexpr double kPi = std::numbers::pi;
// Marks rumble and wind as off; the code compares against it exactly, never by range.
constexpr double kOffDb = -std::numeric_limits<double>::infinity();

// Random streams of the recording chain, apart from the scene's own (sources 1-3, background 50, sensor noise
// 100-103), so that switching the chain on never changes a number the rest of the scene draws.
constexpr std::uint64_t kStreamDraws = 700;
constexpr std::uint64_t kStreamRumble = 701;
constexpr std::uint64_t kStreamHandling = 702;
constexpr std::uint64_t kStreamGusts = 703;
// Channels 0 .. 3 draw their wind from streams 710 .. 713.
constexpr std::uint64_t kStreamWind = 710; // + channel

// Fixed shapes of the noises the chain adds.
constexpr double kRumbleLowHz = 20.0;      // high-pass: no DC offset
constexpr double kRumbleHighHz = 150.0;    // second-order low-pass: little left above 300 Hz
constexpr double kWindPoleHz = 80.0;       // wind noise falls 6 dB/octave above this ...
constexpr double kWindTopHz = 800.0;       // ... and 18 dB/octave above this
constexpr double kGustHz = 0.2;            // corner of the gust envelope's random walk
constexpr double kGustSigma = 0.8;         // standard deviation of the log envelope (about +-7 dB)
constexpr double kChainMinRateHz = 8000.0; // room below 0.45 fs for the fixed corners (wind 800 Hz, lowcut 500 Hz)

std::string Num(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// Divides by a0 so the denominator's leading coefficient is an implicit 1; the result holds b0,
// b1, b2, a1, a2 in that order.
TBiquadCoeffs Normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// Evaluates H at z = e^(jw) with w = 2 pi f / fs, z1 and z2 standing for z^-1 and z^-2; the
// low-pass below gives exactly 1 at f = 0.
double MagnitudeAt(const TBiquadCoeffs &c, double frequencyHz, double sampleRateHz) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * frequencyHz / sampleRateHz);
  const std::complex<double> z2 = z1 * z1;
  return std::abs((c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2));
}

// RMS of unit white noise through the cascade: the root of its impulse response's energy.
template <std::size_t N> double NoiseGain(std::array<TBiquad, N> filters, double sampleRateHz) {
  // The filters arrive as copies, so running the impulse (1, then zeros) through them leaves the
  // caller's states untouched.
  double energy = 0.0;
  double x = 1.0;
  const auto n = static_cast<std::int64_t>(2.0 * sampleRateHz); // 2 s: every corner here is 20 Hz or above
  for (std::int64_t i = 0; i < n; ++i) {
    double y = x;
    for (TBiquad &f : filters) {
      y = f.Process(y);
    }
    energy += y * y;
    x = 0.0;
  }
  return std::sqrt(energy);
}

bool InRange(double v, double lo, double hi) { return v >= lo && v <= hi; }

} // namespace

// Bilinear low-pass with quality q: its gain at DC is exactly 1, since the b's sum to 2 (1 - cos
// w0) and so do the a's.
TBiquadCoeffs LowPassCoeffs(double fs, double cornerHz, double q) {
  const double w0 = 2.0 * kPi * cornerHz / fs;
  const double cw = std::cos(w0);
  const double alpha = std::sin(w0) / (2.0 * q);
  return Normalised((1.0 - cw) / 2.0, 1.0 - cw, (1.0 - cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
}

// Mirror of the low-pass: the b's sum to 0 (no DC), and at Nyquist numerator and denominator both
// equal 2 (1 + cos w0), giving gain 1.
TBiquadCoeffs HighPassCoeffs(double fs, double cornerHz, double q) {
  const double w0 = 2.0 * kPi * cornerHz / fs;
  const double cw = std::cos(w0);
  const double alpha = std::sin(w0) / (2.0 * q);
  return Normalised((1.0 + cw) / 2.0, -(1.0 + cw), (1.0 + cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
}

// A = 10^(gainDb / 40), so the gain at centreHz is A^2 = 10^(gainDb / 20) while far from it the
// gain tends to 1; e.g. 6 dB peaks at about 2.
TBiquadCoeffs PeakingCoeffs(double fs, double centreHz, double gainDb, double q) {
  const double a = std::pow(10.0, gainDb / 40.0);
  const double w0 = 2.0 * kPi * centreHz / fs;
  const double cw = std::cos(w0);
  const double alpha = std::sin(w0) / (2.0 * q);
  return Normalised(1.0 + alpha * a, -2.0 * cw, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * cw, 1.0 - alpha / a);
}

// Prewarped first-order low-pass with a zero at Nyquist; b0 + b1 and 1 + a1 both equal 2t / (t +
// 1), so the DC gain is 1.
TBiquadCoeffs FirstOrderLowPassCoeffs(double fs, double cornerHz) {
  const double t = std::tan(kPi * cornerHz / fs);
  return {t / (t + 1.0), t / (t + 1.0), 0.0, (t - 1.0) / (t + 1.0), 0.0};
}

// Gain 1 at DC and tp / tz at Nyquist, so a zero above the pole cuts the top and a zero below it
// lifts the top.
TBiquadCoeffs FirstOrderShelfCoeffs(double fs, double zeroHz, double poleHz) {
  // s / w maps to (1 - 1/z) / ((1 + 1/z) tan(pi f / fs)) with both corners prewarped.
  const double tz = std::tan(kPi * zeroHz / fs);
  const double tp = std::tan(kPi * poleHz / fs);
  const double k = tp / tz / (tp + 1.0);
  return {k * (tz + 1.0), k * (tz - 1.0), 0.0, (tp - 1.0) / (tp + 1.0), 0.0};
}

// Each section spans kSectionOctaves with zero = pole x 10^(-dbPerOctave x kSectionOctaves / 20),
// so its top lies dbPerOctave x kSectionOctaves dB from its bottom; stacking them an octave step
// apart yields the slope. With zero tilt no section is built.
TTilt::TTilt(double fs, double dbPerOctave) {
  if (dbPerOctave == 0.0) {
    return;
  }
  const double top = std::min(kHighHz, 0.45 * fs);
  const double zeroOverPole = std::pow(10.0, -dbPerOctave * kSectionOctaves / 20.0);
  const double step = std::pow(2.0, kSectionOctaves);
  // Poles start at kLowHz and climb by 2^kSectionOctaves while both corners of the section stay at
  // or below top = min(kHighHz, 0.45 fs).
  for (double pole = kLowHz; std::max(pole, pole * zeroOverPole) <= top; pole *= step) {
    sections_.emplace_back(FirstOrderShelfCoeffs(fs, pole * zeroOverPole, pole));
  }
  double atPivot = 1.0;
  for (const TBiquad &s : sections_) {
    atPivot *= MagnitudeAt(s.Coeffs(), kPivotHz, fs);
  }
  // Scales the cascade to unit gain at kPivotHz, so the tilt turns the spectrum about that
  // frequency instead of changing the overall level there.
  gain_ = 1.0 / atPivot;
}

// Attenuation of sound in air, dB per metre at frequency f, for 20 C, 50 % relative humidity and
// reference pressure: a classical term plus oxygen and nitrogen relaxation terms with their own
// relaxation frequencies.
double AirAbsorptionDbPerM(double f) {
  constexpr double kT = 293.15;         // K, 20 C
  constexpr double kT0 = 293.15;        // reference temperature
  constexpr double kT01 = 273.16;       // triple-point isotherm
  constexpr double kRelHumidity = 50.0; // %
  // At the reference pressure pa / pr = 1, which drops out of every term.
  const double c = -6.8346 * std::pow(kT01 / kT, 1.261) + 4.6151;
  const double h = kRelHumidity * std::pow(10.0, c); // molar concentration of water vapour, %
  const double frO = 24.0 + 4.04e4 * h * (0.02 + h) / (0.391 + h);
  const double frN =
      std::pow(kT / kT0, -0.5) * (9.0 + 280.0 * h * std::exp(-4.170 * (std::pow(kT / kT0, -1.0 / 3.0) - 1.0)));
  const double f2 = f * f;
  return 8.686 * f2 *
         (1.84e-11 * std::sqrt(kT / kT0) +
          std::pow(kT / kT0, -2.5) * (0.01275 * std::exp(-2239.1 / kT) / (frO + f2 / frO) +
                                      0.1068 * std::exp(-3352.0 / kT) / (frN + f2 / frN)));
}

namespace {

// kLengthS seconds of taps, rounded up to a multiple of 32.
std::size_t AirTaps(double fs) {
  return 32 * static_cast<std::size_t>(std::ceil(TAirAbsorption::kLengthS * fs / 32.0));
}

} // namespace

// FFT plans, the attenuation per metre on the design grid, and the work buffer of the cepstral design.
struct TAirAbsorption::TDesigner {
  std::size_t size;
  dsp::fourier::fwd_complex<double> forward;
  dsp::fourier::inv_complex<double> inverse;
  std::vector<double> dbPerM; // bins 0 .. size / 2
  std::vector<std::complex<double>> work;

  // The FFT is the power of two at or above 8 x taps, so the cepstral design works on a grid much
  // longer than the filter; dbPerM[k] is the loss at k fs / size Hz, computed once per rate.
  TDesigner(double fs, std::size_t taps)
      : size(std::bit_ceil(8 * taps)), forward(static_cast<unsigned>(size)), inverse(static_cast<unsigned>(size)),
        dbPerM(size / 2 + 1), work(size) {
    for (std::size_t k = 0; k < dbPerM.size(); ++k) {
      dbPerM[k] = AirAbsorptionDbPerM(static_cast<double>(k) * fs / static_cast<double>(size));
    }
  }
};

// from_ is the filter in use and to_ the target of a glide; history_ holds twice the tap count for
// the mirrored delay line.
TAirAbsorption::TAirAbsorption(double sampleRateHz, double distanceM)
    : designer_(std::make_unique<TDesigner>(sampleRateHz, AirTaps(sampleRateHz))), from_(AirTaps(sampleRateHz)),
      to_(from_.size()), history_(2 * from_.size()) {
  Design(distanceM, from_);
}

TAirAbsorption::~TAirAbsorption() = default;
TAirAbsorption::TAirAbsorption(TAirAbsorption &&) noexcept = default;
TAirAbsorption &TAirAbsorption::operator=(TAirAbsorption &&) noexcept = default;

// Cepstral minimum-phase design: log-magnitude (per-bin loss capped at kMaxAttenuationDb), inverse
// FFT to the real cepstrum, fold to the causal half, forward FFT, exponentiate, inverse FFT, then
// keep the first taps.size() samples with the last eighth faded.
void TAirAbsorption::Design(double distanceM, std::vector<double> &taps) {
  const std::size_t n = designer_->size;
  const auto scale = static_cast<double>(n);
  constexpr double kNepersPerDb = std::numbers::ln10 / 20.0;
  auto &w = designer_->work;
  // Log-magnitude (nepers) on the whole circle, real and even.
  for (std::size_t k = 0; k <= n / 2; ++k) {
    const double db = std::min(designer_->dbPerM[k] * distanceM, kMaxAttenuationDb);
    w[k] = -db * kNepersPerDb;
  }
  for (std::size_t k = n / 2 + 1; k < n; ++k) {
    w[k] = w[n - k];
  }
  designer_->inverse.transform(w.data()); // real cepstrum x n
  // Folding the cepstrum onto its causal half gives the minimum-phase log-spectrum.
  w[0] = {w[0].real() / scale, 0.0};
  // Lags 1 .. n/2 - 1 are doubled and negative lags zeroed; lags 0 and n/2 are kept once, since
  // they have no mirror partner.
  for (std::size_t i = 1; i < n / 2; ++i) {
    w[i] = {2.0 * w[i].real() / scale, 0.0};
  }
  w[n / 2] = {w[n / 2].real() / scale, 0.0};
  for (std::size_t i = n / 2 + 1; i < n; ++i) {
    w[i] = 0.0;
  }
  designer_->forward.transform(w.data());
  // The folded cepstrum's transform is the complex log-spectrum; exp turns it into the
  // minimum-phase spectrum with the same magnitude.
  for (auto &v : w) {
    v = std::exp(v);
  }
  designer_->inverse.transform(w.data());
  // The response has all but died out by the last eighth; fading it (half a Hann window) keeps the cut clean.
  const std::size_t fade = taps.size() / 8;
  const std::size_t fadeFrom = taps.size() - fade;
  for (std::size_t i = 0; i < taps.size(); ++i) {
    double g = 1.0;
    if (i >= fadeFrom) {
      g = 0.5 + 0.5 * std::cos(kPi * static_cast<double>(i - fadeFrom + 1) / static_cast<double>(fade + 1));
    }
    // Division by scale undoes the unscaled inverse FFT.
    taps[i] = g * w[i].real() / scale;
  }
}

// Crossfades the taps to a new distance over `samples` samples. A running glide is frozen first:
// e.g. 25 of 100 samples done sets from_ = from_ + 0.25 (to_ - from_), so the output does not
// jump; samples <= 0 switches at once.
void TAirAbsorption::GlideTo(double distanceM, std::int64_t samples) {
  if (glideLength_ > 0) { // freeze where the running glide has got to
    const double t = static_cast<double>(glideDone_) / static_cast<double>(glideLength_);
    for (std::size_t i = 0; i < from_.size(); ++i) {
      from_[i] += t * (to_[i] - from_[i]);
    }
  }
  Design(distanceM, to_);
  if (samples <= 0) {
    std::swap(from_, to_);
    glideLength_ = 0;
  } else {
    glideLength_ = samples;
    glideDone_ = 0;
  }
}

// Dot product of the taps with the newest-first history starting at pos_; the mirror copy keeps
// all taps.size() reads inside history_.
double TAirAbsorption::Convolve(const std::vector<double> &taps) const {
  const double *x = &history_[pos_];
  double y = 0.0;
  for (std::size_t i = 0; i < taps.size(); ++i) {
    y += taps[i] * x[i];
  }
  return y;
}

double TAirAbsorption::Process(double x) {
  // Newest first: history_[pos_ + i] is the input i samples ago, contiguous thanks to the mirror copy.
  pos_ = (pos_ == 0 ? Taps() : pos_) - 1;
  history_[pos_] = x;
  history_[pos_ + Taps()] = x;
  if (glideLength_ == 0) {
    return Convolve(from_);
  }
  ++glideDone_;
  // t reaches exactly 1 on the glide's last sample; the swap then makes the target the current
  // filter.
  const double t = static_cast<double>(glideDone_) / static_cast<double>(glideLength_);
  const double y = (1.0 - t) * Convolve(from_) + t * Convolve(to_);
  if (glideDone_ >= glideLength_) {
    std::swap(from_, to_);
    glideLength_ = 0;
  }
  return y;
}

struct TReverbTail::TPlans {
  dsp::fourier::fwd_real<double> forward{static_cast<unsigned>(2 * kBlock)};
  dsp::fourier::inv_complex<double> inverse{static_cast<unsigned>(2 * kBlock)};
};

// The tail is Gaussian noise of length ceil(rt60S x fs) under an envelope of 1000^(-1/(rt60S fs))
// per sample, which is 1/1000 after rt60S seconds. It is cut into partitions_ blocks of kBlock,
// each zero-padded to 2 kBlock and stored as kBlock + 1 bins for uniformly partitioned
// convolution.
TReverbTail::TReverbTail(double fs, double rt60S, double drrDb, std::uint64_t seed, std::uint64_t stream)
    : plans_(std::make_unique<TPlans>()), in_(2 * kBlock), out_(kBlock), overlap_(kBlock), spectrum_(kBlock + 1),
      work_(2 * kBlock) {
  assert(rt60S > 0.0);
  const auto length = static_cast<std::size_t>(std::ceil(rt60S * fs));
  partitions_ = (length + kBlock - 1) / kBlock;
  // Amplitude falls 60 dB (a factor 1000) over rt60S; lag 0 of `tail` is kBlock samples after the direct sound.
  std::vector<double> tail(partitions_ * kBlock, 0.0);
  TRandom rng(seed, stream);
  const double perSample = std::pow(1000.0, -1.0 / (rt60S * fs));
  double envelope = 1.0;
  double energy = 0.0;
  for (std::size_t i = 0; i < length; ++i) {
    tail[i] = envelope * rng.Gaussian();
    energy += tail[i] * tail[i];
    envelope *= perSample;
  }
  // Tail energy drrDb below the direct sound's (unit gain); 1 / (2 kBlock) undoes the unscaled inverse FFT.
  const double scale = std::sqrt(std::pow(10.0, -drrDb / 10.0) / energy) / (2.0 * kBlock);
  tail_.resize(partitions_ * (kBlock + 1));
  std::vector<double> padded(2 * kBlock, 0.0);
  for (std::size_t p = 0; p < partitions_; ++p) {
    for (std::size_t i = 0; i < kBlock; ++i) {
      padded[i] = scale * tail[p * kBlock + i];
    }
    plans_->forward.transform(padded.data(), &tail_[p * (kBlock + 1)]);
  }
  // A ring of past input spectra, one slot per partition, zeroed so the first blocks convolve with
  // silence.
  inputs_.assign(partitions_ * (kBlock + 1), 0.0);
}

TReverbTail::~TReverbTail() = default;
TReverbTail::TReverbTail(TReverbTail &&) noexcept = default;
TReverbTail &TReverbTail::operator=(TReverbTail &&) noexcept = default;

// Transforms in_ into the newest ring slot, sums every partition's spectrum times its input's, and
// turns the sum back into kBlock output samples by overlap-add.
void TReverbTail::RunBlock() {
  constexpr std::size_t bins = kBlock + 1;
  // The ring runs backwards, so partition p meets the input block p blocks older at slot newest_ + p.
  newest_ = (newest_ == 0 ? partitions_ : newest_) - 1;
  plans_->forward.transform(in_.data(), &inputs_[newest_ * bins]);
  std::fill(spectrum_.begin(), spectrum_.end(), 0.0);
  // Written out on the real and imaginary parts: the operator* of std::complex checks every product for
  // infinities, which costs more than the product here, and every value is finite.
  auto *acc = reinterpret_cast<double *>(spectrum_.data());
  for (std::size_t p = 0; p < partitions_; ++p) {
    // E.g. 4 partitions with newest_ = 2: partition 0 uses slot 2 (newest input), 1 uses slot 3, 2
    // uses slot 0, 3 uses slot 1 (oldest).
    const std::size_t slot = (newest_ + p) % partitions_;
    const auto *x = reinterpret_cast<const double *>(&inputs_[slot * bins]);
    const auto *h = reinterpret_cast<const double *>(&tail_[p * bins]);
    for (std::size_t k = 0; k < 2 * bins; k += 2) {
      acc[k] += x[k] * h[k] - x[k + 1] * h[k + 1];
      acc[k + 1] += x[k] * h[k + 1] + x[k + 1] * h[k];
    }
  }
  // Every product's 2 kBlock outputs start at the next block: the first half is due now, the second next time.
  for (std::size_t k = 0; k < bins; ++k) {
    work_[k] = spectrum_[k];
  }
  // Bins 1 .. kBlock - 1 mirrored as conjugates make the spectrum Hermitian, so the complex
  // inverse comes out real.
  for (std::size_t k = 1; k < kBlock; ++k) {
    work_[2 * kBlock - k] = std::conj(spectrum_[k]);
  }
  plans_->inverse.transform(work_.data());
  // The first half plus the saved overlap is this block's output; the second half is kept for the
  // next call.
  for (std::size_t i = 0; i < kBlock; ++i) {
    out_[i] = work_[i].real() + overlap_[i];
    overlap_[i] = work_[kBlock + i].real();
  }
}

// True when no setting changes the signal: res counts as off if either its frequency or its gain
// is zero, and softClip, resQ and handlingDb have no effect on their own.
bool TChainParams::Identity() const {
  return tiltDbPerOctave == 0.0 && lowcutHz == 0.0 && highcutHz == 0.0 && (resHz == 0.0 || resDb == 0.0) &&
         gainDb == 0.0 && clipLevel == 0.0 && rumbleDb == kOffDb && windDb == kOffDb && handlingPerMin == 0.0;
}

// Accepts "off", or comma-separated items of "random" and KEY=VALUE, each at most once; `out` is
// written only on success. E.g. "random,gain=-3,clip=12000:soft" sets random, gainDb -3, clipLevel
// 12000 and softClip.
bool ParseChainRequest(std::string_view text, TChainRequest &out, std::string &error) {
  TChainRequest wanted;
  const auto fail = [&](const std::string &why) {
    error = "bad chain '" + std::string(text) + "': " + why;
    return false;
  };
  if (text == "off") {
    out = wanted;
    return true;
  }
  if (text.empty()) {
    return fail("expected off, random or KEY=VALUE,...");
  }
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    // An empty item, as in "gain=1,,x" or a trailing comma, has no '=' and fails.
    const std::string_view item = rest.substr(0, comma);
    if (item == "random") {
      if (wanted.random) {
        return fail("random given twice");
      }
      wanted.random = true;
    } else {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        return fail("'" + std::string(item) + "' is not KEY=VALUE");
      }
      const std::string_view key = item.substr(0, eq);
      const std::string_view value = item.substr(eq + 1);
      // VALUE split at ':' into up to three numbers (or the words off / soft where a key takes them).
      std::string_view parts[3];
      std::size_t count = 0;
      // Counts the ':'-separated fields; finding a fourth, as in "1:2:3:4", fails.
      for (std::string_view v = value;; ++count) {
        const auto colon = v.find(':');
        if (count == 3) {
          return fail(std::string(key) + " takes at most three fields");
        }
        parts[count] = v.substr(0, colon);
        if (colon == std::string_view::npos) {
          ++count;
          break;
        }
        v = v.substr(colon + 1);
      }
      // "off" counts only as the sole field.
      const bool off = count == 1 && parts[0] == "off";
      double a = 0.0;
      double b = 0.0;
      double c = 0.0;
      // False when field i is missing or is not a number.
      const auto number = [&](std::size_t i, double &v) { return i < count && ParseDouble(parts[i], v); };
      const std::uint32_t bit = key == "tilt"       ? kChainTilt
                                : key == "lowcut"   ? kChainLowcut
                                : key == "highcut"  ? kChainHighcut
                                : key == "res"      ? kChainRes
                                : key == "gain"     ? kChainGain
                                : key == "clip"     ? kChainClip
                                : key == "rumble"   ? kChainRumble
                                : key == "wind"     ? kChainWind
                                : key == "handling" ? kChainHandling
                                                    : 0U;
      if (bit == 0) {
        return fail("unknown key '" + std::string(key) +
                    "' (tilt, lowcut, highcut, res, gain, clip, rumble, wind, handling)");
      }
      if ((wanted.given & bit) != 0) {
        return fail(std::string(key) + " given twice");
      }
      wanted.given |= bit;
      TChainParams &p = wanted.values;
      bool ok = true;
      std::string expected;
      if (key == "tilt") {
        expected = "DB_PER_OCTAVE";
        ok = count == 1 && number(0, p.tiltDbPerOctave);
      } else if (key == "lowcut" || key == "highcut") {
        expected = "HZ or off";
        double &hz = key == "lowcut" ? p.lowcutHz : p.highcutHz;
        // "off" leaves the value untouched but still marks the key as given, so with random
        // ResolveChain copies that untouched value over its draw.
        ok = (off || (count == 1 && number(0, hz)));
      } else if (key == "res") {
        expected = "HZ:DB[:Q] or off";
        if (!off) {
          // Q is 2 when only HZ:DB is given.
          ok = (count == 2 || count == 3) && number(0, a) && number(1, b) && (count == 2 || number(2, c));
          p.resHz = a;
          p.resDb = b;
          p.resQ = count == 3 ? c : 2.0;
        }
      } else if (key == "gain") {
        expected = "DB";
        ok = count == 1 && number(0, p.gainDb);
      } else if (key == "clip") {
        expected = "LEVEL[:soft] or off";
        if (!off) {
          ok = (count == 1 || (count == 2 && parts[1] == "soft")) && number(0, p.clipLevel);
          // ok already demanded that a second field be "soft", so two fields mean soft clipping.
          p.softClip = count == 2;
        }
      } else if (key == "rumble" || key == "wind") {
        expected = "DB or off";
        double &db = key == "rumble" ? p.rumbleDb : p.windDb;
        ok = (off || (count == 1 && number(0, db)));
      } else if (key == "handling") {
        expected = "PER_MINUTE[:DB] or off";
        if (!off) {
          ok = (count == 1 || count == 2) && number(0, p.handlingPerMin) && (count == 1 || number(1, p.handlingDb));
        }
      }
      if (!ok) {
        return fail(std::string(key) + " expects " + expected);
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    rest = rest.substr(comma + 1);
  }
  out = wanted;
  return true;
}

// Empty when accepted. It checks wanted.values; the values ResolveChain draws for random all fall
// inside these same ranges.
std::string CheckChainRequest(const TChainRequest &wanted, double fs) {
  const TChainParams &p = wanted.values;
  // Written as a negation so a NaN rate is also refused.
  if (!wanted.Off() && !(fs >= kChainMinRateHz)) {
    return "the recording chain needs a sampling rate of at least " + Num(kChainMinRateHz) + " Hz";
  }
  // E.g. fs 24000 gives top 10800 Hz; at 48000 Hz and above it is 16000.
  const double top = std::min(16000.0, 0.45 * fs);
  if (!InRange(p.tiltDbPerOctave, -6.0, 3.0)) {
    return "chain tilt must lie in -6 .. 3 dB/octave";
  }
  if (p.lowcutHz != 0.0 && !InRange(p.lowcutHz, 20.0, 500.0)) {
    return "chain lowcut must lie in 20 .. 500 Hz";
  }
  if (p.highcutHz != 0.0 && !InRange(p.highcutHz, 4000.0, top)) {
    return "chain highcut must lie in 4000 .. " + Num(top) + " Hz (16000 and 0.45 x the sampling rate at most)";
  }
  if (p.resHz != 0.0 &&
      (!InRange(p.resHz, 100.0, top) || !InRange(p.resDb, -12.0, 12.0) || !InRange(p.resQ, 0.3, 10.0))) {
    return "chain res needs 100 .. " + Num(top) + " Hz, -12 .. 12 dB and Q 0.3 .. 10";
  }
  if (!InRange(p.gainDb, -20.0, 20.0)) {
    return "chain gain must lie in -20 .. 20 dB";
  }
  if (p.clipLevel != 0.0 && !InRange(p.clipLevel, 1000.0, 32767.0)) {
    return "chain clip level must lie in 1000 .. 32767";
  }
  if (p.rumbleDb != kOffDb && !InRange(p.rumbleDb, -60.0, 0.0)) {
    return "chain rumble must lie in -60 .. 0 dB";
  }
  if (p.windDb != kOffDb && !InRange(p.windDb, -60.0, 10.0)) {
    return "chain wind must lie in -60 .. 10 dB";
  }
  if (!InRange(p.handlingPerMin, 0.0, 60.0) || !InRange(p.handlingDb, -20.0, 20.0)) {
    return "chain handling needs 0 .. 60 thumps a minute at -20 .. 20 dB";
  }
  return {};
}

// Without random, the given values are returned as they are. With it, all settings are drawn in a
// fixed order from one stream, then each key given explicitly overwrites its draw.
TChainParams ResolveChain(const TChainRequest &wanted, double fs, std::uint64_t seed) {
  if (!wanted.random) {
    return wanted.values;
  }
  TRandom r(seed, kStreamDraws);
  // Uniform in the logarithm, so each octave between lo and hi is equally likely.
  const auto logUniform = [&](double lo, double hi) { return std::exp(r.Uniform(std::log(lo), std::log(hi))); };
  // Every value is drawn, kept or not, always in this order.
  TChainParams d;
  d.tiltDbPerOctave = r.Uniform(-6.0, 3.0);
  const bool lowcut = r.Chance(0.7);
  const double lowcutHz = logUniform(20.0, 500.0);
  d.lowcutHz = lowcut ? lowcutHz : 0.0;
  const double highTop = std::min(16000.0, 0.45 * fs);
  // Chance is drawn before the rate test and the frequency is always drawn: at fs 8000, highTop is
  // 3600, highcut stays off, but logUniform(4000, 4000) still consumes its draw so later draws
  // stay in step.
  const bool highcut = r.Chance(0.5) && highTop > 4000.0;
  const double highcutHz = logUniform(4000.0, std::max(4000.0, highTop));
  d.highcutHz = highcut ? highcutHz : 0.0;
  const double resTop = std::min(8000.0, 0.4 * fs);
  const bool res = r.Chance(0.5) && resTop > 2000.0;
  const double resHz = logUniform(2000.0, std::max(2000.0, resTop));
  const double resDb = r.Uniform(-6.0, 6.0);
  const double resQ = logUniform(1.0, 5.0);
  if (res) {
    d.resHz = resHz;
    d.resDb = resDb;
    d.resQ = resQ;
  }
  d.gainDb = r.Uniform(-10.0, 10.0);
  const bool clip = r.Chance(0.3);
  const double clipLevel = r.Uniform(8000.0, 32767.0);
  const bool soft = r.Chance(0.5);
  if (clip) {
    d.clipLevel = clipLevel;
    d.softClip = soft;
  }
  const bool rumble = r.Chance(0.3);
  const double rumbleDb = r.Uniform(-40.0, -15.0);
  if (rumble) {
    d.rumbleDb = rumbleDb;
  }
  const bool wind = r.Chance(0.3);
  const double windDb = r.Uniform(-30.0, -5.0);
  if (wind) {
    d.windDb = windDb;
  }
  const bool handling = r.Chance(0.2);
  const double perMin = r.Uniform(0.5, 6.0);
  const double handlingDb = r.Uniform(0.0, 12.0);
  if (handling) {
    d.handlingPerMin = perMin;
    d.handlingDb = handlingDb;
  }

  const TChainParams &g = wanted.values;
  const auto given = [&](EChainKey k) { return (wanted.given & k) != 0; };
  if (given(kChainTilt)) {
    d.tiltDbPerOctave = g.tiltDbPerOctave;
  }
  if (given(kChainLowcut)) {
    d.lowcutHz = g.lowcutHz;
  }
  if (given(kChainHighcut)) {
    d.highcutHz = g.highcutHz;
  }
  if (given(kChainRes)) {
    d.resHz = g.resHz;
    d.resDb = g.resDb;
    d.resQ = g.resQ;
  }
  if (given(kChainGain)) {
    d.gainDb = g.gainDb;
  }
  if (given(kChainClip)) {
    d.clipLevel = g.clipLevel;
    d.softClip = g.softClip;
  }
  if (given(kChainRumble)) {
    d.rumbleDb = g.rumbleDb;
  }
  if (given(kChainWind)) {
    d.windDb = g.windDb;
  }
  if (given(kChainHandling)) {
    d.handlingPerMin = g.handlingPerMin;
    d.handlingDb = g.handlingDb;
  }
  return d;
}

// Per-channel filters for the four channels of a frame, plus shared noise generators and their
// state.
struct TRecordingChain::TImpl {
  TChainParams p;
  double fs;
  std::vector<TTilt> tilt; // one per channel; empty without tilt
  bool resOn;
  bool highcutOn;
  bool lowcutOn;
  std::array<TBiquad, 4> res;
  std::array<TBiquad, 4> highcut;
  std::array<TBiquad, 4> lowcut;
  double gain;

  bool rumbleOn;
  double rumbleRms = 0.0; // scale of the filtered unit white noise that gives the rumble its level
  TRandom rumbleRng;
  std::array<TBiquad, 2> rumbleFilter;

  bool windOn;
  double windRms = 0.0; // as rumbleRms, before the gusts
  std::vector<TRandom> windRng;
  std::array<std::array<TBiquad, 2>, 4> windFilter;
  TRandom gustRng;
  double gust = 0.0;      // one-pole smoothed white noise, shared by the channels (one wind)
  double gustPole = 0.0;  // smoothing factor per sample
  double gustScale = 0.0; // 1 / the smoothed noise's standard deviation

  bool handlingOn;
  TRandom handlingRng;
  TBiquad thump; // damped resonator, retuned for each thump
  double thumpPeak = 0.0;
  double meanGapSamples = 0.0;
  std::int64_t nextThump = 0;
  // Also the time base of the thump schedule.
  std::int64_t n = 0; // frames processed

  // Noise levels are relative to sourceRms and set after filtering: rumbleDb -20 with sourceRms
  // 1000 gives a rumble RMS of 100 before gain, since rumbleRms divides by the filters' NoiseGain.
  TImpl(const TChainParams &params, double rate, double sourceRms, std::uint64_t seed)
      : p(params), fs(rate), resOn(p.resHz > 0.0 && p.resDb != 0.0), highcutOn(p.highcutHz > 0.0),
        lowcutOn(p.lowcutHz > 0.0), gain(std::pow(10.0, p.gainDb / 20.0)), rumbleOn(p.rumbleDb != kOffDb),
        rumbleRng(seed, kStreamRumble), windOn(p.windDb != kOffDb), gustRng(seed, kStreamGusts),
        handlingOn(p.handlingPerMin > 0.0), handlingRng(seed, kStreamHandling) {
    constexpr double kButterworthQ = std::numbers::sqrt2 / 2.0;
    if (p.tiltDbPerOctave != 0.0) {
      // Each channel gets its own copy, so the filter states stay apart.
      tilt.assign(4, TTilt(fs, p.tiltDbPerOctave));
    }
    for (std::size_t m = 0; m < 4; ++m) {
      if (resOn) {
        res[m] = TBiquad(PeakingCoeffs(fs, p.resHz, p.resDb, p.resQ));
      }
      if (highcutOn) {
        highcut[m] = TBiquad(LowPassCoeffs(fs, p.highcutHz, kButterworthQ));
      }
      if (lowcutOn) {
        lowcut[m] = TBiquad(HighPassCoeffs(fs, p.lowcutHz, kButterworthQ));
      }
    }
    // One rumble stream is added to all four channels alike.
    if (rumbleOn) {
      rumbleFilter = {TBiquad(HighPassCoeffs(fs, kRumbleLowHz, kButterworthQ)),
                      TBiquad(LowPassCoeffs(fs, kRumbleHighHz, kButterworthQ))};
      rumbleRms = sourceRms * std::pow(10.0, p.rumbleDb / 20.0) / NoiseGain(rumbleFilter, fs);
    }
    if (windOn) {
      const std::array<TBiquad, 2> shape = {TBiquad(FirstOrderLowPassCoeffs(fs, kWindPoleHz)),
                                            TBiquad(LowPassCoeffs(fs, kWindTopHz, kButterworthQ))};
      windRms = sourceRms * std::pow(10.0, p.windDb / 20.0) / NoiseGain(shape, fs);
      // Wind noise is independent per channel, while the gust envelope is shared.
      for (std::uint64_t m = 0; m < 4; ++m) {
        windRng.emplace_back(seed, kStreamWind + m);
        windFilter[m] = shape;
      }
      // y += a (x - y) on unit white noise has variance a / (2 - a); start from that stationary spread.
      gustPole = 1.0 - std::exp(-2.0 * kPi * kGustHz / fs);
      const double spread = std::sqrt(gustPole / (2.0 - gustPole));
      gustScale = 1.0 / spread;
      gust = spread * gustRng.Gaussian();
    }
    if (handlingOn) {
      thumpPeak = sourceRms * std::pow(10.0, p.handlingDb / 20.0);
      // E.g. 6 per minute at 48000 Hz gives a mean gap of 480000 samples, 10 s.
      meanGapSamples = 60.0 * fs / p.handlingPerMin;
      nextThump = NextGap();
    }
  }

  std::int64_t NextGap() {
    // Exponential gaps with mean meanGapSamples, kept at 1 or more so each thump falls on a later
    // frame, and at 1e15 at most so the cast stays in range.
    const double gap = -std::log(1.0 - handlingRng.Uniform()) * meanGapSamples; // exponential: Poisson arrivals
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(gap, 1e15)));
  }

  double Thump() {
    double kick = 0.0;
    // Exact equality works because n rises by one each frame and nextThump always lies ahead of
    // it.
    if (n == nextThump) {
      const double hz = handlingRng.Uniform(20.0, 80.0);
      const double decayS = handlingRng.Uniform(0.02, 0.08);
      const double amplitude = thumpPeak * handlingRng.Uniform(0.5, 1.0) * (handlingRng.Chance(0.5) ? 1.0 : -1.0);
      // E.g. decay 0.05 s at 48000 Hz: r = exp(-1/2400), about 0.999583, so the ring falls by 1/e
      // every 2400 samples.
      const double r = std::exp(-1.0 / (decayS * fs));
      const double w = 2.0 * kPi * hz / fs;
      // Impulse response r^n sin((n + 1) w) / sin w: a kick of amplitude sin w rings at about `amplitude`.
      thump.SetCoeffs({1.0, 0.0, 0.0, -2.0 * r * std::cos(w), r * r});
      kick = amplitude * std::sin(w);
      nextThump += NextGap();
    }
    // Between kicks the resonator keeps ringing on zero input.
    return thump.Process(kick);
  }

  void Process(std::array<double, 4> &frame) {
    double envelope = 0.0;
    if (windOn) {
      gust += gustPole * (gustRng.Gaussian() - gust);
      // exp(s u - s^2) of a unit normal u has mean square 1: the wind keeps its level on average.
      envelope = windRms * std::exp(kGustSigma * gust * gustScale - kGustSigma * kGustSigma);
    }
    const double thumpNow = handlingOn ? Thump() : 0.0;
    double rumbleNow = 0.0;
    if (rumbleOn) {
      rumbleNow = rumbleRms * rumbleFilter[1].Process(rumbleFilter[0].Process(rumbleRng.Gaussian()));
    }
    // Wind and the shared thump enter before tilt, resonance and cuts; rumble enters after the
    // filters, then gain, then clipping.
    for (std::size_t m = 0; m < 4; ++m) {
      double x = frame[m];
      if (windOn) {
        x += envelope * windFilter[m][1].Process(windFilter[m][0].Process(windRng[m].Gaussian()));
      }
      x += thumpNow;
      if (!tilt.empty()) {
        x = tilt[m].Process(x);
      }
      if (resOn) {
        x = res[m].Process(x);
      }
      if (highcutOn) {
        x = highcut[m].Process(x);
      }
      if (lowcutOn) {
        x = lowcut[m].Process(x);
      }
      x = gain * (x + rumbleNow);
      if (p.clipLevel > 0.0) {
        // Soft clipping approaches clipLevel smoothly: at level 10000 an input of 10000 comes out
        // near 7616.
        x = p.softClip ? p.clipLevel * std::tanh(x / p.clipLevel) : std::clamp(x, -p.clipLevel, p.clipLevel);
      }
      frame[m] = x;
    }
    ++n;
  }
};

TRecordingChain::TRecordingChain(const TChainParams &params, double sampleRateHz, double sourceRms, std::uint64_t seed)
    : impl_(std::make_unique<TImpl>(params, sampleRateHz, sourceRms, seed)) {}
TRecordingChain::~TRecordingChain() = default;
TRecordingChain::TRecordingChain(TRecordingChain &&) noexcept = default;
TRecordingChain &TRecordingChain::operator=(TRecordingChain &&) noexcept = default;

void TRecordingChain::Process(std::array<double, 4> &frame) { impl_->Process(frame); }

} // namespace sim
