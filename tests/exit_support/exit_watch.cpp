#include "exit_support/exit_watch.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace exit_watch {

namespace {

constexpr auto kHold = std::chrono::milliseconds(200);
// How long the exit waits for a delivery to hold when none comes.
constexpr auto kHoldAwaitedAtMost = std::chrono::seconds(1);

// Atomics only: they need no destruction, so they serve until the process
// has ended.
std::atomic<long> g_before_exit{0};
std::atomic<bool> g_exit_began{false};
std::atomic<bool> g_exit_went_on{false};
std::atomic<bool> g_held{false};
std::atomic<bool> g_hold_over{false};
std::atomic<const char*> g_after_exit{nullptr};
std::atomic<bool> g_exit_handled{false};

void say(int fd, const char* text) {
    ssize_t ignored = write(fd, text, std::strlen(text));
    (void)ignored;
}

void fail_now(const char* text, int code) {
    say(STDERR_FILENO, text);
    _exit(code);
}

// "<what> at N", N the monotonic clock in nanoseconds.
void say_when(const char* what) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[64];
    std::snprintf(line, sizeof line, "%s at %lld\n", what,
                  static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    say(STDOUT_FILENO, line);
}

// The library's exit handler, the next one to run, is to find the network
// thread inside a callback: the exit goes on once a delivery is held.
void exit_begins() {
    g_exit_began.store(true);
    const auto deadline = std::chrono::steady_clock::now() + kHoldAwaitedAtMost;
    while (!g_held.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    say_when("exit began");
    g_exit_went_on.store(true);
}

void exit_handled() {
    say_when("exit handled");
    g_exit_handled.store(true);
    if (const char* what = g_after_exit.load()) fail_now(what, 5);
}

}  // namespace

void watch_from_before_first_instance() { std::atexit(exit_handled); }

void watch_from_after_first_instance() { std::atexit(exit_begins); }

Moment delivered(bool may_hold) {
    if (g_exit_handled.load()) fail_now("a delivery came after the library's exit handler had returned\n", 4);
    if (!g_exit_began.load()) {
        g_before_exit.fetch_add(1);
        return Moment::BeforeExit;
    }
    if (g_hold_over.load()) return Moment::AfterHold;
    if (!may_hold || g_held.exchange(true)) return Moment::ExitBegun;
    // Counted from the moment the exit goes on to the library's handler.
    while (!g_exit_went_on.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(kHold);
    g_hold_over.store(true);
    return Moment::Held;
}

void began_after_exit(const char* what) {
    const char* none = nullptr;
    g_after_exit.compare_exchange_strong(none, what);
}

bool traffic_is_up(long n, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (g_before_exit.load() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

long deliveries_before_exit() { return g_before_exit.load(); }

}  // namespace exit_watch
