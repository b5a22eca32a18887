// The public boundary as an application with several threads uses it: tables
// handed out again while an earlier holder still has them, waits of one table
// while another table's handler runs, calls from inside the other binding's
// handlers, and callbackGet beside a handler's callbackSet. Each test runs in
// a process of its own, as ctest runs them: the pool belongs to the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nuvra_api.h"
#include "nuvra_sig.h"
#include "support/binding_recorders.h"
#include "support/resident_memory.h"
#include "support/sanitizer_build.h"
#include "support/thread_cpu_time.h"

namespace {

using Clock = std::chrono::steady_clock;
using nuvra_test::RecordingAppCallBackC;

// A wait that covers nothing it must not returns within this; the handlers
// that must not hold it up run for seconds.
constexpr long kPromptMs = 200;
constexpr int kSlowHandlerMs = 2000;

long ms_since(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

long ms_taken(const std::function<void()>& f) {
    const Clock::time_point start = Clock::now();
    f();
    return ms_since(start);
}

bool wait_until(const std::function<bool()>& pred) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct JoinedThread : std::thread {
    using std::thread::thread;
    ~JoinedThread() {
        if (joinable()) join();
    }
};

// A structure whose functions reach the recorder they belong to.
template <typename Owner>
Owner& owner_of(ICallBackC* self) {
    return *static_cast<Owner*>(reinterpret_cast<RecordingAppCallBackC::Slot*>(self)->owner);
}

// Takes and gives back the lock, or gives up after kSlowHandlerMs.
void get_within_a_while(std::mutex& lock) {
    const Clock::time_point start = Clock::now();
    while (ms_since(start) < kSlowHandlerMs) {
        if (lock.try_lock()) {
            lock.unlock();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Stays inside the first "todo" line that stop writes, on the thread that
// called stop: 2 s, or until it gets `lock` when one is given.
struct LineHolder {
    std::atomic<bool> inside{false};
    std::mutex* lock = nullptr;
    void on_line(const char* txt, size_t n) {
        if (std::string(txt, n).find(" : todo ") == std::string::npos || inside.exchange(true)) return;
        if (lock)
            get_within_a_while(*lock);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(kSlowHandlerMs));
    }
};

// A structure of the C binding that holds a line.
struct SlowLine : RecordingAppCallBackC, LineHolder {
    SlowLine() {
        slot.cb.onLog = [](ICallBackC* self, const char* txt, size_t n) { owner_of<SlowLine>(self).on_line(txt, n); };
    }
};

// An object of the C++ binding that holds a line.
struct SlowLineCpp : nuvra_test::RecordingAppCallBack, LineHolder {
    void onLog(const char* txt, size_t n) override { on_line(txt, n); }
};

// Waits in onError, on the network thread, until it gets the lock the
// caller holds; gives up after a while, so that a call that waits for this
// handler shows as slow instead of hanging.
struct Locking : RecordingAppCallBackC {
    std::mutex* lock = nullptr;
    std::atomic<bool> waiting{false};
    Locking() {
        slot.cb.onError = [](ICallBackC* self, const char*, size_t, int, const char*, size_t) {
            Locking& me = owner_of<Locking>(self);
            me.waiting = true;
            get_within_a_while(*me.lock);
        };
    }
};

// Fills the pool with C tables; returns them in the order handed out.
std::vector<INuvraAPIC*> fill_pool() {
    std::vector<INuvraAPIC*> tables;
    while (INuvraAPIC* t = createNuvraSDKInstanceC()) tables.push_back(t);
    return tables;
}

// The next create once the pool has taken the destroy of `table` in.
INuvraAPIC* create_after_destroy(INuvraAPIC* table) {
    table->destroy(table);
    INuvraAPIC* again = nullptr;
    wait_until([&] { return (again = createNuvraSDKInstanceC()) != nullptr; });
    return again;
}

TEST(TableHandedOutAgain, StaysValidForItsNewHolderAfterTheEarlierHoldersRelease) {
    std::vector<INuvraAPIC*> tables = fill_pool();
    ASSERT_EQ(tables.size(), 500u);
    INuvraAPIC* first = tables[0];
    void* instance = first->api;

    // The order the reference gives, with another thread's create between.
    INuvraAPIC* again = create_after_destroy(first);
    ASSERT_EQ(again, first);
    first->release(first);
    // A freed table's block would come back here.
    INuvraAPIC* process_table = getNuvraSDKInstanceC();
    ASSERT_NE(process_table, again);

    EXPECT_EQ(again->api, instance);
    EXPECT_EQ(again->getSdkVersion(again), 1010303001);
    RecordingAppCallBackC app;
    again->callbackSet(again, app.c());
    EXPECT_EQ(again->callbackGet(again), app.c());
    again->channelJoin(again, "room", 4);
    EXPECT_TRUE(app.wait_for("onChannelJoinFailed|room|", 5000));
    auto* core = static_cast<nuvra_sdk::INuvraAPI*>(instance);
    EXPECT_EQ(nuvra_sdk::getInstanceCookie(core, nuvra_sdk::Binding::C), again);

    // The last holder's release ends the table: the next hand-out is fresh.
    again->release(again);
    EXPECT_EQ(nuvra_sdk::getInstanceCookie(core, nuvra_sdk::Binding::C), nullptr);
    INuvraAPIC* fresh = create_after_destroy(tables[1]);
    EXPECT_EQ(fresh, tables[1]);
    process_table->release(process_table);
}

TEST(TableHandedOutAgain, TheProcessTableStaysValidForEveryGetUntilItsRelease) {
    INuvraAPIC* held = getNuvraSDKInstanceC();
    INuvraAPIC* other = getNuvraSDKInstanceC();
    ASSERT_EQ(held, other);
    other->release(other);
    // Still the process-wide table: the earlier get holds it.
    EXPECT_EQ(getNuvraSDKInstanceC(), held);
    held->release(held);
    RecordingAppCallBackC app;
    held->callbackSet(held, app.c());
    EXPECT_EQ(held->callbackGet(held), app.c());
    held->dbg(held, "probe", 5, "1", 1);
    EXPECT_TRUE(app.wait_for("onLog|", 5000));
    held->release(held);
    INuvraAPIC* fresh = getNuvraSDKInstanceC();
    EXPECT_EQ(fresh->callbackGet(fresh), nullptr);
}

// Threads take tables from a full pool, use them, destroy and release them,
// while others get and release the process-wide table: no table is used
// after it is freed (ASan) and each drives the instance it was made for.
TEST(TableHandedOutAgain, CreatesRaceDestroysAndReleasesOnOtherThreads) {
    std::vector<INuvraAPIC*> tables = fill_pool();
    ASSERT_EQ(tables.size(), 500u);
    std::set<void*> pooled;
    for (INuvraAPIC* t : tables) pooled.insert(t->api);
    // Some instances free for reuse, their tables released.
    for (int i = 0; i < 16; ++i) {
        tables[i]->destroy(tables[i]);
        tables[i]->release(tables[i]);
    }
    INuvraAPIC* process_table = getNuvraSDKInstanceC();
    void* process_instance = process_table->api;

#if defined(NUVRA_TEST_ASAN) || defined(NUVRA_TEST_TSAN)
    const int rounds = 100;
#else
    const int rounds = 300;
#endif
    std::atomic<int> foreign{0};
    std::atomic<int> handed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                INuvraAPIC* table = createNuvraSDKInstanceC();
                if (!table) {
                    std::this_thread::yield();
                    continue;
                }
                ++handed;
                if (!pooled.count(table->api)) ++foreign;
                RecordingAppCallBackC app;
                table->callbackSet(table, app.c());
                table->channelJoin(table, "c", 1);
                table->getStatus(table);
                table->destroy(table);
                table->release(table);
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                INuvraAPIC* table = getNuvraSDKInstanceC();
                if (table->api != process_instance) ++foreign;
                table->getSdkVersion(table);
                table->callbackGet(table);
                table->release(table);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(foreign.load(), 0);
    EXPECT_GT(handed.load(), 0);
    process_table->release(process_table);
}

// release and callbackSet of one table while a log line sits 2 s in the
// process-wide table's structure on another thread.
TEST(WaitsOfOneTable, DoNotOutlastALineInAnotherTablesStructure) {
    INuvraAPIC* process_table = getNuvraSDKInstanceC();
    SlowLine slow;
    process_table->callbackSet(process_table, slow.c());
    JoinedThread writer([process_table] { process_table->stop(process_table); });
    ASSERT_TRUE(wait_until([&] { return slow.inside.load(); }));

    INuvraAPIC* pooled = createNuvraSDKInstanceC();
    ASSERT_NE(pooled, nullptr);
    RecordingAppCallBackC first;
    RecordingAppCallBackC second;
    EXPECT_LT(ms_taken([&] { pooled->callbackSet(pooled, first.c()); }), kPromptMs);
    EXPECT_LT(ms_taken([&] { pooled->callbackSet(pooled, second.c()); }), kPromptMs);
    EXPECT_LT(ms_taken([&] { pooled->release(pooled); }), kPromptMs);
    writer.join();
    process_table->callbackSet(process_table, nullptr);
}

// The caller of release holds a lock that another table's running handler
// wants: release must not wait for that handler.
TEST(WaitsOfOneTable, ReleaseEndsWhileAnotherTablesHandlerWaitsForTheCallersLock) {
    std::mutex app_lock;
    INuvraAPIC* released = createNuvraSDKInstanceC();
    INuvraAPIC* busy = createNuvraSDKInstanceC();
    RecordingAppCallBackC app;
    Locking locking;
    locking.lock = &app_lock;
    released->callbackSet(released, app.c());
    busy->callbackSet(busy, locking.c());

    std::unique_lock<std::mutex> held(app_lock);
    // Refused before any login: its onError runs on the network thread.
    busy->channelJoin(busy, "c", 1);
    ASSERT_TRUE(wait_until([&] { return locking.waiting.load(); }));
    EXPECT_LT(ms_taken([&] { released->release(released); }), kPromptMs);
    held.unlock();
    busy->callbackSet(busy, nullptr);
    busy->release(busy);
}

// A C release inside a C++ binding's handler runs on the network thread: it
// must not wait there for a line of another thread still in the structure.
TEST(FromTheOtherBindingsHandler, ACReleaseNeverBlocksTheNetworkThread) {
    struct Releasing : nuvra_test::RecordingAppCallBack {
        INuvraAPIC* table = nullptr;
        std::atomic<long> took_ms{-1};
        void onError(const char* name, size_t name_size, int ecode, const char* desc, size_t desc_size) override {
            RecordingAppCallBack::onError(name, name_size, ecode, desc, desc_size);
            if (took_ms.load() < 0) took_ms = ms_taken([this] { table->release(table); });
        }
    } releasing;
    nuvra_sdk_cpp::INuvraAPI* wrapper = createNuvraSDKInstanceCPP();
    ASSERT_NE(wrapper, nullptr);
    wrapper->callbackSet(&releasing);

    INuvraAPIC* process_table = getNuvraSDKInstanceC();
    releasing.table = process_table;
    SlowLine slow;
    process_table->callbackSet(process_table, slow.c());
    JoinedThread writer([process_table] { process_table->stop(process_table); });
    ASSERT_TRUE(wait_until([&] { return slow.inside.load(); }));
    wrapper->channelJoin("c", 1);
    ASSERT_TRUE(wait_until([&] { return releasing.took_ms.load() >= 0; }));
    EXPECT_LT(releasing.took_ms.load(), kPromptMs);
    writer.join();
    wrapper->callbackSet(nullptr);
}

// Handlers replace their table's structure from inside events while another
// thread keeps asking which structure is installed.
TEST(CallbackGet, NeverReadsWhatAHandlersCallbackSetFrees) {
    static INuvraAPIC* table;
    static RecordingAppCallBackC* structures[2];
    table = createNuvraSDKInstanceC();
    ASSERT_NE(table, nullptr);
    RecordingAppCallBackC a;
    RecordingAppCallBackC b;
    structures[0] = &a;
    structures[1] = &b;
    for (int i = 0; i < 2; ++i)
        structures[i]->slot.cb.onError = [](ICallBackC* self, const char*, size_t, int, const char*, size_t) {
            table->callbackSet(table, self == structures[0]->c() ? structures[1]->c() : structures[0]->c());
        };
    table->callbackSet(table, a.c());

    std::atomic<bool> stop{false};
    std::atomic<int> unknown{0};
    JoinedThread reader([&] {
        while (!stop.load()) {
            ICallBackC* got = table->callbackGet(table);
            if (got != a.c() && got != b.c()) ++unknown;
        }
    });
    const Clock::time_point start = Clock::now();
    while (ms_since(start) < 1000) {
        table->channelJoin(table, "c", 1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(unknown.load(), 0);
    table->callbackSet(table, nullptr);
    table->release(table);
}

// A log line of the process-wide instance, written by write_line on another
// thread, sits in `holder` waiting for the lock the caller holds, while each
// of `sets` runs: each must return within kPromptMs.
void expect_prompt_beside_a_line(LineHolder& holder, const std::function<void()>& write_line,
                                 const std::vector<std::function<void()>>& sets) {
    std::mutex app_lock;
    holder.lock = &app_lock;
    std::unique_lock<std::mutex> held(app_lock);
    JoinedThread writer(write_line);
    ASSERT_TRUE(wait_until([&] { return holder.inside.load(); }));
    for (const std::function<void()>& set : sets) EXPECT_LT(ms_taken(set), kPromptMs);
    held.unlock();
}

// The line sits in one binding's object while the other binding's
// callbackSet on the same instance runs, the first and a later one: they
// retire nothing the line is in.
TEST(WaitsOfOneBinding, CSetDoesNotOutlastALineInTheCppObject) {
    nuvra_sdk_cpp::INuvraAPI* wrapper = getNuvraSDKInstanceCPP();
    SlowLineCpp holder;
    wrapper->callbackSet(&holder);
    INuvraAPIC* table = getNuvraSDKInstanceC();
    RecordingAppCallBackC first;
    RecordingAppCallBackC second;
    expect_prompt_beside_a_line(
        holder, [wrapper] { wrapper->stop(); },
        {[&] { table->callbackSet(table, first.c()); }, [&] { table->callbackSet(table, second.c()); }});
    table->release(table);
    wrapper->callbackSet(nullptr);
}

TEST(WaitsOfOneBinding, CppSetDoesNotOutlastALineInTheCStructure) {
    INuvraAPIC* table = getNuvraSDKInstanceC();
    SlowLine holder;
    table->callbackSet(table, holder.c());
    nuvra_sdk_cpp::INuvraAPI* wrapper = getNuvraSDKInstanceCPP();
    nuvra_test::RecordingAppCallBack first;
    nuvra_test::RecordingAppCallBack second;
    expect_prompt_beside_a_line(holder, [table] { table->stop(table); },
                                {[&] { wrapper->callbackSet(&first); }, [&] { wrapper->callbackSet(&second); }});
    wrapper->callbackSet(nullptr);
    table->release(table);
}

// Another table's handler runs on the network thread and wants the caller's
// lock. A table or wrapper whose adapter is installed already changes its
// target without a step on the network thread: its callbackSet returns at
// once, and the next events reach the new target.
TEST(LaterCallbackSet, DoesNotWaitForAnotherTablesHandler) {
    std::mutex app_lock;
    INuvraAPIC* busy = createNuvraSDKInstanceC();
    Locking locking;
    locking.lock = &app_lock;
    busy->callbackSet(busy, locking.c());
    INuvraAPIC* table = createNuvraSDKInstanceC();
    RecordingAppCallBackC before_c;
    RecordingAppCallBackC after_c;
    table->callbackSet(table, before_c.c());
    nuvra_sdk_cpp::INuvraAPI* wrapper = createNuvraSDKInstanceCPP();
    nuvra_test::RecordingAppCallBack before;
    nuvra_test::RecordingAppCallBack after;
    wrapper->callbackSet(&before);

    std::unique_lock<std::mutex> held(app_lock);
    busy->channelJoin(busy, "c", 1);
    ASSERT_TRUE(wait_until([&] { return locking.waiting.load(); }));
    EXPECT_LT(ms_taken([&] { table->callbackSet(table, after_c.c()); }), kPromptMs);
    EXPECT_LT(ms_taken([&] { wrapper->callbackSet(&after); }), kPromptMs);
    held.unlock();

    table->channelJoin(table, "t", 1);
    wrapper->channelJoin("w", 1);
    EXPECT_TRUE(after_c.wait_for("onChannelJoinFailed|t|", 5000));
    EXPECT_TRUE(after.wait_for("onChannelJoinFailed|w|", 5000));
    EXPECT_TRUE(before_c.named("onChannelJoinFailed").empty());
    EXPECT_TRUE(before.named("onChannelJoinFailed").empty());
    wrapper->callbackSet(nullptr);
    table->release(table);
    busy->callbackSet(busy, nullptr);
    busy->release(busy);
}

// Two holders call callbackSet at the same moment, each with its own object;
// once both have returned, callbackGet (get: the index of the object it
// names) names the one a refused join reaches. Returns the rounds in which
// they differed.
template <typename Recorder, typename Set, typename Get, typename Join>
int rounds_where_get_misnames(Recorder (&objects)[2], Set set, Get get, Join join) {
    constexpr int kRounds = 200;
    int misnamed = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> ready{0};
        auto set_at_once = [&](int which) {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            set(objects[which]);
        };
        {
            JoinedThread one(set_at_once, 0);
            JoinedThread other(set_at_once, 1);
        }
        const int named = get();
        objects[0].clear();
        objects[1].clear();
        join();
        int reached = -1;
        wait_until([&] {
            for (int i = 0; i < 2; ++i)
                if (!objects[i].named("onChannelJoinFailed").empty()) reached = i;
            return reached >= 0;
        });
        if (named != reached) ++misnamed;
    }
    return misnamed;
}

TEST(TwoHoldersAtOnce, CallbackGetOfATableNamesTheStructureEventsReach) {
    INuvraAPIC* table = getNuvraSDKInstanceC();
    ASSERT_EQ(getNuvraSDKInstanceC(), table);
    RecordingAppCallBackC structures[2];
    const int misnamed = rounds_where_get_misnames(
        structures, [&](RecordingAppCallBackC& s) { table->callbackSet(table, s.c()); },
        [&] {
            ICallBackC* got = table->callbackGet(table);
            return got == structures[0].c() ? 0 : got == structures[1].c() ? 1 : -1;
        },
        [&] { table->channelJoin(table, "r", 1); });
    EXPECT_EQ(misnamed, 0);
    table->release(table);
    table->release(table);
}

TEST(TwoHoldersAtOnce, CallbackGetOfAWrapperNamesTheObjectEventsReach) {
    nuvra_sdk_cpp::INuvraAPI* wrapper = getNuvraSDKInstanceCPP();
    ASSERT_EQ(getNuvraSDKInstanceCPP(), wrapper);
    nuvra_test::RecordingAppCallBack objects[2];
    const int misnamed = rounds_where_get_misnames(
        objects, [&](nuvra_test::RecordingAppCallBack& o) { wrapper->callbackSet(&o); },
        [&] {
            nuvra_sdk_cpp::ICallBack* got = wrapper->callbackGet();
            return got == &objects[0] ? 0 : got == &objects[1] ? 1 : -1;
        },
        [&] { wrapper->channelJoin("r", 1); });
    EXPECT_EQ(misnamed, 0);
    wrapper->callbackSet(nullptr);
}

// The last holder releases the process-wide table inside a handler, so the
// release does not wait, while another thread's log line is still inside the
// table's structure; the structure, on the heap, is freed once a later call
// made outside any handler has returned.
enum class ReleasedIn { AnotherTablesEvent, OwnLine };
enum class LaterCall { FreshTableSet, CppWrapperSet, OtherTableSet, OtherTableRelease };

struct ReleaseCase {
    const char* name;
    ReleasedIn where;
    LaterCall later;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

// What the released structure's line did, kept outside the structure.
struct LineWitness {
    std::atomic<bool> inside{false};
    std::atomic<bool> released{false};
    std::atomic<bool> freed{false};
    std::atomic<bool> wrote{false};
    std::atomic<bool> after_free{false};
};

// The released structure. The "todo" line of another thread stays in it
// until kLineMs after the release and then writes into it, unless the
// structure was freed meanwhile; the releasing thread's own "todo" line
// releases `releasing` from onLog.
struct LineThenWrite : RecordingAppCallBackC {
    static constexpr int kLineMs = 500;
    LineWitness* witness = nullptr;
    std::thread::id releasing_thread;
    std::atomic<INuvraAPIC*> releasing{nullptr};
    // Written by the line: in freed memory, ASan reports it.
    int lines_written = 0;

    LineThenWrite() {
        slot.cb.onLog = [](ICallBackC* self, const char* txt, size_t n) {
            if (std::string(txt, n).find(" : todo ") != std::string::npos) owner_of<LineThenWrite>(self).on_todo();
        };
    }
    void on_todo() {
        if (std::this_thread::get_id() == releasing_thread) {
            if (INuvraAPIC* table = releasing.exchange(nullptr)) table->release(table);
            return;
        }
        LineWitness& seen = *witness;
        seen.inside = true;
        wait_until([&] { return seen.released.load(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(kLineMs));
        if (seen.freed.load()) {
            seen.after_free = true;
            return;
        }
        ++lines_written;
        seen.wrote = true;
    }
};

// Releases `releasing` inside onError, on the network thread, once asked.
struct ReleasingInEvent : RecordingAppCallBackC {
    std::atomic<INuvraAPIC*> releasing{nullptr};
    ReleasingInEvent() {
        slot.cb.onError = [](ICallBackC* self, const char*, size_t, int, const char*, size_t) {
            if (INuvraAPIC* table = owner_of<ReleasingInEvent>(self).releasing.exchange(nullptr)) table->release(table);
        };
    }
};

class ReleasedInAHandler : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleasedInAHandler, ALaterCallOutsideAnyHandlerOutlastsTheLineStillInTheStructure) {
    const ReleaseCase& c = GetParam();
    INuvraAPIC* process_table = getNuvraSDKInstanceC();
    INuvraAPIC* other = createNuvraSDKInstanceC();
    ASSERT_NE(other, nullptr);
    ReleasingInEvent other_structure;
    other->callbackSet(other, other_structure.c());

    LineWitness witness;
    auto* released = new LineThenWrite();
    released->witness = &witness;
    released->releasing_thread = std::this_thread::get_id();
    process_table->callbackSet(process_table, released->c());
    JoinedThread writer([process_table] { process_table->stop(process_table); });
    ASSERT_TRUE(wait_until([&] { return witness.inside.load(); }));

    if (c.where == ReleasedIn::AnotherTablesEvent) {
        other_structure.releasing = process_table;
        // Refused before any login: onError runs on the network thread. The
        // next join's first event comes once that handler has returned.
        other->channelJoin(other, "r", 1);
        other->channelJoin(other, "after", 5);
        ASSERT_TRUE(other_structure.wait_for("onChannelJoinFailed|after|", 5000));
        ASSERT_EQ(other_structure.releasing.load(), nullptr);
    } else {
        released->releasing = process_table;
        process_table->stop(process_table);
        ASSERT_EQ(released->releasing.load(), nullptr);
    }
    witness.released = true;

    RecordingAppCallBackC next_structure;
    nuvra_test::RecordingAppCallBack next_object;
    INuvraAPIC* fresh = nullptr;
    nuvra_sdk_cpp::INuvraAPI* wrapper = nullptr;
    switch (c.later) {
        case LaterCall::FreshTableSet:
            fresh = getNuvraSDKInstanceC();
            fresh->callbackSet(fresh, next_structure.c());
            break;
        case LaterCall::CppWrapperSet:
            wrapper = getNuvraSDKInstanceCPP();
            wrapper->callbackSet(&next_object);
            break;
        case LaterCall::OtherTableSet:
            other->callbackSet(other, next_structure.c());
            break;
        case LaterCall::OtherTableRelease:
            other->release(other);
            other = nullptr;
            break;
    }
    witness.freed = true;
    delete released;
    writer.join();
    EXPECT_TRUE(witness.wrote.load());
    EXPECT_FALSE(witness.after_free.load());

    if (fresh) {
        fresh->callbackSet(fresh, nullptr);
        fresh->release(fresh);
    }
    if (wrapper) wrapper->callbackSet(nullptr);
    if (other) {
        other->callbackSet(other, nullptr);
        other->release(other);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ReleasedInAHandler,
    ::testing::Values(
        ReleaseCase{"in_event_then_fresh_table", ReleasedIn::AnotherTablesEvent, LaterCall::FreshTableSet},
        ReleaseCase{"in_event_then_cpp_wrapper", ReleasedIn::AnotherTablesEvent, LaterCall::CppWrapperSet},
        ReleaseCase{"in_event_then_other_table", ReleasedIn::AnotherTablesEvent, LaterCall::OtherTableSet},
        ReleaseCase{"in_event_then_other_release", ReleasedIn::AnotherTablesEvent, LaterCall::OtherTableRelease},
        ReleaseCase{"in_own_line_then_fresh_table", ReleasedIn::OwnLine, LaterCall::FreshTableSet},
        ReleaseCase{"in_own_line_then_cpp_wrapper", ReleasedIn::OwnLine, LaterCall::CppWrapperSet},
        ReleaseCase{"in_own_line_then_other_table", ReleasedIn::OwnLine, LaterCall::OtherTableSet},
        ReleaseCase{"in_own_line_then_other_release", ReleasedIn::OwnLine, LaterCall::OtherTableRelease}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

// While the released structure's line still runs, another table's handler
// holds the network thread, waiting for the caller's lock: a later
// callbackSet on an installed table outlasts the line and nothing more.
TEST(ReleasedInAHandler, ALaterCallWaitsForNoHandlerOfATableStillInUse) {
    INuvraAPIC* process_table = getNuvraSDKInstanceC();
    INuvraAPIC* other = createNuvraSDKInstanceC();
    INuvraAPIC* busy = createNuvraSDKInstanceC();
    INuvraAPIC* table = createNuvraSDKInstanceC();
    ASSERT_NE(table, nullptr);
    ReleasingInEvent other_structure;
    other->callbackSet(other, other_structure.c());
    std::mutex app_lock;
    Locking locking;
    locking.lock = &app_lock;
    busy->callbackSet(busy, locking.c());
    RecordingAppCallBackC first;
    RecordingAppCallBackC next;
    table->callbackSet(table, first.c());

    LineWitness witness;
    auto* released = new LineThenWrite();
    released->witness = &witness;
    process_table->callbackSet(process_table, released->c());
    JoinedThread writer([process_table] { process_table->stop(process_table); });
    ASSERT_TRUE(wait_until([&] { return witness.inside.load(); }));
    other_structure.releasing = process_table;
    other->channelJoin(other, "r", 1);
    other->channelJoin(other, "after", 5);
    ASSERT_TRUE(other_structure.wait_for("onChannelJoinFailed|after|", 5000));

    std::unique_lock<std::mutex> held(app_lock);
    busy->channelJoin(busy, "c", 1);
    ASSERT_TRUE(wait_until([&] { return locking.waiting.load(); }));
    witness.released = true;
    const long took = ms_taken([&] { table->callbackSet(table, next.c()); });
    EXPECT_TRUE(witness.wrote.load());
    EXPECT_LT(took, kSlowHandlerMs - 500);
    held.unlock();
    witness.freed = true;
    delete released;
    writer.join();
    EXPECT_FALSE(witness.after_free.load());

    for (INuvraAPIC* t : {other, busy, table}) {
        t->callbackSet(t, nullptr);
        t->release(t);
    }
}

// An object of the C++ binding whose first "todo" line stays inside onLog
// until let go.
struct HeldLineCpp : nuvra_test::RecordingAppCallBack {
    std::atomic<bool> inside{false};
    std::atomic<bool> let_go{false};
    void onLog(const char* txt, size_t n) override {
        if (std::string(txt, n).find(" : todo ") == std::string::npos || inside.exchange(true)) return;
        wait_until([&] { return let_go.load(); });
    }
};

// A line held in the process-wide C++ object keeps every C adapter released
// after it began from being freed until it ends: 2,500 such frees wait at
// once. Waiting costs the network thread nothing, so each table's
// callbackSet and release stay prompt, and once the line ends every adapter
// is freed.
TEST(WaitingFrees, CostNothingWhileALineIsHeldAndAllHappenOnceItEnds) {
    constexpr int kTables = 2500;
    // A cycle stuck this long lets the line go: the fault then shows as a
    // slow cycle, not as a hang.
    constexpr long kStuckMs = 3000;
    nuvra_sdk_cpp::INuvraAPI* wrapper = getNuvraSDKInstanceCPP();
    HeldLineCpp holder;
    wrapper->callbackSet(&holder);
    JoinedThread writer([wrapper] { wrapper->stop(); });
    ASSERT_TRUE(wait_until([&] { return holder.inside.load(); }));

    const Clock::time_point start = Clock::now();
    std::atomic<long> cycle_began{0};
    std::atomic<bool> cycles_done{false};
    JoinedThread watchdog([&] {
        while (!cycles_done.load()) {
            if (ms_since(start) - cycle_began.load() > kStuckMs) holder.let_go = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    RecordingAppCallBackC structure;
    const long heap_before = nuvra_test::heap_in_use_kib();
    long slowest = 0;
    int taken = 0;
    for (; taken < kTables && !holder.let_go.load(); ++taken) {
        cycle_began = ms_since(start);
        INuvraAPIC* table = getNuvraSDKInstanceC();
        table->callbackSet(table, structure.c());
        table->release(table);
        slowest = std::max(slowest, ms_since(start) - cycle_began.load());
    }
    cycles_done = true;
    watchdog.join();
    EXPECT_FALSE(holder.let_go.load()) << "a cycle took over " << kStuckMs << " ms after " << taken << " tables";
    const double loop_ms_a_second = nuvra_test::loop_cpu_percent(1000) * 10;
    const long heap_waiting = nuvra_test::heap_in_use_kib();
    std::cout << "slowest cycle " << slowest << " ms; network thread " << loop_ms_a_second << " ms of CPU a second"
              << " with " << kTables << " frees waiting; heap " << heap_before << " -> " << heap_waiting << " KiB\n";
    EXPECT_LT(slowest, 1000);
    EXPECT_LT(loop_ms_a_second, 100);

    holder.let_go = true;
    writer.join();
    const long grown = heap_waiting - heap_before;
    EXPECT_TRUE(wait_until([&] { return nuvra_test::heap_in_use_kib() < heap_before + grown / 4; }))
        << "heap " << nuvra_test::heap_in_use_kib() << " KiB, " << heap_before << " before the tables";
    wrapper->callbackSet(nullptr);
}

}  // namespace
