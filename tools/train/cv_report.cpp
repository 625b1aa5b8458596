/*
 * Turns scored scenes into per-category figures and prints them as markdown tables or JSON
 * members. CategoryFigures adds each scene's alert outcome into the map slot of its manifest
 * entry's category, and every table, ShipFigure and WriteRunMembers build on that map: from run.cv
 * for the cross-validated figures, from run.final for the final model's. Rates return 0 when their
 * denominator is zero, and Quantile returns -1 for an empty list, so a category with no records or
 * no alerts prints zeros or -1. Calls share no state.
 */
#include "tools/train/cv_report.h"

#include "tools/train/report_text.h"

#include <algorithm>
#include <cmath>

namespace train {

// Detected over counted records; 0 when no record was counted, e.g. a category whose scenes were
// all too short to count any.
double TCategoryFigures::RecordShare() const {
  return counted == 0 ? 0.0 : static_cast<double>(detected) / static_cast<double>(counted);
}

// Rises scaled to one hour of scene time: 3 rises over 1800 s give 6 per hour; 0 when the scenes
// add up to no seconds.
double TCategoryFigures::RisesPerHour() const {
  return seconds > 0.0 ? static_cast<double>(events) * 3600.0 / seconds : 0.0;
}

double TCategoryFigures::AlertedShare() const {
  return recordings == 0 ? 0.0 : static_cast<double>(alerted) / static_cast<double>(recordings);
}

std::map<std::string, TCategoryFigures> CategoryFigures(const std::vector<TManifestEntry> &entries,
                                                        const std::vector<TScoredScene> &scenes) {
  std::map<std::string, TCategoryFigures> cats;
  for (const TScoredScene &s : scenes) {
    // s.entry indexes `entries`, so the scenes must have been scored from this same manifest list.
    const TManifestEntry &e = entries[s.entry];
    TCategoryFigures &c = cats[e.category];
    // Overwritten by every scene, so the category's class is that of its last scene.
    c.target = e.target;
    c.recordings += 1;
    c.counted += s.outcome.counted;
    c.detected += s.outcome.detected;
    c.events += s.outcome.events;
    c.seconds += s.seconds;
    // firstDetectedS stays -1 unless some record reached Detected_Drone, so only such scenes count
    // as alerted and feed the first-alert times.
    if (s.outcome.firstDetectedS >= 0.0) {
      c.alerted += 1;
      c.first.push_back(s.outcome.firstDetectedS);
    }
  }
  return cats;
}

// Takes `v` by value because it sorts it. Interpolates between the sorted neighbours at q x (n -
// 1): {1, 2, 3, 4} with q = 0.9 gives position 2.7, so 3 + 0.7 x (4 - 3) = 3.7.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) {
    return -1.0;
  }
  std::sort(v.begin(), v.end());
  const double pos = std::clamp(q, 0.0, 1.0) * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  // Keeps hi inside the list when q is 1 or the list has one value, which is then returned as it
  // is.
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (pos - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

namespace {

// One classifier's four cells: alerted of recordings, first alert median and p90 ('-' when none
// alerted), record share marked "(false)" for backgrounds, and rises per hour, left blank for
// targets.
std::string Cell(const TCategoryFigures &c) {
  std::string s = std::to_string(c.alerted) + "/" + std::to_string(c.recordings) + " | ";
  s += c.first.empty() ? std::string("- | ")
                       : Fixed(Quantile(c.first, 0.5), 2) + " s, " + Fixed(Quantile(c.first, 0.9), 2) + " s | ";
  s += Fixed(100.0 * c.RecordShare(), 2) + " %" + (c.target ? "" : " (false)") + " | ";
  s += c.target ? std::string("") : Fixed(c.RisesPerHour(), 1);
  return s;
}

// Only these exact category names count as flights in ShipFigure.
bool IsFlight(const std::string &category) { return category == "flight" || category == "flight+bg6"; }

} // namespace

void PrintCategoryTable(std::ostream &out, const std::vector<TManifestEntry> &entries,
                        const std::vector<const TClassifierRun *> &runs, bool crossValidated) {
  std::vector<std::map<std::string, TCategoryFigures>> figures;
  std::vector<std::string> order;
  for (const TClassifierRun *r : runs) {
    // Categories are gathered in first-seen order across the runs; within one run the map yields
    // them sorted by name.
    figures.push_back(CategoryFigures(entries, crossValidated ? r->cv : r->final));
    for (const auto &[name, c] : figures.back()) {
      if (std::find(order.begin(), order.end(), name) == order.end()) {
        order.push_back(name);
      }
    }
  }
  if (order.empty()) {
    return;
  }
  // Drone categories first, then the sounds that must not alarm.
  std::stable_sort(order.begin(), order.end(), [&](const std::string &a, const std::string &b) {
    // A stable sort keeps the gathered order within each class; the class is read from the first
    // run, where operator[] adds a zeroed, non-target slot for a category that run lacks.
    return figures.front()[a].target > figures.front()[b].target;
  });
  out << "| category | recordings";
  for (const TClassifierRun *r : runs) {
    out << " | " << r->name << ": alerted | first alert (median, p90) | records at Detected_Drone | false rises/h";
  }
  // Two leading columns, then four per run.
  out << " |\n|---|---";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    out << "|---|---|---|---";
  }
  out << "|\n";
  for (const std::string &name : order) {
    // The recordings count is taken from the first run.
    out << "| " << (crossValidated ? "" : "final model: ") << name << " | " << figures.front()[name].recordings;
    for (auto &f : figures) {
      // operator[] gives an empty figure, printed as 0/0, where this run has no scene of the
      // category.
      out << " | " << Cell(f[name]);
    }
    out << " |\n";
  }
}

// Flight categories contribute the mean of record share and alerted share; non-target categories a
// pooled false-rise rate. Example: one flight category at 0.8 and 0.9 gives 0.85; 5 rises per hour
// over the backgrounds take 0.1, leaving 0.75.
double ShipFigure(const std::vector<TManifestEntry> &entries, const TClassifierRun &run) {
  const auto cats = CategoryFigures(entries, run.cv);
  double flight = 0.0;
  int flightCats = 0;
  std::size_t events = 0;
  double seconds = 0.0;
  for (const auto &[name, c] : cats) {
    if (IsFlight(name)) {
      flight += 0.5 * (c.RecordShare() + c.AlertedShare());
      ++flightCats;
    } else if (!c.target) {
      events += c.events;
      seconds += c.seconds;
    }
  }
  // Events and seconds are summed before dividing, so a long background weighs more than a short
  // one.
  const double rises = seconds > 0.0 ? static_cast<double>(events) * 3600.0 / seconds : 0.0;
  return (flightCats > 0 ? flight / flightCats : 0.0) - 0.02 * rises;
}

namespace {

// Target categories get alert counts and first-alert times, -1 when none alerted; backgrounds get
// false rises per hour instead.
void WriteCategories(rapidjson::Writer<rapidjson::StringBuffer> &w,
                     const std::map<std::string, TCategoryFigures> &cats) {
  w.StartObject();
  for (const auto &[name, c] : cats) {
    w.Key(name.c_str());
    w.StartObject();
    w.Key("recordings");
    w.Uint64(c.recordings);
    w.Key("records");
    w.Uint64(c.counted);
    w.Key("detected_share");
    w.Double(c.RecordShare());
    if (c.target) {
      w.Key("alerted");
      w.Uint64(c.alerted);
      w.Key("never_detected");
      // Cannot wrap: each scene adds one to recordings and at most one to alerted.
      w.Uint64(c.recordings - c.alerted);
      w.Key("first_detected_median_s");
      w.Double(Quantile(c.first, 0.5));
      w.Key("first_detected_p90_s");
      w.Double(Quantile(c.first, 0.9));
      w.Key("first_detected_max_s");
      w.Double(c.first.empty() ? -1.0 : *std::max_element(c.first.begin(), c.first.end()));
    } else {
      w.Key("false_alarms_per_hour");
      w.Double(c.RisesPerHour());
    }
    w.EndObject();
  }
  w.EndObject();
}

} // namespace

void WriteRunMembers(rapidjson::Writer<rapidjson::StringBuffer> &w, const std::vector<TManifestEntry> &entries,
                     const TClassifierRun &run) {
  std::size_t tc = 0, td = 0, bc = 0, bd = 0, events = 0;
  double seconds = 0.0;
  // Pools every fold's scenes by the class of their entry; counts are summed before dividing, so
  // longer scenes weigh more.
  for (const TScoredScene &s : run.cv) {
    if (entries[s.entry].target) {
      tc += s.outcome.counted;
      td += s.outcome.detected;
    } else {
      bc += s.outcome.counted;
      bd += s.outcome.detected;
      events += s.outcome.events;
      seconds += s.seconds;
    }
  }
  w.Key("border");
  // borders hold the folds' borders and then the final model's, so the last one is the final
  // border; 0 when there are none.
  w.Double(run.borders.empty() ? 0.0 : run.borders.back());
  w.Key("detection_rate");
  w.Double(tc == 0 ? 0.0 : static_cast<double>(td) / static_cast<double>(tc));
  w.Key("false_alarm_rate");
  w.Double(bc == 0 ? 0.0 : static_cast<double>(bd) / static_cast<double>(bc));
  w.Key("false_rises_per_hour");
  w.Double(seconds > 0.0 ? static_cast<double>(events) * 3600.0 / seconds : 0.0);
  w.Key("cross_validation");
  WriteCategories(w, CategoryFigures(entries, run.cv));
  w.Key("held_out");
  WriteCategories(w, CategoryFigures(entries, run.final));
  if (!run.sensitivities.empty()) {
    w.Key("sensitivities");
    w.StartObject();
    for (const auto &[name, border] : run.sensitivities) {
      w.Key(name.c_str());
      w.Double(border);
    }
    w.EndObject();
  }
  if (!run.heldOutSources.empty()) {
    w.Key("held_out_sources");
    w.StartObject();
    for (const THeldOutSourceRun &r : run.heldOutSources) {
      w.Key(r.name.c_str());
      w.StartObject();
      // Bounded by both lists, so only borders that have both a name and a scene list are written.
      for (std::size_t b = 0; b < r.byBorder.size() && b < run.sensitivities.size(); ++b) {
        w.Key(run.sensitivities[b].first.c_str());
        WriteCategories(w, CategoryFigures(entries, r.byBorder[b]));
      }
      w.EndObject();
    }
    w.EndObject();
  }
}

void PrintHeldOutSourceTable(std::ostream &out, const std::vector<TManifestEntry> &entries, const TClassifierRun &run) {
  // Without held-out sources or named borders there are no rows or columns to print, so no table
  // at all.
  if (run.heldOutSources.empty() || run.sensitivities.empty()) {
    return;
  }
  out << "| held-out source | category | recordings";
  for (const auto &[name, border] : run.sensitivities) {
    out << " | " << name << " (" << Short(border) << ")";
  }
  out << " |\n|---|---|---";
  for (std::size_t b = 0; b < run.sensitivities.size(); ++b) {
    out << "|---";
  }
  out << "|\n";
  for (const THeldOutSourceRun &r : run.heldOutSources) {
    std::vector<std::map<std::string, TCategoryFigures>> figures;
    for (const auto &scenes : r.byBorder) {
      figures.push_back(CategoryFigures(entries, scenes));
    }
    if (figures.empty()) {
      // A source with no scene lists gets no rows.
      continue;
    }
    // Rows come from the first border's categories; the other borders are looked up by the same
    // name.
    for (const auto &[category, first] : figures.front()) {
      out << "| " << r.name << " | " << category << " | " << first.recordings;
      for (auto &f : figures) {
        const TCategoryFigures &c = f[category];
        if (c.target) {
          out << " | " << c.alerted << "/" << c.recordings << " alerted, " << Percent(c.RecordShare()) << " of records";
        } else {
          out << " | " << Fixed(c.RisesPerHour(), 1) << " rises/h, " << Percent(c.RecordShare()) << " false records";
        }
      }
      out << " |\n";
    }
  }
}

} // namespace train
