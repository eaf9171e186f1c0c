#pragma once

// The process's own families (CPU, memory, descriptors, start time), under
// the names that Prometheus's client libraries give them, so that the
// usual dashboards and alerts find them.

#include "metrics/exposition.hpp"

namespace logcollector::metrics {

// Adds each figure that the system gives to the page.
void DescribeProcess(ExpositionPage& page);

}  // namespace logcollector::metrics
