// ormelin_array_sim: the virtual four-microphone array. Serves the array's RTSP dialogue and RTP streams from
// a synthetic scene so the station runs end to end without the device. Exit status: 0 when done or stopped by
// SIGINT/SIGTERM, 1 on a runtime failure, 2 on bad options.

#include "app/dir_def_params.h"
#include "tools/array_sim/net.h"
#include "tools/array_sim/options.h"
#include "tools/array_sim/rtsp_server.h"
#include "tools/array_sim/scene_mix.h"
#include "tools/array_sim/streamer.h"
#include "tools/sim/scene.h"
#include "tools/sim/wav_io.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#ifndef ORMELIN_SETTINGS_DIR
// This relative default is used when the build does not define the directory. It is resolved
// against the current working directory.
#define ORMELIN_SETTINGS_DIR "settings/"
#endif

namespace {

// Fail prints one prefixed line to stderr and returns the status, so a caller can write "return
// Fail(...)". Status 1 is a runtime failure and 2 is a bad option.
int Fail(int status, const std::string &line) {
  std::fprintf(stderr, "ormelin_array_sim: %s\n", line.c_str());
  return status;
}

// A slash is added only when dir is non-empty and lacks one. "settings" and "dir_def.json" give
// "settings/dir_def.json", and an empty dir gives the bare name.
std::string JoinPath(const std::string &dir, const std::string &name) {
  return (!dir.empty() && dir.back() != '/') ? dir + "/" + name : dir + name;
}

} // namespace

int main(int argc, char **argv) {
  // Line buffering makes each event line appear as soon as it is printed, even when stdout is a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGPIPE, SIG_IGN); // a closed stdout pipe must not kill the array mid-session
  const std::vector<std::string> args(argv, argv + argc);
  array_sim::TArraySimOptions opt;
  std::string error;
  switch (array_sim::ParseArraySimOptions(args, ORMELIN_SETTINGS_DIR, opt, error)) {
  case array_sim::EParseResult::Help:
    std::fputs(array_sim::ArraySimUsage(ORMELIN_SETTINGS_DIR).c_str(), stdout);
    return 0;
  case array_sim::EParseResult::Error:
    return Fail(2, error + " (see --help)");
  case array_sim::EParseResult::Run:
    break;
  }

  // The station reads the same file; the array must not silently fall back to other numbers.
  const std::string settingsPath = JoinPath(opt.settingsDir, "dir_def.json");
  // The temporary stream only tests that the file opens and is closed at the end of the statement.
  if (!std::ifstream(settingsPath)) {
    return Fail(1, "cannot read " + settingsPath);
  }
  TDirDefParams geometry;
  geometry.LoadJS(settingsPath);
  const double rate = geometry.FSampling;
  // The rate must be a whole number of Hz from 1000 to 1e6, because lround turns it into the int
  // clock rate for RTP and the WAV header. 48000 passes and 44100.5 fails.
  if (!std::isfinite(rate) || rate < 1000.0 || rate > 1e6 || std::fabs(rate - std::round(rate)) > 1e-9) {
    return Fail(1, settingsPath + ": FSampling must be a whole number of Hz for RTP, not " + std::to_string(rate));
  }
  // The default scene fits any sane array, so what it finds is wrong with the settings, not the options.
  if (const std::string why = sim::CheckSceneConfig(sim::TSceneConfig{}, geometry); !why.empty()) {
    return Fail(1, settingsPath + ": " + why);
  }
  // Anything found here depends on the options, so the exit status is 2.
  if (const std::string why = array_sim::CheckSceneMix(opt, geometry); !why.empty()) {
    return Fail(2, why);
  }

  std::unique_ptr<array_sim::TSceneMix> scene;
  try {
    // A construction failure thrown as invalid_argument is reported as a runtime failure.
    scene = std::make_unique<array_sim::TSceneMix>(opt, geometry);
  } catch (const std::invalid_argument &e) {
    return Fail(1, e.what());
  }

  sim::TWavWriter record;
  if (!opt.recordPath.empty() && !record.Open(opt.recordPath, static_cast<int>(std::lround(rate)), 4, error)) {
    return Fail(1, error);
  }

  // Signals are taken synchronously by this thread; the two worker threads inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocking happens before the streamer and server threads exist. Without it, SIGINT would kill
  // the process with its default action and the summary below would never print.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const array_sim::TEventLog log(stdout);
  array_sim::TRtpStreamer::TSettings settings;
  settings.speed = opt.speed;
  settings.seconds = opt.seconds;
  settings.faults = opt.faults;
  settings.seed = opt.scene.seed;
  settings.sendAddress = opt.listenAddress;
  // The scene and the writer move into the streamer. scene and record are not used after this.
  array_sim::TRtpStreamer streamer(std::move(*scene), settings, std::move(record), &log);
  if (!streamer.Open(error)) {
    return Fail(1, error);
  }
  array_sim::TRtspServer server(streamer, &log, static_cast<int>(std::lround(rate)), opt.scene.seed);
  if (!server.Listen(opt.listenAddress, opt.listenPort, error)) {
    return Fail(1, error);
  }

  std::ostringstream banner;
  banner << "virtual array on rtsp://" << opt.listenAddress << ":" << server.Port() << "/channel=1..4, " << rate
         << " Hz, settings " << settingsPath << "; source " << sim::DescribeSource(opt.scene.source);
  const sim::TPath &path = opt.scene.path;
  if (opt.scene.PathMode()) {
    const sim::TArrayPose &pose = opt.scene.arrayPose;
    banner << " flying " << path.waypoints.size() << " waypoints from T=" << path.StartS() << " to " << path.EndS()
           << " s, array at " << pose.siteEnu[0] << "," << pose.siteEnu[1] << "," << pose.siteEnu[2] << " m heading "
           << pose.headingDeg << (pose.upsideDown ? " upside down" : "");
  } else {
    banner << " at azimuth " << opt.scene.azimuthDeg << " polar " << opt.scene.polarDeg << " distance "
           << opt.scene.distanceM << " m";
  }
  if (opt.scene.pitchFactor != 1.0) {
    banner << " played x" << opt.scene.pitchFactor << " faster";
  }
  if (opt.scene.rotateDegPerS != 0.0) {
    banner << " rotating " << opt.scene.rotateDegPerS << " deg/s";
  }
  banner << ", SNR " << opt.scene.snrDb << " dB";
  if (opt.scene.PathMode()) {
    banner << " at " << opt.scene.levelDistanceM << " m";
  }
  if (opt.second) {
    const array_sim::TSecondSource &second = *opt.second;
    banner << "; second source " << sim::DescribeSource(second.source) << " flying " << second.path.waypoints.size()
           << " waypoints from T=" << second.path.StartS() << " to " << second.path.EndS() << " s, RMS "
           << second.levelRms << " at " << second.levelDistanceM << " m";
    if (second.pitchFactor != 1.0) {
      banner << " played x" << second.pitchFactor << " faster";
    }
  }
  if (!opt.scene.backgroundPath.empty()) {
    banner << ", background " << opt.scene.backgroundPath << " at SBR " << opt.scene.sbrDb << " dB";
  }
  if (!opt.scene.presence.Always()) {
    banner << ", present on schedule";
  }
  banner << ", seed " << opt.scene.seed << ", speed x" << opt.speed;
  log.Print(banner.str());

  // Scene time 0 is the sender's first block, a moment from now. With --speed X the path runs X times faster from
  // --path-start on, so arrays at the same speed and start still share the drone's clock.
  double pathOffsetS = 0.0;
  if (opt.scene.PathMode()) {
    if (opt.pathStartUnixS) {
      // For example, with --speed 2 and a path start 100 s ago, the sound begins 200 s into the
      // path.
      const double nowS = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      pathOffsetS = opt.speed * (nowS - *opt.pathStartUnixS);
    }
    // A refused offset can only come from --path-start, so it counts as a bad option.
    if (const std::string why = streamer.SetPathOffsetS(pathOffsetS); !why.empty()) {
      return Fail(2, why + ": check --path-start (Unix seconds)");
    }
  }
  streamer.Start();
  server.Start();
  if (opt.scene.PathMode()) {
    std::ostringstream clock;
    clock << std::fixed << std::setprecision(3) << "path time at the start of the sound: " << pathOffsetS << " s";
    if (pathOffsetS < path.StartS()) {
      // The gap is in path seconds, so dividing by the speed gives wall seconds. An offset of -10
      // at speed 2 sets off in 5 s.
      clock << " (the source sets off in " << (path.StartS() - pathOffsetS) / opt.speed << " s)";
    } else if (pathOffsetS >= path.EndS()) {
      clock << " (the path is over: the source stays silent)";
    }
    log.Print(clock.str());
  }

  int status = 0;
  // The 100 ms timeout makes the loop check streamer.Done() ten times a second while it waits for
  // a signal.
  const timespec tick{0, 100'000'000};
  while (true) {
    // On timeout this returns -1, which matches no signal and falls through to the streamer check.
    const int sig = sigtimedwait(&signals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      log.Print(std::string("stopped by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
      break;
    }
    if (streamer.Done()) {
      if (const std::string why = streamer.Failure(); !why.empty()) {
        std::fprintf(stderr, "ormelin_array_sim: %s\n", why.c_str());
        status = 1;
      }
      break;
    }
  }
  server.Stop();
  streamer.Stop();
  std::ostringstream summary;
  // Each block is 400 samples per channel, so 120 blocks at 48000 Hz are 1 s of sound.
  summary << "done: " << static_cast<double>(streamer.BlocksSent()) * 400.0 / rate << " s of sound ("
          << streamer.BlocksSent() << " blocks), " << streamer.DatagramsSent() << " datagrams sent";
  if (streamer.ClippedSamples() > 0) {
    summary << ", " << streamer.ClippedSamples() << " samples clipped";
  }
  if (!opt.recordPath.empty()) {
    summary << ", recorded to " << opt.recordPath;
  }
  log.Print(summary.str());
  return status;
}
