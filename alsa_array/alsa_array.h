#pragma once
// A sound card or USB microphone array captured through ALSA, as the station's four-channel sample source: the
// capture channels named by the options become reader channels 0..3, converted to 16-bit scale, resampled to the
// station's rate when the card runs at another one, and published in blocks of 400 samples exactly as the network
// array's client publishes them (same reader protocol, see TBlockStore).
//
// Threads: the owner (the station's main thread, or a test) constructs, calls Start(), Stop() and destroys it.
// Start() opens and sets up the PCM and starts the capture thread, which from then on is the only user of the PCM
// and the only writer of the block store, until Stop() joins it and closes the PCM. Reads follow
// TAbstractSamplesSrc (any reader thread); the supervision queries may be called from any thread.

#include "alsa_array/alsa_options.h"
#include "alsa_array/block_store.h"
#include "micro4/array_source.h"
#include "micro4/event_count.h"
#include "micro4/unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace alsa_array {

// Entries of the block ring: about 66.7 s at 37500 Hz, whole batches.
inline constexpr int kAlsaBlocksCount = 6256;
static_assert(kAlsaBlocksCount % micro4::kReadBatchBlocks == 0, "batches never straddle the ring's end");
// How long a batch reader waits for a batch's last block (a batch takes about 171 ms at 37500 Hz).
inline constexpr std::chrono::milliseconds kBatchPatience{400};
// The capture thread's poll gives up after this and simply waits again; it only bounds how long a wait lasts
// without anything at all happening (the station judges a silent card from SinceLastBlock).
inline constexpr int kCapturePollMs = 1000;
// Period aimed at (the card rounds it) and the buffer in periods.
inline constexpr int kPeriodsPerSecond = 100;
inline constexpr int kBufferPeriods = 12;

class TAlsaArray final : public micro4::TArraySource {
public:
  // Nothing is opened here; the block ring is built (zero-filled).
  explicit TAlsaArray(TAlsaOptions options);
  // Stops and joins the capture thread and closes the PCM.
  ~TAlsaArray() override;
  TAlsaArray(const TAlsaArray &) = delete;
  TAlsaArray &operator=(const TAlsaArray &) = delete;
  TAlsaArray(TAlsaArray &&) = delete;
  TAlsaArray &operator=(TAlsaArray &&) = delete;

  // ---- reads (TAbstractSamplesSrc) ----
  void ReadAllCH(std::vector<double> &ch0, std::vector<double> &ch1, std::vector<double> &ch2, std::vector<double> &ch3,
                 int index) override;
  bool NonBlockReadAllCH(std::vector<double> &ch0, std::vector<double> &ch1, std::vector<double> &ch2,
                         std::vector<double> &ch3, int index) override;
  void ReadSelectedSignalsBS400(std::vector<double> &v, int index, int channel) override;
  int BlocksCount() override { return kAlsaBlocksCount; }
  long long BlocksPublished() override { return static_cast<long long>(Store_.Published()); }
  // The writer refills an entry a whole ring after publishing it; a margin of a few batches keeps a late reader
  // off the entry being refilled.
  int ReadableHistoryBlocks() override { return kAlsaBlocksCount - 4 * micro4::kReadBatchBlocks; }
  // Opens the PCM (capture, non-blocking), sets it up (see alsa_options.h for the choices), starts capturing and
  // starts the capture thread. False when the card cannot be opened (StartRefusal() empty: worth retrying) or
  // cannot give what is asked (StartRefusal() says why). Refused (false) once started or stopped; a failed Start()
  // may be tried again.
  bool Start() override;
  void AwaitBlock(int index) override { Store_.AwaitBlock(index, kBatchPatience); }
  bool SetBlockListener(micro4::TEventCount *listener) override {
    Store_.SetBlockListener(listener);
    return true;
  }

  // ---- supervision (TArraySource) ----
  // Stops the capture thread and joins it, then closes the PCM; blocking reads return. Final.
  void Stop() override;
  // Without the lines of Start() (opened, or cannot open). Owner thread, before Start().
  void SetQuiet(bool quiet) override { Quiet_ = quiet; }
  std::string Describe() const override { return "alsa " + Options_.Device; }
  // Owner thread, after Start().
  std::string StartRefusal() const override { return Refusal_; }
  std::chrono::nanoseconds SinceLastBlock() const override;
  // "device gone (No such device)" once the card failed for good, else "no sound for N s".
  std::string LostDetail(std::chrono::nanoseconds quiet) const override;
  // "N blocks, K overruns", with the sound lost to overruns when there were any.
  std::string CountersText() const override;
  int32_t CurrentWriteBlock() const override { return Store_.WriteBlock(); }

  // ---- diagnostics ----
  // Overruns recovered from so far (the card's buffer filled before the capture thread read it). Any thread.
  uint64_t Overruns() const { return Overruns_.load(std::memory_order_relaxed); }
  // True once the capture thread ended on a fatal error of the card. Any thread.
  bool DeviceGone() const { return Gone_.load(std::memory_order_acquire); }
  // What Start() set up, the line it prints: "alsa hw:1: channels 1,2,3,4 of 6, S32_LE at 48000 Hz, resampled to
  // 37500 Hz, period 480 frames (buffer 5760)". Owner thread, after a successful Start().
  const std::string &SetupText() const { return Setup_; }

private:
  struct TDevice; // the PCM, its buffers, the resampler and the poll set (alsa_array.cpp)

  bool Negotiate(TDevice &device);
  void CaptureLoop();
  bool ReadAvailable(std::int64_t &lastReadNs);
  bool Deliver(std::size_t frames);
  bool Recover(long err, std::int64_t &lastReadNs);
  bool WaitForStop(int ms) const;
  void MarkGone(const std::string &why);
  void Say(const std::string &line) const;

  const TAlsaOptions Options_;
  bool Quiet_ = false;  // owner thread
  std::string Refusal_; // owner thread
  std::string Setup_;   // owner thread
  TBlockStore Store_;
  std::unique_ptr<TDevice> Device_; // made by Start(); capture thread's while it runs; closed by Stop()
  micro4::TUniqueFd StopEvent_;     // eventfd written by Stop() to wake the capture thread's poll
  std::thread Thread_;              // runs CaptureLoop; joined by Stop()
  // Steady-clock nanoseconds of the last published block (from Start() on). Stored relaxed by the capture thread,
  // loaded relaxed by any thread: only the time matters, no data is published through it.
  std::atomic<std::int64_t> LastBlockNs_{0};
  // Overruns and the sound they lost (nanoseconds between the last good read and the restart). Written by the
  // capture thread, read by any thread, relaxed: plain counters.
  std::atomic<uint64_t> Overruns_{0};
  std::atomic<std::int64_t> LostNs_{0};
  // Why the card failed for good: GoneText_ is written once by the capture thread before it stores Gone_ with
  // release; readers load Gone_ with acquire before they read GoneText_.
  std::string GoneText_;
  std::atomic<bool> Gone_{false};
};

} // namespace alsa_array
