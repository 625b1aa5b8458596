/*
 * Implements the sender: the constructor draws one SSRC per array channel from the seed and sizes
 * the buffers, Open binds one UDP socket per array channel to a port the kernel chooses, and Start
 * launches Run on its own thread. Each block, Run waits for the block's deadline on the
 * speed-scaled clock, publishes the block index, drains the commands the RTSP thread queued into
 * targets_, renders and converts kSamplesPerPacket samples per channel, records them, and hands
 * each target its channel's payload with the configured faults applied. Stop sets the flag and
 * joins; Done and Failure report how the run ended.
 */
#include "tools/array_sim/streamer.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

namespace array_sim {

TRtpStreamer::TRtpStreamer(TSceneMix scene, TSettings settings, sim::TWavWriter record, const TEventLog *log)
    : scene_(std::move(scene)), settings_(std::move(settings)), record_(std::move(record)), log_(log),
      rateHz_(scene_.SampleRateHz()) {
  // Stream 400 of the seed, one draw per array channel, so the SSRCs follow from --seed.
  sim::TRandom rng(settings_.seed, 400);
  for (auto &s : ssrc_) {
    s = static_cast<std::uint32_t>(rng.NextU64());
  }
  // Reserved and sized once, so the sender thread does not grow these buffers per block;
  // interleaved_ holds kSamplesPerPacket frames of four samples.
  for (auto &r : rendered_) {
    r.reserve(kSamplesPerPacket);
  }
  interleaved_.resize(4 * kSamplesPerPacket);
}

TRtpStreamer::~TRtpStreamer() { Stop(); }

bool TRtpStreamer::Open(std::string &error) {
  for (std::size_t c = 0; c < 4; ++c) {
    TFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
      error = std::string("cannot create an RTP socket: ") + std::strerror(errno);
      return false;
    }
    // Port 0 lets the kernel pick a free port; getsockname then reads the one it picked, which
    // ServerPort reports.
    sockaddr_in addr{};
    if (!MakeAddress(settings_.sendAddress, 0, addr) ||
        ::bind(fd.Get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
      error = "cannot bind an RTP socket to " + settings_.sendAddress + ": " + std::strerror(errno);
      return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr *>(&addr), &len);
    ports_[c] = ntohs(addr.sin_port);
    const int sendBuffer = 1 << 20; // bursts at high --speed
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    sockets_[c] = std::move(fd);
  }
  return true;
}

void TRtpStreamer::Start() {
  // Cleared before the thread starts, so an earlier Stop does not end the new thread at once.
  stop_.store(false, std::memory_order_relaxed);
  thread_ = std::thread([this] { Run(); });
}

void TRtpStreamer::Stop() {
  // Run polls this flag at least every 50 ms while waiting and once per block; join then waits for
  // the loop to leave.
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string TRtpStreamer::Failure() const {
  const std::lock_guard lock(failureMutex_);
  return failure_;
}

void TRtpStreamer::Fail(const std::string &why) {
  {
    const std::lock_guard lock(failureMutex_);
    failure_ = why;
  }
  // Stored after the reason, so a caller that sees Done() true can read it from Failure().
  done_.store(true, std::memory_order_release);
}

std::int64_t TRtpStreamer::Play(std::uint64_t session, int channel, const sockaddr_in &dest, std::uint16_t firstSeq) {
  // The block in progress may have taken its commands already: start with the next one, so the first block
  // announced is exactly the first block sent.
  const std::int64_t first = currentBlock_.load(std::memory_order_acquire) + 1;
  // With currentBlock_ at its initial -1 the first Play returns block 0; while block 7 is in
  // progress it returns 8.
  TCommand c;
  c.kind = ECommand::Play;
  c.session = session;
  c.channel = channel;
  c.dest = dest;
  c.firstBlock = first;
  c.firstSeq = firstSeq;
  // The lock covers only the push; the command was filled outside it.
  const std::lock_guard lock(commandsMutex_);
  commands_.push_back(c);
  return first;
}

void TRtpStreamer::Pause(std::uint64_t session) {
  TCommand c;
  c.kind = ECommand::Pause;
  c.session = session;
  const std::lock_guard lock(commandsMutex_);
  commands_.push_back(c);
}

void TRtpStreamer::Remove(std::uint64_t session) {
  TCommand c;
  c.kind = ECommand::Remove;
  c.session = session;
  const std::lock_guard lock(commandsMutex_);
  commands_.push_back(c);
}

void TRtpStreamer::ApplyCommands() {
  // The queue is swapped out under the lock, so the RTSP thread waits only for the swap, and the
  // commands apply in the order they were queued.
  std::vector<TCommand> pending;
  {
    const std::lock_guard lock(commandsMutex_);
    pending.swap(commands_);
  }
  for (const TCommand &c : pending) {
    // Sessions are looked up by id; Play adds a target only when none exists, so each session has
    // at most one.
    auto it = std::find_if(targets_.begin(), targets_.end(), [&](const TTarget &t) { return t.session == c.session; });
    switch (c.kind) {
    case ECommand::Play:
      if (it == targets_.end()) {
        TTarget t;
        t.session = c.session;
        t.seq = c.firstSeq;
        // Stream 1000 plus the count of targets ever created: a session removed and played again
        // draws a fresh fault stream.
        t.faults = sim::TRandom(settings_.seed, 1000 + targetCount_++);
        targets_.push_back(t);
        it = targets_.end() - 1;
      }
      // A Play on an existing session (a resume) keeps its sequence number, fault generator and
      // startedBlock, and only updates channel, destination and first block.
      it->channel = c.channel;
      it->dest = c.dest;
      it->firstBlock = c.firstBlock;
      it->playing = true;
      break;
    // Pause drops a held datagram without sending it; its sequence number shows up as a gap.
    case ECommand::Pause:
      if (it != targets_.end()) {
        it->playing = false;
        it->holding = false;
      }
      break;
    // Each command looks its target up afresh, so erasing here leaves no stale iterator for later
    // commands.
    case ECommand::Remove:
      if (it != targets_.end()) {
        targets_.erase(it);
      }
      break;
    }
  }
}

void TRtpStreamer::RenderBlock() {
  scene_.Render(kSamplesPerPacket, rendered_);
  // A value beyond 32767.5 or below -32768.5 is counted as clipped, being where rounding would
  // leave the int16 range.
  std::int64_t clipped = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t i = 0; i < kSamplesPerPacket; ++i) {
      const double v = rendered_[k][i];
      clipped += (v > 32767.5 || v < -32768.5) ? 1 : 0;
      samples_[k][i] = sim::ToInt16(v);
      // Interleaved as the recording's frames: reader channels 0..3 of sample i side by side.
      interleaved_[4 * i + k] = samples_[k][i];
    }
  }
  // Reader channel k is array channel 4, 1, 2, 3: array channel c sends reader channel c mod 4.
  for (std::size_t c = 1; c <= 4; ++c) {
    // E.g. c = 4 sends samples_[0] and c = 1 sends samples_[1]; payload_ is indexed by array
    // channel minus one.
    WriteBigEndianSamples(payload_[c - 1].data(), samples_[c % 4].data(), kSamplesPerPacket);
  }
  // Warns once per run: only while the running total is still zero, before this block's count is
  // added to it.
  if (clipped > 0 && clipped_.load(std::memory_order_relaxed) == 0 && log_ != nullptr) {
    log_->Print("warning: the sound clips at 16 bits (lower --level or raise --snr/--sbr)");
  }
  clipped_.fetch_add(clipped, std::memory_order_relaxed);
}

void TRtpStreamer::SendDatagram(const TTarget &t, const std::uint8_t *data, std::size_t length) {
  // The socket of the target's array channel; MSG_DONTWAIT keeps a full send buffer from stalling
  // the block clock.
  const auto sent = ::sendto(sockets_[static_cast<std::size_t>(t.channel - 1)].Get(), data, length, MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr *>(&t.dest), sizeof t.dest);
  // A full buffer or a receiver that went away costs this datagram only; UDP makes no promise either way.
  if (sent == static_cast<ssize_t>(length)) {
    datagrams_.fetch_add(1, std::memory_order_relaxed);
  }
}

void TRtpStreamer::SendBlock(TTarget &t) {
  // Nothing before the block Play announced, so the first datagram of a session carries that
  // block's timestamp.
  if (!t.playing || block_ < t.firstBlock) {
    return;
  }
  // Set at the first datagram and kept across pause and resume, so stall windows count from the
  // session's first send.
  if (t.startedBlock < 0) {
    t.startedBlock = block_;
  }
  std::array<std::uint8_t, kPacketBytes> packet{};
  // The sequence number advances even when the datagram is then lost or stalled; the timestamp is
  // block index times kSamplesPerPacket, e.g. block 10 with 400 samples gives 4000 on every
  // channel.
  WriteRtpHeader(packet.data(), t.seq++, static_cast<std::uint32_t>(block_ * kSamplesPerPacket), Ssrc(t.channel));
  const auto &payload = payload_[static_cast<std::size_t>(t.channel - 1)];
  std::copy(payload.begin(), payload.end(), packet.begin() + kRtpHeaderBytes);

  // E.g. at 16000 Hz and 400 samples per block there are 40 blocks per second, so 60 blocks after
  // startedBlock is 1.5 s, inside a stall with afterS 1 and seconds 1 (1 <= 1.5 < 2).
  const double blocksPerSecond = rateHz_ / static_cast<double>(kSamplesPerPacket);
  bool stalled = false;
  for (const TStall &s : settings_.faults.stalls) {
    const double since = static_cast<double>(block_ - t.startedBlock) / blocksPerSecond;
    stalled = stalled || (s.channel == t.channel && since >= s.afterS && since < s.afterS + s.seconds);
  }
  // Logged only when the state changes, once on entering and once on leaving a stall.
  if (stalled != t.stalled && log_ != nullptr) {
    std::ostringstream line;
    line << "session " << std::hex << t.session << std::dec << ": channel " << t.channel
         << (stalled ? " stalls" : " resumes") << " at block " << block_;
    log_->Print(line.str());
  }
  t.stalled = stalled;
  const TFaults &f = settings_.faults;
  // While stalled the loss draw is skipped by ||, so the fault generator makes no draws in stalled
  // blocks.
  if (stalled || t.faults.Chance(f.loss)) {
    return; // the sequence number is spent: the receiver sees a gap
  }
  std::size_t length = kPacketBytes;
  if (t.faults.Chance(f.truncate)) {
    // With Uniform in [0, 1) the length lies in 1 .. kPacketBytes - 1, so a truncated datagram is
    // always shorter than a whole one.
    length = 1 + static_cast<std::size_t>(t.faults.Uniform() * (kPacketBytes - 1));
  }
  // The duplicate draw is made even when the datagram is then held back; a held datagram goes out
  // once.
  const int copies = t.faults.Chance(f.dup) ? 2 : 1;
  // Only one datagram is held at a time; it goes out right after the next datagram that is sent,
  // which swaps their order on the wire.
  if (!t.holding && t.faults.Chance(f.reorder)) {
    std::copy(packet.begin(), packet.end(), t.held.begin());
    t.heldLength = length;
    t.holding = true;
    return;
  }
  for (int i = 0; i < copies; ++i) {
    SendDatagram(t, packet.data(), length);
  }
  // The held datagram follows the current one and its copy; if following blocks are lost or
  // stalled it stays held until one is sent.
  if (t.holding) {
    SendDatagram(t, t.held.data(), t.heldLength);
    t.holding = false;
  }
}

void TRtpStreamer::Run() {
  using Clock = std::chrono::steady_clock;
  // Wall-clock length of one block, e.g. 400 / 16000 / 2 = 12.5 ms at --speed 2.
  const double blockSeconds = static_cast<double>(kSamplesPerPacket) / rateHz_ / settings_.speed;
  const auto blockDuration = std::chrono::duration<double>(blockSeconds);
  // Blocks for --seconds, rounded up: 1 s at 16000 Hz with 400 samples per block is 40 blocks,
  // 1.01 s is 41; -1 means no limit.
  const std::int64_t limit =
      settings_.seconds > 0.0
          ? static_cast<std::int64_t>(std::ceil(settings_.seconds * rateHz_ / static_cast<double>(kSamplesPerPacket)))
          : -1;
  auto start = Clock::now();
  while (!stop_.load(std::memory_order_relaxed)) {
    // Deadlines are measured from start rather than from the previous block, so sleep jitter does
    // not accumulate.
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(blockDuration * static_cast<double>(block_));
    auto now = Clock::now();
    while (now < deadline && !stop_.load(std::memory_order_relaxed)) {
      // Sleeps in slices of at most 50 ms, so Stop is seen within about that even at a low
      // --speed.
      std::this_thread::sleep_until(std::min(deadline, now + std::chrono::milliseconds(50)));
      now = Clock::now();
    }
    if (stop_.load(std::memory_order_relaxed)) {
      break;
    }
    // Lateness up to a second is caught up by sending blocks back to back; beyond it, start moves
    // forward by the lateness, shifting every later deadline.
    if (now - deadline > std::chrono::seconds(1)) {
      // Suspended or starved: carry on from now rather than bursting a second of datagrams.
      start += now - deadline;
      if (log_ != nullptr) {
        log_->Print("sender fell behind by " + std::to_string(std::chrono::duration<double>(now - deadline).count()) +
                    " s; the clock skips ahead");
      }
    }
    // Published before the drain: a Play reading block b and queued after this drain names b + 1,
    // which the next drain applies in time, and one queued before it is skipped in block b by the
    // firstBlock check.
    currentBlock_.store(block_, std::memory_order_release);
    ApplyCommands();
    RenderBlock();
    // The recording gets every block, whether or not any session is playing; a write failure ends
    // the loop through Fail.
    if (record_.IsOpen() && !record_.Write(interleaved_.data(), kSamplesPerPacket)) {
      Fail("cannot write the recording (disk full?)");
      break;
    }
    for (TTarget &t : targets_) {
      SendBlock(t);
    }
    // blocks_ counts blocks completed, including the one that reaches the limit.
    ++block_;
    blocks_.store(block_, std::memory_order_relaxed);
    if (limit >= 0 && block_ >= limit) {
      done_.store(true, std::memory_order_release);
      break;
    }
  }
  // Closed on every way out of the loop: Stop, the limit or a failure.
  record_.Close();
}

} // namespace array_sim
