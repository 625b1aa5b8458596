// The virtual array's recording chain and outdoor acoustics, checked against closed forms computed here: the
// analog prototypes of the cookbook filters, direct DFTs of impulse responses, the ISO 9613-1 formula, image-source
// geometry, Schroeder decay curves; and the scene's promises: neutral options change no sample, the chain draws
// on streams of its own, the seed alone decides.

#include "tests/tools/test_sim_support.h"
#include "tools/array_sim/options.h"
#include "tools/sim/chain.h"
#include "tools/sim/random.h"
#include "tools/sim/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace {

using namespace sim_test;
using Complex = std::complex<double>;

Complex Transfer(const sim::TBiquadCoeffs &c, double hz) {
  const Complex z1 = std::polar(1.0, -2 * kPi * hz / kFs);
  return (c.b0 + c.b1 * z1 + c.b2 * z1 * z1) / (1.0 + c.a1 * z1 + c.a2 * z1 * z1);
}

Complex Dft(const std::vector<double> &x, double hz) {
  Complex acc = 0.0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    acc += x[n] * std::polar(1.0, -2 * kPi * hz * static_cast<double>(n) / kFs);
  }
  return acc;
}

double Db(double v) { return 20 * std::log10(v); }

// Least-squares slope of y over x.
double Slope(const std::vector<double> &x, const std::vector<double> &y) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i], sy += y[i], sxx += x[i] * x[i], sxy += x[i] * y[i];
  }
  const auto n = static_cast<double>(x.size());
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// ISO 9613-1 pure-tone attenuation, dB/m, written out term by term (20 C, 50 % relative humidity, 101.325 kPa).
double IsoDbPerM(double f) {
  const double t = 293.15, t0 = 293.15, t01 = 273.16, pa = 101.325, pr = 101.325, hr = 50.0;
  const double h = hr * std::pow(10.0, -6.8346 * std::pow(t01 / t, 1.261) + 4.6151) / (pa / pr);
  const double frO = (pa / pr) * (24.0 + 4.04e4 * h * (0.02 + h) / (0.391 + h));
  const double frN =
      (pa / pr) * std::pow(t / t0, -0.5) * (9.0 + 280.0 * h * std::exp(-4.170 * (std::pow(t / t0, -1.0 / 3.0) - 1.0)));
  const double oxygen = 0.01275 * std::exp(-2239.1 / t) / (frO + f * f / frO);
  const double nitrogen = 0.1068 * std::exp(-3352.0 / t) / (frN + f * f / frN);
  return 8.686 * f * f * (1.84e-11 / (pa / pr) * std::sqrt(t / t0) + std::pow(t / t0, -2.5) * (oxygen + nitrogen));
}

// Least-squares fit x[n] ~ a cos(w n) + b sin(w n) over [from, from + n): amplitude and phase of a cos(w n - phase).
std::pair<double, double> FitTone(const std::vector<double> &x, std::size_t from, std::size_t n, double hz) {
  const double w = 2 * kPi * hz / kFs;
  double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    const double c = std::cos(w * static_cast<double>(i));
    const double s = std::sin(w * static_cast<double>(i));
    cc += c * c;
    ss += s * s;
    cs += c * s;
    xc += x[i] * c;
    xs += x[i] * s;
  }
  const double det = cc * ss - cs * cs;
  const double a = (xc * ss - xs * cs) / det;
  const double b = (xs * cc - xc * cs) / det;
  return {std::hypot(a, b), std::atan2(b, a)};
}

std::array<std::vector<double>, 4> RenderAll(const sim::TSceneConfig &cfg, double seconds,
                                             const TDirDefParams &g = TestGeometry()) {
  sim::TScene scene(cfg, g);
  std::array<std::vector<double>, 4> out;
  scene.Render(static_cast<std::size_t>(seconds * kFs), out);
  return out;
}

sim::TSceneConfig Tone(double hz) {
  sim::TSceneConfig cfg;
  cfg.source.kind = sim::ESourceKind::Tone;
  cfg.source.toneHz = hz;
  cfg.snrDb = std::numeric_limits<double>::infinity();
  return cfg;
}

sim::TChainRequest Chain(const std::string &text) {
  sim::TChainRequest wanted;
  std::string error;
  EXPECT_TRUE(sim::ParseChainRequest(text, wanted, error)) << error;
  return wanted;
}

} // namespace

TEST(TBiquad, CookbookDesignsMatchTheirAnalogPrototypes) {
  // The bilinear transform with the corner prewarped maps f to the analog W = tan(pi f / fs) / tan(pi f0 / fs).
  const auto omega = [](double f, double f0) { return std::tan(kPi * f / kFs) / std::tan(kPi * f0 / kFs); };
  const double q = std::sqrt(0.5);
  for (const double f : {10.0, 50.0, 200.0, 1000.0, 3000.0, 7000.0, 12000.0, 18000.0}) {
    for (const double f0 : {20.0, 150.0, 500.0, 4000.0, 16000.0}) {
      const double w = omega(f, f0);
      // Second-order Butterworth: |H|^2 = 1 / (1 + W^4) and W^4 / (1 + W^4).
      EXPECT_NEAR(std::abs(Transfer(sim::LowPassCoeffs(kFs, f0, q), f)), 1 / std::sqrt(1 + std::pow(w, 4)), 1e-9);
      EXPECT_NEAR(std::abs(Transfer(sim::HighPassCoeffs(kFs, f0, q), f)), w * w / std::sqrt(1 + std::pow(w, 4)), 1e-9);
      // First-order low-pass 1 / (1 + jW).
      EXPECT_NEAR(std::abs(Transfer(sim::FirstOrderLowPassCoeffs(kFs, f0), f)), 1 / std::hypot(1.0, w), 1e-9);
    }
    for (const auto &[f0, db, pq] : {std::tuple{3000.0, 6.0, 2.0}, {5000.0, -6.0, 0.7}, {8000.0, 12.0, 8.0}}) {
      // Peaking: (s^2 + s A / Q + 1) / (s^2 + s / (A Q) + 1), A = 10^(dB / 40).
      const double a = std::pow(10.0, db / 40);
      const Complex s(0.0, omega(f, f0));
      const Complex analog = (s * s + s * a / pq + 1.0) / (s * s + s / (a * pq) + 1.0);
      EXPECT_NEAR(std::abs(Transfer(sim::PeakingCoeffs(kFs, f0, db, pq), f)), std::abs(analog),
                  1e-9 * std::abs(analog));
      EXPECT_NEAR(Db(std::abs(Transfer(sim::PeakingCoeffs(kFs, f0, db, pq), f0))), db, 1e-9);
    }
    // First-order shelf (1 + jW / Wz) / (1 + jW / Wp), both corners prewarped.
    const double wz = std::tan(kPi * 300 / kFs), wp = std::tan(kPi * 212 / kFs), wf = std::tan(kPi * f / kFs);
    EXPECT_NEAR(std::abs(Transfer(sim::FirstOrderShelfCoeffs(kFs, 300, 212), f)),
                std::hypot(1.0, wf / wz) / std::hypot(1.0, wf / wp), 1e-9);
  }
}

TEST(TBiquad, ImpulseResponseSpectrumMatchesTheTransferFunction) {
  const sim::TBiquadCoeffs designs[] = {sim::HighPassCoeffs(kFs, 20, 0.7071), sim::LowPassCoeffs(kFs, 6000, 0.7071),
                                        sim::PeakingCoeffs(kFs, 4000, -9, 3),
                                        sim::FirstOrderShelfCoeffs(kFs, 100, 141)};
  for (const auto &c : designs) {
    sim::TBiquad filter(c);
    std::vector<double> h(1 << 16); // decayed far below 1e-12
    for (std::size_t i = 0; i < h.size(); ++i) {
      h[i] = filter.Process(i == 0 ? 1.0 : 0.0);
    }
    for (const double f : {15.0, 100.0, 1000.0, 4000.0, 9000.0, 17000.0}) {
      EXPECT_NEAR(std::abs(Dft(h, f) - Transfer(c, f)), 0.0, 1e-9) << f << " Hz";
    }
  }
}

TEST(TTilt, SlopeMeasuredOnWhiteNoiseIsTheRequestedDbPerOctave) {
  // Output over input power at octave-spaced frequencies from 200 Hz to 6.4 kHz (Hann-windowed segments of the same
  // white noise), then the least-squares slope in dB per octave and the level at the pivot.
  const std::size_t segment = 4096;
  const std::size_t segments = 48;
  const std::vector<double> octaves = {-2.32, -1.32, -0.32, 0.0, 0.68, 1.68, 2.68}; // log2(f / 1 kHz)
  for (const double slope : {-6.0, -3.0, -1.0, 1.5, 3.0}) {
    sim::TTilt tilt(kFs, slope);
    sim::TRandom rng(7);
    std::vector<double> in(segment), out(segment), pin(octaves.size()), pout(octaves.size());
    for (std::size_t s = 0; s < segments + 2; ++s) {
      for (std::size_t i = 0; i < segment; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / segment);
        const double x = rng.Gaussian();
        in[i] = w * x;
        out[i] = w * tilt.Process(x);
      }
      if (s < 2) {
        continue; // the filters settle
      }
      for (std::size_t k = 0; k < octaves.size(); ++k) {
        const double hz = 1000.0 * std::pow(2.0, octaves[k]);
        pin[k] += std::norm(Dft(in, hz));
        pout[k] += std::norm(Dft(out, hz));
      }
    }
    std::vector<double> db(octaves.size());
    for (std::size_t k = 0; k < octaves.size(); ++k) {
      db[k] = 10 * std::log10(pout[k] / pin[k]);
    }
    EXPECT_NEAR(db[3], 0.0, 0.3) << "pivot, slope " << slope;
    EXPECT_NEAR(Slope(octaves, db), slope, 0.15) << "dB/octave";
  }
}

TEST(TAirAbsorption, FilterAttenuatesByIsoOverTheDistance) {
  // The formula's values at 1, 2 and 4 kHz, dB/km, rounded to three figures.
  EXPECT_NEAR(sim::AirAbsorptionDbPerM(1000) * 1000, 4.66, 0.01);
  EXPECT_NEAR(sim::AirAbsorptionDbPerM(2000) * 1000, 9.89, 0.01);
  EXPECT_NEAR(sim::AirAbsorptionDbPerM(4000) * 1000, 29.7, 0.1);
  for (const double distance : {10.0, 100.0, 1000.0, 3000.0}) {
    sim::TAirAbsorption air(kFs, distance);
    std::vector<double> h(air.Taps());
    double energy = 0.0, centroid = 0.0;
    for (std::size_t i = 0; i < h.size(); ++i) {
      h[i] = air.Process(i == 0 ? 1.0 : 0.0);
      energy += h[i] * h[i];
      centroid += static_cast<double>(i) * h[i] * h[i];
    }
    for (const double f : {250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0, 12000.0, 16000.0}) {
      const double want = -std::min(distance * IsoDbPerM(f), sim::TAirAbsorption::kMaxAttenuationDb);
      EXPECT_NEAR(Db(std::abs(Dft(h, f))), want, 0.05) << distance << " m, " << f << " Hz";
    }
    // Minimum phase: the energy comes first, so the sound is not made late (the delay grows with the low-pass).
    EXPECT_LT(centroid / energy, distance <= 100.0 ? 2.0 : 30.0) << distance << " m";
  }
}

TEST(TAirAbsorption, GlidesBetweenDistancesWithoutJumps) {
  // A unit 2 kHz sine steps at most 2 sin(pi f / fs) from one sample to the next; switching between the taps of
  // 10 m (-0.1 dB) and 3000 m (-30 dB) at once would jump by nearly the amplitude.
  const double hz = 2000.0;
  const double maxStep = 2 * std::sin(kPi * hz / kFs);
  sim::TAirAbsorption air(kFs, 10.0);
  double previous = 0.0, worst = 0.0;
  const std::int64_t glide = 4096;
  for (std::int64_t n = 0; n < 12 * glide; ++n) {
    if (n % glide == 0 && n >= 2 * glide) {
      air.GlideTo((n / glide) % 2 == 0 ? 3000.0 : 10.0, glide / 2 + 1); // half the time gliding, half steady
    }
    const double y = air.Process(std::sin(2 * kPi * hz * static_cast<double>(n) / kFs));
    if (n > static_cast<std::int64_t>(air.Taps())) {
      worst = std::max(worst, std::fabs(y - previous));
    }
    previous = y;
  }
  EXPECT_LE(worst, maxStep * 1.001);
  // After its glide the filter is the far one's: the sine's level is 3000 m of absorption down.
  std::vector<double> tail(2048);
  air.GlideTo(3000.0, 100);
  for (std::size_t i = 0; i < 4096; ++i) {
    const double y = air.Process(std::sin(2 * kPi * hz * static_cast<double>(i) / kFs));
    if (i >= 2048) {
      tail[i - 2048] = y;
    }
  }
  EXPECT_NEAR(Db(FitTone(tail, 0, tail.size(), hz).first), -3000 * IsoDbPerM(hz), 0.05);
}

TEST(TReverbTail, DecaysAtItsRt60WithTheRequestedEnergy) {
  for (const double rt60 : {0.08, 0.3, 1.0}) {
    const double drr = 7.0;
    sim::TReverbTail tail(kFs, rt60, drr, 3, 0);
    std::vector<double> h(static_cast<std::size_t>(rt60 * kFs) + 4 * sim::TReverbTail::kBlock);
    for (std::size_t i = 0; i < h.size(); ++i) {
      h[i] = tail.Process(i == 0 ? 1.0 : 0.0);
    }
    double early = 0.0, energy = 0.0;
    for (std::size_t i = 0; i < h.size(); ++i) {
      (i < sim::TReverbTail::kBlock ? early : energy) += h[i] * h[i];
    }
    EXPECT_LT(early, 1e-24) << "the pre-delay is silent";
    EXPECT_NEAR(10 * std::log10(energy), -drr, 1e-6);
    // Schroeder backward integration; the slope between -5 and -35 dB, fitted by least squares.
    std::vector<double> edc(h.size());
    double acc = 0.0;
    for (std::size_t i = h.size(); i-- > 0;) {
      acc += h[i] * h[i];
      edc[i] = 10 * std::log10(acc / energy);
    }
    std::vector<double> t, level;
    for (std::size_t i = 0; i < edc.size(); ++i) {
      if (edc[i] <= -5.0 && edc[i] >= -35.0) {
        t.push_back(static_cast<double>(i) / kFs);
        level.push_back(edc[i]);
      }
    }
    EXPECT_NEAR(-60.0 / Slope(t, level), rt60, 0.05 * rt60) << "RT60 " << rt60;
  }
}

TEST(TReverbTail, ConvolvesAnyInputWithItsImpulseResponse) {
  // The partitioned blocks against a direct convolution with the measured response; the streams give
  // uncorrelated tails.
  sim::TReverbTail probe(kFs, 0.05, 0.0, 11, 4);
  sim::TReverbTail other(kFs, 0.05, 0.0, 11, 5);
  const std::size_t len = static_cast<std::size_t>(0.05 * kFs) + 2 * sim::TReverbTail::kBlock;
  std::vector<double> h(len), g(len);
  for (std::size_t i = 0; i < len; ++i) {
    h[i] = probe.Process(i == 0 ? 1.0 : 0.0);
    g[i] = other.Process(i == 0 ? 1.0 : 0.0);
  }
  const auto dot = [](const std::vector<double> &a, const std::vector<double> &b) {
    return std::inner_product(a.begin(), a.end(), b.begin(), 0.0);
  };
  EXPECT_LT(std::fabs(dot(h, g)) / std::sqrt(dot(h, h) * dot(g, g)), 0.1);

  sim::TReverbTail tail(kFs, 0.05, 0.0, 11, 4);
  sim::TRandom rng(5);
  std::vector<double> x(5000);
  std::generate(x.begin(), x.end(), [&] { return rng.Gaussian(); });
  double worst = 0.0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double y = tail.Process(x[n]);
    double want = 0.0;
    for (std::size_t k = 0; k <= n && k < len; ++k) {
      want += h[k] * x[n - k];
    }
    worst = std::max(worst, std::fabs(y - want));
  }
  EXPECT_LT(worst, 1e-12);
}

TEST(ParseChainRequest, ReadsKeysAndRejectsMalformedOnes) {
  const sim::TChainRequest wanted =
      Chain("tilt=-2.5,lowcut=80,highcut=9000,res=4000:5:3,gain=-6,clip=12000:soft,rumble=-30,wind=-12,handling=2:3");
  EXPECT_FALSE(wanted.random);
  EXPECT_EQ(wanted.values, (sim::TChainParams{-2.5, 80, 9000, 4000, 5, 3, -6, 12000, true, -30, -12, 2, 3}));
  EXPECT_EQ(sim::CheckChainRequest(wanted, kFs), "");
  EXPECT_TRUE(Chain("off").Off());
  EXPECT_TRUE(Chain("gain=0,lowcut=off,res=off").Off());
  EXPECT_EQ(Chain("res=3000:-4").values.resQ, 2.0);
  EXPECT_TRUE(Chain("random,clip=off").random);

  for (const char *bad : {"", "tilt", "tilt=x", "gain=1,gain=2", "colour=3", "res=3000", "res=1:2:3:4",
                          "clip=9000:hard", "handling=1:2:3", "random,random", "lowcut=", "wind=-3,"}) {
    sim::TChainRequest out;
    std::string error;
    EXPECT_FALSE(sim::ParseChainRequest(bad, out, error)) << bad;
    EXPECT_EQ(error.rfind("bad chain '", 0), 0U) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  for (const char *outOfRange : {"tilt=-7", "lowcut=10", "highcut=17000", "res=50:3", "res=3000:13", "res=3000:3:20",
                                 "gain=21", "clip=500", "rumble=3", "wind=11", "handling=61", "handling=1:30"}) {
    EXPECT_NE(sim::CheckChainRequest(Chain(outOfRange), kFs), "") << outOfRange;
  }
  EXPECT_NE(sim::CheckChainRequest(Chain("highcut=8000"), 16000.0), "") << "beyond 0.45 fs";
  EXPECT_NE(sim::CheckChainRequest(Chain("gain=3"), 4000.0), "") << "rate too low for the fixed corners";
  EXPECT_EQ(sim::CheckChainRequest(Chain("off"), 4000.0), "");
}

TEST(TRecordingChain, RandomDrawsDependOnTheSeedAloneAndGivenKeysKeepTheOthers) {
  const sim::TChainParams a = sim::ResolveChain(Chain("random"), kFs, 42);
  EXPECT_EQ(a, sim::ResolveChain(Chain("random"), kFs, 42));
  EXPECT_FALSE(a == sim::ResolveChain(Chain("random"), kFs, 43));
  sim::TChainParams b = sim::ResolveChain(Chain("random,tilt=1,clip=off"), kFs, 42);
  EXPECT_EQ(b.tiltDbPerOctave, 1.0);
  EXPECT_EQ(b.clipLevel, 0.0);
  b.tiltDbPerOctave = a.tiltDbPerOctave;
  b.clipLevel = a.clipLevel;
  b.softClip = a.softClip;
  EXPECT_EQ(b, a);
  // Over many seeds every draw stays in its documented range.
  int clipped = 0;
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    sim::TChainRequest wanted;
    wanted.values = sim::ResolveChain(Chain("random"), kFs, seed);
    ASSERT_EQ(sim::CheckChainRequest(wanted, kFs), "") << "seed " << seed;
    EXPECT_LE(std::fabs(wanted.values.gainDb), 10.0);
    clipped += wanted.values.clipLevel > 0.0 ? 1 : 0;
  }
  EXPECT_NEAR(clipped, 120, 40); // 30 %
}

TEST(TRecordingChain, ClippingNeverExceedsItsLevel) {
  for (const char *wanted : {"gain=20,clip=8000", "gain=20,clip=8000:soft", "tilt=3,res=3000:12:1,clip=1000:soft"}) {
    sim::TChainRequest s = Chain(wanted);
    sim::TRecordingChain chain(s.values, kFs, 3000.0, 1);
    sim::TRandom rng(3);
    double peak = 0.0;
    for (int n = 0; n < 100000; ++n) {
      std::array<double, 4> frame{};
      for (double &v : frame) {
        v = 20000.0 * rng.Gaussian();
      }
      chain.Process(frame);
      for (const double v : frame) {
        peak = std::max(peak, std::fabs(v));
      }
    }
    EXPECT_LE(peak, s.values.clipLevel) << wanted;
    EXPECT_GT(peak, 0.9 * s.values.clipLevel) << wanted;
  }
  // Soft clipping is transparent far below its level: 100 at 30000 is bent by 100^2 / 30000^2 / 3.
  sim::TRecordingChain soft(Chain("clip=30000:soft").values, kFs, 3000.0, 1);
  std::array<double, 4> small{100.0, -100.0, 0.0, 1.0};
  soft.Process(small);
  EXPECT_NEAR(small[0], 100.0, 100.0 * 1e-5);
  EXPECT_NEAR(small[1], -100.0, 100.0 * 1e-5);
}

TEST(TRecordingChain, AddedNoisesHaveTheirLevelsAndSpread) {
  // Silence in: rumble (alike on all channels) and wind (each channel its own) at their level under the source's.
  const double level = 3000.0;
  const auto n = static_cast<std::size_t>(300 * kFs);
  for (const bool wind : {false, true}) {
    sim::TRecordingChain chain(Chain(wind ? "wind=-10" : "rumble=-20").values, kFs, level, 9);
    double e00 = 0.0, e11 = 0.0, e01 = 0.0;
    std::vector<double> piece(65536);
    for (std::size_t i = 0; i < n; ++i) {
      std::array<double, 4> frame{};
      chain.Process(frame);
      e00 += frame[0] * frame[0];
      e11 += frame[1] * frame[1];
      e01 += frame[0] * frame[1];
      if (i < piece.size()) {
        piece[i] = frame[0];
      }
    }
    const double rmsDb = 10 * std::log10(e00 / static_cast<double>(n)) - Db(level);
    const double correlation = e01 / std::sqrt(e00 * e11);
    if (wind) {
      // The gusts' log-normal level wanders with a 0.8 s memory: the mean power of 300 s is within about 0.7 dB
      // (one standard deviation) of the nominal one.
      EXPECT_NEAR(rmsDb, -10.0, 2.5);
      EXPECT_LT(std::fabs(correlation), 0.05);
      EXPECT_LT(std::abs(Dft(piece, 3000.0)), 0.05 * std::abs(Dft(piece, 100.0))) << "wind is low";
    } else {
      EXPECT_NEAR(rmsDb, -20.0, 0.2);
      EXPECT_NEAR(correlation, 1.0, 1e-12);
      EXPECT_LT(std::abs(Dft(piece, 1000.0)), 0.02 * std::abs(Dft(piece, 60.0))) << "rumble is low";
    }
  }
}

TEST(TRecordingChain, HandlingThumpsComeAtTheirRate) {
  // 6 a minute for 20 minutes: 120 expected (Poisson, 3 sigma = 33), a few percent fewer counted as thumps that
  // come while another still rings merge into one.
  sim::TRecordingChain chain(Chain("handling=6").values, kFs, 3000.0, 21);
  const auto quiet = static_cast<std::int64_t>(0.3 * kFs);
  std::int64_t lastLoud = -quiet;
  int thumps = 0;
  bool alike = true;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(20 * 60 * kFs); ++i) {
    std::array<double, 4> frame{};
    chain.Process(frame);
    alike = alike && frame[0] == frame[3]; // the whole array is handled
    if (std::fabs(frame[0]) > 100.0) {
      thumps += i - lastLoud >= quiet ? 1 : 0;
      lastLoud = i;
    }
  }
  EXPECT_TRUE(alike);
  EXPECT_NEAR(thumps, 120, 33);
}

TEST(TSceneAcoustics, NeutralOptionsRenderByteIdenticalScenes) {
  for (const bool path : {false, true}) {
    sim::TSceneConfig plain;
    plain.seed = 17;
    plain.rotateDegPerS = 12.0;
    if (path) {
      std::string error;
      ASSERT_TRUE(sim::ParsePath("-300,40,60@0;300,40,80@10", plain.path, error));
      plain.rotateDegPerS = 0.0;
    }
    sim::TSceneConfig neutral = plain;
    neutral.chain = Chain("tilt=0,gain=0,lowcut=off,clip=off,wind=off");
    neutral.arrayHeightM = 4.0;
    neutral.reverbDrrDb = 3.0;
    const auto a = RenderAll(plain, 1.5);
    const auto b = RenderAll(neutral, 1.5);
    for (std::size_t m = 0; m < 4; ++m) {
      EXPECT_EQ(a[m], b[m]) << (path ? "path" : "placed") << ", mic " << m;
    }
  }
}

TEST(TSceneAcoustics, ChainIsAppliedAfterAnUnchangedSceneFromItsOwnStreams) {
  // The random chain's scene equals the plain scene put through the chain afterwards: same sensor noise, same
  // background, same source, sample for sample.
  sim::TSceneConfig plain;
  plain.seed = 5;
  plain.snrDb = 20.0;
  for (const char *text : {"random", "random,wind=-15,rumble=-25,handling=30", "gain=6,tilt=-2"}) {
    sim::TSceneConfig withChain = plain;
    withChain.chain = Chain(text);
    const auto a = RenderAll(plain, 1.0);
    const auto b = RenderAll(withChain, 1.0);
    sim::TRecordingChain chain(sim::ResolveChain(withChain.chain, kFs, plain.seed), kFs, plain.levelRms, plain.seed);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a[0].size(); ++i) {
      std::array<double, 4> frame{a[0][i], a[1][i], a[2][i], a[3][i]};
      chain.Process(frame);
      for (std::size_t m = 0; m < 4; ++m) {
        EXPECT_EQ(frame[m], b[m][i]);
        differing += frame[m] != a[m][i] ? 1 : 0;
      }
    }
    EXPECT_GT(differing, a[0].size()) << text;
  }
}

// Scenes with ground coefficients 1 and 0.5 differ only in the reflection, so 2 s(0.5) - s(1) is the direct sound
// and s(1) minus that the reflection. A 100 Hz tone (the reflection's lag stays under its period) gives each one's
// phase and amplitude per microphone: the lag must be the image source's extra path, the level its spreading ratio.
// Positions in one frame (array frame for a placed source, world for a path).
static void ExpectImageSource(sim::TSceneConfig cfg, const sim::TVec3 &source, const sim::TVec3 &image,
                              const std::array<sim::TVec3, 4> &mics) {
  cfg.groundCoef = 1.0;
  const auto full = RenderAll(cfg, 0.5);
  cfg.groundCoef = 0.5;
  const auto half = RenderAll(cfg, 0.5);
  for (std::size_t m = 0; m < 4; ++m) {
    std::vector<double> direct(full[m].size()), echo(full[m].size());
    for (std::size_t i = 0; i < direct.size(); ++i) {
      direct[i] = 2 * half[m][i] - full[m][i];
      echo[i] = full[m][i] - direct[i];
    }
    const auto [ad, pd] = FitTone(direct, 1000, 15000, cfg.source.toneHz);
    const auto [ae, pe] = FitTone(echo, 1000, 15000, cfg.source.toneHz);
    const auto dist = [&](const sim::TVec3 &p) {
      return std::hypot(p[0] - mics[m][0], p[1] - mics[m][1], p[2] - mics[m][2]);
    };
    const double phase = pe - pd - 2 * kPi * std::floor((pe - pd) / (2 * kPi));
    EXPECT_NEAR(phase / (2 * kPi * cfg.source.toneHz / kFs), (dist(image) - dist(source)) / kSound * kFs, 0.01)
        << "mic " << m;
    EXPECT_NEAR(ae / ad, dist(source) / dist(image), 1e-4) << "mic " << m;
  }
}

TEST(TSceneAcoustics, GroundReflectionHasTheImageSourcesDelayAndLevel) {
  const auto mics = sim::MicrophonePositionsM(TestGeometry());
  struct TCase {
    double distance, azimuth, polar, height;
  };
  for (const TCase c : {TCase{20, 30, 80, 1.5}, TCase{100, 200, 90, 1.5}, TCase{40, 300, 70, 3.0}}) {
    sim::TSceneConfig cfg = Tone(100.0);
    cfg.distanceM = c.distance;
    cfg.azimuthDeg = c.azimuth;
    cfg.polarDeg = c.polar;
    cfg.arrayHeightM = c.height;
    const double a = c.azimuth * kPi / 180, p = c.polar * kPi / 180, r = c.distance;
    const sim::TVec3 s{r * std::sin(p) * std::cos(a), r * std::sin(p) * std::sin(a), r * std::cos(p)};
    ExpectImageSource(cfg, s, {s[0], s[1], -2 * c.height - s[2]}, mics);
  }
  // A source hovering 80 m east, 12 m above an array on a 5 m mast (site up 5, array height 5: the ground at 0).
  sim::TSceneConfig cfg = Tone(100.0);
  std::string error;
  ASSERT_TRUE(sim::ParsePath("80,0,17@0;80,0,17@60", cfg.path, error));
  cfg.arrayPose.siteEnu = {0, 0, 5};
  cfg.arrayHeightM = 5.0;
  cfg.pathOffsetS = 5.0;
  std::array<sim::TVec3, 4> world;
  for (std::size_t m = 0; m < 4; ++m) {
    world[m] = cfg.arrayPose.ToWorld(mics[m]);
  }
  ExpectImageSource(cfg, {80, 0, 17}, {80, 0, -17}, world);
}

TEST(TSceneAcoustics, AirAbsorptionAttenuatesTonesOfPlacedAndFlyingSources) {
  for (const double hz : {2000.0, 8000.0}) {
    for (const bool path : {false, true}) {
      sim::TSceneConfig cfg = Tone(hz);
      cfg.distanceM = 100.0;
      std::string error;
      if (path) { // hovering 300 m away
        ASSERT_TRUE(sim::ParsePath("0,300,0@0;0,300,0@60", cfg.path, error));
        cfg.pathOffsetS = 5.0;
      }
      const auto dry = RenderAll(cfg, 0.3);
      cfg.airAbsorption = true;
      const auto wet = RenderAll(cfg, 0.3);
      const double distance = path ? 300.0 : 100.0;
      for (std::size_t m = 0; m < 4; ++m) {
        const double loss =
            Db(FitTone(wet[m], 0, wet[m].size(), hz).first / FitTone(dry[m], 0, dry[m].size(), hz).first);
        const double want = -distance * IsoDbPerM(hz);
        EXPECT_NEAR(loss, want, std::max(0.05, 0.02 * -want)) << hz << " Hz, " << (path ? "path" : "placed");
      }
    }
  }
}

TEST(TSceneAcoustics, AirAbsorptionFollowsARecedingSource) {
  // Flying straight away from 100 m to 700 m at 30 m/s: at each moment the 4 kHz tone is as loud as spreading and
  // the absorption over the distance it was emitted from make it (within the 0.1 s between designs, 0.1 dB).
  const double hz = 4000.0;
  sim::TSceneConfig cfg = Tone(hz);
  std::string error;
  ASSERT_TRUE(sim::ParsePath("100,0,0@0;700,0,0@20", cfg.path, error));
  cfg.airAbsorption = true;
  const auto out = RenderAll(cfg, 18.0);
  for (const double t : {2.0, 8.0, 16.0}) {
    // Emitted at te with 100 + 30 te = 343 (t - te), the origin 0.1 m from the microphones at most.
    const double te = (343.0 * t - 100.0) / (343.0 + 30.0);
    const double d = 100.0 + 30.0 * te;
    const double want = Db(cfg.levelRms * std::sqrt(2.0) * cfg.levelDistanceM / d) - d * IsoDbPerM(hz);
    const auto from = static_cast<std::size_t>(t * kFs);
    EXPECT_NEAR(Db(FitTone(out[0], from, 375, hz * (1.0 - 30.0 / 373.0)).first), want, 0.1) << t << " s";
  }
}

TEST(TSceneAcoustics, EverythingOnIsDeterministicHoweverSplitAndRandomPerSeed) {
  sim::TSceneConfig cfg;
  cfg.seed = 77;
  cfg.snrDb = 25.0;
  cfg.airAbsorption = true;
  cfg.groundRandom = true;
  cfg.reverbRandom = true;
  cfg.chain = Chain("random,wind=-20,handling=20");
  const auto whole = RenderAll(cfg, 1.2);
  sim::TScene split(cfg, TestGeometry());
  std::array<std::vector<double>, 4> part;
  const std::size_t sizes[] = {1, 255, 256, 4097, 333};
  for (std::size_t at = 0, k = 0; at < whole[0].size(); ++k) {
    const std::size_t n = std::min(sizes[k % 5], whole[0].size() - at);
    split.Render(n, part);
    for (std::size_t m = 0; m < 4; ++m) {
      ASSERT_TRUE(std::equal(part[m].begin(), part[m].end(), whole[m].begin() + static_cast<long>(at)))
          << "mic " << m << " from sample " << at;
    }
    at += n;
  }
  cfg.seed = 78;
  EXPECT_NE(RenderAll(cfg, 1.2)[0], whole[0]);
}

TEST(TSceneAcoustics, RefusesWhatItCannotRenderWithOneLine) {
  const TDirDefParams g = TestGeometry();
  struct TBad {
    sim::TSceneConfig cfg;
    const char *says;
  };
  const auto config = [](auto change) {
    sim::TSceneConfig c;
    change(c);
    return c;
  };
  const TBad bad[] = {
      {config([](auto &c) { c.groundCoef = 0.5, c.polarDeg = 170; }), "below the ground"},
      {config([](auto &c) { c.groundCoef = 1.5; }), "coefficient"},
      {config([](auto &c) { c.arrayHeightM = 0.05; }), "array height"},
      {config([](auto &c) { c.reverbRt60S = 2.0; }), "RT60"},
      {config([](auto &c) { c.reverbDrrDb = std::nan(""); }), "direct-to-reverberant"},
      {config([](auto &c) { c.chain = Chain("highcut=17000"); }), "highcut"},
      {config([](auto &c) {
         c.groundCoef = 0.3, c.path.waypoints = {{{0, 50, 10}, 0}, {{0, 50, -2}, 10}};
       }),
       "not above the ground"},
      {config([](auto &c) { c.groundCoef = 0.3, c.polarDeg = 0, c.distanceM = 1e5; }), "ground reflection travels"},
  };
  for (const TBad &b : bad) {
    const std::string why = sim::CheckSceneConfig(b.cfg, g);
    EXPECT_NE(why.find(b.says), std::string::npos) << b.says << ": " << why;
    EXPECT_EQ(why.find('\n'), std::string::npos);
    EXPECT_THROW(sim::TScene(b.cfg, g), std::invalid_argument) << b.says;
  }
}

TEST(ParseArraySimOptions, ReadsAcousticsAndChainOptions) {
  array_sim::TArraySimOptions o;
  std::string error;
  ASSERT_EQ(array_sim::ParseArraySimOptions({"sim", "--air-absorption", "--ground-reflection", "0.6", "--array-height",
                                             "2.5", "--reverb=0.4:12", "--chain", "random,gain=3"},
                                            "/d/", o, error),
            array_sim::EParseResult::Run)
      << error;
  EXPECT_TRUE(o.scene.airAbsorption);
  EXPECT_EQ(o.scene.groundCoef, 0.6);
  EXPECT_EQ(o.scene.arrayHeightM, 2.5);
  EXPECT_EQ(std::pair(o.scene.reverbRt60S, o.scene.reverbDrrDb), std::pair(0.4, 12.0));
  EXPECT_TRUE(o.scene.chain.random);
  EXPECT_EQ(o.scene.chain.values.gainDb, 3.0);
  ASSERT_EQ(
      array_sim::ParseArraySimOptions({"sim", "--ground-reflection", "random", "--reverb", "random"}, "/d/", o, error),
      array_sim::EParseResult::Run);
  EXPECT_TRUE(o.scene.groundRandom && o.scene.reverbRandom);

  const std::vector<std::pair<std::vector<std::string>, const char *>> bad = {
      {{"sim", "--air-absorption=yes"}, "takes no value"},
      {{"sim", "--ground-reflection", "2"}, "coefficient from 0 to 1"},
      {{"sim", "--array-height", "3"}, "--array-height needs --ground-reflection"},
      {{"sim", "--ground-reflection", "0.5", "--array-height", "-1"}, "positive number of metres"},
      {{"sim", "--reverb", "0.3:loud"}, "RT60_S"},
      {{"sim", "--chain", "tilt=steep"}, "bad chain"},
  };
  for (const auto &[args, says] : bad) {
    error.clear();
    EXPECT_EQ(array_sim::ParseArraySimOptions(args, "/d/", o, error), array_sim::EParseResult::Error) << says;
    EXPECT_NE(error.find(says), std::string::npos) << error;
  }
  for (const char *option : {"--air-absorption", "--ground-reflection", "--array-height", "--reverb", "--chain"}) {
    EXPECT_NE(array_sim::ArraySimUsage("/d/").find(option), std::string::npos) << option;
  }
}
