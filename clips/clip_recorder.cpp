#include "clips/clip_recorder.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <pthread.h>

namespace clips {

namespace {

constexpr int kBlockSamples = 400;
constexpr int kChannels = 4;
// Most blocks copied in one pass (about 0.7 s of sound), so results are drained in between.
constexpr long long kBlocksPerPass = 64;
// Blocks kept between the recorder and the oldest block the source still holds: about 0.7 s, more than a batch
// of blocks can arrive during one pass's reads.
constexpr long long kLagMargin = 64;
// Longest sleep of a recorder waiting for a clip's next blocks.
constexpr std::chrono::milliseconds kClipWait{200};
// Results kept for the clips still to be written, at most (about 50 minutes at the shipped cadence).
constexpr std::size_t kHistoryResults = 20000;
// Events waiting for their clip, at most.
constexpr std::size_t kMaxQueuedEvents = 64;

std::int64_t NowUnixNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

short ToSample(double v) {
  // The store holds 16-bit values as doubles; the clamp only guards a source that does not.
  return static_cast<short>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

} // namespace

TClipRecorder::TClipRecorder(TClipOptions options, int sampleRateHz)
    : Options_(std::move(options)), RateHz_(sampleRateHz),
      PrerollBlocks_(std::llround(std::clamp(Options_.PrerollS, 0.0, kMaxPrerollS) * sampleRateHz / kBlockSamples)),
      TailBlocks_(std::llround(kEventTailS * sampleRateHz / kBlockSamples)),
      MaxEventBlocks_(std::llround(kMaxEventS * sampleRateHz / kBlockSamples)),
      ManualMaxS_(std::isfinite(Options_.ManualMaxS) ? std::clamp(Options_.ManualMaxS, 1.0, kMaxManualS) : 60.0),
      ManualKeepBlocks_(std::llround(ManualMaxS_ * sampleRateHz / kBlockSamples)),
      Random_(static_cast<std::uint64_t>(NowUnixNs())) {
  Interleaved_.resize(static_cast<std::size_t>(kBlocksPerPass * kBlockSamples * kChannels));
  for (auto &c : Channel_) {
    c.resize(kBlockSamples);
  }
  RemoveLeftovers(Options_.Dir);
  Thread_ = std::thread(&TClipRecorder::Run, this);
  pthread_setname_np(Thread_.native_handle(), "ormelin-clips"); // found by name in /proc by the CPU benchmark
}

TClipRecorder::~TClipRecorder() {
  Stop_.store(true, std::memory_order_release);
  Wake_.Notify();
  if (Thread_.joinable()) {
    Thread_.join();
  }
}

void TClipRecorder::Attach(TAbstractSamplesSrc *src) {
  if (src == nullptr || src->BlocksPublished() < 0) {
    std::fprintf(stderr, "clips: this sample source cannot place its blocks in time; no clips of it\n");
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(Mutex_);
    Src_ = src;
    DetachRequested_ = false;
  }
  Wake_.Notify();
}

void TClipRecorder::Detach() {
  {
    const std::lock_guard<std::mutex> lock(Mutex_);
    if (Src_ == nullptr) {
      return;
    }
    DetachRequested_ = true;
  }
  Wake_.Notify();
  std::unique_lock<std::mutex> lock(Mutex_);
  Released_.wait(lock, [this] { return Src_ == nullptr; });
}

void TClipRecorder::SetSettings(const TClipSettings &settings) {
  const std::lock_guard<std::mutex> lock(Mutex_);
  Settings_ = settings;
}

double TClipRecorder::LongestPastS(int historyBlocks, int sampleRateHz) {
  if (sampleRateHz <= 0) {
    return 0.0;
  }
  return static_cast<double>(std::max(0LL, historyBlocks - 2 * kLagMargin)) * kBlockSamples / sampleRateHz;
}

TManualRequest TClipRecorder::RequestManual(double seconds) {
  const double s = std::isnan(seconds) ? ManualMaxS_ : std::clamp(seconds, 1.0, ManualMaxS_);
  {
    const std::lock_guard<std::mutex> lock(Mutex_);
    if (Src_ == nullptr || DetachRequested_) {
      return TManualRequest::NoSession;
    }
    if (ManualBusy_) {
      return TManualRequest::Busy;
    }
    ManualBusy_ = true;
    ManualRequestS_ = s;
  }
  Wake_.Notify();
  return TManualRequest::Accepted;
}

TClipCounters TClipRecorder::Counters() const {
  const std::lock_guard<std::mutex> lock(Mutex_);
  TClipCounters c = Counters_;
  c.ResultsDropped = ResultsDropped_.load(std::memory_order_relaxed);
  return c;
}

void TClipRecorder::OnResult(int level, const std::string &message, int lastBlockIndex) {
  const std::uint32_t head = Head_.load(std::memory_order_relaxed);
  const std::uint32_t tail = Tail_.load(std::memory_order_acquire);
  if (head - tail >= kRing) {
    ResultsDropped_.fetch_add(1, std::memory_order_relaxed);
    Wake_.Notify();
    return;
  }
  TResultSlot &slot = Ring_[head % kRing];
  slot.Level = level;
  slot.BlockIndex = lastBlockIndex;
  slot.UnixNs = NowUnixNs();
  slot.Bytes = message.size() <= kMaxMessageBytes ? static_cast<std::uint32_t>(message.size()) : 0;
  std::memcpy(slot.Text.data(), message.data(), slot.Bytes);
  Head_.store(head + 1, std::memory_order_release);
  // The recorder sleeps through quiet times and drains the ring when it is half full; a detection, or any
  // result while it records, wakes it at once.
  if (level >= kDetectedLevel || Recording_.load(std::memory_order_acquire) || head + 1 - tail >= kRing / 2) {
    Wake_.Notify();
  }
}

void TClipRecorder::Run() {
  for (;;) {
    const std::uint32_t seen = Wake_.Prepare();
    const bool stop = Stop_.load(std::memory_order_acquire);
    TAbstractSamplesSrc *src = nullptr;
    bool detach = false;
    {
      const std::lock_guard<std::mutex> lock(Mutex_);
      src = Src_;
      detach = DetachRequested_;
    }
    if (src != nullptr && (detach || stop)) {
      // The session ends: the clip keeps what the source still holds, and the ring's results of this session
      // are not carried into the next one.
      DrainResults(*src);
      TakeManualRequest(*src);
      while (Manual_ != nullptr && CopyBlocks(*src, Manual_)) {
      }
      if (Manual_ != nullptr) {
        FinishClip(Manual_, false);
      }
      if (Clip_ == nullptr) {
        OpenEventClip(*src);
      }
      while (Clip_ != nullptr && CopyBlocks(*src, Clip_)) {
      }
      if (Clip_ != nullptr) {
        FinishClip(Clip_, false);
      }
      History_.clear();
      LastAlertBlock_ = -1;
      Events_.clear();
      InEvent_ = false;
      FirstLow_ = -1;
      LastLevel_ = 0;
      {
        const std::lock_guard<std::mutex> lock(Mutex_);
        Src_ = nullptr;
        DetachRequested_ = false;
      }
      Released_.notify_all();
      continue;
    }
    if (stop) {
      return;
    }
    if (src == nullptr) {
      Wake_.Wait(seen);
      continue;
    }
    DrainResults(*src);
    TakeManualRequest(*src);
    if (Manual_ != nullptr) {
      // Its sound is all in the store already and the oldest of it is the next to go: written at disk speed before
      // the clip in progress takes its next blocks (they stay in the store meanwhile).
      if (!CopyBlocks(*src, Manual_)) {
        Wake_.WaitFor(seen, kClipWait);
      }
      continue;
    }
    if (Clip_ == nullptr) {
      OpenEventClip(*src);
    }
    if (Clip_ != nullptr) {
      if (CopyBlocks(*src, Clip_)) {
        continue;
      }
      // Waiting for the sound to arrive. While a clip is written the engine wakes the recorder with every result
      // (about seven a second, each after the blocks it was made from); the time limit only covers a stream that
      // paused.
      Wake_.WaitFor(seen, kClipWait);
      continue;
    }
    MaybeSiteClip(*src);
    if (Clip_ != nullptr) {
      continue;
    }
    if (Options_.SiteEveryMin > 0.0 && NextSiteNs_ > 0) {
      Wake_.WaitFor(seen, std::chrono::nanoseconds(std::max<std::int64_t>(NextSiteNs_ - NowUnixNs(), 1'000'000)));
    } else {
      Wake_.Wait(seen);
    }
  }
}

long long TClipRecorder::BlockOfIndex(TAbstractSamplesSrc &src, int index) const {
  const long long published = src.BlocksPublished();
  const long long n = src.BlocksCount();
  if (index < 0 || published <= 0 || n <= 0) {
    return std::max(0LL, published - 1);
  }
  // The latest block number that sits at ring index `index`.
  const long long last = published - 1;
  return last - (((last - index) % n) + n) % n;
}

std::int64_t TClipRecorder::UnixNsOfBlock(long long block) const {
  return AnchorUnixNs_ -
         static_cast<std::int64_t>(static_cast<double>(AnchorBlock_ - block) * kBlockSamples * 1e9 / RateHz_);
}

void TClipRecorder::DrainResults(TAbstractSamplesSrc &src) {
  AnchorBlock_ = src.BlocksPublished();
  AnchorUnixNs_ = NowUnixNs();
  std::uint32_t tail = Tail_.load(std::memory_order_relaxed);
  const std::uint32_t head = Head_.load(std::memory_order_acquire);
  while (tail != head) {
    const TResultSlot &slot = Ring_[tail % kRing];
    TResult r;
    r.Level = slot.Level;
    r.Block = BlockOfIndex(src, slot.BlockIndex);
    r.UnixNs = slot.UnixNs;
    r.Text.assign(slot.Text.data(), slot.Bytes);
    ++tail;
    Tail_.store(tail, std::memory_order_release);
    TrackEvent(r);
    LastLevel_ = r.Level;
    if (r.Level != 0) {
      LastAlertBlock_ = r.Block;
    }
    History_.push_back(std::move(r));
  }
  TrimHistory();
}

void TClipRecorder::TrackEvent(const TResult &r) {
  if (InEvent_) {
    TEvent &e = Events_.back();
    if (r.Level >= kDetectedLevel) {
      FirstLow_ = -1;
    } else {
      if (FirstLow_ < 0) {
        FirstLow_ = r.Block;
      }
      if (r.Block - FirstLow_ >= TailBlocks_) {
        e.End = FirstLow_ + TailBlocks_;
        InEvent_ = false;
        return;
      }
    }
    if (r.Block >= e.Rise + MaxEventBlocks_) {
      // Too long for one clip: this one ends here and the next goes on from the same block.
      e.End = e.Rise + MaxEventBlocks_;
      e.Cut = true;
      TEvent next;
      next.Rise = e.End;
      next.Continuation = true;
      next.AlertUnixNs = r.UnixNs;
      Events_.push_back(next);
    }
    return;
  }
  if (r.Level >= kDetectedLevel && !Paused()) {
    if (Events_.size() >= kMaxQueuedEvents) {
      const std::lock_guard<std::mutex> lock(Mutex_);
      ++Counters_.Dropped; // the disk is far behind the events: this one is not kept
      return;
    }
    TEvent e;
    e.Rise = r.Block;
    e.AlertUnixNs = r.UnixNs;
    Events_.push_back(e);
    InEvent_ = true;
    FirstLow_ = -1;
  }
}

void TClipRecorder::TrimHistory() {
  if (History_.empty()) {
    return;
  }
  // A manual clip may ask for the results of its whole span once it is requested, so that much is always kept.
  long long keep_from = History_.back().Block - std::max(PrerollBlocks_, ManualKeepBlocks_) - kLagMargin;
  if (!Events_.empty()) {
    const TEvent &e = Events_.front();
    keep_from = std::min(keep_from, e.Continuation ? e.Rise : e.Rise - PrerollBlocks_);
  }
  if (Clip_ != nullptr) {
    keep_from = std::min(keep_from, Clip_->StartBlock);
  }
  if (Manual_ != nullptr) {
    keep_from = std::min(keep_from, Manual_->StartBlock);
  }
  while (!History_.empty() && (History_.front().Block < keep_from || History_.size() > kHistoryResults)) {
    History_.pop_front();
  }
}

std::unique_ptr<TClipRecorder::TOpenClip> TClipRecorder::OpenClip(TAbstractSamplesSrc &src, TClipKind kind,
                                                                  long long startBlock, long long endBlock) {
  const long long published = src.BlocksPublished();
  // Two margins from the store's edge: one for the blocks that arrive while the first pass reads, one that CopyBlocks
  // keeps as its own limit.
  const long long oldest = published - src.ReadableHistoryBlocks() + 2 * kLagMargin;
  auto clip = std::make_unique<TOpenClip>();
  clip->Kind = kind;
  clip->StartBlock = std::max({startBlock, oldest, 0LL});
  clip->NextBlock = clip->StartBlock;
  clip->EndBlock = endBlock;
  clip->StartUnixNs = UnixNsOfBlock(clip->StartBlock);
  clip->Stem = ClipStem(kind, clip->StartUnixNs);
  for (int k = 2; std::filesystem::exists(Options_.Dir + "/" + clip->Stem + ".flac"); ++k) {
    clip->Stem = ClipStem(kind, clip->StartUnixNs) + "-" + std::to_string(k);
  }
  {
    const std::lock_guard<std::mutex> lock(Mutex_);
    clip->Settings = Settings_;
  }
  if (std::string why = clip->Flac.Open(Options_.Dir, clip->Stem, kChannels, RateHz_); !why.empty()) {
    Fail(why);
    return nullptr;
  }
  Recording_.store(true, std::memory_order_release);
  return clip;
}

void TClipRecorder::OpenEventClip(TAbstractSamplesSrc &src) {
  while (!Events_.empty() && Clip_ == nullptr) {
    const TEvent &e = Events_.front();
    Clip_ = OpenClip(src, TClipKind::Detection, e.Continuation ? e.Rise : e.Rise - PrerollBlocks_, e.End);
    if (Clip_ != nullptr) {
      Clip_->AlertUnixNs = e.AlertUnixNs;
      Clip_->Complete = !e.Cut;
      Clip_->IsEvent = true;
      return;
    }
    Events_.pop_front();
    const std::lock_guard<std::mutex> lock(Mutex_);
    ++Counters_.Dropped;
  }
}

void TClipRecorder::TakeManualRequest(TAbstractSamplesSrc &src) {
  double seconds = 0.0;
  {
    const std::lock_guard<std::mutex> lock(Mutex_);
    seconds = ManualRequestS_;
    ManualRequestS_ = 0.0;
  }
  if (seconds <= 0.0) {
    return;
  }
  const long long end = src.BlocksPublished();
  const long long start = end - std::max(1LL, std::llround(seconds * RateHz_ / kBlockSamples));
  if (end - std::max({start, end - src.ReadableHistoryBlocks() + 2 * kLagMargin, 0LL}) <= 0) {
    std::printf("manual clip not written: no sound from the array yet\n");
    EndManual();
    return;
  }
  Manual_ = OpenClip(src, TClipKind::Manual, start, end);
  if (Manual_ == nullptr) {
    std::printf("manual clip not written: its file cannot be made in %s\n", Options_.Dir.c_str());
    EndManual();
    const std::lock_guard<std::mutex> lock(Mutex_);
    ++Counters_.Dropped;
    return;
  }
  // Incomplete when the source no longer held all that was asked for.
  Manual_->Complete = Manual_->StartBlock == start;
}

void TClipRecorder::EndManual() {
  const std::lock_guard<std::mutex> lock(Mutex_);
  ManualBusy_ = false;
}

bool TClipRecorder::CopyBlocks(TAbstractSamplesSrc &src, std::unique_ptr<TOpenClip> &clip) {
  TOpenClip &c = *clip;
  if (c.IsEvent && c.EndBlock < 0 && Events_.front().End >= 0) {
    c.EndBlock = Events_.front().End;
    c.Complete = !Events_.front().Cut;
  }
  const long long published = src.BlocksPublished();
  const long long limit = c.EndBlock >= 0 ? std::min(c.EndBlock, published) : published;
  if (c.NextBlock >= limit) {
    if (c.EndBlock >= 0 && c.NextBlock >= c.EndBlock) {
      FinishClip(clip, c.Complete);
      return true;
    }
    return false;
  }
  const long long history = src.ReadableHistoryBlocks();
  if (published - c.NextBlock >= history - kLagMargin) {
    DropClip(clip, "fell " +
                       std::to_string(
                           static_cast<int>(static_cast<double>(published - c.NextBlock) * kBlockSamples / RateHz_)) +
                       " s behind the array");
    return true;
  }
  const long long n = std::min(limit - c.NextBlock, kBlocksPerPass);
  const int ring = src.BlocksCount();
  for (long long b = 0; b < n; ++b) {
    const int index = static_cast<int>((c.NextBlock + b) % ring);
    if (!src.NonBlockReadAllCH(Channel_[0], Channel_[1], Channel_[2], Channel_[3], index)) {
      return false;
    }
    short *out = Interleaved_.data() + b * kBlockSamples * kChannels;
    for (int i = 0; i < kBlockSamples; ++i) {
      for (int k = 0; k < kChannels; ++k) {
        out[i * kChannels + k] = ToSample(Channel_[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)]);
      }
    }
  }
  // Read first, judged after: blocks the writer may have reused while they were read are not kept.
  if (src.BlocksPublished() - c.NextBlock >= history - kLagMargin) {
    DropClip(clip, "fell behind the array while reading");
    return true;
  }
  if (std::string why = c.Flac.Write(Interleaved_.data(), n * kBlockSamples); !why.empty()) {
    Fail(why);
    DropClip(clip, c.Kind == TClipKind::Manual ? "could not write it (" + why + ")" : std::string());
    return true;
  }
  c.NextBlock += n;
  return true;
}

void TClipRecorder::FinishClip(std::unique_ptr<TOpenClip> &clip, bool complete) {
  TOpenClip &c = *clip;
  c.Complete = c.Complete && complete;
  if (c.EndBlock < 0 || c.EndBlock > c.NextBlock) {
    c.EndBlock = c.NextBlock; // stopped early: the clip ends where its sound does
  }
  for (const TResult &r : History_) {
    if (r.Block >= c.StartBlock && r.Block < c.EndBlock) {
      c.Results.push_back(r);
    }
  }
  // The clip's end on the wall clock, placed from the newest anchor (taken moments ago); never before the end its
  // sound alone gives, so a source read faster than real time keeps the plain span.
  c.EndUnixNs =
      std::max(c.StartUnixNs + static_cast<std::int64_t>(static_cast<double>(c.Flac.Frames()) * 1e9 / RateHz_),
               UnixNsOfBlock(c.EndBlock));
  std::string why = c.Flac.Commit();
  if (why.empty()) {
    why = WriteFileAtomically(Options_.Dir, c.Stem + ".json", SidecarText(c));
    if (!why.empty()) {
      std::remove((Options_.Dir + "/" + c.Stem + ".flac").c_str());
    }
  }
  const TClipKind kind = c.Kind;
  const bool isEvent = c.IsEvent;
  const std::string stem = c.Stem;
  const double seconds = static_cast<double>(c.Flac.Frames()) / RateHz_;
  clip.reset();
  Recording_.store(Clip_ != nullptr || Manual_ != nullptr, std::memory_order_release);
  if (isEvent) {
    Events_.pop_front();
  }
  TrimHistory();
  if (kind == TClipKind::Manual) {
    if (why.empty()) {
      std::printf("manual clip %s: %.1f s\n", stem.c_str(), seconds);
    } else {
      std::printf("manual clip %s not written: %s\n", stem.c_str(), why.c_str());
    }
    EndManual();
  }
  if (!why.empty()) {
    Fail(why);
    const std::lock_guard<std::mutex> lock(Mutex_);
    ++Counters_.Dropped;
    return;
  }
  const int removed = EnforceQuota(Options_.Dir, Options_.MaxBytes);
  {
    const std::lock_guard<std::mutex> lock(Mutex_);
    ++Counters_.Written;
    Counters_.SiteWritten += kind == TClipKind::Site ? 1 : 0;
    Counters_.ManualWritten += kind == TClipKind::Manual ? 1 : 0;
    Counters_.QuotaRemoved += static_cast<std::uint64_t>(removed);
  }
  if (SaidPaused_) {
    std::fprintf(stderr, "clips: writing to %s again\n", Options_.Dir.c_str());
    SaidPaused_ = false;
  }
}

void TClipRecorder::DropClip(std::unique_ptr<TOpenClip> &clip, const std::string &why) {
  const bool manual = clip->Kind == TClipKind::Manual;
  if (!why.empty()) {
    std::fprintf(stderr, "clips: recorder %s; clip %s dropped\n", why.c_str(), clip->Stem.c_str());
  }
  if (manual) {
    std::printf("manual clip %s not written: %s\n", clip->Stem.c_str(),
                why.empty() ? "the clip directory cannot be written" : why.c_str());
  }
  const bool isEvent = clip->IsEvent;
  clip.reset(); // the writer removes its temporary file
  Recording_.store(Clip_ != nullptr || Manual_ != nullptr, std::memory_order_release);
  if (isEvent) {
    Events_.pop_front();
  }
  if (manual) {
    EndManual();
  }
  const std::lock_guard<std::mutex> lock(Mutex_);
  ++Counters_.Dropped;
}

bool TClipRecorder::Paused() const { return PausedUntilNs_ > NowUnixNs(); }

void TClipRecorder::Fail(const std::string &why) {
  PausedUntilNs_ = NowUnixNs() + static_cast<std::int64_t>(kPauseAfterFailureS * 1e9);
  if (!SaidPaused_) {
    std::fprintf(stderr, "clips: cannot write %s; recording paused\n", why.c_str());
    SaidPaused_ = true;
  }
}

void TClipRecorder::MaybeSiteClip(TAbstractSamplesSrc &src) {
  if (Options_.SiteEveryMin <= 0.0) {
    return;
  }
  const auto period = static_cast<std::int64_t>(Options_.SiteEveryMin * 60e9);
  const std::int64_t now = NowUnixNs();
  if (NextSiteNs_ == 0) {
    PeriodStartNs_ = now;
    NextSiteNs_ = now + std::uniform_int_distribution<std::int64_t>(0, period - 1)(Random_);
    return;
  }
  if (now < NextSiteNs_) {
    return;
  }
  PeriodStartNs_ = std::max(PeriodStartNs_ + period, now - period / 2);
  NextSiteNs_ = PeriodStartNs_ + std::uniform_int_distribution<std::int64_t>(0, period - 1)(Random_);
  const long long published = src.BlocksPublished();
  const long long blocks = std::llround(kSiteClipS * RateHz_ / kBlockSamples);
  if (Paused() || LastLevel_ != 0 || InEvent_ || !Events_.empty() || published < blocks) {
    return; // not a quiet moment (or not enough sound yet): this period has no site clip
  }
  if (LastAlertBlock_ >= published - blocks - kLagMargin) {
    return; // some alert within the clip's span
  }
  Clip_ = OpenClip(src, TClipKind::Site, published - blocks, published);
}

std::string TClipRecorder::SidecarText(const TOpenClip &c) const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  const double block_s = static_cast<double>(kBlockSamples) / RateHz_;
  w.StartObject();
  w.Key("format");
  w.String("ormelin-clip");
  w.Key("version");
  w.Int(1);
  w.Key("kind");
  w.String(ClipKindName(c.Kind));
  w.Key("audio");
  w.String((c.Stem + ".flac").c_str());
  w.Key("sample_rate");
  w.Int(RateHz_);
  w.Key("channels");
  w.Int(kChannels);
  w.Key("frames");
  w.Int64(c.Flac.Frames());
  w.Key("start");
  w.String(IsoUtc(c.StartUnixNs).c_str());
  w.Key("end");
  w.String(IsoUtc(c.EndUnixNs).c_str());
  w.Key("preroll_s");
  w.Double(c.Kind == TClipKind::Detection ? static_cast<double>(PrerollBlocks_) * block_s : 0.0);
  if (c.Kind == TClipKind::Detection && c.AlertUnixNs != 0) {
    w.Key("alert_start");
    w.String(IsoUtc(c.AlertUnixNs).c_str());
  }
  w.Key("station");
  w.StartObject();
  w.Key("program");
  w.String(c.Settings.Program.c_str());
  w.Key("version");
  w.String(c.Settings.Version.c_str());
  w.EndObject();
  w.Key("settings");
  w.StartObject();
  w.Key("dir");
  w.String(c.Settings.Dir.c_str());
  w.Key("classifier");
  w.String(c.Settings.Classifier.c_str());
  w.Key("training");
  w.String(c.Settings.Training.c_str());
  if (!c.Settings.Trees.empty()) {
    w.Key("trees");
    w.String(c.Settings.Trees.c_str());
  }
  w.Key("border");
  w.Double(c.Settings.Border);
  w.EndObject();
  w.Key("results");
  w.StartArray();
  for (const TResult &r : c.Results) {
    if (r.Text.empty()) {
      continue;
    }
    w.StartObject();
    w.Key("t");
    w.String(IsoUtc(r.UnixNs).c_str());
    w.Key("offset_s");
    // The result covers the sound up to the end of its block.
    w.Double(std::round(static_cast<double>(r.Block + 1 - c.StartBlock) * block_s * 1000.0) / 1000.0);
    w.Key("message");
    w.RawValue(r.Text.data(), r.Text.size(), rapidjson::kObjectType);
    w.EndObject();
  }
  w.EndArray();
  w.Key("complete");
  w.Bool(c.Complete);
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

} // namespace clips
