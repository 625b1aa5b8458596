#pragma once
// Choosing the alert border from held-out background scenes without letting one clip set it.
//
// A scene rises to Detected_Drone at border b when some channel holds three scores in a row above b, so each scene
// has a peak level: the largest b at which it still rises (max over channels of the min of three consecutive
// scores). Counting the scenes whose peak lies above b gives the false rises at b, a step function whose top
// steps are single clips: with half an hour of background, one clip is 2 rises an hour, and the one clip that
// scores highest decides where "at most 2 an hour" lies. The estimate here smooths that top: above the (k+1)-th
// highest peak the exceedances follow an exponential tail in logit units fitted to the k highest peaks (the
// maximum-likelihood scale of an exponential over that threshold); below it the count is the plain one. One clip
// far above the rest then widens the tail a little instead of lifting the border past itself.
//
// Pure functions; the trainer's thread.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace train {

// The peak level of a scene's records (four channel scores per record; NaN is never above a border): the largest
// border at which the alert rule reaches Detected_Drone, or 0 when it never can (fewer than three records).
double ScenePeakLevel(const std::vector<std::array<double, 4>> &records);

// log(p / (1 - p)), with p clamped to [1e-15, 1 - 1e-15] so that 0 and 1 map to finite values.
double Logit(double p);
double Logistic(double x);

struct TFalseRiseModel {
  std::vector<double> peaksLogit; // every background scene's peak level in logit units, descending
  double hours = 0.0;             // background scored, hours
  std::size_t tailCount = 0;      // k: peaks the tail is fitted to (0: no tail, plain counts only)
  double threshold = 0.0;         // the (k+1)-th highest peak (logit); the tail holds above it
  double scale = 0.0;             // the tail's exponential scale, logit units
};

inline constexpr std::size_t kDefaultTailPeaks = 10;
// The fitted scale is kept at least this wide (logit units): ten peaks within a hair of each other must not make a
// cliff that the next clip steps over.
inline constexpr double kMinTailScale = 0.5;

// Fits the model to the peak levels (probabilities) of background scenes lasting `hours` in all. With fewer than
// tailPeaks + 1 peaks the estimate is the plain count.
TFalseRiseModel FitFalseRises(const std::vector<double> &peakLevels, double hours,
                              std::size_t tailPeaks = kDefaultTailPeaks);

// Expected false rises per hour at `border` (a probability).
double EstimatedRisesPerHour(const TFalseRiseModel &m, double border);

// The lowest border in [1e-6, 1 - 1e-12] whose estimated rate is at most `risesPerHour` (bisection in logit units;
// the estimate is non-increasing in the border). 1 - 1e-12 when even that is too many.
double LowestBorderForRate(const TFalseRiseModel &m, double risesPerHour);

// A named operating point: what detect.json's "sensitivity" picks.
struct TSensitivity {
  std::string name;
  double risesPerHour = 0.0; // estimated false rises per hour allowed
};

// strict, balanced, sensitive: 0.5, 2 and 10 estimated false rises per hour.
std::vector<TSensitivity> DefaultSensitivities();

} // namespace train
