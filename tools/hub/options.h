#pragma once
// Command line of ormelin_hub. Pure parsing; main reports errors and decides the exit status.

#include "tools/hub/bearing.h"

#include <string>
#include <vector>

namespace hub {

struct THubOptions {
  std::string station; // station address: dotted IPv4 or a host name (required)
  int jsonPort = 33377;
  int spectrPort = 33399;
  std::string settingsDir; // when set, F_min (the spectrum's lower edge) is read from its detect.json
  std::string httpHost = "127.0.0.1";
  int httpPort = 8080;
  std::string mqttHost; // empty: no MQTT
  int mqttPort = 1883;
  std::string id;        // empty: the host name
  std::string db;        // empty: events.db in $STATE_DIRECTORY (set by systemd) or the working directory
  std::string tokenFile; // empty: no token asked
  int keepDays = 90;
  std::string webDir;                      // empty: the files beside the program, then the installed ones
  std::string clipsDir;                    // the station's clip directory (read-only); empty: no clips
  std::string exportLabels;                // set: write the labelled clips to this folder and exit (no station needed)
  std::string siteFile;                    // where the array stands and faces (geo::LoadSiteFile); empty: no bearings
  int soundDelayMs = kDefaultSoundDelayMs; // result arrival minus this is when the sound reached the array
  int bearingMinAlert = 1;                 // lowest alert level that gives a bearing message
  std::vector<std::string> cotUrls;        // --cot: Cursor on Target destinations (needs --site)
  std::string cotCert, cotKey, cotCa;      // PEM files for tls://
  bool haveGroundHae = false;              // --ground-hae: the ground under the site above the WGS 84 ellipsoid
  double groundHaeM = 0.0;
  std::string sapientHost; // --sapient HOST:PORT; empty: none
  int sapientPort = 0;
  double sapientStatusS = 5.0; // --sapient-status
};

enum class EHubParse { Run, Help, Error };

// args[0] is the program name. Options take their value as the next argument or after '='. On Error,
// `error` holds one line.
EHubParse ParseHubOptions(const std::vector<std::string> &args, THubOptions &out, std::string &error);

std::string HubUsage();

} // namespace hub
