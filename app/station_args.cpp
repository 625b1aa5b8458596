/*
 * Turns the station's command line into a TArgsResult without printing anything. ParseStationArgs
 * works on a copy of the arguments. Unless the first argument is --check, TakeNamedOptions first
 * removes the named options and their values. The defaults are then filled in, and whatever is
 * left is classified as help, version, check, a run on defaults, or three or four positional
 * arguments. Ports are read by ParsePortText, and the array endpoint by ParseArrayEndpoint.
 */
#include "app/station_args.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>

#include <arpa/inet.h>

namespace {

constexpr int kDefaultRtspPort = 554;

bool IsAllDigits(const std::string &s) {
  if (s.empty()) {
    return false;
  }
  for (const char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
  }
  return true;
}

} // namespace

std::string StationUsage(const std::string &program) {
  return "usage: " + program +
         " [SETTINGS_DIR/ JSON_PORT SPECTR_PORT [ARRAY_ADDRESS[:RTSP_PORT]]] [--clips DIR [--clips-max-mb N]"
         " [--clips-preroll S] [--clips-site MIN] [--manual-clip-s S]] [--rtp-port N]"
         " [--alsa DEVICE [--alsa-channels A,B,C,D] [--alsa-rate HZ]] | --check [SETTINGS_DIR/]";
}

// Reads any int, not just 0..65535: "70000" is accepted, and "80abc" gives 80. A space between the
// sign and the digits leaves no digits, so it fails.
bool ParsePortText(const std::string &text, int &port) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  long long value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    // The bound is INT_MAX + 1 so that "-2147483648" reaches 2147483648 and negates to INT_MIN.
    // Checking after every digit keeps the long long from overflowing on very long input.
    // "2147483648" passes here but fails at the range check below.
    if (value > static_cast<long long>(INT_MAX) + 1) {
      return false;
    }
  }
  if (digits == 0) {
    return false;
  }
  value = negative ? -value : value;
  if (value < INT_MIN || value > INT_MAX) {
    return false;
  }
  port = static_cast<int>(value);
  return true;
}

// Splits at the first colon. Without a colon the whole text is the host and the port is 554. The
// outputs are written only on success.
bool ParseArrayEndpoint(const std::string &text, std::string &address, int &port) {
  const std::size_t colon = text.find(':');
  const std::string host = text.substr(0, colon);
  int parsed_port = kDefaultRtspPort;
  if (colon != std::string::npos) {
    const std::string port_text = text.substr(colon + 1);
    // The length limit runs before std::stoi so that stoi cannot throw out_of_range. "99999" still
    // reaches the range check and fails there; "0554" gives 554.
    if (!IsAllDigits(port_text) || port_text.size() > 5) {
      return false;
    }
    parsed_port = std::stoi(port_text);
    if (parsed_port < 1 || parsed_port > 65535) {
      return false;
    }
  }
  // inet_pton accepts exactly the dotted-quad form: four decimal parts of 0..255.
  in_addr probe{};
  if (::inet_pton(AF_INET, host.c_str(), &probe) != 1) {
    return false;
  }
  address = host;
  port = parsed_port;
  return true;
}

namespace {

// A decimal number (as strtod reads it) filling the whole text, within [lo, hi].
bool ParseNumberIn(const std::string &text, double lo, double hi, double &out) {
  // strtod would skip leading white space, so it is refused here. A trailing space leaves end
  // short of the text's end and also fails.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) != 0) {
    return false;
  }
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The negated test rejects NaN, because every comparison with NaN is false.
  if (end != text.c_str() + text.size() || !(v >= lo && v <= hi)) {
    return false;
  }
  out = v;
  return true;
}

// Takes the named options out of `args` into `out`; false with `error` set on a bad one.
bool TakeNamedOptions(std::vector<std::string> &args, TStationArgs &out, std::string &error) {
  // Unrecognised arguments keep their order in rest and become the positional list. A repeated
  // option keeps its last value.
  std::vector<std::string> rest;
  // Checked only after the loop, so option order does not matter: "--clips-max-mb 100 --clips d"
  // is accepted.
  bool tuned = false;
  bool alsa_tuned = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    const std::size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    if (name != "--clips" && name != "--clips-max-mb" && name != "--clips-preroll" && name != "--clips-site" &&
        name != "--manual-clip-s" && name != "--rtp-port" && name != "--alsa" && name != "--alsa-channels" &&
        name != "--alsa-rate") {
      rest.push_back(a);
      continue;
    }
    std::string value;
    // "--clips=" gives an empty value and does not take the next argument. Without '=', the next
    // argument is taken even when it looks like an option, so "--clips --rtp-port" makes
    // "--rtp-port" the directory.
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      error = name + " needs a value";
      return false;
    }
    double v = 0.0;
    if (name == "--clips") {
      if (value.empty()) {
        error = "--clips needs a directory";
        return false;
      }
      out.ClipsDir = value;
      continue;
    }
    if (name == "--alsa") {
      if (value.empty()) {
        error = "--alsa needs an ALSA capture device (e.g. hw:CARD=Array,DEV=0; arecord -L lists them)";
        return false;
      }
      out.AlsaDevice = value;
      continue;
    }
    if (name == "--alsa-channels") {
      // Kept as given, even when empty.
      out.AlsaChannels = value;
      alsa_tuned = true;
      continue;
    }
    if (name == "--alsa-rate") {
      // The floor test rejects fractions such as 44100.5.
      if (!ParseNumberIn(value, 8000.0, 768000.0, v) || v != std::floor(v)) {
        error = "--alsa-rate '" + value + "' is not a whole number of Hz from 8000 to 768000";
        return false;
      }
      out.AlsaRateHz = static_cast<int>(v);
      alsa_tuned = true;
      continue;
    }
    if (name == "--rtp-port") {
      // Even, as RTP wants its data ports, and room for the four channels and their RTCP neighbours.
      if (!ParseNumberIn(value, 1024.0, 65528.0, v) || v != std::floor(v) || static_cast<int>(v) % 2 != 0) {
        error = "--rtp-port '" + value + "' is not an even port number from 1024 to 65528";
        return false;
      }
      out.RtpPort = static_cast<int>(v);
      continue;
    }
    // Only the four clip-tuning options reach this point; the others have already continued.
    tuned = true;
    if (name == "--clips-max-mb") {
      if (!ParseNumberIn(value, 1.0, 1e7, v) || v != std::floor(v)) {
        error = "--clips-max-mb '" + value + "' is not a whole number of MiB from 1 to 10000000";
        return false;
      }
      out.ClipsMaxMb = static_cast<int>(v);
    } else if (name == "--clips-preroll") {
      if (!ParseNumberIn(value, 0.0, 30.0, v)) {
        error = "--clips-preroll '" + value + "' is not a number of seconds from 0 to 30";
        return false;
      }
      out.ClipsPrerollS = v;
    } else if (name == "--manual-clip-s") {
      if (!ParseNumberIn(value, 1.0, 600.0, v)) {
        error = "--manual-clip-s '" + value + "' is not a number of seconds from 1 to 600";
        return false;
      }
      out.ManualClipS = v;
    } else {
      // 0 turns site clips off. Values between 0 and 1 are refused, so 0.5 fails and 1.5 passes.
      if (!ParseNumberIn(value, 0.0, 10080.0, v) || (v > 0.0 && v < 1.0)) {
        error = "--clips-site '" + value + "' is not 0 or a number of minutes from 1 to 10080";
        return false;
      }
      out.ClipsSiteMin = v;
    }
  }
  if (tuned && out.ClipsDir.empty()) {
    error = "--clips-max-mb, --clips-preroll, --clips-site and --manual-clip-s need --clips DIR";
    return false;
  }
  if (alsa_tuned && out.AlsaDevice.empty()) {
    error = "--alsa-channels and --alsa-rate need --alsa DEVICE";
    return false;
  }

  // args is replaced only on success.
  args = std::move(rest);
  return true;
}

} // namespace

TArgsResult ParseStationArgs(const std::vector<std::string> &all_args, const std::string &default_settings_dir,
                             const std::string &default_array_address) {
  TArgsResult result;
  std::vector<std::string> args = all_args;
  // With --check first, named options are not removed, so "--check --clips d" fails the
  // at-most-one-directory test.
  const bool checking = !args.empty() && args[0] == "--check";
  if (!checking && !TakeNamedOptions(args, result.Args, result.Error)) {
    result.Outcome = TArgsOutcome::UsageError;
    return result;
  }
  // Set after TakeNamedOptions; no named option writes these three fields, so nothing is
  // overwritten.
  result.Args.SettingsDir = default_settings_dir;
  result.Args.ArrayAddress = default_array_address;
  result.Args.ArrayPort = kDefaultRtspPort;

  // -h, --help and --version count only when alone; alongside others they are positional
  // arguments.
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    result.Outcome = TArgsOutcome::Help;
    return result;
  }
  if (args.size() == 1 && args[0] == "--version") {
    result.Outcome = TArgsOutcome::Version;
    return result;
  }
  if (!args.empty() && args[0] == "--check") {
    if (args.size() > 2) {
      result.Outcome = TArgsOutcome::UsageError;
      result.Error = "--check takes at most one settings directory";
      return result;
    }
    result.Outcome = TArgsOutcome::Check;
    if (args.size() == 2) {
      result.Args.SettingsDir = args[1];
    }
    return result;
  }
  // Also reached when only named options were given, for example "--clips d". Outcome is still Run
  // from the default.
  if (args.empty()) {
    return result;
  }
  // Set now so that every early return below reports a usage error; only the last step changes it
  // to Run.
  result.Outcome = TArgsOutcome::UsageError;
  if (args.size() < 3 || args.size() > 4) {
    result.Error = "expected no argument, or 3 or 4 arguments, got " + std::to_string(args.size());
    return result;
  }
  result.Args.SettingsDir = args[0];
  if (!ParsePortText(args[1], result.Args.JsonPort)) {
    result.Error = "result port '" + args[1] + "' is not a valid port number";
    return result;
  }
  if (!ParsePortText(args[2], result.Args.SpectrPort)) {
    result.Error = "spectrum port '" + args[2] + "' is not a valid port number";
    return result;
  }
  // A device replaces the array, so with --alsa only three positional arguments are allowed.
  if (args.size() == 4 && !result.Args.AlsaDevice.empty()) {
    result.Error = "--alsa takes the place of the array address '" + args[3] + "': give one or the other";
    return result;
  }
  if (args.size() == 4 && !ParseArrayEndpoint(args[3], result.Args.ArrayAddress, result.Args.ArrayPort)) {
    result.Error = "array address '" + args[3] + "' is not IPv4 ADDRESS[:PORT] with a port of 1..65535";
    return result;
  }
  result.Outcome = TArgsOutcome::Run;
  return result;
}
