#include "tools/serve/metric_text.h"

#include <cmath>
#include <cstdio>

namespace serve {

namespace {

// Prometheus wants "NaN"/"+Inf" spelled its way, and integers without a fraction read best.
std::string MetricValue(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

} // namespace

void AppendMetric(std::string &out, const char *name, const char *type, const char *help, double value) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  out += name;
  out += ' ';
  out += MetricValue(value);
  out += '\n';
}

} // namespace serve
