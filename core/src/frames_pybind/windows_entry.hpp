// windows_entry.hpp: `movra_frames._native.count_windows` and `time_windows`, the bounds of the
// windows over the groups of a grouped buffer; `count_window_features`, the features of count
// windows without their bounds; `keys_in_order`, which tells whether the groups'
// sort keys need sorting at all, and `sort_runs`, which sorts those that do.
#pragma once

#include <Python.h>

namespace frames_pybind {

extern PyMethodDef count_windows_def;
extern PyMethodDef count_window_features_def;
extern PyMethodDef time_windows_def;
extern PyMethodDef keys_in_order_def;
extern PyMethodDef sort_runs_def;

}  // namespace frames_pybind
