#pragma once

#include <string_view>

// The points at which the audio device and the real-time stack offer samples for histograms. The
// library collects none: the factories return no handle, and adding to that does nothing.
namespace rtmedia::metrics {

class Histogram;

inline Histogram* HistogramFactoryGetCounts(std::string_view /*name*/, int /*min*/, int /*max*/,
                                            int /*bucket_count*/) {
  return nullptr;
}

inline Histogram* HistogramFactoryGetEnumeration(std::string_view /*name*/, int /*boundary*/) {
  return nullptr;
}

inline void HistogramAdd(Histogram* /*histogram*/, int /*sample*/) {}

}  // namespace rtmedia::metrics
