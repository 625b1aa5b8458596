// ormelin_hub: the station's one result client, serving everyone else. Threads: the main thread (start-up,
// signals, stop), the station thread (THubStation), the HTTP server's threads (THubHttp) and, with --mqtt,
// libmosquitto's network thread.

#include "app/dir_def_params.h"
#include "detection/detect_config.h"
#include "tools/c2/c2_links.h"
#include "tools/geo/site.h"
#include "tools/hub/event_store.h"
#include "tools/hub/http_server.h"
#include "tools/hub/hub_c2.h"
#include "tools/hub/hub_station.h"
#include "tools/hub/label_export.h"
#include "tools/hub/mqtt_publisher.h"
#include "tools/hub/options.h"
#include "tools/serve/service_main.h"
#include "tools/serve/web_files.h"
#include "tools/station_client/connection.h"
#include "tools/station_client/messages.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#ifndef ORMELIN_HUB_SOURCE_WEB_DIR
// Builds that do not define it pass an empty fallback to FindWebDir below.
#define ORMELIN_HUB_SOURCE_WEB_DIR ""
#endif

namespace {

namespace fs = std::filesystem;

// Log holds this mutex for each whole line and flushes it, so lines from different threads never
// interleave.
std::mutex gLogMutex; // lines come from the station, MQTT and main threads

void Log(const std::string &line) {
  const std::lock_guard<std::mutex> lock(gLogMutex);
  std::fprintf(stderr, "ormelin_hub: %s\n", line.c_str());
  std::fflush(stderr);
}

// Lets each start-up check end main in one statement with its exit status.
int Fail(int status, const std::string &line) {
  Log(line);
  return status;
}

std::string HostName() {
  char name[256] = {};
  // Passing size - 1 keeps the final zero of the zero-filled buffer even if gethostname fills the
  // rest. A failed call or an empty name falls back to "ormelin".
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "ormelin";
  }
  return name;
}

std::string DefaultDb() {
  // systemd's StateDirectory= names the folder the service may write.
  if (const char *state = std::getenv("STATE_DIRECTORY"); state != nullptr && state[0] != '\0') {
    std::string dir(state);
    // STATE_DIRECTORY may list several folders separated by colons; only the first is used, so
    // "/var/lib/a:/var/lib/b" gives "/var/lib/a/events.db".
    dir = dir.substr(0, dir.find(':'));
    return dir + "/events.db";
  }
  // Without systemd the database lies in the working directory.
  return "events.db";
}

// Whether the station puts its averaged polar angle into the second "dirs" value: "ReportPolar": 1 in its
// dir_def.json, read with the station's own reader. `why` says where the answer came from, for the log.
bool StationReportsPolar(const std::string &settingsDir, std::string &why) {
  if (settingsDir.empty()) {
    why = "no elevation (give --settings DIR/ to read the station's dir_def.json)";
    return false;
  }
  // Joined without a separator, so settingsDir must end with a slash, as the message above asks.
  const std::string path = settingsDir + "dir_def.json";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    why = "no elevation (" + path + " is not there)";
    return false;
  }
  TDirDefParams params;
  params.LoadJS(path);
  if (params.ReportPolar == 1) {
    why = "elevation from the station's polar angle (" + path + " has \"ReportPolar\": 1)";
    return true;
  }
  // Only 1 gives elevation. 0 and any other value both give false, and `why` tells the two apart
  // for the log.
  why = params.ReportPolar == 0 ? "no elevation (" + path + " has no \"ReportPolar\": 1)"
                                : "no elevation (" + path + ": \"ReportPolar\" " + std::to_string(params.ReportPolar) +
                                      " is neither 0 nor 1; the station refuses it)";
  return false;
}

} // namespace

int main(int argc, char **argv) {
  serve::UseOneMallocArena();
  const std::vector<std::string> args(argv, argv + argc);
  hub::THubOptions opt;
  std::string error;
  switch (hub::ParseHubOptions(args, opt, error)) {
  case hub::EHubParse::Help:
    std::fputs(hub::HubUsage().c_str(), stdout);
    return 0;
  case hub::EHubParse::Error:
    return Fail(2, error + " (see --help)");
  case hub::EHubParse::Run:
    break;
  }

  // The export run returns before signals, the HTTP server, MQTT and the station thread are set
  // up.
  if (!opt.exportLabels.empty()) {
    // A run of its own: the database is only read, so a hub may keep running beside it.
    const std::string dbPath = opt.db.empty() ? DefaultDb() : opt.db;
    std::unique_ptr<hub::TEventStore> store = hub::TEventStore::OpenReadOnly(dbPath, error);
    if (!store) {
      return Fail(1, error);
    }
    hub::TExportSummary summary;
    const bool ok = hub::ExportLabels(*store, opt.clipsDir, opt.exportLabels, summary, error);
    for (const std::string &note : summary.notes) {
      Log(note);
    }
    if (!ok) {
      return Fail(1, error);
    }
    std::printf("exported %d target and %d background clips to %s\n", summary.target, summary.background,
                opt.exportLabels.c_str());
    return 0;
  }

  // Same default as TStationConfig::firstHz when no settings folder is given.
  double fminHz = 4000.0;
  if (!opt.settingsDir.empty()) {
    const std::string path = opt.settingsDir + "detect.json";
    if (!std::ifstream(path)) {
      return Fail(2, "cannot read " + path);
    }
    detection::TDetectConfig config;
    config.ReadFromJson(path);
    fminHz = config.F_min;
    // The station's spectrum spans 2048 bins of kSpectrumBinHz each; F_min must fall in [0, 2048 *
    // kSpectrumBinHz).
    if (fminHz < 0.0 || fminHz >= 2048 * station_client::kSpectrumBinHz) {
      return Fail(2, path + ": F_min " + std::to_string(config.F_min) + " lies outside the station's spectrum");
    }
  }
  hub::TBearingConfig bearing;
  bearing.soundDelay = std::chrono::milliseconds(opt.soundDelayMs);
  bearing.minAlert = opt.bearingMinAlert;
  if (!opt.siteFile.empty()) {
    geo::TSite site;
    if (!geo::LoadSiteFile(opt.siteFile, site, error)) {
      return Fail(1, error);
    }
    bearing.site = site;
    std::string why;
    // Read only when a site is given; without one, reportPolar keeps its default.
    bearing.reportPolar = StationReportsPolar(opt.settingsDir, why);
    Log("site " + geo::SiteJson(site) + " from " + opt.siteFile + ": " +
        (site.HeadingKnown() ? "geographic bearings" : "no heading, so array azimuths only") + "; " + why);
  }
  std::string token;
  // An explicit token file takes precedence; the credentials folder is tried only without one.
  if (opt.tokenFile.empty()) {
    // A service given the token with systemd's LoadCredential=hub.token:FILE finds it without an option.
    if (const char *credentials = std::getenv("CREDENTIALS_DIRECTORY"); credentials != nullptr) {
      const std::string path = std::string(credentials) + "/hub.token";
      if (fs::exists(path)) {
        opt.tokenFile = path;
      }
    }
  }
  if (!opt.tokenFile.empty()) {
    std::string warning;
    if (!serve::ReadTokenFile(opt.tokenFile, token, error, warning)) {
      return Fail(2, error);
    }
    if (!warning.empty()) {
      Log(warning);
    }
  }
  // The id names the hub in its state, in the MQTT topics ormelin/<id>/ and in the C2 node info.
  const std::string id = opt.id.empty() ? HostName() : opt.id;

  hub::THttpConfig http;
  http.host = opt.httpHost;
  http.port = opt.httpPort;
  http.token = token;
  http.clipsDir = opt.clipsDir;
  http.keepDays = opt.keepDays;
  http.report = Log;
  const std::string webDir = serve::FindWebDir(opt.webDir, "hub", ORMELIN_HUB_SOURCE_WEB_DIR);
  if (!serve::LoadWebFiles(webDir, http.files, error)) {
    return Fail(1, error + " (give --web DIR)");
  }

  // Signals arrive through a signalfd read by the main thread; the other threads never see them.
  serve::TStopSignals signals;
  if (!signals.Open(error)) {
    return Fail(1, error);
  }

  // The same default as the export run, but opened for writing here.
  const std::string dbPath = opt.db.empty() ? DefaultDb() : opt.db;
  std::unique_ptr<hub::TEventStore> store = hub::TEventStore::Open(dbPath, error);
  if (!store) {
    return Fail(1, error);
  }
  // A missing clip directory only warns, so the hub still starts.
  if (!opt.clipsDir.empty()) {
    std::error_code ec;
    if (!fs::is_directory(opt.clipsDir, ec)) {
      // The station may create it later; the hub lists it on every request.
      Log("warning: the clip directory " + opt.clipsDir + " does not exist (yet)");
    } else {
      Log("clips from " + opt.clipsDir + " (read-only)");
    }
  }
  Log("events in " + dbPath + " (" + std::to_string(store->Count()) + " stored, kept " + std::to_string(opt.keepDays) +
      " days)");

  hub::THubState state(id);
  hub::TSseBroadcast broadcast;
  std::unique_ptr<hub::TMqttPublisher> mqtt;
  if (!opt.mqttHost.empty()) {
    // Marked as configured before Start; if Start fails, main exits anyway.
    state.Update([](hub::TStatusSnapshot &s) { s.mqttConfigured = true; });
    mqtt = std::make_unique<hub::TMqttPublisher>(opt.mqttHost, opt.mqttPort, id, Log);
    if (bearing.site) {
      mqtt->SetSite(geo::SiteJson(*bearing.site));
    }
    if (!mqtt->Start(error)) {
      return Fail(1, "MQTT: " + error);
    }
    Log("publishing to the MQTT broker " + opt.mqttHost + ":" + std::to_string(opt.mqttPort) + " under ormelin/" + id +
        "/");
  }

  hub::THubHttp server(std::move(http), state, broadcast, *store);
  if (!server.Start(error)) {
    return Fail(1, error);
  }
  // Built from the port the server reports rather than from the option.
  const std::string url = "http://" + opt.httpHost + ":" + std::to_string(server.Port()) + "/";
  Log(serve::ServingLine("dashboard", url, !token.empty(), opt.httpHost));

  // TAK and SAPIENT: one sender per destination, each on its own thread; the station thread hands them what to
  // send through the outlets. Declared before the station, so that they outlive its thread.
  c2::TC2Links links;
  for (const std::string &text : opt.cotUrls) {
    c2::TCotSenderOptions cotOptions;
    if (!c2::CotSenderOptionsFor(text, opt.cotCert, opt.cotKey, opt.cotCa, cotOptions, error)) {
      // The server is already running, so it is stopped before this early return; the same holds
      // at the other --cot and link failures below.
      server.Stop();
      return Fail(2, "--cot: " + error + " (see --help)");
    }
    links.cot.push_back(std::make_unique<c2::TCotSender>(cotOptions, Log));
  }
  // TAK needs a geographic site, so any --cot without a lat/lon site stops start-up.
  if (!links.cot.empty() && !(bearing.site && bearing.site->geographic)) {
    server.Stop();
    return Fail(2, "--cot needs a site given as lat/lon: TAK places the station on the Earth");
  }
  hub::THubC2Config c2Config;
  c2Config.id = id;
  if (bearing.site) {
    c2Config.site = *bearing.site;
  }
  if (opt.haveGroundHae) {
    c2Config.groundHaeM = opt.groundHaeM;
  }
  c2Config.cot = !links.cot.empty();
  if (!opt.sapientHost.empty()) {
    c2::TSapientNodeOptions node;
    node.host = opt.sapientHost;
    node.port = opt.sapientPort;
    // Seconds to milliseconds: --sapient-status 2.5 gives 2500 ms.
    node.node = hub::HubNodeInfo(id, c2Config.site, c2Config.groundHaeM,
                                 std::chrono::milliseconds(static_cast<long long>(opt.sapientStatusS * 1000.0)));
    c2Config.sapient = true;
    c2Config.sapientNodeId = node.node.nodeId;
    if (!opt.clipsDir.empty()) {
      const std::string host = serve::IsLoopbackHost(opt.httpHost) || opt.httpHost == "0.0.0.0" || opt.httpHost == "::"
                                   ? HostName()
                                   : opt.httpHost;
      c2Config.eventUrlBase = "http://" + host + ":" + std::to_string(server.Port()) + "/api/events/";
    }
    links.sapient = std::make_unique<c2::TSapientNode>(node, Log);
  }
  // The lambdas capture `links` by reference; `links` is declared earlier, so it is destroyed
  // after `outlets` and after the station.
  hub::THubC2 outlets(
      c2Config, [&links](const std::string &xml) { links.SendCot(xml); },
      [&links](c2::TDetection detection) { links.Report(std::move(detection)); });
  if (!links.Start(Log, error)) {
    server.Stop();
    return Fail(1, error);
  }

  hub::TStationConfig stationConfig;
  stationConfig.host = opt.station;
  stationConfig.jsonPort = opt.jsonPort;
  stationConfig.spectrPort = opt.spectrPort;
  // F_min rounded down to a whole spectrum bin and turned back into Hz.
  stationConfig.firstHz = station_client::FirstSpectrumBin(fminHz) * station_client::kSpectrumBinHz;
  stationConfig.keepDays = opt.keepDays;
  stationConfig.bearing = bearing;
  // Without CoT or SAPIENT the station gets null outlets and hands nothing to the C2 links.
  if (c2Config.cot || c2Config.sapient) {
    stationConfig.outlets = &outlets;
  }
  hub::THubStation station(stationConfig, state, broadcast, *store, mqtt.get(), Log);
  if (!station.Start(error)) {
    return Fail(1, error);
  }
  Log("following the station " + opt.station + " (ports " + std::to_string(opt.jsonPort) + " and " +
      std::to_string(opt.spectrPort) + ")");
  // Readiness is signalled only after the station thread runs, so systemd sees the service started
  // with every part up.
  sd_notify(0, "READY=1");

  // Blocks the main thread until a stop signal arrives.
  signals.WaitForStop(Log);
  sd_notify(0, "STOPPING=1");
  // The station thread stops first, so nothing new reaches the broadcast, MQTT or the C2 links
  // while they shut down; the links stop last because the station thread hands them data.
  station.Stop();
  broadcast.Stop();
  server.Stop();
  if (mqtt) {
    mqtt->Stop();
  }
  links.Stop();
  Log("stopped");
  return 0;
}
