// phase_timer.hpp: time spent by calling threads in each phase of extract_features.
//
// For profiling builds only (CMake option MOVRA_PHASE_TIMERS): `report_phases` writes the times
// of the phases since its last call to standard error, one line. In every other build `timed`
// just calls its function, and nothing is measured or written.
#pragma once

#include <utility>

#ifdef MOVRA_PHASE_TIMERS
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#endif

namespace movra_pybind {

enum class Phase { kInput, kViews, kEngine, kUnborrow, kResult, kRelease, kCount };

#ifdef MOVRA_PHASE_TIMERS
class PhaseTotals {
 public:
  void add(Phase phase, std::chrono::nanoseconds spent) noexcept {
    nanoseconds_[static_cast<int>(phase)] += spent.count();
  }
  void report() noexcept {
    static constexpr const char* kNames[] = {"input conversion", "views",
                                             "engine",           "borrow release",
                                             "result building",  "native result release"};
    std::fprintf(stderr, "movra phases (s):");
    for (int i = 0; i < static_cast<int>(Phase::kCount); ++i) {
      const long long spent = nanoseconds_[i].exchange(0);
      std::fprintf(stderr, " %s %.6f;", kNames[i], static_cast<double>(spent) * 1e-9);
    }
    std::fprintf(stderr, "\n");
  }

 private:
  std::array<std::atomic<long long>, static_cast<int>(Phase::kCount)> nanoseconds_{};
};

inline PhaseTotals phase_totals;

template <class F>
decltype(auto) timed(Phase phase, F&& f) {
  struct Timer {
    Phase phase;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Timer() { phase_totals.add(phase, std::chrono::steady_clock::now() - start); }
  } timer{phase};
  return std::forward<F>(f)();
}

inline void report_phases() noexcept { phase_totals.report(); }
#else
template <class F>
decltype(auto) timed(Phase /*phase*/, F&& f) {
  return std::forward<F>(f)();
}

inline void report_phases() noexcept {}
#endif

}  // namespace movra_pybind
