#include "alsa_array/block_store.h"

#include "micro4/samples_src.h"
#include "micro4/tsan_handoff.h"

#include <algorithm>
#include <cassert>

namespace alsa_array {

using micro4::AnnounceReadDone;
using micro4::AnnounceReuse;

namespace {

inline float Clamp16(float v) {
  // NaN cannot come from the conversion; the comparisons send it to -32768 rather than through.
  if (!(v >= -32768.0F)) {
    return -32768.0F;
  }
  return v > 32767.0F ? 32767.0F : v;
}

} // namespace

TBlockStore::TBlockStore(int blocksCount)
    : BlocksCount_(blocksCount), Blocks_(static_cast<std::size_t>(blocksCount > 0 ? blocksCount : 0), TFloatBlock{}) {
  assert(blocksCount > 0 && blocksCount % micro4::kReadBatchBlocks == 0);
}

// ---- readers ------------------------------------------------------------------------------------------------------

bool TBlockStore::IsPublished(int index) const {
  if (index < 0 || index >= BlocksCount_) {
    return false;
  }
  const int32_t write = WriteBlock_.load(std::memory_order_acquire);
  if (index == write) {
    return false;
  }
  // Entries at and after WriteBlock_ hold blocks only once the ring has wrapped; before that they were never written.
  return index < write || Wrapped_.load(std::memory_order_acquire);
}

bool TBlockStore::WaitForBlock(int index) const {
  if (index < 0 || index >= BlocksCount_) {
    return false;
  }
  // A batch's last block has a counter of its own, so batch readers are not woken for every block.
  const micro4::TEventCount &wake =
      index % micro4::kReadBatchBlocks == micro4::kReadBatchBlocks - 1 ? BatchEvent_ : BlockEvent_;
  for (;;) {
    // Read the count before looking, so a block published after the look still ends the wait below.
    const std::uint32_t seen = wake.Prepare();
    if (IsPublished(index)) {
      return true;
    }
    if (StopRequested_.load(std::memory_order_acquire)) {
      return false;
    }
    wake.Wait(seen);
  }
}

void TBlockStore::AwaitBlock(int index, std::chrono::nanoseconds patience) const {
  if (index < 0 || index >= BlocksCount_) {
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  const micro4::TEventCount &wake =
      index % micro4::kReadBatchBlocks == micro4::kReadBatchBlocks - 1 ? BatchEvent_ : BlockEvent_;
  for (;;) {
    const std::uint32_t seen = wake.Prepare();
    if (IsPublished(index) || StopRequested_.load(std::memory_order_acquire)) {
      return;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero() || !wake.WaitFor(seen, left)) {
      return; // the stream has paused inside this batch
    }
  }
}

void TBlockStore::Fill(const TFloatBlock &block, int readerChannel, std::vector<double> &out) const {
  const auto &samples = block[static_cast<std::size_t>(readerChannel)];
  out.resize(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    out[i] = static_cast<double>(samples[i]);
  }
}

void TBlockStore::ReadAll(std::vector<double> &ch0, std::vector<double> &ch1, std::vector<double> &ch2,
                          std::vector<double> &ch3, int index) const {
  if (!WaitForBlock(index)) {
    return;
  }
  const TFloatBlock &block = Blocks_[static_cast<std::size_t>(index)];
  Fill(block, 0, ch0);
  Fill(block, 1, ch1);
  Fill(block, 2, ch2);
  Fill(block, 3, ch3);
  AnnounceReadDone(&block);
}

bool TBlockStore::NonBlockReadAll(std::vector<double> &ch0, std::vector<double> &ch1, std::vector<double> &ch2,
                                  std::vector<double> &ch3, int index) const {
  if (!IsPublished(index)) {
    return false;
  }
  const TFloatBlock &block = Blocks_[static_cast<std::size_t>(index)];
  Fill(block, 0, ch0);
  Fill(block, 1, ch1);
  Fill(block, 2, ch2);
  Fill(block, 3, ch3);
  AnnounceReadDone(&block);
  return true;
}

void TBlockStore::ReadChannel(std::vector<double> &v, int index, int channel) const {
  if (!WaitForBlock(index)) {
    return;
  }
  if (channel < 0 || channel > 3) {
    return;
  }
  const TFloatBlock &block = Blocks_[static_cast<std::size_t>(index)];
  Fill(block, channel, v);
  AnnounceReadDone(&block);
}

void TBlockStore::SetBlockListener(micro4::TEventCount *listener) {
  const std::lock_guard<std::mutex> lock(ListenerMutex_);
  Listener_ = listener;
}

// ---- writer -------------------------------------------------------------------------------------------------------

int TBlockStore::Push(const float *interleaved, std::size_t frames) {
  int published = 0;
  std::size_t f = 0;
  while (f < frames) {
    const int32_t write = WriteBlock_.load(std::memory_order_relaxed); // own index
    TFloatBlock &block = Blocks_[static_cast<std::size_t>(write)];
    if (FillPos_ == 0) {
      AnnounceReuse(&block);
    }
    // As many frames as the entry still takes, channel by channel.
    const std::size_t take = std::min<std::size_t>(frames - f, static_cast<std::size_t>(kBlockSamples - FillPos_));
    for (std::size_t k = 0; k < 4; ++k) {
      float *dst = block[k].data() + FillPos_;
      const float *src = interleaved + 4 * f + k;
      for (std::size_t i = 0; i < take; ++i) {
        dst[i] = Clamp16(src[4 * i]);
      }
    }
    f += take;
    FillPos_ += static_cast<int>(take);
    if (FillPos_ == kBlockSamples) {
      Publish();
      ++published;
    }
  }
  return published;
}

void TBlockStore::Publish() {
  const int32_t write = WriteBlock_.load(std::memory_order_relaxed); // own index
  int32_t next = write + 1;
  if (next == BlocksCount_) {
    next = 0;
    Wrapped_.store(true, std::memory_order_release);
  }
  WriteBlock_.store(next, std::memory_order_release); // publishes the entry just filled
  FillPos_ = 0;
  Published_.fetch_add(1, std::memory_order_release); // pairs with Published()
  WakeReaders(write % micro4::kReadBatchBlocks == micro4::kReadBatchBlocks - 1);
}

void TBlockStore::WakeReaders(bool batchEnd) {
  BlockEvent_.Notify(); // a system call only while a reader of a mid-batch block sleeps
  if (!batchEnd) {
    return;
  }
  BatchEvent_.Notify();
  const std::lock_guard<std::mutex> lock(ListenerMutex_);
  if (Listener_ != nullptr) {
    Listener_->Notify();
  }
}

// ---- owner --------------------------------------------------------------------------------------------------------

void TBlockStore::Stop() {
  StopRequested_.store(true, std::memory_order_release);
  WakeReaders(true);
}

} // namespace alsa_array
