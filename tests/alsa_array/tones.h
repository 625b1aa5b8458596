#pragma once
// Test signals for the resampling checks: a sum of tones per reader channel, known in closed form at any time, and
// the alignment of a resampled stream to that closed form (the resampler's filter delays it by an unknown,
// fractional number of output samples).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace alsa_array::test {

struct TTone {
  double Hz;
  double Amplitude; // 16-bit scale
  double Phase;     // radians
};

// Two tones per reader channel, all well inside the resampler's pass band at 37500 Hz output (it ends near 17 kHz).
inline const std::array<std::array<TTone, 2>, 4> kChannelTones{{
    {{{440.0, 6000.0, 0.3}, {5100.0, 3000.0, 1.1}}},
    {{{1250.0, 6000.0, 2.0}, {8300.0, 3000.0, 0.7}}},
    {{{3000.0, 6000.0, 4.1}, {11000.0, 3000.0, 2.9}}},
    {{{6500.0, 6000.0, 5.5}, {9700.0, 3000.0, 0.2}}},
}};

// Value of reader channel k's tones at time t seconds.
inline double ToneValue(std::size_t k, double t) {
  double v = 0.0;
  for (const TTone &tone : kChannelTones[k]) {
    v += tone.Amplitude * std::sin(2.0 * std::numbers::pi * tone.Hz * t + tone.Phase);
  }
  return v;
}

// RMS of (output - tones) over output samples [from, to) of the four channels, with output sample n taken as time
// (n - delay) / rateHz, relative to the amplitude of the larger tone.
inline double RelativeRmsError(const std::array<std::vector<double>, 4> &out, double rateHz, double delay,
                               std::size_t from, std::size_t to, std::size_t step = 1) {
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t n = from; n < to && n < out[k].size(); n += step) {
      const double e = out[k][n] - ToneValue(k, (static_cast<double>(n) - delay) / rateHz);
      sum += e * e;
      ++count;
    }
  }
  return count == 0 ? 1e9 : std::sqrt(sum / static_cast<double>(count)) / kChannelTones[0][0].Amplitude;
}

// The delay (output samples, within [lo, hi]) that best aligns `out` to the tones: a coarse scan on every 7th
// sample, then golden-section refinement on every third.
inline double BestDelay(const std::array<std::vector<double>, 4> &out, double rateHz, double lo, double hi,
                        std::size_t from, std::size_t to) {
  double best = lo;
  double bestError = 1e300;
  for (double d = lo; d <= hi; d += 0.25) { // finer than the highest tone's period (3.4 samples)
    const double e = RelativeRmsError(out, rateHz, d, from, std::min(to, from + 2800), 7);
    if (e < bestError) {
      bestError = e;
      best = d;
    }
  }
  double a = best - 0.5;
  double b = best + 0.5;
  const double g = (std::sqrt(5.0) - 1.0) / 2.0;
  for (int i = 0; i < 30; ++i) { // to a ten-thousandth of a sample
    const double c = b - g * (b - a);
    const double d = a + g * (b - a);
    if (RelativeRmsError(out, rateHz, c, from, to, 3) < RelativeRmsError(out, rateHz, d, from, to, 3)) {
      b = d;
    } else {
      a = c;
    }
  }
  return (a + b) / 2.0;
}

} // namespace alsa_array::test
