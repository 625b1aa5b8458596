// The hub's and the fusion service's memory under many HTTP clients at once: every thread's allocations stay in the
// one malloc arena. With glibc's arena per thread (up to eight per core), each of the tens of threads that served
// a request kept an arena of its own with its own high-water mark, and the network soak saw a hub's resident memory
// climb about 120 kB a minute.

#include "tests/tools/test_process_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using namespace process_test;
namespace fs = std::filesystem;

const std::string kBin = ORMELIN_BINARY_DIR;
const std::string kSettings = std::string(ORMELIN_SOURCE_DIR) + "/settings/";

// glibc places every arena but the main one in a heap of its own, aligned to its 64 MiB reservation; the main
// arena is the [heap] segment. Counts the anonymous writable mappings of `pid` that start on such a boundary and
// have pages in memory, i.e. the thread arenas in use.
int ThreadArenas(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/smaps");
  const std::regex head(R"(^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ (\d+)\s*(.*)$)");
  constexpr unsigned long long kArenaAlign = 64ULL << 20;
  int arenas = 0;
  bool candidate = false;
  std::string line;
  std::smatch m;
  while (std::getline(maps, line)) {
    if (std::regex_match(line, m, head)) {
      const unsigned long long start = std::stoull(m[1].str(), nullptr, 16);
      const unsigned long long end = std::stoull(m[2].str(), nullptr, 16);
      candidate =
          m[5].str().empty() && m[3].str().starts_with("rw") && start % kArenaAlign == 0 && end - start <= kArenaAlign;
    } else if (candidate && line.starts_with("Rss:")) {
      arenas += std::stoll(line.substr(4)) > 0 ? 1 : 0;
      candidate = false;
    }
  }
  return arenas;
}

// 24 clients at once, 20 requests each, on pages that allocate (status JSON, the page's files).
void Hammer(int port, const std::vector<std::string> &paths, std::atomic<int> &answered) {
  std::vector<std::thread> clients;
  for (int c = 0; c < 24; ++c) {
    clients.emplace_back([&, c] {
      for (int k = 0; k < 20; ++k) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(5, 0);
        if (auto r = client.Get(paths[static_cast<std::size_t>(c + k) % paths.size()]); r && r->status == 200) {
          answered.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (auto &t : clients) {
    t.join();
  }
}

class TServiceMemory : public testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ormelin_service_memory_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string &name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(TServiceMemory, HubAndFusionServeManyClientsFromOneArena) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "built with a sanitizer, whose allocator replaces glibc's malloc: its arenas and trimming are what "
                  "this measures";
#endif
  const int hubHttp = FreePort();
  const int fusionHttp = FreePort();
  // Neither needs its peers for this: the hub retries its station, the fusion service its broker.
  TChild hub(kBin + "/tools/hub/ormelin_hub",
             {"--station", "127.0.0.1", "--json-port", std::to_string(FreePort()), "--spectr-port",
              std::to_string(FreePort()), "--settings", kSettings, "--http", "127.0.0.1:" + std::to_string(hubHttp),
              "--id", "mem", "--db", Path("events.db")},
             Path("hub.log"));
  TChild fusion(kBin + "/tools/fusion/ormelin_fusion",
                {"--mqtt", "127.0.0.1:" + std::to_string(FreePort()), "--http",
                 "127.0.0.1:" + std::to_string(fusionHttp), "--origin", "51.5,-1.2"},
                Path("fusion.log"));
  ASSERT_TRUE(WaitForText(Path("hub.log"), "dashboard at", 10s)) << FileText(Path("hub.log"));
  ASSERT_GE(ConnectWithin(fusionHttp, 10s).Get(), 0) << FileText(Path("fusion.log"));

  std::atomic<int> hubAnswers{0};
  std::atomic<int> fusionAnswers{0};
  Hammer(hubHttp, {"/api/status", "/", "/metrics", "/api/events"}, hubAnswers);
  Hammer(fusionHttp, {"/", "/api/tracks", "/api/stations"}, fusionAnswers);
  EXPECT_GT(hubAnswers.load(), 0) << FileText(Path("hub.log"));
  EXPECT_GT(fusionAnswers.load(), 0) << FileText(Path("fusion.log"));

  EXPECT_EQ(ThreadArenas(hub.Pid()), 0) << "the hub's threads took malloc arenas of their own";
  EXPECT_EQ(ThreadArenas(fusion.Pid()), 0) << "the fusion service's threads took malloc arenas of their own";
}

} // namespace
