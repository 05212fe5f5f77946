// internal_failure.hpp: the one way native code reports a failure that is not a Python error.
//
// A failure is raised where it happens, on any thread: the raising thread writes a report to
// standard error and throws an `InternalFailure`, which unwinds to whoever waits for the work
// (the worker pool carries it across threads) and finally to the Python boundary, which turns it
// into `PanicError`. A failure that is passed on (`resume`) writes no second report.
#pragma once

#include <source_location>
#include <string>

namespace runtime {

class InternalFailure {
 public:
  InternalFailure(std::string message, std::source_location where)
      : message_(std::move(message)), where_(where) {}

  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Writes the failure report for `message` at `where`, then throws. Never returns.
[[noreturn]] void raise_failure(std::string message,
                                std::source_location where = std::source_location::current());

// For a catch handler that caught an exception other than an `InternalFailure` (one that the C++
// library throws, say std::length_error): writes the failure report for it, at `where`, with a
// message naming its type and its what() text, and returns that message.
std::string report_foreign_exception(
    std::source_location where = std::source_location::current()) noexcept;

// Throws an already reported failure again, without a report.
[[noreturn]] void resume_failure(InternalFailure failure);

// Writes "memory allocation of N bytes failed" to standard error and aborts the process.
[[noreturn]] void abort_on_allocation_failure(std::size_t bytes) noexcept;

// The same for an exhausted allocation whose size is not known here.
[[noreturn]] void abort_out_of_memory() noexcept;

// Writes `message` as a failure report at `where` and aborts: for failures that must not unwind.
[[noreturn]] void abort_with_report(
    const char* message, std::source_location where = std::source_location::current()) noexcept;

}  // namespace runtime
