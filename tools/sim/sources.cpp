#include "tools/sim/sources.h"

#include "tools/sim/random.h"
#include "tools/sim/sinc.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <complex>
#include <iterator>
#include <limits>
#include <map>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Gaussian noise through an optional FIR; scaled so its RMS is 1 (or `rms`).
class TNoiseGen final : public TSourceGen {
public:
  TNoiseGen(std::vector<double> fir, double rms, std::uint64_t seed, std::uint64_t stream)
      : fir_(std::move(fir)), rng_(seed, stream) {
    double energy = 1.0;
    if (!fir_.empty()) {
      energy = 0.0;
      for (const double h : fir_) {
        energy += h * h;
      }
      hist_.assign(2 * fir_.size(), 0.0);
    }
    scale_ = (energy > 0.0) ? rms / std::sqrt(energy) : 0.0;
  }

  void Generate(double *out, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = Next();
    }
  }

  double Next() {
    const double w = rng_.Gaussian();
    if (fir_.empty()) {
      return scale_ * w;
    }
    // Mirrored history: the newest fir_.size() samples are contiguous at hist_[pos_ .. pos_ + size).
    const std::size_t len = fir_.size();
    pos_ = (pos_ == 0) ? len - 1 : pos_ - 1;
    hist_[pos_] = w;
    hist_[pos_ + len] = w;
    const double *x = &hist_[pos_];
    double acc = 0.0;
    for (std::size_t k = 0; k < len; ++k) {
      acc += fir_[k] * x[k];
    }
    return scale_ * acc;
  }

private:
  std::vector<double> fir_;
  std::vector<double> hist_;
  std::size_t pos_ = 0;
  double scale_ = 1.0;
  TRandom rng_;
};

class TToneGen final : public TSourceGen {
public:
  TToneGen(double fs, double hz) : fs_(fs), hz_(hz) {}
  void Generate(double *out, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) {
      // Phase from the sample count, not an accumulator: no drift over hours.
      const double cycles = std::fmod(hz_ * static_cast<double>(count_++), fs_) / fs_;
      out[i] = std::numbers::sqrt2 * std::sin(kTwoPi * cycles);
    }
  }

private:
  double fs_;
  double hz_;
  std::int64_t count_ = 0;
};

class TSilenceGen final : public TSourceGen {
public:
  void Generate(double *out, std::size_t n) override { std::fill(out, out + n, 0.0); }
};

class TLoopGen final : public TSourceGen {
public:
  explicit TLoopGen(std::vector<double> samples) : samples_(std::move(samples)) {
    double energy = 0.0;
    for (const double v : samples_) {
      energy += v * v;
    }
    const double rms = samples_.empty() ? 0.0 : std::sqrt(energy / static_cast<double>(samples_.size()));
    if (rms > 0.0) {
      for (double &v : samples_) {
        v /= rms;
      }
    }
  }
  void Generate(double *out, std::size_t n) override {
    if (samples_.empty()) {
      std::fill(out, out + n, 0.0);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = samples_[pos_];
      pos_ = (pos_ + 1 == samples_.size()) ? 0 : pos_ + 1;
    }
  }

private:
  std::vector<double> samples_;
  std::size_t pos_ = 0;
};

// One rotor of the synthetic multirotor.
struct TRotor {
  double rotHz = 100.0;           // nominal rotation rate, rev/s
  double wanderDepth[2] = {0, 0}; // relative speed wander, two slow sinusoids
  double wanderHz[2] = {0, 0};
  double wanderPhase[2] = {0, 0};
  double amRevDepth = 0.0; // modulation once per revolution (blade imbalance)
  double amRevPhase = 0.0;
  double amSlowDepth = 0.0; // slow modulation (gusts, control)
  double amSlowHz = 0.0;
  double amSlowPhase = 0.0;
  double theta = 0.0;          // rotation angle, rad
  double currentHz = 100.0;    // rotation rate of the current sub-block
  std::vector<double> sinCoef; // harmonic k+1: sinCoef[k] * sin((k+1) * bp) + cosCoef[k] * cos(...)
  std::vector<double> cosCoef;
};

class TDroneGen final : public TSourceGen {
public:
  TDroneGen(double fs, double speedFactor, std::uint64_t seed)
      : fs_(fs), noise_(DesignBandPass(fs, 1000.0, std::min(12000.0, 0.45 * fs), 101), 1.0, seed, 2) {
    TRandom rng(seed, 1);
    const double topHz = std::min(12000.0, 0.45 * fs);
    double tonalPower = 0.0;
    for (auto &r : rotors_) {
      r.rotHz = rng.Uniform(85.0, 115.0) * speedFactor;
      for (int i = 0; i < 2; ++i) {
        r.wanderDepth[i] = rng.Uniform(0.01, 0.035);
        r.wanderHz[i] = rng.Uniform(0.05, 0.4);
        r.wanderPhase[i] = rng.Uniform(0.0, kTwoPi);
      }
      r.amRevDepth = rng.Uniform(0.1, 0.3);
      r.amRevPhase = rng.Uniform(0.0, kTwoPi);
      r.amSlowDepth = rng.Uniform(0.05, 0.15);
      r.amSlowHz = rng.Uniform(0.5, 3.0);
      r.amSlowPhase = rng.Uniform(0.0, kTwoPi);
      r.theta = rng.Uniform(0.0, kTwoPi);
      r.currentHz = r.rotHz;
      const double bladePassHz = kBlades * r.rotHz;
      const double maxWander = 1.0 + r.wanderDepth[0] + r.wanderDepth[1];
      const int harmonics = std::clamp(static_cast<int>(topHz / (bladePassHz * maxWander)), 1, 400);
      for (int k = 1; k <= harmonics; ++k) {
        const double f = k * bladePassHz;
        double shape = 1.0; // flat across 2-10 kHz, rising 6 dB/oct below, falling 24 dB/oct above
        if (f < 2000.0) {
          shape = std::max(0.15, f / 2000.0);
        } else if (f > 10000.0) {
          shape = std::pow(10000.0 / f, 4.0);
        }
        const double amp = shape * std::pow(10.0, rng.Uniform(-6.0, 6.0) / 20.0);
        const double phase = rng.Uniform(0.0, kTwoPi);
        r.sinCoef.push_back(amp * std::cos(phase));
        r.cosCoef.push_back(amp * std::sin(phase));
        tonalPower += amp * amp / 2.0 * (1.0 + r.amRevDepth * r.amRevDepth / 2.0 + r.amSlowDepth * r.amSlowDepth / 2.0);
      }
    }
    noiseLevel_ = 0.1 * std::sqrt(tonalPower); // broadband 20 dB below the tones
    // Unit RMS: measure a copy of this generator over two seconds (the modulations make a closed form loose).
    TDroneGen probe = *this;
    std::vector<double> buf(static_cast<std::size_t>(2.0 * fs));
    probe.Generate(buf.data(), buf.size());
    double energy = 0.0;
    for (const double v : buf) {
      energy += v * v;
    }
    const double rms = std::sqrt(energy / static_cast<double>(buf.size()));
    gain_ = (rms > 0.0) ? 1.0 / rms : 0.0;
  }

  TDroneGen(const TDroneGen &) = default;
  TDroneGen &operator=(const TDroneGen &) = delete;

  void Generate(double *out, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) {
      if (count_ % kSubBlock == 0) {
        UpdateSpeeds();
      }
      double acc = 0.0;
      for (auto &r : rotors_) {
        r.theta += kTwoPi * r.currentHz / fs_;
        if (r.theta >= kTwoPi) {
          r.theta -= kTwoPi;
        }
        const double bp = kBlades * r.theta;
        const std::complex<double> z1(std::cos(bp), std::sin(bp));
        std::complex<double> z = z1;
        double tone = 0.0;
        const std::size_t nh = r.sinCoef.size();
        for (std::size_t k = 0; k < nh; ++k) {
          tone += r.sinCoef[k] * z.imag() + r.cosCoef[k] * z.real();
          z *= z1;
        }
        const double t = static_cast<double>(count_) / fs_;
        const double am = 1.0 + r.amRevDepth * std::sin(r.theta + r.amRevPhase) +
                          r.amSlowDepth * std::sin(kTwoPi * r.amSlowHz * t + r.amSlowPhase);
        acc += am * tone;
      }
      acc += noiseLevel_ * noise_.Next();
      out[i] = gain_ * acc;
      ++count_;
    }
  }

private:
  static constexpr int kRotors = 4;
  static constexpr double kBlades = 2.0;
  static constexpr std::int64_t kSubBlock = 16; // rotor speeds are updated every 16 samples

  void UpdateSpeeds() {
    const double t = static_cast<double>(count_) / fs_;
    for (auto &r : rotors_) {
      double rel = 1.0;
      for (int i = 0; i < 2; ++i) {
        rel += r.wanderDepth[i] * std::sin(kTwoPi * r.wanderHz[i] * t + r.wanderPhase[i]);
      }
      r.currentHz = r.rotHz * rel;
    }
  }

  double fs_;
  TRotor rotors_[kRotors];
  TNoiseGen noise_;
  double noiseLevel_ = 0.0;
  double gain_ = 1.0;
  std::int64_t count_ = 0;
};

// The keys of "multirotor:KEY=VALUE,..." and the ranges a user may give (DrawMultirotorParams has the ranges
// drawn from the seed).
enum class EMultirotorKey { Rotors, Blades, Rps, Spread, Jitter, Poles, Motor, Noise, Harmonics, Tilt, Count };

struct TMultirotorKeyInfo {
  const char *name;
  double lo; // accepted range, inclusive
  double hi;
  bool whole;       // must be a whole number
  const char *unit; // for the messages; empty when the value has none
};

constexpr TMultirotorKeyInfo kMultirotorKeys[] = {
    {"rotors", 3, 8, true, ""},
    {"blades", 2, 3, true, ""},
    {"rps", 20, 400, false, "rev/s"},
    {"spread", 0, 0.2, false, "relative"},
    {"jitter", 0, 0.1, false, "relative"},
    {"poles", 1, 20, true, "pole pairs"},
    {"motor", -60, 20, false, "dB"},
    {"noise", -60, 20, false, "dB"},
    {"harmonics", 1, 60, true, ""},
    {"tilt", -24, 12, false, "dB/octave"},
};
static_assert(std::size(kMultirotorKeys) == static_cast<std::size_t>(EMultirotorKey::Count));

constexpr int kMaxHarmonics = 60; // the largest harmonics= (every rotor draws this many spreads and phases)
constexpr int kMotorLines = 4;    // motor lines per rotor, at most
static_assert(kMaxHarmonics == kMultirotorKeys[static_cast<std::size_t>(EMultirotorKey::Harmonics)].hi);
constexpr double kMotorLowHz = 1000.0;
constexpr double kMotorHighHz = 9000.0;
constexpr double kWanderClamp = 3.0; // the speed wander is clamped at this many standard deviations
constexpr double kNoiseLowHz = 500.0;
constexpr double kNoiseHighHz = 12000.0;
constexpr double kLineLimit = 0.45; // lines are drawn below this fraction of the sampling rate (at full jitter)
// Random streams of one seed (see TRandom): one per key, one per rotor, one for rendering.
constexpr std::uint64_t kKeyStream = 200;
constexpr std::uint64_t kRotorStream = 220;
constexpr std::uint64_t kRenderStream = 240;

const TMultirotorKeyInfo &KeyInfo(EMultirotorKey key) { return kMultirotorKeys[static_cast<std::size_t>(key)]; }

std::string RangeText(EMultirotorKey key) {
  const TMultirotorKeyInfo &k = KeyInfo(key);
  std::ostringstream s;
  s << "must be " << (k.whole ? "a whole number" : "a number") << " from " << k.lo << " to " << k.hi;
  if (*k.unit != '\0') {
    s << " (" << k.unit << ")";
  }
  return s.str();
}

bool InRange(EMultirotorKey key, double v) {
  const TMultirotorKeyInfo &k = KeyInfo(key);
  return std::isfinite(v) && v >= k.lo && v <= k.hi && (!k.whole || v == std::floor(v));
}

// The values of the keys given in `wanted`, by key (NaN: not given).
std::array<double, static_cast<std::size_t>(EMultirotorKey::Count)> GivenValues(const TMultirotorKeys &wanted) {
  const double none = std::numeric_limits<double>::quiet_NaN();
  const auto get = [&](const auto &opt) { return opt ? static_cast<double>(*opt) : none; };
  return {get(wanted.rotors),    get(wanted.blades),         get(wanted.rps),     get(wanted.spread),
          get(wanted.jitter),    get(wanted.poles),          get(wanted.motorDb), get(wanted.noiseDb),
          get(wanted.harmonics), get(wanted.tiltDbPerOctave)};
}

void SetValue(TMultirotorKeys &wanted, EMultirotorKey key, double v) {
  switch (key) {
  case EMultirotorKey::Rotors:
    wanted.rotors = static_cast<int>(v);
    break;
  case EMultirotorKey::Blades:
    wanted.blades = static_cast<int>(v);
    break;
  case EMultirotorKey::Rps:
    wanted.rps = v;
    break;
  case EMultirotorKey::Spread:
    wanted.spread = v;
    break;
  case EMultirotorKey::Jitter:
    wanted.jitter = v;
    break;
  case EMultirotorKey::Poles:
    wanted.poles = static_cast<int>(v);
    break;
  case EMultirotorKey::Motor:
    wanted.motorDb = v;
    break;
  case EMultirotorKey::Noise:
    wanted.noiseDb = v;
    break;
  case EMultirotorKey::Harmonics:
    wanted.harmonics = static_cast<int>(v);
    break;
  case EMultirotorKey::Tilt:
    wanted.tiltDbPerOctave = v;
    break;
  case EMultirotorKey::Count:
    break;
  }
}

// "KEY=VALUE,KEY=VALUE": each key known, given once, in its range. `error` gets the reason alone.
bool ParseMultirotorKeys(std::string_view arg, TMultirotorKeys &wanted, std::string &error) {
  std::string keyList;
  for (const auto &k : kMultirotorKeys) {
    keyList += keyList.empty() ? k.name : std::string(", ") + k.name;
  }
  if (Trim(arg).empty()) {
    error = "needs KEY=VALUE items after the colon (keys " + keyList + ")";
    return false;
  }
  bool seen[static_cast<std::size_t>(EMultirotorKey::Count)] = {};
  std::string_view rest = arg;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const auto eq = item.find('=');
    if (Trim(item).empty()) {
      error = "an empty item: the keys are KEY=VALUE separated by single commas";
      return false;
    }
    if (eq == std::string_view::npos) {
      error = "'" + std::string(Trim(item)) + "' is not KEY=VALUE";
      return false;
    }
    const std::string_view name = Trim(item.substr(0, eq));
    const std::string_view valueText = item.substr(eq + 1);
    std::size_t index = 0;
    while (index < std::size(kMultirotorKeys) && name != kMultirotorKeys[index].name) {
      ++index;
    }
    if (index == std::size(kMultirotorKeys)) {
      error = "unknown key '" + std::string(name) + "' (keys " + keyList + ")";
      return false;
    }
    const auto key = static_cast<EMultirotorKey>(index);
    if (seen[index]) {
      error = "key '" + std::string(name) + "' given twice";
      return false;
    }
    seen[index] = true;
    double v = 0.0;
    if (!ParseDouble(valueText, v) || !InRange(key, v)) {
      error = std::string(name) + "=" + std::string(Trim(valueText)) + ": " + RangeText(key);
      return false;
    }
    SetValue(wanted, key, v);
    if (comma == std::string_view::npos) {
      return true;
    }
    rest = rest.substr(comma + 1);
  }
}

double Energy(const std::vector<double> &v) {
  double e = 0.0;
  for (const double x : v) {
    e += x * x;
  }
  return e;
}

// Band-pass FIR run a block of kBlock samples at a time: the loop over the block's outputs has no dependency
// from one output to the next, so it vectorises, where a per-sample dot product is one long chain of adds.
// The history holds the last taps - 1 inputs, oldest first, then the block's inputs.
template <std::size_t kBlock> class TBlockFir {
public:
  explicit TBlockFir(std::vector<double> taps) : taps_(std::move(taps)), hist_(taps_.size() - 1 + kBlock, 0.0) {}

  const std::vector<double> &Taps() const { return taps_; }

  // The block's inputs go here before Filter.
  double *Input() { return hist_.data() + taps_.size() - 1; }

  void Filter(double *out) {
    const std::size_t len = taps_.size();
    double acc[kBlock] = {};
    for (std::size_t k = 0; k < len; ++k) {
      const double h = taps_[k];
      const double *x = hist_.data() + (len - 1 - k); // x[s] is the input k samples before output s
      for (std::size_t s = 0; s < kBlock; ++s) {
        acc[s] += h * x[s];
      }
    }
    std::copy(acc, acc + kBlock, out);
    std::copy(hist_.end() - static_cast<std::ptrdiff_t>(len - 1), hist_.end(), hist_.begin());
  }

private:
  std::vector<double> taps_;
  std::vector<double> hist_;
};

// One rotor's multirotor state while rendering. Angles in radians.
struct TRotorVoice {
  double meanStep = 0.0;    // rotation per sample at the mean speed, rad
  double wanderCoef = 0.0;  // AR(1) coefficient of the wander per block
  double wanderDrive = 0.0; // sqrt(1 - coef^2): keeps the wander's variance 1
  double wander = 0.0;      // speed wander in standard deviations, |wander| <= kWanderClamp
  double theta = 0.0;       // rotation angle at the next block's first sample, [0, 2 pi)
  // Line coefficients c = amplitude * e^{i phase}, split into parts: the line is Im(c * e^{i order theta}).
  std::vector<double> harmRe, harmIm;
  std::vector<double> motorRe, motorIm;
  double motorFirstMultiple = 1.0;
  double noiseRms = 0.0;
  double noiseDepth = 0.0;
  double noiseCos = 1.0; // e^{i noise phase}
  double noiseSin = 0.0;
};

// A multirotor (TMultirotorParams) rendered kBlock samples at a time, each rotor at one speed per block (its
// Ornstein-Uhlenbeck wander moves once a block, 0.4 ms at 37.5 kHz). A rotor's phasor e^{i blades theta} is set
// exactly from its angle at the block start and rotated sample by sample through the block; harmonic k + 1 of
// every sample is the previous harmonic times that phasor, a loop across the block's samples with no chain in it;
// the motor lines likewise from e^{i poles theta}. The angle itself integrates the speed (phase accumulation), so
// a speed change never jumps the phase. The blade noise of all rotors, each enveloped by its own blade pass,
// passes one band-pass FIR.
class TMultirotorGen final : public TSourceGen {
public:
  TMultirotorGen(double fs, const TMultirotorParams &p, std::uint64_t seed)
      : blades_(p.blades), poles_(p.poles), jitter_(p.jitter),
        fir_(DesignBandPass(fs, p.noiseLowHz, p.noiseHighHz, kNoiseTaps)), rng_(seed, kRenderStream) {
    // The FIR passes white noise with unit power gain, so the blade noise keeps the RMS the parameters give.
    const double firGain = 1.0 / std::sqrt(Energy(fir_.Taps()));
    const double blockS = static_cast<double>(kBlock) / fs;
    for (const TMultirotorRotor &r : p.rotors) {
      TRotorVoice v;
      v.meanStep = kTwoPi * r.meanRps / fs;
      v.wanderCoef = std::exp(-blockS / r.wanderTimeS);
      v.wanderDrive = std::sqrt(1.0 - v.wanderCoef * v.wanderCoef);
      v.theta = std::fmod(r.startAngleRad, kTwoPi);
      v.theta += (v.theta < 0.0) ? kTwoPi : 0.0;
      for (std::size_t k = 0; k < r.harmonicAmp.size(); ++k) {
        v.harmRe.push_back(r.harmonicAmp[k] * std::cos(r.harmonicPhaseRad[k]));
        v.harmIm.push_back(r.harmonicAmp[k] * std::sin(r.harmonicPhaseRad[k]));
      }
      for (std::size_t j = 0; j < r.motorAmp.size(); ++j) {
        v.motorRe.push_back(r.motorAmp[j] * std::cos(r.motorPhaseRad[j]));
        v.motorIm.push_back(r.motorAmp[j] * std::sin(r.motorPhaseRad[j]));
      }
      v.motorFirstMultiple = r.motorFirstMultiple;
      v.noiseRms = r.noiseRms * firGain;
      v.noiseDepth = r.noiseDepth;
      v.noiseCos = std::cos(r.noisePhaseRad);
      v.noiseSin = std::sin(r.noisePhaseRad);
      // Start inside the wander's stationary spread rather than every rotor at its mean speed.
      if (jitter_ > 0.0) {
        v.wander = std::clamp(rng_.Gaussian(), -kWanderClamp, kWanderClamp);
      }
      voices_.push_back(std::move(v));
    }
  }

  void Generate(double *out, std::size_t n) override {
    while (n > 0) {
      if (used_ == kBlock) {
        RenderBlock();
        used_ = 0;
      }
      const std::size_t take = std::min(n, kBlock - used_);
      std::copy(block_ + used_, block_ + used_ + take, out);
      used_ += take;
      out += take;
      n -= take;
    }
  }

private:
  static constexpr int kNoiseTaps = 255;
  static constexpr std::size_t kBlock = 16;

  // e^{i (angle + s step)} for s = 0 .. kBlock - 1, into re[] and im[].
  static void Rotating(double angle, double step, double *re, double *im) {
    const double rc = std::cos(step);
    const double rs = std::sin(step);
    re[0] = std::cos(angle);
    im[0] = std::sin(angle);
    for (std::size_t s = 1; s < kBlock; ++s) {
      re[s] = re[s - 1] * rc - im[s - 1] * rs;
      im[s] = re[s - 1] * rs + im[s - 1] * rc;
    }
  }

  // Adds sum_j Im(c_j z^j) over the block to tones[], z^0 = (zr, zi) and z = (br, bi) per sample; zr and zi are
  // overwritten.
  static void AddSeries(const std::vector<double> &cre, const std::vector<double> &cim, double *zr, double *zi,
                        const double *br, const double *bi, double *tones) {
    for (std::size_t j = 0; j < cre.size(); ++j) {
      const double a = cre[j];
      const double b = cim[j];
      for (std::size_t s = 0; s < kBlock; ++s) {
        tones[s] += a * zi[s] + b * zr[s];
        const double t = zr[s] * br[s] - zi[s] * bi[s];
        zi[s] = zr[s] * bi[s] + zi[s] * br[s];
        zr[s] = t;
      }
    }
  }

  void RenderBlock() {
    constexpr double kSqrt3 = 1.7320508075688772; // uniform on +-sqrt(3): unit variance
    double tones[kBlock] = {};
    double *white = fir_.Input();
    std::fill(white, white + kBlock, 0.0);
    double br[kBlock], bi[kBlock]; // e^{i blades theta} per sample
    double pr[kBlock], pi[kBlock]; // e^{i poles theta}
    double zr[kBlock], zi[kBlock]; // the current line's e^{i order theta}
    for (TRotorVoice &v : voices_) {
      if (jitter_ > 0.0) {
        v.wander = std::clamp(v.wanderCoef * v.wander + v.wanderDrive * rng_.Gaussian(), -kWanderClamp, kWanderClamp);
      }
      const double step = v.meanStep * (1.0 + jitter_ * v.wander);
      Rotating(blades_ * v.theta, blades_ * step, br, bi);
      std::copy(br, br + kBlock, zr);
      std::copy(bi, bi + kBlock, zi);
      AddSeries(v.harmRe, v.harmIm, zr, zi, br, bi, tones);
      if (!v.motorRe.empty()) {
        Rotating(poles_ * v.theta, poles_ * step, pr, pi);
        Rotating(v.motorFirstMultiple * poles_ * v.theta, v.motorFirstMultiple * poles_ * step, zr, zi);
        AddSeries(v.motorRe, v.motorIm, zr, zi, pr, pi, tones);
      }
      if (v.noiseRms > 0.0) {
        for (std::size_t s = 0; s < kBlock; ++s) {
          const double envelope = 1.0 + v.noiseDepth * (br[s] * v.noiseCos - bi[s] * v.noiseSin);
          white[s] += v.noiseRms * envelope * rng_.Uniform(-kSqrt3, kSqrt3);
        }
      }
      v.theta += static_cast<double>(kBlock) * step;
      while (v.theta >= kTwoPi) {
        v.theta -= kTwoPi;
      }
    }
    fir_.Filter(block_);
    for (std::size_t s = 0; s < kBlock; ++s) {
      block_[s] += tones[s];
    }
  }

  double blades_;
  double poles_;
  double jitter_;
  std::vector<TRotorVoice> voices_;
  TBlockFir<kBlock> fir_;
  TRandom rng_;
  double block_[kBlock] = {}; // the block being handed out
  std::size_t used_ = kBlock; // samples of block_ handed out
};

} // namespace

bool ParseDouble(std::string_view text, double &value) {
  text = Trim(text);
  if (text.empty()) {
    return false;
  }
  if (text.front() == '+') {
    text.remove_prefix(1);
  }
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v)) {
    return false;
  }
  value = v;
  return true;
}

bool ParseSourceChoice(std::string_view text, TSourceChoice &out, std::string &error) {
  const auto colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  const bool hasArg = colon != std::string_view::npos;
  const std::string_view arg = hasArg ? text.substr(colon + 1) : std::string_view{};
  TSourceChoice source;
  if (name == "drone") {
    source.kind = ESourceKind::Drone;
    if (hasArg && (!ParseDouble(arg, source.rotorSpeedFactor) || source.rotorSpeedFactor < 0.2 ||
                   source.rotorSpeedFactor > 5.0)) {
      error = "bad source '" + std::string(text) + "': drone:FACTOR needs a rotor speed factor from 0.2 to 5";
      return false;
    }
  } else if (name == "tone") {
    source.kind = ESourceKind::Tone;
    if (!hasArg || !ParseDouble(arg, source.toneHz) || source.toneHz <= 0.0) {
      error = "bad source '" + std::string(text) + "': tone:HZ needs a positive frequency in Hz";
      return false;
    }
  } else if (name == "noise") {
    source.kind = ESourceKind::Noise;
    if (hasArg) {
      const auto dash = arg.find('-');
      if (dash == std::string_view::npos || !ParseDouble(arg.substr(0, dash), source.noiseLowHz) ||
          !ParseDouble(arg.substr(dash + 1), source.noiseHighHz) || source.noiseLowHz < 0.0 ||
          source.noiseHighHz <= source.noiseLowHz) {
        error = "bad source '" + std::string(text) + "': noise:LO-HI needs 0 <= LO < HI in Hz";
        return false;
      }
    }
  } else if (name == "silence" && !hasArg) {
    source.kind = ESourceKind::Silence;
  } else if (name == "wav") {
    source.kind = ESourceKind::Wav;
    source.wavPath = std::string(arg);
    if (source.wavPath.empty()) {
      error = "bad source '" + std::string(text) + "': wav:FILE needs a file name";
      return false;
    }
  } else if (name == "multirotor") {
    source.kind = ESourceKind::Multirotor;
    std::string why;
    if (hasArg && !ParseMultirotorKeys(arg, source.multirotor, why)) {
      error = "bad source '" + std::string(text) + "': " + why;
      return false;
    }
  } else {
    error = "unknown source '" + std::string(text) +
            "' (drone[:FACTOR], multirotor[:KEY=VALUE,...], tone:HZ, noise[:LO-HI], silence, wav:FILE)";
    return false;
  }
  out = source;
  return true;
}

std::string DescribeSource(const TSourceChoice &source) {
  std::ostringstream s;
  switch (source.kind) {
  case ESourceKind::Drone:
    s << "drone (rotor speed x" << source.rotorSpeedFactor << ")";
    break;
  case ESourceKind::Tone:
    s << "tone " << source.toneHz << " Hz";
    break;
  case ESourceKind::Noise:
    if (source.noiseHighHz > 0.0) {
      s << "noise " << source.noiseLowHz << "-" << source.noiseHighHz << " Hz";
    } else {
      s << "white noise";
    }
    break;
  case ESourceKind::Silence:
    s << "silence";
    break;
  case ESourceKind::Wav:
    s << "recording " << source.wavPath;
    break;
  case ESourceKind::Multirotor: {
    const auto values = GivenValues(source.multirotor);
    s << "multirotor (";
    bool any = false;
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (!std::isnan(values[k])) {
        s << (any ? ", " : "") << kMultirotorKeys[k].name << "=" << values[k];
        any = true;
      }
    }
    s << (any ? "; the rest" : "every parameter") << " drawn from the seed)";
    break;
  }
  }
  return s.str();
}

std::string CheckMultirotorKeys(const TMultirotorKeys &wanted) {
  const auto values = GivenValues(wanted);
  for (std::size_t k = 0; k < values.size(); ++k) {
    const auto key = static_cast<EMultirotorKey>(k);
    if (!std::isnan(values[k]) && !InRange(key, values[k])) {
      std::ostringstream s;
      s << "multirotor " << kMultirotorKeys[k].name << "=" << values[k] << ": " << RangeText(key);
      return s.str();
    }
  }
  return {};
}

TMultirotorParams DrawMultirotorParams(const TMultirotorKeys &wanted, std::uint64_t seed, double sampleRateHz) {
  // Each key's own stream: the value drawn for one key does not depend on which others were given.
  const auto stream = [seed](EMultirotorKey key) {
    return TRandom(seed, kKeyStream + static_cast<std::uint64_t>(key));
  };
  const auto wholeIn = [](TRandom rng, int lo, int hi) {
    return std::min(hi, lo + static_cast<int>(rng.Uniform() * (hi - lo + 1)));
  };
  constexpr int kRotorChoices[] = {3, 4, 4, 4, 4, 4, 5, 6, 6, 6, 7, 8, 8}; // quadcopters and hexacopters most often
  TMultirotorParams p;
  const int rotors = wanted.rotors.value_or(
      kRotorChoices[wholeIn(stream(EMultirotorKey::Rotors), 0, static_cast<int>(std::size(kRotorChoices)) - 1)]);
  p.blades = wanted.blades.value_or(stream(EMultirotorKey::Blades).Chance(0.65) ? 2 : 3);
  p.rps = wanted.rps.value_or(std::exp(stream(EMultirotorKey::Rps).Uniform(std::log(60.0), std::log(250.0))));
  p.spread = wanted.spread.value_or(stream(EMultirotorKey::Spread).Uniform(0.005, 0.04));
  p.jitter = wanted.jitter.value_or(stream(EMultirotorKey::Jitter).Uniform(0.003, 0.04));
  p.poles = wanted.poles.value_or(wholeIn(stream(EMultirotorKey::Poles), 4, 14));
  p.motorDb = wanted.motorDb.value_or(stream(EMultirotorKey::Motor).Uniform(-30.0, -6.0));
  p.noiseDb = wanted.noiseDb.value_or(stream(EMultirotorKey::Noise).Uniform(-25.0, -3.0));
  p.harmonics = wanted.harmonics.value_or(wholeIn(stream(EMultirotorKey::Harmonics), 6, 30));
  p.tiltDbPerOctave = wanted.tiltDbPerOctave.value_or(stream(EMultirotorKey::Tilt).Uniform(-6.0, 1.0));
  p.noiseLowHz = kNoiseLowHz;
  p.noiseHighHz = std::min(kNoiseHighHz, kLineLimit * sampleRateHz);

  // A line's mean frequency must stay below kLineLimit x fs even when the wander is at its clamp.
  const double topHz = kLineLimit * sampleRateHz / (1.0 + kWanderClamp * p.jitter);
  for (int i = 0; i < rotors; ++i) {
    TRandom rng(seed, kRotorStream + static_cast<std::uint64_t>(i)); // the same draws whatever the keys
    TMultirotorRotor r;
    r.meanRps = p.rps * (1.0 + p.spread * rng.Uniform(-1.0, 1.0));
    r.wanderTimeS = rng.Uniform(0.08, 0.5);
    r.startAngleRad = rng.Uniform(0.0, kTwoPi);
    const double rotorDb = rng.Uniform(-2.0, 2.0);
    r.noiseDepth = rng.Uniform(0.4, 0.9);
    r.noisePhaseRad = rng.Uniform(0.0, kTwoPi);
    double harmDb[kMaxHarmonics];
    double harmPhase[kMaxHarmonics];
    for (int k = 0; k < kMaxHarmonics; ++k) {
      harmDb[k] = rng.Uniform(-4.0, 4.0);
      harmPhase[k] = rng.Uniform(0.0, kTwoPi);
    }
    double motorDb[kMotorLines];
    double motorPhase[kMotorLines];
    for (int j = 0; j < kMotorLines; ++j) {
      motorDb[j] = rng.Uniform(-3.0, 3.0);
      motorPhase[j] = rng.Uniform(0.0, kTwoPi);
    }

    const double bladePassHz = p.blades * r.meanRps;
    double bladePower = 0.0;
    for (int k = 1; k <= p.harmonics && k * bladePassHz < topHz; ++k) {
      const double db = rotorDb + p.tiltDbPerOctave * std::log2(k) + harmDb[k - 1];
      r.harmonicAmp.push_back(std::pow(10.0, db / 20.0));
      r.harmonicPhaseRad.push_back(harmPhase[k - 1]);
      bladePower += r.harmonicAmp.back() * r.harmonicAmp.back() / 2.0;
    }
    // Motor lines: the first kMotorLines multiples of poles x rps from 1 kHz on, up to 9 kHz.
    const double motorHz = p.poles * r.meanRps;
    int m = std::max(1, static_cast<int>(std::ceil(kMotorLowHz / motorHz)));
    m += (m * motorHz < kMotorLowHz) ? 1 : 0;
    r.motorFirstMultiple = m;
    double weightSum = 0.0;
    for (int j = 0; j < kMotorLines && (m + j) * motorHz <= kMotorHighHz && (m + j) * motorHz < topHz; ++j) {
      r.motorAmp.push_back(std::pow(10.0, motorDb[j] / 10.0)); // a power weight until scaled below
      r.motorPhaseRad.push_back(motorPhase[j]);
      weightSum += r.motorAmp.back();
    }
    const double motorPower = bladePower * std::pow(10.0, p.motorDb / 10.0);
    for (double &a : r.motorAmp) {
      a = std::sqrt(2.0 * motorPower * a / weightSum);
    }
    p.rotors.push_back(std::move(r));
  }

  // Power of all tones. Lines of one rotor at the same order (a blade harmonic on a motor line) add as phasors;
  // so do the lines of rotors that turn at exactly one speed without jitter. Every other pair drifts apart in
  // phase and adds in power.
  std::map<std::pair<std::size_t, int>, std::complex<double>> phasors;
  for (std::size_t i = 0; i < p.rotors.size(); ++i) {
    const TMultirotorRotor &r = p.rotors[i];
    std::size_t group = 0;
    while (group < i && !(p.jitter == 0.0 && p.rotors[group].meanRps == r.meanRps)) {
      ++group;
    }
    const auto add = [&](int order, double amp, double phase) {
      phasors[{group, order}] += std::polar(amp, phase + order * r.startAngleRad);
    };
    for (std::size_t k = 0; k < r.harmonicAmp.size(); ++k) {
      add(static_cast<int>(k + 1) * p.blades, r.harmonicAmp[k], r.harmonicPhaseRad[k]);
    }
    for (std::size_t j = 0; j < r.motorAmp.size(); ++j) {
      add((r.motorFirstMultiple + static_cast<int>(j)) * p.poles, r.motorAmp[j], r.motorPhaseRad[j]);
    }
  }
  double tonalPower = 0.0;
  for (const auto &[key, z] : phasors) {
    tonalPower += std::norm(z) / 2.0;
  }
  // Blade noise: one RMS for every rotor, its enveloped power (1 + depth^2 / 2 of the RMS squared) summed.
  const double noisePower = tonalPower * std::pow(10.0, p.noiseDb / 10.0);
  double envelopePower = 0.0;
  for (const TMultirotorRotor &r : p.rotors) {
    envelopePower += 1.0 + r.noiseDepth * r.noiseDepth / 2.0;
  }
  const double noiseRms = std::sqrt(noisePower / envelopePower);
  const double gain = 1.0 / std::sqrt(tonalPower + noisePower);
  for (TMultirotorRotor &r : p.rotors) {
    for (double &a : r.harmonicAmp) {
      a *= gain;
    }
    for (double &a : r.motorAmp) {
      a *= gain;
    }
    r.noiseRms = noiseRms * gain;
  }
  return p;
}

std::string CheckMultirotorParams(const TMultirotorParams &p, double sampleRateHz) {
  const auto text = [](const auto &...parts) {
    std::ostringstream s;
    (s << ... << parts);
    return s.str();
  };
  const auto finite = [](const std::vector<double> &v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  const auto amplitudes = [](const std::vector<double> &v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x) && x >= 0.0; });
  };
  const double nyquistHz = sampleRateHz / 2.0;
  if (!std::isfinite(sampleRateHz) || sampleRateHz <= 0.0) {
    return text("multirotor: sampling rate ", sampleRateHz, " Hz is not usable");
  }
  if (p.blades < 1 || p.poles < 1) {
    return "multirotor: blades and poles must be at least 1";
  }
  if (!(p.jitter >= 0.0 && p.jitter <= 0.1)) {
    return text("multirotor: jitter ", p.jitter, " must lie in 0 .. 0.1");
  }
  if (p.rotors.empty()) {
    return "multirotor: needs at least one rotor";
  }
  if (!(p.noiseLowHz >= 0.0 && p.noiseLowHz < p.noiseHighHz && p.noiseHighHz <= nyquistHz)) {
    return text("multirotor: noise band ", p.noiseLowHz, "-", p.noiseHighHz, " Hz must lie within 0 .. ", nyquistHz,
                " Hz");
  }
  const double widest = 1.0 + kWanderClamp * p.jitter;
  for (std::size_t i = 0; i < p.rotors.size(); ++i) {
    const TMultirotorRotor &r = p.rotors[i];
    const std::string where = text("multirotor rotor ", i + 1, ": ");
    if (!(std::isfinite(r.meanRps) && r.meanRps > 0.0) || !(std::isfinite(r.wanderTimeS) && r.wanderTimeS > 0.0) ||
        !std::isfinite(r.startAngleRad)) {
      return where + "speed, wander time and start angle must be finite, the first two positive";
    }
    if (r.harmonicAmp.size() != r.harmonicPhaseRad.size() || r.motorAmp.size() != r.motorPhaseRad.size()) {
      return where + "every line needs one amplitude and one phase";
    }
    if (!amplitudes(r.harmonicAmp) || !amplitudes(r.motorAmp) || !finite(r.harmonicPhaseRad) ||
        !finite(r.motorPhaseRad) || r.motorFirstMultiple < 1) {
      return where +
             "line amplitudes must be finite and not negative, phases finite, the first motor multiple 1 or more";
    }
    if (!(std::isfinite(r.noiseRms) && r.noiseRms >= 0.0) || !(r.noiseDepth >= 0.0 && r.noiseDepth <= 1.0) ||
        !std::isfinite(r.noisePhaseRad)) {
      return where + "blade noise RMS must be finite and not negative, its depth within 0 .. 1";
    }
    const double bladeTop = static_cast<double>(r.harmonicAmp.size()) * p.blades;
    const double motorTop =
        r.motorAmp.empty() ? 0.0 : static_cast<double>(r.motorFirstMultiple - 1 + r.motorAmp.size()) * p.poles;
    const double topHz = std::max(bladeTop, motorTop) * r.meanRps * widest;
    if (topHz >= nyquistHz) {
      return text(where, "its highest line reaches ", topHz, " Hz at full jitter, half the sampling rate is ",
                  nyquistHz, " Hz");
    }
  }
  return {};
}

std::unique_ptr<TSourceGen> MakeMultirotorSource(double sampleRateHz, const TMultirotorParams &params,
                                                 std::uint64_t seed) {
  if (const std::string why = CheckMultirotorParams(params, sampleRateHz); !why.empty()) {
    throw std::invalid_argument(why);
  }
  return std::make_unique<TMultirotorGen>(sampleRateHz, params, seed);
}

std::vector<double> DesignBandPass(double sampleRateHz, double lowHz, double highHz, int taps) {
  const int half = taps / 2;
  const double f1 = lowHz / sampleRateHz; // cycles per sample
  const double f2 = highHz / sampleRateHz;
  const double beta = 8.0;
  const double i0 = BesselI0(beta);
  std::vector<double> h(static_cast<std::size_t>(2 * half + 1));
  auto lowpass = [](double f, int n) { return (n == 0) ? 2.0 * f : std::sin(kTwoPi * f * n) / (std::numbers::pi * n); };
  for (std::size_t i = 0; i < h.size(); ++i) {
    const int n = static_cast<int>(i) - half;
    const double r = static_cast<double>(n) / (half + 1);
    const double w = BesselI0(beta * std::sqrt(1.0 - r * r)) / i0;
    h[i] = (lowpass(f2, n) - lowpass(f1, n)) * w;
  }
  return h;
}

std::unique_ptr<TSourceGen> MakeDroneSource(double sampleRateHz, double speedFactor, std::uint64_t seed) {
  return std::make_unique<TDroneGen>(sampleRateHz, speedFactor, seed);
}

std::unique_ptr<TSourceGen> MakeToneSource(double sampleRateHz, double frequencyHz) {
  return std::make_unique<TToneGen>(sampleRateHz, frequencyHz);
}

std::unique_ptr<TSourceGen> MakeNoiseSource(double sampleRateHz, double lowHz, double highHz, std::uint64_t seed) {
  std::vector<double> fir;
  if (highHz > 0.0) {
    fir = DesignBandPass(sampleRateHz, lowHz, highHz, 255);
  }
  return std::make_unique<TNoiseGen>(std::move(fir), 1.0, seed, 3);
}

std::unique_ptr<TSourceGen> MakeSilenceSource() { return std::make_unique<TSilenceGen>(); }

std::unique_ptr<TSourceGen> MakeLoopSource(std::vector<double> samples) {
  return std::make_unique<TLoopGen>(std::move(samples));
}

} // namespace sim
