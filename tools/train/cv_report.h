#pragma once
// The figures users read from a cross-validated training run, per report category and per classifier: how many
// flights were alerted at all, how soon, what share of records sat at Detected_Drone, and for sounds that are not
// drones the false records and false rises per hour. Pure bookkeeping over scored scenes; the trainer's thread.

#include "tools/train/manifest.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace train {

// What the alert rule made of one scene's records.
struct TAlertOutcome {
  std::size_t records = 0;      // result messages (records of four scores)
  std::size_t counted = 0;      // records after the first three (the first level-2 record can be the third)
  std::size_t detected = 0;     // of the counted records, those at Detected_Drone
  std::size_t events = 0;       // times the level rose to Detected_Drone
  double firstDetectedS = -1.0; // scene time of the first Detected_Drone record, s; -1: never
  double maxScore = 0.0;        // largest channel score
};

// One eval scene as scored by the model that never heard it.
struct TScoredScene {
  std::size_t entry = 0; // manifest entry
  int model = 0;         // fold k, or the fold count for the final model
  double seconds = 0.0;  // the scene's length
  TAlertOutcome outcome;
};

// A source held out of all training (tools/train/source_holdout.h), scored by the model fitted without it.
struct THeldOutSourceRun {
  std::string name;
  bool target = false;                             // the class of its eval scenes
  std::vector<std::vector<TScoredScene>> byBorder; // per named border of the run (sensitivities), its scenes
};

// One classifier's cross-validated result.
struct TClassifierRun {
  std::string name;                // "histogram" or "trees"
  std::vector<double> borders;     // per fold, then the final model's
  std::vector<TScoredScene> cv;    // every fold's eval scenes by their fold's model
  std::vector<TScoredScene> final; // the '-' eval scenes by the final model
  // Named borders of the final model, strictest first ("strict", "balanced", "sensitive"); may be empty.
  std::vector<std::pair<std::string, double>> sensitivities;
  std::vector<THeldOutSourceRun> heldOutSources;
};

struct TCategoryFigures {
  bool target = false;
  std::size_t recordings = 0;
  std::size_t alerted = 0; // recordings with at least one Detected_Drone record
  std::size_t counted = 0;
  std::size_t detected = 0;
  std::size_t events = 0;
  double seconds = 0.0;
  std::vector<double> first; // time of the first Detected_Drone of each alerted recording, s
  double RecordShare() const;
  double RisesPerHour() const;
  double AlertedShare() const;
};

std::map<std::string, TCategoryFigures> CategoryFigures(const std::vector<TManifestEntry> &entries,
                                                        const std::vector<TScoredScene> &scenes);

// The q-quantile (0..1) of `v` by linear interpolation; -1 for an empty list.
double Quantile(std::vector<double> v, double q);

// One markdown table with a row per category and, per classifier, flights alerted, first alert (median, 90th
// percentile), share of records at Detected_Drone (false ones for backgrounds) and false rises per hour.
void PrintCategoryTable(std::ostream &out, const std::vector<TManifestEntry> &entries,
                        const std::vector<const TClassifierRun *> &runs, bool crossValidated);

// The figure two classifiers are compared by: the mean share of flight records at Detected_Drone (alone and over
// a background), and of flights alerted, less 0.02 per false rise per hour over every background category.
double ShipFigure(const std::vector<TManifestEntry> &entries, const TClassifierRun &run);

// One markdown table: per held-out source, at each named border, the scenes alerted (drones) or the false rises
// per hour (everything else) and the share of records at Detected_Drone.
void PrintHeldOutSourceTable(std::ostream &out, const std::vector<TManifestEntry> &entries, const TClassifierRun &run);

// The figures of one run as JSON members: "border", "detection_rate", "false_alarm_rate",
// "false_rises_per_hour", "cross_validation" and "held_out" (per category); with named borders also
// "sensitivities" (name: border) and, with held-out sources, "held_out_sources" (name: per border its figures).
void WriteRunMembers(rapidjson::Writer<rapidjson::StringBuffer> &w, const std::vector<TManifestEntry> &entries,
                     const TClassifierRun &run);

} // namespace train
