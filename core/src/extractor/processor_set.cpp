// processor_set.cpp: reading the process's CPU affinity mask.
#include "extractor/processor_set.hpp"

#include <unistd.h>

#include <cerrno>

namespace extractor {
namespace {

// Reads the mask of thread `tid` (0: the calling thread) into `set`, growing it while the kernel
// says the mask is larger than the buffer; false when it cannot be read.
bool read_mask(pid_t tid, std::vector<cpu_set_t>& storage, std::size_t& bytes) {
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    bytes = CPU_ALLOC_SIZE(cpus);
    storage.assign((bytes + sizeof(cpu_set_t) - 1) / sizeof(cpu_set_t), cpu_set_t{});
    if (sched_getaffinity(tid, bytes, storage.data()) == 0) return true;
    if (errno != EINVAL) break;
  }
  bytes = 0;
  storage.clear();
  return false;
}

}  // namespace

ProcessorSet ProcessorSet::of_process() {
  ProcessorSet set;
  if (!read_mask(getpid(), set.storage_, set.bytes_)) read_mask(0, set.storage_, set.bytes_);
  return set;
}

std::size_t ProcessorSet::count() const noexcept {
  if (bytes_ == 0) return 0;
  return static_cast<std::size_t>(CPU_COUNT_S(bytes_, storage_.data()));
}

bool ProcessorSet::apply_to(pthread_attr_t& attributes) const noexcept {
  return count() > 0 && pthread_attr_setaffinity_np(&attributes, bytes_, storage_.data()) == 0;
}

}  // namespace extractor
