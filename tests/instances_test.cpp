// Each test runs in a process of its own, as ctest runs them: the pool, the
// process-wide instance and the log sink belong to the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "loop.h"
#include "nuvra_api.h"
#include "nuvra_api_cpp.h"
#include "nuvra_sig.h"
#include "peers/discovery_service.h"
#include "peers/line_server.h"
#include "support/binding_recorders.h"
#include "support/own_address.h"
#include "support/recording_callback.h"

namespace {

using nuvra_test::RecordingCallBack;

// Lines a recorder's onLog received that contain text.
size_t lines_with(const nuvra_test::AppEvents& app, const std::string& text) {
    // Counts entries rather than occurrences: an entry holding the text twice adds one, and a
    // recorder with no onLog entries gives 0.
    size_t n = 0;
    for (const std::string& e : app.named("onLog"))
        if (e.find(text) != std::string::npos) ++n;
    return n;
}

// The same count for the core-API recorder, so a test may check lines on either kind of recorder
// it installed.
size_t lines_with(const RecordingCallBack& cb, const std::string& text) {
    size_t n = 0;
    for (const std::string& e : cb.named("onLog"))
        if (e.find(text) != std::string::npos) ++n;
    return n;
}

// What a caller-thread log line leaves on standard output.
std::string printed_by(const char* marker) {
    // Returns an empty string when the line went to an installed object or to nobody, which is how
    // the tests below tell "printed" from "routed elsewhere".
    testing::internal::CaptureStdout();
    // The marker is passed as an argument to "%s", never as the format itself, so a marker holding
    // a percent sign prints as written.
    PlatLog2(kLogInfo, kLogPlatform, "%s", marker);
    return testing::internal::GetCapturedStdout();
}

// Returns once everything posted to the wrapper's instance before has run, by
// installing again, through the instance itself, the object it has installed.
//
// Objects installed on an instance outlive their installation: each test
// installs the empty defaults before its objects go out of scope.
void settle(nuvra_sdk_cpp::INuvraAPI* wrapper) {
    // Valid only for wrappers handed out by the C++ binding: the first cast reaches that wrapper's
    // api member, the core instance behind it.
    auto* core = static_cast<nuvra_sdk::NuvraAPI*>(static_cast<nuvra_sdk_cpp::NuvraAPI*>(wrapper)->api);
    // Installing the object already current changes nothing. Because callbackSet returns only
    // after steps posted earlier have run (see CallbackSetReturnsOnceInstalledBehindEarlierSteps),
    // the call serves as a wait for them.
    core->callbackSet(core->m_user_callback.load());
}

TEST(InstancePool, HandsOutFiveHundredThenReusesDestroyedOnesLowestFirst) {
    std::vector<nuvra_sdk_cpp::INuvraAPI*> made;
    // Fills the pool: each of the 500 wrappers must be distinct and non-null, as the set size and
    // the null count check.
    for (int i = 0; i < 500; ++i) made.push_back(createNuvraSDKInstanceCPP());
    EXPECT_EQ(std::set<nuvra_sdk_cpp::INuvraAPI*>(made.begin(), made.end()).size(), 500u);
    EXPECT_EQ(std::count(made.begin(), made.end(), nullptr), 0);
    // The 501st request fails from either export, so the C and C++ bindings draw on the same pool
    // of 500.
    EXPECT_EQ(createNuvraSDKInstanceCPP(), nullptr);
    EXPECT_EQ(createNuvraSDKInstanceC(), nullptr);

    // Installed on entry 3 before it is destroyed, so the reuse below can show that the installed
    // object survives destruction.
    nuvra_test::RecordingAppCallBack h3;
    made[3]->callbackSet(&h3);
    // Destroyed out of order, 7 before 3, so the reuse order shows that the lowest index comes
    // back first, not the most recently destroyed entry.
    made[7]->destroy();
    made[3]->destroy();
    // Waits for whatever the destroy calls left queued on each instance before the pool is asked
    // again.
    settle(made[7]);
    settle(made[3]);

    // The lowest destroyed entry first, with the wrapper and the object it had.
    nuvra_sdk_cpp::INuvraAPI* again = createNuvraSDKInstanceCPP();
    EXPECT_EQ(again, made[3]);
    // Reuse does not reset the object: h3 is still installed on the entry handed back.
    EXPECT_EQ(again->callbackGet(), &h3);
    // Entry 7 was handed out by the C++ binding; the C binding makes its own table.
    INuvraAPIC* table = createNuvraSDKInstanceC();
    ASSERT_NE(table, nullptr);
    // Both bindings share one core instance, so the fresh C table and the old C++ wrapper point at
    // the same api.
    EXPECT_EQ(table->api, static_cast<nuvra_sdk_cpp::NuvraAPI*>(made[7])->api);
    // The table is new, so it reports no installed object, even though the same core instance had
    // none installed here either.
    EXPECT_EQ(table->callbackGet(table), nullptr);
    // Both destroyed entries are now taken again, so the pool is full once more.
    EXPECT_EQ(createNuvraSDKInstanceCPP(), nullptr);
    table->release(table);
}

TEST(InstancePool, MakesNewInstancesWhileNotFullEvenWithOneDestroyed) {
    std::vector<nuvra_sdk::INuvraAPI*> made;
    for (int i = 0; i < 10; ++i) made.push_back(nuvra_sdk::createNuvraSDKInstance());
    made[4]->destroy();
    // Installs the empty defaults on the destroyed entry, so nothing of this test stays installed
    // on it.
    made[4]->callbackSet(nullptr);
    // While the pool has room, a new entry is made rather than entry 4 being reused, so next
    // matches none of the ten.
    nuvra_sdk::INuvraAPI* next = nuvra_sdk::createNuvraSDKInstance();
    EXPECT_EQ(std::count(made.begin(), made.end(), next), 0);
    // A newly made instance carries no cookie for either binding, since no wrapper or table was
    // handed out for it by these calls.
    EXPECT_EQ(nuvra_sdk::getInstanceCookie(next, nuvra_sdk::Binding::Cpp), nullptr);
    EXPECT_EQ(nuvra_sdk::getInstanceCookie(next, nuvra_sdk::Binding::C), nullptr);
}

TEST(ProcessInstance, EveryGetReturnsTheSameWrapperAndTheVersionIsLoggedOnce) {
    // The capture has to cover the first get calls, because building the process instance is what
    // writes the version line.
    testing::internal::CaptureStdout();
    INuvraAPIC* table = getNuvraSDKInstanceC();
    nuvra_sdk_cpp::INuvraAPI* wrapper = getNuvraSDKInstanceCPP();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(getNuvraSDKInstanceC(), table);
    EXPECT_EQ(getNuvraSDKInstanceCPP(), wrapper);
    EXPECT_EQ(table->api, static_cast<nuvra_sdk_cpp::NuvraAPI*>(wrapper)->api);
    size_t first = out.find(" : new NuvraAPI, version: 1.3.3.1_c2fb16d\n");
    EXPECT_NE(first, std::string::npos) << out;
    // The found line's "new NuvraAPI" starts at first + 3, after the three characters of " : ", so
    // searching from first + 4 can only find a second such line.
    EXPECT_EQ(out.find("new NuvraAPI", first + 4), std::string::npos) << out;
}

TEST(LogSink, RoutesEachLineByWhatTheProcessInstanceHasInstalled) {
    // With no instance yet, a caller-thread line goes to standard output.
    EXPECT_NE(printed_by("before any instance").find("before any instance"), std::string::npos);
    nuvra_sdk::INuvraAPI* inst = nuvra_sdk::getNuvraSDKInstance();
    nuvra_sdk::INuvraAPI* pooled = nuvra_sdk::createNuvraSDKInstance();

    inst->dbg("nolog", "true");
    EXPECT_EQ(printed_by("while nolog"), "");
    // Nobody sees a line then: those that are not kept are not even formatted.
    EXPECT_FALSE(nuvra_sdk::nuvra_log_seen());
    pooled->dbg("nolog", "TRUE");
    // Once the pooled instance's dbg call has run, lines are seen and printed again.
    EXPECT_TRUE(nuvra_sdk::nuvra_log_seen());
    EXPECT_NE(printed_by("nolog off").find("nolog off"), std::string::npos);

    RecordingCallBack h;
    RecordingCallBack pooled_h;
    inst->callbackSet(&h);
    pooled->callbackSet(&pooled_h);
    // An object installed on the process instance takes caller-thread lines instead of standard
    // output, each delivered exactly once.
    EXPECT_EQ(printed_by("to the object"), "");
    EXPECT_EQ(lines_with(h, "to the object"), 1u);
    inst->dbg("nolog", "true");
    // While an object is installed, lines stay seen even with nolog set.
    EXPECT_TRUE(nuvra_sdk::nuvra_log_seen());
    inst->dbg("nolog", "false");
    // Lines follow only the process instance: the object installed on the pooled instance gets
    // none of them.
    EXPECT_EQ(lines_with(pooled_h, "to the object"), 0u);

    inst->callbackSet(nullptr);
    // With the empty defaults installed, a line is neither printed nor delivered to the object
    // installed earlier.
    EXPECT_EQ(printed_by("to nobody"), "");
    EXPECT_EQ(lines_with(h, "to nobody"), 0u);
    // "nolog" off changes nothing once the empty defaults are installed.
    inst->dbg("nolog", "false");
    EXPECT_EQ(printed_by("still nobody"), "");
}

TEST(Facade, GettersBeforeAnyLogin) {
    nuvra_sdk::INuvraAPI* inst = nuvra_sdk::createNuvraSDKInstance();
    EXPECT_EQ(inst->callbackGet(), nullptr);
    EXPECT_EQ(inst->getSdkVersion(), 1010303001);
    EXPECT_FALSE(inst->isOnline());
    EXPECT_EQ(inst->getStatus(), 0);

    RecordingCallBack h;
    inst->callbackSet(&h);
    EXPECT_EQ(inst->callbackGet(), &h);
    inst->callbackSet(nullptr);
    // Passing nullptr installs a non-null default object, not the previous one and not null.
    EXPECT_NE(inst->callbackGet(), nullptr);
    EXPECT_NE(inst->callbackGet(), &h);
}

TEST(Facade, CallbackSetReturnsOnceInstalledBehindEarlierSteps) {
    nuvra_sdk::INuvraAPI* inst = nuvra_sdk::getNuvraSDKInstance();
    RecordingCallBack first;
    RecordingCallBack second;
    inst->callbackSet(&first);
    // Posted before the change: its line goes to the object installed then.
    inst->dbg("posted_before", "1");
    inst->callbackSet(&second);
    // callbackSet returned only after the earlier dbg step had logged, and that line went to the
    // object installed at the time.
    EXPECT_EQ(lines_with(first, "posted_before"), 1u);
    EXPECT_EQ(lines_with(second, "posted_before"), 0u);
    // Installed on return: the very next line of this thread reaches it.
    PlatLog2(kLogInfo, kLogPlatform, "right after");
    EXPECT_EQ(lines_with(second, "right after"), 1u);
    EXPECT_EQ(lines_with(first, "right after"), 0u);
    inst->callbackSet(nullptr);
}

// The engine's log lines show what each posted step handed it.
TEST(Facade, StepsHandTheEngineTheirAdjustedArguments) {
    nuvra_sdk::INuvraAPI* inst = nuvra_sdk::getNuvraSDKInstance();
    RecordingCallBack h;
    inst->callbackSet(&h);
    // A step names its query by the wall clock when it runs.
    mynet::test_wall_clock_step(1000000000);
    uint64_t before = mynet::get_time_in_ms();
    // The query's id is taken from the wall clock when the posted step runs, so it must fall
    // between before and after, both read on this thread.
    inst->channelQueryUserNum("c");
    // Adjusted to 20 before it reaches the engine, while the empty value and the other key pass
    // through unchanged (checked below).
    inst->setAttr("_conn_timeout", "5");
    inst->setAttr("_conn_timeout", "");
    inst->setAttr("other", "5");
    // "nolog" stays on the caller's thread; any other key reaches the engine.
    inst->dbg("nolog", "false");
    inst->dbg("mode", "x");
    // Installing h again waits for every step posted above, so all of their log lines are in h
    // before they are read.
    inst->callbackSet(&h);
    uint64_t after = mynet::get_time_in_ms();

    std::vector<std::string> queries;
    for (const std::string& e : h.named("onLog"))
        if (e.find("user_channel_query_num") != std::string::npos) queries.push_back(e);
    ASSERT_EQ(queries.size(), 1u);
    unsigned long long id = 0;
    // The id is read from the text after "msgID="; sscanf returns 1 only when the whole pattern,
    // including the queryMsgNum_ prefix, matched.
    ASSERT_EQ(sscanf(queries[0].substr(queries[0].find("msgID=")).c_str(), "msgID=\"queryMsgNum_%llu\"", &id), 1)
        << queries[0];
    EXPECT_GE(id, before);
    EXPECT_LE(id, after);
    EXPECT_EQ(lines_with(h, "user_set_attr name=\"_conn_timeout\" value=\"20\""), 1u);
    EXPECT_EQ(lines_with(h, "user_set_attr name=\"_conn_timeout\" value=\"\""), 1u);
    EXPECT_EQ(lines_with(h, "user_set_attr name=\"other\" value=\"5\""), 1u);
    EXPECT_EQ(lines_with(h, "a=\"nolog\""), 0u);
    EXPECT_EQ(lines_with(h, "user_dbg a=\"mode\" b=\"x\""), 1u);
    inst->callbackSet(nullptr);
}

TEST(Facade, ConnTimeoutIsKeptWithinTwentyAndOneHundredTwenty) {
    // Worked cases: values below 20, negative values and text with no leading number give 20;
    // values above 120, even past the 64-bit range, give 120; text with leading spaces, a plus
    // sign or trailing letters is returned unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"5", "20"},           {"500", "120"},
        {"60", "60"},          {"abc", "20"},
        {"30abc", "30abc"},    {"  45", "  45"},
        {"+90", "+90"},        {"-5", "20"},
        {"20", "20"},          {"120", "120"},
        {"121", "120"},        {"99999999999999999999999", "120"},
        {"4294967336", "120"}, {"-99999999999999999999999", "20"},
    };
    for (const auto& c : cases) EXPECT_EQ(nuvra_sdk::conn_timeout_value(c.first), c.second) << c.first;
}

TEST(Facade, StopWritesOneLineAndStartNeverReturns) {
    nuvra_sdk::INuvraAPI* inst = nuvra_sdk::getNuvraSDKInstance();
    RecordingCallBack h;
    inst->callbackSet(&h);
    inst->stop();
    std::vector<std::string> lines = h.named("onLog");
    // stop writes exactly one line, to the object installed on the instance.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" : todo nuvra_api.cpp : 351 \n"), std::string::npos) << lines[0];

    std::atomic<bool> returned{false};
    // Run on a detached thread because start does not return; the 50 ms wait then only shows that
    // it has not returned yet.
    std::thread([&] {
        inst->start();
        returned = true;
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    // The instance still serves its callers while a thread sits in start.
    inst->callbackSet(&h);
    inst->callbackSet(nullptr);
}

// Runs `act` once, from inside the onLog of the first line that contains
// `trigger`.
class ActOnLine : public RecordingCallBack {
public:
    ActOnLine(std::string trigger, std::function<void()> act) : m_trigger(std::move(trigger)), m_act(std::move(act)) {}
    // Records the line first, so the trigger line itself is counted like any other.
    void onLog(std::string txt) override {
        RecordingCallBack::onLog(txt);
        // exchange lets only the first matching line act, even when several matching lines arrive
        // on different threads at once.
        if (txt.find(m_trigger) == std::string::npos || m_done.exchange(true)) return;
        m_act();
        // Set after the action has returned, so acted() means the action finished, not merely that
        // it started.
        m_acted = true;
    }
    bool acted() const { return m_acted.load(); }

private:
    std::string m_trigger;
    std::function<void()> m_act;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_acted{false};
};

// Checks the predicate at least once, then polls every millisecond; gives false once ten seconds
// have passed without it holding.
bool wait_until(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(FromInsideAnEvent, NetworkThreadCallsNeverWaitForThemselves) {
    nuvra_sdk::INuvraAPI* inst = nuvra_sdk::getNuvraSDKInstance();
    RecordingCallBack next;
    nuvra_sdk_cpp::INuvraAPI* made = nullptr;
    INuvraAPIC* made_c = nullptr;
    // The action runs on the network thread inside onLog, so any of these calls that waited on
    // that thread's own queue would never finish.
    ActOnLine h("network_trigger", [&] {
        inst->start();
        made = createNuvraSDKInstanceCPP();
        made_c = createNuvraSDKInstanceC();
        inst->callbackSet(&next);
    });
    inst->callbackSet(&h);
    inst->dbg("network_trigger", "1");
    // If a call inside the event waited for the network thread, acted would stay false and this
    // times out.
    ASSERT_TRUE(wait_until([&] { return h.acted(); }));
    EXPECT_NE(made, nullptr);
    ASSERT_NE(made_c, nullptr);
    EXPECT_EQ(made_c->getSdkVersion(made_c), 1010303001);
    // A change requested from inside an event may land after the event returns, so it is polled
    // for rather than checked at once.
    EXPECT_TRUE(wait_until([&] { return inst->callbackGet() == &next; }));
    inst->callbackSet(nullptr);
    // The table made inside the event is released here, outside any event.
    made_c->release(made_c);
}

TEST(FromInsideAnEvent, CallerThreadLogLineMayReplaceItsOwnObject) {
    nuvra_sdk::INuvraAPI* inst = nuvra_sdk::getNuvraSDKInstance();
    RecordingCallBack next;
    ActOnLine h("caller_trigger", [&] { inst->callbackSet(&next); });
    inst->callbackSet(&h);
    // A caller-thread line is delivered on this thread before PlatLog2 returns, so acted is
    // checked without waiting.
    PlatLog2(kLogInfo, kLogPlatform, "caller_trigger");
    EXPECT_TRUE(h.acted());
    ASSERT_TRUE(wait_until([&] { return inst->callbackGet() == &next; }));
    // Once the change has landed, the very next caller-thread line reaches next.
    PlatLog2(kLogInfo, kLogPlatform, "after the change");
    EXPECT_EQ(lines_with(next, "after the change"), 1u);
    inst->callbackSet(nullptr);
}

TEST(FromInsideAnEvent, BindingsReplaceAndReleaseFromInsideTheirOwnLogLine) {
    nuvra_sdk_cpp::INuvraAPI* wrapper = getNuvraSDKInstanceCPP();
    nuvra_test::RecordingAppCallBack second;
    struct Replacing : nuvra_test::RecordingAppCallBack {
        nuvra_sdk_cpp::INuvraAPI* wrapper;
        nuvra_sdk_cpp::ICallBack* next;
        std::atomic<bool> triggered{false};
        std::atomic<bool> done{false};
        void onLog(const char* txt, size_t n) override {
            RecordingAppCallBack::onLog(txt, n);
            // triggered makes the replacement run only once, even if further trigger lines follow.
            if (std::string(txt, n).find("cpp_trigger") == std::string::npos || triggered.exchange(true)) return;
            wrapper->callbackSet(next);
            done = true;
        }
    } first;
    first.wrapper = wrapper;
    first.next = &second;
    wrapper->callbackSet(&first);
    wrapper->dbg("cpp_trigger", 11, "1", 1);
    ASSERT_TRUE(wait_until([&] { return first.done.load(); }));
    // settle waits for the replacement requested from inside the line before the wrapper is
    // queried.
    settle(wrapper);
    EXPECT_EQ(wrapper->callbackGet(), &second);
    wrapper->dbg("after_cpp", 9, "1", 1);
    // The line is delivered asynchronously, so the test waits for it to reach second before
    // counting.
    ASSERT_TRUE(second.wait_for("onLog|", 5000));
    settle(wrapper);
    EXPECT_EQ(lines_with(second, "after_cpp"), 1u);
    EXPECT_EQ(lines_with(first, "after_cpp"), 0u);

    // The C table, released from inside a line delivered to its structure.
    static INuvraAPIC* table;
    // Static because the C callback below is a captureless lambda converted to a function pointer,
    // which can reach only statics.
    static std::atomic<int> after_release;
    static std::atomic<bool> released;
    table = getNuvraSDKInstanceC();
    nuvra_test::RecordingAppCallBackC app;
    app.slot.cb.onLog = [](ICallBackC*, const char* txt, size_t n) {
        // Counts every line delivered once release has begun; the test expects none.
        if (released.load()) ++after_release;
        // Releases the table from inside one of its own lines, and only once, however many trigger
        // lines arrive.
        if (std::string(txt, n).find("c_trigger") != std::string::npos && !released.exchange(true))
            table->release(table);
    };
    table->callbackSet(table, app.c());
    table->dbg(table, "c_trigger", 9, "1", 1);
    ASSERT_TRUE(wait_until([&] { return released.load(); }));
    // Lets the release requested from inside the line complete before more lines are written.
    settle(wrapper);
    wrapper->dbg("after_c", 7, "1", 1);
    settle(wrapper);
    EXPECT_EQ(after_release.load(), 0);
    // A fresh table, not the one that was freed.
    INuvraAPIC* fresh = getNuvraSDKInstanceC();
    EXPECT_EQ(fresh->callbackGet(fresh), nullptr);
    wrapper->callbackSet(nullptr);
}

TEST(FromInsideAnEvent, ReleaseWaitsForALineStillRunningInTheStructure) {
    static std::atomic<int> inside;
    static std::atomic<bool> released;
    static std::atomic<int> touched_after;
    INuvraAPIC* table = getNuvraSDKInstanceC();
    nuvra_test::RecordingAppCallBackC app;
    // Each line stays 2 ms inside the structure, so the release below is likely to land while one
    // is running; inside counts lines in progress.
    app.slot.cb.onLog = [](ICallBackC*, const char*, size_t) {
        ++inside;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (released.load()) ++touched_after;
        --inside;
    };
    table->callbackSet(table, app.c());
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int i = 0; i < 4; ++i)
        loggers.emplace_back([&] {
            while (!stop.load()) PlatLog2(kLogInfo, kLogPlatform, "busy");
        });
    // Release is called only once a line is known to be inside the structure.
    ASSERT_TRUE(wait_until([&] { return inside.load() > 0; }));
    table->release(table);
    // Set after release returns: a line that then still runs in, or newly enters, the structure
    // counts as touched_after.
    released = true;
    // The loggers keep writing for 20 ms after the release, so late deliveries have time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (std::thread& t : loggers) t.join();
    EXPECT_EQ(touched_after.load(), 0);
}

TEST(BindingCallbackSet, ReplacingTheObjectLeavesNoGapForConcurrentLines) {
    constexpr int kLoggers = 4;
    nuvra_sdk_cpp::INuvraAPI* wrapper = getNuvraSDKInstanceCPP();
    nuvra_test::RecordingAppCallBack h;
    std::atomic<bool> installed{false};
    std::atomic<bool> stop{false};
    // Lines each logger wrote once the first callbackSet had returned.
    std::vector<size_t> written_after(kLoggers, 0);
    std::vector<std::thread> loggers;
    for (int t = 0; t < kLoggers; ++t)
        loggers.emplace_back([&, t] {
            while (!stop.load()) {
                // Read before the line is written, so a line marked 1 was written only after the
                // first callbackSet had returned.
                bool after = installed.load();
                PlatLog2(kLogInfo, kLogPlatform, "gap %d %d", t, after ? 1 : 0);
                if (after) ++written_after[t];
            }
        });
    wrapper->callbackSet(&h);
    installed = true;
    // Each change makes a new adapter and frees the one it replaced.
    for (int i = 0; i < 20; ++i) wrapper->callbackSet(&h);
    stop = true;
    for (std::thread& t : loggers) t.join();
    for (int t = 0; t < kLoggers; ++t)
        EXPECT_EQ(lines_with(h, "gap " + std::to_string(t) + " 1"), written_after[t]) << "logger " << t;
    EXPECT_EQ(h.unterminated(), 0);
    wrapper->callbackSet(nullptr);
}

// The sequence that once let callbackSet return early: a line written on
// another thread is still running in the process-wide structure while an
// event of a pooled instance replaces that instance's structure from inside
// itself. callbackSet on the process-wide table must still outlast the line,
// so that main may free the structure it replaced.
TEST(BindingCallbackSet, OutlastsALineOfAnotherThreadWhileAnEventReplacesAnotherObject) {
    // Statics again, because these C callbacks are captureless lambdas.
    static std::atomic<bool> sleeping;
    static std::atomic<bool> line_ended;
    INuvraAPIC* table = getNuvraSDKInstanceC();
    // On the heap so it can be deleted at the end, once callbackSet shows that its one long line
    // has finished.
    auto* first = new nuvra_test::RecordingAppCallBackC;
    first->slot.cb.onLog = [](ICallBackC* self, const char* txt, size_t n) {
        if (std::string(txt, n).find(" : todo ") == std::string::npos) return;
        sleeping = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Still inside the structure after the sleep.
        self->onDbg(self, "slept", 5, "", 0);
        line_ended = true;
    };
    table->callbackSet(table, first->c());

    static INuvraAPIC* pooled;
    static nuvra_test::RecordingAppCallBackC* pooled_next;
    pooled = createNuvraSDKInstanceC();
    ASSERT_NE(pooled, nullptr);
    nuvra_test::RecordingAppCallBackC pooled_first;
    nuvra_test::RecordingAppCallBackC next;
    pooled_next = &next;
    pooled_first.slot.cb.onError = [](ICallBackC*, const char*, size_t, int, const char*, size_t) {
        // Replaces the pooled instance's structure from inside that instance's own event.
        pooled->callbackSet(pooled, pooled_next->c());
    };
    pooled->callbackSet(pooled, pooled_first.c());

    struct Joined : std::thread {
        using std::thread::thread;
        // Joins on scope exit, so the stopper thread, still in its 300 ms line, ends before the
        // test's locals go.
        ~Joined() { join(); }
    } stopper([table] { table->stop(table); });
    ASSERT_TRUE(wait_until([] { return sleeping.load(); }));
    // Refused before any login: the refusal's onError replaces the structure.
    pooled->channelJoin(pooled, "c", 1);
    ASSERT_TRUE(wait_until([] { return pooled->callbackGet(pooled) == pooled_next->c(); }));
    // A second refusal reaches next, showing that the pooled instance kept delivering events while
    // first was still asleep.
    pooled->channelJoin(pooled, "c", 1);
    ASSERT_TRUE(next.wait_for("onError|", 5000));
    // At this point the line from stop is still inside first.
    EXPECT_FALSE(line_ended.load());

    nuvra_test::RecordingAppCallBackC second;
    // Must not return until the sleeping line has left first, as line_ended then shows.
    table->callbackSet(table, second.c());
    EXPECT_TRUE(line_ended.load());
    // Deleted only after line_ended is true, so the long line no longer runs inside it.
    delete first;
    table->callbackSet(table, nullptr);
    pooled->callbackSet(pooled, nullptr);
}

// A login holds its instance's queue until the line answers; release must
// not wait for that, and nothing may reach the released structure after it.
TEST(ReleaseOfATable, ReturnsAtOnceWhileALoginAnswerIsWithheld) {
    nuvra_test::LineServer line;
    ASSERT_TRUE(line.ok());
    line.on_text("login ", nuvra_test::answer({}));
    const std::string discovery_ip = nuvra_test::own_loopback_ip();
    nuvra_test::DiscoveryService discovery(discovery_ip);
    ASSERT_TRUE(discovery.ok()) << discovery_ip;
    // Discovery hands out only the line server's address.
    discovery.answer_ok({{"127.0.0.1", line.port()}});
    const std::string line_addr = "127.0.0.1:" + std::to_string(line.port());

    // Events that reached the structure once release had returned; the
    // others read the freed structure, which ASan reports. Nothing hands the
    // released table out again: the instance's cookie no longer names it.
    static std::atomic<bool> released;
    static std::atomic<int> reached_after;
    INuvraAPIC* table = createNuvraSDKInstanceC();
    ASSERT_NE(table, nullptr);
    // Kept so that the instance can still be watched and logged out after the table is freed.
    auto* core = static_cast<nuvra_sdk::INuvraAPI*>(table->api);
    auto* app = new nuvra_test::RecordingAppCallBackC;
    // Each handler adds 1 only when it runs after release has returned.
    app->slot.cb.onLoginSuccess = [](ICallBackC*, uint32_t, int) { reached_after += released.load(); };
    app->slot.cb.onLoginFailed = [](ICallBackC*, int) { reached_after += released.load(); };
    app->slot.cb.onLogout = [](ICallBackC*, int) { reached_after += released.load(); };
    table->callbackSet(table, app->c());
    table->dbg(table, "norpt", 5, "1", 1);
    // These two dbg calls give the instance the addresses of the local discovery service and line
    // server.
    table->dbg(table, "lbss", 4, discovery_ip.data(), discovery_ip.size());
    table->dbg(table, "_dbg_ap", 7, line_addr.data(), line_addr.size());
    table->login(table, "vid", 3, "c_user", 6, "token", 5, 7, "device", 6);
    auto login_sent = [&] {
        for (const nuvra_test::Received& r : line.received())
            if (r.text.rfind("login ", 0) == 0) return true;
        return false;
    };
    // Waits until the line has received the login text, then 100 ms more, so the instance is
    // waiting on the withheld answer.
    ASSERT_TRUE(wait_until(login_sent));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    auto before = std::chrono::steady_clock::now();
    table->release(table);
    auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    released = true;
    // Freed right after release, so any event reaching it later is a read of freed memory, which
    // ASan reports.
    delete app;
    // Under 50 ms shows that release did not wait for the login answer.
    EXPECT_LT(took_ms.count(), 50);

    // Now the login succeeds and logout follows; both produce events that must stop at the core
    // and not reach app.
    line.push_text(nuvra_test::kLastConn, nuvra_test::login_ok_text(7, "line1"));
    EXPECT_TRUE(wait_until([core] { return core->isOnline(); }));
    core->logout();
    EXPECT_TRUE(wait_until([core] { return !core->isOnline(); }));
    EXPECT_EQ(reached_after.load(), 0);
    // Release cleared the C cookie, so nothing hands the freed table out again.
    EXPECT_EQ(nuvra_sdk::getInstanceCookie(core, nuvra_sdk::Binding::C), nullptr);
}

TEST(Threads, EightThreadsUseTheFourExportsAndLogAtOnce) {
    constexpr int kThreads = 8;
    nuvra_test::RecordingAppCallBack h;
    std::vector<nuvra_sdk_cpp::INuvraAPI*> wrappers(kThreads), made(kThreads);
    std::vector<INuvraAPIC*> tables(kThreads), made_c(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The first 50 lines race with the creation of the process instance on the other
            // threads.
            for (int i = 0; i < 50; ++i) PlatLog2(kLogInfo, kLogPlatform, "thread %d line %d", t, i);
            wrappers[t] = getNuvraSDKInstanceCPP();
            tables[t] = getNuvraSDKInstanceC();
            made[t] = createNuvraSDKInstanceCPP();
            made_c[t] = createNuvraSDKInstanceC();
            // Only thread 0 installs h, so every line written after that is delivered to the same
            // object.
            if (t == 0) wrappers[t]->callbackSet(&h);
            for (int i = 50; i < 100; ++i) PlatLog2(kLogInfo, kLogPlatform, "thread %d line %d", t, i);
            made[t]->dbg("from_thread", 11, "x", 1);
        });
    for (std::thread& t : threads) t.join();
    for (int t = 1; t < kThreads; ++t) {
        // Every thread got the same process wrapper and table, however the calls interleaved.
        EXPECT_EQ(wrappers[t], wrappers[0]);
        EXPECT_EQ(tables[t], tables[0]);
    }
    // Each thread's pooled instance is distinct, in both bindings.
    EXPECT_EQ(std::set<nuvra_sdk_cpp::INuvraAPI*>(made.begin(), made.end()).size(), size_t(kThreads));
    EXPECT_EQ(std::set<INuvraAPIC*>(made_c.begin(), made_c.end()).size(), size_t(kThreads));
    // The C tables are released; the C++ pooled wrappers are left as they are.
    for (INuvraAPIC* table : made_c) table->release(table);
    wrappers[0]->callbackSet(nullptr);
}

}  // namespace
