// The virtual array's multirotor source, checked against computations made here: line frequencies by a long FFT
// of the dsp library, line amplitudes and envelopes by direct DFTs, powers by direct sums over the parameters.

#include "dsp/fourier.h"
#include "tests/tools/test_sim_support.h"
#include "tools/sim/scene.h"
#include "tools/sim/sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace sim_test;

std::vector<double> Render(const sim::TMultirotorParams &p, std::uint64_t seed, std::size_t n) {
  const auto gen = sim::MakeMultirotorSource(kFs, p, seed);
  std::vector<double> x(n);
  gen->Generate(x.data(), n);
  return x;
}

sim::TMultirotorParams Draw(const std::string &text, std::uint64_t seed) {
  sim::TSourceChoice wanted;
  std::string error;
  EXPECT_TRUE(sim::ParseSourceChoice(text, wanted, error)) << error;
  return sim::DrawMultirotorParams(wanted.multirotor, seed, kFs);
}

double Rms(const std::vector<double> &x) {
  double e = 0.0;
  for (const double v : x) {
    e += v * v;
  }
  return std::sqrt(e / static_cast<double>(x.size()));
}

// Complex amplitude of the sinusoid at `hz` in x[from .. from + n), by a direct DFT with a Hann window: for
// a sin(2 pi hz t + phase) alone (t = sample index / kFs) it is a e^{i (phase - pi/2)}.
std::complex<double> LineAt(const std::vector<double> &x, double hz, std::size_t from, std::size_t n) {
  std::complex<double> acc = 0.0;
  double wsum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n));
    acc += w * x[from + i] * std::polar(1.0, -2.0 * kPi * hz * static_cast<double>(from + i) / kFs);
    wsum += w;
  }
  return 2.0 * acc / wsum;
}

// Hann-windowed magnitude spectrum of the first n samples (n a power of two), bin k at k kFs / n Hz.
std::vector<double> Spectrum(const std::vector<double> &x, std::size_t n) {
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = x[i] * (0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n)));
  }
  std::vector<std::complex<double>> out(n / 2 + 1);
  dsp::fourier::fwd_real<double>(static_cast<unsigned>(n)).transform(w.data(), out.data());
  std::vector<double> mag(out.size());
  std::transform(out.begin(), out.end(), mag.begin(), [](std::complex<double> z) { return std::abs(z); });
  return mag;
}

struct TLine {
  double hz;
  double amplitude;
};

// Every line the parameters put in the sound at their mean speeds: the lines of one rotor at one order of its
// rotation add as phasors.
std::vector<TLine> ExpectedLines(const sim::TMultirotorParams &p) {
  std::vector<TLine> lines;
  for (const auto &r : p.rotors) {
    std::map<int, std::complex<double>> byOrder;
    for (std::size_t k = 0; k < r.harmonicAmp.size(); ++k) {
      byOrder[static_cast<int>(k + 1) * p.blades] += std::polar(r.harmonicAmp[k], r.harmonicPhaseRad[k]);
    }
    for (std::size_t j = 0; j < r.motorAmp.size(); ++j) {
      byOrder[(r.motorFirstMultiple + static_cast<int>(j)) * p.poles] += std::polar(r.motorAmp[j], r.motorPhaseRad[j]);
    }
    for (const auto &[order, z] : byOrder) {
      lines.push_back({order * r.meanRps, std::abs(z)});
    }
  }
  return lines;
}

// Two rotors of one blade-pass harmonic each (amplitude 0.5), no motor lines or noise.
sim::TMultirotorParams TwoRotors(double rps1, double rps2) {
  sim::TMultirotorParams p;
  p.jitter = 0.0;
  for (const double rps : {rps1, rps2}) {
    sim::TMultirotorRotor r;
    r.meanRps = rps;
    r.harmonicAmp = {0.5};
    r.harmonicPhaseRad = {0.3 * rps};
    p.rotors.push_back(r);
  }
  return p;
}

TEST(TMultirotorGen, LinesSitAtBladePassHarmonicsAndMotorOrdersWithTheirAmplitudes) {
  const sim::TMultirotorParams p = Draw(
      "multirotor:rotors=4,blades=2,rps=100,spread=0.05,jitter=0,poles=11,motor=-6,noise=-30,harmonics=10,tilt=-3", 5);
  const std::size_t n = 1 << 18; // 7 s, bins 0.143 Hz apart
  const std::vector<double> x = Render(p, 9, n);
  const std::vector<double> mag = Spectrum(x, n);
  const double binHz = kFs / static_cast<double>(n);
  const std::vector<TLine> lines = ExpectedLines(p);
  int checked = 0;
  for (const TLine &line : lines) {
    // Lines of another rotor within 2 Hz would move the peak; the skip keeps the check exact.
    const bool crowded = std::any_of(lines.begin(), lines.end(),
                                     [&](const TLine &o) { return &o != &line && std::fabs(o.hz - line.hz) < 2.0; });
    if (crowded) {
      continue;
    }
    ++checked;
    // Peak: the largest bin within 0.5 Hz, refined by a parabola through the log magnitudes of it and its neighbours.
    const auto centre = static_cast<std::size_t>(std::lround(line.hz / binHz));
    std::size_t best = centre - 4;
    for (std::size_t b = centre - 4; b <= centre + 4; ++b) {
      best = (mag[b] > mag[best]) ? b : best;
    }
    const double l = std::log(mag[best - 1]);
    const double c = std::log(mag[best]);
    const double r = std::log(mag[best + 1]);
    const double peakHz = (static_cast<double>(best) + 0.5 * (l - r) / (l - 2.0 * c + r)) * binHz;
    EXPECT_NEAR(peakHz, line.hz, 0.03) << "line at " << line.hz << " Hz";
    EXPECT_NEAR(20.0 * std::log10(std::abs(LineAt(x, line.hz, 0, n)) / line.amplitude), 0.0, 0.3)
        << "line at " << line.hz << " Hz";
  }
  EXPECT_GE(checked, 30) << "of " << lines.size() << " lines";
  // The motor lines are the first multiples of poles x rps from 1 kHz on.
  for (const auto &r : p.rotors) {
    EXPECT_EQ(r.motorFirstMultiple, 1);
    EXPECT_EQ(r.motorAmp.size(), 4U);
  }
}

TEST(TMultirotorGen, TwoRotorsAtNearSpeedsGiveTwoResolvedPeaksThatBeat) {
  // 100 and 101 rev/s, two blades: blade pass at 200 and 202 Hz, beating twice a second.
  const std::vector<double> x = Render(TwoRotors(100.0, 101.0), 1, static_cast<std::size_t>(4 * kFs));
  EXPECT_NEAR(std::abs(LineAt(x, 200.0, 0, x.size())), 0.5, 0.005);
  EXPECT_NEAR(std::abs(LineAt(x, 202.0, 0, x.size())), 0.5, 0.005);
  EXPECT_LT(std::abs(LineAt(x, 201.0, 0, x.size())), 0.005);
  // In 50 ms windows the two lines are one at 201 Hz whose amplitude swings between 0 and 1.
  double lo = 1e9;
  double hi = 0.0;
  for (std::size_t from = 0; from + 1875 <= 37500; from += 375) {
    const double a = std::abs(LineAt(x, 201.0, from, 1875));
    lo = std::min(lo, a);
    hi = std::max(hi, a);
  }
  EXPECT_GT(hi, 0.95);
  EXPECT_LT(lo, 0.1);
}

TEST(TMultirotorGen, BladeNoiseIsBandShapedAndItsEnvelopeFollowsEachRotorsBladePass) {
  // Noise only: 200 Hz and 260 Hz blade pass, depths 0.8 and 0.5, RMS 1 and 0.7.
  sim::TMultirotorParams p = TwoRotors(100.0, 130.0);
  const double rms[2] = {1.0, 0.7};
  const double depth[2] = {0.8, 0.5};
  for (std::size_t i = 0; i < 2; ++i) {
    p.rotors[i].harmonicAmp = {0.0};
    p.rotors[i].noiseRms = rms[i];
    p.rotors[i].noiseDepth = depth[i];
  }
  const std::vector<double> x = Render(p, 3, static_cast<std::size_t>(10 * kFs));
  std::vector<double> power(x.size());
  std::transform(x.begin(), x.end(), power.begin(), [](double v) { return v * v; });
  // The power of rotor i's noise is rms^2 (1 + depth cos)^2: its line at the blade pass has amplitude
  // 2 depth rms^2, the mean is the sum of rms^2 (1 + depth^2 / 2).
  const double mean = rms[0] * rms[0] * (1 + depth[0] * depth[0] / 2) + rms[1] * rms[1] * (1 + depth[1] * depth[1] / 2);
  EXPECT_NEAR(Rms(x) * Rms(x) / mean, 1.0, 0.03);
  EXPECT_NEAR(std::abs(LineAt(power, 200.0, 0, power.size())) / (2 * depth[0] * rms[0] * rms[0]), 1.0, 0.1);
  EXPECT_NEAR(std::abs(LineAt(power, 260.0, 0, power.size())) / (2 * depth[1] * rms[1] * rms[1]), 1.0, 0.1);
  EXPECT_LT(std::abs(LineAt(power, 230.0, 0, power.size())), 0.03);

  // Band 500 Hz - 12 kHz: little power outside 150 Hz - 13 kHz, the pass band flat within 1.5 dB.
  const std::size_t n = 1 << 18;
  const std::vector<double> mag = Spectrum(x, n);
  const double binHz = kFs / static_cast<double>(n);
  const auto bandPower = [&](double loHz, double hiHz) {
    double e = 0.0;
    for (auto b = static_cast<std::size_t>(loHz / binHz); b < static_cast<std::size_t>(hiHz / binHz); ++b) {
      e += mag[b] * mag[b];
    }
    return e;
  };
  const double total = bandPower(0.0, kFs / 2.0);
  EXPECT_LT(bandPower(0.0, 150.0) / total, 0.005);
  EXPECT_LT(bandPower(13000.0, kFs / 2.0) / total, 0.005);
  EXPECT_NEAR(10.0 * std::log10(bandPower(1000.0, 2000.0) / bandPower(9000.0, 10000.0)), 0.0, 1.5);
}

TEST(TMultirotorGen, JitterWandersEachRotorsSpeedOnItsOwn) {
  sim::TMultirotorParams p = TwoRotors(100.0, 200.0); // blade pass 200 and 400 Hz
  p.jitter = 0.02;
  for (auto &r : p.rotors) {
    r.wanderTimeS = 0.3;
  }
  const std::vector<double> x = Render(p, 4, static_cast<std::size_t>(20 * kFs));
  // Each rotor's blade-pass frequency per 16 ms block, from the phase advance of its line between blocks.
  const std::size_t block = 600;
  std::vector<double> rel[2];
  for (std::size_t i = 0; i < 2; ++i) {
    const double hz = 2.0 * p.rotors[i].meanRps;
    std::complex<double> prev = LineAt(x, hz, 0, block);
    for (std::size_t from = block; from + block <= x.size(); from += block) {
      const std::complex<double> cur = LineAt(x, hz, from, block);
      const double dHz = std::arg(cur * std::conj(prev)) / (2.0 * kPi * static_cast<double>(block) / kFs);
      rel[i].push_back(dHz / hz);
      prev = cur;
    }
  }
  double mean[2] = {0, 0};
  double var[2] = {0, 0};
  double cov = 0.0;
  const auto count = static_cast<double>(rel[0].size());
  for (std::size_t i = 0; i < 2; ++i) {
    for (const double v : rel[i]) {
      mean[i] += v / count;
    }
  }
  for (std::size_t b = 0; b < rel[0].size(); ++b) {
    var[0] += (rel[0][b] - mean[0]) * (rel[0][b] - mean[0]) / count;
    var[1] += (rel[1][b] - mean[1]) * (rel[1][b] - mean[1]) / count;
    cov += (rel[0][b] - mean[0]) * (rel[1][b] - mean[1]) / count;
  }
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_LT(std::fabs(mean[i]), 0.012) << "rotor " << i;
    EXPECT_NEAR(std::sqrt(var[i]), 0.02, 0.006) << "rotor " << i; // 20 s is about 60 wander time constants
  }
  EXPECT_LT(std::fabs(cov / std::sqrt(var[0] * var[1])), 0.5);
}

TEST(TMultirotorGen, SameSeedGivesSameSamplesHoweverSplitAndAnotherSeedAnotherDrone) {
  const sim::TMultirotorParams p = Draw("multirotor", 11);
  const std::vector<double> whole = Render(p, 11, 20000);
  const auto gen = sim::MakeMultirotorSource(kFs, p, 11);
  std::vector<double> pieces(20000);
  std::size_t done = 0;
  for (const std::size_t n : {1UL, 15UL, 400UL, 3584UL, 16000UL}) {
    gen->Generate(pieces.data() + done, n);
    done += n;
  }
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(Render(Draw("multirotor", 11), 11, 20000), whole);

  const sim::TMultirotorParams q = Draw("multirotor", 12);
  EXPECT_NE(q.rps, p.rps);
  EXPECT_NE(q.rotors.front().harmonicAmp, p.rotors.front().harmonicAmp);
  EXPECT_NE(Render(q, 12, 20000), whole);
}

TEST(TMultirotorGen, GivenKeysLeaveTheOtherDrawnValuesAlone) {
  const sim::TMultirotorParams p = Draw("multirotor", 21);
  const sim::TMultirotorParams q =
      Draw("multirotor:rotors=" + std::to_string(p.rotors.size()) + ",blades=" + std::to_string(p.blades), 21);
  ASSERT_EQ(q.rotors.size(), p.rotors.size());
  EXPECT_EQ(q.rps, p.rps);
  EXPECT_EQ(q.rotors.back().harmonicAmp, p.rotors.back().harmonicAmp);
  const sim::TMultirotorParams r = Draw("multirotor:rps=" + std::to_string(p.rps * 1.1), 21);
  EXPECT_EQ(r.poles, p.poles);
  EXPECT_EQ(r.jitter, p.jitter);
  EXPECT_EQ(r.tiltDbPerOctave, p.tiltDbPerOctave);
  EXPECT_NEAR(r.rotors.front().meanRps / p.rotors.front().meanRps, 1.1, 1e-6);
}

TEST(TMultirotorGen, DrawnParametersKeepTheirRangesAndLevels) {
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const sim::TMultirotorParams p = Draw("multirotor", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_GE(p.rotors.size(), 3U);
    ASSERT_LE(p.rotors.size(), 8U);
    EXPECT_TRUE(p.blades == 2 || p.blades == 3);
    EXPECT_TRUE(p.rps >= 60 && p.rps <= 250) << p.rps;
    EXPECT_TRUE(p.harmonics >= 6 && p.harmonics <= 30);
    EXPECT_TRUE(sim::CheckMultirotorParams(p, kFs).empty());
    const double fullJitter = 1.0 + 3.0 * p.jitter;
    double envelope = 0.0;
    for (const auto &r : p.rotors) {
      EXPECT_LE(std::fabs(r.meanRps / p.rps - 1.0), p.spread + 1e-12);
      ASSERT_GE(r.harmonicAmp.size(), 1U);
      EXPECT_LE(r.harmonicAmp.size(), static_cast<std::size_t>(p.harmonics));
      EXPECT_LT(static_cast<double>(r.harmonicAmp.size()) * p.blades * r.meanRps * fullJitter, 0.45 * kFs);
      ASSERT_GE(r.motorAmp.size(), 1U);
      EXPECT_LE(r.motorAmp.size(), 4U);
      EXPECT_GE(r.motorFirstMultiple * p.poles * r.meanRps, 1000.0);
      EXPECT_LE(static_cast<double>(r.motorFirstMultiple + r.motorAmp.size() - 1) * p.poles * r.meanRps, 9000.0);
      double blade = 0.0;
      double motor = 0.0;
      for (const double a : r.harmonicAmp) {
        blade += a * a / 2;
      }
      for (const double a : r.motorAmp) {
        motor += a * a / 2;
      }
      EXPECT_NEAR(10.0 * std::log10(motor / blade), p.motorDb, 0.01);
      envelope += 1.0 + r.noiseDepth * r.noiseDepth / 2.0;
      // Tilt: least-squares slope of the harmonics' levels over octaves, the +-4 dB spread averaging out.
      if (r.harmonicAmp.size() >= 12) {
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        const auto m = static_cast<double>(r.harmonicAmp.size());
        for (std::size_t k = 0; k < r.harmonicAmp.size(); ++k) {
          const double oct = std::log2(static_cast<double>(k + 1));
          const double db = 20.0 * std::log10(r.harmonicAmp[k]);
          sx += oct;
          sy += db;
          sxx += oct * oct;
          sxy += oct * db;
        }
        EXPECT_NEAR((m * sxy - sx * sy) / (m * sxx - sx * sx), p.tiltDbPerOctave, 2.0);
      }
    }
    double tonal = 0.0;
    for (const TLine &line : ExpectedLines(p)) {
      tonal += line.amplitude * line.amplitude / 2;
    }
    const double noise = p.rotors.front().noiseRms * p.rotors.front().noiseRms * envelope;
    EXPECT_NEAR(10.0 * std::log10(noise / tonal), p.noiseDb, 0.01);
    EXPECT_NEAR(tonal + noise, 1.0, 1e-9);
  }
}

TEST(TMultirotorGen, HasUnitRmsWithinTenPercent) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    EXPECT_NEAR(Rms(Render(Draw("multirotor", seed), seed, static_cast<std::size_t>(8 * kFs))), 1.0, 0.1)
        << "seed " << seed;
  }
  // Equal speeds without jitter: the rotors' lines add as phasors, and the level still holds.
  EXPECT_NEAR(Rms(Render(Draw("multirotor:spread=0,jitter=0", 3), 3, static_cast<std::size_t>(4 * kFs))), 1.0, 0.1);
}

TEST(TMultirotorGen, RefusesParametersItCannotRender) {
  sim::TMultirotorParams p = TwoRotors(100.0, 101.0);
  EXPECT_TRUE(sim::CheckMultirotorParams(p, kFs).empty());
  p.rotors[1].harmonicAmp.assign(100, 0.1); // harmonic 100 of 202 Hz is beyond 18750 Hz
  p.rotors[1].harmonicPhaseRad.assign(100, 0.0);
  EXPECT_THROW(sim::MakeMultirotorSource(kFs, p, 1), std::invalid_argument);
  p = TwoRotors(100.0, 101.0);
  p.rotors[0].harmonicPhaseRad.clear();
  EXPECT_NE(sim::CheckMultirotorParams(p, kFs).find("rotor 1"), std::string::npos);
  p = TwoRotors(100.0, 101.0);
  p.rotors[1].meanRps = std::nan("");
  EXPECT_FALSE(sim::CheckMultirotorParams(p, kFs).empty());
}

TEST(TSourceChoice, ParsesMultirotorKeys) {
  sim::TSourceChoice s;
  std::string error;
  ASSERT_TRUE(sim::ParseSourceChoice("multirotor", s, error)) << error;
  EXPECT_EQ(s.kind, sim::ESourceKind::Multirotor);
  EXPECT_FALSE(s.multirotor.rotors || s.multirotor.rps || s.multirotor.tiltDbPerOctave);
  EXPECT_EQ(sim::DescribeSource(s), "multirotor (every parameter drawn from the seed)");
  ASSERT_TRUE(sim::ParseSourceChoice("multirotor:rotors=6, blades=3 ,rps=150.5,spread=0,jitter=0.01,poles=7,motor=-12,"
                                     "noise=-20,harmonics=12,tilt=-3",
                                     s, error))
      << error;
  EXPECT_EQ(*s.multirotor.rotors, 6);
  EXPECT_EQ(*s.multirotor.blades, 3);
  EXPECT_EQ(*s.multirotor.rps, 150.5);
  EXPECT_EQ(*s.multirotor.spread, 0.0);
  EXPECT_EQ(*s.multirotor.jitter, 0.01);
  EXPECT_EQ(*s.multirotor.poles, 7);
  EXPECT_EQ(*s.multirotor.motorDb, -12.0);
  EXPECT_EQ(*s.multirotor.noiseDb, -20.0);
  EXPECT_EQ(*s.multirotor.harmonics, 12);
  EXPECT_EQ(*s.multirotor.tiltDbPerOctave, -3.0);
  ASSERT_TRUE(sim::ParseSourceChoice("multirotor:rps=120,rotors=4", s, error));
  EXPECT_EQ(sim::DescribeSource(s), "multirotor (rotors=4, rps=120; the rest drawn from the seed)");
}

TEST(TSourceChoice, RefusesBadMultirotorTextsWithOneLine) {
  const std::pair<const char *, const char *> cases[] = {
      {"multirotor:rotors=9", "rotors=9: must be a whole number from 3 to 8"},
      {"multirotor:rotors=4.5", "rotors=4.5"},
      {"multirotor:blades=4", "blades=4"},
      {"multirotor:rps=10", "rps=10: must be a number from 20 to 400 (rev/s)"},
      {"multirotor:jitter=0.5", "jitter=0.5"},
      {"multirotor:motor=inf", "motor=inf"},
      {"multirotor:noise=nan", "noise=nan"},
      {"multirotor:tilt=-3dB", "tilt=-3dB"},
      {"multirotor:harmonics=", "harmonics=: must be"},
      {"multirotor:wings=2", "unknown key 'wings'"},
      {"multirotor:=4", "unknown key ''"},
      {"multirotor:rotors=4,poles=7,rotors=6", "key 'rotors' given twice"},
      {"multirotor:rotors", "'rotors' is not KEY=VALUE"},
      {"multirotor:rotors=4,", "an empty item"},
      {"multirotor:", "needs KEY=VALUE items"},
      {"multirotors", "unknown source 'multirotors'"},
  };
  for (const auto &[text, why] : cases) {
    sim::TSourceChoice s;
    s.kind = sim::ESourceKind::Tone;
    std::string error;
    EXPECT_FALSE(sim::ParseSourceChoice(text, s, error)) << text;
    EXPECT_NE(error.find(why), std::string::npos) << text << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << text;
    EXPECT_EQ(s.kind, sim::ESourceKind::Tone) << text << " changed the request";
  }
}

TEST(TScene, ChecksAndRendersAMultirotor) {
  sim::TSceneConfig cfg;
  cfg.source.kind = sim::ESourceKind::Multirotor;
  cfg.snrDb = std::numeric_limits<double>::infinity();
  cfg.distanceM = 1000;
  TDirDefParams g = TestGeometry();
  EXPECT_EQ(sim::CheckSceneConfig(cfg, g), "");
  cfg.source.multirotor.rotors = 2; // set in code, not parsed
  EXPECT_NE(sim::CheckSceneConfig(cfg, g).find("rotors=2"), std::string::npos);
  EXPECT_THROW(sim::TScene(cfg, g), std::invalid_argument);
  cfg.source.multirotor.rotors = 4;
  g.FSampling = 4000;
  EXPECT_NE(sim::CheckSceneConfig(cfg, g).find("at least 8000 Hz"), std::string::npos);
  g.FSampling = kFs;
  sim::TScene scene(cfg, g);
  std::array<std::vector<double>, 4> out;
  scene.Render(static_cast<std::size_t>(4 * kFs), out);
  // Unit RMS at the source: the configured level at the array.
  std::vector<double> tail(out[0].begin() + 20000, out[0].end());
  EXPECT_NEAR(Rms(tail) / cfg.levelRms, 1.0, 0.1);
}

} // namespace
