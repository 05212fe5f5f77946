// refuse_threads.cpp: a preload library whose pthread_create lets MOVRA_TEST_THREADS_ALLOWED
// threads start and then fails with EAGAIN, as a process or thread limit would.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<long> attempts{0};

long allowed() {
  static const long count = [] {
    const char* text = std::getenv("MOVRA_TEST_THREADS_ALLOWED");
    return text == nullptr ? -1 : std::strtol(text, nullptr, 10);
  }();
  return count;
}

}  // namespace

extern "C" {

// How often pthread_create was called, refused calls included.
__attribute__((visibility("default"))) long movra_test_thread_attempts() { return attempts.load(); }

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                          const pthread_attr_t* attributes,
                                                          void* (*start)(void*), void* argument) {
  static const auto real = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
  const long attempt = attempts.fetch_add(1);
  if (allowed() >= 0 && attempt >= allowed()) return EAGAIN;
  return real(thread, attributes, start, argument);
}

}  // extern "C"
