#include "alsa_array/resampler.h"

#include <soxr.h>

#include <cmath>

namespace alsa_array {

void TResampler::TDelete::operator()(soxr *s) const { soxr_delete(s); }

TResampler::TResampler(double inHz, double outHz, std::size_t maxInputFrames) {
  if (!(inHz > 0) || !(outHz > 0) || maxInputFrames == 0) {
    Error_ = "resampler needs positive rates and chunk size";
    return;
  }
  // Room for one chunk's share of output plus what the filter may release at once; a fuller buffer only means one
  // more call.
  OutFrames_ = static_cast<std::size_t>(std::ceil(static_cast<double>(maxInputFrames) * outHz / inHz)) + 256;
  Out_.assign(4 * OutFrames_, 0.0F);
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: the capture thread does the work itself rather than waking OpenMP helpers every period.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  Soxr_.reset(soxr_create(inHz, outHz, 4, &error, &io, &quality, &runtime));
  if (error != nullptr || !Soxr_) {
    Error_ = std::string("libsoxr: ") + (error != nullptr ? error : "cannot create the resampler");
    Soxr_.reset();
  }
}

bool TResampler::Step(const float *in, std::size_t frames, std::size_t &used, std::size_t &made) {
  if (!Soxr_) {
    return false;
  }
  // `in` is never null here: a null input would tell libsoxr the stream has ended.
  const soxr_error_t error = soxr_process(Soxr_.get(), in, frames, &used, Out_.data(), OutFrames_, &made);
  if (error != nullptr) {
    Error_ = std::string("libsoxr: ") + error;
    return false;
  }
  return true;
}

} // namespace alsa_array
