#pragma once
// From a sound card's interleaved capture frames to the four reader channels: picks the capture channels the
// reader channels come from and converts each sample to a float at 16-bit scale (-32768 .. 32767, the values the
// network array sends). Pure; called by the capture thread once per period.

#include "alsa_array/alsa_options.h"

#include <array>
#include <cstddef>

namespace alsa_array {

// Converts `frames` device frames of `deviceChannels` channels in `format` (interleaved, little-endian) into
// `frames` * 4 interleaved floats: out[4 f + k] is capture channel pick[k] of frame f. Scaling: S16 as it is,
// S32 / 65536, S24 (either packing; the pad byte of S24_LE is ignored) / 256, FLOAT * 32768 clamped to
// -32768 .. 32767 with NaN as 0. Each pick[k] must lie in 0 .. deviceChannels - 1.
void ConvertFrames(const unsigned char *device, std::size_t frames, int deviceChannels, ESampleFormat format,
                   const std::array<int, 4> &pick, float *out);

} // namespace alsa_array
