// internal_failure_test.cpp: failures that are not InternalFailures are reported all the same.
#include "runtime/internal_failure.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// It has no std::exception base and so no what() text, which is why its expected message ends with
// the type's name.
struct NotAStandardException {};

struct ForeignCase {
  const char* name;
  // This must throw; if it returned, message would stay empty and the comparison would fail.
  std::function<void()> raise;
  const char* message;
};

class ForeignException : public testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignException, IsReportedWithItsTypeAndText) {
  std::string message;
  testing::internal::CaptureStderr();
  try {
    GetParam().raise();
  } catch (...) {
    // The function takes no argument and works on the exception being handled, so it has to be
    // called inside the catch block.
    message = runtime::report_foreign_exception();
  }
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(message, GetParam().message);
  EXPECT_NE(report.find("thread '<unnamed>'"), std::string::npos) << report;
  EXPECT_NE(report.find("internal_failure_test.cpp:"), std::string::npos) << report;
  // The newlines on both sides require the message to stand on lines of its own in the report.
  EXPECT_NE(report.find(std::string("\n") + GetParam().message + "\n"), std::string::npos)
      << report;
}

// The text after length_error is the standard library's own wording, so it depends on the library
// used.
INSTANTIATE_TEST_SUITE_P(
    Types, ForeignException,
    testing::Values(
        ForeignCase{"length_error",
                    [] {
                      std::vector<double> v;
                      v.reserve(v.max_size() + 1);
                    },
                    "native code failed with a C++ exception of type std::length_error: "
                    "vector::reserve"},
        ForeignCase{"runtime_error", [] { throw std::runtime_error("pthread_create has failed"); },
                    "native code failed with a C++ exception of type std::runtime_error: "
                    "pthread_create has failed"},
        ForeignCase{"not_std", [] { throw NotAStandardException{}; },
                    "native code failed with a C++ exception of type "
                    "(anonymous namespace)::NotAStandardException"},
        ForeignCase{"int", [] { throw 7; }, "native code failed with a C++ exception of type int"}),
    [](const testing::TestParamInfo<ForeignCase>& param) { return std::string(param.param.name); });

TEST(FailureReport, KeepsAMessageWithANul) {
  testing::internal::CaptureStderr();
  try {
    // The explicit length, 6 + 1 + 5 = 12, keeps the NUL and what follows; without it the string
    // would end at "before". The search below adds two newlines, hence 14.
    runtime::raise_failure(std::string("before\0after", 12));
  } catch (const runtime::InternalFailure& failure) {
    EXPECT_EQ(failure.message().size(), 12u);
  }
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find(std::string("\nbefore\0after\n", 14)), std::string::npos);
}

}  // namespace
