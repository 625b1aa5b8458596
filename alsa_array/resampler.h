#pragma once
// Streaming sample-rate converter for the four interleaved float channels of the ALSA source, from the sound card's
// rate to the station's (libsoxr, its high-quality linear-phase filter, one thread). Built once at the source's
// start for a largest input chunk; processing then writes into the output buffer built here.
//
// Threads: built by the owner thread, then used by the capture thread only.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct soxr;

namespace alsa_array {

class TResampler {
public:
  // `inHz` -> `outHz` for chunks of at most `maxInputFrames` frames. Check Error() before use.
  TResampler(double inHz, double outHz, std::size_t maxInputFrames);

  // "" when ready, else libsoxr's reason.
  const std::string &Error() const { return Error_; }

  // Resamples `frames` frames (4 interleaved floats each, frames <= maxInputFrames) and hands the output to
  // sink(const float *interleaved, std::size_t frames), possibly in several pieces. Output comes out later than its
  // input (the filter holds it back until it has seen enough), but output frame n stands for input time n / outHz:
  // libsoxr compensates its filter's delay. False, with Error() set, if libsoxr failed.
  template <class TSink> bool Process(const float *in, std::size_t frames, TSink &&sink) {
    std::size_t consumed = 0;
    for (;;) {
      std::size_t used = 0;
      std::size_t made = 0;
      if (!Step(in + 4 * consumed, frames - consumed, used, made)) {
        return false;
      }
      consumed += used;
      if (made > 0) {
        sink(static_cast<const float *>(Out_.data()), made);
      }
      // A full output buffer may mean more output is waiting; otherwise all input was taken.
      if ((consumed >= frames && made < OutFrames_) || (used == 0 && made == 0)) {
        return true;
      }
    }
  }

private:
  struct TDelete {
    void operator()(soxr *s) const;
  };
  bool Step(const float *in, std::size_t frames, std::size_t &used, std::size_t &made);

  std::unique_ptr<soxr, TDelete> Soxr_;
  std::vector<float> Out_; // OutFrames_ interleaved output frames
  std::size_t OutFrames_ = 0;
  std::string Error_;
};

} // namespace alsa_array
