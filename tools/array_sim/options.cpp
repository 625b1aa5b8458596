/*
 * Turns the command line into one TArraySimOptions and also supplies the usage text. The arguments
 * are read in a single pass, accepting both "--name value" and "--name=value", and each name is
 * handed to a small field parser. The names of options that only make sense with or without a
 * path, or with a second path, are collected along the way. After the loop every combination rule
 * is checked, and the second source's level and distance are derived from the first source's final
 * values. Everything is built in a local copy and moved into the caller's object only on success,
 * so after Help or Error the caller's options are left as they were.
 */
#include "tools/array_sim/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

namespace array_sim {

namespace {

// Both bounds are inclusive. A NaN fails both comparisons, so it is refused. This parser serves
// the four fault probabilities and --ground-reflection.
bool ParseProbability(const std::string &text, double &p) { return sim::ParseDouble(text, p) && p >= 0.0 && p <= 1.0; }

bool ParseListen(const std::string &text, std::string &address, int &port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    return false;
  }
  const std::string addr = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  in_addr parsed{};
  if (inet_pton(AF_INET, addr.c_str(), &parsed) != 1) {
    return false;
  }
  int v = 0;
  const auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), v);
  if (ec != std::errc() || p != portText.data() + portText.size() || v < 1 || v > 65535) {
    return false;
  }
  address = addr;
  port = v;
  return true;
}

// For example, "2:3.5@10" gives channel 2, 3.5 s of silence, 10 s after play. Without "@AFTER",
// afterS keeps the value the caller's TStall already holds. The "@" part is cut off before the
// seconds are parsed, so "2:3.5" and "2:3.5@10" read the same seconds.
bool ParseStall(const std::string &text, TStall &stall) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) {
    return false;
  }
  const std::string ch = text.substr(0, colon);
  std::string rest = text.substr(colon + 1);
  const auto at = rest.find('@');
  if (at != std::string::npos) {
    if (!sim::ParseDouble(rest.substr(at + 1), stall.afterS) || stall.afterS < 0.0) {
      return false;
    }
    rest = rest.substr(0, at);
  }
  if (ch.size() != 1 || ch[0] < '1' || ch[0] > '4') {
    return false;
  }
  stall.channel = ch[0] - '0';
  return sim::ParseDouble(rest, stall.seconds) && stall.seconds > 0.0;
}

// "RT60_S" or "RT60_S:DRR_DB"; the ranges are checked with the scene.
bool ParseReverb(const std::string &text, double &rt60S, double &drrDb) {
  // If there is no colon, substr(0, npos) takes the whole text.
  const auto colon = text.find(':');
  double rt = 0.0;
  // Starting from the caller's DRR means "0.3" leaves the DRR as it was, while "0.3:5" sets it to
  // 5 dB. Nothing is written unless both parts parse.
  double drr = drrDb;
  if (!sim::ParseDouble(text.substr(0, colon), rt) || rt <= 0.0 ||
      (colon != std::string::npos && !sim::ParseDouble(text.substr(colon + 1), drr))) {
    return false;
  }
  rt60S = rt;
  drrDb = drr;
  return true;
}

} // namespace

// The option names and ranges listed here are only text. The parser below holds its own lists, so
// a new option has to be added in both places.
std::string ArraySimUsage(const std::string &defaultSettingsDir) {
  return "usage: ormelin_array_sim [options]\n"
         "Virtual four-microphone array: serves /channel=1 .. /channel=4 over RTSP and sends each channel as RTP\n"
         "(812-byte datagrams, 400 big-endian 16-bit samples, payload type 96) in real time.\n"
         "  --listen ADDRESS:PORT      RTSP address (default 127.0.0.1:8554)\n"
         "  --settings DIR             directory of dir_def.json: geometry, FSampling, VSound (default " +
         defaultSettingsDir +
         ")\n"
         "  --source KIND              drone[:SPEED_FACTOR] | tone:HZ | noise[:LO-HI] | silence | wav:FILE\n"
         "                             | multirotor[:KEY=VALUE,...] (default drone; a four-channel wav is played as\n"
         "                             recorded). Multirotor keys, each drawn from --seed when not given: rotors=3..8\n"
         "                             blades=2|3 rps=20..400 (rev/s) spread=0..0.2 jitter=0..0.1 (relative)\n"
         "                             poles=1..20 (pole pairs) motor=-60..20 noise=-60..20 (dB) harmonics=1..60\n"
         "                             tilt=-24..12 (dB/octave)\n"
         "  --pitch FACTOR             play a mono wav: source FACTOR times faster, every frequency times FACTOR\n"
         "                             (0.5..2, default 1; a drone's is drone:FACTOR)\n"
         "  --azimuth DEG              source azimuth, x-y plane from +x towards +y (default 0)\n"
         "  --polar DEG                source polar angle from +z, 0..180 (default 90)\n"
         "  --distance M               source distance from the array centre (default 10)\n"
         "  --rotate DEG_PER_S         move the source around the z axis (default 0)\n"
         "  --path \"E,N,U@T;...\"       fly the source through these waypoints instead (world metres east, north,\n"
         "                             up; path seconds), straight at constant speed between them, present from the\n"
         "                             first time to the last; excludes --azimuth/--polar/--distance/--rotate\n"
         "  --path-start UNIX_TIME     wall-clock instant of the path's T=0, seconds (fraction allowed; default:\n"
         "                             when the sound starts); arrays given the same one hear one drone\n"
         "  --site E,N,U               where this array stands in the path's world, metres (default 0,0,0)\n"
         "  --heading DEG              compass bearing of the array's +x axis, clockwise from north (default 0)\n"
         "  --upside-down              the array hangs with +z down (turned about its x axis)\n"
         "  --level-distance M         with --path: distance at which the source has --level and --snr\n"
         "                             (default 100)\n"
         "  --snr DB|off               source power at the array over each microphone's noise power (default 30)\n"
         "  --level RMS                source RMS at the array, 16-bit scale (default 3000)\n"
         "  --background FILE          recording mixed into every microphone (own stretch each)\n"
         "  --sbr DB                   source-to-background ratio (default 10)\n"
         "  --schedule ON_S:OFF_S      source present ON_S seconds, absent OFF_S seconds, repeating\n"
         "  --present START-END,...    source present only in these intervals of seconds (last END optional)\n"
         "a second source on its own path (with --path; summed into the first, which alone has the sensor noise,\n"
         "background and schedule; the outdoor acoustics apply to both, the recording chain to the sum):\n"
         "  --second-path \"E,N,U@T;...\" its waypoints, as --path, on the same --path-start clock\n"
         "  --second-source KIND       as --source (default drone); a drone is drawn from a seed of its own (derived\n"
         "                             from --seed), so two drones are two different drones, not one copied\n"
         "  --second-level-distance M  distance at which it has its level (default --level-distance)\n"
         "  --second-level RMS         its RMS at that distance, 16-bit scale (default --level)\n"
         "  --second-snr DB            or its power there over each microphone's noise power (needs a finite --snr)\n"
         "  --second-pitch FACTOR      as --pitch, for a mono wav second source\n"
         "outdoor acoustics and recording chain (all off by default; --seed draws every random choice):\n"
         "  --air-absorption           air absorbs over the source's distance (ISO 9613-1, 20 C, 50 % humidity)\n"
         "  --ground-reflection COEF|random  adds the ground's echo: an image source mirrored below the ground,\n"
         "                             with its own delay and spreading, times COEF (0..1; random: 0.2..0.9)\n"
         "  --array-height M           the array's centre above the ground (default 1.5)\n"
         "  --reverb RT60_S[:DRR_DB]|random  short diffuse reverberation, each microphone its own: RT60 0.05..1 s,\n"
         "                             direct-to-reverberant ratio -10..30 dB (default 10; random 0.05..1 s, 3..15)\n"
         "  --chain KEYS               microphone and recorder, after the sensor noise, alike on all channels: off,\n"
         "                             random, or [random,]KEY=VALUE,... (random draws the keys not given):\n"
         "                             tilt=DB_PER_OCTAVE (-6..3, pivot 1 kHz), lowcut=HZ (20..500, 2nd-order\n"
         "                             high-pass), highcut=HZ (4000..16000, 2nd-order low-pass), res=HZ:DB[:Q]\n"
         "                             (resonance 100..16000 Hz, -12..12 dB, Q 0.3..10, default 2), gain=DB (-20..20,\n"
         "                             before clipping), clip=LEVEL[:soft] (1000..32767), rumble=DB (-60..0, below\n"
         "                             150 Hz), wind=DB (-60..10, in gusts), handling=PER_MINUTE[:DB] (0..60 thumps,\n"
         "                             peak DB -20..20, default 6); rumble, wind and handling are relative to the\n"
         "                             source level; every key but tilt and gain also takes off\n"
         "  --seed N                   random seed: same seed, same sound (default 1)\n"
         "  --speed X                  play X times faster than real time (default 1; a path too, from\n"
         "                             --path-start on)\n"
         "  --seconds N                stop after N seconds of sound (default: run until stopped)\n"
         "  --record FILE.wav          write the sound as a 4-channel 16-bit WAV, channel k = reader channel k\n"
         "                             (array channel 4, 1, 2, 3)\n"
         "faults, per datagram and session: --loss P --dup P --reorder P --short P (probabilities 0..1)\n"
         "  --stall CHANNEL:SECONDS[@AFTER]  channel stops sending for SECONDS, AFTER seconds (default 1) after\n"
         "                             each of its sessions starts playing\n"
         "Exit status: 0 done or stopped by a signal, 1 runtime failure, 2 bad options.\n";
}

EParseResult ParseArraySimOptions(const std::vector<std::string> &args, const std::string &defaultSettingsDir,
                                  TArraySimOptions &out, std::string &error) {
  // All parsing goes into this local copy. out is assigned once, at the very end.
  TArraySimOptions o;
  // The default is set before the loop so that a later --settings replaces it.
  o.settingsDir = defaultSettingsDir;
  bool haveSchedule = false;
  bool havePresent = false;
  bool haveSbr = false;
  bool haveArrayHeight = false;
  std::vector<std::string> placing;   // --azimuth, --polar, --distance, --rotate given
  std::vector<std::string> posing;    // options that only a --path uses
  std::vector<std::string> seconding; // --second-* options that only a --second-path uses
  bool haveSecondPath = false;
  TSecondSource second;
  // These stay empty until the matching option is seen. Defaults are then resolved after the loop
  // against the first source's final values, whatever order the options came in.
  std::optional<double> secondLevelDistanceM;
  std::optional<double> secondLevelRms;
  std::optional<double> secondSnrDb;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inlineValue = false;
    // Only "--" arguments are split, and at the first '='. So "--chain=gain=3" gives the name
    // "--chain" and the value "gain=3", and "--seed=7" gives "--seed" and "7".
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    // Help wins at once, even when other options before or after it are bad.
    if (name == "-h" || name == "--help") {
      return EParseResult::Help;
    }
    // Single-dash words other than -h, and bare words, are refused here.
    if (name.rfind("--", 0) != 0) {
      error = "unexpected argument '" + name + "'";
      return EParseResult::Error;
    }
    // The two flags that take no value are handled before the lookup that consumes one.
    // --upside-down counts as a path-only option.
    if (name == "--upside-down") {
      if (inlineValue) {
        error = "option --upside-down takes no value";
        return EParseResult::Error;
      }
      o.scene.arrayPose.upsideDown = true;
      posing.push_back(name);
      continue;
    }
    if (name == "--air-absorption") {
      if (inlineValue) {
        error = "option --air-absorption takes no value";
        return EParseResult::Error;
      }
      o.scene.airAbsorption = true;
      continue;
    }
    static const char *const kKnown[] = {
        "--listen", "--settings", "--source",     "--azimuth",    "--polar",    "--distance", "--rotate",
        "--snr",    "--level",    "--background", "--sbr",        "--schedule", "--present",  "--seed",
        "--speed",  "--seconds",  "--record",     "--loss",       "--dup",      "--reorder",  "--short",
        "--stall",  "--pitch",    "--path",       "--path-start", "--site",     "--heading",  "--level-distance"};
    static const char *const kAcoustics[] = {"--chain", "--reverb", "--ground-reflection", "--array-height"};
    static const char *const kSecond[] = {"--second-path",  "--second-source", "--second-level-distance",
                                          "--second-level", "--second-snr",    "--second-pitch"};
    // The lambda is generic, so the same test works on all three arrays of different lengths.
    const auto listed = [&name](const auto &list) {
      return std::find(std::begin(list), std::end(list), name) != std::end(list);
    };
    if (!listed(kKnown) && !listed(kAcoustics) && !listed(kSecond)) {
      error = "unknown option " + name;
      return EParseResult::Error;
    }
    // The next argument is taken as it is, even if it starts with "--". For example, "--snr
    // --seed" gives --snr the value "--seed", which its number parse then refuses.
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        error = "option " + name + " needs a value";
        return EParseResult::Error;
      }
      value = args[++i];
    }
    // This builds a one-line message such as "bad value 'x' for --speed: expected a factor above 0
    // and at most 1000".
    const auto bad = [&](const std::string &what) {
      error = "bad value '";
      error.append(value).append("' for ").append(name).append(": ").append(what);
      return EParseResult::Error;
    };
    double num = 0.0;
    // Names are sorted into these lists before their values are checked, for the cross-option
    // rules after the loop. --second-path is left out of seconding because it is the option the
    // others depend on.
    if (name == "--azimuth" || name == "--polar" || name == "--distance" || name == "--rotate") {
      placing.push_back(name);
    } else if (name == "--path-start" || name == "--site" || name == "--heading" || name == "--level-distance") {
      posing.push_back(name);
    } else if (listed(kSecond) && name != "--second-path") {
      seconding.push_back(name);
    }
    if (name == "--listen") {
      if (!ParseListen(value, o.listenAddress, o.listenPort)) {
        return bad("expected IPV4_ADDRESS:PORT");
      }
    } else if (name == "--settings") {
      if (value.empty()) {
        return bad("expected a directory");
      }
      o.settingsDir = value;
    } else if (name == "--source") {
      // ParseSourceChoice writes its own message into error, so nothing is added here.
      if (!sim::ParseSourceChoice(value, o.scene.source, error)) {
        return EParseResult::Error;
      }
    } else if (name == "--azimuth" || name == "--polar" || name == "--distance" || name == "--rotate" ||
               name == "--sbr" || name == "--level" || name == "--pitch") {
      // These seven are only checked to be numbers here. No range is enforced in this function.
      if (!sim::ParseDouble(value, num)) {
        return bad("expected a number");
      }
      if (name == "--azimuth") {
        o.scene.azimuthDeg = num;
      } else if (name == "--polar") {
        o.scene.polarDeg = num;
      } else if (name == "--distance") {
        o.scene.distanceM = num;
      } else if (name == "--rotate") {
        o.scene.rotateDegPerS = num;
      } else if (name == "--pitch") {
        o.scene.pitchFactor = num;
      } else if (name == "--sbr") {
        o.scene.sbrDb = num;
        haveSbr = true;
      } else {
        o.scene.levelRms = num;
      }
    } else if (name == "--path") {
      if (!sim::ParsePath(value, o.scene.path, error)) {
        return EParseResult::Error;
      }
    } else if (name == "--path-start") {
      if (!sim::ParseDouble(value, num) || num < 0.0) {
        return bad("expected a Unix time in seconds (a fraction allowed)");
      }
      o.pathStartUnixS = num;
    } else if (name == "--site") {
      if (!sim::ParsePoint(value, o.scene.arrayPose.siteEnu)) {
        return bad("expected E,N,U in metres");
      }
    } else if (name == "--heading") {
      if (!sim::ParseDouble(value, o.scene.arrayPose.headingDeg)) {
        return bad("expected a compass bearing in degrees");
      }
    } else if (name == "--level-distance") {
      if (!sim::ParseDouble(value, o.scene.levelDistanceM) || o.scene.levelDistanceM <= 0.0) {
        return bad("expected a positive number of metres");
      }
    } else if (name == "--snr") {
      if (value == "off" || value == "inf") {
        // Since the sensor noise's sigma is levelRms / 10^(snr / 20), an infinite SNR makes that
        // sigma 0.
        o.scene.snrDb = std::numeric_limits<double>::infinity();
      } else if (!sim::ParseDouble(value, o.scene.snrDb)) {
        return bad("expected a number of dB or 'off'");
      }
    } else if (name == "--seed") {
      std::uint64_t seed = 0;
      // The value must be unsigned with no trailing characters. A leading '-' or a value above
      // 2^64 - 1 makes from_chars fail.
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
      if (ec != std::errc() || p != value.data() + value.size()) {
        return bad("expected a whole number from 0 to 18446744073709551615");
      }
      o.scene.seed = seed;
    } else if (name == "--speed") {
      // The speed must be above 0 and at most 1000. A NaN fails the range tests in the same way as
      // any out-of-range number.
      if (!sim::ParseDouble(value, o.speed) || o.speed <= 0.0 || o.speed > 1000.0) {
        return bad("expected a factor above 0 and at most 1000");
      }
    } else if (name == "--seconds") {
      if (!sim::ParseDouble(value, o.seconds) || o.seconds <= 0.0) {
        return bad("expected a positive number of seconds");
      }
    } else if (name == "--record") {
      if (value.empty()) {
        return bad("expected a file name");
      }
      o.recordPath = value;
    } else if (name == "--background") {
      if (value.empty()) {
        return bad("expected a file name");
      }
      o.scene.backgroundPath = value;
    } else if (name == "--schedule") {
      haveSchedule = true;
      if (!sim::ParseSchedule(value, o.scene.presence, error)) {
        return EParseResult::Error;
      }
    } else if (name == "--present") {
      havePresent = true;
      if (!sim::ParsePresentList(value, o.scene.presence, error)) {
        return EParseResult::Error;
      }
    } else if (name == "--loss" || name == "--dup" || name == "--reorder" || name == "--short") {
      if (!ParseProbability(value, num)) {
        return bad("expected a probability from 0 to 1");
      }
      (name == "--loss"      ? o.faults.loss
       : name == "--dup"     ? o.faults.dup
       : name == "--reorder" ? o.faults.reorder
                             : o.faults.truncate) = num;
    } else if (name == "--chain") {
      if (!sim::ParseChainRequest(value, o.scene.chain, error)) {
        return EParseResult::Error;
      }
    } else if (name == "--ground-reflection") {
      if (value == "random") {
        // "random" only sets the flag and leaves groundCoef as it was. The same holds for --reverb
        // random below.
        o.scene.groundRandom = true;
      } else if (!ParseProbability(value, o.scene.groundCoef)) {
        return bad("expected a reflection coefficient from 0 to 1, or random");
      }
    } else if (name == "--array-height") {
      if (!sim::ParseDouble(value, o.scene.arrayHeightM) || o.scene.arrayHeightM <= 0.0) {
        return bad("expected a positive number of metres");
      }
      haveArrayHeight = true;
    } else if (name == "--reverb") {
      if (value == "random") {
        o.scene.reverbRandom = true;
      } else if (!ParseReverb(value, o.scene.reverbRt60S, o.scene.reverbDrrDb)) {
        return bad("expected RT60_S (0.05 to 1) with an optional :DRR_DB, or random");
      }
    } else if (name == "--second-path") {
      // The option name is put in front so the message can be told apart from one for --path.
      if (!sim::ParsePath(value, second.path, error)) {
        error = "--second-path: " + error;
        return EParseResult::Error;
      }
      haveSecondPath = true;
    } else if (name == "--second-source") {
      if (!sim::ParseSourceChoice(value, second.source, error)) {
        error = "--second-source: " + error;
        return EParseResult::Error;
      }
    } else if (name == "--second-level-distance") {
      if (!sim::ParseDouble(value, num) || num <= 0.0) {
        return bad("expected a positive number of metres");
      }
      secondLevelDistanceM = num;
    } else if (name == "--second-level" || name == "--second-snr" || name == "--second-pitch") {
      if (!sim::ParseDouble(value, num)) {
        return bad(name == "--second-snr" ? "expected a number of dB" : "expected a number");
      }
      if (name == "--second-level") {
        secondLevelRms = num;
      } else if (name == "--second-snr") {
        secondSnrDb = num;
      } else {
        second.pitchFactor = num;
      }
    } else if (name == "--stall") {
      // Each --stall is appended, so several stalls add up, even several on the same channel.
      TStall stall;
      if (!ParseStall(value, stall)) {
        return bad("expected CHANNEL:SECONDS[@AFTER] with CHANNEL 1..4 and SECONDS > 0");
      }
      o.faults.stalls.push_back(stall);
    } else {
      error = "unknown option " + name;
      return EParseResult::Error;
    }
  }
  // These checks run only after every argument is read, so the order on the command line never
  // matters. Only the first rule that fails is reported.
  if (haveSchedule && havePresent) {
    error = "--schedule and --present cannot be combined";
    return EParseResult::Error;
  }
  if (o.scene.PathMode() && !placing.empty()) {
    // front() names the first placing option given, for example --azimuth.
    error = "--path cannot be combined with " + placing.front() + ": the path places the source";
    return EParseResult::Error;
  }
  if (!o.scene.PathMode() && !posing.empty()) {
    error = posing.front() + " needs --path";
    return EParseResult::Error;
  }
  if (haveSbr && o.scene.backgroundPath.empty()) {
    error = "--sbr needs --background";
    return EParseResult::Error;
  }
  // A coefficient of 0 without random counts as no ground echo. So "--ground-reflection 0
  // --array-height 2" is refused too.
  if (haveArrayHeight && o.scene.groundCoef == 0.0 && !o.scene.groundRandom) {
    error = "--array-height needs --ground-reflection";
    return EParseResult::Error;
  }
  if (!haveSecondPath && !seconding.empty()) {
    error = seconding.front() + " needs --second-path";
    return EParseResult::Error;
  }
  if (haveSecondPath) {
    if (!o.scene.PathMode()) {
      error = "--second-path needs --path: the second source flies in the first one's world";
      return EParseResult::Error;
    }
    if (secondLevelRms && secondSnrDb) {
      error = "--second-level and --second-snr cannot be combined";
      return EParseResult::Error;
    }
    // With an infinite --snr, the formula below would scale the level by 10^(-inf), which is 0.
    if (secondSnrDb && !std::isfinite(o.scene.snrDb)) {
      error = "--second-snr needs a finite --snr (the sensor noise it is measured against); give --second-level";
      return EParseResult::Error;
    }
    // Both sources are heard over one ground and in one place: a draw from each scene's own seed would differ.
    if (o.scene.groundRandom) {
      error = "--ground-reflection random cannot be combined with --second-path: give the ground's coefficient";
      return EParseResult::Error;
    }
    if (o.scene.reverbRandom) {
      error = "--reverb random cannot be combined with --second-path: give RT60_S[:DRR_DB]";
      return EParseResult::Error;
    }
    // This is resolved here, not where --second-path is read, so a --level-distance given later
    // still applies.
    second.levelDistanceM = secondLevelDistanceM.value_or(o.scene.levelDistanceM);
    // The sensor noise's sigma is levelRms / 10^(snr / 20), so an SNR of its own sets the second's level against it.
    second.levelRms = secondLevelRms ? *secondLevelRms
                      : secondSnrDb  ? o.scene.levelRms * std::pow(10.0, (*secondSnrDb - o.scene.snrDb) / 20.0)
                                     : o.scene.levelRms;
    o.second = std::move(second);
  }
  // The caller's object is replaced as a whole, so fields the caller set beforehand do not
  // survive.
  out = std::move(o);
  return EParseResult::Run;
}

} // namespace array_sim
