#pragma once
// Command line of ormelin_fusion. Pure parsing; main reports errors and decides the exit status.

#include <array>
#include <string>
#include <vector>

namespace fusion_service {

struct TServiceOptions {
  std::string mqttHost; // required
  int mqttPort = 1883;
  std::string httpHost = "127.0.0.1";
  int httpPort = 8090;
  std::string tokenFile;     // empty: no token asked (or $CREDENTIALS_DIRECTORY/fusion.token, found by main)
  std::string id = "fusion"; // topics ormelin/ID/track and ormelin/ID/availability; client id ormelin-fusion-ID
  bool haveOrigin = false;   // --origin: the local frame's origin for geographic sites
  double originLatDeg = 0.0;
  double originLonDeg = 0.0;
  std::string mapImage;              // empty: no image under the map
  std::array<double, 4> mapExtent{}; // west, south, east, north (degrees or metres: see the usage)
  bool travelTime = true;            // --no-travel-time clears it
  int minAlert = 1;                  // 0 .. 2
  double trackEndS = 10.0;           // a track without a fix for this long ends
  std::string webDir;                // empty: beside the program, installed, or the source tree
  double groundHeightM = 12.0;       // --ground-below: tracks lower than this are machines on the ground
  double groundHysteresisM = 6.0;    // --ground-hysteresis
  // Cursor on Target: each --cot URL (udp://, tcp://, tls://HOST:PORT) gets the tracks and the stations.
  std::vector<std::string> cotUrls;
  bool cotBearings = false;                // --cot-bearings: each station's current bearing as a line
  std::string cotType = "a-u-A-M-H-Q";     // --cot-type: a drone in the air
  std::string cotGroundType = "a-u-G-E-V"; // --cot-ground-type: a machine on the ground
  std::string cotCert, cotKey, cotCa;      // --cot-cert, --cot-key, --cot-ca (PEM files) for tls://
  bool haveGroundHae = false;              // --ground-hae: the ground plane's height above the WGS 84 ellipsoid
  double groundHaeM = 0.0;
  std::string sapientHost; // --sapient HOST:PORT: a SAPIENT fusion node (DMM); empty: none
  int sapientPort = 0;
  double sapientStatusS = 5.0;  // --sapient-status: seconds between status reports
  std::string tilesUrl;         // --tiles: XYZ tile URL template with {z}, {x}, {y}; empty: none
  std::string tilesAttribution; // --tiles-attribution: the credit the tile server asks for
};

enum class EServiceParse { Run, Help, Error };

// args[0] is the program name. Options take their value as the next argument or after '='. On Error, `error`
// holds one line.
EServiceParse ParseServiceOptions(const std::vector<std::string> &args, TServiceOptions &out, std::string &error);

std::string ServiceUsage();

// A CoT type such as "a-u-A-M-H-Q": letters, digits and inner '-', at most 64.
bool CotTypeText(const std::string &text);

// An XYZ tile URL the page can use: http(s), with {z}, {x} and {y}, nothing that would break out of an attribute.
bool TileTemplateUsable(const std::string &url);

// "12.5" -> 12.5: a finite decimal number and nothing else (no blanks, no hex, no "inf").
bool ParseDecimal(const std::string &text, double &out);

// "A,B,..." with exactly `count` decimal numbers.
bool ParseDecimalList(const std::string &text, std::size_t count, std::vector<double> &out);

} // namespace fusion_service
