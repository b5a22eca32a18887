#pragma once

#include <sys/types.h>

namespace nuvra_test {

// A memory figure in KiB of a process's /proc status, such as "VmRSS:" or
// the peak "VmHWM:"; -1 when it cannot be read.
long status_kib(pid_t pid, const char* key);

// This process' resident memory (VmRSS) in KiB.
long resident_kib();

// A process's processor time, user and system, in milliseconds.
long cpu_ms(pid_t pid);

// Bytes the process' allocator has handed out and not had back, in KiB:
// what the program holds, without the allocator's own free pages and holes.
// Under a sanitizer, its allocator's count.
long heap_in_use_kib();

}  // namespace nuvra_test
