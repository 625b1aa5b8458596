#include "detection/gbt/mel_comb.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "detection/pvc2/pvc_geometry.h"
#include "dsp/multiversion.h"

namespace gbt {

namespace {

constexpr std::int32_t kFrameLen = 4096;
constexpr std::int32_t kFrameHop = 1024;
constexpr std::int32_t kMaxWindowFrames = 4096; // about 110 s at 37500 Hz: bounds the rings' memory
constexpr std::int32_t kMinRateHz = 8000;
constexpr std::int32_t kMaxRateHz = 96000; // the lowest mel band (about 125 Hz wide) keeps at least two bins
constexpr double kTopBandHz = 12000.0;

constexpr std::int32_t kMelBands = 40;
// Floor added to every power (|unscaled DFT|^2 of Hann-windowed 16-bit samples) before a logarithm, so that
// digital silence stays finite. The quantisation noise of 16-bit samples alone gives about 128 per bin
// (4096 * 3/8 / 12), 50 dB above it.
constexpr double kPowerFloor = 1e-3;
// Samples beyond the 16-bit range by far are clipped here, so that no power overflows to inf.
constexpr double kMaxSample = 1048576.0;

constexpr std::int32_t kMedianHalf = 15; // bins each side of the whitening median
constexpr double kWhiteLoHz = 50.0;
constexpr double kCombLoHz = 50.0;
constexpr double kCombHiHz = 1000.0;
constexpr double kCombPerOctave = 24.0;
constexpr std::int32_t kMaxHarmonics = 30;
// Tooth h weighs kToothDecay^(h - 1): a plain mean scores the subharmonic f0 / 2 as high as f0 itself whenever
// the series has fewer harmonics than the comb has teeth (its even teeth hit what the odd teeth of f0 miss);
// weighting the low teeth more puts the true fundamental first (the subharmonic summation of pitch trackers).
constexpr double kToothDecay = 0.84;
constexpr double kSeriesMinDb = 3.0;
constexpr std::int32_t kMaxMultiple = 8; // multiples and submultiples 2 .. 8 of a series are the same series
constexpr double kPeakMinDb = 6.0;
constexpr double kPeakBandHz[4] = {50.0, 500.0, 2000.0, 6000.0};
constexpr double kCepsLoS = 0.001; // quefrencies searched, seconds
constexpr double kCepsHiS = 0.020;

// Window-level measures of how the sound moves and what its lines look like.
constexpr std::int32_t kBroadBands = 4; // the mel bands in four groups of ten: levels whose fluctuation is read
constexpr double kModLoHz = 2.0;        // envelope modulation searched (beating of rotors at close speeds), Hz
constexpr double kModHiHz = 18.0;
constexpr double kTonalLoHz = 1000.0; // lines beyond the main series (motor whine) are counted here
constexpr double kTonalHiHz = 6000.0;
// Motor lines of small drones reach up to 9 kHz; counted apart from those below kTonalHiHz.
constexpr double kHighTonalHiHz = 10000.0;
// A line of the window's mean whitened spectrum: averaging 50-odd frames narrows the noise's spread of a few dB to
// well under one, so 3 dB is far outside it.
constexpr double kTonalMinDb = 3.0;
constexpr std::int32_t kShapeHarmonics = 12;
constexpr double kShapeHiHz = 6000.0;

// Fixed point of the spectra kept in the window rings: steps per dB.
constexpr double kRingStepsPerDb = 1048576.0;

// "\"key\" value", appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
std::string Key(const char *key, std::int64_t value) {
  std::string s = "\"";
  s += key;
  s += "\" ";
  s += std::to_string(value);
  return s;
}

double Mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double MelToHz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// 10 log10(power + kPowerFloor), to within 1e-9 dB, for any power >= 0 up to the largest a frame can hold
// (below 2^70). Two thousand bins a frame go through it, and a library logarithm per bin costs as much as the
// frame's transform; this one is plain arithmetic that the compiler runs on vectors. x = 2^k m with m in
// [sqrt(1/2), sqrt(2)); ln m = 2 atanh(t) with t = (m - 1) / (m + 1), |t| < 0.172, summed to t^11 (the next term
// is below 2e-11).
inline double Db(double power) {
  const double x = power + kPowerFloor;
  constexpr std::uint64_t kOne = 0x3ff0000000000000ULL;      // 1.0
  constexpr std::uint64_t kSqrtHalf = 0x3fe6a09e667f3bcdULL; // sqrt(1/2)
  constexpr std::uint64_t kMagic = 0x4330000000000000ULL;    // 2^52: its low bits take a small integer exactly
  const auto bits = std::bit_cast<std::uint64_t>(x);
  // Biased exponent of x / sqrt(1/2), so that the mantissa left lies in [sqrt(1/2), sqrt(2)). x >= 1e-3 > 0
  // keeps every step in unsigned range with logical shifts only (no 64-bit arithmetic shift before AVX-512).
  const std::uint64_t biased = (bits + (kOne - kSqrtHalf)) >> 52;
  const double m = std::bit_cast<double>(bits - (biased << 52) + kOne);
  const double k = std::bit_cast<double>(biased | kMagic) - (4503599627370496.0 + 1023.0);
  const double t = (m - 1.0) / (m + 1.0);
  const double t2 = t * t;
  const double series = t * (1.0 + t2 * (1.0 / 3 + t2 * (1.0 / 5 + t2 * (1.0 / 7 + t2 * (1.0 / 9 + t2 * (1.0 / 11))))));
  constexpr double kDbPerOctave = 3.0102999566398119521; // 10 log10(2)
  constexpr double kDbPerNeper2 = 8.6858896380650365530; // 20 / ln(10): dB of 2 atanh(t)
  return k * kDbPerOctave + kDbPerNeper2 * series;
}

// The per-bin loops of a frame, cloned for AVX2 where the CPU has it (the logarithm above is all vector work).

// power[k] = |spectrum[k]|^2 and db[k] = Db(power[k]) for k < n.
ORMELIN_WIDE_VECTORS void PowerDb(const std::complex<double> *spectrum, double *power, double *db, std::int32_t n) {
  const double *z = reinterpret_cast<const double *>(spectrum);
  for (std::int32_t k = 0; k < n; ++k) {
    const double p = z[2 * k] * z[2 * k] + z[2 * k + 1] * z[2 * k + 1];
    power[k] = p;
    db[k] = Db(p);
  }
}

// white[i] = db[i] - Db(median[i].real()) for i < n.
ORMELIN_WIDE_VECTORS void Whiten(const double *db, const std::complex<double> *median, double *white, std::int32_t n) {
  const double *z = reinterpret_cast<const double *>(median);
  for (std::int32_t i = 0; i < n; ++i) {
    white[i] = db[i] - Db(z[2 * i]);
  }
}

// Puts values v[0 .. n) into a ring slot in fixed point and moves the running sums by the change. The sums are
// doubles holding whole step counts below 2^53, so every add and subtract is exact. The values are bounded by
// the clipped samples and the floor (powers span -30 .. 193 dB, whitened levels less than +-224 dB), so the step
// counts stay below 2^28.
ORMELIN_WIDE_VECTORS void RingPut(const double *__restrict v, std::int32_t *__restrict slot, double *__restrict sum,
                                  std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i) {
    const auto q = static_cast<std::int32_t>(v[i] * kRingStepsPerDb);
    sum[i] += static_cast<double>(q) - static_cast<double>(slot[i]);
    slot[i] = q;
  }
}

// frame[i] = samples[i] * window[i] for i < n.
ORMELIN_WIDE_VECTORS void Windowed(const double *__restrict samples, const double *__restrict window,
                                   double *__restrict frame, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    frame[i] = samples[i] * window[i];
  }
}

// Sum of w[i] p[i] over i < n in four interleaved partial sums: a single chain of adds would wait on each one's
// latency.
double Dot(const double *w, const double *p, std::int32_t n) {
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  std::int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::int32_t j = 0; j < 4; ++j) {
      acc[j] += w[i + j] * p[i + j];
    }
  }
  for (; i < n; ++i) {
    acc[i & 3] += w[i] * p[i];
  }
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// Over bins lo .. hi: the sums of db[k], of (power[k] + floor) and of k (power[k] + floor), each in four partial
// sums as in Dot.
ORMELIN_WIDE_VECTORS void BandSums(const double *power, const double *db, std::int32_t lo, std::int32_t hi,
                                   double &sumDb, double &sumP, double &sumKP) {
  double d[4] = {0.0, 0.0, 0.0, 0.0};
  double p[4] = {0.0, 0.0, 0.0, 0.0};
  double kp[4] = {0.0, 0.0, 0.0, 0.0};
  std::int32_t k = lo;
  for (; k + 3 <= hi; k += 4) {
    for (std::int32_t j = 0; j < 4; ++j) {
      const double v = power[k + j] + kPowerFloor;
      d[j] += db[k + j];
      p[j] += v;
      kp[j] += (k + j) * v;
    }
  }
  for (; k <= hi; ++k) {
    const double v = power[k] + kPowerFloor;
    d[0] += db[k];
    p[0] += v;
    kp[0] += k * v;
  }
  sumDb = (d[0] + d[1]) + (d[2] + d[3]);
  sumP = (p[0] + p[1]) + (p[2] + p[3]);
  sumKP = (kp[0] + kp[1]) + (kp[2] + kp[3]);
}

// to[i] = x[i] with non-finite samples as 0 and the others clipped to +-kMaxSample, for i < n.
ORMELIN_WIDE_VECTORS void Sanitize(const double *__restrict x, double *__restrict to, std::size_t n) {
  constexpr double kLargest = 1.7976931348623157e308;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i];
    const double a = std::abs(v);
    to[i] = a <= kMaxSample ? v : (a <= kLargest ? (v < 0.0 ? -kMaxSample : kMaxSample) : 0.0);
  }
}

// Sum of v[i] over i < n, in four partial sums as in Dot.
double Sum(const double *v, std::int32_t n) {
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  std::int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::int32_t j = 0; j < 4; ++j) {
      acc[j] += v[i + j];
    }
  }
  for (; i < n; ++i) {
    acc[0] += v[i];
  }
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// Sum of w[t] v[at[t]] over t < n, in four partial sums as in Dot.
double GatherDot(const double *w, const std::int32_t *at, const double *v, std::int32_t n) {
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  std::int32_t t = 0;
  for (; t + 4 <= n; t += 4) {
    for (std::int32_t j = 0; j < 4; ++j) {
      acc[j] += w[t + j] * v[at[t + j]];
    }
  }
  for (; t < n; ++t) {
    acc[t & 3] += w[t] * v[at[t]];
  }
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// Whitened peaks (local maxima above kPeakMinDb) of bins lo .. hi - 1, as 1 or 0 in now[], and held[] = 1 for a
// peak with one in prev[] within a bin. Branch-free: whether a bin is a peak is as good as random.
ORMELIN_WIDE_VECTORS void MarkPeaks(const double *__restrict white, const double *__restrict prev,
                                    double *__restrict now, double *__restrict held, std::int32_t lo, std::int32_t hi) {
  for (std::int32_t i = lo; i < hi; ++i) {
    const double v = white[i];
    const double peak = (v > kPeakMinDb) & (v > white[i - 1]) & (v >= white[i + 1]) ? 1.0 : 0.0;
    now[i] = peak;
    held[i] = peak * std::max(prev[i], std::max(prev[i - 1], prev[i + 1]));
  }
}

// (p[k], 0) for k = from .. from + n - 1 into z[0 .. n), p[-k] standing for p[k] (the spectrum of real samples is
// even).
ORMELIN_WIDE_VECTORS void MirrorComplex(const double *p, std::int32_t from, std::complex<double> *z, std::int32_t n) {
  double *out = reinterpret_cast<double *>(z);
  std::int32_t j = 0;
  for (; j < n && from + j < 0; ++j) {
    out[2 * j] = p[-(from + j)];
    out[2 * j + 1] = 0.0;
  }
  for (; j < n; ++j) {
    out[2 * j] = p[from + j];
    out[2 * j + 1] = 0.0;
  }
}

// tooth[i] = the largest of white[i - 1 .. i + 1], for 0 < i < n - 1.
ORMELIN_WIDE_VECTORS void Teeth(const double *__restrict white, double *__restrict tooth, std::int32_t n) {
  for (std::int32_t i = 1; i + 1 < n; ++i) {
    const double a = white[i - 1] > white[i] ? white[i - 1] : white[i];
    tooth[i] = a > white[i + 1] ? a : white[i + 1];
  }
}

TMelCombSettings CheckedSettings(const detection::TDetectConfig &c) {
  TMelCombSettings s;
  const std::string why = DeriveMelCombSettings(c, s);
  if (!why.empty()) {
    throw std::invalid_argument(why);
  }
  return s;
}

std::vector<std::string> MakeNames() {
  std::vector<std::string> n;
  char buf[32];
  for (const char *kind : {"mel_mean_", "mel_std_"}) {
    for (std::int32_t m = 0; m < kMelBands; ++m) {
      std::snprintf(buf, sizeof buf, "%s%02d", kind, static_cast<int>(m));
      n.emplace_back(buf);
    }
  }
  for (const char *name :
       {"level_std",     "comb_mean",   "comb_max",  "comb_std", "f0_std_oct",   "f0_stable",      "comb_win",
        "comb_win_f0",   "series_mean", "ceps_peak", "ceps_f0",  "peaks_50_500", "peaks_500_2000", "peaks_2000_6000",
        "peaks_6000_hi", "persistence", "flatness",  "centroid", "level_rough",  "rough_b0",       "rough_b1",
        "rough_b2",      "rough_b3",    "flux",      "am_peak",  "am_peak_hz",   "f0_jitter",      "series_win",
        "series2_win",   "tonal_count", "tonal_max", "hnr_win",  "harm_tilt",    "slope"}) {
    n.emplace_back(name);
  }
  for (std::int32_t m = 0; m < kMelBands; ++m) {
    std::snprintf(buf, sizeof buf, "mel_flat_%02d", static_cast<int>(m));
    n.emplace_back(buf);
  }
  for (const char *name : {"tonal_hi_count", "tonal_hi_max"}) {
    n.emplace_back(name);
  }
  return n;
}

} // namespace

std::string DeriveMelCombSettings(const detection::TDetectConfig &c, TMelCombSettings &s) {
  s = TMelCombSettings();
  pvc2::TPvcGeometry g;
  const std::string why = pvc2::DeriveGeometry(c, g);
  if (!why.empty()) {
    return why;
  }
  if (c.F_Smp < kMinRateHz || c.F_Smp > kMaxRateHz) {
    return Key("F_Smp", c.F_Smp) + " must be " + std::to_string(kMinRateHz) + " .. " + std::to_string(kMaxRateHz) +
           " Hz for the tree features";
  }
  if (c.KK < 1) {
    return Key("KK", c.KK) + " must be >= 1";
  }
  if (c.NN < 1) {
    return Key("NN", c.NN) + " must be >= 1";
  }
  // The histogram classifier scores first after NN x KK feature vectors, one every hop after the first frame.
  const std::int64_t vectors = static_cast<std::int64_t>(c.NN) * c.KK;
  const std::int64_t longest = kFrameLen + static_cast<std::int64_t>(kMaxWindowFrames - 1) * kFrameHop;
  if (vectors - 1 > (longest - g.NFFT) / g.Hop) {
    return Key("NN", c.NN) + " with \"KK\" " + std::to_string(c.KK) + " makes a window longer than the " +
           std::to_string(longest) + " samples the tree features keep";
  }
  const std::int64_t first = g.NFFT + (vectors - 1) * g.Hop;
  if (first < kFrameLen + kFrameHop) {
    return Key("NN", c.NN) + " with \"KK\" " + std::to_string(c.KK) + " scores first after " + std::to_string(first) +
           " samples; the tree features need at least " + std::to_string(kFrameLen + kFrameHop) + " (two frames of " +
           std::to_string(kFrameLen) + ")";
  }
  s.sampleRateHz = c.F_Smp;
  s.frameLen = kFrameLen;
  s.frameHop = kFrameHop;
  s.firstScoreAt = first;
  s.scoreEvery = static_cast<std::int32_t>(static_cast<std::int64_t>(c.KK) * g.Hop);
  s.windowFrames = static_cast<std::int32_t>((first - kFrameLen) / kFrameHop + 1);
  s.bandLoHz = 100.0;
  s.bandHiHz = std::min(kTopBandHz, 0.45 * c.F_Smp);
  return "";
}

std::size_t TMelCombFeatures::FeatureCount() { return FeatureNames().size(); }

const std::vector<std::string> &TMelCombFeatures::FeatureNames() {
  static const std::vector<std::string> names = MakeNames();
  return names;
}

TMelCombFeatures::TMelCombFeatures(const detection::TDetectConfig &c)
    : s_(CheckedSettings(c)), row_(FeatureCount(), 0.0F), half_(s_.frameLen / 2), binHz_(s_.sampleRateHz / s_.frameLen),
      flatLo_(static_cast<std::int32_t>(std::ceil(s_.bandLoHz / binHz_))),
      flatHi_(static_cast<std::int32_t>(std::floor(s_.bandHiHz / binHz_))),
      wLo_(std::max(1, static_cast<std::int32_t>(std::floor(kWhiteLoHz / binHz_)) - 1)), wHi_(flatHi_ + 1),
      nWhite_(wHi_ - wLo_ + 1), cepsLo_(static_cast<std::int32_t>(std::ceil(kCepsLoS * s_.sampleRateHz))),
      cepsHi_(static_cast<std::int32_t>(std::floor(kCepsHiS * s_.sampleRateHz))),
      samples_(static_cast<std::size_t>(s_.frameLen), 0.0), nextFrameAt_(s_.frameLen), nextRowAt_(s_.firstScoreAt),
      plan_(static_cast<unsigned>(s_.frameLen)), window_(static_cast<std::size_t>(s_.frameLen)),
      frame_(static_cast<std::size_t>(s_.frameLen)), spectrum_(static_cast<std::size_t>(half_ + 1)),
      power_(static_cast<std::size_t>(half_ + 1)), logPower_(static_cast<std::size_t>(half_ + 1)), mel_(kMelBands),
      median_(kMedianHalf, kMedianHalf + nWhite_), medianIn_(static_cast<std::size_t>(2 * kMedianHalf + nWhite_)),
      white_(static_cast<std::size_t>(nWhite_)), tooth_(static_cast<std::size_t>(nWhite_)),
      peakNow_(static_cast<std::size_t>(nWhite_)), peakPrev_(static_cast<std::size_t>(nWhite_)),
      peakHeld_(static_cast<std::size_t>(nWhite_)), melRing_(static_cast<std::size_t>(s_.windowFrames) * kMelBands),
      scalarRing_(static_cast<std::size_t>(s_.windowFrames)),
      logRing_(static_cast<std::size_t>(s_.windowFrames) * (half_ + 1)),
      whiteRing_(static_cast<std::size_t>(s_.windowFrames) * nWhite_), logSum_(static_cast<std::size_t>(half_ + 1)),
      whiteSum_(static_cast<std::size_t>(nWhite_)), meanWhite_(static_cast<std::size_t>(nWhite_)),
      ceps_(static_cast<std::size_t>(half_ + 1)), f0Scratch_(static_cast<std::size_t>(s_.windowFrames)),
      broad_(static_cast<std::size_t>(kBroadBands) * s_.windowFrames), slopeX_(kMelBands) {
  // The median reads kMedianHalf bins beyond the top of the whitened spectrum; 0.45 F_Smp leaves 200 spare.
  assert(wHi_ + kMedianHalf <= half_ && cepsHi_ <= half_);
  for (std::int32_t i = 0; i < s_.frameLen; ++i) {
    window_[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / s_.frameLen); // periodic Hann
  }

  // Triangular mel bands on kMelBands + 2 edges equally spaced in mel: band m rises from edge m to edge m + 1
  // and falls to edge m + 2. Only the bins of positive weight are kept.
  const double melLo = Mel(s_.bandLoHz);
  const double melStep = (Mel(s_.bandHiHz) - melLo) / (kMelBands + 1);
  for (std::int32_t m = 0; m < kMelBands; ++m) {
    const double lo = MelToHz(melLo + m * melStep);
    const double ctr = MelToHz(melLo + (m + 1) * melStep);
    const double hi = MelToHz(melLo + (m + 2) * melStep);
    melStart_.push_back(static_cast<std::int32_t>(melWeights_.size()));
    std::int32_t first = -1;
    for (auto k = static_cast<std::int32_t>(std::floor(lo / binHz_)); k <= half_ && k * binHz_ < hi; ++k) {
      const double f = k * binHz_;
      const double w = f <= ctr ? (f - lo) / (ctr - lo) : (hi - f) / (hi - ctr);
      if (w <= 0.0) {
        continue;
      }
      if (first < 0) {
        first = k;
      }
      // Bins between positive weights are positive too: the kept bins are contiguous.
      melWeights_.push_back(w);
    }
    assert(first > 0);
    melFirst_.push_back(first);
  }
  melStart_.push_back(static_cast<std::int32_t>(melWeights_.size()));

  // Peak-count bands as offsets into the whitened spectrum, the last one up to bandHiHz.
  for (std::int32_t b = 0; b < 4; ++b) {
    const auto k = static_cast<std::int32_t>(std::ceil(kPeakBandHz[b] / binHz_));
    bandEdge_[b] = std::min(k, flatHi_ + 1) - wLo_;
  }
  bandEdge_[4] = flatHi_ + 1 - wLo_;

  // Comb candidates on the 1/24-octave grid, and per candidate its teeth: the bin nearest h f0 and the weight.
  combStart_.push_back(0);
  for (std::int32_t i = 0;; ++i) {
    const double f0 = kCombLoHz * std::exp2(i / kCombPerOctave);
    if (f0 > kCombHiHz * (1.0 + 1e-12)) {
      break;
    }
    candLog2_.push_back(std::log2(f0));
    double total = 0.0;
    const std::size_t from = combWeight_.size();
    for (std::int32_t h = 1; h <= kMaxHarmonics && h * f0 <= s_.bandHiHz; ++h) {
      const auto k = static_cast<std::int32_t>(std::lround(h * f0 / binHz_));
      combTooth_.push_back(std::clamp(k, wLo_, wHi_) - wLo_);
      combWeight_.push_back(std::pow(kToothDecay, h - 1));
      total += combWeight_.back();
    }
    for (std::size_t t = from; t < combWeight_.size(); ++t) {
      combWeight_[t] /= total;
    }
    combStart_.push_back(static_cast<std::int32_t>(combTooth_.size()));
  }
  comb_.assign(candLog2_.size(), 0.0);

  // Envelope modulation: DFT bins of the window's frame sequence (frame rate F_Smp / hop) within kModLoHz ..
  // kModHiHz, below the sequence's Nyquist.
  const std::int32_t nF = s_.windowFrames;
  const double modStepHz = s_.sampleRateHz / s_.frameHop / nF;
  modFirst_ = std::max(1, static_cast<std::int32_t>(std::ceil(kModLoHz / modStepHz)));
  const std::int32_t modLast = std::min(nF / 2, static_cast<std::int32_t>(std::floor(kModHiHz / modStepHz)));
  modBins_ = std::max(0, modLast - modFirst_ + 1);
  modCos_.resize(static_cast<std::size_t>(modBins_) * nF);
  modSin_.resize(modCos_.size());
  for (std::int32_t b = 0; b < modBins_; ++b) {
    for (std::int32_t f = 0; f < nF; ++f) {
      const double a =
          2.0 * std::numbers::pi * static_cast<double>((static_cast<std::int64_t>(modFirst_ + b) * f) % nF) / nF;
      modCos_[static_cast<std::size_t>(b) * nF + f] = std::cos(a);
      modSin_[static_cast<std::size_t>(b) * nF + f] = std::sin(a);
    }
  }
  tonalLo_ = std::max(static_cast<std::int32_t>(std::ceil(kTonalLoHz / binHz_)), wLo_ + 1) - wLo_;
  tonalHi_ = std::max(tonalLo_, std::min(static_cast<std::int32_t>(std::floor(kTonalHiHz / binHz_)), flatHi_) - wLo_);
  // The high band stops one bin short of the whitened spectrum's top, whose right neighbour a peak test reads.
  tonalHighHi_ =
      std::max(tonalHi_, std::min(static_cast<std::int32_t>(std::floor(kHighTonalHiHz / binHz_)), flatHi_) - wLo_);

  // Spectral slope: regression of the mel levels on log2 of the band centres.
  double meanX = 0.0;
  for (std::int32_t m = 0; m < kMelBands; ++m) {
    slopeX_[m] = std::log2(MelToHz(melLo + (m + 1) * melStep));
    meanX += slopeX_[m] / kMelBands;
  }
  for (std::int32_t m = 0; m < kMelBands; ++m) {
    slopeX_[m] -= meanX;
    slopeXX_ += slopeX_[m] * slopeX_[m];
  }
  seriesOrder_.assign(candLog2_.size(), 0);
  seriesAccepted_.assign(candLog2_.size(), 0.0);
  covered_.assign(static_cast<std::size_t>(nWhite_), 0);
}

std::size_t TMelCombFeatures::Consume(const double *x, std::size_t n, bool &rowReady) {
  rowReady = false;
  std::size_t used = 0;
  while (used < n) {
    const std::int64_t stop = std::min(nextFrameAt_, nextRowAt_);
    const auto take =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n - used), stop - consumed_));
    TakeSamples(x + used, take);
    used += take;
    consumed_ += static_cast<std::int64_t>(take);
    if (consumed_ == nextFrameAt_) {
      ProcessFrame();
      nextFrameAt_ += s_.frameHop;
    }
    if (consumed_ == nextRowAt_) {
      // The window's frames are the latest windowFrames completed at or before this sample.
      BuildRow();
      nextRowAt_ += s_.scoreEvery;
      rowReady = true;
      return used;
    }
  }
  return used;
}

void TMelCombFeatures::TakeSamples(const double *x, std::size_t n) {
  const std::size_t len = samples_.size();
  while (n > 0) {
    const std::size_t run = std::min(n, len - writePos_);
    Sanitize(x, samples_.data() + writePos_, run);
    x += run;
    n -= run;
    writePos_ = writePos_ + run == len ? 0 : writePos_ + run;
  }
}

void TMelCombFeatures::ProcessFrame() {
  // The ring's oldest sample sits at writePos_: window the two runs into frame order.
  const std::size_t len = samples_.size();
  const std::size_t older = len - writePos_;
  Windowed(samples_.data() + writePos_, window_.data(), frame_.data(), older);
  Windowed(samples_.data(), window_.data() + older, frame_.data() + older, writePos_);
  plan_.transform(frame_.data(), spectrum_.data());
  PowerDb(spectrum_.data(), power_.data(), logPower_.data(), half_ + 1);

  for (std::int32_t m = 0; m < kMelBands; ++m) {
    mel_[m] = Db(Dot(melWeights_.data() + melStart_[m], power_.data() + melFirst_[m], melStart_[m + 1] - melStart_[m]));
  }

  // Whitening: the median of P over +-kMedianHalf bins. Entry j of the median's input is bin wLo_ - kMedianHalf
  // + j, so its output kMedianHalf + i is centred on bin wLo_ + i. Bins below 0 are the mirror of those above:
  // the power spectrum of real samples is even.
  // The floor it measures moves slowly against the 27 ms between frames, so it is taken afresh every second
  // frame and the frame between whitens against it: the median is the dearest step of a frame.
  if (frames_ % 2 == 0) {
    MirrorComplex(power_.data(), wLo_ - kMedianHalf, medianIn_.data(), 2 * kMedianHalf + nWhite_);
    median_.Process(medianIn_);
  }
  Whiten(logPower_.data() + wLo_, median_.Out.data() + kMedianHalf, white_.data(), nWhite_);

  TFrameScalars &sc = scalarRing_[static_cast<std::size_t>(frames_ % s_.windowFrames)];

  // Whitened peaks per band, and how many of them continue a peak of the previous frame.
  MarkPeaks(white_.data(), peakPrev_.data(), peakNow_.data(), peakHeld_.data(), bandEdge_[0], bandEdge_[4]);
  double peaks = 0.0;
  double held = 0.0;
  for (std::int32_t b = 0; b < 4; ++b) {
    double count = 0.0;
    for (std::int32_t i = bandEdge_[b]; i < bandEdge_[b + 1]; ++i) {
      count += peakNow_[i];
      held += peakHeld_[i];
    }
    sc.peaks[b] = count;
    peaks += count;
  }
  sc.persistence = peaks > 0.0 ? held / peaks : 0.0;
  std::swap(peakNow_, peakPrev_);

  std::int32_t best = 0;
  sc.combBest = Comb(white_.data(), best);
  sc.f0Log2 = candLog2_[best];
  sc.series = CountSeries(white_.data());

  // Flatness (geometric over arithmetic mean of the floored power), centroid and level over bandLo .. bandHi.
  double sumDb = 0.0;
  double sumP = 0.0;
  double sumFP = 0.0;
  BandSums(power_.data(), logPower_.data(), flatLo_, flatHi_, sumDb, sumP, sumFP);
  const double bins = flatHi_ - flatLo_ + 1;
  const double meanP = sumP / bins;
  sc.flatness = std::min(1.0, std::pow(10.0, sumDb / bins / 10.0) / meanP);
  sc.centroidLog2 = std::log2(sumFP / sumP * binHz_);
  sc.level = 10.0 * std::log10(meanP);

  const std::size_t slot = static_cast<std::size_t>(frames_ % s_.windowFrames);
  std::copy(mel_.begin(), mel_.end(), melRing_.begin() + static_cast<std::ptrdiff_t>(slot * kMelBands));
  // A slot not yet written holds zeros, so subtracting its old values is right from the first frame on.
  RingPut(logPower_.data(), logRing_.data() + slot * static_cast<std::size_t>(half_ + 1), logSum_.data(), half_ + 1);
  RingPut(white_.data(), whiteRing_.data() + slot * static_cast<std::size_t>(nWhite_), whiteSum_.data(), nWhite_);
  ++frames_;
}

double TMelCombFeatures::Comb(const double *white, std::int32_t &best) {
  // A tooth is the highest whitened level within a bin of its harmonic.
  const std::int32_t n = nWhite_;
  tooth_[0] = std::max(white[0], white[1]);
  Teeth(white, tooth_.data(), n);
  tooth_[n - 1] = std::max(white[n - 2], white[n - 1]);
  // What a comb scores on featureless noise: the mean tooth over the band. It is subtracted, so that a comb's
  // strength is its excess over noise whatever the whitened noise's spread.
  const double base = Sum(tooth_.data() + bandEdge_[0], bandEdge_[4] - bandEdge_[0]) / (bandEdge_[4] - bandEdge_[0]);
  combBase_ = base;

  const auto nCand = static_cast<std::int32_t>(candLog2_.size());
  double top = -1e300;
  best = 0;
  for (std::int32_t c = 0; c < nCand; ++c) {
    const std::int32_t from = combStart_[c];
    comb_[c] =
        GatherDot(combWeight_.data() + from, combTooth_.data() + from, tooth_.data(), combStart_[c + 1] - from) - base;
    if (comb_[c] > top) {
      top = comb_[c];
      best = c;
    }
  }
  return top;
}

std::int32_t TMelCombFeatures::CountSeries(const double *white) {
  // Local maxima of the comb above kSeriesMinDb, strongest first (insertion sort of at most half the grid).
  const auto nCand = static_cast<std::int32_t>(comb_.size());
  std::int32_t *order = seriesOrder_.data();
  double *accepted = seriesAccepted_.data();
  std::int32_t nMax = 0;
  for (std::int32_t c = 0; c < nCand; ++c) {
    const double v = comb_[c];
    if (v <= kSeriesMinDb || (c > 0 && v <= comb_[c - 1]) || (c + 1 < nCand && v < comb_[c + 1])) {
      continue;
    }
    std::int32_t at = nMax++;
    while (at > 0 && comb_[order[at - 1]] < v) {
      order[at] = order[at - 1];
      --at;
    }
    order[at] = c;
  }
  // A maximum within 1/24 octave of a multiple or submultiple of a stronger accepted one is that series again.
  // So is one whose comb rests on an accepted series' lines: f0 * 3/2 collects every second harmonic of f0, and
  // no ratio rule can list all such fractions without swallowing unrelated series. Its strength with the
  // accepted series' lines explained away (their teeth counted at the noise baseline) must reach kSeriesMinDb
  // on its own.
  constexpr double kTol = 1.0 / kCombPerOctave + 1e-9;
  constexpr double kLog2Multiple[kMaxMultiple] = {
      0.0, 1.0, 1.5849625007211562, 2.0, 2.3219280948873622, 2.5849625007211562, 2.8073549220576042, 3.0};
  if (stamp_ == std::numeric_limits<std::int32_t>::max()) {
    std::fill(covered_.begin(), covered_.end(), 0);
    stamp_ = 0;
  }
  ++stamp_; // bins whose covered_ equals stamp_ lie at a line of a series accepted in this call
  std::int32_t nAcc = 0;
  secondSeriesDb_ = 0.0;
  for (std::int32_t i = 0; i < nMax; ++i) {
    const std::int32_t c = order[i];
    const double f = candLog2_[c];
    bool related = false;
    for (std::int32_t a = 0; a < nAcc && !related; ++a) {
      const double d = std::abs(f - accepted[a]);
      for (std::int32_t m = 0; m < kMaxMultiple && !related; ++m) {
        related = std::abs(d - kLog2Multiple[m]) <= kTol;
      }
    }
    if (related) {
      continue;
    }
    double own = 0.0;
    for (std::int32_t t = combStart_[c]; t < combStart_[c + 1]; ++t) {
      const std::int32_t at = combTooth_[t];
      own += combWeight_[t] * (covered_[at] == stamp_ ? combBase_ : tooth_[at]);
    }
    if (own - combBase_ <= kSeriesMinDb) {
      continue;
    }
    if (nAcc == 1) {
      secondSeriesDb_ = own - combBase_;
    }
    accepted[nAcc++] = f;
    // Its lines: where each tooth found its level (the highest bin within one of the tooth's), with the two bins
    // each side that a Hann window's main lobe spreads a line over.
    for (std::int32_t t = combStart_[c]; t < combStart_[c + 1]; ++t) {
      const std::int32_t at = combTooth_[t];
      std::int32_t line = at;
      for (std::int32_t b = std::max(at - 1, 0); b <= std::min(at + 1, nWhite_ - 1); ++b) {
        line = white[b] > white[line] ? b : line;
      }
      for (std::int32_t b = std::max(line - 2, 0); b <= std::min(line + 2, nWhite_ - 1); ++b) {
        covered_[b] = stamp_;
      }
    }
  }
  return nAcc;
}

void TMelCombFeatures::BuildRow() {
  const std::int32_t nF = s_.windowFrames;
  const double invF = 1.0 / nF;
  float *out = row_.data();

  // Mel levels: each band's mean less the mean of all bands (the level is the level features' business), and
  // each band's spread over the window.
  double bandMean[kMelBands];
  double grand = 0.0;
  for (std::int32_t m = 0; m < kMelBands; ++m) {
    double sum = 0.0;
    for (std::int32_t f = 0; f < nF; ++f) {
      sum += melRing_[static_cast<std::size_t>(f) * kMelBands + m];
    }
    bandMean[m] = sum * invF;
    grand += bandMean[m];
  }
  grand /= kMelBands;
  for (std::int32_t m = 0; m < kMelBands; ++m) {
    double ss = 0.0;
    for (std::int32_t f = 0; f < nF; ++f) {
      const double d = melRing_[static_cast<std::size_t>(f) * kMelBands + m] - bandMean[m];
      ss += d * d;
    }
    out[m] = static_cast<float>(bandMean[m] - grand);
    out[kMelBands + m] = static_cast<float>(std::sqrt(ss * invF));
  }
  out += 2 * kMelBands;

  // Plain mean and spread of a per-frame scalar over the window.
  auto stats = [&](auto get, double &mean, double &sd) {
    double sum = 0.0;
    for (std::int32_t f = 0; f < nF; ++f) {
      sum += get(scalarRing_[f]);
    }
    mean = sum * invF;
    double ss = 0.0;
    for (std::int32_t f = 0; f < nF; ++f) {
      const double d = get(scalarRing_[f]) - mean;
      ss += d * d;
    }
    sd = std::sqrt(ss * invF);
  };
  double mean = 0.0;
  double sd = 0.0;
  stats([](const TFrameScalars &s) { return s.level; }, mean, sd);
  *out++ = static_cast<float>(sd);

  stats([](const TFrameScalars &s) { return s.combBest; }, mean, sd);
  double top = scalarRing_[0].combBest;
  for (std::int32_t f = 1; f < nF; ++f) {
    top = std::max(top, scalarRing_[f].combBest);
  }
  *out++ = static_cast<float>(mean);
  *out++ = static_cast<float>(top);
  *out++ = static_cast<float>(sd);

  // Fundamental stability: spread in octaves, and the share of frames near the window's median fundamental.
  stats([](const TFrameScalars &s) { return s.f0Log2; }, mean, sd);
  for (std::int32_t f = 0; f < nF; ++f) {
    f0Scratch_[f] = scalarRing_[f].f0Log2;
  }
  const auto mid = f0Scratch_.begin() + nF / 2;
  std::nth_element(f0Scratch_.begin(), mid, f0Scratch_.end());
  double median = *mid;
  if (nF % 2 == 0) {
    median = 0.5 * (median + *std::max_element(f0Scratch_.begin(), mid));
  }
  std::int32_t near = 0;
  for (std::int32_t f = 0; f < nF; ++f) {
    near += std::abs(scalarRing_[f].f0Log2 - median) <= 1.0 / kCombPerOctave + 1e-9 ? 1 : 0;
  }
  *out++ = static_cast<float>(sd);
  *out++ = static_cast<float>(near * invF);

  // The comb on the window's mean whitened spectrum: steady lines stand out of the averaged noise.
  const double fromRing = 1.0 / (nF * kRingStepsPerDb);
  for (std::int32_t i = 0; i < nWhite_; ++i) {
    meanWhite_[i] = whiteSum_[i] * fromRing;
  }
  std::int32_t best = 0;
  const double winComb = Comb(meanWhite_.data(), best);
  *out++ = static_cast<float>(winComb);
  *out++ = static_cast<float>(candLog2_[best]);

  // The window's own series, and the lines of 1 .. 6 kHz none of them explains: several rotors at speeds apart
  // give several series, their motors a whine of their own; a saw's or an insect's lines mostly belong to one.
  const std::int32_t seriesWin = CountSeries(meanWhite_.data());
  const double series2Win = secondSeriesDb_;
  const auto unexplained = [&](std::int32_t lo, std::int32_t hi, std::int32_t &count, double &top) {
    count = 0;
    top = 0.0;
    for (std::int32_t i = lo; i < hi; ++i) {
      const double v = meanWhite_[i];
      if (v > kTonalMinDb && v > meanWhite_[i - 1] && v >= meanWhite_[i + 1] && covered_[i] != stamp_) {
        ++count;
        top = std::max(top, v);
      }
    }
  };
  std::int32_t tonalCount = 0;
  double tonalMax = 0.0;
  unexplained(tonalLo_, tonalHi_, tonalCount, tonalMax);
  std::int32_t tonalHighCount = 0;
  double tonalHighMax = 0.0;
  unexplained(tonalHi_, tonalHighHi_, tonalHighCount, tonalHighMax);
  double hnr = 0.0;
  double tilt = 0.0;
  HarmonicShape(candLog2_[best], hnr, tilt);

  stats([](const TFrameScalars &s) { return s.series; }, mean, sd);
  *out++ = static_cast<float>(mean);

  // Real cepstrum of the window's mean log spectrum (dB): the spectrum of the even sequence of frameLen bins,
  // real by symmetry, over frameLen. frame_ serves as the input; the next frame overwrites it anyway.
  const std::int32_t n = s_.frameLen;
  for (std::int32_t k = 0; k <= half_; ++k) {
    frame_[k] = logSum_[k] * fromRing;
  }
  for (std::int32_t k = 1; k < half_; ++k) {
    frame_[n - k] = frame_[k];
  }
  plan_.transform(frame_.data(), ceps_.data());
  std::int32_t q = cepsLo_;
  for (std::int32_t i = cepsLo_ + 1; i <= cepsHi_; ++i) {
    q = ceps_[i].real() > ceps_[q].real() ? i : q;
  }
  *out++ = static_cast<float>(ceps_[q].real() / n);
  *out++ = static_cast<float>(std::log2(s_.sampleRateHz / q));

  for (std::int32_t b = 0; b < 4; ++b) {
    double sum = 0.0;
    for (std::int32_t f = 0; f < nF; ++f) {
      sum += scalarRing_[f].peaks[b];
    }
    *out++ = static_cast<float>(sum * invF);
  }
  stats([](const TFrameScalars &s) { return s.persistence; }, mean, sd);
  *out++ = static_cast<float>(mean);
  stats([](const TFrameScalars &s) { return s.flatness; }, mean, sd);
  *out++ = static_cast<float>(mean);
  stats([](const TFrameScalars &s) { return s.centroidLog2; }, mean, sd);
  *out++ = static_cast<float>(mean);

  // How the sound moves from frame to frame, oldest frame first: rms steps of the level and of four broad bands
  // (a saw's load and an insect's flight swing faster than rotors held by a flight controller), the spectral
  // flux, and the strongest envelope modulation of the low band (beating of rotors at close speeds).
  const auto oldest = static_cast<std::int32_t>(frames_ % nF);
  const auto slotOf = [&](std::int32_t j) { return static_cast<std::size_t>((oldest + j) % nF); };
  for (std::int32_t j = 0; j < nF; ++j) {
    const double *mel = melRing_.data() + slotOf(j) * kMelBands;
    for (std::int32_t b = 0; b < kBroadBands; ++b) {
      const std::int32_t per = kMelBands / kBroadBands;
      broad_[static_cast<std::size_t>(b) * nF + j] = Sum(mel + b * per, per) / per;
    }
  }
  const double steps = nF - 1; // nF >= 2 (DeriveMelCombSettings)
  double levelSs = 0.0;
  double jitter = 0.0;
  double flux = 0.0;
  for (std::int32_t j = 1; j < nF; ++j) {
    const TFrameScalars &now = scalarRing_[slotOf(j)];
    const TFrameScalars &before = scalarRing_[slotOf(j - 1)];
    levelSs += (now.level - before.level) * (now.level - before.level);
    jitter += std::min(std::abs(now.f0Log2 - before.f0Log2), 1.0);
    const double *a = melRing_.data() + slotOf(j) * kMelBands;
    const double *z = melRing_.data() + slotOf(j - 1) * kMelBands;
    double ss = 0.0;
    for (std::int32_t m = 0; m < kMelBands; ++m) {
      ss += (a[m] - z[m]) * (a[m] - z[m]);
    }
    flux += std::sqrt(ss / kMelBands);
  }
  *out++ = static_cast<float>(std::sqrt(levelSs / steps));
  for (std::int32_t b = 0; b < kBroadBands; ++b) {
    const double *v = broad_.data() + static_cast<std::size_t>(b) * nF;
    double ss = 0.0;
    for (std::int32_t j = 1; j < nF; ++j) {
      ss += (v[j] - v[j - 1]) * (v[j] - v[j - 1]);
    }
    *out++ = static_cast<float>(std::sqrt(ss / steps));
  }
  *out++ = static_cast<float>(flux / steps);
  // Share of the low band's fluctuation power in its strongest modulation bin: 1 for a pure sinusoidal envelope
  // (its power splits between bins k and -k, hence the 2), near 0 for noise or a steady level.
  double *low = broad_.data();
  const double lowMean = Sum(low, nF) / nF;
  double lowSs = 0.0;
  for (std::int32_t j = 0; j < nF; ++j) {
    low[j] -= lowMean;
    lowSs += low[j] * low[j];
  }
  double amPeak = 0.0;
  double amHz = 0.0;
  if (lowSs > 1e-9 * nF) {
    for (std::int32_t b = 0; b < modBins_; ++b) {
      const double re = Dot(modCos_.data() + static_cast<std::size_t>(b) * nF, low, nF);
      const double im = Dot(modSin_.data() + static_cast<std::size_t>(b) * nF, low, nF);
      const double share = 2.0 * (re * re + im * im) / (nF * lowSs);
      if (share > amPeak) {
        amPeak = share;
        amHz = (modFirst_ + b) * s_.sampleRateHz / s_.frameHop / nF;
      }
    }
  }
  *out++ = static_cast<float>(std::min(amPeak, 1.0));
  *out++ = static_cast<float>(amHz);
  *out++ = static_cast<float>(jitter / steps);

  *out++ = static_cast<float>(seriesWin);
  *out++ = static_cast<float>(series2Win);
  *out++ = static_cast<float>(tonalCount);
  *out++ = static_cast<float>(tonalMax);
  *out++ = static_cast<float>(hnr);
  *out++ = static_cast<float>(tilt);
  // Spectral tilt of the window's mel levels, dB per octave (least squares on log2 of the band centres).
  double slope = 0.0;
  for (std::int32_t m = 0; m < kMelBands; ++m) {
    slope += slopeX_[m] * bandMean[m];
  }
  *out++ = static_cast<float>(slope / slopeXX_);
  // The mel profile with its level and its tilt taken out (the residual of the least-squares line in log2 of the
  // band centres): another microphone or recorder mostly tilts and scales the spectrum, which these do not see.
  const double tiltDbPerOctave = slope / slopeXX_;
  for (std::int32_t m = 0; m < kMelBands; ++m) {
    *out++ = static_cast<float>(bandMean[m] - grand - tiltDbPerOctave * slopeX_[m]);
  }
  *out++ = static_cast<float>(tonalHighCount);
  *out++ = static_cast<float>(tonalHighMax);
  assert(out == row_.data() + row_.size());
}

void TMelCombFeatures::HarmonicShape(double f0Log2, double &hnr, double &tilt) const {
  const double fromRing = 1.0 / (s_.windowFrames * kRingStepsPerDb);
  const double f0Bins = std::exp2(f0Log2) / binHz_;
  const double topHz = std::min(kShapeHiHz, s_.bandHiHz);
  double lines = 0.0;
  double between = 0.0;
  double low = 0.0;
  double high = 0.0;
  std::int32_t nLines = 0;
  std::int32_t nHigh = 0;
  for (std::int32_t h = 1; h <= kShapeHarmonics && (h + 0.5) * f0Bins * binHz_ <= topHz; ++h) {
    const auto at = static_cast<std::int32_t>(std::lround(h * f0Bins));
    const auto mid = static_cast<std::int32_t>(std::lround((h + 0.5) * f0Bins));
    // The fundamental is known to the comb's grid, half a step (1/48 octave, 1.45 %) either way: harmonic h may
    // lie h times that from h f0, so its line is sought that far plus a bin.
    const auto reach = 1 + static_cast<std::int32_t>(h * f0Bins * (std::exp2(1.0 / (2.0 * kCombPerOctave)) - 1.0));
    double line = logSum_[at];
    for (std::int32_t k = std::max(at - reach, 1); k <= std::min(at + reach, half_); ++k) {
      line = std::max(line, logSum_[k]);
    }
    line *= fromRing;
    lines += line;
    between += logSum_[mid] * fromRing;
    ++nLines;
    if (h <= 3) {
      low += line;
    } else {
      high += line;
      ++nHigh;
    }
  }
  hnr = nLines > 0 ? (lines - between) / nLines : 0.0;
  tilt = nHigh > 0 ? low / std::min(nLines, 3) - high / nHigh : 0.0;
}

} // namespace gbt
