#pragma once
// One station's recent bearings in time order, bounded in count and age (a ring allocated once), read at any
// time between them: the fusion engine asks for a station's bearing at the time the sound of an emission
// reached it. Owned by the fusion engine and called from its thread.

#include <cstddef>
#include <optional>
#include <vector>

namespace fusion {

struct TBearingSample {
  double tSound = 0.0;       // s, when the sound reached the station
  double bearingDeg = 0.0;   // [0, 360)
  double elevationDeg = 0.0; // NaN: none
  double spreadDeg = 0.0;    // 1-sigma
  bool held = false;         // read beyond the data (or beside a gap), not between two samples
};

class TBearingHistory {
public:
  // capacity samples at most, none older than keepS before the newest. Reads hold the nearest sample up to holdS
  // beyond the data; neighbours more than gapS apart are not interpolated across, nor neighbours whose bearings
  // differ by more than jumpDeg (or four times their combined spread).
  explicit TBearingHistory(std::size_t capacity = 1024, double keepS = 30.0, double holdS = 0.3, double gapS = 0.6,
                           double jumpDeg = 10.0);

  // Appends; false (nothing changed) when s.tSound is not after the newest sample's.
  bool Push(const TBearingSample &s);

  // The bearing at time t: interpolated between the samples around t (the short way round north; elevation
  // and spread linearly, elevation NaN when either side has none) when they are at most gapS apart; the
  // nearer edge sample when t lies within holdS beyond the data or beside a gap; nothing otherwise. Strays are
  // passed over: a sample that jumps from both its neighbours while they agree, and the newest sample while it
  // jumps from the one before (until a next one confirms it). Across a jump between two confirmed samples (the
  // station turned to another sound) the nearer one is taken.
  std::optional<TBearingSample> At(double t) const;

  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // Time of the newest sample; NaN when empty.
  double NewestTime() const;
  // Time of the oldest sample at or after t; NaN when there is none.
  double FirstTimeAtOrAfter(double t) const;
  void Clear();

private:
  const TBearingSample &Get(std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; } // 0: oldest
  // Index of the first sample with tSound > t (Size() when none).
  std::size_t UpperBound(double t) const;
  // Whether two neighbouring bearings are too far apart to be one direction moving.
  bool Jump(const TBearingSample &a, const TBearingSample &b) const;
  // Whether sample i is a stray, or the newest sample not yet confirmed.
  bool Doubtful(std::size_t i) const;

  std::vector<TBearingSample> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  double keepS_;
  double holdS_;
  double gapS_;
  double jumpDeg_;
};

} // namespace fusion
