/*
 * Reads a process's memory and processor figures from its /proc files. The heap bytes in use come
 * from glibc's mallinfo2, or in sanitizer builds from the sanitizer runtime's own allocation
 * count.
 */
#include "support/resident_memory.h"
#include "support/sanitizer_build.h"

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#if defined(NUVRA_TEST_ASAN) || defined(NUVRA_TEST_TSAN)
// The sanitizer runtime's own count; g++ installs no header declaring it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace nuvra_test {

long status_kib(pid_t pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The file is scanned word by word and the word after key is read as the number, e.g. "VmRSS:
    // 5120 kB" gives 5120.
    for (std::string word; status >> word;) {
        long kib = -1;
        if (word == key && status >> kib) return kib;
    }
    return -1;
}

long resident_kib() { return status_kib(getpid(), "VmRSS:"); }

long cpu_ms(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold blanks, from the third on.
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string skip;
    // The last ')' ends the command name, and +2 skips it and the blank. Fields 3 to 13 are
    // skipped, leaving utime and stime, fields 14 and 15, in clock ticks.
    for (int i = 3; i < 14; ++i) fields >> skip;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    // E.g. 250 ticks at 100 ticks per second give 2500 ms.
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

long heap_in_use_kib() {
#if defined(NUVRA_TEST_ASAN) || defined(NUVRA_TEST_TSAN)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    const struct mallinfo2 m = mallinfo2();
    // The bytes in use in the arenas plus the bytes in mmap'd blocks.
    return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
#endif
}

}  // namespace nuvra_test
