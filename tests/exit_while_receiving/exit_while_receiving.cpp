// Signs instances in through a local service that keeps dropping the lines
// of some of them, has every instance send the next one messages and calls
// as fast as its line carries them, and leaves the process while the answers
// and messages stream in on every line:
//
//   exit_while_receiving SERVICE_ADDRESS return|exit-on-thread SEED
//
// "return" returns from main, "exit-on-thread" calls exit() on a thread of
// its own; SEED varies how long the traffic runs before. Instance i tags its
// message and call ids, and the messages it is sent, with "#i#". Its answers
// (onMessageSendSuccess, onInvokeRet without an error, onReconnected after
// the login answer of a new line), the messages it receives
// (onMessageInstantReceive) and the log lines that announce them come only
// from reads of its own line, and one callback of the network thread reads
// one line. The first of them after the exit began is held
// (exit_watch) and prints "held line i": the callback it came from may
// finish, but one of another line shows a callback that began after the
// library's exit handler did. Ends with 0 when the process left cleanly, 2
// when the traffic never came up, 3 when no exit came, 4 or 5 as exit_watch
// says.

#include <nuvra_sig.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "exit_support/exit_watch.h"
#include "exit_support/service_sessions.h"

namespace {

using exit_watch::Moment;
using nuvra_sdk_cpp::INuvraAPI;
using service_sessions::Text;

constexpr int kSteady = 6;   // lines the service leaves up
constexpr int kDropped = 2;  // lines it drops after every login
constexpr int kInstances = kSteady + kDropped;
// Queued at once; the line carries a limited number of calls at a time, and
// each answer read sends the next, so the reads keep the traffic going.
constexpr int kBurst = 3000;
constexpr int kCallEvery = 4;  // one call after every few messages
constexpr long kAnswersBeforeExit = 1000;
// A message longer than this is refused as soon as it runs.
constexpr size_t kLongestMessage = 16384;

std::atomic<int> g_bursts_run{0};
std::atomic<long> g_answers{0};
std::atomic<int> g_held_line{-1};

// "#i#" marks what belongs to the line of instance i.
std::string tag(int i) { return "#" + std::to_string(i) + "#"; }

// Refused at once when it runs: the whole burst has run then, and the calls
// wait for the line alone.
std::string last_of_burst(int i) { return tag(i) + "last"; }

// The instance whose tag comes first in text; -1 when none does.
int tagged_line(const char* text) {
    const char* mark = std::strchr(text, '#');
    if (!mark) return -1;
    char* end = nullptr;
    const long line = std::strtol(mark + 1, &end, 10);
    return end != mark + 1 && *end == '#' ? static_cast<int>(line) : -1;
}

// A delivery that only a read of `line` brings.
void from_line(int line) {
    switch (exit_watch::delivered(true)) {
    case Moment::BeforeExit:
        g_answers.fetch_add(1);
        break;
    case Moment::Held:
        g_held_line.store(line);
        dprintf(STDOUT_FILENO, "held line %d\n", line);
        break;
    case Moment::AfterHold:
        if (line != g_held_line.load())
            exit_watch::began_after_exit("a read of another line ran after the exit had begun\n");
        break;
    case Moment::ExitBegun:
        break;
    }
}

void other_delivery() { exit_watch::delivered(false); }

// The line a log line comes from when it announces one of the deliveries
// above; -1 for any other line.
int announced_line(const char* txt) {
    if (const char* p = std::strstr(txt, " onMessageSendSuccess ")) return tagged_line(p);
    if (const char* p = std::strstr(txt, " onMessageInstantReceive ")) return tagged_line(p);
    const char* p = std::strstr(txt, " onInvokeRet ");
    if (!p) return -1;
    // "onInvokeRet <callID> <error> <resp>": only an answer without an error.
    const char* id_end = std::strchr(p + std::strlen(" onInvokeRet "), ' ');
    return id_end && id_end[1] == ' ' ? tagged_line(p) : -1;
}

class Events : public nuvra_sdk_cpp::ICallBack {
public:
    int line = 0;

    void onLoginSuccess(uint32_t, int) override {
        service_sessions::logged_in();
        other_delivery();
    }
    void onReconnecting(uint32_t) override {
        service_sessions::reconnecting();
        other_delivery();
    }
    void onReconnected(int) override { from_line(line); }
    void onLogout(int) override { other_delivery(); }
    void onLoginFailed(int) override { other_delivery(); }
    void onMessageSendError(const char* id, size_t id_size, int) override {
        if (std::string(id, id_size) == last_of_burst(line)) ++g_bursts_run;
        other_delivery();
    }
    void onError(const char*, size_t, int, const char*, size_t) override { other_delivery(); }
    void onMessageSendSuccess(const char*, size_t) override { from_line(line); }
    void onMessageInstantReceive(const char*, size_t, uint32_t, const char*, size_t) override { from_line(line); }
    void onInvokeRet(const char*, size_t, const char*, size_t err_size, const char*, size_t) override {
        if (err_size == 0) {
            from_line(line);
        } else {
            other_delivery();
        }
    }
    void onLog(const char* txt, size_t) override {
        const int announced = announced_line(txt);
        if (announced >= 0) {
            from_line(announced);
        } else {
            other_delivery();
        }
    }
};

// Made before the first instance, so destroyed only after the network
// thread has stopped.
Events g_handlers[kInstances];

void burst(INuvraAPI* api, int i) {
    const int next = (i + 1) % kInstances;
    const std::string to = service_sessions::account_of(next, kSteady), msg = "for " + tag(next);
    const Text method = "io.nuvra.signal.echo", args = "{\"n\":1}";
    for (int k = 0; k < kBurst; ++k) {
        const std::string id = tag(i) + std::to_string(k);
        api->messageInstantSend(to.data(), to.size(), 0, msg.data(), msg.size(), id.data(), id.size());
        if (k % kCallEvery == 0) api->invoke(method.p, method.n, args.p, args.n, id.data(), id.size());
    }
    const std::string last = last_of_burst(i), too_long(kLongestMessage + 1, 'x');
    api->messageInstantSend(to.data(), to.size(), 0, too_long.data(), too_long.size(), last.data(), last.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: exit_while_receiving SERVICE_ADDRESS return|exit-on-thread SEED\n");
        return 1;
    }
    const std::string way = argv[2];
    const int seed = std::atoi(argv[3]);

    exit_watch::watch_from_before_first_instance();
    INuvraAPI* apis[kInstances];
    for (int i = 0; i < kInstances; ++i) {
        g_handlers[i].line = i;
        apis[i] = service_sessions::sign_in(i, kSteady, argv[1], &g_handlers[i]);
        if (!apis[i]) return 2;
        if (i == 0) exit_watch::watch_from_after_first_instance();
    }
    if (!service_sessions::lines_are_up(kInstances)) return 2;
    for (int i = 0; i < kInstances; ++i) burst(apis[i], i);
    if (!service_sessions::wait_for(g_bursts_run, kInstances) ||
        !service_sessions::wait_for(g_answers, g_answers.load() + kAnswersBeforeExit)) {
        std::fprintf(stderr, "no traffic: %d bursts run, %ld answers\n", g_bursts_run.load(), g_answers.load());
        return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds((seed * 7) % 40));

    if (way == "exit-on-thread") {
        std::thread([] { std::exit(0); }).detach();
    } else {
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 3;
}
