// The resampler against the closed form of the tones it resamples, fed in the chunk sizes a sound card gives.
// (48000 -> 37500, the common case, is checked through the whole capture path in test_alsa_capture.cpp.)

#include "alsa_array/resampler.h"
#include "tones.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <vector>

namespace {

using alsa_array::TResampler;
using namespace alsa_array::test;

// Resamples `seconds` of the tones from inHz to outHz in chunks of `chunk` frames; returns the four channels.
std::array<std::vector<double>, 4> Resample(double inHz, double outHz, std::size_t chunk, double seconds) {
  TResampler resampler(inHz, outHz, chunk);
  EXPECT_EQ(resampler.Error(), "");
  std::array<std::vector<double>, 4> out;
  std::vector<float> in(4 * chunk);
  const auto total = static_cast<std::size_t>(seconds * inHz);
  for (std::size_t start = 0; start < total; start += chunk) {
    const std::size_t frames = std::min(chunk, total - start);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t k = 0; k < 4; ++k) {
        in[4 * f + k] = static_cast<float>(ToneValue(k, static_cast<double>(start + f) / inHz));
      }
    }
    const bool ok = resampler.Process(in.data(), frames, [&](const float *o, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < 4; ++k) {
          out[k].push_back(o[4 * i + k]);
        }
      }
    });
    EXPECT_TRUE(ok) << resampler.Error();
  }
  return out;
}

TEST(TResampler, RejectsUnusableRates) {
  EXPECT_NE(TResampler(0.0, 37500.0, 480).Error(), "");
  EXPECT_NE(TResampler(48000.0, -1.0, 480).Error(), "");
  EXPECT_NE(TResampler(48000.0, 37500.0, 0).Error(), "");
}

TEST(TResampler, ChunkSizeDoesNotChangeTheOutput) {
  // The stream is one filter whatever the pieces: odd chunks give the same samples as whole periods.
  const auto a = Resample(44100.0, 37500.0, 441, 0.5);
  const auto b = Resample(44100.0, 37500.0, 97, 0.5);
  const std::size_t n = std::min(a[0].size(), b[0].size());
  ASSERT_GT(n, 15000U);
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_NEAR(a[k][i], b[k][i], 1e-2) << "channel " << k << " sample " << i;
    }
  }
}

TEST(TResampler, UpsamplingFrom32000KeepsTheTones) {
  const auto out = Resample(32000.0, 37500.0, 320, 1.0);
  const std::size_t from = 4000;
  const double delay = BestDelay(out, 37500.0, -100.0, 100.0, from, out[0].size());
  EXPECT_LT(RelativeRmsError(out, 37500.0, delay, from, out[0].size()), 1e-4);
  EXPECT_NEAR(delay, 0.0, 0.01); // output frame n stands for input time n / 37500 s
}

} // namespace
