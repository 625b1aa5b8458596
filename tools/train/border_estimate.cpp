/*
 * Turns background scenes' channel scores into an estimate of false rises per hour, and that
 * estimate into a border. ScenePeakLevel reduces each scene to one peak level. FitFalseRises sorts
 * those peaks in logit units and fits an exponential tail over the k highest.
 * EstimatedRisesPerHour reads the rate at a border from that model, and LowestBorderForRate
 * bisects on it.
 */
#include "tools/train/border_estimate.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace train {

double ScenePeakLevel(const std::vector<std::array<double, 4>> &records) {
  double peak = 0.0;
  // Each window covers records n-2 to n. With fewer than three records the loop never runs and the
  // peak stays 0.
  for (std::size_t n = 2; n < records.size(); ++n) {
    for (std::size_t k = 0; k < 4; ++k) {
      const double a = records[n - 2][k], b = records[n - 1][k], c = records[n][k];
      if (std::isnan(a) || std::isnan(b) || std::isnan(c)) {
        continue; // NaN is never above a border: no run of three through it
      }
      // A channel's three-record window stays above every border below its smallest score, so that
      // minimum is the window's level.
      peak = std::max(peak, std::min({a, b, c}));
    }
  }
  return peak;
}

double Logit(double p) {
  const double q = std::clamp(p, 1e-15, 1.0 - 1e-15);
  return std::log(q / (1.0 - q));
}

double Logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

TFalseRiseModel FitFalseRises(const std::vector<double> &peakLevels, double hours, std::size_t tailPeaks) {
  TFalseRiseModel m;
  m.hours = hours;
  m.peaksLogit.reserve(peakLevels.size());
  for (const double p : peakLevels) {
    if (!std::isnan(p)) {
      m.peaksLogit.push_back(Logit(p));
    }
  }
  std::sort(m.peaksLogit.begin(), m.peaksLogit.end(), std::greater<>());
  // With k = 0, or no more than k usable peaks, tailCount stays 0 and EstimatedRisesPerHour falls
  // back to plain counts.
  if (tailPeaks == 0 || m.peaksLogit.size() <= tailPeaks) {
    return m;
  }
  m.tailCount = tailPeaks;
  // The index is 0-based, so this is the (k+1)-th highest. For example, k = 2 and logit peaks {5,
  // 3, 1, 0} give threshold 1, excess 4 + 2 = 6 and scale 3.
  m.threshold = m.peaksLogit[tailPeaks];
  double excess = 0.0;
  for (std::size_t i = 0; i < tailPeaks; ++i) {
    excess += m.peaksLogit[i] - m.threshold;
  }
  m.scale = std::max(excess / static_cast<double>(tailPeaks), kMinTailScale);
  return m;
}

double EstimatedRisesPerHour(const TFalseRiseModel &m, double border) {
  if (m.hours <= 0.0) {
    return 0.0;
  }
  const double t = Logit(border);
  double count = 0.0;
  // At t equal to the threshold the tail gives exactly tailCount. Each further scale above it
  // divides the count by e.
  if (m.tailCount > 0 && t >= m.threshold) {
    count = static_cast<double>(m.tailCount) * std::exp(-(t - m.threshold) / m.scale);
  } else {
    // A scene rises when its peak is strictly above the border.
    count =
        static_cast<double>(std::count_if(m.peaksLogit.begin(), m.peaksLogit.end(), [t](double x) { return x > t; }));
  }
  return count / m.hours;
}

double LowestBorderForRate(const TFalseRiseModel &m, double risesPerHour) {
  // The search runs in logit units so that it resolves borders near 1 as finely as mid-range ones.
  // Sixty halvings narrow the bracket far below double spacing.
  double lo = Logit(1e-6), hi = Logit(1.0 - 1e-12);
  if (EstimatedRisesPerHour(m, Logistic(lo)) <= risesPerHour) {
    return Logistic(lo);
  }
  if (EstimatedRisesPerHour(m, Logistic(hi)) > risesPerHour) {
    return Logistic(hi);
  }
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (lo + hi);
    (EstimatedRisesPerHour(m, Logistic(mid)) <= risesPerHour ? hi : lo) = mid;
  }
  return Logistic(hi);
}

std::vector<TSensitivity> DefaultSensitivities() { return {{"strict", 0.5}, {"balanced", 2.0}, {"sensitive", 10.0}}; }

} // namespace train
