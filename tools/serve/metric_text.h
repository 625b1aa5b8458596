#pragma once
// Prometheus text exposition: the metric writer the hub and the fusion service share. Pure.

#include <string>

namespace serve {

// One sample of the Prometheus text exposition format, version 0.0.4, with its HELP and TYPE lines appended to
// `out` (NaN and infinities spelled Prometheus' way, whole numbers without a fraction).
void AppendMetric(std::string &out, const char *name, const char *type, const char *help, double value);

} // namespace serve
