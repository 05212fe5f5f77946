// internal_failure.cpp: raising failures and writing their reports to standard error.
#include "runtime/internal_failure.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

namespace runtime {
namespace {

// One lock for every report of the process, so that reports of several threads never
// interleave. Leaked on purpose: reports may be written while the process shuts down.
std::mutex& report_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

bool backtrace_enabled() {
  // Read once, under the report lock, the first time a report is written.
  static const bool enabled = [] {
    const char* value = std::getenv("MOVRA_BACKTRACE");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

void write_report(const std::string& message, const std::source_location& where) {
  static bool first_report = true;
  std::lock_guard guard(report_lock());
  // Native threads of this module carry no names, so every report uses the placeholder.
  std::fprintf(stderr, "\nthread '<unnamed>' (%ld) failed at %s:%u:%u:\n",
               static_cast<long>(gettid()), where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<unsigned>(where.column()));
  std::fwrite(message.data(), 1, message.size(), stderr);  // whole, even with a NUL inside
  std::fputc('\n', stderr);
  if (backtrace_enabled()) {
    void* frames[128];
    const int count = backtrace(frames, 128);
    std::fputs("stack backtrace:\n", stderr);
    std::fflush(stderr);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
  } else if (first_report) {
    std::fputs("note: set the environment variable MOVRA_BACKTRACE=1 to display a backtrace\n",
               stderr);
  }
  first_report = false;
  std::fflush(stderr);
}

}  // namespace

void raise_failure(std::string message, std::source_location where) {
  write_report(message, where);
  throw InternalFailure(std::move(message), where);
}

std::string report_foreign_exception(std::source_location where) noexcept {
  try {
    std::string message = "native code failed with a C++ exception";
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
      message += " of type ";
      message += status == 0 && demangled != nullptr ? demangled : type->name();
      std::free(demangled);
    }
    try {
      throw;
    } catch (const std::exception& error) {
      message += ": ";
      message += error.what();
    } catch (...) {  // not derived from std::exception: the type is all there is to say
    }
    write_report(message, where);
    return message;
  } catch (...) {  // only an allocation can fail above; the report is then left out
    return "native code failed with a C++ exception";
  }
}

void resume_failure(InternalFailure failure) { throw std::move(failure); }

void abort_on_allocation_failure(std::size_t bytes) noexcept {
  // No allocation here: the formatting goes into a stack buffer and out with one write.
  char line[64];
  const int length =
      std::snprintf(line, sizeof line, "memory allocation of %zu bytes failed\n", bytes);
  if (length > 0) {
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, line, static_cast<std::size_t>(length));
  }
  std::abort();
}

void abort_out_of_memory() noexcept {
  static constexpr char kLine[] = "memory allocation failed\n";
  [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, kLine, sizeof kLine - 1);
  std::abort();
}

void abort_with_report(const char* message, std::source_location where) noexcept {
  try {
    write_report(message, where);
  } catch (...) {
  }
  std::abort();
}

}  // namespace runtime
