// Calls into the library from exit-time code, and calls exit() while a
// callbackSet is waiting:
//
//   exit_time_calls cpp|c WAY
//
// atexit-stop: main writes a line and returns; an atexit handler registered
//   before the first get then calls stop, which writes a line once the main
//   thread's thread_local objects are gone.
// in-line-then-stop, in-line-then-callbackSet, in-line-then-release (C only):
//   exit() inside the onLog of a line main writes; the atexit handler then
//   calls that function on the same table or wrapper.
// cut-short-created, cut-short-process: a handler of the installed object
//   sleeps on the network thread while another thread's callbackSet replaces
//   that object and a third thread calls exit(); the instance is a created
//   one or the process-wide one. The step the handler belongs to goes on
//   calling the instance's object and writing lines once the exit began.
//
// Ends with 0 when the process left cleanly; 3 when it never left.

#include <nuvra_sig.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "exit_support/quiet_structure.h"

namespace {

constexpr auto kHandlerSleep = std::chrono::milliseconds(300);
constexpr auto kExitAfter = std::chrono::milliseconds(50);

std::string g_way;
std::atomic<bool> g_in_handler{false};
std::atomic<bool> g_left{false};

bool way_is(const char* way) { return g_way == way; }
bool in_line_way() { return g_way.rfind("in-line-then-", 0) == 0; }

// A line that stop writes.
bool todo_line(const char* txt, size_t n) { return std::string(txt, n).find(" : todo ") != std::string::npos; }

void on_line(const char* txt, size_t n) {
    if (in_line_way() && todo_line(txt, n) && !g_left.exchange(true)) exit(0);
}

void on_join_failed() {
    if (g_in_handler.exchange(true)) return;
    std::this_thread::sleep_for(kHandlerSleep);
}

// The table or wrapper under test, as the two objects it can be pointed at.
struct Target {
    std::function<void(int)> set;
    std::function<void()> stop;
    std::function<void()> join;
    std::function<void()> release;
};
Target g_target;

struct Events : nuvra_sdk_cpp::ICallBack {
    void onLog(const char* txt, size_t n) override { on_line(txt, n); }
    void onChannelJoinFailed(const char*, size_t, int) override { on_join_failed(); }
};
Events g_objects[2];

ICallBackC structure() {
    ICallBackC cb = nuvra_test::quiet_structure();
    cb.onLog = [](ICallBackC*, const char* txt, size_t n) { on_line(txt, n); };
    cb.onChannelJoinFailed = [](ICallBackC*, const char*, size_t, int) { on_join_failed(); };
    return cb;
}
ICallBackC g_structures[2] = {structure(), structure()};

Target cpp_target(nuvra_sdk_cpp::INuvraAPI* w) {
    return {[w](int which) { w->callbackSet(&g_objects[which]); }, [w] { w->stop(); }, [w] { w->channelJoin("c", 1); },
            [] {}};
}

Target c_target(INuvraAPIC* t) {
    return {[t](int which) { t->callbackSet(t, &g_structures[which]); }, [t] { t->stop(t); },
            [t] { t->channelJoin(t, "c", 1); }, [t] { t->release(t); }};
}

void at_exit() {
    if (way_is("atexit-stop") || way_is("in-line-then-stop")) g_target.stop();
    if (way_is("in-line-then-callbackSet")) g_target.set(1);
    if (way_is("in-line-then-release")) g_target.release();
}

void wait_for_handler() {
    while (!g_in_handler.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const bool cpp = std::strcmp(argv[1], "cpp") == 0;
    g_way = argv[2];
    // Before the first get: runs after the library's own exit handler.
    std::atexit(at_exit);
    const bool created = way_is("cut-short-created");
    g_target = cpp ? cpp_target(created ? createNuvraSDKInstanceCPP() : getNuvraSDKInstanceCPP())
                   : c_target(created ? createNuvraSDKInstanceC() : getNuvraSDKInstanceC());
    g_target.set(0);
    if (way_is("atexit-stop")) {
        g_target.stop();
        return 0;
    }
    if (in_line_way()) {
        g_target.stop();
        return 3;
    }
    std::thread([] {
        wait_for_handler();
        g_target.set(1);
    }).detach();
    std::thread([] {
        wait_for_handler();
        std::this_thread::sleep_for(kExitAfter);
        exit(0);
    }).detach();
    g_target.join();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 3;
}
