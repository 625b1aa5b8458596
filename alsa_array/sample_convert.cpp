/*
 * Turns a sound card's interleaved capture frames into the four reader channels as floats at
 * 16-bit scale. ConvertFrames picks one loader for the sample format and passes it to ConvertWith.
 * ConvertWith turns the channel picks into byte offsets once, then reads four samples from each
 * frame. Each loader reads little-endian bytes itself and scales the value.
 */
#include "alsa_array/sample_convert.h"

#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>

namespace alsa_array {

namespace {

// Little-endian loads byte by byte: device buffers carry no alignment promise for packed 24-bit samples, and the
// compiler turns these into single loads where it may.
inline std::uint32_t Load32(const unsigned char *p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint32_t Load24(const unsigned char *p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16);
}
// The 24-bit pattern in the low bits of `bits` as a signed value (modular conversion, defined since C++20).
inline std::int32_t SignExtend24(std::uint32_t bits) { return static_cast<std::int32_t>(bits << 8) >> 8; }

inline float FromS16(const unsigned char *p) {
  // The two bytes form an unsigned 16-bit pattern that the int16 cast reads with its sign: bytes
  // 0x00, 0x80 give 0x8000, which is -32768.
  return static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8))));
}
inline float FromS32(const unsigned char *p) {
  // Dividing by 65536 moves the top 16 bits to unit steps: 0x00010000 becomes 1.0, and the low
  // bits stay as a fraction.
  return static_cast<float>(static_cast<std::int32_t>(Load32(p))) * (1.0F / 65536.0F);
}
// The mask drops the pad byte. For example, 0x00800000 sign-extends to -8388608, and -8388608 /
// 256 = -32768.
inline float FromS24In32(const unsigned char *p) {
  return static_cast<float>(SignExtend24(Load32(p) & 0xFFFFFFU)) * (1.0F / 256.0F);
}
inline float FromS24Packed(const unsigned char *p) {
  return static_cast<float>(SignExtend24(Load24(p))) * (1.0F / 256.0F);
}
inline float FromFloat(const unsigned char *p) {
  // Full scale 1.0 becomes 32768, which is clamped to 32767 below; -1.0 stays -32768.
  const float v = std::bit_cast<float>(Load32(p)) * 32768.0F;
  // The negated test is true for NaN as well as for values below the floor, including -infinity,
  // so NaN is singled out here and mapped to 0.
  if (!(v >= -32768.0F)) {
    return std::isnan(v) ? 0.0F : -32768.0F;
  }
  return v > 32767.0F ? 32767.0F : v;
}

// The loader is a template argument, so each format gets its own loop that is bound at compile
// time rather than called through a pointer.
template <float (*Load)(const unsigned char *)>
void ConvertWith(const unsigned char *device, std::size_t frames, std::size_t frameBytes, std::size_t sampleBytes,
                 const std::array<int, 4> &pick, float *out) {
  const std::array<std::size_t, 4> offsets{
      static_cast<std::size_t>(pick[0]) * sampleBytes, static_cast<std::size_t>(pick[1]) * sampleBytes,
      static_cast<std::size_t>(pick[2]) * sampleBytes, static_cast<std::size_t>(pick[3]) * sampleBytes};
  for (std::size_t f = 0; f < frames; ++f) {
    const unsigned char *frame = device + f * frameBytes;
    out[4 * f + 0] = Load(frame + offsets[0]);
    out[4 * f + 1] = Load(frame + offsets[1]);
    out[4 * f + 2] = Load(frame + offsets[2]);
    out[4 * f + 3] = Load(frame + offsets[3]);
  }
}

} // namespace

void ConvertFrames(const unsigned char *device, std::size_t frames, int deviceChannels, ESampleFormat format,
                   const std::array<int, 4> &pick, float *out) {
  // The picks must lie inside each frame; this is checked only when asserts are compiled in.
  for ([[maybe_unused]] const int c : pick) {
    assert(c >= 0 && c < deviceChannels);
  }
  const auto sampleBytes = static_cast<std::size_t>(BytesPerSample(format));
  // For example, S24_3LE on 8 device channels gives 3 * 8 = 24 bytes per frame.
  const std::size_t frameBytes = sampleBytes * static_cast<std::size_t>(deviceChannels);
  switch (format) {
  case ESampleFormat::S32_LE:
    ConvertWith<FromS32>(device, frames, frameBytes, sampleBytes, pick, out);
    break;
  case ESampleFormat::S24_LE:
    ConvertWith<FromS24In32>(device, frames, frameBytes, sampleBytes, pick, out);
    break;
  case ESampleFormat::S24_3LE:
    ConvertWith<FromS24Packed>(device, frames, frameBytes, sampleBytes, pick, out);
    break;
  case ESampleFormat::S16_LE:
    ConvertWith<FromS16>(device, frames, frameBytes, sampleBytes, pick, out);
    break;
  case ESampleFormat::FLOAT_LE:
    ConvertWith<FromFloat>(device, frames, frameBytes, sampleBytes, pick, out);
    break;
  }
}

} // namespace alsa_array
