#pragma once
// Settings of the ALSA capture source, and the choices made from what a sound card offers: the sample format, the
// channel count, the capture rate, and the one line that says why a card cannot be used. Pure functions: what the
// card offers comes in as predicates and ranges, so all of it is tested without ALSA.
//
// Threads: any; nothing here keeps state.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace alsa_array {

// The capture formats the source converts, in the order it prefers them (the most bits first).
enum class ESampleFormat {
  S32_LE,  // 32-bit signed
  S24_LE,  // 24-bit signed in the low three bytes of four
  S24_3LE, // 24-bit signed packed in three bytes
  S16_LE,  // 16-bit signed
  FLOAT_LE // 32-bit IEEE float, full scale +-1
};
inline constexpr std::array<ESampleFormat, 5> kFormatPreference{ESampleFormat::S32_LE, ESampleFormat::S24_LE,
                                                                ESampleFormat::S24_3LE, ESampleFormat::S16_LE,
                                                                ESampleFormat::FLOAT_LE};
// ALSA's name of the format ("S24_3LE").
const char *FormatName(ESampleFormat format);
// Bytes one sample of one channel takes in a device frame.
int BytesPerSample(ESampleFormat format);

inline constexpr int kMaxCaptureChannel = 63; // highest 0-based capture channel --alsa-channels accepts
inline constexpr int kDefaultOutputRateHz = 37500;

struct TAlsaOptions {
  std::string Device;                      // ALSA PCM name: "hw:1", "hw:CARD=Array,DEV=0", "plughw:2"
  std::array<int, 4> Channels{0, 1, 2, 3}; // 0-based capture channel that becomes reader channel 0..3
  int RateHz = 0;                          // capture rate in Hz; 0: chosen by ChooseCaptureRate
  int OutputRateHz = kDefaultOutputRateHz; // rate of the published blocks in Hz (FSampling of dir_def.json)
};

// Parses the text of "--alsa-channels": "A,B,C,D", four distinct integers 0..kMaxCaptureChannel (spaces around
// the numbers allowed). On failure `channels` is untouched and `error` holds one line.
bool ParseAlsaChannels(const std::string &text, std::array<int, 4> &channels, std::string &error);

// "" when the options can be used; otherwise the one-line reason (without the device prefix).
std::string OptionsProblem(const TAlsaOptions &options);

// Rates tried in turn when no rate is given and the card cannot capture at the output rate itself: the common rates
// of sound cards, those that resample to 37500 Hz with the least work first.
inline constexpr std::array<int, 7> kFallbackRatesHz{48000, 44100, 96000, 32000, 88200, 192000, 16000};

// The capture rate: `requestedHz` itself when non-zero (0 when the card does not offer it exactly); otherwise
// `outputHz` when offered, else the first of kFallbackRatesHz offered; 0 when none is.
int ChooseCaptureRate(int requestedHz, int outputHz, const std::function<bool(int)> &offers);

// The smallest channel count in offeredMin..offeredMax that `offers` accepts and that holds capture channel
// `highestChannel` (0-based); 0 when there is none.
int ChooseChannelCount(int highestChannel, int offeredMin, int offeredMax, const std::function<bool(int)> &offers);

// The first format of kFormatPreference that `offers` accepts.
std::optional<ESampleFormat> ChooseFormat(const std::function<bool(ESampleFormat)> &offers);

// What a card offers, in words: "48000 Hz", "8000..48000 Hz" when the range is continuous, else the standard rates
// it takes ("44100, 48000 Hz"). `continuous`: the card also takes a rate between its limits that is no standard
// one. `standardOffered`: the standard rates it takes, ascending.
std::string OfferedRatesText(unsigned minHz, unsigned maxHz, bool continuous, const std::vector<int> &standardOffered);
// Standard rates of sound cards, for OfferedRatesText.
inline constexpr std::array<int, 12> kStandardRatesHz{8000,  11025, 16000, 22050,  32000,  44100,
                                                      48000, 88200, 96000, 176400, 192000, 384000};

// The one-line refusals, each starting "alsa DEVICE: ".
std::string ChannelsRefusal(const std::string &device, int offeredMin, int offeredMax,
                            const std::array<int, 4> &channels);
std::string RateRefusal(const std::string &device, int requestedHz, int outputHz, const std::string &offeredRates);
std::string FormatRefusal(const std::string &device, const std::vector<std::string> &offeredFormats);

// "0,1,2,3"
std::string ChannelsText(const std::array<int, 4> &channels);

} // namespace alsa_array
