/*
 * Sets up each test instance against the local service and counts the logins and reconnections its
 * handlers report, so a program can wait until every line is up and at least one dropped line is
 * coming back.
 */
#include "exit_support/service_sessions.h"

#include <cstdio>

namespace service_sessions {

namespace {

// Bumped by handlers on the network thread and read by lines_are_up on the main thread, so they
// are atomic.
std::atomic<int> g_logged_in{0};
std::atomic<int> g_reconnecting{0};

}  // namespace

std::string account_of(int i, int steady) {
    return (i < steady ? "steady-" : "drop-") + std::to_string(i);
}

nuvra_sdk_cpp::INuvraAPI* sign_in(int i, int steady, const char* service, nuvra_sdk_cpp::ICallBack* handler) {
    // Instance 0 is the process-wide one and the rest are created; for example, i=3 with steady=2
    // gives a created instance that logs in as drop-3.
    nuvra_sdk_cpp::INuvraAPI* api = i == 0 ? getNuvraSDKInstanceCPP() : createNuvraSDKInstanceCPP();
    if (!api) return nullptr;
    api->callbackSet(handler);
    const Text lbss = "lbss", address = service, norpt = "norpt", on = "1";
    // The dbg calls come before login2, so the login already uses the service address and the
    // norpt setting.
    api->dbg(lbss.p, lbss.n, address.p, address.n);
    api->dbg(norpt.p, norpt.n, on.p, on.n);
    const Text app = "exit", token = "t", device = "d";
    const std::string account = account_of(i, steady);
    api->login2(app.p, app.n, account.data(), account.size(), token.p, token.n, 0, device.p, device.n, 3600, 1000000);
    return api;
}

void logged_in() { ++g_logged_in; }

void reconnecting() { ++g_reconnecting; }

bool lines_are_up(int n) {
    if (wait_for(g_logged_in, n) && wait_for(g_reconnecting, 1)) return true;
    std::fprintf(stderr, "no traffic: %d logged in, %d reconnecting\n", g_logged_in.load(), g_reconnecting.load());
    return false;
}

}  // namespace service_sessions
