// The ALSA source's block store: what readers may read when, the ring's wrap, the waits and their release, the
// listener, and readers on their own threads against a writer pushing uneven pieces.

#include "alsa_array/block_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace {

using alsa_array::kBlockSamples;
using alsa_array::TBlockStore;
using micro4::kReadBatchBlocks;

// `blocks` whole blocks in which every sample of block b, reader channel k is 10 b + k.
std::vector<float> Blocks(int first, int blocks) {
  std::vector<float> frames;
  for (int b = first; b < first + blocks; ++b) {
    for (int i = 0; i < kBlockSamples; ++i) {
      for (int k = 0; k < 4; ++k) {
        frames.push_back(static_cast<float>(10 * b + k));
      }
    }
  }
  return frames;
}

void Push(TBlockStore &store, int first, int blocks) {
  const auto frames = Blocks(first, blocks);
  store.Push(frames.data(), frames.size() / 4);
}

// The number of the block at `index` (every sample agrees), or -1.
int BlockAt(TBlockStore &store, int index) {
  std::vector<double> v[4];
  if (!store.NonBlockReadAll(v[0], v[1], v[2], v[3], index)) {
    return -1;
  }
  const double first = v[0][0];
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(v[k].size(), static_cast<std::size_t>(kBlockSamples));
    for (const double s : v[k]) {
      EXPECT_EQ(s, first + k);
    }
  }
  return static_cast<int>(first) / 10;
}

TEST(TBlockStore, PublishesOnlyWholeBlocks) {
  TBlockStore store(kReadBatchBlocks);
  const auto frames = Blocks(0, 2);
  EXPECT_EQ(store.Push(frames.data(), 399), 0);
  EXPECT_EQ(BlockAt(store, 0), -1);
  EXPECT_EQ(store.Push(frames.data() + 4 * 399, 1), 1);
  EXPECT_EQ(BlockAt(store, 0), 0);
  EXPECT_EQ(store.Push(frames.data() + 4 * 400, 400), 1);
  EXPECT_EQ(BlockAt(store, 1), 1);
  EXPECT_EQ(store.Published(), 2U);
  EXPECT_EQ(store.WriteBlock(), 2);
}

TEST(TBlockStore, RefusesTheEntryBeingWrittenAndIndicesOutsideTheRing) {
  TBlockStore store(kReadBatchBlocks);
  Push(store, 0, 3);
  std::vector<double> a(3, 9.0), b, c, d;
  EXPECT_FALSE(store.NonBlockReadAll(a, b, c, d, 3)); // being written
  EXPECT_FALSE(store.NonBlockReadAll(a, b, c, d, 4)); // never written
  EXPECT_FALSE(store.NonBlockReadAll(a, b, c, d, -1));
  EXPECT_FALSE(store.NonBlockReadAll(a, b, c, d, kReadBatchBlocks));
  EXPECT_EQ(a, std::vector<double>(3, 9.0));
  EXPECT_TRUE(b.empty());
  std::vector<double> v(2, 1.0);
  store.ReadChannel(v, 1, 4); // no such channel: untouched
  EXPECT_EQ(v, std::vector<double>(2, 1.0));
  store.ReadChannel(v, 1, 2);
  EXPECT_EQ(v, std::vector<double>(kBlockSamples, 12.0));
}

TEST(TBlockStore, ClampsToSixteenBitScale) {
  TBlockStore store(kReadBatchBlocks);
  std::vector<float> frames(4 * kBlockSamples, 0.0F);
  frames[0] = 40000.0F;
  frames[1] = -40000.0F;
  frames[2] = 32767.5F;
  frames[3] = -32768.0F;
  store.Push(frames.data(), kBlockSamples);
  std::vector<double> v[4];
  ASSERT_TRUE(store.NonBlockReadAll(v[0], v[1], v[2], v[3], 0));
  EXPECT_EQ(v[0][0], 32767.0);
  EXPECT_EQ(v[1][0], -32768.0);
  EXPECT_EQ(v[2][0], 32767.0);
  EXPECT_EQ(v[3][0], -32768.0);
}

TEST(TBlockStore, WrapsAtRingEndAndKeepsCounting) {
  TBlockStore store(2 * kReadBatchBlocks);
  Push(store, 0, 2 * kReadBatchBlocks + 5);
  EXPECT_EQ(store.Published(), static_cast<uint64_t>(2 * kReadBatchBlocks + 5));
  EXPECT_EQ(store.WriteBlock(), 5);
  for (int index = 0; index < 2 * kReadBatchBlocks; ++index) {
    // After the wrap every entry but the one being written holds a block: the newest 5 at the start.
    const int expected = index == 5 ? -1 : index < 5 ? 2 * kReadBatchBlocks + index : index;
    EXPECT_EQ(BlockAt(store, index), expected) << "entry " << index;
  }
}

TEST(TBlockStore, BlockingReadWakesWhenItsBlockArrives) {
  TBlockStore store(kReadBatchBlocks);
  std::vector<double> v[4];
  std::atomic<bool> done{false};
  std::thread reader([&] {
    store.ReadAll(v[0], v[1], v[2], v[3], 2);
    done.store(true, std::memory_order_release);
  });
  Push(store, 0, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load(std::memory_order_acquire)); // block 2 is not there yet
  Push(store, 2, 1);
  reader.join();
  EXPECT_EQ(v[3], std::vector<double>(kBlockSamples, 23.0));
}

TEST(TBlockStore, StopReleasesBlockedReadersWithoutTouchingTheirVectors) {
  TBlockStore store(kReadBatchBlocks);
  std::vector<double> v[4] = {{1.0}, {2.0}, {3.0}, {4.0}};
  std::vector<double> one{5.0};
  std::thread all([&] { store.ReadAll(v[0], v[1], v[2], v[3], 7); });
  std::thread batchEnd([&] { store.ReadChannel(one, kReadBatchBlocks - 1, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  store.Stop();
  all.join();
  batchEnd.join();
  EXPECT_EQ(v[0], std::vector<double>{1.0});
  EXPECT_EQ(one, std::vector<double>{5.0});
  EXPECT_FALSE(store.WaitForBlock(0)); // and later waits return at once
  store.AwaitBlock(0, std::chrono::hours(1));
}

TEST(TBlockStore, AwaitBlockGivesUpAfterItsPatience) {
  TBlockStore store(kReadBatchBlocks);
  const auto start = std::chrono::steady_clock::now();
  store.AwaitBlock(kReadBatchBlocks - 1, std::chrono::milliseconds(50));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  store.AwaitBlock(-1, std::chrono::hours(1)); // outside the ring: at once
}

TEST(TBlockStore, ListenerHearsBatchEndsAndTheStopOnly) {
  TBlockStore store(2 * kReadBatchBlocks);
  micro4::TEventCount listener;
  store.SetBlockListener(&listener);
  const std::uint32_t before = listener.Prepare();
  Push(store, 0, kReadBatchBlocks - 1);
  EXPECT_EQ(listener.Prepare(), before);
  Push(store, kReadBatchBlocks - 1, 1);
  EXPECT_EQ(listener.Prepare(), before + 1);
  store.SetBlockListener(nullptr);
  Push(store, kReadBatchBlocks, kReadBatchBlocks);
  EXPECT_EQ(listener.Prepare(), before + 1); // removed: never touched again
  store.SetBlockListener(&listener);
  store.Stop();
  EXPECT_EQ(listener.Prepare(), before + 2);
}

TEST(TBlockStore, ReadersOnTheirOwnThreadsSeeEveryBlockInOrder) {
  // Two readers block by block and one by batches, against a writer that pushes pieces that never match a block;
  // the ring wraps ten times, and the writer never gets more than half a ring ahead of the slowest reader.
  constexpr int kRing = 4 * kReadBatchBlocks;
  constexpr int kTotal = 10 * kRing;
  TBlockStore store(kRing);
  std::array<std::atomic<int>, 3> progress{}; // blocks each reader has checked
  std::atomic<bool> failed{false};
  const auto check = [&](std::size_t r, int n, const std::vector<double>(&v)[4]) {
    const bool ok = v[0][0] == 10.0 * n && v[3][399] == 10.0 * n + 3;
    EXPECT_TRUE(ok) << "reader " << r << " block " << n << " holds " << v[0][0];
    if (!ok) {
      failed.store(true);
    }
    progress[r].store(n + 1, std::memory_order_release);
    return ok;
  };
  std::vector<std::thread> readers;
  for (std::size_t r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      std::vector<double> v[4];
      for (int n = 0; n < kTotal && !store.Stopped(); ++n) {
        store.ReadAll(v[0], v[1], v[2], v[3], n % kRing);
        if (!store.Stopped() && !check(r, n, v)) {
          return;
        }
      }
    });
  }
  readers.emplace_back([&] {
    std::vector<double> v[4];
    for (int n = 0; n < kTotal && !store.Stopped(); n += kReadBatchBlocks) {
      // Entries of the last lap count as published too, so the wait may end at once and the batch's first blocks
      // may still be the one being written: then the reader goes on block by block, as the station's do.
      store.AwaitBlock((n + kReadBatchBlocks - 1) % kRing, std::chrono::seconds(10));
      for (int i = 0; i < kReadBatchBlocks; ++i) {
        if (!store.NonBlockReadAll(v[0], v[1], v[2], v[3], (n + i) % kRing)) {
          store.ReadAll(v[0], v[1], v[2], v[3], (n + i) % kRing);
        }
        if (store.Stopped() || !check(2, n + i, v)) {
          return;
        }
      }
    }
  });
  const auto frames = Blocks(0, kTotal);
  const std::size_t total = frames.size() / 4;
  std::size_t at = 0;
  std::size_t piece = 1;
  while (at < total && !failed.load()) {
    int least = kTotal;
    for (auto &p : progress) {
      least = std::min(least, p.load(std::memory_order_acquire));
    }
    if (static_cast<int>(at / kBlockSamples) - least >= kRing / 2) {
      std::this_thread::sleep_for(std::chrono::microseconds(200)); // let the readers catch up
      continue;
    }
    const std::size_t n = std::min(piece, total - at);
    store.Push(frames.data() + 4 * at, n);
    at += n;
    piece = piece * 7 % 997 + 1; // uneven pieces, from one frame to a few blocks
  }
  if (failed.load()) {
    store.Stop(); // release whoever still waits
  }
  for (auto &t : readers) {
    t.join();
  }
  for (auto &p : progress) {
    EXPECT_EQ(p.load(), kTotal);
  }
}

} // namespace
