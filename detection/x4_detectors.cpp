/*
 * Runs the four-channel detector set. Init gives each TSingleDetector its channel, settings and
 * shared wake objects, starts its thread, and then starts th_SyncDtcResults. That thread drains
 * each detector's score ring in turn and files every score with JoinScore under that channel's own
 * sequence number. When a sequence number holds all four scores, it copies the record into the
 * Results ring, which TryRead empties. SetRecordListener and SetStartBlock must come before Init,
 * because Init copies their values into each detector. StopAll sets every stop flag before
 * joining, so all five threads wind down together.
 */
#include "detection/x4_detectors.h"

#include <exception>
#include <stdexcept>

#include "detection/dtc_v2/variant.h"

namespace detection {

bool JoinScore(std::vector<std::int32_t> &seqCounters, TPendingRecords &pending, int channel, double score,
               std::array<double, 4> &complete) {
  // Each channel keeps its own counter, so the n-th score of every channel lands under one key
  // whatever order the channels arrive in. After 9999 the next key is 0.
  const std::int32_t s = seqCounters[channel];
  seqCounters[channel] = (s + 1) % TX4Detectors::kSeqWrap;
  auto it = pending.find(s);
  if (it == pending.end()) {
    // This is the first score for this key, so the other three slots start at -1.0 to mark them
    // missing. Example: channel 2 filing key 5 leaves {-1, -1, score, -1} and returns false.
    it = pending.emplace(s, std::array<double, 4>{-1.0, -1.0, -1.0, -1.0}).first;
  }
  it->second[channel] = score;
  for (const double v : it->second) {
    if (v < 0.0) {
      return false;
    }
  }
  // The record is copied out before erase, since erase invalidates the map entry.
  complete = it->second;
  pending.erase(it);
  return true;
}

TX4Detectors::~TX4Detectors() { StopAll(); }

void TX4Detectors::Init(TAbstractSamplesSrc *src, TDetectConfig *config) {
  Init(src, config, dtc_v2::UseDenseBinWeights());
}

void TX4Detectors::Init(TAbstractSamplesSrc *src, TDetectConfig *config, bool denseBinWeights) {
  if (!Detectors.empty() || SyncThread.joinable()) {
    throw std::logic_error("TX4Detectors::Init called twice");
  }
  SeqCounters.assign(4, 0);
  Results.assign(kResultsRingSize, std::vector<double>(4, 0.0));
  Src = src;
  for (std::int32_t c = 0; c < 4; ++c) {
    auto d = std::make_unique<TSingleDetector>();
    d->Src = Src;
    d->Config = config;
    d->Channel = c;
    d->StartBlock = StartBlock_;
    d->DenseBinWeights = denseBinWeights;
    d->ScoreWake = &ScoreWake_;
    d->ScoreCounts = &ScoreCounts_;
    d->FailWake = RecordListener_;
    // The pointer is taken before the move. The detector keeps this address because the unique_ptr
    // in Detectors owns it.
    TSingleDetector *raw = d.get();
    Detectors.push_back(std::move(d));
    raw->Thread = std::thread(&TSingleDetector::th_Detect, raw);
  }
  SyncThread = std::thread(&TX4Detectors::th_SyncDtcResults, this);
}

bool TX4Detectors::TryRead(std::array<double, 4> &q) {
  const std::int32_t r = ReadIdx.load(std::memory_order_relaxed);
  // Acquire pairs with the synchronisation thread's release store, so the record's four values are
  // visible once the index is.
  if (r == WriteIdx.load(std::memory_order_acquire)) {
    return false;
  }
  const std::vector<double> &rec = Results[r];
  for (std::size_t k = 0; k < 4; ++k) {
    q[k] = rec[k];
  }
  // The index wraps after the last slot: r = 999 stores 0.
  ReadIdx.store((r + 1) % kResultsRingSize, std::memory_order_release);
  return true;
}

std::string TX4Detectors::FailureReason() const {
  // Detectors are checked in channel order, so with two failures channel 0's line is returned even
  // if the other failed earlier in time.
  for (const auto &d : Detectors) {
    std::string why = d->FailureReason();
    if (!why.empty()) {
      return why;
    }
  }
  return syncFailed_.load(std::memory_order_acquire) ? syncFailure_ : std::string();
}

void TX4Detectors::SetRecordListener(micro4::TEventCount *listener) {
  if (!Detectors.empty() || SyncThread.joinable()) {
    throw std::logic_error("TX4Detectors::SetRecordListener called after Init");
  }
  RecordListener_ = listener;
}

void TX4Detectors::SetStartBlock(std::int32_t block) {
  if (!Detectors.empty() || SyncThread.joinable()) {
    throw std::logic_error("TX4Detectors::SetStartBlock called after Init");
  }
  StartBlock_ = block;
}

void TX4Detectors::StopAll() {
  Stop.store(true, std::memory_order_release);
  // Notifying after Stop is set means a synchronisation thread already waiting wakes and sees the
  // flag.
  ScoreWake_.Notify();
  for (const auto &d : Detectors) {
    d->Stop.store(true, std::memory_order_release);
  }
  // Every flag is set before the first join, so the detectors stop in parallel. The joinable
  // checks let a second call find nothing to join.
  for (const auto &d : Detectors) {
    if (d->Thread.joinable()) {
      d->Thread.join();
    }
  }
  if (SyncThread.joinable()) {
    SyncThread.join();
  }
}

void TX4Detectors::th_SyncDtcResults() {
  try {
    TPendingRecords pending;
    std::array<double, 4> record{};
    for (;;) {
      // Taken before the stop flag and the rings are looked at: a StopAll() or a score coming after the look
      // still ends the wait below.
      const std::uint32_t seen = ScoreWake_.Prepare();
      if (Stop.load(std::memory_order_acquire)) {
        break;
      }
      bool took = false;
      // Each pass takes at most one score per detector, in channel order, so no channel can starve
      // the others.
      for (std::size_t i = 0; i < Detectors.size(); ++i) {
        TSingleDetector &d = *Detectors[i];
        const std::int32_t r = d.ReadIdx.load(std::memory_order_relaxed);
        if (r == d.WriteIdx.load(std::memory_order_acquire)) {
          continue;
        }
        const double v = d.Scores[r];
        d.ReadIdx.store((r + 1) % TSingleDetector::kScoreRingSize, std::memory_order_release);
        took = true;
        if (JoinScore(SeqCounters, pending, static_cast<int>(i), v, record)) {
          const std::int32_t w = WriteIdx.load(std::memory_order_relaxed);
          // The record is complete in its slot before the release store makes it visible to
          // TryRead.
          std::copy(record.begin(), record.end(), Results[w].begin());
          WriteIdx.store((w + 1) % kResultsRingSize, std::memory_order_release);
          if (RecordListener_ != nullptr) {
            RecordListener_->Notify();
          }
        }
      }
      // Only a pass that took nothing sleeps. After a taken score the loop looks at the rings
      // again at once.
      if (!took) {
        ScoreWake_.Wait(seen); // woken by a score that completes a record, a failure or StopAll()
      }
    }
  } catch (const std::exception &e) {
    // The reason is written before the release store, so FailureReason reads it whole. The thread
    // then ends.
    syncFailure_ = std::string("detector synchronisation: ") + e.what();
    syncFailed_.store(true, std::memory_order_release);
    if (RecordListener_ != nullptr) {
      RecordListener_->Notify();
    }
  }
}

} // namespace detection
