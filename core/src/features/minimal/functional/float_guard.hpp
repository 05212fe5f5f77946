// float_guard.hpp: stops the build of feature code under flags that change floating-point results.
//
// Every feature value is compared bit for bit, so each operation must round once, as written.
// Fast math reorders sums and drops NaN and signed-zero cases; evaluation in a wider format rounds
// twice. The build flags already refuse both; this catches a translation unit built some other way.
// Contraction into fused multiply-adds has no macro to test; the build passes -ffp-contract=off,
// and the Python tests of the built module (tests/test_features.py) fail on a target with FMA
// instructions if that is lost.
#pragma once

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "feature code must be compiled without -ffast-math and -ffinite-math-only"
#endif

#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
#error "feature code must evaluate double arithmetic in double precision"
#endif
