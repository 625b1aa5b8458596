#include "app/station_args.h"

#include <gtest/gtest.h>

namespace {

TArgsResult Parse(const std::vector<std::string> &args) {
  return ParseStationArgs(args, "/opt/ormelin/settings/", "192.168.1.100");
}

TEST(ParseStationArgs, NoArgumentsTakesEveryDefault) {
  const TArgsResult r = Parse({});
  ASSERT_EQ(r.Outcome, TArgsOutcome::Run);
  EXPECT_EQ(r.Args.SettingsDir, "/opt/ormelin/settings/");
  EXPECT_EQ(r.Args.JsonPort, 33377);
  EXPECT_EQ(r.Args.SpectrPort, 33399);
  EXPECT_EQ(r.Args.ArrayAddress, "192.168.1.100");
  EXPECT_EQ(r.Args.ArrayPort, 554);
}

TEST(ParseStationArgs, ThreeArgumentsReplaceDirectoryAndPortsKeepingTheArray) {
  const TArgsResult r = Parse({"/tmp/s", "4000", "4001"});
  ASSERT_EQ(r.Outcome, TArgsOutcome::Run);
  EXPECT_EQ(r.Args.SettingsDir, "/tmp/s"); // taken as given: no separator is added
  EXPECT_EQ(r.Args.JsonPort, 4000);
  EXPECT_EQ(r.Args.SpectrPort, 4001);
  EXPECT_EQ(r.Args.ArrayAddress, "192.168.1.100");
  EXPECT_EQ(r.Args.ArrayPort, 554);
}

TEST(ParseStationArgs, PortsConvertLikeStoi) {
  const TArgsResult r = Parse({"d/", "  +42abc", "\t-7 9"});
  ASSERT_EQ(r.Outcome, TArgsOutcome::Run);
  EXPECT_EQ(r.Args.JsonPort, 42);
  EXPECT_EQ(r.Args.SpectrPort, -7);
  EXPECT_EQ(Parse({"d/", "99999", "1"}).Args.JsonPort, 99999); // wraps only when bound
  EXPECT_EQ(Parse({"d/", "2147483647", "1"}).Args.JsonPort, 2147483647);
}

TEST(ParseStationArgs, PortWithoutANumberIsAUsageError) {
  for (const char *bad : {"", "abc", " ", "+", "-x1", "2147483648", "99999999999999999999"}) {
    const TArgsResult r = Parse({"d/", "1", bad});
    EXPECT_EQ(r.Outcome, TArgsOutcome::UsageError) << '"' << bad << '"';
    EXPECT_FALSE(r.Error.empty());
    EXPECT_EQ(r.Error.find('\n'), std::string::npos);
  }
  EXPECT_EQ(Parse({"d/", "x", "1"}).Outcome, TArgsOutcome::UsageError);
}

TEST(ParseStationArgs, WrongArgumentCountsAreUsageErrors) {
  EXPECT_EQ(Parse({"d/"}).Outcome, TArgsOutcome::UsageError);
  EXPECT_EQ(Parse({"d/", "1"}).Outcome, TArgsOutcome::UsageError);
  EXPECT_EQ(Parse({"d/", "1", "2", "127.0.0.1", "extra"}).Outcome, TArgsOutcome::UsageError);
}

TEST(ParseStationArgs, HelpAndVersionStandAlone) {
  EXPECT_EQ(Parse({"-h"}).Outcome, TArgsOutcome::Help);
  EXPECT_EQ(Parse({"--help"}).Outcome, TArgsOutcome::Help);
  EXPECT_EQ(Parse({"--version"}).Outcome, TArgsOutcome::Version);
  EXPECT_EQ(Parse({"--help", "1", "2"}).Args.JsonPort, 1); // a directory that happens to look like an option
}

TEST(ParseStationArgs, CheckTakesAnOptionalSettingsDirectory) {
  const TArgsResult alone = Parse({"--check"});
  EXPECT_EQ(alone.Outcome, TArgsOutcome::Check);
  EXPECT_EQ(alone.Args.SettingsDir, Parse({}).Args.SettingsDir); // the compiled-in default
  const TArgsResult dir = Parse({"--check", "/etc/ormelin/"});
  EXPECT_EQ(dir.Outcome, TArgsOutcome::Check);
  EXPECT_EQ(dir.Args.SettingsDir, "/etc/ormelin/");
  EXPECT_EQ(Parse({"--check", "a/", "b/"}).Outcome, TArgsOutcome::UsageError);
}

TEST(ParseStationArgs, FourthArgumentNamesTheArrayServer) {
  TArgsResult r = Parse({"d/", "1", "2", "127.0.0.1:8554"});
  ASSERT_EQ(r.Outcome, TArgsOutcome::Run);
  EXPECT_EQ(r.Args.ArrayAddress, "127.0.0.1");
  EXPECT_EQ(r.Args.ArrayPort, 8554);

  r = Parse({"d/", "1", "2", "10.1.2.3"});
  ASSERT_EQ(r.Outcome, TArgsOutcome::Run);
  EXPECT_EQ(r.Args.ArrayAddress, "10.1.2.3");
  EXPECT_EQ(r.Args.ArrayPort, 554);

  EXPECT_EQ(Parse({"d/", "1", "2", "1.2.3.4:65535"}).Args.ArrayPort, 65535);
}

TEST(ParseStationArgs, RejectsArrayAddressesThatAreNotDottedIpv4WithAValidPort) {
  for (const char *bad :
       {"", "localhost", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4:", "1.2.3.4:0", "1.2.3.4:65536", "1.2.3.4:-1",
        "1.2.3.4: 80", "1.2.3.4:80x", "1.2.3.4:99999999999", ":554", "::1", "1.2.3.4:5:6"}) {
    const TArgsResult r = Parse({"d/", "1", "2", bad});
    EXPECT_EQ(r.Outcome, TArgsOutcome::UsageError) << '"' << bad << '"';
  }
}

} // namespace

namespace {

TEST(ParseStationArgs, ClipOptionsStandAnywhereAndKeepTheirDefaults) {
  TArgsResult r = Parse({"--clips", "/var/clips", "/tmp/s/", "4000", "4001", "--clips-site=30"});
  ASSERT_EQ(r.Outcome, TArgsOutcome::Run) << r.Error;
  EXPECT_EQ(r.Args.ClipsDir, "/var/clips");
  EXPECT_EQ(r.Args.SettingsDir, "/tmp/s/");
  EXPECT_EQ(r.Args.SpectrPort, 4001);
  EXPECT_EQ(r.Args.ClipsMaxMb, 500);
  EXPECT_DOUBLE_EQ(r.Args.ClipsPrerollS, 5.0);
  EXPECT_DOUBLE_EQ(r.Args.ClipsSiteMin, 30.0);
  EXPECT_DOUBLE_EQ(r.Args.ManualClipS, 60.0);

  r = Parse({"--manual-clip-s", "600", "--clips", "/c"}); // the longest manual clip, before its --clips
  ASSERT_EQ(r.Outcome, TArgsOutcome::Run) << r.Error;
  EXPECT_DOUBLE_EQ(r.Args.ManualClipS, 600.0);
  r = Parse({"--clips", "/c", "--manual-clip-s=1"});
  ASSERT_EQ(r.Outcome, TArgsOutcome::Run) << r.Error;
  EXPECT_DOUBLE_EQ(r.Args.ManualClipS, 1.0);

  r = Parse({"--clips=/c", "--clips-max-mb", "20", "--clips-preroll", "0"}); // clips alone: the defaults otherwise
  ASSERT_EQ(r.Outcome, TArgsOutcome::Run) << r.Error;
  EXPECT_EQ(r.Args.SettingsDir, "/opt/ormelin/settings/");
  EXPECT_EQ(r.Args.ClipsMaxMb, 20);
  EXPECT_DOUBLE_EQ(r.Args.ClipsPrerollS, 0.0);

  EXPECT_TRUE(Parse({"/tmp/s/", "4000", "4001"}).Args.ClipsDir.empty()); // off unless asked for
}

TEST(ParseStationArgs, RtpPortMovesTheArrayPortsOfASecondStation) {
  EXPECT_EQ(Parse({"/tmp/s/", "4000", "4001"}).Args.RtpPort, 33712);
  const TArgsResult r = Parse({"/tmp/s/", "--rtp-port=33812", "4000", "4001", "127.0.0.1:8555"});
  ASSERT_EQ(r.Outcome, TArgsOutcome::Run) << r.Error;
  EXPECT_EQ(r.Args.RtpPort, 33812);
  EXPECT_EQ(r.Args.ArrayPort, 8555);
  EXPECT_TRUE(r.Args.ClipsDir.empty());
}

TEST(ParseStationArgs, BadClipOptionsAreUsageErrors) {
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"--clips"},                                 // no value
           {"--clips="},                                // empty directory
           {"--clips", "/c", "--clips-max-mb", "0"},    // quota below 1 MiB
           {"--clips", "/c", "--clips-max-mb", "1.5"},  // not whole
           {"--clips", "/c", "--clips-max-mb", "12x"},  // trailing text
           {"--clips", "/c", "--clips-preroll", "31"},  // beyond the 30 s the store is sure to hold
           {"--clips", "/c", "--clips-preroll", "-1"},  // negative
           {"--clips", "/c", "--clips-preroll", "nan"}, // not a number of seconds
           {"--clips", "/c", "--clips-site", "0.5"},    // under a minute
           {"--clips-site", "10"},                      // tuning without --clips
           {"--manual-clip-s", "30"},                   // a manual clip needs --clips too
           {"--clips", "/c", "--manual-clip-s", "0.5"}, // under a second
           {"--clips", "/c", "--manual-clip-s", "601"}, // beyond the longest
           {"--clips", "/c", "--manual-clip-s", "inf"},
           {"--clips", "/c", "--manual-clip-s"}, // no value
           {"--clips", "/c", "/tmp/s/", "4000"}, // the positional count still counts
           {"--rtp-port", "33713"},              // odd: RTP data ports are even
           {"--rtp-port", "1022"},               // a privileged port
           {"--rtp-port", "65530"},              // no room for the four channels
           {"--rtp-port"},                       // no value
       }) {
    const TArgsResult r = Parse(args);
    EXPECT_EQ(r.Outcome, TArgsOutcome::UsageError) << args.front() << " " << args.size();
    EXPECT_FALSE(r.Error.empty());
  }
}

TEST(ParseStationArgs, AlsaTakesThePlaceOfTheArrayAddressAnywhereOnTheLine) {
  TArgsResult r = Parse({"/tmp/s/", "4000", "4001", "--alsa", "hw:CARD=Array,DEV=0", "--alsa-channels=1,2,3,4"});
  ASSERT_EQ(r.Outcome, TArgsOutcome::Run) << r.Error;
  EXPECT_EQ(r.Args.AlsaDevice, "hw:CARD=Array,DEV=0"); // commas and '=' inside the device name survive
  EXPECT_EQ(r.Args.AlsaChannels, "1,2,3,4");
  EXPECT_EQ(r.Args.AlsaRateHz, 0);
  EXPECT_EQ(r.Args.JsonPort, 4000);

  // The service's one line: ARRAY="--alsa=plughw:1 --alsa-rate=48000" split into words before the clip options.
  r = Parse({"/etc/ormelin/settings/", "33377", "33399", "--alsa=plughw:1", "--alsa-rate=48000", "--clips", "/c"});
  ASSERT_EQ(r.Outcome, TArgsOutcome::Run) << r.Error;
  EXPECT_EQ(r.Args.AlsaDevice, "plughw:1");
  EXPECT_EQ(r.Args.AlsaRateHz, 48000);
  EXPECT_EQ(r.Args.ClipsDir, "/c");
  EXPECT_EQ(r.Args.ArrayAddress, "192.168.1.100"); // unused, but the default stays

  // The per-array service template always passes --rtp-port; a sound card has none and ignores it.
  r = Parse({"s/", "1", "2", "--alsa=hw:2", "--rtp-port", "33812"});
  ASSERT_EQ(r.Outcome, TArgsOutcome::Run) << r.Error;
  EXPECT_EQ(r.Args.AlsaDevice, "hw:2");
}

TEST(ParseStationArgs, BadAlsaOptionsAreUsageErrors) {
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"d/", "1", "2", "10.0.0.1", "--alsa", "hw:1"}, // both an array and a sound card
           {"--alsa"},                                     // no device
           {"--alsa="},                                    // an empty device
           {"--alsa-channels", "0,1,2,3"},                 // tuning without a device
           {"--alsa-rate", "48000"},
           {"--alsa", "hw:1", "--alsa-rate", "44.1"}, // not whole
           {"--alsa", "hw:1", "--alsa-rate", "4000"}, // below any microphone rate worth having
       }) {
    const TArgsResult r = Parse(args);
    EXPECT_EQ(r.Outcome, TArgsOutcome::UsageError) << args.front() << " " << args.size();
    EXPECT_FALSE(r.Error.empty());
  }
}

} // namespace
