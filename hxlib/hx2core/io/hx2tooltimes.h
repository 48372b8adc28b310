#ifndef HX2TOOLTIMES_H
#define HX2TOOLTIMES_H

// The time-outs of an ordinary tool run (HX2Process::run): it must start
// within StartMs and finish within FinishMs.  Tools that take longer by
// nature (mkfs, mdadm creating an array, mount) name their own finish time.
namespace HX2ToolTimes {
constexpr int StartMs = 10000;
constexpr int FinishMs = 30000;
} // namespace HX2ToolTimes

#endif
