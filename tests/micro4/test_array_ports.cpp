// The array client on its fixed client ports 33712 .. 33718: the whole Start() against a fake array, and the receive
// path fed by an independent RTP sender (GStreamer).

#include "fake_rtsp_server.h"
#include "micro4/microphone.h"
#include "micro4_test_support.h"

#include <sndfile.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// Declared here so that RunProgram can pass the test's own environment, PATH included, to the
// program that posix_spawnp starts.
extern char **environ;

namespace {

using micro4::TMicrophone;
using namespace micro4::test;

// Counts overlapping matches too, because each search restarts one character after the previous
// match: "aaa" holds "aa" twice. An empty piece matches at every position from 0 to text.size(),
// so it counts text.size() + 1.
int CountOf(const std::string &text, const std::string &piece) {
  int n = 0;
  for (auto pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1)) {
    ++n;
  }
  return n;
}

// Start() prints its progress, so stdout is captured both to count the per-channel block of three
// lines, once for each of the four channels, and to show it when an assertion fails.
TEST(TMicrophoneStart, SetsUpChannels1To4ThenReceives) {
  TFakeRtspServer server;
  TMicrophone mic("127.0.0.1", server.Port());
  ::testing::internal::CaptureStdout();
  const bool ok = mic.Start();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << out;
  EXPECT_EQ(CountOf(out, "Socket successfully created..\nconnected to the server..\nSessID=4F2A9C11\n"), 4) << out;

  const auto requests = server.Requests();
  // The fake server keeps one request list per connection, and Start() opens one connection per
  // channel, in channel order.
  ASSERT_EQ(requests.size(), 4U);
  for (int c = 1; c <= 4; ++c) {
    const auto &dialogue = requests[static_cast<std::size_t>(c - 1)];
    // Each channel dialogue holds five requests, and the fourth one (index 3) carries the channel
    // and its client port pair.
    ASSERT_EQ(dialogue.size(), 5U);
    // Channel c gets the even port 33710 + 2c and the odd port just above it: channel 1 gets 33712
    // and 33713, channel 4 gets 33718 and 33719.
    const int port = 33710 + 2 * c;
    // The spacing of the Transport line is matched byte for byte, so any change to how the request
    // is formatted has to be made here as well.
    EXPECT_NE(dialogue[3].find("/channel=" + std::to_string(c) +
                               " RTSP/1.0\n Transport: RTP / AVP / UDP; unicast; "
                               "client_port = " +
                               std::to_string(port) + " - " + std::to_string(port + 1) + "\n"),
              std::string::npos)
        << dialogue[3];
    EXPECT_EQ(mic.UdpPort(c), port);
  }

  // Each datagram goes to its channel's RTP port and is marked with that channel and the key 123,
  // which ReadMarker reads back after the receive path.
  TUdpSender sender;
  for (int c = 1; c <= 4; ++c) {
    sender.Send(33710 + 2 * c, MarkedDatagram(c, 123));
  }
  std::vector<double> v0, v1, v2, v3;
  // Reader channels are not in array order: the assertions show that v0 carries array channel 4
  // and v1 carries array channel 1.
  mic.ReadAllCH(v0, v1, v2, v3, 0);
  EXPECT_EQ(ReadMarker(v0).ArrayChannel, 4);
  EXPECT_EQ(ReadMarker(v1).ArrayChannel, 1);
  EXPECT_EQ(ReadMarker(v3).Key, 123U);
}

// Only channel 1's port is given; the others follow two apart: 33912, 33914, 33916, 33918. The
// port is set before Start() so that the SETUP requests announce the moved ports.
TEST(TMicrophoneStart, AnnouncesAndBindsMovedClientPorts) {
  // A second station on the same machine: its four ports move together, announced and bound alike.
  TFakeRtspServer server;
  TMicrophone mic("127.0.0.1", server.Port());
  mic.SetClientPort(33912);
  ::testing::internal::CaptureStdout();
  const bool ok = mic.Start();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << out;
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4U);
  for (int c = 1; c <= 4; ++c) {
    const int port = 33912 + 2 * (c - 1);
    // Only the client_port part of the SETUP is checked here; the previous test covers the full
    // request text.
    EXPECT_NE(requests[static_cast<std::size_t>(c - 1)][3].find("client_port = " + std::to_string(port) + " - " +
                                                                std::to_string(port + 1) + "\n"),
              std::string::npos);
    EXPECT_EQ(mic.UdpPort(c), port);
  }
}

TEST(TMicrophoneStart, StopsAtTheFirstFailingChannel) {
  // The third script belongs to the third connection, that is channel 3, whose server closes after
  // its second request. The two default scripts let channels 1 and 2 finish.
  TRtspScript failing;
  failing.Mode = TRtspScript::EMode::CloseAfter;
  failing.CloseAfterRequest = 2;
  TFakeRtspServer server({TRtspScript{}, TRtspScript{}, failing});
  TMicrophone mic("127.0.0.1", server.Port());
  ::testing::internal::CaptureStdout();
  const bool ok = mic.Start();
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ok);
  EXPECT_EQ(server.Connections(), 3); // channel 4 is never contacted
  EXPECT_EQ(mic.UdpPort(1), 33712);   // channels set up before the failure stay bound
  EXPECT_EQ(mic.UdpPort(2), 33714);
  // A port of 0 means the channel has no bound socket.
  EXPECT_EQ(mic.UdpPort(3), 0);
  EXPECT_EQ(mic.UdpPort(4), 0);
  EXPECT_EQ(mic.ReceivedDatagrams(), 0U);
}

// ---- GStreamer as the array --------------------------------------------------------------------------------------

bool OnPath(const std::string &program) {
  // When PATH is unset, the search falls back to /usr/bin and /bin.
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The loop runs while start <= size, so an empty entry after a trailing colon is still tried. A
  // missing colon clamps end to the string's end, and an empty entry yields "/" followed by the
  // program name.
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Runs a program with arguments, waits for it; its exit status, or -1 when it could not be run.
int RunProgram(const std::vector<std::string> &args) {
  // argv points into the strings of args, which must outlive the spawn. The const_cast only
  // satisfies the char * const[] parameter of posix_spawnp.
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (const auto &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  // posix_spawnp requires a null-terminated argument vector.
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0]. A nonzero return means that no child exists, so there
  // is nothing to wait for.
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it, so that the child's status is not lost.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  // A child that a signal ended gets -1, the same as a program that could not be run.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Deterministic, block-distinct test sound: every sample of every channel differs from block to block.
int16_t TestSample(int frame, int channel) {
  // The value depends only on the frame and the channel, so the test recomputes every expected
  // sample instead of keeping the file's contents. Unsigned arithmetic wraps modulo 2^32, and the
  // low 16 bits become the sample.
  uint32_t x = static_cast<uint32_t>(frame) * 2654435761U + static_cast<uint32_t>(channel) * 40503U + 12345U;
  x ^= x >> 15;
  x *= 2246822519U;
  x ^= x >> 13;
  return static_cast<int16_t>(x & 0xFFFF);
}

TEST(TMicrophoneGStreamer, PublishesTheSamplesOfAFourChannelWavBlockForBlock) {
  if (!OnPath("gst-launch-1.0")) {
    GTEST_SKIP() << "gst-launch-1.0 is not installed (Debian: gstreamer1.0-tools, gstreamer1.0-plugins-base, "
                    "gstreamer1.0-plugins-good)";
  }
  constexpr int kBlocks = 200; // 2.1 s at 37500 Hz, sent in real time
  constexpr int kRate = 37500;
  // The process id in the name keeps test runs that happen at the same time from writing one file.
  const std::string wavPath =
      std::string(ORMELIN_BINARY_DIR) + "/test_micro4_gst_" + std::to_string(::getpid()) + ".wav";
  {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 4;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(wavPath.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // Samples are interleaved, with frame f and channel k at index f * 4 + k, the layout that
    // sf_writef_short expects. Each block is 400 frames.
    std::vector<short> frames(static_cast<std::size_t>(kBlocks) * 400 * 4);
    for (int f = 0; f < kBlocks * 400; ++f) {
      for (int k = 0; k < 4; ++k) {
        frames[static_cast<std::size_t>(f) * 4 + static_cast<std::size_t>(k)] = TestSample(f, k);
      }
    }
    const sf_count_t frameCount = sf_count_t{kBlocks} * 400;
    const sf_count_t written = sf_writef_short(file, frames.data(), frameCount);
    // The file is closed before the check so that a short write does not leave the handle open
    // when the assertion returns.
    sf_close(file);
    ASSERT_EQ(written, frameCount);
  }

  // Only StartReceiver() is called, so no RTSP setup runs. The address and port given here are not
  // exercised by the code below.
  TMicrophone mic("127.0.0.1", 554);
  ASSERT_TRUE(mic.StartReceiver()); // 33712, 33714, 33716, 33718 for array channels 1 .. 4

  // WAV channel k is reader channel k, that is array channel 4, 1, 2, 3, sent to port 33710 + 2 x array channel.
  const int portOfWavChannel[4] = {33718, 33712, 33714, 33716};
  // filesrc feeds wavparse, then deinterleave named d. Each branch below takes one output pad,
  // d.src_k, so the four WAV channels become four mono RTP streams.
  std::vector<std::string> args = {"gst-launch-1.0", "-q",    "filesrc", "location=" + wavPath, "!", "wavparse", "!",
                                   "deinterleave",   "name=d"};
  for (int k = 0; k < 4; ++k) {
    // queue gives each branch its own thread. With mtu=812, a packet holds 800 payload bytes after
    // the 12-byte RTP header, that is 400 16-bit samples, one block. min-ptime=10666667 ns is 400
    // / 37500 s. sync=true paces the sending in real time.
    const std::vector<std::string> branch = {"d.src_" + std::to_string(k),
                                             "!",
                                             "queue",
                                             "!",
                                             "audioconvert",
                                             "!",
                                             "rtpL16pay",
                                             "mtu=812",
                                             "min-ptime=10666667",
                                             "timestamp-offset=0",
                                             "pt=96",
                                             "!",
                                             "udpsink",
                                             "host=127.0.0.1",
                                             "port=" + std::to_string(portOfWavChannel[k]),
                                             "sync=true"};
    args.insert(args.end(), branch.begin(), branch.end());
  }
  // RunProgram blocks for about the playing time of the file, over two seconds.
  const int status = RunProgram(args);
  ::unlink(wavPath.c_str());
  ASSERT_EQ(status, 0) << "gst-launch-1.0 failed";

  // Everything sent is queued on loopback by now; wait until the receiver has taken it all.
  uint64_t seen = mic.ReceivedDatagrams();
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint64_t now = mic.ReceivedDatagrams();
        const bool settled = now == seen && now > 0;
        seen = now;
        return settled;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(mic.DroppedDatagrams(), 0U);

  const int published = mic.CurrentWriteBlock();
  // At least half of the 200 blocks must be published, or the search for the first block has too
  // little to go on.
  ASSERT_GT(published, kBlocks / 2) << "too few blocks arrived";
  std::vector<std::vector<double>> read(4);
  ASSERT_TRUE(mic.NonBlockReadAllCH(read[0], read[1], read[2], read[3], 0));
  // The first published block is the first one sent after the sockets were bound: find it by its samples.
  int first = -1;
  for (int b = 0; b < kBlocks && first < 0; ++b) {
    // Samples arrive as their int16 values held in doubles, so exact comparison works. Matching
    // two samples of channel 0 makes a match by chance unlikely.
    if (read[0][0] == TestSample(b * 400, 0) && read[0][1] == TestSample(b * 400 + 1, 0)) {
      first = b;
    }
  }
  ASSERT_GE(first, 0) << "first published block matches no block of the WAV";
  // No block may go missing after the first one: if the first published block is WAV block 3, then
  // 197 blocks must be published.
  EXPECT_EQ(published, kBlocks - first) << "blocks lost after the first one";

  int mismatches = 0;
  // Block i of the microphone is WAV block first + i, and its sample s of channel k is frame
  // (first + i) * 400 + s.
  for (int i = 0; i < published && i + first < kBlocks; ++i) {
    ASSERT_TRUE(mic.NonBlockReadAllCH(read[0], read[1], read[2], read[3], i));
    for (int k = 0; k < 4; ++k) {
      for (int s = 0; s < 400; ++s) {
        if (read[static_cast<std::size_t>(k)][static_cast<std::size_t>(s)] != TestSample((first + i) * 400 + s, k)) {
          ++mismatches;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

} // namespace
