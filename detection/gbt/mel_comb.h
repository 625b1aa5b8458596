#pragma once
// Features of the tree classifier for one channel: log-mel band levels and harmonic-comb measures of short
// frames, gathered over a window of about 1.5 s into one feature row per score. Samples go in (16-bit range,
// as the array delivers them); a row comes out on the histogram classifier's cadence, so the two classifiers
// score a channel at the same samples and the records of four channels join the same way. Owned and called by
// one thread (a detector thread, or an offline tool); builds its plans and buffers at construction and never
// allocates afterwards.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "detection/detect_config.h"
#include "detection/pvc2/median_filter.h"
#include "dsp/fourier.h"

namespace gbt {

// Names the feature layout. A model file records the layout it was trained on; the station refuses a model
// of another layout. Change it whenever a feature is added, removed, reordered or computed differently.
inline constexpr const char *kFeatureSetName = "melcomb-4";

// Sizes derived once from detect.json.
struct TMelCombSettings {
  double sampleRateHz = 37500.0;
  std::int32_t frameLen = 4096;  // samples per analysis frame (Hann window)
  std::int32_t frameHop = 1024;  // samples between frames
  std::int64_t firstScoreAt = 0; // samples consumed when the first row is complete
  std::int32_t scoreEvery = 0;   // samples between rows after the first
  std::int32_t windowFrames = 0; // frames gathered into one row (the latest ones)
  double bandLoHz = 100.0;       // log-mel bands span bandLoHz .. bandHiHz
  double bandHiHz = 12000.0;
};

// Fills `s` from the "pvcalk" and "detect" settings: the cadence is the histogram classifier's (first score
// after NN x KK feature vectors of NFFT / hop, then one every KK vectors). Returns "" or one line naming the
// key and value the features cannot run on (without a file name).
std::string DeriveMelCombSettings(const detection::TDetectConfig &c, TMelCombSettings &s);

class TMelCombFeatures {
public:
  // Throws std::invalid_argument with the reason of DeriveMelCombSettings when the settings are unusable.
  explicit TMelCombFeatures(const detection::TDetectConfig &c);

  // Number of values per row and their names (for reports and the model file), fixed for kFeatureSetName.
  static std::size_t FeatureCount();
  static const std::vector<std::string> &FeatureNames();

  // Consumes x[0 .. n) up to and including the sample that completes a row: returns how many samples were
  // taken and sets `rowReady` when the last one completed a row (then Row() holds it until the next call).
  // Non-finite samples count as 0. Digital silence gives finite values.
  std::size_t Consume(const double *x, std::size_t n, bool &rowReady);

  // Calls onRow(const float *row) for every row completed by x[0 .. n), in order.
  template <typename F> void PushSamples(const double *x, std::size_t n, F &&onRow) {
    while (n > 0) {
      bool ready = false;
      const std::size_t used = Consume(x, n, ready);
      x += used;
      n -= used;
      if (ready) {
        onRow(row_.data());
      }
    }
  }

  const std::vector<float> &Row() const { return row_; }
  const TMelCombSettings &Settings() const { return s_; }

private:
  friend class TMelCombFeaturesPeer; // the tests read the per-frame state

  // What one frame leaves for the rows besides its mel levels and spectra.
  struct TFrameScalars {
    double combBest = 0.0; // dB above the comb's noise baseline
    double f0Log2 = 0.0;   // log2 of the best fundamental, Hz
    double series = 0.0;   // distinct harmonic series
    double peaks[4] = {};  // whitened peaks per band
    double persistence = 0.0;
    double flatness = 0.0;
    double centroidLog2 = 0.0; // log2 Hz
    double level = 0.0;        // dB, mean power over bandLoHz .. bandHiHz
  };

  void TakeSamples(const double *x, std::size_t n);
  void ProcessFrame();
  void BuildRow();
  // Comb over the whitened spectrum `white` (bins wLo_ .. wHi_): fills comb_ per candidate, returns the best
  // strength and sets its candidate index.
  double Comb(const double *white, std::int32_t &best);
  // Distinct series over comb_, after Comb on `white`; their lines are left marked in covered_ (== stamp_), and
  // the strength of the second one (dB above the baseline, 0 without one) in secondSeriesDb_.
  std::int32_t CountSeries(const double *white);
  // The harmonic lines of fundamental 2^f0Log2 Hz in the window's mean log spectrum: the mean level of the lines
  // over that of the bins half-way between them, and of harmonics 1 .. 3 over 4 .. 12, dB.
  void HarmonicShape(double f0Log2, double &hnr, double &tilt) const;

  TMelCombSettings s_;
  std::vector<float> row_;

  std::int32_t half_ = 0;   // frameLen / 2: bins 0 .. half_ of the real transform
  double binHz_ = 0.0;      // spectrum bin spacing, Hz
  std::int32_t flatLo_ = 0; // bins of bandLoHz .. bandHiHz (flatness, centroid, level)
  std::int32_t flatHi_ = 0;
  std::int32_t wLo_ = 0; // bins of the whitened spectrum (50 Hz .. bandHiHz, one bin spare each side)
  std::int32_t wHi_ = 0;
  std::int32_t nWhite_ = 0;       // wHi_ - wLo_ + 1
  std::int32_t bandEdge_[5] = {}; // peak-count bands as offsets into the whitened spectrum, [edge i, edge i+1)
  std::int32_t cepsLo_ = 0;       // quefrencies of 1 ms .. 20 ms, samples
  std::int32_t cepsHi_ = 0;

  // Sample intake: the newest frameLen samples in a ring, and where the next frame and row complete.
  std::vector<double> samples_;
  std::size_t writePos_ = 0;
  std::int64_t consumed_ = 0;
  std::int64_t nextFrameAt_ = 0;
  std::int64_t nextRowAt_ = 0;
  std::int64_t frames_ = 0; // frames completed

  dsp::fourier::fwd_real<double> plan_;
  std::vector<double> window_;                 // Hann, frameLen
  std::vector<double> frame_;                  // windowed samples; the cepstrum's input at row time
  std::vector<std::complex<double>> spectrum_; // half_ + 1 bins
  std::vector<double> power_;                  // P[k], k <= half_
  std::vector<double> logPower_;               // 10 log10(P[k] + floor), k <= half_

  std::vector<std::int32_t> melFirst_; // per band, its first bin
  std::vector<std::int32_t> melStart_; // per band, where its weights start in melWeights_ (bands + 1 entries)
  std::vector<double> melWeights_;     // triangular weights of bins melFirst_ .. , band after band
  std::vector<double> mel_;            // the newest frame's levels, dB

  pvc2::TMedianFilter median_;
  std::vector<std::complex<double>> medianIn_; // (P, 0) of bins wLo_ - kMedianHalf .. wHi_ + kMedianHalf
  std::vector<double> white_;                  // W of bins wLo_ .. wHi_, dB
  std::vector<double> tooth_;                  // max of W over a bin and its neighbours
  std::vector<double> peakNow_;                // per whitened bin: 1 for a peak in this frame, else 0
  std::vector<double> peakPrev_;               // .. in the previous frame
  std::vector<double> peakHeld_;               // .. 1 for a peak of this frame next to one of the previous

  std::vector<double> candLog2_;          // log2 of each candidate fundamental, Hz
  std::vector<std::int32_t> combStart_;   // per candidate, where its teeth start (candidates + 1 entries)
  std::vector<std::int32_t> combTooth_;   // tooth bins as offsets into the whitened spectrum
  std::vector<double> combWeight_;        // tooth weights, summing to 1 per candidate
  std::vector<double> comb_;              // per candidate, the latest comb
  double combBase_ = 0.0;                 // the latest comb's noise baseline, dB
  std::vector<std::int32_t> seriesOrder_; // scratch of CountSeries
  std::vector<double> seriesAccepted_;    // log2 Hz
  std::vector<std::int32_t> covered_;     // per whitened bin, the stamp of the last CountSeries that covered it
  std::int32_t stamp_ = 0;
  double secondSeriesDb_ = 0.0;

  // The window: per-frame values in rings of windowFrames slots (slot frame % windowFrames). The spectra are
  // held as fixed-point integers so that their running sums add and remove a frame exactly: a row's means
  // stay the same bits however long the channel runs, with no re-summing of the window per row.
  std::vector<double> melRing_;           // windowFrames x bands
  std::vector<TFrameScalars> scalarRing_; // windowFrames
  std::vector<std::int32_t> logRing_;     // windowFrames x (half_ + 1)
  std::vector<std::int32_t> whiteRing_;   // windowFrames x nWhite_
  std::vector<double> logSum_;            // half_ + 1, in ring steps
  std::vector<double> whiteSum_;          // nWhite_, in ring steps

  // Row scratch.
  std::vector<double> meanWhite_;
  std::vector<std::complex<double>> ceps_; // half_ + 1
  std::vector<double> f0Scratch_;          // windowFrames
  std::vector<double> broad_;              // kBroadBands x windowFrames: broad-band levels, oldest frame first, dB
  std::vector<double> modCos_;             // per modulation bin, windowFrames cosines and sines of its DFT
  std::vector<double> modSin_;
  std::int32_t modBins_ = 0;  // modulation bins of 2 .. 18 Hz, from modFirst_ on (0 when the window is too short)
  std::int32_t modFirst_ = 0; // its first bin index
  std::int32_t tonalLo_ = 0;  // whitened offsets of 1 .. 6 kHz, [tonalLo_, tonalHi_)
  std::int32_t tonalHi_ = 0;
  std::int32_t tonalHighHi_ = 0; // whitened offsets of 6 .. 10 kHz: [tonalHi_, tonalHighHi_)
  std::vector<double> slopeX_;   // per mel band, log2 of its centre less the mean of all (octaves)
  double slopeXX_ = 0.0;         // sum of slopeX_^2
};

} // namespace gbt
