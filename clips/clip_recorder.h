#pragma once
// The clip recorder: keeps the sound of every detection. When the alert reaches Detected_Drone it writes the four
// channels from a pre-roll before the alert to the end of the event (the alert below Detected_Drone for
// kEventTailS, at most kMaxEventS) as one FLAC with a JSON sidecar of the span's result messages; optionally also
// a short clip of the site's background every few minutes while the alert is NO_Drone; and, when the operator asks
// (RequestManual, on SIGUSR1), a manual clip of the last seconds of all four channels, whatever the alert was.
//
// It is one more reader of the sample source's block store: the samples are already there, so it copies nothing
// while no clip is written and reads behind the engines when one is. It never holds up detection: the engine
// thread only copies each result message into a ring (dropped, and counted, when the ring is full), and a recorder
// that falls so far behind that the store overwrites what it has not read yet drops that clip, not the engines'
// samples.
//
// Threads: main constructs it (starting the recorder thread), calls Attach/Detach around each source session,
// SetSettings and RequestManual, and destroys it. The engine thread calls OnResult. The recorder thread does all file
// work and prints the manual clips' lines.

#include "clips/clip_files.h"
#include "micro4/event_count.h"
#include "micro4/samples_src.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace clips {

inline constexpr double kEventTailS = 5.0;  // an event ends when the alert stays below Detected_Drone this long
inline constexpr double kMaxEventS = 120.0; // longest clip after its pre-roll; a longer event goes on in a new clip
inline constexpr double kSiteClipS = 10.0;  // length of a site clip
inline constexpr double kMaxPrerollS = 30.0;
inline constexpr double kMaxManualS = 600.0; // longest manual clip that may be asked for
inline constexpr int kDetectedLevel = 2;     // alert level of Detected_Drone
// How long the recorder stays paused after it could not write (an unwritable directory, a full disk).
inline constexpr double kPauseAfterFailureS = 60.0;

struct TClipOptions {
  std::string Dir;                               // where clips go; must exist or be creatable
  std::uint64_t MaxBytes = 500ULL * 1024 * 1024; // the clips' share of the disk; oldest clips go first
  double PrerollS = 5.0;                         // sound kept before the alert rose, 0 .. kMaxPrerollS
  double SiteEveryMin = 0.0;                     // a site clip at a random moment of every such period; 0: none
  // Longest manual clip, s (1 .. kMaxManualS): the results of this much past sound are kept for its sidecar, and
  // longer requests are cut to it. The sound itself is limited by what the source still holds.
  double ManualMaxS = 60.0;
};

// What the sidecar says of the settings in force (main thread; replaced on a reload).
struct TClipSettings {
  std::string Dir;
  std::string Classifier;
  std::string Training;
  std::string Trees; // empty with the histogram classifier
  double Border = 0.0;
  std::string Program;
  std::string Version;
};

// Counters, for the operator's status line and the tests (any thread).
struct TClipCounters {
  std::uint64_t Written = 0;        // clips completed (both files under their final names)
  std::uint64_t SiteWritten = 0;    // of which site clips
  std::uint64_t ManualWritten = 0;  // of which manual clips
  std::uint64_t Dropped = 0;        // clips given up: the recorder fell behind or the disk failed
  std::uint64_t ResultsDropped = 0; // result messages the full ring could not take
  std::uint64_t QuotaRemoved = 0;   // old clips removed for the quota
};

// What became of a manual clip request.
enum class TManualRequest {
  Accepted,  // the recorder writes it and prints "manual clip STEM: N s" when it is there
  Busy,      // a manual clip is being written (or waits to be): this request is ignored, not queued
  NoSession, // no source is attached (the array is lost or not there yet): nothing to record
};

class TClipRecorder {
public:
  // Starts the recorder thread. `sampleRateHz` is the array's rate (samples per second per channel). Call
  // CheckWritableDir first for a start-up refusal; a directory that fails later only pauses recording.
  TClipRecorder(TClipOptions options, int sampleRateHz);
  // Finishes a clip in progress (marked incomplete), then stops and joins the recorder thread.
  ~TClipRecorder();
  TClipRecorder(const TClipRecorder &) = delete;
  TClipRecorder &operator=(const TClipRecorder &) = delete;

  // Main thread: a source session starts. `src` must stay alive until Detach() returned.
  void Attach(TAbstractSamplesSrc *src);
  // Main thread: the session ends; a clip in progress is finished with the blocks the source still holds
  // (marked incomplete). Returns once the recorder no longer touches the source.
  void Detach();
  // Main thread (any time): the settings the following clips' sidecars name.
  void SetSettings(const TClipSettings &settings);

  // Any thread: asks for a clip of the last `seconds` of sound (cut to 1 .. TClipOptions::ManualMaxS; NaN counts as
  // ManualMaxS) ending at the newest block when the recorder takes the request, which it does at once, ahead of
  // any detection clip in progress, since the oldest of that sound is the next the source overwrites. Never blocks
  // on the recorder's file work.
  TManualRequest RequestManual(double seconds);

  // Engine thread, once per result message: its alert level, its JSON text and the ring index of the last block
  // the engine had read when it was made (-1: none yet). Never blocks, never allocates.
  void OnResult(int level, const std::string &message, int lastBlockIndex);

  TClipCounters Counters() const;
  // The most past sound (s) a clip can reach back to in a source that keeps `historyBlocks` blocks readable: what a
  // manual clip can hold at most, whatever was asked for.
  static double LongestPastS(int historyBlocks, int sampleRateHz);
  // True while a clip is being written (for tests).
  bool Recording() const { return Recording_.load(std::memory_order_acquire); }

private:
  static constexpr std::size_t kMaxMessageBytes = 480;
  // One result message as the engine handed it over.
  struct TResultSlot {
    int Level = 0;
    int BlockIndex = -1;
    std::int64_t UnixNs = 0;
    std::uint32_t Bytes = 0; // 0 when the message did not fit (it is then left out of the sidecar)
    std::array<char, kMaxMessageBytes> Text{};
  };
  // A result placed on the source's block count.
  struct TResult {
    int Level = 0;
    long long Block = 0; // block number (BlocksPublished() scale) of the sound it was made from
    std::int64_t UnixNs = 0;
    std::string Text;
  };
  // A detection event as the results tell it: from the rise to Detected_Drone to its end (the alert low for
  // kEventTailS), or cut at kMaxEventS, in which case the next event continues it without a gap.
  struct TEvent {
    long long Rise = 0;        // block of the first result at Detected_Drone
    long long End = -1;        // first block after the event, -1 while it lasts
    bool Continuation = false; // goes on from a cut event: no pre-roll
    bool Cut = false;          // ended by the length limit
    std::int64_t AlertUnixNs = 0;
  };
  struct TOpenClip {
    TClipKind Kind = TClipKind::Detection;
    bool IsEvent = false; // the clip of Events_.front()
    std::string Stem;
    long long StartBlock = 0;
    long long NextBlock = 0; // first block not yet written
    long long EndBlock = -1; // first block after the clip, once known
    std::int64_t StartUnixNs = 0;
    // Wall clock at the end of the clip's last block, set when it is finished. Not start + frames / rate: blocks
    // lost on the network are missing from the sound but not from the time it covers.
    std::int64_t EndUnixNs = 0;
    std::int64_t AlertUnixNs = 0;
    bool Complete = true;
    TClipSettings Settings;
    std::vector<TResult> Results; // filled when the clip is finished
    TFlacWriter Flac;
  };

  void Run();
  // Moves the ring's new results into the history and the event tracker.
  void DrainResults(TAbstractSamplesSrc &src);
  void TrackEvent(const TResult &r);
  // A clip of blocks [startBlock, endBlock) (endBlock -1: not known yet); null when the file cannot be made.
  std::unique_ptr<TOpenClip> OpenClip(TAbstractSamplesSrc &src, TClipKind kind, long long startBlock,
                                      long long endBlock);
  // Opens the clip of the oldest event not yet written, if any.
  void OpenEventClip(TAbstractSamplesSrc &src);
  // Takes a pending manual request: opens Manual_ over the span it asks for.
  void TakeManualRequest(TAbstractSamplesSrc &src);
  // Writes the blocks the source has published up to the clip's end; finishes it there. False when idle.
  bool CopyBlocks(TAbstractSamplesSrc &src, std::unique_ptr<TOpenClip> &clip);
  void FinishClip(std::unique_ptr<TOpenClip> &clip, bool complete);
  void DropClip(std::unique_ptr<TOpenClip> &clip, const std::string &why);
  // The manual clip is done (written or not): the next request may come.
  void EndManual();
  // Forgets results no clip can need any more.
  void TrimHistory();
  void MaybeSiteClip(TAbstractSamplesSrc &src);
  std::string SidecarText(const TOpenClip &clip) const;
  long long BlockOfIndex(TAbstractSamplesSrc &src, int index) const;
  std::int64_t UnixNsOfBlock(long long block) const;
  bool Paused() const;
  void Fail(const std::string &why);

  const TClipOptions Options_;
  const int RateHz_;
  const long long PrerollBlocks_;
  const long long TailBlocks_;
  const long long MaxEventBlocks_;
  const double ManualMaxS_;
  const long long ManualKeepBlocks_; // results kept this far back for a manual clip

  // Result ring. Writer: the engine thread (OnResult), which fills slot Head_ % kRing and then publishes Head_
  // with release. Reader: the recorder thread, which loads Head_ with acquire and publishes Tail_ with release
  // after copying a slot out; the writer loads Tail_ with acquire. Each side loads its own index relaxed.
  static constexpr std::uint32_t kRing = 256;
  std::array<TResultSlot, kRing> Ring_{};
  alignas(64) std::atomic<std::uint32_t> Head_{0};
  alignas(64) std::atomic<std::uint32_t> Tail_{0};
  std::atomic<bool> Recording_{false}; // recorder writes (release), engine and tests read (acquire)
  std::atomic<std::uint64_t> ResultsDropped_{0};

  micro4::TEventCount Wake_; // results worth a look, Attach/Detach, settings, stop
  std::atomic<bool> Stop_{false};

  mutable std::mutex Mutex_; // guards the fields below it
  std::condition_variable Released_;
  TAbstractSamplesSrc *Src_ = nullptr; // not owned; the attached source
  bool DetachRequested_ = false;
  bool Using_ = false; // the recorder thread holds a session with Src_
  TClipSettings Settings_;
  TClipCounters Counters_;
  double ManualRequestS_ = 0.0; // a manual request the recorder has not taken yet (s), 0: none
  bool ManualBusy_ = false;     // a manual clip is asked for or being written

  // Recorder thread only.
  std::deque<TResult> History_;       // drained results still needed by a clip or a pre-roll, oldest first
  std::deque<TEvent> Events_;         // events whose clip is not finished yet, oldest first (front: the open clip's)
  bool InEvent_ = false;              // the newest event is still going on
  long long FirstLow_ = -1;           // block of the first low result since the last high one, -1 while high
  std::unique_ptr<TOpenClip> Clip_;   // the detection or site clip being written, as its sound arrives
  std::unique_ptr<TOpenClip> Manual_; // the manual clip being written: past sound only, so ahead of Clip_
  int LastLevel_ = 0;
  long long LastAlertBlock_ = -1; // block of the latest result above NO_Drone
  std::int64_t AnchorUnixNs_ = 0; // wall clock when AnchorBlock_ was the newest block
  long long AnchorBlock_ = 0;
  std::int64_t PausedUntilNs_ = 0;
  bool SaidPaused_ = false;
  std::int64_t NextSiteNs_ = 0; // when the current period's site clip is due (0: not scheduled yet)
  std::int64_t PeriodStartNs_ = 0;
  std::mt19937_64 Random_;
  std::vector<short> Interleaved_;
  std::array<std::vector<double>, 4> Channel_;
  std::thread Thread_;
};

} // namespace clips
