#pragma once
// The peers of the TAK and SAPIENT outlets in the programs' end-to-end tests: a TAK client's ear (CoT datagrams on a
// loopback UDP port), a small fusion node that acks every registration and keeps every frame, and node-cot (the TAK
// library no one here wrote) reading CoT back. Each peer owns one thread of its own, joined on destruction.

#include "tools/c2/sapient_messages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace c2_test {

inline double NowUnixS() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A TAK client's ear: CoT datagrams on a loopback UDP port, each with its arrival time.
class TCotEar {
public:
  TCotEar() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<char> buffer(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
          continue;
        }
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n > 0) {
          const std::lock_guard lock(mutex_);
          events_.push_back({std::string(buffer.data(), static_cast<std::size_t>(n)), NowUnixS()});
        }
      }
    });
  }
  ~TCotEar() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  struct TEvent {
    std::string xml;
    double atS = 0.0;
  };
  std::vector<TEvent> Events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }

private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<TEvent> events_;
  std::thread thread_;
};

// A fusion node that follows the standard as far as an edge node sees it: it acks every registration and keeps
// every frame it receives.
class TSmallDmm {
public:
  TSmallDmm() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TSmallDmm() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::string Frames() {
    const std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<std::string> Contents() {
    const std::lock_guard lock(mutex_);
    return contents_;
  }

private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        continue;
      }
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) {
        continue;
      }
      c2::TFrameDecoder decoder;
      char buffer[65536];
      while (!stop_) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 100) <= 0) {
          continue;
        }
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          break;
        }
        decoder.Push(buffer, static_cast<std::size_t>(n));
        c2::sapient::SapientMessage m;
        std::string error;
        while (decoder.Next(m, error) == c2::TFrameDecoder::TResult::kMessage) {
          std::string frame;
          c2::AppendFrame(m, frame);
          {
            const std::lock_guard lock(mutex_);
            frames_ += frame;
            contents_.push_back(c2::ContentName(m));
          }
          if (m.has_registration()) {
            c2::sapient::SapientMessage ack;
            ack.mutable_timestamp()->set_seconds(static_cast<std::int64_t>(NowUnixS()));
            ack.set_node_id(m.node_id());
            ack.mutable_registration_ack()->set_acceptance(true);
            std::string out;
            c2::AppendFrame(ack, out);
            (void)!::send(client, out.data(), out.size(), MSG_NOSIGNAL);
          }
        }
      }
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string frames_;
  std::vector<std::string> contents_;
  std::thread thread_;
};

// node-cot's reading of each CoT document, one JSON line each; empty when node or the package is missing.
inline std::vector<std::string> NodeCot(const std::string &xml, const std::filesystem::path &scratch) {
  const std::string dir = std::string(ORMELIN_SOURCE_DIR) + "/tests/tools/tak";
  if (!std::filesystem::exists(dir + "/node_modules/@tak-ps/node-cot")) {
    return {};
  }
  const std::filesystem::path in = scratch / "cot.xml";
  std::ofstream(in) << xml;
  std::vector<std::string> lines;
  if (FILE *p = popen(("node " + dir + "/cot_to_geojson.mjs < " + in.string()).c_str(), "r"); p != nullptr) {
    std::string text;
    for (int c = std::fgetc(p); c != EOF; c = std::fgetc(p)) {
      if (c == '\n') {
        lines.push_back(text);
        text.clear();
      } else {
        text += static_cast<char>(c);
      }
    }
    pclose(p);
  }
  return lines;
}

inline std::string Attribute(const std::string &xml, const std::string &name) {
  std::string key = " ";
  key += name;
  key += "=\"";
  const std::size_t at = xml.find(key);
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t from = at + key.size();
  return xml.substr(from, xml.find('"', from) - from);
}

} // namespace c2_test
