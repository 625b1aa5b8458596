// ormelin_fusion: positions and tracks of drones from the bearings that several Ormelin hubs publish over MQTT,
// with a live map page and a JSON/GeoJSON/metrics API. Threads: the main thread (start-up, signals, stop),
// libmosquitto's network thread (TFusionMqtt, reading the stations' messages), the fusion thread (TFusionService,
// owning the engine) and the HTTP server's threads (TFusionHttp, reading the fusion thread's snapshots).

#include "tools/c2/c2_links.h"
#include "tools/fusion/fusion_c2.h"
#include "tools/fusion/fusion_http.h"
#include "tools/fusion/fusion_mqtt.h"
#include "tools/fusion/fusion_service.h"
#include "tools/fusion/service_options.h"
#include "tools/serve/service_main.h"
#include "tools/serve/web_files.h"
#include "tools/station_client/connection.h"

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

#ifndef ORMELIN_FUSION_SOURCE_WEB_DIR
#define ORMELIN_FUSION_SOURCE_WEB_DIR ""
#endif

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxMapImageBytes = 32u << 20;

std::mutex gLogMutex; // lines come from the fusion, MQTT and main threads

void Log(const std::string &line) {
  const std::lock_guard<std::mutex> lock(gLogMutex);
  std::fprintf(stderr, "ormelin_fusion: %s\n", line.c_str());
  std::fflush(stderr);
}

int Fail(const std::string &line) {
  Log(line);
  return 1;
}

bool ReadFile(const std::string &path, std::uintmax_t limit, std::string &text, std::string &error) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    error = "cannot read " + path + ": " + ec.message();
    return false;
  }
  if (size > limit) {
    error = path + " is larger than " + std::to_string(limit >> 20) + " MiB";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  text = s.str();
  return true;
}

} // namespace

int main(int argc, char **argv) {
  serve::UseOneMallocArena();
  const std::vector<std::string> args(argv, argv + argc);
  fusion_service::TServiceOptions opt;
  std::string error;
  switch (fusion_service::ParseServiceOptions(args, opt, error)) {
  case fusion_service::EServiceParse::Help:
    std::fputs(fusion_service::ServiceUsage().c_str(), stdout);
    return 0;
  case fusion_service::EServiceParse::Error:
    Fail(error + " (see --help)");
    return 2; // a usage error, as the station and the hub answer one
  case fusion_service::EServiceParse::Run:
    break;
  }

  std::string token;
  if (opt.tokenFile.empty()) {
    // A service given the token with systemd's LoadCredential=fusion.token:FILE finds it without an option.
    if (const char *credentials = std::getenv("CREDENTIALS_DIRECTORY"); credentials != nullptr) {
      const std::string path = std::string(credentials) + "/fusion.token";
      if (fs::exists(path)) {
        opt.tokenFile = path;
      }
    }
  }
  if (!opt.tokenFile.empty()) {
    std::string warning;
    if (!serve::ReadTokenFile(opt.tokenFile, token, error, warning)) {
      return Fail(error);
    }
    if (!warning.empty()) {
      Log(warning);
    }
  }

  fusion_service::TFusionHttpConfig http;
  http.host = opt.httpHost;
  http.port = opt.httpPort;
  http.token = token;
  http.tilesUrl = opt.tilesUrl;
  http.tilesAttribution = opt.tilesAttribution;
  const std::string webDir = serve::FindWebDir(opt.webDir, "fusion", ORMELIN_FUSION_SOURCE_WEB_DIR);
  if (!serve::LoadWebFiles(webDir, http.files, error)) {
    return Fail(error + " (give --web-dir DIR)");
  }
  if (!opt.mapImage.empty()) {
    if (!ReadFile(opt.mapImage, kMaxMapImageBytes, http.mapImage.body, error)) {
      return Fail("--map-image: " + error);
    }
    http.mapImage.contentType = fusion_service::ImageContentType(opt.mapImage, http.mapImage.body);
    if (http.mapImage.contentType.empty()) {
      return Fail("--map-image: " + opt.mapImage + " is not a PNG, JPEG, GIF, WebP or SVG picture");
    }
  }

  fusion_service::TDeskConfig desk;
  desk.engine.travelTime = opt.travelTime;
  desk.engine.minAlert = opt.minAlert;
  desk.engine.trackEndS = opt.trackEndS;
  desk.engine.groundHeightM = opt.groundHeightM;
  desk.engine.groundHysteresisM = opt.groundHysteresisM;
  if (const std::string problem = fusion::CheckConfig(desk.engine); !problem.empty()) {
    return Fail("fusion settings: " + problem);
  }
  if (opt.haveOrigin) {
    desk.origin = geo::TGeodetic{opt.originLatDeg, opt.originLonDeg, 0.0};
  }
  if (!opt.mapImage.empty()) {
    desk.mapExtent = opt.mapExtent;
  }

  // TAK and SAPIENT: each destination has its sender (its own thread); the fusion thread hands them what to send
  // through the outlets. They outlive the service, which is stopped first.
  c2::TC2Links links;
  for (const std::string &text : opt.cotUrls) {
    c2::TCotSenderOptions cotOptions;
    if (!c2::CotSenderOptionsFor(text, opt.cotCert, opt.cotKey, opt.cotCa, cotOptions, error)) {
      Fail("--cot: " + error + " (see --help)");
      return 2;
    }
    links.cot.push_back(std::make_unique<c2::TCotSender>(cotOptions, Log));
  }
  fusion_service::TC2Config c2Config;
  c2Config.cot = !links.cot.empty();
  c2Config.cotBearings = opt.cotBearings;
  c2Config.cotAirType = opt.cotType;
  c2Config.cotGroundType = opt.cotGroundType;
  if (opt.haveGroundHae) {
    c2Config.groundHaeM = opt.groundHaeM;
  }
  if (!opt.sapientHost.empty()) {
    c2::TSapientNodeOptions node;
    node.host = opt.sapientHost;
    node.port = opt.sapientPort;
    node.node.nodeId = c2::UuidFromName("fusion:" + opt.id);
    node.node.name = "Ormelin fusion " + opt.id;
    node.node.shortName = opt.id;
    node.node.reportsRangeBearing = false;
    node.node.reportsLocation = true;
    node.node.statusInterval = std::chrono::milliseconds(static_cast<long long>(opt.sapientStatusS * 1000.0));
    c2Config.sapient = true;
    c2Config.sapientNodeId = node.node.nodeId;
    links.sapient = std::make_unique<c2::TSapientNode>(node, Log);
  }
  fusion_service::TFusionC2 outlets(
      c2Config, [&links](const std::string &xml) { links.SendCot(xml); },
      [&links](c2::TDetection detection) { links.Report(std::move(detection)); }, Log);
  if (c2Config.cot || c2Config.sapient) {
    desk.outlets = &outlets;
  }

  // Signals arrive through a signalfd read by the main thread; the other threads never see them.
  serve::TStopSignals signals;
  if (!signals.Open(error)) {
    return Fail(error);
  }

  fusion_service::TFusionSnapshots snapshots;
  // The MQTT client is made before the service that it feeds and whose tracks it publishes; the two are tied
  // through these pointers, set before either thread starts.
  fusion_service::TFusionMqtt *mqttPtr = nullptr;
  fusion_service::TFusionService *servicePtr = nullptr;
  auto mqtt = std::make_unique<fusion_service::TFusionMqtt>(
      opt.mqttHost, opt.mqttPort, opt.id,
      [&servicePtr](std::string_view topic, std::string_view payload) { servicePtr->OnMessage(topic, payload); }, Log);
  mqttPtr = mqtt.get();
  fusion_service::TServiceConfig serviceConfig;
  serviceConfig.ownId = opt.id;
  if (c2Config.cot) {
    serviceConfig.heartbeatS = c2Config.markerIntervalS;
  }
  fusion_service::TFusionService service(
      serviceConfig, desk, snapshots, [mqttPtr](const std::string &message) { mqttPtr->PublishTrack(message); }, Log);
  servicePtr = &service;

  http.counters = [&snapshots, &service, mqttPtr] {
    fusion_service::TServiceCounters c = snapshots.Counters();
    c.bearingsReceived = service.BearingsReceived();
    c.ignoredMalformed = service.BearingsMalformed();
    c.bearingsDropped = service.BearingsDropped();
    c.trackMessages = mqttPtr->TracksPublished();
    c.trackMessagesDropped = mqttPtr->TracksDropped();
    c.mqttConnected = mqttPtr->Connected();
    c.mqttReconnects = mqttPtr->Reconnects();
    return c;
  };
  fusion_service::TFusionHttp server(std::move(http), snapshots);
  if (!server.Start(error)) {
    return Fail(error);
  }
  if (!links.Start(Log, error)) {
    server.Stop();
    return Fail(error);
  }
  service.Start();
  if (!mqtt->Start(error)) {
    service.Stop();
    server.Stop();
    return Fail("MQTT: " + error);
  }
  Log("reading the stations from the MQTT broker " + opt.mqttHost + ":" + std::to_string(opt.mqttPort) +
      ", tracks on ormelin/" + opt.id + "/track" + (opt.travelTime ? "" : " (no travel-time correction)"));
  const std::string url = "http://" + opt.httpHost + ":" + std::to_string(server.Port()) + "/";
  Log(serve::ServingLine("map", url, !token.empty(), opt.httpHost));
  sd_notify(0, "READY=1");

  signals.WaitForStop(Log);
  sd_notify(0, "STOPPING=1");
  // The fusion thread first: it publishes through the MQTT client. Messages that still come meanwhile only wait
  // in the service's queue.
  service.Stop();
  mqtt->Stop();
  server.Stop();
  links.Stop();
  Log("stopped");
  return 0;
}
