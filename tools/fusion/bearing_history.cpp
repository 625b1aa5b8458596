#include "tools/fusion/bearing_history.h"

#include "tools/fusion/angles.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fusion {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TBearingSample Between(const TBearingSample &a, const TBearingSample &b, double t) {
  const double f = (t - a.tSound) / (b.tSound - a.tSound);
  TBearingSample s;
  s.tSound = t;
  s.bearingDeg = WrapDeg360(a.bearingDeg + f * WrapDeg180(b.bearingDeg - a.bearingDeg));
  s.elevationDeg = a.elevationDeg + f * (b.elevationDeg - a.elevationDeg); // NaN when either is
  s.spreadDeg = a.spreadDeg + f * (b.spreadDeg - a.spreadDeg);
  return s;
}

TBearingSample HeldAt(TBearingSample s, double t) {
  s.tSound = t;
  s.held = true;
  return s;
}

} // namespace

TBearingHistory::TBearingHistory(std::size_t capacity, double keepS, double holdS, double gapS, double jumpDeg)
    : ring_(std::max<std::size_t>(capacity, 2)), keepS_(keepS), holdS_(holdS), gapS_(gapS), jumpDeg_(jumpDeg) {}

bool TBearingHistory::Push(const TBearingSample &s) {
  if (size_ > 0 && !(s.tSound > Get(size_ - 1).tSound)) {
    return false;
  }
  while (size_ > 0 && (size_ == ring_.size() || Get(0).tSound < s.tSound - keepS_)) {
    head_ = (head_ + 1) % ring_.size();
    --size_;
  }
  ring_[(head_ + size_) % ring_.size()] = s;
  ++size_;
  return true;
}

std::size_t TBearingHistory::UpperBound(double t) const {
  std::size_t lo = 0;
  std::size_t hi = size_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (Get(mid).tSound <= t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool TBearingHistory::Jump(const TBearingSample &a, const TBearingSample &b) const {
  const double limit = std::max(jumpDeg_, 4.0 * std::hypot(a.spreadDeg, b.spreadDeg));
  return std::fabs(WrapDeg180(b.bearingDeg - a.bearingDeg)) > limit;
}

bool TBearingHistory::Doubtful(std::size_t i) const {
  if (i == 0) {
    return false;
  }
  std::size_t prev = i - 1;
  const TBearingSample &s = Get(i);
  if (i + 1 == size_) {
    // The newest, off from the one before (or, when that one is a stray, from the one before it): a stray
    // until the next sample says otherwise. Doubtful(prev) does not come back here: prev is not the newest.
    if (prev > 0 && Doubtful(prev)) {
      --prev;
    }
    return s.tSound - Get(prev).tSound <= gapS_ && Jump(Get(prev), s);
  }
  if (s.tSound - Get(prev).tSound > gapS_ || !Jump(Get(prev), s)) {
    return false;
  }
  const TBearingSample &next = Get(i + 1);
  return next.tSound - s.tSound <= gapS_ && Jump(s, next) && !Jump(Get(prev), next);
}

std::optional<TBearingSample> TBearingHistory::At(double t) const {
  if (size_ == 0 || !std::isfinite(t)) {
    return std::nullopt;
  }
  // The samples either side of t, passing over strays: one sample far off both its neighbours, which agree
  // (a reflection, a locator's false minimum), would otherwise bend every bearing read near it.
  std::size_t after = UpperBound(t); // first sample later than t
  std::size_t before = after;        // one past the sample at or before t
  while (before > 0 && Doubtful(before - 1)) {
    --before;
  }
  while (after < size_ && Doubtful(after)) {
    ++after;
  }
  const TBearingSample *a = before > 0 ? &Get(before - 1) : nullptr;
  const TBearingSample *b = after < size_ ? &Get(after) : nullptr;
  if (a != nullptr && a->tSound == t) {
    return *a;
  }
  if (a != nullptr && b != nullptr && b->tSound - a->tSound <= gapS_) {
    if (!Jump(*a, *b)) {
      return Between(*a, *b, t);
    }
    // The station turned to another sound: no direction lies between the two.
    return HeldAt(t - a->tSound <= b->tSound - t ? *a : *b, t);
  }
  // Beside a gap or beyond the data: the nearer edge sample, if near enough.
  const double fromA = a != nullptr ? t - a->tSound : kInf;
  const double toB = b != nullptr ? b->tSound - t : kInf;
  if (std::min(fromA, toB) > holdS_) {
    return std::nullopt;
  }
  return HeldAt(fromA <= toB ? *a : *b, t);
}

double TBearingHistory::NewestTime() const { return size_ == 0 ? kNaN : Get(size_ - 1).tSound; }

double TBearingHistory::FirstTimeAtOrAfter(double t) const {
  // First sample later than t, or the one exactly at t just before it.
  std::size_t i = UpperBound(t);
  if (i > 0 && Get(i - 1).tSound == t) {
    --i;
  }
  return i < size_ ? Get(i).tSound : kNaN;
}

void TBearingHistory::Clear() {
  head_ = 0;
  size_ = 0;
}

} // namespace fusion
