// leak_check_hook.cpp: LeakSanitizer checks for leaks in the test process only, not in the
// children that tests fork.
//
// A child forked while a pool worker holds a lock of the sanitizer's own allocator inherits that
// lock held, with no thread left to release it (the runtime takes none of its locks around fork),
// and its leak check at exit, which needs every such lock, would wait forever. The C library's
// allocator is safe across fork; the sanitizer's is not. The hook is called by the runtime, when
// it has one, before the check at exit; other builds never call it.
#include <unistd.h>

namespace {

const pid_t test_process = getpid();

}  // namespace

extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return getpid() != test_process ? 1 : 0;
}
