// The ALSA source against the real alsa-lib: software sound cards made of the test plugin
// (libasound_module_pcm_ormelin_test.so: real-time pacing times `speed`, the channels, rates and formats it is told
// to offer, faults on demand) under alsa-lib's own file plugin, which replaces the plugin's silence with samples
// prepared here. The cards live in a configuration written to a temporary directory before the first call into
// alsa-lib, which reads it through ALSA_CONFIG_PATH after its own alsa.conf.

#include "alsa_array/alsa_array.h"
#include "tones.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifndef ORMELIN_ALSA_TEST_PLUGIN
#error "ORMELIN_ALSA_TEST_PLUGIN (path of the test plugin) comes from the test's CMakeLists.txt"
#endif

namespace {

using namespace alsa_array;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The rate every source here is asked to deliver (Options sets it as OutputRateHz), and also the
// rate most cards offer, so those cards pass through without resampling. The tests read it back in
// blocks of 400 samples per reader channel, for example 234 blocks giving 93600 samples.
constexpr double kOutputHz = 37500.0;
// Written into the configuration of every card except ormelin_two and ormelin_u8. At 37500 Hz a
// card with speed 4 produces 150000 frames per real second, so a file of 20000 prepared frames
// lasts about 0.13 s.
constexpr int kSpeed = 4; // the cards run four times faster than real time

// ---- the cards -------------------------------------------------------------------------------------------------

std::string gDir; // the temporary directory of this test process

// A pseudo-random 32-bit pattern for sample (frame, channel): the same wherever it is computed.
std::uint32_t Pattern(std::size_t frame, int channel) {
  // Each (frame, channel) pair gets its own input while channels stay below 8: frame 2, channel 3
  // gives 19 before the offset is added. The shift-xor-multiply rounds below then spread every
  // input bit over the whole word.
  std::uint64_t x = frame * 8 + static_cast<std::uint64_t>(channel) + 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  // Keeps the low 32 bits of the mixed 64-bit word, so that WriteRaw and the checks compute the
  // same sample for the same (frame, channel).
  return static_cast<std::uint32_t>(x ^ (x >> 31));
}

// Sample (frame, channel) of a card's prepared samples, as the raw integer of its format (for FLOAT_LE the bits),
// and its value at 16-bit scale computed here in double precision.
struct TSampleSource {
  // Picks the byte count WriteRaw writes per sample and the name of the card that reads it.
  ESampleFormat Format;
  int Channels;
  // Gives the bits WriteRaw stores, low byte first.
  std::function<std::uint32_t(std::size_t, int)> Raw;
  // Gives the sample the source should deliver, at 16-bit scale. WriteToneCard leaves it empty
  // because WriteRaw never calls it.
  std::function<double(std::size_t, int)> Value;
};

// Builds every format from the same Pattern, so one reference function serves every card. An
// unhandled format falls through to an empty source.
TSampleSource PatternOf(ESampleFormat format, int channels) {
  switch (format) {
  case ESampleFormat::S16_LE:
    // Raw takes the top 16 bits. Value reads them as signed: a pattern of 0xFFFF0000 gives raw
    // 0xFFFF and value -1.
    return {format, channels, [](std::size_t f, int c) { return Pattern(f, c) >> 16; },
            [](std::size_t f, int c) { return static_cast<double>(static_cast<std::int16_t>(Pattern(f, c) >> 16)); }};
  case ESampleFormat::S32_LE:
    // All 32 bits are stored, and dividing by 65536 brings them to 16-bit scale: 0x00010000
    // becomes 1.0.
    return {format, channels, Pattern, [](std::size_t f, int c) {
              return static_cast<double>(static_cast<std::int32_t>(Pattern(f, c))) / 65536.0;
            }};
  case ESampleFormat::S24_LE:
    // The pad byte carries the pattern's low byte: garbage a reader must ignore.
    return {format, channels, Pattern, [](std::size_t f, int c) {
              // Value keeps only the low 24 bits, sign-extended by shifting up 8 and
              // arithmetically back down, then divides by 256. Low bits 0x800000 become -8388608,
              // which is -32768.
              return static_cast<double>(static_cast<std::int32_t>(Pattern(f, c) << 8) >> 8) / 256.0;
            }};
  case ESampleFormat::S24_3LE:
    // Masking to 24 bits leaves nothing in the top byte. Value is computed exactly as for S24_LE.
    return {format, channels, [](std::size_t f, int c) { return Pattern(f, c) & 0xFFFFFFU; },
            [](std::size_t f, int c) {
              return static_cast<double>(static_cast<std::int32_t>(Pattern(f, c) << 8) >> 8) / 256.0;
            }};
  case ESampleFormat::FLOAT_LE: {
    // Maps the pattern's int32 into [-1, 1) and rounds it to float. The largest int32 rounds up to
    // exactly 1.0f.
    const auto value = [](std::size_t f, int c) {
      return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(Pattern(f, c))) / 2147483648.0);
    };
    // Raw stores the float's bits. Value scales by 32768 and caps the result at 32767, so 1.0f is
    // expected as 32767 and not 32768.
    return {format, channels, [value](std::size_t f, int c) { return std::bit_cast<std::uint32_t>(value(f, c)); },
            [value](std::size_t f, int c) { return std::min(static_cast<double>(value(f, c)) * 32768.0, 32767.0); }};
  }
  }
  return {};
}

// Writes `frames` frames of `source` to DIR/name.raw (once per process).
void WriteRaw(const std::string &name, const TSampleSource &source, std::size_t frames) {
  // gDir is new for each process, so the existence check writes each name once. Every test that
  // writes the same name must pass the same source and frame count, as both users of "exact" do.
  const fs::path path = fs::path(gDir) / (name + ".raw");
  if (fs::exists(path)) {
    return;
  }
  // Bytes go out low byte first: an S16_LE raw of 0x3344 is written as 0x44, then 0x33. Formats
  // narrower than 4 bytes drop the high bytes.
  const int bytes = BytesPerSample(source.Format);
  std::vector<unsigned char> data;
  data.reserve(frames * static_cast<std::size_t>(source.Channels * bytes));
  for (std::size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < source.Channels; ++c) {
      const std::uint32_t raw = source.Raw(f, c);
      for (int b = 0; b < bytes; ++b) {
        data.push_back(static_cast<unsigned char>(raw >> (8 * b)));
      }
    }
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  // A failing ASSERT here only ends this helper; the caller then goes on and opens a card with a
  // short or missing file.
  ASSERT_TRUE(out.good()) << path;
}

// The tones of tones.h on four channels at 48000 Hz, as S32_LE.
void WriteToneCard() {
  // The tone value times 65536, rounded, is the S32 word whose Value-style scaling gives the tone
  // at 16-bit scale. Frame f falls at f / 48000 seconds.
  const auto raw = [](std::size_t f, int c) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(
        std::lround(test::ToneValue(static_cast<std::size_t>(c), static_cast<double>(f) / 48000.0) * 65536.0)));
  };
  // Writes 3 s of tones at 48000 Hz, more than the 2.5 s the tone test reads.
  WriteRaw("tones", {ESampleFormat::S32_LE, 4, raw, nullptr}, 3 * 48000);
}

// A card of the test plugin alone (silence), or under the file plugin reading DIR/infile.raw.
std::string Card(const std::string &name, const std::string &plugin, const std::string &infile = "") {
  // For example, Card("x", " speed 4", "five") yields pcm.x { type file slave.pcm { type
  // ormelin_test speed 4 } file "/dev/null" infile "DIR/five.raw" format "raw" }.
  const std::string slave = "{ type ormelin_test " + plugin + " }";
  if (infile.empty()) {
    return "pcm." + name + " " + slave + "\n";
  }
  // The file plugin's output goes to /dev/null, and its infile supplies the capture samples in
  // place of the slave's silence.
  return "pcm." + name + " { type file slave.pcm " + slave + " file \"/dev/null\" infile \"" + gDir + "/" + infile +
         ".raw\" format \"raw\" }\n";
}

// gtest runs SetUp once before the first test and TearDown after the last one.
class TTestCards : public ::testing::Environment {
public:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, which is why the template is a writable
    // array.
    char dir[] = "/tmp/ormelin_alsa_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    gDir = dir;
    const std::string speed = " speed " + std::to_string(kSpeed);
    const std::string four = " channels_min 4 channels_max 4";
    // The plugin path comes from the build and is joined to the surrounding literals at compile
    // time.
    std::string conf = "pcm_type.ormelin_test { lib \"" ORMELIN_ALSA_TEST_PLUGIN "\" }\n";
    conf += Card("ormelin_tones", four + " rates [ 48000 ] formats [ \"S32_LE\" ]" + speed, "tones");
    conf += Card("ormelin_exact", four + " rates [ 37500 ] formats [ \"S16_LE\" ]" + speed, "exact");
    // One card per preferred format, each reading the file named after its format.
    // EveryFormatConvertsRight writes those files.
    for (const ESampleFormat format : kFormatPreference) {
      const std::string f = FormatName(format);
      conf += Card("ormelin_" + f, four + " rates [ 37500 ] formats [ \"" + f + "\" ]" + speed, f);
    }
    conf += Card("ormelin_six", " channels_min 6 channels_max 6 rates [ 37500 ]" + speed, "six");
    // This card reads five.raw because the test expects it to be opened with five channels, the
    // fewest that hold channel 4. The file's layout must match that channel count.
    conf += Card("ormelin_wide", " channels_min 2 channels_max 8 rates [ 37500 ]" + speed, "five");
    // 18750 frames is 0.5 s at 37500 Hz, and about 0.125 s in real time at speed 4.
    conf += Card("ormelin_overrun", four + " rates [ 37500 ] xrun_at 18750" + speed);
    conf += Card("ormelin_fail", four + " rates [ 37500 ] fail_after 18750" + speed);
    // The marker file lives in gDir, so TearDown removes it with everything else.
    conf += Card("ormelin_gone", four + " rates [ 37500 ] gone_file \"" + gDir + "/unplugged\"" + speed);
    conf += Card("ormelin_silent", four + " rates [ 37500 ]" + speed);
    // This card has no speed and runs in real time; it is only ever refused, never read.
    conf += Card("ormelin_two", " channels_min 2 channels_max 2 rates [ 37500 ]");
    conf += Card("ormelin_rates", four + " rates [ 44100 48000 ]" + speed);
    conf += Card("ormelin_range", four + " rate_min 8000 rate_max 32000" + speed);
    // Offers neither of its formats in the preference list, and takes the plugin's default rate
    // range.
    conf += Card("ormelin_u8", four + " formats [ \"U8\" \"S16_BE\" ]");
    const std::string confPath = gDir + "/cards.conf";
    std::ofstream(confPath) << conf;
    // Before anything calls into alsa-lib: it reads the variable when it first loads its configuration.
    const std::string path = std::string(snd_config_topdir()) + "/alsa.conf:" + confPath;
    ASSERT_EQ(::setenv("ALSA_CONFIG_PATH", path.c_str(), 1), 0);
  }
  void TearDown() override {
    // Freeing the global configuration also means a later load would read ALSA_CONFIG_PATH again.
    snd_config_update_free_global(); // the cached configuration, so leak checkers see a clean end
    std::error_code ignored;
    fs::remove_all(gDir, ignored);
  }
};

// Registration runs during static initialisation, before main, and gtest owns the environment from
// then on.
[[maybe_unused]] ::testing::Environment *const gCards = ::testing::AddGlobalTestEnvironment(new TTestCards);

// ---- helpers --------------------------------------------------------------------------------------------------

TAlsaOptions Options(const std::string &device, std::array<int, 4> channels = {0, 1, 2, 3}, int rateHz = 0) {
  TAlsaOptions o;
  o.Device = device;
  o.Channels = channels;
  // A rate of 0 leaves the choice to the source, as ChoosesTheFirstFallbackRateTheCardOffers
  // shows.
  o.RateHz = rateHz;
  o.OutputRateHz = static_cast<int>(kOutputHz);
  return o;
}

// Polls every 5 ms. The condition is checked before the deadline, so a condition that becomes true
// near the deadline still counts. The result is false only after the limit has passed.
bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Blocks 0 .. count - 1 as the four reader channels, read as a batch reader does; fails the test for a block that
// does not come within 20 s.
std::array<std::vector<double>, 4> ReadBlocks(TAlsaArray &source, int count) {
  std::array<std::vector<double>, 4> out;
  std::vector<double> v[4];
  // One deadline, set before the first block, covers the whole loop and not each block separately.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // i advances only when block i was read. Otherwise the loop waits on AwaitBlock and tries the
  // same index again.
  for (int i = 0; i < count;) {
    if (source.NonBlockReadAllCH(v[0], v[1], v[2], v[3], i)) {
      for (std::size_t k = 0; k < 4; ++k) {
        out[k].insert(out[k].end(), v[k].begin(), v[k].end());
      }
      ++i;
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Stops at the first missing block, so the caller gets the blocks read so far and its size
      // checks fail too.
      ADD_FAILURE() << "block " << i << " never came; " << source.CountersText();
      break;
    }
    source.AwaitBlock(i);
  }
  return out;
}

// Every read sample against `card`'s value of capture channel pick[k], within float rounding.
void ExpectSamples(const std::array<std::vector<double>, 4> &out, const TSampleSource &card,
                   const std::array<int, 4> &pick, const std::string &what) {
  int wrong = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    // At most five mismatches are reported over all readers, so a broken conversion does not flood
    // the log.
    for (std::size_t n = 0; n < out[k].size() && wrong < 5; ++n) {
      // Clamped to the 16-bit range: an S32 maximum of 2147483647 / 65536 = 32767.99998 is
      // expected as 32767.
      const double expected = std::clamp(card.Value(n, pick[k]), -32768.0, 32767.0);
      // 6e-8 is just above float's relative rounding of 2^-24 (about 5.96e-8). An expected value
      // of 0 must therefore match exactly.
      if (std::fabs(out[k][n] - expected) > std::fabs(expected) * 6e-8) {
        ADD_FAILURE() << what << ": reader " << k << " sample " << n << " is " << out[k][n] << ", expected "
                      << expected;
        ++wrong;
      }
    }
  }
}

// ---- samples ------------------------------------------------------------------------------------------------------

TEST(TAlsaArray, TonesResampledFrom48000MatchTheirClosedForm) {
  WriteToneCard();
  TAlsaArray source(Options("ormelin_tones"));
  source.SetQuiet(true);
  ASSERT_TRUE(source.Start()) << source.StartRefusal();
  // A period of 480 frames is 10 ms at 48000 Hz, and the buffer of 5760 frames holds 12 periods.
  EXPECT_EQ(source.SetupText(),
            "alsa ormelin_tones: channels 0,1,2,3 of 4, S32_LE at 48000 Hz, resampled to 37500 Hz, period 480 frames "
            "(buffer 5760)");
  // 234 blocks of 400 samples is 93600 samples, 2.496 s at 37500 Hz.
  const auto out = ReadBlocks(source, 234); // about 2.5 s
  ASSERT_EQ(out[0].size(), 234U * 400U);
  // 4000 samples is about 0.107 s of output.
  const std::size_t from = 4000; // past the start-up transient
  // Searches delays from -100 to +100 output samples for the one that best fits the closed form.
  const double delay = test::BestDelay(out, kOutputHz, -100.0, 100.0, from, out[0].size());
  const double error = test::RelativeRmsError(out, kOutputHz, delay, from, out[0].size());
  EXPECT_LT(error, 1e-4) << "delay " << delay;
  EXPECT_NEAR(delay, 0.0, 0.01); // the resampler compensates its filter's delay
  std::printf("captured 48000 -> 37500: delay %.3f output samples, RMS error %.2e of the amplitude\n", delay, error);
}

TEST(TAlsaArray, SamplesAtTheOutputRatePassExactly) {
  const TSampleSource card = PatternOf(ESampleFormat::S16_LE, 4);
  WriteRaw("exact", card, 37500);
  TAlsaArray source(Options("ormelin_exact"));
  source.SetQuiet(true);
  ASSERT_TRUE(source.Start()) << source.StartRefusal();
  // At 37500 Hz a 10 ms period is 375 frames, and 12 periods make the 4500-frame buffer.
  EXPECT_EQ(source.SetupText(), "alsa ormelin_exact: channels 0,1,2,3 of 4, S16_LE at 37500 Hz, period 375 frames "
                                "(buffer 4500)");
  // 90 blocks is 36000 samples, inside the 37500 prepared frames.
  const auto out = ReadBlocks(source, 90);
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t n = 0; n < out[k].size(); ++n) {
      // Exact equality holds because no resampling takes place and 16-bit values survive the
      // conversion to double unchanged.
      ASSERT_EQ(out[k][n], card.Value(n, static_cast<int>(k))) << "reader " << k << " sample " << n;
    }
  }
}

TEST(TAlsaArray, EveryFormatConvertsRight) {
  for (const ESampleFormat format : kFormatPreference) {
    const std::string name = FormatName(format);
    const TSampleSource card = PatternOf(format, 4);
    WriteRaw(name, card, 20000);
    TAlsaArray source(Options("ormelin_" + name));
    source.SetQuiet(true);
    ASSERT_TRUE(source.Start()) << source.StartRefusal();
    EXPECT_NE(source.SetupText().find(name + " at 37500 Hz"), std::string::npos) << source.SetupText();
    // 48 blocks is 19200 samples, inside the 20000 frames written for each format.
    ExpectSamples(ReadBlocks(source, 48), card, {0, 1, 2, 3}, name);
  }
}

TEST(TAlsaArray, CaptureChannelsBecomeReaderChannelsInTheOrderAsked) {
  const TSampleSource four = PatternOf(ESampleFormat::S16_LE, 4);
  WriteRaw("exact", four, 37500);
  {
    TAlsaArray source(Options("ormelin_exact", {3, 1, 0, 2}));
    source.SetQuiet(true);
    ASSERT_TRUE(source.Start()) << source.StartRefusal();
    // Reader k must carry capture channel pick[k], so reader 0 gets channel 3.
    ExpectSamples(ReadBlocks(source, 30), four, {3, 1, 0, 2}, "4 channels as 3,1,0,2");
  }
  const TSampleSource six = PatternOf(ESampleFormat::S16_LE, 6);
  WriteRaw("six", six, 20000);
  {
    TAlsaArray source(Options("ormelin_six", {5, 0, 4, 2}));
    source.SetQuiet(true);
    ASSERT_TRUE(source.Start()) << source.StartRefusal();
    EXPECT_NE(source.SetupText().find("channels 5,0,4,2 of 6,"), std::string::npos) << source.SetupText();
    ExpectSamples(ReadBlocks(source, 30), six, {5, 0, 4, 2}, "6 channels as 5,0,4,2");
  }
  // A card offering 2..8 channels is opened with the fewest that hold channel 4: five.
  const TSampleSource five = PatternOf(ESampleFormat::S16_LE, 5);
  WriteRaw("five", five, 20000);
  {
    TAlsaArray source(Options("ormelin_wide", {0, 1, 4, 2}));
    source.SetQuiet(true);
    ASSERT_TRUE(source.Start()) << source.StartRefusal();
    EXPECT_NE(source.SetupText().find("channels 0,1,4,2 of 5,"), std::string::npos) << source.SetupText();
    ExpectSamples(ReadBlocks(source, 30), five, {0, 1, 4, 2}, "5 of 2..8 channels as 0,1,4,2");
  }
}

// ---- faults -------------------------------------------------------------------------------------------------------

TEST(TAlsaArray, AnOverrunIsCountedAndTheStreamGoesOn) {
  TAlsaArray source(Options("ormelin_overrun"));
  source.SetQuiet(true);
  ASSERT_TRUE(source.Start()) << source.StartRefusal();
  ASSERT_TRUE(WaitUntil([&] { return source.Overruns() == 1; })) << source.CountersText();
  const long long atOverrun = source.BlocksPublished();
  // 18750 / 400 is 46.875, so the overrun falls inside block 46. The bound of 40 leaves room for
  // blocks not yet counted when Overruns first reads 1.
  EXPECT_GE(atOverrun, 40); // the overrun came at frame 18750, block 46
  // 50 further blocks show that capture went on after the overrun.
  ASSERT_TRUE(WaitUntil([&] { return source.BlocksPublished() >= atOverrun + 50; })) << source.CountersText();
  EXPECT_EQ(source.Overruns(), 1U);
  EXPECT_FALSE(source.DeviceGone());
  const std::string counters = source.CountersText();
  EXPECT_NE(counters.find(" blocks, 1 overrun (about "), std::string::npos) << counters;
  EXPECT_NE(counters.find(" ms of sound lost)"), std::string::npos) << counters;
}

TEST(TAlsaArray, ACardFailingMidStreamStopsTheBlocksAndReleasesReadersOnStop) {
  TAlsaArray source(Options("ormelin_fail"));
  source.SetQuiet(true);
  ASSERT_TRUE(source.Start()) << source.StartRefusal();
  // Sentinels: the reader must leave them as they are if Stop releases it before block 100.
  std::vector<double> v[4] = {{-1.0}, {-1.0}, {-1.0}, {-1.0}};
  // Block 100 never comes on this card, so the thread blocks until Stop.
  std::thread reader([&] { source.ReadAllCH(v[0], v[1], v[2], v[3], 100); });
  ASSERT_TRUE(WaitUntil([&] { return source.DeviceGone(); })) << source.CountersText();
  // The card failed after frame 18750: 46 whole blocks of 400, and nothing after them.
  EXPECT_EQ(source.BlocksPublished(), 46);
  // The count must stay at 46 after this pause, and SinceLastBlock must be at least as long as it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(source.BlocksPublished(), 46);
  EXPECT_EQ(source.LostDetail(2s), "device gone (No such device)");
  EXPECT_GE(source.SinceLastBlock(), 100ms);
  source.Stop();
  reader.join();
  EXPECT_EQ(v[0], std::vector<double>{-1.0}); // released, nothing read
  EXPECT_FALSE(source.Start());               // final
}

TEST(TAlsaArray, AnUnpluggedCardFailsToStartWithoutRefusalAndStartsOncePluggedBack) {
  const std::string unplugged = gDir + "/unplugged";
  // Exists before Start, so the plugin's open fails with -ENODEV.
  std::ofstream(unplugged).put('x');
  TAlsaArray source(Options("ormelin_gone"));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(source.Start());
  const std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), ""); // alsa-lib's own lines are kept out
  // A failed open is printed on stdout rather than reported through StartRefusal.
  EXPECT_EQ(said, "alsa ormelin_gone: cannot open: No such device\n");
  EXPECT_EQ(source.StartRefusal(), "");

  fs::remove(unplugged);
  ::testing::internal::CaptureStdout();
  // The same object may start again after a failed open, unlike after Stop.
  ASSERT_TRUE(source.Start()) << source.StartRefusal();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), source.SetupText() + "\n");
  ASSERT_TRUE(WaitUntil([&] { return source.BlocksPublished() >= 20; }));
  EXPECT_FALSE(source.DeviceGone());

  // Unplugged while capturing.
  std::ofstream(unplugged).put('x');
  ASSERT_TRUE(WaitUntil([&] { return source.DeviceGone(); }));
  EXPECT_EQ(source.LostDetail(3s), "device gone (No such device)");
  fs::remove(unplugged);
}

TEST(TAlsaArray, AnAbsentCardFailsWithoutRefusal) {
  TAlsaArray source(Options("ormelin_absent"));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(source.Start());
  const std::string said = ::testing::internal::GetCapturedStdout();
  // The message starts with the device prefix, carries alsa-lib's own error text, and ends at its
  // only newline.
  EXPECT_EQ(said.rfind("alsa ormelin_absent: cannot open: ", 0), 0U) << said;
  EXPECT_NE(said.find("Unknown PCM ormelin_absent"), std::string::npos) << said;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
  EXPECT_EQ(source.StartRefusal(), "");

  TAlsaArray quiet(Options("ormelin_absent"));
  quiet.SetQuiet(true);
  ::testing::internal::CaptureStdout();
  // A quiet source fails the same way but prints nothing.
  EXPECT_FALSE(quiet.Start());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// ---- refusals -----------------------------------------------------------------------------------------------------

// Start() on `options` must fail with exactly `refusal`, and say nothing itself.
void ExpectRefusal(const TAlsaOptions &options, const std::string &refusal) {
  TAlsaArray source(options);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(source.Start());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(source.StartRefusal(), refusal);
}

TEST(TAlsaArray, RefusesACardWithTooFewChannels) {
  ExpectRefusal(Options("ormelin_two"), "alsa ormelin_two: offers 2 capture channels, the array needs 4");
  // With explicit channels the refusal names the highest channel asked for rather than the count
  // of four.
  ExpectRefusal(Options("ormelin_two", {1, 0, 3, 2}),
                "alsa ormelin_two: offers 2 capture channels, --alsa-channels needs channel 3");
}

TEST(TAlsaArray, RefusesARateTheCardDoesNotOffer) {
  ExpectRefusal(Options("ormelin_rates", {0, 1, 2, 3}, 37500),
                "alsa ormelin_rates: cannot capture at 37500 Hz; it offers 44100, 48000 Hz");
  // The list card and the range card each describe their rates in their own form.
  ExpectRefusal(Options("ormelin_range", {0, 1, 2, 3}, 44100),
                "alsa ormelin_range: cannot capture at 44100 Hz; it offers 8000..32000 Hz");
}

TEST(TAlsaArray, ChoosesTheFirstFallbackRateTheCardOffers) {
  // With no rate asked, the list card is expected at 48000 Hz and the range card at 32000 Hz, each
  // then resampled.
  for (const auto &[device, rate] : {std::pair<std::string, std::string>{"ormelin_rates", "48000"},
                                     std::pair<std::string, std::string>{"ormelin_range", "32000"}}) {
    TAlsaArray source(Options(device));
    source.SetQuiet(true);
    ASSERT_TRUE(source.Start()) << source.StartRefusal();
    EXPECT_NE(source.SetupText().find("S16_LE at " + rate + " Hz, resampled to 37500 Hz"), std::string::npos)
        << source.SetupText();
  }
}

TEST(TAlsaArray, RefusesACardWithoutAUsableFormat) {
  // U8 and S16_BE are not among the formats the source accepts, so both appear only in the "it
  // offers" part.
  ExpectRefusal(Options("ormelin_u8"), "alsa ormelin_u8: offers none of the sample formats S32_LE, S24_LE, "
                                       "S24_3LE, S16_LE, FLOAT_LE; it offers U8, S16_BE");
}

TEST(TAlsaArray, RefusesUnusableOptionsBeforeOpening) {
  // Neither case needs a card: a duplicate channel and an empty device name are refused before
  // anything is opened.
  ExpectRefusal(Options("ormelin_exact", {0, 1, 1, 2}), "alsa ormelin_exact: capture channel 1 is named twice");
  ExpectRefusal(Options("", {0, 1, 2, 3}), "alsa : no ALSA device named");
}

// ---- supervision --------------------------------------------------------------------------------------------------

TEST(TAlsaArray, SaysWhatItIsAndHowItFares) {
  TAlsaArray source(Options("ormelin_silent"));
  source.SetQuiet(true);
  // These values are available before Start, and none of them depend on the card.
  EXPECT_EQ(source.Describe(), "alsa ormelin_silent");
  EXPECT_EQ(source.BlocksCount(), kAlsaBlocksCount);
  EXPECT_EQ(source.CountersText(), "0 blocks, 0 overruns");
  EXPECT_EQ(source.LostDetail(3s), "no sound for 3 s");
  ASSERT_TRUE(source.Start());
  EXPECT_FALSE(source.Start()); // once only
  ASSERT_TRUE(WaitUntil([&] { return source.BlocksPublished() >= 3; }));
  EXPECT_LT(source.SinceLastBlock(), 5s);
  // The entry written next follows the count of published blocks (looked at between two blocks).
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The pair is kept only if no block was published between the two counts. Up to 100 tries are
    // made to catch such a gap.
    const long long before = source.BlocksPublished();
    const int32_t write = source.CurrentWriteBlock();
    if (source.BlocksPublished() == before) {
      EXPECT_EQ(write, static_cast<int32_t>(before % kAlsaBlocksCount));
      break;
    }
  }
  micro4::TEventCount listener;
  // The listener is detached again before Stop, so the source never holds it past this scope.
  EXPECT_TRUE(source.SetBlockListener(&listener));
  const std::uint32_t seen = listener.Prepare();
  EXPECT_TRUE(listener.WaitFor(seen, 10s)); // a batch end comes within a second or so
  EXPECT_TRUE(source.SetBlockListener(nullptr));
  source.Stop();
  // A second Stop must return without effect.
  source.Stop(); // idempotent
}

} // namespace
