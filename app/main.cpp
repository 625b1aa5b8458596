// Program entry of ormelin_station and ormelin_station2: parse and print the command line, read both settings
// files, start the array client, open the result server and then the spectrum server with one client each,
// and take the array road (engines) or the road without an array (test message every 200 ms).

#include "alsa_array/alsa_array.h"
#include "app/dir_def_params.h"
#include "app/results_group.h"
#include "app/station_args.h"
#include "app/stop_signal.h"
#include "app/tcp_sender.h"
#include "clips/clip_recorder.h"
#include "detection/detect_config.h"
#include "detection/detection_check.h"
#include "detection/dtc_v2/training_res.h"
#include "detection/dtc_v2/variant.h"
#include "dir_def_core/direction_settings.h"
#include "engines/main_union_engine.h"
#include "engines/spectrum_engine.h"
#include "micro4/array_source.h"
#include "micro4/microphone.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/istreamwrapper.h>
#include <sys/eventfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#ifndef ORMELIN_SETTINGS_DIR
#error "ORMELIN_SETTINGS_DIR must be defined by the build"
#endif
#ifndef ORMELIN_ARRAY_ADDRESS
#error "ORMELIN_ARRAY_ADDRESS must be defined by the build (ormelin_micro4 exports it)"
#endif
#ifndef ORMELIN_VERSION
#define ORMELIN_VERSION "unknown"
#endif
#ifndef ORMELIN_PROGRAM
#define ORMELIN_PROGRAM "ormelin_station"
#endif

namespace {

// Everything the engines would refuse once running, checked before anyone waits for a client: one line per
// problem, none when the settings are usable. `description`, when given, gets the classifier's line (as --check
// prints it) once the classifier can run.
std::vector<std::string> ArraySettingsProblems(const detection::TDetectConfig &detect_config,
                                               const TDirDefParams &dir_def_params, const std::string &settings_dir,
                                               std::string *description = nullptr) {
  std::vector<std::string> problems;
  detection::TClassifierData classifier;
  classifier.Load(detect_config);
  std::string why = detection::CheckClassifierSetup(detect_config, classifier, dtc_v2::UseDenseBinWeights(),
                                                    settings_dir + "detect.json");
  if (!why.empty()) {
    problems.push_back(why);
  } else if (description != nullptr) {
    *description = detection::DescribeClassifier(detect_config, classifier);
  }
  why = TSpectrumEngine::CheckBand(static_cast<double>(detect_config.F_min), static_cast<double>(detect_config.F_max));
  if (!why.empty()) {
    problems.push_back(why);
  }
  // Autocalibration does no direction finding, so only the hybrid mode needs usable direction settings.
  if (detect_config.border >= 0.0) {
    why = dir_def_core::CheckDirectionSettings(dir_def_params);
    if (!why.empty()) {
      problems.push_back(settings_dir + "dir_def.json: " + why);
    }
  }
  return problems;
}

// "" when `path` opens and holds one JSON object; otherwise why not. The readers themselves fall back to their
// defaults on such a file, which a check must not hide.
std::string JsonFileProblem(const std::string &path) {
  std::ifstream file(path);
  if (!file.is_open()) {
    return path + ": cannot be opened";
  }
  rapidjson::IStreamWrapper raw(file);
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::IStreamWrapper> stream(raw);
  rapidjson::Document doc;
  doc.ParseStream(stream);
  if (doc.HasParseError()) {
    return path + ": not valid JSON (" + rapidjson::GetParseError_En(doc.GetParseError()) + " at offset " +
           std::to_string(doc.GetErrorOffset()) + ")";
  }
  if (!doc.IsObject()) {
    return path + ": not a JSON object";
  }
  return "";
}

// A reload's reading of detect.json and its training file (dir_def.json stays as read at start-up), checked as at
// start-up: --check's JSON check of detect.json, then ArraySettingsProblems. "" with `next` and the classifier's
// line in `description`, or the first problem.
std::string ReadReloadedSettings(const std::string &settings_dir, const TDirDefParams &dir_def_params,
                                 detection::TDetectConfig &next, std::string &description) {
  if (std::string why = JsonFileProblem(settings_dir + "detect.json"); !why.empty()) {
    return why;
  }
  next = detection::TDetectConfig();
  next.ReadFromJson(settings_dir + "detect.json");
  next.js_train_fname = detection::ResolveTrainingPath(next.js_train_fname, settings_dir);
  next.trees_fname = detection::ResolveTrainingPath(next.trees_fname, settings_dir);
  const std::vector<std::string> problems = ArraySettingsProblems(next, dir_def_params, settings_dir, &description);
  return problems.empty() ? std::string() : problems.front();
}

// ormelin_station --check: the settings read and checked as the array road reads them, no socket opened.
int RunCheck(const std::string &settings_dir) {
  std::vector<std::string> problems;
  for (const char *name : {"detect.json", "dir_def.json"}) {
    if (std::string why = JsonFileProblem(settings_dir + name); !why.empty()) {
      problems.push_back(why);
    }
  }
  detection::TDetectConfig detect_config;
  TDirDefParams dir_def_params;
  detect_config.ReadFromJson(settings_dir + "detect.json");
  dir_def_params.LoadJS(settings_dir + "dir_def.json");
  detect_config.js_train_fname = detection::ResolveTrainingPath(detect_config.js_train_fname, settings_dir);
  detect_config.trees_fname = detection::ResolveTrainingPath(detect_config.trees_fname, settings_dir);
  std::printf("settings_path = %s\n", settings_dir.c_str());
  std::printf("train_path = %s\n", detect_config.js_train_fname.c_str());
  if (detect_config.UsesTrees()) {
    std::printf("trees_path = %s\n", detect_config.trees_fname.c_str());
  }
  std::printf("detection: band %d..%d Hz (split %d Hz), NFFT %d, overlap %g, border %.17g (%s)\n",
              static_cast<int>(detect_config.F_min), static_cast<int>(detect_config.F_max),
              static_cast<int>(detect_config.F_mid), static_cast<int>(detect_config.NFFT), detect_config.OverlapFFT,
              detect_config.border, detect_config.border < 0.0 ? "autocalibration" : "alerts");
  std::printf("direction: %g Hz, sound %g m/s, frame %d, band %g..%g Hz, average of %d, pair refinement %s\n",
              dir_def_params.FSampling, dir_def_params.VSound, static_cast<int>(dir_def_params.FrameSize),
              dir_def_params.F_flt_min, dir_def_params.F_flt_max, static_cast<int>(dir_def_params.OutAvgLen),
              dir_def_params.PairRefine ? "on" : "off");
  // What the detectors will run, when they can run at all (the problem lines below say why not).
  detection::TClassifierData classifier;
  classifier.Load(detect_config);
  if (detection::CheckClassifierSetup(detect_config, classifier, dtc_v2::UseDenseBinWeights(), "").empty()) {
    std::printf("%s\n", detection::DescribeClassifier(detect_config, classifier).c_str());
  }
  for (const std::string &p : ArraySettingsProblems(detect_config, dir_def_params, settings_dir)) {
    problems.push_back(p);
  }
  for (const std::string &p : problems) {
    std::printf("problem: %s\n", p.c_str());
  }
  std::printf(problems.empty() ? "settings OK\n" : "settings NOT usable: %zu problem(s)\n", problems.size());
  return problems.empty() ? 0 : 1;
}

// How long a stopping station waits for the array's answers to TEARDOWN: the stop must stay within a second.
constexpr std::chrono::milliseconds kTeardownWait{300};
// How long after fresh engines start the heap's free pages are handed back: past the set-up of every engine thread.
constexpr std::chrono::seconds kTrimAfterStart{10};
// No complete block for this long: the array is lost (rebooting, powered off, unplugged, one channel dead).
constexpr std::chrono::seconds kArrayLostAfter{2};
// How often the main thread looks at the array's clock while the engines run. This wait must stay timed: what it
// watches for is the absence of datagrams, which no event announces. Half a second: a lost array is reported 2 to
// 2.5 s after its last block, and the look costs a wake-up (tens of microseconds on a virtual machine) each time.
constexpr std::chrono::milliseconds kSuperviseEvery{500};
// Cadence of the test / no-array message, and the retry backoff's bounds.
constexpr std::chrono::milliseconds kTestMessageEvery{200};
constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kLongestRetry{30};
// The operator's status line comes this often.
constexpr std::chrono::seconds kStatusEvery{60};
// A retry that fails again is reported at most this often; the tries in between are counted.
constexpr std::chrono::seconds kRetryReportEvery{30};

// "Tcp-Senders created" has no line end (peers expect it so); the first operator line after it starts a new line.
bool g_line_open = false;

// One operator line on standard output, at once.
void OperatorLine(const std::string &text) {
  std::printf("%s%s\n", g_line_open ? "\n" : "", text.c_str());
  g_line_open = false;
}

// systemd's service watchdog (WatchdogSec= of a Type=notify unit; nothing without one). A feeder thread sends
// WATCHDOG=1 at half the interval while the station is healthy: waiting for its result client, retrying a lost
// array, or with engines that keep making progress (the main thread's supervision marks that). A pipeline that
// hangs while the array streams is therefore restarted; a lost array is not a hang. The feeder's wait must be
// timed: the watchdog is a clock.
class TWatchdog {
public:
  explicit TWatchdog(const TStopSignal &stop) : Stop_(stop) {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) {
      return;
    }
    Done_ = micro4::TUniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!Done_) {
      std::fprintf(stderr, "cannot create the watchdog's event; the service watchdog is not fed\n");
      return;
    }
    Interval_ = std::chrono::microseconds(usec);
    MarkHealthy();
    Feeder_ = std::thread([this] { Feed(); });
  }
  ~TWatchdog() {
    if (Feeder_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(Done_.Get(), &one, sizeof one);
      Feeder_.join();
    }
  }
  TWatchdog(const TWatchdog &) = delete;
  TWatchdog &operator=(const TWatchdog &) = delete;

  // Main thread: the station made progress now.
  void MarkHealthy() {
    LastHealthyNs_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Main thread: a state that is never a hang (waiting for the result client) starts or ends.
  void SetAlwaysHealthy(bool on) { AlwaysHealthy_.store(on, std::memory_order_relaxed); }

private:
  void Feed() {
    const int half_ms = std::max(1, static_cast<int>(Interval_.count() / 2000));
    for (;;) {
      const auto last = std::chrono::steady_clock::time_point(
          std::chrono::steady_clock::duration(LastHealthyNs_.load(std::memory_order_relaxed)));
      if (AlwaysHealthy_.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() - last < Interval_) {
        sd_notify(0, "WATCHDOG=1");
      }
      pollfd fds[2] = {{Stop_.Fd(), POLLIN, 0}, {Done_.Get(), POLLIN, 0}};
      if (::poll(fds, 2, half_ms) > 0) {
        if ((fds[0].revents & POLLIN) != 0) {
          sd_notify(0, "STOPPING=1");
        }
        return;
      }
    }
  }

  const TStopSignal &Stop_;
  std::chrono::microseconds Interval_{0};
  std::atomic<std::int64_t> LastHealthyNs_{0}; // steady-clock ticks; main writes, the feeder reads
  std::atomic<bool> AlwaysHealthy_{false};
  micro4::TUniqueFd Done_; // written by the destructor to end the feeder at once
  std::thread Feeder_;
};

// The end of a stop request: the array's sessions torn down, one line, exit status 0. The clients' and the
// servers' sockets close with their owners.
int StopCleanly(micro4::TArraySource *mic) {
  if (mic != nullptr) {
    mic->Stop();
    mic->Teardown(kTeardownWait);
  }
  OperatorLine("stopped");
  return 0;
}

// What a clip's sidecar says of the settings in force.
clips::TClipSettings ClipSettingsOf(const detection::TDetectConfig &detect_config, const std::string &settings_dir) {
  clips::TClipSettings s;
  s.Dir = settings_dir;
  s.Classifier = detect_config.UsesTrees() ? "trees" : "histogram";
  s.Training = detect_config.js_train_fname;
  s.Trees = detect_config.UsesTrees() ? detect_config.trees_fname : std::string();
  s.Border = detect_config.border;
  s.Program = ORMELIN_PROGRAM;
  s.Version = ORMELIN_VERSION;
  return s;
}

enum class TRunEnd { Stopped, Failed, Lost };

// One generation of engines on the array's block store: the union engine (with its detector set), the spectrum
// engine, and a watcher thread that waits for the union engine (which ends by itself only when it fails), then ends
// the spectrum engine and says so on an eventfd. The main thread thus never blocks on an engine thread that waits
// for a block: it waits for EndedFd() together with its watch on the array, and stops the microphone (which
// releases every reader) when the array goes quiet. Threads: main fills the engines' fields, calls Start(),
// RequestStop() and Join(); the watcher owns Failure_ until it is joined.
class TEngineSet {
public:
  TMainUnionEngine Union;
  TSpectrumEngine Spectrum;

  TEngineSet() : Ended_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!Ended_) {
      throw std::runtime_error("cannot create the engines' end event");
    }
  }
  ~TEngineSet() {
    RequestStop();
    Join();
  }
  TEngineSet(const TEngineSet &) = delete;
  TEngineSet &operator=(const TEngineSet &) = delete;

  // The spectrum engine first: the watcher may stop it as soon as it runs. Throws as the engines' starts do.
  void Start() {
    Spectrum.Start();
    Union.StartThread();
    Watcher_ = std::thread([this] {
      Failure_ = Union.Join();
      Spectrum.Stop();
      EndedFlag_.store(true, std::memory_order_release);
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(Ended_.Get(), &one, sizeof one);
    });
  }
  // Both engines end after the block each is reading; their readers waiting for a block see it with the next
  // block, or when the microphone is stopped.
  void RequestStop() {
    Union.RequestStop();
    Spectrum.RequestStop();
  }
  // Readable once both engines have ended, on request or by a failure.
  int EndedFd() const { return Ended_.Get(); }
  bool Ended() const { return EndedFlag_.load(std::memory_order_acquire); }
  // Waits for both engines (after RequestStop, or after Ended()); "" after an orderly stop, else the union
  // engine's failure line.
  std::string Join() {
    if (Watcher_.joinable()) {
      Watcher_.join();
    } else { // Start() failed part-way
      Union.Stop();
      Spectrum.Stop();
    }
    return Failure_;
  }

private:
  micro4::TUniqueFd Ended_;
  std::atomic<bool> EndedFlag_{false};
  std::string Failure_;
  std::thread Watcher_;
};

// The station's life with an array: engines against a connected array, supervision of its datagrams, and the
// retries while there is none. Main thread only; it owns the senders whenever no engine runs.
struct TStationRoad {
  const TStationArgs &Args;
  detection::TDetectConfig &DetectConfig;
  TDirDefParams &DirDefParams;
  const TStopSignal &Stop;
  TReloadSignal *Reload = nullptr;         // not owned
  TManualClipSignal *ManualClip = nullptr; // not owned
  TTcpSenderSrv *JsonSender = nullptr;
  TTcpSenderSrv *SpectrSender = nullptr;
  TWatchdog *Watchdog = nullptr;            // not owned
  clips::TClipRecorder *Recorder = nullptr; // not owned; null without --clips
  double ManualClipS = 0.0; // what a manual clip holds: --manual-clip-s, or less if the store is shorter
  std::array<int, 4> AlsaChannels{0, 1, 2, 3}; // capture channel of reader channel 0..3 with --alsa

  // The source as the operator's lines name it (the same text as the source's Describe()).
  std::string ArrayText() const {
    return Args.AlsaDevice.empty() ? Args.ArrayAddress + ":" + std::to_string(Args.ArrayPort)
                                   : "alsa " + Args.AlsaDevice;
  }

  // A fresh, unstarted source of the kind the command line names: the network array, or a sound card through ALSA
  // resampled to the direction settings' rate (the rate every consumer of the blocks assumes).
  std::unique_ptr<micro4::TArraySource> MakeSource(bool quiet) const {
    if (!Args.AlsaDevice.empty()) {
      alsa_array::TAlsaOptions options;
      options.Device = Args.AlsaDevice;
      options.Channels = AlsaChannels;
      options.RateHz = Args.AlsaRateHz;
      // A rate the settings checks refuse anyway (non-finite, out of range) becomes 0, which the source refuses.
      const double rate_hz = DirDefParams.FSampling;
      options.OutputRateHz =
          std::isfinite(rate_hz) && rate_hz >= 1.0 && rate_hz <= 1e6 ? static_cast<int>(std::lround(rate_hz)) : 0;
      auto card = std::make_unique<alsa_array::TAlsaArray>(options);
      card->SetQuiet(quiet);
      return card;
    }
    auto array = std::make_unique<micro4::TMicrophone>(Args.ArrayAddress, Args.ArrayPort);
    array->SetQuiet(quiet);
    array->SetClientPort(Args.RtpPort);
    return array;
  }

  bool SettingsUsable() const {
    const std::vector<std::string> problems = ArraySettingsProblems(DetectConfig, DirDefParams, Args.SettingsDir);
    if (!problems.empty()) {
      std::fprintf(stderr, "%s\n", problems.front().c_str());
    }
    return problems.empty();
  }

  // Sends the test message every 200 ms and re-runs the RTSP set-up with a growing pause (1, 2, 4 .. 30 s)
  // until the array answers (its client, started) or a stop request (null). The set-up runs on a thread of its
  // own so that a slow dialogue does not hold the messages up. `announce`: say that it retries (a lost array's
  // line, LostText, has said so already). Failed tries are reported every 30 s, so that an array back within
  // that time costs the journal one line each way.
  std::unique_ptr<micro4::TArraySource> WaitForArray(const char *state, bool announce) {
    const TResultsGroup message({1.0, 2.0, 3.0, 4.0}, {10.0, 45.0}, -1.0, 5.0);
    const std::string text = message.ConvToJSON_Str();
    using Clock = std::chrono::steady_clock;
    std::chrono::seconds pause = kFirstRetry;
    Clock::time_point next_try = Clock::now() + pause;
    Clock::time_point last_report = Clock::now();
    int tries = 0;
    std::unique_ptr<micro4::TArraySource> candidate;
    std::string refusal; // what a device that answers but cannot serve said last
    std::atomic<bool> answered{false};
    std::atomic<bool> done{false};
    std::thread attempt;
    if (announce) {
      OperatorLine("array " + ArrayText() + " " + state + ": retrying, clients get the no-array message meanwhile");
    }
    for (;;) {
      Watchdog->MarkHealthy();      // retrying is not a hang
      JsonSender->SendResult(text); // dropped when no client is there; a new client is taken by itself
      if (attempt.joinable() && done.load(std::memory_order_acquire)) {
        attempt.join();
        if (answered.load(std::memory_order_relaxed)) {
          return candidate;
        }
        refusal = candidate->StartRefusal();
        candidate.reset(); // closes its sockets before the next try binds them again
        if (Clock::now() - last_report >= kRetryReportEvery) {
          OperatorLine("array " + ArrayText() + ": no answer to " + std::to_string(tries) +
                       (tries == 1 ? " try" : " tries") + ", next in " + std::to_string(pause.count()) + " s" +
                       (refusal.empty() ? "" : " (" + refusal + ")"));
          last_report = Clock::now();
        }
        next_try = Clock::now() + pause;
        pause = std::min(pause * 2, kLongestRetry);
      }
      if (!attempt.joinable() && Clock::now() >= next_try) {
        ++tries;
        done.store(false, std::memory_order_relaxed);
        candidate = MakeSource(true);
        attempt = std::thread([&candidate, &answered, &done] {
          answered.store(candidate->Start(), std::memory_order_relaxed);
          done.store(true, std::memory_order_release);
        });
      }
      if (Stop.WaitFor(kTestMessageEvery, {ManualClip->Fd()})) {
        break;
      }
      TakeManualClipRequest(false);
    }
    if (attempt.joinable()) {
      attempt.join(); // bounded by the dialogue's own time-outs
    }
    if (candidate != nullptr) {
      candidate->Stop();
      candidate->Teardown(kTeardownWait);
    }
    return nullptr;
  }

  // A manual clip request (SIGUSR1), if one is pending: handed to the recorder, which writes it on its own thread,
  // or refused with one line. `session`: an array session runs, so there is sound to take.
  void TakeManualClipRequest(bool session) {
    if (!ManualClip->Take()) {
      return;
    }
    if (Recorder == nullptr) {
      OperatorLine("manual clip not written: this station keeps no clips (start it with --clips DIR)");
      return;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", std::round(ManualClipS * 10.0) / 10.0);
    switch (session ? Recorder->RequestManual(ManualClipS) : clips::TManualRequest::NoSession) {
    case clips::TManualRequest::Accepted:
      OperatorLine(std::string("manual clip: writing the last ") + seconds + " s of the four channels");
      break;
    case clips::TManualRequest::Busy:
      OperatorLine("manual clip: one is being written; this request is ignored");
      break;
    case clips::TManualRequest::NoSession:
      OperatorLine("manual clip not written: no sound, the array is not connected");
      break;
    }
  }

  // The settings of a reload request, read and checked; false, after the one line that refuses them, when they
  // cannot be used.
  bool ReadReload(detection::TDetectConfig &next, std::string &description) const {
    const std::string why = ReadReloadedSettings(Args.SettingsDir, DirDefParams, next, description);
    if (!why.empty()) {
      std::fprintf(stderr, "reload refused: %s; keeping the settings in force\n", why.c_str());
    }
    return why.empty();
  }

  // A reload request that came while no engine ran: the new settings, when usable, are the ones the engines start
  // with; refused, the settings in force stay.
  void ApplyPendingReload() {
    detection::TDetectConfig next;
    std::string description;
    if (!Reload->Take() || !ReadReload(next, description)) {
      return;
    }
    DetectConfig = std::move(next);
    if (Recorder != nullptr) {
      Recorder->SetSettings(ClipSettingsOf(DetectConfig, Args.SettingsDir));
    }
    OperatorLine("reloaded settings: " + description);
  }

  // Fills `engines` from the settings in force and starts them; their readers begin at `start_block`'s batch
  // (0 on a fresh array session, the block being written when a reload replaces the engines).
  void StartEngines(TEngineSet &engines, micro4::TArraySource &mic, int start_block) {
    TMainUnionEngine &union_engine = engines.Union;
    union_engine.Src = &mic;
    union_engine.DetectConfig = &DetectConfig;
    union_engine.DirDefParams = &DirDefParams;
    union_engine.AutocalibrMode = DetectConfig.border < 0.0 ? 1 : 0;
    union_engine.JsonSender = JsonSender;
    union_engine.SpectrSender = SpectrSender;
    union_engine.StartBlock = start_block;
    union_engine.Recorder = Recorder;

    TSpectrumEngine &spectrum_engine = engines.Spectrum;
    spectrum_engine.Channel = 0;
    spectrum_engine.Src = &mic;
    spectrum_engine.FreqLow = static_cast<double>(DetectConfig.F_min);
    spectrum_engine.FreqHigh = static_cast<double>(DetectConfig.F_max);
    spectrum_engine.Reserved1 = 12.0;
    spectrum_engine.Reserved2 = 60.0;
    spectrum_engine.Sender = SpectrSender;
    spectrum_engine.StartBlock = start_block;
    engines.Start();
  }

  // A reload request while the engines run. The new settings are read and checked here while the engines go on;
  // refused, nothing changes. Accepted, the engines are stopped but not the microphone (their threads see the
  // request with the next block, which the array keeps sending), the settings are replaced, and fresh engines
  // start at the block being written, on the same array session and senders. Returns how the run ends when a
  // stop request, the loss of the array or a failure came while the old engines were ending; nothing otherwise.
  std::optional<TRunEnd> ReloadEngines(std::unique_ptr<TEngineSet> &engines, micro4::TArraySource &mic) {
    detection::TDetectConfig next;
    std::string description;
    if (!ReadReload(next, description)) {
      return std::nullopt;
    }
    engines->RequestStop();
    while (!engines->Ended()) {
      if (Stop.WaitFor(kSuperviseEvery, {engines->EndedFd()})) {
        return TRunEnd::Stopped;
      }
      if (!engines->Ended() && mic.SinceLastBlock() >= kArrayLostAfter) {
        OperatorLine(LostText(mic));
        return TRunEnd::Lost;
      }
    }
    if (!engines->Join().empty()) {
      return TRunEnd::Failed; // a failure on the way out; RunEngines reports it
    }
    // The old engines' threads are joined: nothing reads DetectConfig now.
    DetectConfig = std::move(next);
    if (Recorder != nullptr) {
      Recorder->SetSettings(ClipSettingsOf(DetectConfig, Args.SettingsDir));
    }
    engines.reset(); // the old engines' memory is free before the new ones take theirs
    engines = std::make_unique<TEngineSet>();
    StartEngines(*engines, mic, mic.CurrentWriteBlock());
    Watchdog->MarkHealthy();
    OperatorLine("reloaded settings: " + description);
    return std::nullopt;
  }

  // Starts fresh engines on `mic` and watches the array until a stop request, an engine failure (`failure`) or
  // the loss of the array; the engines are stopped and joined before it returns. A reload request (SIGHUP) in
  // between replaces the engines, on the same array session.
  TRunEnd RunEngines(micro4::TArraySource &mic, std::string &failure) {
    ApplyPendingReload();
    auto engines = std::make_unique<TEngineSet>();
    TRunEnd end = TRunEnd::Stopped;
    if (Recorder != nullptr) {
      Recorder->Attach(&mic); // the recorder reads this session's block store until Detach below
    }
    try {
      StartEngines(*engines, mic, 0);
      auto next_status = std::chrono::steady_clock::now() + kStatusEvery;
      // Engines that have just started leave the temporaries of their set-up (the model's text, the plans' scratch)
      // free in the heap; once they run, those pages go back to the system. Without it every reload kept the
      // heap's high-water mark of its set-up: +2.4 MB resident over a station's first two reloads (measured).
      std::optional<std::chrono::steady_clock::time_point> trim_at = std::chrono::steady_clock::now() + kTrimAfterStart;
      std::uint64_t blocks_seen = 0;
      std::uint64_t records_seen = 0;
      for (;;) {
        if (Stop.WaitFor(kSuperviseEvery, {Reload->Fd(), ManualClip->Fd(), engines->EndedFd()})) {
          break;
        }
        TakeManualClipRequest(true);
        if (Reload->Take()) {
          if (const std::optional<TRunEnd> ended = ReloadEngines(engines, mic)) {
            end = *ended;
            break;
          }
          blocks_seen = 0; // the fresh engines count from nothing
          records_seen = 0;
          trim_at = std::chrono::steady_clock::now() + kTrimAfterStart;
        }
        if (trim_at && std::chrono::steady_clock::now() >= *trim_at) {
          malloc_trim(0);
          trim_at.reset();
        }
        // Healthy once both the direction half (hybrid mode) and the message making have moved on since the last
        // mark; either one stuck while the array streams lets the watchdog expire.
        const bool hybrid = engines->Union.AutocalibrMode == 0;
        const std::uint64_t blocks = engines->Union.BlocksDone();
        const std::uint64_t records = engines->Union.RecordsDone();
        if ((!hybrid || blocks != blocks_seen) && records != records_seen) {
          Watchdog->MarkHealthy();
          blocks_seen = blocks;
          records_seen = records;
        }
        if (std::chrono::steady_clock::now() >= next_status) {
          OperatorLine(StatusText(mic));
          next_status += kStatusEvery;
        }
        if (engines->Ended()) {
          end = TRunEnd::Failed;
          break;
        }
        if (mic.SinceLastBlock() >= kArrayLostAfter) {
          OperatorLine(LostText(mic));
          end = TRunEnd::Lost;
          break;
        }
      }
    } catch (const std::exception &e) {
      failure = e.what();
      end = TRunEnd::Failed;
    }
    // The engines first (stopping the source releases every thread waiting for a block).
    engines->RequestStop();
    mic.Stop();
    const std::string engine_failure = engines->Join();
    if (Recorder != nullptr) {
      Recorder->Detach(); // a clip in progress keeps the sound the stopped source still holds
    }
    if (end == TRunEnd::Failed && failure.empty()) {
      failure = engine_failure.empty() ? std::string("union engine ended") : engine_failure;
    }
    return end;
  }

  // What an operator reads in the journal once a minute: the array's blocks, what reached the clients.
  std::string StatusText(const micro4::TArraySource &mic) const {
    return "status: array " + ArrayText() + " streaming, " + mic.CountersText() + "; " +
           std::to_string(JsonSender->FramesSent()) + " results and " + std::to_string(SpectrSender->FramesSent()) +
           " spectra sent; clients: results " + (JsonSender->HasClient() ? "connected" : "none") + ", spectrum " +
           (SpectrSender->HasClient() ? "connected" : "none") + ClipsStatus();
  }

  std::string ClipsStatus() const {
    if (Recorder == nullptr) {
      return "";
    }
    const clips::TClipCounters c = Recorder->Counters();
    return "; clips: " + std::to_string(c.Written) + " written (" + std::to_string(c.SiteWritten) + " of the site, " +
           std::to_string(c.ManualWritten) + " manual), " + std::to_string(c.Dropped) + " dropped, " +
           std::to_string(c.QuotaRemoved) + " removed for the quota";
  }

  // Which way the array went quiet, in the source's own terms (silent channels, a sound card gone), and what
  // follows: the one line of the loss.
  std::string LostText(const micro4::TArraySource &mic) const {
    return "array " + ArrayText() + " lost: " + mic.LostDetail(kArrayLostAfter) +
           "; retrying, clients get the no-array message meanwhile";
  }
};

} // namespace

int main(int argc, char **argv) {
  // Line-buffered even into a pipe or a service manager's log, so each progress line shows at once.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // One malloc arena for all threads. They allocate only while they set up (no per-sample allocation), so
  // sharing it costs nothing; with an arena per thread, as glibc gives by default, each array recovery's new
  // threads left their arenas about half a megabyte larger (measured over restarts: +1.6 MB in 4 recoveries,
  // flat with one arena).
  mallopt(M_ARENA_MAX, 1);
  // Large blocks (the receiver's block ring, 2.2 MB) always mapped of their own and unmapped when freed. By
  // default glibc raises its mapping threshold to the size of the first such block freed, so after the first
  // recovery the next session's ring came from the heap and stayed there (+2.2 MB, measured).
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  const std::vector<std::string> arg_list(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  const TArgsResult parsed = ParseStationArgs(arg_list, ORMELIN_SETTINGS_DIR, ORMELIN_ARRAY_ADDRESS);
  switch (parsed.Outcome) {
  case TArgsOutcome::Help:
    std::printf("%s\n", StationUsage(ORMELIN_PROGRAM).c_str());
    std::printf("  SETTINGS_DIR/   directory holding detect.json and dir_def.json, with its trailing '/'\n"
                "                  (default %s)\n"
                "  JSON_PORT       TCP port of the result server (default 33377)\n"
                "  SPECTR_PORT     TCP port of the spectrum server (default 33399)\n"
                "  ARRAY_ADDRESS   IPv4 address of the array's RTSP server, optionally :PORT (default %s:554)\n"
                "  --clips DIR     keep the sound of every detection there: a 4-channel FLAC from the pre-roll\n"
                "                  to 5 s after the alert fell (at most 120 s), with a JSON sidecar of its results\n"
                "  --clips-max-mb N    disk quota of the clips, MiB; the oldest go first (default 500)\n"
                "  --clips-preroll S   seconds kept before the alert rose, 0..30 (default 5)\n"
                "  --clips-site MIN    also a 10 s clip of the site's background every MIN minutes (default 0: none)\n"
                "  --manual-clip-s S   length of the manual clip SIGUSR1 asks for, 1..600 s (default 60; the array's\n"
                "                      block store keeps about 65 s, so that is the most a clip can hold)\n"
                "  --rtp-port N    UDP port of array channel 1's sound; channel c arrives on N + 2(c - 1) (default\n"
                "                  33712); several stations on one machine each need their own\n"
                "  --alsa DEVICE   a USB microphone array or four-input sound card through ALSA instead of the\n"
                "                  network array (arecord -L lists the devices, e.g. hw:CARD=Array,DEV=0)\n"
                "  --alsa-channels A,B,C,D  the capture channels (from 0) of Mic1..Mic4 of dir_def.json (default\n"
                "                  0,1,2,3; ormelin_geometry prints them for a measured array)\n"
                "  --alsa-rate HZ  the card's capture rate (default: FSampling when offered, else 48000, 44100, ...);\n"
                "                  the sound is resampled to FSampling of dir_def.json\n"
                "SIGHUP re-reads detect.json and its training file and restarts the detection on them, keeping the\n"
                "array session and the clients; settings that fail the start-up checks are refused.\n"
                "SIGUSR1 (systemctl kill -s USR1 ormelin) writes a manual clip of the last --manual-clip-s seconds of\n"
                "all four channels to the clip directory (man-TIME.flac and .json), whatever the alert; the hub lists\n"
                "it as an event to label. Only with --clips; a second SIGUSR1 while one is written is ignored.\n",
                ORMELIN_SETTINGS_DIR, ORMELIN_ARRAY_ADDRESS);
    return 0;
  case TArgsOutcome::Version:
    std::printf("%s %s\n", ORMELIN_PROGRAM, ORMELIN_VERSION);
    return 0;
  case TArgsOutcome::UsageError:
    std::fprintf(stderr, "%s: %s; %s\n", ORMELIN_PROGRAM, parsed.Error.c_str(), StationUsage(ORMELIN_PROGRAM).c_str());
    return 2;
  case TArgsOutcome::Check:
    return RunCheck(parsed.Args.SettingsDir);
  case TArgsOutcome::Run:
    break;
  }
  const TStationArgs &args = parsed.Args;
  std::array<int, 4> alsa_channels{0, 1, 2, 3};
  if (std::string why;
      !args.AlsaChannels.empty() && !alsa_array::ParseAlsaChannels(args.AlsaChannels, alsa_channels, why)) {
    std::fprintf(stderr, "%s: %s; %s\n", ORMELIN_PROGRAM, why.c_str(), StationUsage(ORMELIN_PROGRAM).c_str());
    return 2;
  }
  // SIGHUP (systemctl reload) re-reads detect.json and its training file; installed before anything else, as its
  // default action would end the station.
  TReloadSignal reload;
  // SIGUSR1 asks for a manual clip; installed as early, as its default action would end the station too.
  TManualClipSignal manual_clip;

  std::printf("cmd_args:\n");
  std::printf("settings_path = %s\n", args.SettingsDir.c_str());
  std::printf("json_port = %d\n", args.JsonPort);
  std::printf("spectr_port = %d\n", args.SpectrPort);
  if (!args.ClipsDir.empty()) {
    std::printf("clips = %s (quota %d MiB, pre-roll %g s, site clip %s, manual clip %g s on SIGUSR1)\n",
                args.ClipsDir.c_str(), args.ClipsMaxMb, args.ClipsPrerollS,
                args.ClipsSiteMin > 0.0
                    ? ("every " + std::to_string(static_cast<int>(args.ClipsSiteMin)) + " min").c_str()
                    : "off",
                args.ManualClipS);
  }
  std::printf("\n");

  detection::TDetectConfig detect_config;
  TDirDefParams dir_def_params;
  // Plain concatenation: the directory carries its own trailing separator.
  detect_config.ReadFromJson(args.SettingsDir + "detect.json");
  dir_def_params.LoadJS(args.SettingsDir + "dir_def.json");
  // A relative training file name is found beside detect.json when the working directory does not hold it.
  detect_config.js_train_fname = detection::ResolveTrainingPath(detect_config.js_train_fname, args.SettingsDir);
  detect_config.trees_fname = detection::ResolveTrainingPath(detect_config.trees_fname, args.SettingsDir);

  // From here on SIGTERM and SIGINT stop the station cleanly (exit status 0); a second signal ends it at once.
  TStopSignal stop;
  TStationRoad road{args, detect_config, dir_def_params, stop};
  road.Reload = &reload;
  road.ManualClip = &manual_clip;
  road.AlsaChannels = alsa_channels;
  std::unique_ptr<micro4::TArraySource> mic = road.MakeSource(false);
  // The recorder outlives every array session; a directory it cannot write pauses it, never the station.
  std::unique_ptr<clips::TClipRecorder> recorder;
  if (!args.ClipsDir.empty()) {
    if (const std::string why = clips::CheckWritableDir(args.ClipsDir); !why.empty()) {
      std::fprintf(stderr, "clips: %s; clips are not kept until it can be written\n", why.c_str());
    }
    const int rate_hz = static_cast<int>(std::lround(std::max(1.0, static_cast<double>(dir_def_params.FSampling))));
    // The receiver's datagram pool, not the block ring, bounds how far back a clip can reach.
    const double longest = clips::TClipRecorder::LongestPastS(mic->ReadableHistoryBlocks(), rate_hz);
    if (args.ManualClipS > longest) {
      std::printf("clips: the array's block store keeps %.1f s readable; manual clips hold at most that, not %g s\n",
                  longest, args.ManualClipS);
    }
    road.ManualClipS = std::min(args.ManualClipS, longest);
    clips::TClipOptions options;
    options.Dir = args.ClipsDir;
    options.MaxBytes = static_cast<std::uint64_t>(args.ClipsMaxMb) * 1024 * 1024;
    options.PrerollS = args.ClipsPrerollS;
    options.SiteEveryMin = args.ClipsSiteMin;
    options.ManualMaxS = std::max(1.0, road.ManualClipS);
    recorder = std::make_unique<clips::TClipRecorder>(options, rate_hz);
    recorder->SetSettings(ClipSettingsOf(detect_config, args.SettingsDir));
    road.Recorder = recorder.get();
  }
  const bool mic_ok = mic->Start();
  std::printf("Microphone connect try %s\n", mic_ok ? "OK" : "FAIL");
  // A sound card that answers but cannot give what is asked (channels, rate) will not change by waiting.
  if (const std::string refusal = mic_ok ? std::string() : mic->StartRefusal(); !refusal.empty()) {
    std::fprintf(stderr, "%s\n", refusal.c_str());
    return 1;
  }
  if (mic_ok) {
    // Only the array road uses these settings; a fault there ends the station now rather than after the
    // clients have connected.
    std::printf("train_path = %s\n", detect_config.js_train_fname.c_str());
    if (detect_config.UsesTrees()) {
      std::printf("trees_path = %s\n", detect_config.trees_fname.c_str());
    }
    if (!road.SettingsUsable()) {
      return 1;
    }
  }

  sockaddr_in client_addr{};
  TTcpSenderSrv json_sender;
  json_sender.SetStopFd(stop.Fd());
  json_sender.InitAsServer(args.JsonPort);
  // Ready for systemd (Type=notify) once the result server listens; waiting for a client is never a hang.
  TWatchdog watchdog(stop);
  road.Watchdog = &watchdog;
  watchdog.SetAlwaysHealthy(true);
  sd_notify(0, "READY=1");
  json_sender.AcceptNewConn(json_sender.ConnSock, client_addr);
  // The spectrum server exists only once the result client is connected.
  TTcpSenderSrv spectr_sender;
  spectr_sender.SetStopFd(stop.Fd());
  if (!stop.Requested()) {
    spectr_sender.InitAsServer(args.SpectrPort);
    spectr_sender.AcceptNewConn(spectr_sender.ConnSock, client_addr);
  }
  if (stop.Requested()) {
    return StopCleanly(mic.get());
  }
  watchdog.SetAlwaysHealthy(false);
  watchdog.MarkHealthy();
  std::printf("Tcp-Senders created");
  std::fflush(stdout); // no line end, so line buffering alone would hold it back
  g_line_open = true;
  road.JsonSender = &json_sender;
  road.SpectrSender = &spectr_sender;

  if (!mic_ok) {
    // The test message keeps coming while the array is retried; once it answers the engines start as if it
    // had answered at once.
    mic.reset();
    mic = road.WaitForArray("no answer", true);
    if (mic == nullptr) {
      return StopCleanly(nullptr);
    }
    OperatorLine("array " + road.ArrayText() + " answered: starting the engines");
    road.ApplyPendingReload();
    if (!road.SettingsUsable()) {
      return 1;
    }
  }
  for (;;) {
    std::string failure;
    const TRunEnd end = road.RunEngines(*mic, failure);
    if (end == TRunEnd::Stopped) {
      OperatorLine(road.StatusText(*mic)); // the session's totals
      return StopCleanly(mic.get());
    }
    if (end == TRunEnd::Failed) {
      std::fprintf(stderr, "%s\n", failure.c_str());
      mic->Teardown(kTeardownWait);
      return 1;
    }
    // Lost: its sessions are torn down (an array that only lost one channel keeps no half session), the
    // client hears the no-array message while the array is retried, and fresh engines start from nothing.
    mic->Teardown(kTeardownWait);
    mic.reset();
    // The engines and the receiver's pool are gone; hand their freed pages back to the system now, or a
    // station that recovers many times keeps the high-water mark of every session's heap fragments.
    malloc_trim(0);
    mic = road.WaitForArray("lost", false);
    if (mic == nullptr) {
      return StopCleanly(nullptr);
    }
    OperatorLine("array " + road.ArrayText() + " is back: detection and direction start afresh");
  }
}
