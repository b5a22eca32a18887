// Returns from main while a thread of its own keeps posting one operation:
//
//   exit_while_posting ping|dbg|messageInstantSend|channelJoin forever|burst SEED
//
// "forever" posts without a pause until the process has ended; "burst"
// queues 50 000 operations and returns from main once they are posted,
// while most of them still wait. There is no login: each operation runs on
// the network thread and reports through the log lines and events of the
// process-wide instance, which all reach one object here. SEED varies how
// long the traffic runs before main returns. It prints "exit began at N"
// when the exit begins and "exit handled at N" once the library's exit
// handler has returned, N the monotonic clock in nanoseconds. Ends with 0 when
// the process left cleanly, 2 when the traffic never came up, 5 when an
// operation began to run after the exit had begun, 4 when anything arrived
// after the library's exit handler had returned.

#include <nuvra_sig.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "exit_support/exit_watch.h"

namespace {

using nuvra_sdk_cpp::INuvraAPI;

constexpr long kTrafficBeforeExit = 1000;  // deliveries that show the traffic is up
constexpr long kBurst = 50000;

// Every operation here writes one log line of the tag "usr" when it begins
// to run: the operation running when the exit began may finish, but none may
// begin after the library's exit handler did.
void delivered(bool begins_operation) {
    if (exit_watch::delivered(true) == exit_watch::Moment::AfterHold && begins_operation)
        exit_watch::began_after_exit("an operation began to run after the exit had begun\n");
}

class Events : public nuvra_sdk_cpp::ICallBack {
public:
    void onLog(const char* txt, size_t) override { delivered(std::strstr(txt, ": usr ") != nullptr); }
    void onError(const char*, size_t, int, const char*, size_t) override { delivered(false); }
    void onMessageSendError(const char*, size_t, int) override { delivered(false); }
    void onChannelJoinFailed(const char*, size_t, int) override { delivered(false); }
};

// Made before the first instance, so destroyed only after the network
// thread has stopped.
Events g_events;

void post(INuvraAPI* api, const std::string& op, long k) {
    const std::string id = "m" + std::to_string(k);
    if (op == "ping") {
        api->ping();
    } else if (op == "dbg") {
        api->dbg(id.data(), id.size(), "1", 1);
    } else if (op == "messageInstantSend") {
        api->messageInstantSend("peer", 4, 0, "hello", 5, id.data(), id.size());
    } else {
        api->channelJoin(id.data(), id.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: exit_while_posting ping|dbg|messageInstantSend|channelJoin forever|burst SEED\n");
        return 1;
    }
    const std::string op = argv[1];
    const bool forever = std::strcmp(argv[2], "forever") == 0;
    const int seed = std::atoi(argv[3]);

    exit_watch::watch_from_before_first_instance();
    INuvraAPI* api = getNuvraSDKInstanceCPP();
    api->callbackSet(&g_events);
    exit_watch::watch_from_after_first_instance();

    std::thread poster([api, op, forever] {
        for (long k = 0; forever || k < kBurst; ++k) post(api, op, k);
    });
    if (forever) {
        poster.detach();
    } else {
        poster.join();
    }
    if (!exit_watch::traffic_is_up(kTrafficBeforeExit, 10)) {
        std::fprintf(stderr, "no traffic: %ld deliveries\n", exit_watch::deliveries_before_exit());
        return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds((seed * 7) % 20));
    return 0;
}
