#pragma once

// Instances of an exit program signed in through a local service that drops
// the lines of the accounts named "drop-…" after every login.

#include <nuvra_sig.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace service_sessions {

// A C string as the pointer and length the interface takes.
struct Text {
    Text(const char* s) : p(s), n(std::strlen(s)) {}
    const char* p;
    size_t n;
};

// "steady-i" for the first `steady` instances, "drop-i" for the others.
std::string account_of(int i, int steady);

// Instance i: the process-wide one for 0, a created one after (null when
// none came), with handler installed, pointed at the service, sending no
// telemetry reports and logging in as account_of(i, steady).
nuvra_sdk_cpp::INuvraAPI* sign_in(int i, int steady, const char* service, nuvra_sdk_cpp::ICallBack* handler);

// What the handlers report: onLoginSuccess and onReconnecting.
void logged_in();
void reconnecting();
// Waits for all n instances to log in and for a line to reconnect; says what
// came and returns false when they did not.
bool lines_are_up(int n);

// Waits up to 20 s for counter to reach at_least.
template <typename T>
bool wait_for(const std::atomic<T>& counter, T at_least) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (counter.load() < at_least) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace service_sessions
