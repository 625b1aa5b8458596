// The --alsa-channels parser, the option checks, the choices made from what a card offers and the lines that say
// why a card cannot be used.

#include "alsa_array/alsa_options.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace alsa_array;

// Blanks and tabs around the numbers and commas are accepted, and 63 is the highest channel the
// parser takes.
TEST(ParseAlsaChannels, AcceptsFourDistinctChannels) {
  std::array<int, 4> channels{};
  std::string error;
  ASSERT_TRUE(ParseAlsaChannels("3,1,0,2", channels, error)) << error;
  EXPECT_EQ(channels, (std::array<int, 4>{3, 1, 0, 2}));
  ASSERT_TRUE(ParseAlsaChannels(" 0 , 1,2,\t63 ", channels, error)) << error;
  EXPECT_EQ(channels, (std::array<int, 4>{0, 1, 2, 63}));
}

TEST(ParseAlsaChannels, RejectsWithOneLineAndLeavesTheChannelsAlone) {
  // Each input is paired with a phrase its error must contain. A minus sign, a trailing comma and
  // letters all give "expected four". A twenty-digit number is reported like 1000 rather than
  // overflowing.
  const std::pair<const char *, const char *> cases[] = {
      {"", "expected four"},
      {"1,2,3", "got 3"},
      {"1,2,3,4,5", "more than four"},
      {"1,1,2,3", "channel 1 is named twice"},
      {"64,0,1,2", "channel 64 is above 63"},
      {"1000,0,1,2", "go up to 63"},
      {"a,b,c,d", "expected four"},
      {"1;2;3;4", "unexpected ';'"},
      {"-1,0,1,2", "expected four"},
      {"1,2,3,", "expected four"},
      {"1,2 3,4", "unexpected '3'"},
      {"99999999999999999999,1,2,3", "go up to 63"},
  };
  for (const auto &[text, says] : cases) {
    // The channels are prefilled with sevens so that a parser that wrote part of the array before
    // failing would be caught.
    std::array<int, 4> channels{7, 7, 7, 7};
    std::string error;
    EXPECT_FALSE(ParseAlsaChannels(text, channels, error)) << text;
    EXPECT_EQ(channels, (std::array<int, 4>{7, 7, 7, 7})) << text;
    EXPECT_NE(error.find(says), std::string::npos) << text << " -> " << error;
    // Every error quotes the whole input between single quotes and stays on one line.
    EXPECT_NE(error.find(std::string("'") + text + "'"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(OptionsProblem, NamesWhatCannotBeUsed) {
  TAlsaOptions ok;
  ok.Device = "hw:1";
  // An empty string means the options can be used. Setting only the device is enough, so the other
  // defaults pass.
  EXPECT_EQ(OptionsProblem(ok), "");
  TAlsaOptions o = ok;
  o.Device.clear();
  EXPECT_EQ(OptionsProblem(o), "no ALSA device named");
  o = ok;
  o.Channels = {0, 1, 1, 3};
  EXPECT_EQ(OptionsProblem(o), "capture channel 1 is named twice");
  o = ok;
  o.Channels = {0, 1, 2, -1};
  EXPECT_EQ(OptionsProblem(o), "capture channel -1 outside 0..63");
  o = ok;
  o.OutputRateHz = 0;
  EXPECT_NE(OptionsProblem(o).find("output rate 0 Hz"), std::string::npos);
  o = ok;
  o.RateHz = 5;
  EXPECT_NE(OptionsProblem(o).find("capture rate 5 Hz"), std::string::npos);
}

// A card that offers exactly the listed values.
template <class T> auto Offers(std::set<T> values) {
  // The lambda copies the set, standing in for asking a card whether it supports one value.
  return [values](T v) { return values.count(v) != 0; };
}

// With no rate asked for (0), the output rate is tried first, then 48000, 44100, 96000, 32000,
// 88200, 192000, 16000 in that order. So {192000, 88200, 32000} gives 32000, and {8000, 22050}
// matches nothing and gives 0.
TEST(ChooseCaptureRate, TakesTheOutputRateThenTheFallbacksInOrder) {
  EXPECT_EQ(ChooseCaptureRate(0, 37500, Offers<int>({37500, 48000})), 37500);
  EXPECT_EQ(ChooseCaptureRate(0, 37500, Offers<int>({44100, 48000})), 48000);
  EXPECT_EQ(ChooseCaptureRate(0, 37500, Offers<int>({44100, 96000})), 44100);
  EXPECT_EQ(ChooseCaptureRate(0, 37500, Offers<int>({192000, 88200, 32000})), 32000);
  EXPECT_EQ(ChooseCaptureRate(0, 37500, Offers<int>({16000, 8000})), 16000);
  EXPECT_EQ(ChooseCaptureRate(0, 37500, Offers<int>({8000, 22050})), 0);
}

TEST(ChooseCaptureRate, AnExplicitRateMustBeOfferedExactly) {
  EXPECT_EQ(ChooseCaptureRate(44100, 37500, Offers<int>({37500, 44100})), 44100);
  // An explicit rate that the card lacks gives 0 even when the output rate is offered.
  EXPECT_EQ(ChooseCaptureRate(44100, 37500, Offers<int>({37500, 48000})), 0);
}

// Channel 3 needs at least 4 channels, and channel 4 needs 5, where the smallest offered count at
// or above 5 is 6. The second and third arguments bound the count, so a card capped at 2 gives 0
// for channel 3.
TEST(ChooseChannelCount, TakesTheSmallestCountHoldingTheHighestChannel) {
  EXPECT_EQ(ChooseChannelCount(3, 1, 8, Offers<int>({1, 2, 3, 4, 5, 6, 7, 8})), 4);
  EXPECT_EQ(ChooseChannelCount(4, 1, 8, Offers<int>({2, 6, 8})), 6);
  EXPECT_EQ(ChooseChannelCount(3, 8, 8, Offers<int>({8})), 8);
  EXPECT_EQ(ChooseChannelCount(3, 2, 2, Offers<int>({2})), 0);
  EXPECT_EQ(ChooseChannelCount(5, 1, 8, Offers<int>({2, 4})), 0);
}

TEST(ChooseFormat, PrefersTheMostBits) {
  // The preference is S32_LE, S24_LE, S24_3LE, S16_LE, FLOAT_LE, so float loses even to 16 bits.
  // An empty offer gives no format.
  EXPECT_EQ(ChooseFormat(Offers<ESampleFormat>({ESampleFormat::S16_LE, ESampleFormat::FLOAT_LE})),
            ESampleFormat::S16_LE);
  EXPECT_EQ(ChooseFormat(Offers<ESampleFormat>({ESampleFormat::S24_3LE, ESampleFormat::S16_LE})),
            ESampleFormat::S24_3LE);
  EXPECT_EQ(ChooseFormat(Offers<ESampleFormat>({ESampleFormat::FLOAT_LE, ESampleFormat::S32_LE})),
            ESampleFormat::S32_LE);
  EXPECT_FALSE(ChooseFormat(Offers<ESampleFormat>({})).has_value());
}

TEST(OfferedRatesText, SaysOneRateARangeOrTheStandardRates) {
  // Equal bounds give one rate, and a true third argument gives the range. False with a list gives
  // the list, and false with an empty list falls back to the range.
  EXPECT_EQ(OfferedRatesText(48000, 48000, false, {48000}), "48000 Hz");
  EXPECT_EQ(OfferedRatesText(8000, 48000, true, {8000, 16000, 48000}), "8000..48000 Hz");
  EXPECT_EQ(OfferedRatesText(44100, 48000, false, {44100, 48000}), "44100, 48000 Hz");
  EXPECT_EQ(OfferedRatesText(5000, 6000, false, {}), "5000..6000 Hz");
}

TEST(Refusals, AreOneLineNamingWhatTheCardOffers) {
  // When the pick is 0,1,2,3 in order, the message says the array needs four. Any other pick
  // blames --alsa-channels and names its highest channel. A count of 1 uses the singular
  // "channel".
  EXPECT_EQ(ChannelsRefusal("hw:1", 2, 2, {0, 1, 2, 3}), "alsa hw:1: offers 2 capture channels, the array needs 4");
  EXPECT_EQ(ChannelsRefusal("hw:1", 2, 2, {1, 0, 3, 2}),
            "alsa hw:1: offers 2 capture channels, --alsa-channels needs channel 3");
  EXPECT_EQ(ChannelsRefusal("hw:1", 1, 4, {0, 1, 2, 7}),
            "alsa hw:1: offers 1..4 capture channels, --alsa-channels needs channel 7");
  EXPECT_EQ(ChannelsRefusal("hw:2", 1, 1, {0, 1, 2, 3}), "alsa hw:2: offers 1 capture channel, the array needs 4");
  EXPECT_EQ(RateRefusal("hw:1", 37500, 37500, "8000..48000 Hz"),
            "alsa hw:1: cannot capture at 37500 Hz; it offers 8000..48000 Hz");
  // With no rate asked for, the message lists the output rate followed by the fallbacks in the
  // order they were tried.
  EXPECT_EQ(RateRefusal("hw:1", 0, 37500, "8000 Hz"),
            "alsa hw:1: cannot capture at any of 37500, 48000, 44100, 96000, 32000, 88200, 192000, 16000 Hz; it "
            "offers 8000 Hz");
  EXPECT_EQ(FormatRefusal("hw:1", {"U8", "S16_BE"}),
            "alsa hw:1: offers none of the sample formats S32_LE, S24_LE, S24_3LE, S16_LE, FLOAT_LE; it offers U8, "
            "S16_BE");
  // Channels are joined with bare commas, in the form the parser accepts.
  EXPECT_EQ(ChannelsText({5, 0, 4, 2}), "5,0,4,2");
}

} // namespace
