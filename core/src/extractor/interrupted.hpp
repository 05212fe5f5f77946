// interrupted.hpp: how a call that its caller asked to stop ends.
#pragma once

namespace extractor {

// Thrown by the pool and the driver when the caller's interruption check said stop. Not a
// failure: nothing is reported, and whoever asked to stop (the binding layer, whose signal
// handler has set the Python exception by then) knows why.
struct Interrupted {};

}  // namespace extractor
