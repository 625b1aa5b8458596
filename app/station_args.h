#pragma once
// Command line of the station: none, or three or four positional arguments
//   SETTINGS_DIR/ JSON_PORT SPECTR_PORT [ARRAY_ADDRESS[:RTSP_PORT] | --alsa DEVICE]
// plus -h/--help and --version alone, and --check [SETTINGS_DIR/] (check the settings, start nothing). The clip
// options (--clips DIR, --clips-max-mb N, --clips-preroll S, --clips-site MIN, --manual-clip-s S) and --rtp-port N
// and the sound-card options (--alsa DEVICE, --alsa-channels A,B,C,D, --alsa-rate HZ) (value as the next argument or
// after '=') may stand anywhere among the positional ones. Pure parsing; main prints and
// decides the exit status.

#include <string>
#include <vector>

struct TStationArgs {
  std::string SettingsDir;    // prefix of the settings files, normally ending with '/'
  int JsonPort = 33377;       // result port; bound modulo 65536
  int SpectrPort = 33399;     // spectrum port; bound modulo 65536
  std::string ArrayAddress;   // dotted IPv4 address of the array's RTSP server
  int ArrayPort = 554;        // RTSP port, 1..65535
  std::string ClipsDir;       // where detection clips go; empty: no clips
  int ClipsMaxMb = 500;       // the clips' disk quota, MiB (1 .. 10000000)
  double ClipsPrerollS = 5.0; // sound kept before the alert rose, s (0 .. 30)
  double ClipsSiteMin = 0.0;  // a site clip every this many minutes (0: none; else 1 .. 10080)
  double ManualClipS = 60.0;  // length of the manual clip SIGUSR1 asks for, s (1 .. 600)
  int RtpPort = 33712;        // UDP port of array channel 1; channel c gets RtpPort + 2(c - 1) (even, 1024 .. 65528)
  std::string AlsaDevice;     // ALSA capture PCM in place of the network array; empty: the network array
  std::string AlsaChannels;   // "A,B,C,D": capture channels of reader channels 0..3, as given (checked by main)
  int AlsaRateHz = 0;         // the device's capture rate; 0: the station chooses
};

enum class TArgsOutcome { Run, Help, Version, Check, UsageError };

struct TArgsResult {
  TArgsOutcome Outcome = TArgsOutcome::Run;
  TStationArgs Args; // meaningful for Run (and SettingsDir for Check)
  std::string Error; // one-line reason for UsageError
};

// `args` are the arguments after the program name. The defaults are passed in so this library carries no
// compiled-in path.
TArgsResult ParseStationArgs(const std::vector<std::string> &args, const std::string &default_settings_dir,
                             const std::string &default_array_address);

// The one-line usage, without a line end.
std::string StationUsage(const std::string &program);

// Converts a port the way std::stoi does (leading white space, optional sign, decimal digits, the rest
// ignored), without exceptions: false when there is no digit or the value does not fit an int.
bool ParsePortText(const std::string &text, int &port);

// Parses ADDRESS[:PORT]: a dotted-quad IPv4 address and an optional port of 1..65535 (default 554).
bool ParseArrayEndpoint(const std::string &text, std::string &address, int &port);
