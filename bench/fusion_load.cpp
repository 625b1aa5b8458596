// The MQTT load of many stations for the fusion service: N hubs' sites (retained) and their bearings of one drone
// circling in the middle of them, at a station's message rate, with the sound's travel time and Gaussian noise.
// bench/fusion_cpu runs it against ormelin_fusion and measures the service's CPU.
//   fusion_load --mqtt HOST:PORT [--stations N (20)] [--seconds S (60)] [--rate HZ (7.3)] [--spread DEG (0.3)]
#include <mosquitto.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Metres per second. It converts each station's distance from the drone into the sound's travel
// delay.
constexpr double kSpeedOfSound = 343.0;
constexpr double kRingRadiusM = 600.0; // the stations stand on a ring around the drone's loop
constexpr double kLoopRadiusM = 63.66; // 400 m around
constexpr double kSpeedMps = 12.0;

struct TPlace {
  double e, n, u;
};

// The angle grows at 12 / 63.66 rad per second, so one lap takes about 33 s. The height swings
// between 30 m and 80 m once per lap. At t = 0 the drone is at (63.66, 0, 30).
TPlace Drone(double t) {
  const double a = kSpeedMps * t / kLoopRadiusM;
  return {kLoopRadiusM * std::cos(a), kLoopRadiusM * std::sin(a), 55.0 - 25.0 * std::cos(a)};
}

std::string IsoUtc(double unixSeconds) {
  const auto whole = static_cast<std::time_t>(std::floor(unixSeconds));
  // Rounds the fraction to milliseconds and wraps 1000 to 0. For example, 12.2345 s gives 235.
  const int ms = static_cast<int>(std::lround((unixSeconds - std::floor(unixSeconds)) * 1000.0)) % 1000;
  std::tm tm{};
  gmtime_r(&whole, &tm);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return text;
}

struct TMosquittoDeleter {
  void operator()(mosquitto *m) const { mosquitto_destroy(m); }
};

// Returns 1 so that main can pass it straight back as the exit status.
int Fail(const std::string &line) {
  std::fprintf(stderr, "fusion_load: %s\n", line.c_str());
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  std::string host;
  int port = 0;
  int stations = 20;
  double seconds = 60.0;
  double rate = 7.3;
  double spreadDeg = 0.3;
  // Options are read in name/value pairs. A lone last argument is never looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--mqtt") {
      // Splits at the last colon, so everything before it is the host.
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) {
        return Fail("--mqtt takes HOST:PORT");
      }
      host = value.substr(0, colon);
      // atoi gives 0 for text that is not a number, and the range check below then rejects that
      // port.
      port = std::atoi(value.c_str() + colon + 1);
    } else if (name == "--stations") {
      stations = std::atoi(value.c_str());
    } else if (name == "--seconds") {
      seconds = std::atof(value.c_str());
    } else if (name == "--rate") {
      rate = std::atof(value.c_str());
    } else if (name == "--spread") {
      spreadDeg = std::atof(value.c_str());
    } else {
      return Fail("unknown option " + name);
    }
  }
  // Written as negated comparisons so that a NaN from atof fails too.
  if (host.empty() || port < 1 || port > 65535 || stations < 1 || stations > 1000 || !(seconds > 0) ||
      !(rate > 0 && rate <= 100) || !(spreadDeg >= 0)) {
    return Fail("usage: fusion_load --mqtt HOST:PORT [--stations N] [--seconds S] [--rate HZ] [--spread DEG]");
  }

  mosquitto_lib_init();
  const std::unique_ptr<mosquitto, TMosquittoDeleter> client(mosquitto_new("ormelin-fusion-load", true, nullptr));
  // The network loop runs on its own thread, so the publishes below only queue messages.
  if (!client || mosquitto_connect(client.get(), host.c_str(), port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client.get()) != MOSQ_ERR_SUCCESS) {
    return Fail("cannot reach the broker at " + host + ":" + std::to_string(port));
  }
  std::vector<TPlace> places;
  for (int s = 0; s < stations; ++s) {
    // Spaces the stations evenly around the ring. With 20 stations they are 18° apart, all 3 m up.
    const double a = 2.0 * std::numbers::pi * s / stations;
    places.push_back({kRingRadiusM * std::cos(a), kRingRadiusM * std::sin(a), 3.0});
    char site[160];
    std::snprintf(site, sizeof site, R"({"east":%.3f,"north":%.3f,"up":3.0,"heading":0.0,"upside_down":false})",
                  places.back().e, places.back().n);
    const std::string topic = "ormelin/load" + std::to_string(s) + "/site";
    // QoS 1 and retained, so a service that subscribes later still receives every site.
    mosquitto_publish(client.get(), nullptr, topic.c_str(), static_cast<int>(std::strlen(site)), site, 1, true);
  }

  // A fixed seed gives the same noise sequence on every run.
  std::mt19937_64 random(7);
  std::normal_distribution<double> noise(0.0, spreadDeg);
  const auto start = std::chrono::system_clock::now();
  const double t0 = std::chrono::duration<double>(start.time_since_epoch()).count();
  const auto period = std::chrono::duration<double>(1.0 / rate);
  std::uint64_t sent = 0;
  for (std::int64_t tick = 0;; ++tick) {
    // Each due time is counted from start, not from the last wake. A late tick therefore does not
    // shift the ones after it, and if the loop falls behind, the next sends go out at once.
    const auto due = start + std::chrono::duration_cast<std::chrono::system_clock::duration>(period * tick);
    std::this_thread::sleep_until(due);
    const double now = std::chrono::duration<double>(due.time_since_epoch()).count();
    // With 60 s at 7.3 Hz this stops after about 438 ticks, which is about 8760 bearings from 20
    // stations.
    if (now - t0 >= seconds) {
      break;
    }
    for (int s = 0; s < stations; ++s) {
      const TPlace &p = places[static_cast<std::size_t>(s)];
      double emit = now - t0;
      // A fixed-point iteration on the emission time. The delay is about 1.75 s at 600 m, and each
      // round shrinks the error by roughly the ratio 12 / 343, so five rounds are plenty.
      for (int k = 0; k < 5; ++k) { // the sound heard now left the drone a range / c earlier
        const TPlace d = Drone(emit);
        emit = now - t0 - std::hypot(d.e - p.e, d.n - p.n, d.u - p.u) / kSpeedOfSound;
      }
      const TPlace d = Drone(emit);
      // atan2 of east over north gives a compass bearing clockwise from north. Adding 360 before
      // fmod keeps the result in [0, 360) when the angle or the noise is negative.
      const double bearing = std::fmod(std::atan2(d.e - p.e, d.n - p.n) * 180.0 / std::numbers::pi + 360.0 +
                                           noise(random), 360.0);
      const double elevation = std::atan2(d.u - p.u, std::hypot(d.e - p.e, d.n - p.n)) * 180.0 / std::numbers::pi +
                               noise(random);
      char text[320];
      std::snprintf(text, sizeof text,
                    R"({"t":"%s","bearing":%.3f,"azimuth":%.3f,"elevation":%.3f,"spread":%.3f,"alert":2,)"
                    R"("alert_name":"Detected_Drone","dots":[0.99,0.99,0.99,0.99],"brd":0.9999})",
                    IsoUtc(now).c_str(), bearing, std::fmod(360.0 - bearing, 360.0), elevation, spreadDeg);
      const std::string topic = "ormelin/load" + std::to_string(s) + "/bearing";
      if (mosquitto_publish(client.get(), nullptr, topic.c_str(), static_cast<int>(std::strlen(text)), text, 0,
                            false) == MOSQ_ERR_SUCCESS) {
        // Counts only the messages the library accepted for sending.
        ++sent;
      }
    }
  }
  // Reports the requested duration, not the time measured.
  std::printf("fusion_load: %llu bearings from %d stations in %.0f s\n", static_cast<unsigned long long>(sent),
              stations, seconds);
  mosquitto_disconnect(client.get());
  // Called with force false, so it waits for the network thread, which ends after the disconnect
  // above.
  mosquitto_loop_stop(client.get(), false);
  mosquitto_lib_cleanup();
  return 0;
}
