#pragma once
// The block store of the ALSA source: a ring of blocks of 400 samples of the four reader channels, written by one
// capture thread, read by any number of reader threads with the network array's protocol (micro4::TMicrophone):
// each reader keeps its own cursor, blocking reads sleep until their block is published or the store stops, a
// non-blocking read refuses the entry being written, batch readers wait for a batch's last block with a patience,
// and one listener hears of every batch end and of the stop.
//
// Threads: one writer (Push, the capture thread); readers on any thread; Stop() from the owner.

#include "micro4/event_count.h"
#include "micro4/samples_src.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace alsa_array {

inline constexpr int kBlockSamples = 400; // samples of one channel in one block, as the network array's
// [reader channel][sample], at 16-bit scale.
using TFloatBlock = std::array<std::array<float, kBlockSamples>, 4>;

class TBlockStore {
public:
  // `blocksCount` entries, a positive multiple of micro4::kReadBatchBlocks, zero-filled here.
  explicit TBlockStore(int blocksCount);
  TBlockStore(const TBlockStore &) = delete;
  TBlockStore &operator=(const TBlockStore &) = delete;

  int BlocksCount() const { return BlocksCount_; }

  // ---- readers (any thread) ----
  // True when block `index` has been published and is not the entry being written.
  bool IsPublished(int index) const;
  // Sleeps until `index` is published (true) or the store stopped (false); false at once outside the ring.
  bool WaitForBlock(int index) const;
  // Sleeps until `index` is published, the store stops, or `patience` passed; reads nothing.
  void AwaitBlock(int index, std::chrono::nanoseconds patience) const;
  // Blocking reads: wait as WaitForBlock, then fill each vector with the 400 samples of its reader channel; on a
  // stop (or an index outside the ring) the vectors are left untouched.
  void ReadAll(std::vector<double> &ch0, std::vector<double> &ch1, std::vector<double> &ch2, std::vector<double> &ch3,
               int index) const;
  bool NonBlockReadAll(std::vector<double> &ch0, std::vector<double> &ch1, std::vector<double> &ch2,
                       std::vector<double> &ch3, int index) const;
  void ReadChannel(std::vector<double> &v, int index, int channel) const;
  // The one listener notified after each batch-ending block and on Stop(); under a lock, so removing it (null)
  // is final once this returns.
  void SetBlockListener(micro4::TEventCount *listener);
  // Entry the writer publishes next.
  int32_t WriteBlock() const { return WriteBlock_.load(std::memory_order_acquire); }
  // Blocks published since the start; never wraps.
  uint64_t Published() const { return Published_.load(std::memory_order_acquire); }

  // ---- writer (the capture thread) ----
  // Appends `frames` frames of 4 interleaved samples (reader order), clamped to -32768 .. 32767, and publishes
  // each block as it fills; returns how many blocks it published.
  int Push(const float *interleaved, std::size_t frames);

  // ---- owner ----
  // Releases every blocking reader now and from then on, and notifies the listener. Idempotent.
  void Stop();
  bool Stopped() const { return StopRequested_.load(std::memory_order_acquire); }

private:
  void Publish();
  void WakeReaders(bool batchEnd);
  void Fill(const TFloatBlock &block, int readerChannel, std::vector<double> &out) const;

  const int BlocksCount_;
  // The ring. Writer: the capture thread fills entry WriteBlock_ (FillPos_ samples so far) and then advances
  // WriteBlock_ with release. Readers: any thread, after loading WriteBlock_ with acquire.
  std::vector<TFloatBlock> Blocks_;
  int FillPos_ = 0; // capture thread only
  alignas(64) std::atomic<int32_t> WriteBlock_{0};
  // Set (release) together with the first wrap of WriteBlock_: from then on every entry holds a published block.
  std::atomic<bool> Wrapped_{false};
  std::atomic<uint64_t> Published_{0}; // written by the capture thread (release), read by anyone (acquire)
  std::atomic<bool> StopRequested_{false};
  // Bumped after each published block (BlockEvent_), after each batch-ending one (BatchEvent_), and by Stop();
  // blocking readers sleep on the one of the block they wait for.
  micro4::TEventCount BlockEvent_;
  micro4::TEventCount BatchEvent_;
  std::mutex ListenerMutex_;                // guards Listener_ against removal while the writer notifies it
  micro4::TEventCount *Listener_ = nullptr; // not owned
};

} // namespace alsa_array
