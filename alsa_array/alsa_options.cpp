/*
 * Checks the ALSA source's options, parses --alsa-channels, picks the capture format, channel
 * count and rate, and words the refusals shown when a card offers none of what is asked. Each
 * chooser takes the card's answer as a callback, so it runs without a device. Each one walks a
 * fixed order and returns the first choice the callback accepts, or 0 or nullopt when none. The
 * refusal texts walk the same orders, so they name what was tried.
 */
#include "alsa_array/alsa_options.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace alsa_array {

const char *FormatName(ESampleFormat format) {
  switch (format) {
  case ESampleFormat::S32_LE:
    return "S32_LE";
  case ESampleFormat::S24_LE:
    return "S24_LE";
  case ESampleFormat::S24_3LE:
    return "S24_3LE";
  case ESampleFormat::S16_LE:
    return "S16_LE";
  case ESampleFormat::FLOAT_LE:
    return "FLOAT_LE";
  }
  return "?";
}

// S24_LE carries 24 bits in a 4-byte container, so only S24_3LE is packed into 3 bytes; a value
// outside the enum also gets 4.
int BytesPerSample(ESampleFormat format) {
  switch (format) {
  case ESampleFormat::S24_3LE:
    return 3;
  case ESampleFormat::S16_LE:
    return 2;
  case ESampleFormat::S32_LE:
  case ESampleFormat::S24_LE:
  case ESampleFormat::FLOAT_LE:
    return 4;
  }
  return 4;
}

std::string ChannelsText(const std::array<int, 4> &channels) {
  std::string text;
  for (std::size_t k = 0; k < channels.size(); ++k) {
    if (k > 0) {
      text += ',';
    }
    text += std::to_string(channels[k]);
  }
  return text;
}

// Accepts exactly four numbers separated by commas, with spaces or tabs around them; on any error
// only `error` is set and `channels` is left untouched. Example: "0, 1,2 ,3" gives {0,1,2,3}.
bool ParseAlsaChannels(const std::string &text, std::array<int, 4> &channels, std::string &error) {
  const std::string prefix = "--alsa-channels '" + text + "': ";
  std::array<int, 4> parsed{};
  std::size_t count = 0;
  std::size_t pos = 0;
  const auto skipSpaces = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
      ++pos;
    }
  };
  for (;;) {
    skipSpaces();
    const std::size_t start = pos;
    // Digits only; at most three, so that the value cannot overflow before the range check.
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0 && pos - start < 3) {
      ++pos;
    }
    if (pos == start) {
      error = prefix + "expected four capture channel numbers A,B,C,D (0.." + std::to_string(kMaxCaptureChannel) + ")";
      return false;
    }
    // A digit still following three digits means a number of four or more digits; it is refused
    // before stoi sees it.
    if (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0) {
      error = prefix + "channel numbers go up to " + std::to_string(kMaxCaptureChannel);
      return false;
    }
    // At least one and at most three digits, so stoi neither throws nor overflows.
    const int value = std::stoi(text.substr(start, pos - start));
    if (value > kMaxCaptureChannel) {
      error = prefix + "channel " + std::to_string(value) + " is above " + std::to_string(kMaxCaptureChannel);
      return false;
    }
    // Checked after the value parses, so "1,2,3,4,5" fails here on the fifth number with "more
    // than four channels".
    if (count == parsed.size()) {
      error = prefix + "more than four channels";
      return false;
    }
    parsed[count++] = value;
    skipSpaces();
    if (pos == text.size()) {
      break;
    }
    // A trailing comma such as "1,2,3,4," reaches the end on the next pass with no digit and fails
    // with the "expected four capture channel numbers" message.
    if (text[pos] != ',') {
      error = prefix + "unexpected '" + std::string(1, text[pos]) + "'; expected A,B,C,D";
      return false;
    }
    ++pos;
  }
  // "1,2,3" ends here with "needs four channels, got 3".
  if (count != parsed.size()) {
    error = prefix + "needs four channels, got " + std::to_string(count);
    return false;
  }
  for (std::size_t a = 0; a < parsed.size(); ++a) {
    for (std::size_t b = a + 1; b < parsed.size(); ++b) {
      if (parsed[a] == parsed[b]) {
        error = prefix + "channel " + std::to_string(parsed[a]) + " is named twice";
        return false;
      }
    }
  }
  channels = parsed;
  return true;
}

// Returns "" when the options are usable, else the first problem found: the device, then the
// channels, the output rate and the capture rate.
std::string OptionsProblem(const TAlsaOptions &options) {
  if (options.Device.empty()) {
    return "no ALSA device named";
  }
  for (std::size_t a = 0; a < options.Channels.size(); ++a) {
    const int c = options.Channels[a];
    if (c < 0 || c > kMaxCaptureChannel) {
      return "capture channel " + std::to_string(c) + " outside 0.." + std::to_string(kMaxCaptureChannel);
    }
    for (std::size_t b = a + 1; b < options.Channels.size(); ++b) {
      if (options.Channels[b] == c) {
        return "capture channel " + std::to_string(c) + " is named twice";
      }
    }
  }
  // The resampler keeps its ratio within what a filter of sensible length can do.
  constexpr int kMinRateHz = 1000;
  constexpr int kMaxRateHz = 768000;
  if (options.OutputRateHz < kMinRateHz || options.OutputRateHz > kMaxRateHz) {
    return "output rate " + std::to_string(options.OutputRateHz) + " Hz outside " + std::to_string(kMinRateHz) + ".." +
           std::to_string(kMaxRateHz) + " Hz";
  }
  // RateHz 0 asks for no particular rate and lets ChooseCaptureRate pick one, so it skips the
  // range check.
  if (options.RateHz != 0 && (options.RateHz < kMinRateHz || options.RateHz > kMaxRateHz)) {
    return "capture rate " + std::to_string(options.RateHz) + " Hz outside " + std::to_string(kMinRateHz) + ".." +
           std::to_string(kMaxRateHz) + " Hz";
  }
  return "";
}

// A requested rate is all or nothing, with no fallback. Otherwise the output rate comes first,
// since it needs no resampling, then kFallbackRatesHz in their order.
int ChooseCaptureRate(int requestedHz, int outputHz, const std::function<bool(int)> &offers) {
  if (requestedHz != 0) {
    return offers(requestedHz) ? requestedHz : 0;
  }
  if (outputHz > 0 && offers(outputHz)) {
    return outputHz;
  }
  for (const int rate : kFallbackRatesHz) {
    if (offers(rate)) {
      return rate;
    }
  }
  return 0;
}

// Channel numbers start at 0, so naming channel 4 needs at least 5 channels. Example: channels
// 1,2,3,4 on a card offering 2..8 start the search at 5; a card taking only even counts then gives
// 6. A result of 0 makes Negotiate refuse the card.
int ChooseChannelCount(int highestChannel, int offeredMin, int offeredMax, const std::function<bool(int)> &offers) {
  for (int count = std::max(highestChannel + 1, offeredMin); count <= offeredMax; ++count) {
    if (offers(count)) {
      return count;
    }
  }
  return 0;
}

std::optional<ESampleFormat> ChooseFormat(const std::function<bool(ESampleFormat)> &offers) {
  for (const ESampleFormat format : kFormatPreference) {
    if (offers(format)) {
      return format;
    }
  }
  return std::nullopt;
}

// Example: a range of 8000..48000 that is not continuous, with 16000 and 48000 accepted, gives
// "16000, 48000 Hz". When no standard rate is accepted, it falls back to the bare range.
std::string OfferedRatesText(unsigned minHz, unsigned maxHz, bool continuous, const std::vector<int> &standardOffered) {
  if (minHz >= maxHz) {
    return std::to_string(minHz) + " Hz";
  }
  if (continuous || standardOffered.empty()) {
    return std::to_string(minHz) + ".." + std::to_string(maxHz) + " Hz";
  }
  std::string text;
  for (std::size_t i = 0; i < standardOffered.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += std::to_string(standardOffered[i]);
  }
  return text + " Hz";
}

// Example: offeredMin = offeredMax = 2 with the default channels 0,1,2,3 gives "offers 2 capture
// channels, the array needs 4". With other channels, the message names the highest one instead.
std::string ChannelsRefusal(const std::string &device, int offeredMin, int offeredMax,
                            const std::array<int, 4> &channels) {
  const std::string offered = offeredMin >= offeredMax ? std::to_string(offeredMax)
                                                       : std::to_string(offeredMin) + ".." + std::to_string(offeredMax);
  const std::string head = "alsa " + device + ": offers " + offered + " capture channel" + (offeredMax == 1 ? "" : "s");
  if (channels == std::array<int, 4>{0, 1, 2, 3}) {
    return head + ", the array needs 4";
  }
  const int highest = *std::max_element(channels.begin(), channels.end());
  return head + ", --alsa-channels needs channel " + std::to_string(highest);
}

std::string RateRefusal(const std::string &device, int requestedHz, int outputHz, const std::string &offeredRates) {
  if (requestedHz != 0) {
    return "alsa " + device + ": cannot capture at " + std::to_string(requestedHz) + " Hz; it offers " + offeredRates;
  }
  // Lists the output rate and then the fallback rates, skipping a fallback equal to it. This is
  // the order ChooseCaptureRate tried.
  std::string tried = std::to_string(outputHz);
  for (const int rate : kFallbackRatesHz) {
    if (rate != outputHz) {
      tried += ", " + std::to_string(rate);
    }
  }
  return "alsa " + device + ": cannot capture at any of " + tried + " Hz; it offers " + offeredRates;
}

// Lists the usable formats in preference order, then the card's own format names, or "none" when
// the card reported no names.
std::string FormatRefusal(const std::string &device, const std::vector<std::string> &offeredFormats) {
  std::string usable;
  for (const ESampleFormat format : kFormatPreference) {
    if (!usable.empty()) {
      usable += ", ";
    }
    usable += FormatName(format);
  }
  std::string offered;
  for (const auto &name : offeredFormats) {
    if (!offered.empty()) {
      offered += ", ";
    }
    offered += name;
  }
  return "alsa " + device + ": offers none of the sample formats " + usable + "; it offers " +
         (offered.empty() ? std::string("none") : offered);
}

} // namespace alsa_array
