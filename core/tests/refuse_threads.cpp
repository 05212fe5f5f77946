// refuse_threads.cpp: a preload library whose pthread_create lets MOVRA_TEST_THREADS_ALLOWED
// threads start and then fails with EAGAIN, as a process or thread limit would, until a test
// allows more through movra_test_set_threads_allowed.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<long> attempts{0};

// How many attempts (refused ones included) may succeed in all; -1: every one.
std::atomic<long>& allowed() {
  static std::atomic<long> count = [] {
    const char* text = std::getenv("MOVRA_TEST_THREADS_ALLOWED");
    return text == nullptr ? -1 : std::strtol(text, nullptr, 10);
  }();
  return count;
}

}  // namespace

extern "C" {

// How often pthread_create was called, refused calls included.
__attribute__((visibility("default"))) long movra_test_thread_attempts() { return attempts.load(); }

// From now on, attempts succeed while fewer than `count` have been made in all (-1: always), as
// when the threads of other processes have ended.
__attribute__((visibility("default"))) void movra_test_set_threads_allowed(long count) {
  allowed().store(count);
}

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                          const pthread_attr_t* attributes,
                                                          void* (*start)(void*), void* argument) {
  static const auto real = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
  const long attempt = attempts.fetch_add(1);
  const long limit = allowed().load();
  if (limit >= 0 && attempt >= limit) return EAGAIN;
  return real(thread, attributes, start, argument);
}

}  // extern "C"
