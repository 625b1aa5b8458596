#pragma once
// The built station as a child process with its standard output and error on pipes, for the end-to-end tests.

#include "tests/app/loopback.h"

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace station_process {

using namespace std::chrono_literals;
using loopback::TFd;
using Clock = std::chrono::steady_clock;

inline const std::string kStation = ORMELIN_BINARY_DIR "/ormelin_station";
#ifndef ORMELIN_TEST_EMULATOR
#define ORMELIN_TEST_EMULATOR ""
#endif
// The program that runs the station when it was built for another machine (qemu-aarch64 for the arm64 build), else
// empty. The emulator runs the station in its own process, so its pid, signals and pipes are the station's.
inline const std::string kEmulator = ORMELIN_TEST_EMULATOR;

// One station process with its standard output (and optionally standard error) on pipes. Killed and reaped on
// destruction.
class TStationProcess {
public:
  explicit TStationProcess(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {}) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv_text = {kStation};
    if (!kEmulator.empty()) {
      argv_text.insert(argv_text.begin(), kEmulator);
    }
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    argv.reserve(argv_text.size() + 1);
    for (auto &a : argv_text) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; ++e) {
      env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char *> envp;
    for (auto &e : env_text) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv_text.front().c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = TFd(out[0]);
    err_ = TFd(err[0]);
  }
  ~TStationProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TStationProcess(const TStationProcess &) = delete;
  TStationProcess &operator=(const TStationProcess &) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Everything printed on standard output so far, once it contains `marker` (or after `limit`).
  const std::string &StdoutUntil(const std::string &marker, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (stdout_.find(marker) == std::string::npos && Clock::now() < end) {
      if (!Drain(out_.Get(), stdout_, 50ms)) {
        break;
      }
    }
    return stdout_;
  }

  // Waits for the process to end; its exit status, or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      Drain(out_.Get(), stdout_, 10ms);
      Drain(err_.Get(), stderr_, 0ms);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        while (Drain(out_.Get(), stdout_, 0ms) || Drain(err_.Get(), stderr_, 0ms)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }

  bool Running() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  const std::string &Stdout() const { return stdout_; }
  const std::string &Stderr() const { return stderr_; }

private:
  // Appends what `fd` offers within `wait`; false at end of file or when nothing came.
  static bool Drain(int fd, std::string &sink, std::chrono::milliseconds wait) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) {
      return wait.count() > 0; // a quiet pipe is not the end while waiting
    }
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      return false;
    }
    sink.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  TFd out_;
  TFd err_;
  std::string stdout_;
  std::string stderr_;
};

} // namespace station_process
