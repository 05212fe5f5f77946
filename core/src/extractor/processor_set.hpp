// processor_set.hpp: the processors this process runs on, which the pool's threads are given.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <vector>

namespace extractor {

// A CPU affinity mask of any size.
class ProcessorSet {
 public:
  // The mask of the process's main thread (whose thread id is the process id), or of the calling
  // thread where that one cannot be read. One thread may have narrowed its own mask (a Python
  // thread's `os.sched_setaffinity(0, ...)`); the pool serves every thread of the process, so it
  // follows the process's mask, not the one of whichever thread happens to call first.
  static ProcessorSet of_process();

  // Processors in the mask; 0 when no mask could be read.
  std::size_t count() const noexcept;

  // Sets the mask as the affinity of threads created with `attributes`; false when there is no
  // mask or it cannot be set there (the threads then inherit the creating thread's).
  bool apply_to(pthread_attr_t& attributes) const noexcept;

 private:
  std::size_t bytes_ = 0;
  std::vector<cpu_set_t> storage_;  // `bytes_` of it are the mask
};

}  // namespace extractor
