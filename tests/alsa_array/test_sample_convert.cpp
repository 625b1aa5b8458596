// Device frames of every capture format and channel count to the four reader channels: the edges of each format's
// range, and the channel pick at every sample width. (Random samples of every format go through the whole capture
// path in test_alsa_capture.cpp.)

#include "alsa_array/sample_convert.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using alsa_array::ConvertFrames;
using alsa_array::ESampleFormat;

// Writes the integer `raw` (the format's own integer domain; for FLOAT_LE the bits of a float) as one little-endian
// sample of `format` at `p`. The pad byte of S24_LE gets `pad`, which a reader must ignore.
void PutSample(unsigned char *p, ESampleFormat format, std::uint32_t raw, unsigned char pad = 0) {
  switch (format) {
  case ESampleFormat::S16_LE:
    p[0] = static_cast<unsigned char>(raw);
    p[1] = static_cast<unsigned char>(raw >> 8);
    break;
  case ESampleFormat::S24_3LE:
    p[0] = static_cast<unsigned char>(raw);
    p[1] = static_cast<unsigned char>(raw >> 8);
    p[2] = static_cast<unsigned char>(raw >> 16);
    break;
  case ESampleFormat::S24_LE:
    p[0] = static_cast<unsigned char>(raw);
    p[1] = static_cast<unsigned char>(raw >> 8);
    p[2] = static_cast<unsigned char>(raw >> 16);
    p[3] = pad;
    break;
  case ESampleFormat::S32_LE:
  case ESampleFormat::FLOAT_LE:
    for (int b = 0; b < 4; ++b) {
      p[b] = static_cast<unsigned char>(raw >> (8 * b));
    }
    break;
  }
}

// Device buffer of `frames` frames of `channels` channels where sample (f, c) is raw(f, c).
template <class TRaw>
std::vector<unsigned char> Frames(ESampleFormat format, int channels, std::size_t frames, TRaw raw,
                                  unsigned char pad = 0) {
  const auto bytes = static_cast<std::size_t>(alsa_array::BytesPerSample(format));
  std::vector<unsigned char> buffer(frames * static_cast<std::size_t>(channels) * bytes);
  for (std::size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      PutSample(buffer.data() + (f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) * bytes, format,
                raw(f, c), pad);
    }
  }
  return buffer;
}

std::vector<float> Convert(const std::vector<unsigned char> &device, std::size_t frames, int channels,
                           ESampleFormat format, const std::array<int, 4> &pick) {
  std::vector<float> out(4 * frames, -12345.0F);
  ConvertFrames(device.data(), frames, channels, format, pick, out.data());
  return out;
}

// One sample of each listed raw value on channel 0 of a 4-channel device; returns channel 0's conversions.
std::vector<float> ConvertColumn(ESampleFormat format, const std::vector<std::uint32_t> &raws, unsigned char pad = 0) {
  const auto device = Frames(
      format, 4, raws.size(), [&](std::size_t f, int c) { return c == 0 ? raws[f] : 0U; }, pad);
  const auto out = Convert(device, raws.size(), 4, format, {0, 1, 2, 3});
  std::vector<float> column;
  for (std::size_t f = 0; f < raws.size(); ++f) {
    column.push_back(out[4 * f]);
  }
  return column;
}

std::uint32_t Bits(std::int32_t v) { return static_cast<std::uint32_t>(v); }
std::uint32_t FloatBits(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST(ConvertFrames, S16KeepsTheValuesAsTheyAre) {
  const auto out = ConvertColumn(ESampleFormat::S16_LE, {Bits(-32768), Bits(32767), 0U, Bits(-1), Bits(1234)});
  EXPECT_EQ(out, (std::vector<float>{-32768.0F, 32767.0F, 0.0F, -1.0F, 1234.0F}));
}

TEST(ConvertFrames, S32IsScaledDownBy65536) {
  const auto out = ConvertColumn(ESampleFormat::S32_LE, {Bits(std::numeric_limits<std::int32_t>::min()),
                                                         Bits(1000 * 65536), Bits(0x00018000), Bits(-1), 0U});
  EXPECT_EQ(out[0], -32768.0F);
  EXPECT_EQ(out[1], 1000.0F);
  EXPECT_EQ(out[2], 1.5F);
  EXPECT_EQ(out[3], -1.0F / 65536.0F);
  EXPECT_EQ(out[4], 0.0F);
}

TEST(ConvertFrames, S24InFourBytesIgnoresThePadByte) {
  // The pad byte holds garbage on some cards; only the low three bytes carry the sample.
  for (const unsigned char pad : {0x00, 0xAB, 0xFF}) {
    const auto out = ConvertColumn(ESampleFormat::S24_LE, {0x800000U, 0x7FFFFFU, 0x000100U, 0xFFFFFFU, 0U}, pad);
    EXPECT_EQ(out[0], -32768.0F) << "pad " << int{pad};
    EXPECT_EQ(out[1], 8388607.0F / 256.0F);
    EXPECT_EQ(out[2], 1.0F);
    EXPECT_EQ(out[3], -1.0F / 256.0F);
    EXPECT_EQ(out[4], 0.0F);
  }
}

TEST(ConvertFrames, PackedS24ReadsThreeBytesAtOddOffsets) {
  // Three channels of three bytes: every sample but the first of a frame starts at an odd or unaligned offset.
  const auto device = Frames(ESampleFormat::S24_3LE, 3, 5, [](std::size_t f, int c) {
    return static_cast<std::uint32_t>((static_cast<std::int32_t>(f) * 100000 - 150000 + c * 7) & 0xFFFFFF);
  });
  const auto out = Convert(device, 5, 3, ESampleFormat::S24_3LE, {2, 0, 1, 2});
  for (std::size_t f = 0; f < 5; ++f) {
    const std::array<int, 4> pick{2, 0, 1, 2};
    for (std::size_t k = 0; k < 4; ++k) {
      const double expected = (static_cast<double>(f) * 100000 - 150000 + pick[k] * 7) / 256.0;
      EXPECT_EQ(out[4 * f + k], static_cast<float>(expected)) << "frame " << f << " reader " << k;
    }
  }
}

TEST(ConvertFrames, FloatIsScaledUpAndKeptInRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto out = ConvertColumn(ESampleFormat::FLOAT_LE,
                                 {FloatBits(0.5F), FloatBits(-1.0F), FloatBits(1.0F), FloatBits(nan), FloatBits(inf),
                                  FloatBits(-inf), FloatBits(-7.5F), FloatBits(1.0F / 1024.0F)});
  EXPECT_EQ(out[0], 16384.0F);
  EXPECT_EQ(out[1], -32768.0F);
  EXPECT_EQ(out[2], 32767.0F); // full scale +1 is one step beyond what 16 bits hold
  EXPECT_EQ(out[3], 0.0F);
  EXPECT_EQ(out[4], 32767.0F);
  EXPECT_EQ(out[5], -32768.0F);
  EXPECT_EQ(out[6], -32768.0F);
  EXPECT_EQ(out[7], 32.0F);
}

TEST(ConvertFrames, PicksTheNamedCaptureChannelsInReaderOrder) {
  // Sample (f, c) = 1000 (c + 1) + f on a 6-channel card: each output says where it came from.
  const auto raw = [](std::size_t f, int c) { return Bits(1000 * (c + 1) + static_cast<int>(f)); };
  for (const std::array<int, 4> pick : {std::array<int, 4>{3, 1, 0, 2}, std::array<int, 4>{5, 0, 4, 2}}) {
    for (const ESampleFormat format : alsa_array::kFormatPreference) {
      if (format == ESampleFormat::FLOAT_LE) {
        continue; // integer samples only here
      }
      // The same integers in each format's own scale, so every conversion should give 1000 (c + 1) + f.
      const int shift = format == ESampleFormat::S16_LE ? 0 : format == ESampleFormat::S32_LE ? 16 : 8;
      const auto device = Frames(format, 6, 9, [&](std::size_t f, int c) {
        return (raw(f, c) << shift) &
               (format == ESampleFormat::S32_LE || format == ESampleFormat::S16_LE ? 0xFFFFFFFFU : 0xFFFFFFU);
      });
      const auto out = Convert(device, 9, 6, format, pick);
      for (std::size_t f = 0; f < 9; ++f) {
        for (std::size_t k = 0; k < 4; ++k) {
          ASSERT_EQ(out[4 * f + k], static_cast<float>(1000 * (pick[k] + 1) + static_cast<int>(f)))
              << alsa_array::FormatName(format) << " frame " << f << " reader " << k;
        }
      }
    }
  }
}

TEST(ConvertFrames, ZeroFramesWriteNothing) {
  const std::vector<unsigned char> device(8, 0xFF);
  std::vector<float> out(4, -1.0F);
  ConvertFrames(device.data(), 0, 4, ESampleFormat::S16_LE, {0, 1, 2, 3}, out.data());
  EXPECT_EQ(out, std::vector<float>(4, -1.0F));
}

} // namespace
