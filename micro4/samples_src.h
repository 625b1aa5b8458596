#pragma once
// The one interface through which every consumer of sound reads samples. Blocks are 400 samples of each of
// the four channels, numbered 0 .. BlocksCount() - 1 in a ring; each reader keeps its own cursor.
// Reader channel k is array channel 4, 1, 2, 3 for k = 0, 1, 2, 3.
// No virtual destructor by design: implementations are destroyed through their own type.

#include <string>
#include <vector>

namespace micro4 {
class TEventCount;
// Readers that keep up with the stream take blocks in batches of this many (about 171 ms of sound): they wait for
// the batch's last block (index = multiple of the batch - 1) and then read the batch without waiting, so a
// source that wakes readers only at batch ends costs a wake-up per batch instead of one per block. The ring's
// length is a multiple of it. 16 rather than 8: half the wake-ups of the six reading threads, each of which
// starts on cold caches on a small or virtual machine, for 85 ms more latency (a score spans 136 ms anyway).
inline constexpr int kReadBatchBlocks = 16;
// The block at which a reader told to start at `block` (0 .. blocksCount - 1) begins: the first block of its batch
// when the ring holds whole batches, so that the reader's batch waits stay on batch ends; otherwise `block`.
inline constexpr int BatchStart(int block, int blocksCount) {
  return blocksCount % kReadBatchBlocks == 0 ? block - block % kReadBatchBlocks : block;
}
// "" when a reader may start at `block` of a source of `blocksCount` blocks; otherwise the one-line reason.
inline std::string StartBlockProblem(int block, int blocksCount) {
  if (blocksCount <= 0) {
    return "sample source reports no blocks";
  }
  if (block < 0 || block >= blocksCount) {
    return "start block " + std::to_string(block) + " outside the source's " + std::to_string(blocksCount) +
           " blocks";
  }
  return "";
}
} // namespace micro4

class TAbstractSamplesSrc {
public:
  // Waits (asleep, or polling where a source cannot notify) until block `index` exists, then fills the four vectors
  // with exactly 400 samples each.
  virtual void ReadAllCH(std::vector<double> &ch0, std::vector<double> &ch1, std::vector<double> &ch2,
                         std::vector<double> &ch3, int index) = 0;
  // Returns false at once, vectors untouched, when block `index` is the one being written.
  virtual bool NonBlockReadAllCH(std::vector<double> &ch0, std::vector<double> &ch1, std::vector<double> &ch2,
                                 std::vector<double> &ch3, int index) = 0;
  // Waits as ReadAllCH does, then fills v with block `index` of reader channel `channel` (0..3).
  virtual void ReadSelectedSignalsBS400(std::vector<double> &v, int index, int channel) = 0;
  virtual int BlocksCount() = 0;
  // Blocks published since the source started (never wraps; block number n sits at ring index n mod
  // BlocksCount()), or -1 when the source does not count them. Readers that look back in time (the clip recorder)
  // place ring indices with it.
  virtual long long BlocksPublished() { return -1; }
  // How many of the latest published blocks stay readable: a reader further behind the writer than this may read
  // blocks already overwritten.
  virtual int ReadableHistoryBlocks() { return BlocksCount(); }
  virtual bool Start() = 0;
  // Sleeps until block `index` is published, the source stops or the stream has paused (the source's own
  // patience), reading nothing; how batch readers wait for a batch's last block. A source without that wait
  // returns at once (its reads then wait for each block).
  virtual void AwaitBlock(int index) { (void)index; }
  // Registers the one listener notified at least after every batch-ending block (see kReadBatchBlocks) and when
  // the source stops; null
  // removes it, and once that call returned the old listener is never touched again. False (nothing registered)
  // when the source cannot notify: its consumers must then look for blocks on their own.
  virtual bool SetBlockListener(micro4::TEventCount *listener) {
    (void)listener;
    return false;
  }

protected:
  TAbstractSamplesSrc() = default;
  TAbstractSamplesSrc(const TAbstractSamplesSrc &) = default;
  TAbstractSamplesSrc &operator=(const TAbstractSamplesSrc &) = default;
  ~TAbstractSamplesSrc() = default;
};
