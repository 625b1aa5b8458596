#include "alsa_array/alsa_array.h"

#include "alsa_array/resampler.h"
#include "alsa_array/sample_convert.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace alsa_array {

namespace {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Progress lines go out at once, also when standard output is a pipe.
void PrintLine(const std::string &text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct TPcmClose {
  void operator()(snd_pcm_t *pcm) const { snd_pcm_close(pcm); }
};
struct THwParamsFree {
  void operator()(snd_pcm_hw_params_t *p) const { snd_pcm_hw_params_free(p); }
};
struct TSwParamsFree {
  void operator()(snd_pcm_sw_params_t *p) const { snd_pcm_sw_params_free(p); }
};
struct TFormatMaskFree {
  void operator()(snd_pcm_format_mask_t *m) const { snd_pcm_format_mask_free(m); }
};

// alsa-lib writes its own diagnostics to standard error ("ALSA lib pcm.c:...: Unknown PCM hw:9"), several lines for
// every failed open of a station that retries; the source says why in one line of its own instead and keeps the
// library's last words (per thread) to add to it.
thread_local char tAlsaMessage[256];

void KeepAlsaMessage(const char * /*file*/, int /*line*/, const char * /*function*/, int /*err*/, const char *fmt,
                     ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(tAlsaMessage, sizeof tAlsaMessage, fmt, args);
  va_end(args);
}

void CatchAlsaMessages() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&KeepAlsaMessage); });
}

// " (what alsa-lib said)", or "" when it said nothing since the last call.
std::string TakeAlsaMessage() {
  std::string said = tAlsaMessage[0] != '\0' ? std::string(" (") + tAlsaMessage + ")" : std::string();
  tAlsaMessage[0] = '\0';
  return said;
}

snd_pcm_format_t AlsaFormat(ESampleFormat format) {
  switch (format) {
  case ESampleFormat::S32_LE:
    return SND_PCM_FORMAT_S32_LE;
  case ESampleFormat::S24_LE:
    return SND_PCM_FORMAT_S24_LE;
  case ESampleFormat::S24_3LE:
    return SND_PCM_FORMAT_S24_3LE;
  case ESampleFormat::S16_LE:
    return SND_PCM_FORMAT_S16_LE;
  case ESampleFormat::FLOAT_LE:
    return SND_PCM_FORMAT_FLOAT_LE;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

// Errors that say the card is absent, busy or went away for now, rather than that it cannot do what is asked:
// the station retries after those.
bool Transient(int err) {
  switch (-err) {
  case ENODEV:
  case ENOENT:
  case ENXIO:
  case EBUSY:
  case EAGAIN:
  case EINTR:
  case EIO:
  case ESTRPIPE:
  case EBADFD:
    return true;
  default:
    return false;
  }
}

std::vector<std::string> OfferedFormats(const snd_pcm_hw_params_t *hw) {
  std::vector<std::string> names;
  snd_pcm_format_mask_t *raw = nullptr;
  if (snd_pcm_format_mask_malloc(&raw) < 0) {
    return names;
  }
  const std::unique_ptr<snd_pcm_format_mask_t, TFormatMaskFree> mask(raw);
  snd_pcm_hw_params_get_format_mask(const_cast<snd_pcm_hw_params_t *>(hw), mask.get());
  for (int f = 0; f <= static_cast<int>(SND_PCM_FORMAT_LAST); ++f) {
    const auto format = static_cast<snd_pcm_format_t>(f);
    if (snd_pcm_format_mask_test(mask.get(), format) != 0 && snd_pcm_format_name(format) != nullptr) {
      names.emplace_back(snd_pcm_format_name(format));
    }
  }
  return names;
}

std::string OfferedRates(snd_pcm_t *pcm, snd_pcm_hw_params_t *hw) {
  unsigned minHz = 0;
  unsigned maxHz = 0;
  int dir = 0;
  snd_pcm_hw_params_get_rate_min(hw, &minHz, &dir);
  snd_pcm_hw_params_get_rate_max(hw, &maxHz, &dir);
  // A card that also takes the rate just above its lowest one takes a continuous range.
  const bool continuous = maxHz > minHz + 1 && snd_pcm_hw_params_test_rate(pcm, hw, minHz + 1, 0) == 0;
  std::vector<int> standard;
  for (const int rate : kStandardRatesHz) {
    if (static_cast<unsigned>(rate) >= minHz && static_cast<unsigned>(rate) <= maxHz &&
        snd_pcm_hw_params_test_rate(pcm, hw, static_cast<unsigned>(rate), 0) == 0) {
      standard.push_back(rate);
    }
  }
  return OfferedRatesText(minHz, maxHz, continuous, standard);
}

} // namespace

struct TAlsaArray::TDevice {
  std::unique_ptr<snd_pcm_t, TPcmClose> Pcm;
  ESampleFormat Format = ESampleFormat::S16_LE;
  int Channels = 0; // capture channels of the card's frames
  unsigned RateHz = 0;
  snd_pcm_uframes_t PeriodFrames = 0; // frames asked of one read
  snd_pcm_uframes_t BufferFrames = 0;
  std::vector<unsigned char> Raw;        // one read of device frames
  std::vector<float> Picked;             // the same frames as 4 interleaved floats in reader order
  std::unique_ptr<TResampler> Resampler; // null when the card runs at the output rate
  std::vector<pollfd> Fds;               // the PCM's descriptors, then the stop event
  unsigned PcmFds = 0;
  std::string SetupLine; // what was set up, in words
};

TAlsaArray::TAlsaArray(TAlsaOptions options) : Options_(std::move(options)), Store_(kAlsaBlocksCount) {}

TAlsaArray::~TAlsaArray() { Stop(); }

void TAlsaArray::Say(const std::string &line) const {
  if (!Quiet_) {
    PrintLine(line);
  }
}

// ---- reads --------------------------------------------------------------------------------------------------------

void TAlsaArray::ReadAllCH(std::vector<double> &ch0, std::vector<double> &ch1, std::vector<double> &ch2,
                           std::vector<double> &ch3, int index) {
  Store_.ReadAll(ch0, ch1, ch2, ch3, index);
}

bool TAlsaArray::NonBlockReadAllCH(std::vector<double> &ch0, std::vector<double> &ch1, std::vector<double> &ch2,
                                   std::vector<double> &ch3, int index) {
  return Store_.NonBlockReadAll(ch0, ch1, ch2, ch3, index);
}

void TAlsaArray::ReadSelectedSignalsBS400(std::vector<double> &v, int index, int channel) {
  Store_.ReadChannel(v, index, channel);
}

// ---- set-up -------------------------------------------------------------------------------------------------------

bool TAlsaArray::Start() {
  if (Thread_.joinable() || Store_.Stopped()) {
    std::fputs("alsa source already started or stopped\n", stderr);
    return false;
  }
  Refusal_.clear();
  Setup_.clear();
  const std::string head = "alsa " + Options_.Device + ": ";
  if (const std::string problem = OptionsProblem(Options_); !problem.empty()) {
    Refusal_ = head + problem;
    return false;
  }
  CatchAlsaMessages();
  TakeAlsaMessage();
  snd_pcm_t *raw = nullptr;
  const int err = snd_pcm_open(&raw, Options_.Device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) {
    Say(head + "cannot open: " + snd_strerror(err) + TakeAlsaMessage());
    return false;
  }
  auto device = std::make_unique<TDevice>();
  device->Pcm.reset(raw);
  if (!Negotiate(*device)) {
    return false; // the PCM closes here
  }
  StopEvent_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!StopEvent_) {
    Say(head + "cannot make the stop event: " + std::strerror(errno));
    return false;
  }
  device->Fds.back() = pollfd{StopEvent_.Get(), POLLIN, 0};
  const int started = snd_pcm_start(device->Pcm.get());
  if (started < 0) {
    const std::string line = head + "cannot start capture: " + snd_strerror(started) + TakeAlsaMessage();
    if (Transient(started)) {
      Say(line);
    } else {
      Refusal_ = line;
    }
    return false;
  }
  Setup_ = device->SetupLine;
  Device_ = std::move(device);
  // The silence clock starts now: a card that never delivers is as lost as one that stopped.
  LastBlockNs_.store(NowNs(), std::memory_order_relaxed);
  Thread_ = std::thread(&TAlsaArray::CaptureLoop, this);
  Say(Setup_);
  return true;
}

bool TAlsaArray::Negotiate(TDevice &d) {
  snd_pcm_t *pcm = d.Pcm.get();
  const std::string &name = Options_.Device;
  const std::string head = "alsa " + name + ": ";
  const auto fail = [&](int err, const char *what) {
    const std::string line = head + what + ": " + snd_strerror(err) + TakeAlsaMessage();
    if (Transient(err)) {
      Say(line);
    } else {
      Refusal_ = line;
    }
    return false;
  };

  snd_pcm_hw_params_t *rawHw = nullptr;
  if (const int err = snd_pcm_hw_params_malloc(&rawHw); err < 0) {
    return fail(err, "cannot set up capture");
  }
  const std::unique_ptr<snd_pcm_hw_params_t, THwParamsFree> hwHolder(rawHw);
  snd_pcm_hw_params_t *hw = hwHolder.get();
  if (const int err = snd_pcm_hw_params_any(pcm, hw); err < 0) {
    return fail(err, "cannot read its capture settings");
  }
  // The card's own rates rather than alsa-lib's linear-interpolating converter behind plug devices; a device
  // without that converter ignores the request.
  snd_pcm_hw_params_set_rate_resample(pcm, hw, 0);
  if (const int err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED); err < 0) {
    return fail(err, "offers no interleaved capture");
  }

  const auto format =
      ChooseFormat([&](ESampleFormat f) { return snd_pcm_hw_params_test_format(pcm, hw, AlsaFormat(f)) == 0; });
  if (!format) {
    Refusal_ = FormatRefusal(name, OfferedFormats(hw));
    return false;
  }
  if (const int err = snd_pcm_hw_params_set_format(pcm, hw, AlsaFormat(*format)); err < 0) {
    return fail(err, "cannot set the sample format");
  }

  unsigned minChannels = 0;
  unsigned maxChannels = 0;
  snd_pcm_hw_params_get_channels_min(hw, &minChannels);
  snd_pcm_hw_params_get_channels_max(hw, &maxChannels);
  const int highest = *std::max_element(Options_.Channels.begin(), Options_.Channels.end());
  // A card may claim a huge maximum (plug devices say 10000); no array has more channels than --alsa-channels
  // can name.
  const int channels = ChooseChannelCount(
      highest, static_cast<int>(minChannels), static_cast<int>(std::min<unsigned>(maxChannels, kMaxCaptureChannel + 1)),
      [&](int count) { return snd_pcm_hw_params_test_channels(pcm, hw, static_cast<unsigned>(count)) == 0; });
  if (channels == 0) {
    Refusal_ = ChannelsRefusal(name, static_cast<int>(minChannels), static_cast<int>(maxChannels), Options_.Channels);
    return false;
  }
  if (const int err = snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(channels)); err < 0) {
    return fail(err, "cannot set the channel count");
  }

  const int rate = ChooseCaptureRate(Options_.RateHz, Options_.OutputRateHz, [&](int hz) {
    return snd_pcm_hw_params_test_rate(pcm, hw, static_cast<unsigned>(hz), 0) == 0;
  });
  if (rate == 0) {
    Refusal_ = RateRefusal(name, Options_.RateHz, Options_.OutputRateHz, OfferedRates(pcm, hw));
    return false;
  }
  if (const int err = snd_pcm_hw_params_set_rate(pcm, hw, static_cast<unsigned>(rate), 0); err < 0) {
    return fail(err, "cannot set the rate");
  }

  snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(rate / kPeriodsPerSecond), 16);
  int dir = 0;
  if (const int err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir); err < 0) {
    return fail(err, "cannot set the period");
  }
  snd_pcm_uframes_t buffer = period * kBufferPeriods;
  if (const int err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer); err < 0) {
    return fail(err, "cannot set the buffer");
  }
  if (const int err = snd_pcm_hw_params(pcm, hw); err < 0) {
    return fail(err, "cannot apply its capture settings");
  }
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);
  snd_pcm_hw_params_get_buffer_size(hw, &buffer);
  if (period == 0) {
    Refusal_ = head + "reports a period of 0 frames";
    return false;
  }

  snd_pcm_sw_params_t *rawSw = nullptr;
  if (const int err = snd_pcm_sw_params_malloc(&rawSw); err < 0) {
    return fail(err, "cannot set up capture");
  }
  const std::unique_ptr<snd_pcm_sw_params_t, TSwParamsFree> swHolder(rawSw);
  snd_pcm_sw_params_t *sw = swHolder.get();
  int err = snd_pcm_sw_params_current(pcm, sw);
  if (err >= 0) {
    err = snd_pcm_sw_params_set_avail_min(pcm, sw, period); // wake once a period is there
  }
  if (err >= 0) {
    err = snd_pcm_sw_params(pcm, sw);
  }
  if (err < 0) {
    return fail(err, "cannot set its wake-up threshold");
  }

  d.Format = *format;
  d.Channels = channels;
  d.RateHz = static_cast<unsigned>(rate);
  d.PeriodFrames = period;
  d.BufferFrames = buffer;
  d.Raw.assign(static_cast<std::size_t>(snd_pcm_frames_to_bytes(pcm, static_cast<snd_pcm_sframes_t>(period))), 0);
  d.Picked.assign(4 * static_cast<std::size_t>(period), 0.0F);
  if (rate != Options_.OutputRateHz) {
    d.Resampler = std::make_unique<TResampler>(rate, Options_.OutputRateHz, static_cast<std::size_t>(period));
    if (!d.Resampler->Error().empty()) {
      Refusal_ = head + d.Resampler->Error();
      return false;
    }
  }
  const int count = snd_pcm_poll_descriptors_count(pcm);
  if (count <= 0) {
    return fail(count < 0 ? count : -EIO, "has no descriptor to wait on");
  }
  d.PcmFds = static_cast<unsigned>(count);
  d.Fds.assign(d.PcmFds + 1, pollfd{-1, 0, 0});
  if (const int filled = snd_pcm_poll_descriptors(pcm, d.Fds.data(), d.PcmFds); filled < 0) {
    return fail(filled, "has no descriptor to wait on");
  }

  d.SetupLine = head + "channels " + ChannelsText(Options_.Channels) + " of " + std::to_string(channels) + ", " +
                FormatName(*format) + " at " + std::to_string(rate) + " Hz, " +
                (d.Resampler ? "resampled to " + std::to_string(Options_.OutputRateHz) + " Hz, " : std::string()) +
                "period " + std::to_string(period) + " frames (buffer " + std::to_string(buffer) + ")";
  return true;
}

// ---- capture thread -----------------------------------------------------------------------------------------------

void TAlsaArray::CaptureLoop() {
  TDevice &d = *Device_;
  std::int64_t lastReadNs = NowNs();
  while (!Store_.Stopped()) {
    const int ready = ::poll(d.Fds.data(), d.Fds.size(), kCapturePollMs);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      MarkGone(std::string("poll: ") + std::strerror(errno));
      return;
    }
    if (d.Fds.back().revents != 0 || Store_.Stopped()) {
      return; // Stop()
    }
    if (ready == 0) {
      continue; // nothing for a long while: the station judges that from SinceLastBlock
    }
    unsigned short revents = 0;
    const int err = snd_pcm_poll_descriptors_revents(d.Pcm.get(), d.Fds.data(), d.PcmFds, &revents);
    if (err < 0) {
      if (!Recover(err, lastReadNs)) {
        return;
      }
      continue;
    }
    if ((revents & POLLNVAL) != 0) {
      MarkGone("its descriptor was closed");
      return;
    }
    if ((revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
      continue;
    }
    if (!ReadAvailable(lastReadNs)) {
      return;
    }
    if ((revents & (POLLERR | POLLHUP)) != 0 && snd_pcm_state(d.Pcm.get()) == SND_PCM_STATE_RUNNING) {
      // The card signals trouble that reading does not show. Rather than spin on it, rest a period's time (Stop()
      // still ends the rest at once) and look again.
      if (WaitForStop(static_cast<int>(1000 * d.PeriodFrames / d.RateHz) + 1)) {
        return;
      }
    }
  }
}

bool TAlsaArray::ReadAvailable(std::int64_t &lastReadNs) {
  TDevice &d = *Device_;
  // Until the card has nothing more (EAGAIN); a card that delivers faster than this thread reads still lets
  // Stop() in between reads.
  while (!Store_.Stopped()) {
    const snd_pcm_sframes_t got = snd_pcm_readi(d.Pcm.get(), d.Raw.data(), d.PeriodFrames);
    if (got > 0) {
      lastReadNs = NowNs();
      if (!Deliver(static_cast<std::size_t>(got))) {
        return false;
      }
      continue;
    }
    if (got == 0 || got == -EAGAIN) {
      return true;
    }
    if (!Recover(static_cast<long>(got), lastReadNs)) {
      return false;
    }
  }
  return false;
}

bool TAlsaArray::Deliver(std::size_t frames) {
  TDevice &d = *Device_;
  ConvertFrames(d.Raw.data(), frames, d.Channels, d.Format, Options_.Channels, d.Picked.data());
  const auto publish = [this](const float *interleaved, std::size_t count) {
    if (Store_.Push(interleaved, count) > 0) {
      LastBlockNs_.store(NowNs(), std::memory_order_relaxed);
    }
  };
  if (!d.Resampler) {
    publish(d.Picked.data(), frames);
    return true;
  }
  if (!d.Resampler->Process(d.Picked.data(), frames, publish)) {
    MarkGone(d.Resampler->Error());
    return false;
  }
  return true;
}

bool TAlsaArray::Recover(long err, std::int64_t &lastReadNs) {
  snd_pcm_t *pcm = Device_->Pcm.get();
  if (err == -EPIPE) {
    // Overrun: the buffer filled before it was read. What the card captured since the last good read is gone.
    const std::int64_t now = NowNs();
    Overruns_.fetch_add(1, std::memory_order_relaxed);
    LostNs_.fetch_add(now - lastReadNs, std::memory_order_relaxed);
    int e = snd_pcm_prepare(pcm);
    if (e >= 0) {
      e = snd_pcm_start(pcm);
    }
    if (e < 0) {
      MarkGone(snd_strerror(e));
      return false;
    }
    lastReadNs = now;
    return true;
  }
  if (err == -ESTRPIPE) {
    // Suspended (the machine slept): resume, or start afresh where the card cannot resume.
    for (;;) {
      int e = snd_pcm_resume(pcm);
      if (e == -EAGAIN) {
        if (WaitForStop(100)) {
          return false;
        }
        continue;
      }
      if (e < 0) {
        e = snd_pcm_prepare(pcm);
        if (e >= 0) {
          e = snd_pcm_start(pcm);
        }
      }
      if (e < 0) {
        MarkGone(snd_strerror(e));
        return false;
      }
      lastReadNs = NowNs();
      return true;
    }
  }
  MarkGone(snd_strerror(static_cast<int>(err)));
  return false;
}

bool TAlsaArray::WaitForStop(int ms) const {
  pollfd stop{StopEvent_.Get(), POLLIN, 0};
  ::poll(&stop, 1, ms);
  return Store_.Stopped();
}

void TAlsaArray::MarkGone(const std::string &why) {
  GoneText_ = why;
  Gone_.store(true, std::memory_order_release);
}

// ---- supervision --------------------------------------------------------------------------------------------------

void TAlsaArray::Stop() {
  Store_.Stop();
  if (StopEvent_) {
    const std::uint64_t one = 1;
    // A full counter (never reached here) would only mean the capture thread is already woken.
    [[maybe_unused]] const ssize_t n = ::write(StopEvent_.Get(), &one, sizeof(one));
  }
  if (Thread_.joinable()) {
    Thread_.join();
  }
  Device_.reset(); // closes the PCM: the card is free for whoever opens it next
}

std::chrono::nanoseconds TAlsaArray::SinceLastBlock() const {
  return std::chrono::nanoseconds(NowNs() - LastBlockNs_.load(std::memory_order_relaxed));
}

std::string TAlsaArray::LostDetail(std::chrono::nanoseconds quiet) const {
  if (Gone_.load(std::memory_order_acquire)) {
    return "device gone (" + GoneText_ + ")";
  }
  return "no sound for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(quiet).count()) + " s";
}

std::string TAlsaArray::CountersText() const {
  const uint64_t overruns = Overruns();
  std::string text = std::to_string(Store_.Published()) + " blocks, " + std::to_string(overruns) +
                     (overruns == 1 ? " overrun" : " overruns");
  if (overruns > 0) {
    const auto lostMs = LostNs_.load(std::memory_order_relaxed) / 1'000'000;
    text += " (about " + std::to_string(lostMs) + " ms of sound lost)";
  }
  return text;
}

} // namespace alsa_array
