/*
 * Tests the engine's call transport over a live line to a test line server. The CallTransport
 * fixture connects a LineFixture to a LineServer and routes each "call_ret" text into
 * m_main_slot.process_tcp_call_res. Tests queue calls with call_api on the network thread, mostly
 * inside line.on_loop, and an Outcomes object records each result under a mutex for the test
 * thread to read. The checks cover the text the server receives, the split between the queue
 * (calls) and the calls in flight (calls_calling, counted by n_call_tcp), time-outs driven by
 * mynet::test_clock_advance, result functions that re-enter the slot, and the telemetry records
 * that ended calls leave.
 */
#include <gtest/gtest.h>
#include <pystring/pystring.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "if_linkd.h"
#include "peers/line_server.h"
#include "support/clock_hold.h"
#include "support/engine_fixture.h"
#include "support/line_fixture.h"
#include "support/log_capture.h"
#include "support/thread_cpu_time.h"

namespace {

using nuvra_test::CallScript;
using nuvra_test::kLastConn;
using nuvra_test::LineFixture;
using nuvra_test::LineServer;
using std::string;

using Info = LineFixture::Info;

// Bound for every cross-thread wait, so a missing event fails the test instead of hanging it.
constexpr int kWaitMs = 3000;

// One result as the caller saw it.
struct Outcome {
    // The name given to make(); tests compare tag sequences to check the order of completion.
    string tag;
    // 0 for success; the tables below expect -1 for a refused call and -2 for unknown, malformed
    // or expired ones.
    int result = 0;
    string reason;
    Json::Value resp;
};

// Result functions run on the network thread; the test reads from its own.
class Outcomes {
public:
    // Each result function appends under mtx_ and wakes every waiter. It captures this, so the
    // Outcomes must outlive every call that holds one.
    ApiCallResult make(const string& tag) {
        return [this, tag](int result, const string& reason, const Json::Value& resp) {
            std::lock_guard<std::mutex> lock(mtx_);
            all_.push_back({tag, result, reason, resp});
            changed_.notify_all();
        };
    }
    // Returns a copy, so callers read the results without holding the lock.
    std::vector<Outcome> all() const {
        std::lock_guard<std::mutex> lock(mtx_);
        return all_;
    }
    size_t size() const { return all().size(); }
    // The predicate covers results that arrived before the wait and spurious wake-ups. Returns
    // false if fewer than n results arrived in timeout_ms.
    bool wait_for(size_t n, int timeout_ms = kWaitMs) const {
        std::unique_lock<std::mutex> lock(mtx_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return all_.size() >= n; });
    }
    // Tags in order of arrival, which the tests compare against expected completion orders.
    std::vector<string> tags() const {
        std::vector<string> t;
        for (const Outcome& o : all()) t.push_back(o.tag);
        return t;
    }

private:
    // Both mtx_ and changed_ are mutable so that the const readers can lock and wait.
    mutable std::mutex mtx_;
    mutable std::condition_variable changed_;
    std::vector<Outcome> all_;
};

// The dispatcher's part for call answers: "call_ret <method> <id> <x> <json>".
void route_call_ret(InterfaceLinkD& engine, InterfaceLinkD::ConnInfo& info, const string& msg) {
    // Ignores lines that are not logged in and any text that is not a call answer.
    if (info.state != InterfaceLinkD::CONN_STATE_LOGINED || !pystring::startswith(msg, "call_ret ")) return;
    std::vector<string> f;
    // At most four splits, so the fifth field keeps the JSON with its spaces. "call_ret m 3 0
    // {\"a\": 1}" gives f[2] = "3" and f[4] = "{\"a\": 1}". resize(5) pads shorter texts with
    // empty fields, so atoi("") yields id 0.
    pystring::split(msg, f, " ", 4);
    f.resize(5);
    // An empty IP is passed when the connection object is gone.
    engine.m_main_slot.process_tcp_call_res(static_cast<uint32_t>(std::atoi(f[2].c_str())), f[4],
                                            info.conn ? info.conn->getRemoteIP() : "");
}

// Request ids in list order, so tests can compare queue contents and their order.
std::vector<uint32_t> ids_of(const std::list<SP_ApiCall>& calls) {
    std::vector<uint32_t> ids;
    for (const SP_ApiCall& c : calls) ids.push_back(c->call_id.reqid);
    return ids;
}

// Builds a JSON object from pairs; a repeated key keeps its last value.
Json::Value object(const std::vector<std::pair<string, Json::Value>>& members) {
    Json::Value o(Json::objectValue);
    for (const auto& m : members) o[m.first] = m.second;
    return o;
}

// An engine whose line to the test line server is logged in and carries calls.
class CallTransport : public nuvra_test::EngineFixture {
protected:

    void SetUp() override {
        // The server must be listening before connect, and on_message is set first so that no
        // answer arrives unrouted.
        ASSERT_TRUE(server.ok());
        line.on_message = route_call_ret;
        ASSERT_TRUE(line.connect(server.port()));
        // After the first pong, so that a clock moved by a test does not
        // count the first ping as unanswered.
        ASSERT_TRUE(line.wait_on_loop(
            [](InterfaceLinkD& e, Info& info) { return e.m_tcp_connected && info && info->last_pong_recv_time != 0; },
            kWaitMs));
    }

    // Queues a call on the network thread; returns its id.
    REQ_ID call(const string& method, const Json::Value& req, const string& tag) {
        // id is captured by reference and read after on_loop, which relies on on_loop having run
        // the lambda before it returns.
        REQ_ID id = 0;
        line.on_loop([&](InterfaceLinkD& e, Info&) { id = e.call_api(0, method, req, out.make(tag), false); });
        return id;
    }

    // Frames that do not parse as calls, such as pings, are skipped.
    std::vector<nuvra_test::ReceivedCall> received_calls() const {
        std::vector<nuvra_test::ReceivedCall> calls;
        for (const auto& r : server.received())
            if (auto c = nuvra_test::parse_call(r)) calls.push_back(*c);
        return calls;
    }

    // Members are destroyed in reverse order, so line goes before server, out and log.
    nuvra_test::LogCapture log;
    Outcomes out;
    LineServer server;
    LineFixture line{engine.get()};
};

// ------------------------------------------------------------ the wire text

TEST_F(CallTransport, SendsOneFrameOfExactTextWithIdsCountingFromOne) {
    // Keys are inserted out of sorted order, and "a" holds a quote, a backslash, control bytes,
    // multibyte bytes, DEL and an embedded NUL.
    Json::Value req(Json::objectValue);
    req["z"] = 1;
    req["line"] = "L9";
    // The 13 counts the bytes before the NUL. The NUL is appended separately because a constructor
    // taking only a literal stops at it.
    req["a"] = string("q\"b\\c\x01\x1f\n\t/\xC3\xA9\x7f", 13) + string(1, '\0');
    req["list"].append(true);
    req["list"].append(Json::Value());

    // Ids start at 1 and go up by one per call.
    EXPECT_EQ(call("channel_join", req, "first"), 1u);
    EXPECT_EQ(call("user_getmsg", Json::Value(Json::objectValue), "second"), 2u);
    ASSERT_TRUE(out.wait_for(2));

    const auto calls = received_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].frame.text,
              string("call channel_join 1 0 {\"a\":\"q\\\"b\\\\c\\u0001\\u001F\\n\\t/\xC3\xA9\x7f\\u0000\","
                     "\"line\":\"L9\",\"list\":[true,null],\"z\":1}"));
    EXPECT_EQ(calls[0].frame.flags, 0x81) << "sent compressed once the line is logged in";
    EXPECT_EQ(calls[1].frame.text, "call user_getmsg 2 0 {}");
    EXPECT_EQ(out.tags(), (std::vector<string>{"first", "second"}));
    // The call_api line and the tcp_call line are both expected in the log.
    EXPECT_TRUE(log.contains(" : call_api 0 1 channel_join 0"));
    EXPECT_TRUE(log.contains(" : tcp_call 2 user_getmsg {}"));
}

TEST_F(CallTransport, LogsAtMostHundredCharactersOfTheRequest) {
    Json::Value req(Json::objectValue);
    // 300 bytes, so the JSON text is far longer than the logged part.
    req["k"] = string(300, 'x');
    call("m", req, "long");
    ASSERT_TRUE(out.wait_for(1));
    const auto lines = log.matching(" : tcp_call 1 m ");
    ASSERT_EQ(lines.size(), 1u);
    const string logged = lines[0].substr(lines[0].find(" m ") + 3);
    // The first 100 characters: the 6 of {"k":" followed by 94 x's. The server still receives all
    // 300.
    EXPECT_EQ(logged, ("{\"k\":\"" + string(300, 'x')).substr(0, 100));
    EXPECT_EQ(received_calls().at(0).request["k"].asString().size(), 300u);
}

// ------------------------------------------------------------ the answers

struct LineAnswer {
    const char* name;
    CallScript script;
    // The result the caller should see from the answer.
    int result;
    string reason;
    // Whether the response handed to the caller is a JSON object.
    bool resp_is_object;
};

// Lets gtest print a parameter by its name.
std::ostream& operator<<(std::ostream& os, const LineAnswer& a) { return os << a.name; }

class CallTransportAnswers : public CallTransport, public ::testing::WithParamInterface<LineAnswer> {};

// Every answer is sent twice: the first completes the call, the second
// finds no call and changes nothing.
TEST_P(CallTransportAnswers, GiveExactlyOneResult) {
    CallScript script = GetParam().script;
    // The server sends every answer twice, and the second copy produces the "can't find call 1"
    // log line.
    script.copies = 2;
    server.set_call_script("m", script);
    call("m", object({{"x", 1}}), "only");
    // That line comes from the second copy, so by then both copies have been handled.
    ASSERT_TRUE(log.wait_for("res : can't find call 1 ", kWaitMs));

    const auto all = out.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].result, GetParam().result);
    EXPECT_EQ(all[0].reason, GetParam().reason);
    EXPECT_EQ(all[0].resp.isObject(), GetParam().resp_is_object);
    const string ret = " : call_ret 1 " + std::to_string(GetParam().result) + " " + GetParam().reason + " ";
    // A success is logged once; a failure is logged twice.
    EXPECT_EQ(log.matching(ret).size(), GetParam().result == 0 ? 1u : 2u) << "failures are repeated at info level";
    // Nothing may stay in flight or counted as in flight after the answer.
    line.on_loop([](InterfaceLinkD& e, Info&) {
        EXPECT_TRUE(e.m_main_slot.calls_calling.empty());
        EXPECT_EQ(e.m_main_slot.n_call_tcp, 0);
    });
}

// An ok answer carrying a reason must still give the caller an empty reason.
CallScript ok_with_reason() {
    CallScript s = CallScript::ok();
    s.answer["reason"] = "ignored";
    return s;
}

// Per answer kind: "failed" gives -1 and unknown gives -2, both keeping the server's reason. Text
// that is not JSON gives suffix 1. A result that is neither a known string nor absent gives suffix
// 2. A failed result without a string reason gives suffix 3.
INSTANTIATE_TEST_SUITE_P(
    Table, CallTransportAnswers,
    ::testing::Values(LineAnswer{"ok_ignores_reason", ok_with_reason(), 0, "", true},
                      LineAnswer{"failed", CallScript::failed("kick"), -1, "kick", true},
                      LineAnswer{"unknown", CallScript::unknown("kick"), -2, "kick", true},
                      LineAnswer{"not_json", CallScript::malformed("what?"), -2, "wrong response json : 1", false},
                      LineAnswer{"other_result", CallScript::malformed("{\"result\":\"maybe\"}"), -2,
                                 "wrong response json : 2", true},
                      LineAnswer{"result_object", CallScript::malformed("{\"result\":{\"a\":[1]}}"), -2,
                                 "wrong response json : 2", true},
                      LineAnswer{"no_reason", CallScript::malformed("{\"result\":\"failed\"}"), -2,
                                 "wrong response json : 3", true},
                      LineAnswer{"reason_array", CallScript::malformed("{\"reason\":[],\"result\":\"failed\"}"), -2,
                                 "wrong response json : 3", true}),
    [](const ::testing::TestParamInfo<LineAnswer>& info) { return string(info.param.name); });

TEST_F(CallTransport, AnswerWithTheWholeTextAfterTheIdCompletesTheCall) {
    // The spaces inside the JSON survive the split in route_call_ret.
    server.set_call_script("m", CallScript::malformed("{\"result\": \"ok\", \"members\": [\"a b\", 2]}"));
    call("m", Json::Value(Json::objectValue), "spaced");
    ASSERT_TRUE(out.wait_for(1));
    const Outcome o = out.all()[0];
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.resp["members"][0].asString(), "a b");
}

TEST_F(CallTransport, AnswerForAnIdNotInFlightIsLoggedAndDropped) {
    CallScript wrong_id = CallScript::ok();
    // The server answers with id 1001, so call 1 stays in flight.
    wrong_id.id_offset = 1000;
    server.set_call_script("m", wrong_id);
    call("m", Json::Value(Json::objectValue), "waits");
    ASSERT_TRUE(log.wait_for("res : can't find call 1001 ", kWaitMs));
    line.on_loop([](InterfaceLinkD& e, Info&) {
        EXPECT_EQ(ids_of(e.m_main_slot.calls_calling), (std::vector<uint32_t>{1}));
        // The first hand answer completes call 1; the second logs that it can't find it.
        e.m_main_slot.process_tcp_call_res(1, "{\"result\":\"ok\"}", "127.0.0.1");
        e.m_main_slot.process_tcp_call_res(1, "{\"result\":\"ok\"}", "127.0.0.1");
    });
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(log.matching("res : can't find call 1 ").size(), 1u);
}

// ------------------------------------------------------------ the queue

TEST_F(CallTransport, KeepsAtMostTheLimitInFlightInOrder) {
    // With limit 2 and five silent calls, ids 1 and 2 go out and 3 to 5 wait in the queue.
    server.set_call_script("m", CallScript::silent());
    line.on_loop([](InterfaceLinkD& e, Info&) { e.m_config_call_concurrent = 2; });
    for (int i = 1; i <= 5; ++i) call("m", object({{"i", i}}), "c" + std::to_string(i));
    // Index 0 waits for the first call frame.
    ASSERT_TRUE(server.wait_for_call("m", kWaitMs, 0).has_value());
    line.on_loop([](InterfaceLinkD& e, Info&) {
        EXPECT_EQ(ids_of(e.m_main_slot.calls_calling), (std::vector<uint32_t>{1, 2}));
        EXPECT_EQ(ids_of(e.m_main_slot.calls), (std::vector<uint32_t>{3, 4, 5}));
        EXPECT_EQ(e.m_main_slot.n_call_tcp, 2);
    });

    // Answering 2 frees a slot, so 3 moves into flight after 1.
    server.push_text(kLastConn, nuvra_test::call_ret_text("m", 2, "{\"result\":\"ok\"}"));
    ASSERT_TRUE(out.wait_for(1));
    ASSERT_TRUE(line.wait_on_loop([](InterfaceLinkD& e, Info&) { return e.m_main_slot.calls.size() == 2; }, kWaitMs));
    line.on_loop([](InterfaceLinkD& e, Info&) {
        EXPECT_EQ(ids_of(e.m_main_slot.calls_calling), (std::vector<uint32_t>{1, 3}));
    });

    // Each id is answered only once it is in flight, so completions come in the order c2, c1, c3,
    // c4, c5.
    for (uint32_t id : {1u, 3u, 4u, 5u}) {
        ASSERT_TRUE(line.wait_on_loop(
            [id](InterfaceLinkD& e, Info&) { return e.m_main_slot.find_callling_call_by_id(id) != nullptr; },
            kWaitMs));
        server.push_text(kLastConn, nuvra_test::call_ret_text("m", id, "{\"result\":\"ok\"}"));
    }
    ASSERT_TRUE(out.wait_for(5));
    EXPECT_EQ(out.tags(), (std::vector<string>{"c2", "c1", "c3", "c4", "c5"}));
    std::vector<uint32_t> sent;
    for (const auto& c : received_calls()) sent.push_back(c.id);
    EXPECT_EQ(sent, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

TEST_F(CallTransport, LimitZeroSendsNothingAndEveryCallTimesOut) {
    line.on_loop([this](InterfaceLinkD& e, Info&) {
        // With limit 0 nothing is sent. 10001 ms passes the 10000 ms default, so both calls end
        // with a null response.
        e.m_config_call_concurrent = 0;
        e.call_api(0, "m", Json::Value(Json::objectValue), out.make("a"), false);
        e.call_api(0, "m", Json::Value(Json::objectValue), out.make("b"), false);
        mynet::test_clock_advance(10001);
        e.m_main_slot.check_timeout();
    });
    ASSERT_EQ(out.size(), 2u);
    for (const Outcome& o : out.all()) {
        EXPECT_EQ(o.result, -2);
        EXPECT_EQ(o.reason, "time out");
        EXPECT_TRUE(o.resp.isNull());
    }
    EXPECT_EQ(server.count("call "), 0u);
}

// The time-out counts from queueing: waiting for the line uses it up, and
// a call that waits longer ends without being sent. The real clock keeps
// running meanwhile, so "not yet" is checked with a margin.
TEST_F(CallTransport, TimeOutCountsFromQueueingAndQueuedCallsExpireUnsent) {
    server.set_call_script("m", CallScript::silent());
    // sent_late is queued at t0 and never_sent at t6000 while the line is down. do_call with limit
    // 1 then sends only call 1, at t6000.
    line.on_loop([this](InterfaceLinkD& e, Info&) {
        e.m_tcp_connected = false;
        e.call_api(0, "m", Json::Value(Json::objectValue), out.make("sent_late"), false);
        mynet::test_clock_advance(6000);
        e.call_api(0, "m", Json::Value(Json::objectValue), out.make("never_sent"), false);
        e.m_tcp_connected = true;
        e.m_config_call_concurrent = 1;
        e.m_main_slot.do_call();
        EXPECT_EQ(ids_of(e.m_main_slot.calls_calling), (std::vector<uint32_t>{1}));
        // The line is down again, so nothing sends call 2 once call 1 has expired.
        e.m_tcp_connected = false;
        // t9900 is still within 10 s of queueing; at t10001 sent_late expires, although it was
        // sent at t6000.
        mynet::test_clock_advance(3900);
        e.m_main_slot.check_timeout();
        EXPECT_EQ(out.size(), 0u);
        mynet::test_clock_advance(101);
        e.m_main_slot.check_timeout();
        EXPECT_EQ(out.tags(), (std::vector<string>{"sent_late"}));
        EXPECT_TRUE(e.m_main_slot.calls_calling.empty());
        EXPECT_EQ(ids_of(e.m_main_slot.calls), (std::vector<uint32_t>{2}));
        // never_sent expires 10 s after t6000: t15901 is not yet, t16002 is.
        mynet::test_clock_advance(5900);
        e.m_main_slot.check_timeout();
        EXPECT_EQ(out.size(), 1u);
        mynet::test_clock_advance(101);
        e.m_main_slot.check_timeout();
    });
    EXPECT_EQ(out.tags(), (std::vector<string>{"sent_late", "never_sent"}));
    for (const Outcome& o : out.all()) EXPECT_EQ(o.reason, "time out");
    ASSERT_TRUE(server.wait_for_call("m", kWaitMs).has_value());
    // An empty task on the network thread lets anything it had pending run before the frames are
    // counted.
    line.on_loop([](InterfaceLinkD&, Info&) {});
    EXPECT_EQ(server.count("call m 2 "), 0u);
}

TEST_F(CallTransport, HousekeepingTickExpiresCalls) {
    server.set_call_script("m", CallScript::silent());
    // check_timeout is never called here, so the expiry has to come from the engine's own periodic
    // check.
    call("m", Json::Value(Json::objectValue), "expires");
    ASSERT_TRUE(server.wait_for_call("m", kWaitMs).has_value());
    mynet::test_clock_advance(10001);
    ASSERT_TRUE(out.wait_for(1));
    EXPECT_EQ(out.all()[0].reason, "time out");
}

TEST_F(CallTransport, QueuedCallsWaitForTheLine) {
    line.on_loop([this](InterfaceLinkD& e, Info&) {
        e.m_tcp_connected = false;
        e.call_api(0, "m", Json::Value(Json::objectValue), out.make("a"), false);
        e.call_api(0, "m", Json::Value(Json::objectValue), out.make("b"), false);
        // With the line down, do_call sends nothing; once the line is up, both calls go out in
        // order.
        e.m_main_slot.do_call();
        EXPECT_EQ(e.m_main_slot.calls.size(), 2u);
        e.m_tcp_connected = true;
        e.m_main_slot.do_call();
    });
    ASSERT_TRUE(out.wait_for(2));
    EXPECT_EQ(out.tags(), (std::vector<string>{"a", "b"}));
}

class CallWallClockStep : public CallTransport, public ::testing::WithParamInterface<int64_t> {};

// Calls in flight and queued alike expire 10 s after queueing, whatever the
// system clock does meanwhile.
TEST_P(CallWallClockStep, ChangesNoCallTimeout) {
    server.set_call_script("m", CallScript::silent());
    // The clock used for time-outs is advanced separately from the wall clock, and the step is
    // undone before leaving the loop.
    nuvra_test::ClockHold hold;
    line.on_loop([this](InterfaceLinkD& e, Info&) {
        e.m_config_call_concurrent = 1;
        e.call_api(0, "m", Json::Value(Json::objectValue), out.make("in_flight"), false);
        e.call_api(0, "m", Json::Value(Json::objectValue), out.make("queued"), false);
        mynet::test_wall_clock_step(GetParam());
        // 10000 ms is not yet a time-out; one more millisecond ends both calls, in queue order.
        mynet::test_clock_advance(10000);
        e.m_main_slot.check_timeout();
        EXPECT_EQ(out.size(), 0u);
        mynet::test_clock_advance(1);
        e.m_main_slot.check_timeout();
        mynet::test_wall_clock_step(-GetParam());
    });
    EXPECT_EQ(out.tags(), (std::vector<string>{"in_flight", "queued"}));
}

// Steps of one hour in each direction, in milliseconds.
INSTANTIATE_TEST_SUITE_P(HourSteps, CallWallClockStep, ::testing::Values(-3600000, 3600000),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                             return std::string(info.param < 0 ? "Back" : "Forward");
                         });

struct ModeOneTimeout {
    // The value given to m_config_call_timeout.
    int timeout;
    // Milliseconds moved forward before the check.
    int64_t advance;
    // Whether the call must have ended at the check.
    bool expires;
};

// Without it the test names would carry the struct's padding bytes.
void PrintTo(const ModeOneTimeout& c, std::ostream* os) {
    *os << "timeout " << c.timeout << " advance " << c.advance;
}

class CallModeOneTimeout : public CallTransport, public ::testing::WithParamInterface<ModeOneTimeout> {};

TEST_P(CallModeOneTimeout, UsesTheServerTimeout) {
    server.set_call_script("m", CallScript::silent());
    line.on_loop([this](InterfaceLinkD& e, Info&) {
        // Mode 1 takes the time-out from m_config_call_timeout instead of the 10 s default.
        e.m_config_call_mode = 1;
        e.m_config_call_timeout = GetParam().timeout;
        e.call_api(0, "m", Json::Value(Json::objectValue), out.make("x"), false);
        mynet::test_clock_advance(GetParam().advance);
        e.m_main_slot.check_timeout();
        EXPECT_EQ(out.size(), GetParam().expires ? 1u : 0u);
        // Ends the call in every case, so it does not outlive the test.
        e.m_main_slot.fail_all_call();
    });
}

// With 60000, 59900 ms is not yet a time-out and 60001 is. 0 expires after 1 ms, and -1 has not
// expired after a full day.
INSTANTIATE_TEST_SUITE_P(Limits, CallModeOneTimeout,
                         ::testing::Values(ModeOneTimeout{60000, 59900, false}, ModeOneTimeout{60000, 60001, true},
                                           ModeOneTimeout{0, 1, true}, ModeOneTimeout{-1, 86400000, false}));

// 50000 calls expiring at one check complete in order without deepening
// the stack per call.
TEST_F(CallTransport, ManyCallsExpiringTogether) {
    constexpr int kCalls = 50000;
    std::vector<int> order;
    line.on_loop([&](InterfaceLinkD& e, Info&) {
        // With the line down, all 50000 calls wait in the queue and expire at the single check.
        e.m_tcp_connected = false;
        for (int i = 0; i < kCalls; ++i)
            e.call_api(0, "m", Json::Value(Json::objectValue),
                       [&order, i](int result, const string&, const Json::Value&) {
                           if (result == -2) order.push_back(i);
                       },
                       false);
        mynet::test_clock_advance(10001);
        e.m_main_slot.check_timeout();
        EXPECT_TRUE(e.m_main_slot.calls.empty());
    });
    ASSERT_EQ(order.size(), static_cast<size_t>(kCalls));
    // ASSERT stops at the first misplaced index instead of reporting thousands of failures.
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(order[i], i);
}

// Answering the calls in flight costs the same whatever waits in the queue
// behind them (the line is down for the queued ones, so none is sent).
constexpr int kInFlight = 2000;

TEST_F(CallTransport, AnswersDoNotWalkTheQueue) {
    server.set_call_script("m", CallScript::silent());
    // CPU time of the network thread spent answering the kInFlight calls, with queued extra calls
    // waiting behind them.
    auto answer_cpu_ms = [this](int queued) {
        double spent = 0;
        line.on_loop([&](InterfaceLinkD& e, Info&) {
            int results = 0;
            ApiCallResult count = [&results](int, const string&, const Json::Value&) { ++results; };
            e.m_config_call_concurrent = kInFlight;
            std::vector<REQ_ID> ids;
            // Sent while the line is up and the limit allows every call; the queued calls that
            // follow are added with the line down.
            for (int i = 0; i < kInFlight; ++i) ids.push_back(e.call_api(0, "m", Json::Value(), count, false));
            e.m_tcp_connected = false;
            for (int i = 0; i < queued; ++i) e.call_api(0, "m", Json::Value(), count, false);
            ASSERT_EQ(e.m_main_slot.calls_calling.size(), static_cast<size_t>(kInFlight));
            log.clear();
            const double start = nuvra_test::thread_cpu_ms();
            for (REQ_ID id : ids) e.m_main_slot.process_tcp_call_res(id, "{\"result\":\"ok\"}", "");
            spent = nuvra_test::thread_cpu_ms() - start;
            EXPECT_EQ(results, kInFlight);
            // clear ends every queued call, so the count grows by queued.
            e.m_main_slot.clear();
            EXPECT_EQ(results, kInFlight + queued);
            // The line is restored for the next measurement.
            e.m_tcp_connected = true;
        });
        return spent;
    };
    answer_cpu_ms(0);  // warms the allocator up
    const double shallow = answer_cpu_ms(0);
    const double deep = answer_cpu_ms(10000);
    // 10000 queued calls may cost at most three times the empty-queue time plus 5 ms.
    EXPECT_LT(deep, 3 * shallow + 5) << "shallow queue " << shallow << " ms";
}

// ------------------------------------------------------------ re-entry

TEST_F(CallTransport, ResultFunctionThatCallsAgainGetsOneResultForBoth) {
    std::vector<string> seen;
    line.on_loop([&](InterfaceLinkD& e, Info&) {
        InterfaceLinkD* engine = &e;
        e.call_api(0, "outer", Json::Value(Json::objectValue),
                   [&seen, engine, this](int result, const string&, const Json::Value&) {
                       seen.push_back("outer " + std::to_string(result));
                       // The inner call stays queued while the outer completion holds the guard,
                       // and it is sent as id 2 afterwards.
                       engine->call_api(0, "inner", Json::Value(Json::objectValue), out.make("inner"), false);
                       EXPECT_EQ(engine->m_main_slot.calls.size(), 1u) << "sent only after this completion";
                       EXPECT_TRUE(engine->m_main_slot.m_queue_guard.held());
                   },
                   false);
    });
    ASSERT_TRUE(out.wait_for(1));
    line.on_loop([](InterfaceLinkD& e, Info&) {
        EXPECT_FALSE(e.m_main_slot.m_queue_guard.held());
        EXPECT_TRUE(e.m_main_slot.calls.empty());
        EXPECT_TRUE(e.m_main_slot.calls_calling.empty());
    });
    EXPECT_EQ(seen, (std::vector<string>{"outer 0"}));
    EXPECT_EQ(out.tags(), (std::vector<string>{"inner"}));
    EXPECT_EQ(server.count("call inner 2 0 {}"), 1u);
}

// A result function that re-enters the transport through each of its entry
// points: whatever it ends inside ends there, once, and whatever it leaves
// to the queue (sends, expiries) happens right after the completion returns.
// Call 1 is answered by hand; 2 and 3 are in flight and silent, 4 waits.
TEST_F(CallTransport, ResultFunctionReenteringEachEntryPoint) {
    using Reenter = void (*)(InterfaceLinkD& e, uint32_t first_id);
    struct Case {
        const char* name;
        Reenter reenter;
        // Ends observed inside the outer completion, after c1.
        std::vector<string> ended_inside;  // besides the outer call
        // Ends that happen after the completion returns.
        std::vector<string> ended_after;
        // Ids, counted from 1 for the round, that are in flight at the end.
        std::vector<uint32_t> sent_after;  // calls in flight once all is done
    };
    // Limit 3 puts c1 to c3 in flight and leaves c4 queued. Answering c2 lets 4 go out. clear ends
    // c4. fail_all_call ends all three. Expiry ends them only after the completion returns.
    const Case cases[] = {
        {"answers another call",
         [](InterfaceLinkD& e, uint32_t first) {
             e.m_main_slot.process_tcp_call_res(first + 1, "{\"result\":\"ok\"}", "");
         },
         {"c2"},
         {},
         {3, 4}},
        {"clears the queue", [](InterfaceLinkD& e, uint32_t) { e.m_main_slot.clear(); }, {"c4"}, {}, {2, 3}},
        {"fails every call",
         [](InterfaceLinkD& e, uint32_t) { e.m_main_slot.fail_all_call(); },
         {"c2", "c3", "c4"},
         {},
         {}},
        // Last: the clock moved past every time-out stays moved.
        {"finds every call expired",
         [](InterfaceLinkD& e, uint32_t) {
             mynet::test_clock_advance(10001);
             e.m_main_slot.check_timeout();
             e.m_main_slot.do_call();
         },
         {},
         {"c2", "c3", "c4"},
         {}},
    };
    server.set_call_script("m", CallScript::silent());
    uint32_t first_id = 0;
    // Ids keep counting across rounds, so each round is measured from its own first_id.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcomes results;
        std::vector<string> inside;
        line.on_loop([&](InterfaceLinkD& e, Info&) {
            e.m_config_call_concurrent = 3;
            InterfaceLinkD* engine = &e;
            // The result function reads first_id by reference, and it is assigned before the call
            // is answered.
            first_id = e.call_api(0, "m", Json::Value(Json::objectValue),
                                  [&, engine](int result, const string& reason, const Json::Value& resp) {
                                      results.make("c1")(result, reason, resp);
                                      c.reenter(*engine, first_id);
                                      EXPECT_TRUE(engine->m_main_slot.m_queue_guard.held());
                                      inside = results.tags();
                                  },
                                  false);
            for (int i = 2; i <= 4; ++i)
                e.call_api(0, "m", Json::Value(Json::objectValue), results.make("c" + std::to_string(i)), false);
            ASSERT_EQ(ids_of(e.m_main_slot.calls), (std::vector<uint32_t>{first_id + 3}));
            e.m_main_slot.process_tcp_call_res(first_id, "{\"result\":\"ok\"}", "");
            EXPECT_FALSE(e.m_main_slot.m_queue_guard.held());
            // The ids of this round, counted from 1 like the table's.
            std::vector<uint32_t> sent;
            for (uint32_t id : ids_of(e.m_main_slot.calls_calling)) sent.push_back(id - first_id + 1);
            EXPECT_EQ(sent, c.sent_after);
            EXPECT_TRUE(e.m_main_slot.calls.empty());
            EXPECT_EQ(e.m_main_slot.n_call_tcp, static_cast<int>(c.sent_after.size()));
            // The line is marked down so that fail_all_call ends the leftovers without sending
            // anything, then marked up for the next round.
            e.m_tcp_connected = false;
            e.m_main_slot.fail_all_call();
            e.m_tcp_connected = true;
        });
        std::vector<string> expected_inside{"c1"};
        expected_inside.insert(expected_inside.end(), c.ended_inside.begin(), c.ended_inside.end());
        EXPECT_EQ(inside, expected_inside);
        std::vector<string> expected_after = expected_inside;
        expected_after.insert(expected_after.end(), c.ended_after.begin(), c.ended_after.end());
        std::vector<string> tags = results.tags();
        ASSERT_GE(tags.size(), expected_after.size());
        // Only the prefix is compared; any tags after it come from the clean-up.
        EXPECT_EQ(std::vector<string>(tags.begin(), tags.begin() + expected_after.size()), expected_after);
        // Every call ended exactly once, the last ones by the clean-up above.
        std::vector<string> sorted = tags;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<string>{"c1", "c2", "c3", "c4"}));
    }
}

// ------------------------------------------------------------ failing calls

TEST_F(CallTransport, FailAllEndsEveryCallOnceInFlightFirst) {
    server.set_call_script("m", CallScript::silent());
    line.on_loop([this](InterfaceLinkD& e, Info&) {
        // Mode 1 with limit 3: c1 to c3 are in flight and c4 and c5 are queued when fail_all_call
        // runs.
        e.m_config_call_mode = 1;
        e.m_config_call_concurrent = 3;
        for (int i = 1; i <= 5; ++i)
            e.call_api(0, "m", Json::Value(Json::objectValue), out.make("c" + std::to_string(i)), false);
        e.m_tcp_connected = false;
        e.m_main_slot.fail_all_call();
        EXPECT_EQ(e.m_main_slot.n_call_tcp, 0);
        EXPECT_TRUE(e.m_main_slot.calls.empty());
        EXPECT_TRUE(e.m_main_slot.calls_calling.empty());
        // A second fail_all_call finds nothing and adds no result.
        e.m_main_slot.fail_all_call();
    });
    EXPECT_EQ(out.tags(), (std::vector<string>{"c1", "c2", "c3", "c4", "c5"}));
    for (const Outcome& o : out.all()) {
        EXPECT_EQ(o.result, -2);
        EXPECT_EQ(o.reason, "time out");
    }
}

// The session end fails every call from inside a running completion: each
// call still ends once, the running completion keeps its guard (a call made
// after it waits for the completion's end), and the queue moves afterwards.
TEST_F(CallTransport, FailAllInsideACompletion) {
    server.set_call_script("m", CallScript::silent());
    // The first call gets the refusal; every later call falls back to the silent script.
    server.queue_call_script("m", CallScript::failed("kick"));
    line.on_loop([this](InterfaceLinkD& e, Info&) {
        InterfaceLinkD* engine = &e;
        e.m_config_call_mode = 1;
        e.m_config_call_concurrent = 2;
        e.call_api(0, "m", Json::Value(Json::objectValue),
                   [this, engine](int result, const string& reason, const Json::Value& resp) {
                       out.make("kicked")(result, reason, resp);
                       engine->m_main_slot.fail_all_call();
                       EXPECT_TRUE(engine->m_main_slot.m_queue_guard.held());
                       engine->call_api(0, "m", Json::Value(Json::objectValue), out.make("after"), false);
                       // The new call gets id 5 and waits while the guard is held; it is sent once
                       // the completion returns.
                       EXPECT_EQ(ids_of(engine->m_main_slot.calls), (std::vector<uint32_t>{5}));
                   },
                   false);
        for (int i = 2; i <= 4; ++i)
            e.call_api(0, "m", Json::Value(Json::objectValue), out.make("c" + std::to_string(i)), false);
    });
    ASSERT_TRUE(out.wait_for(4));
    ASSERT_TRUE(server.wait_for("call m 5 ", kWaitMs).has_value());
    EXPECT_EQ(out.tags(), (std::vector<string>{"kicked", "c2", "c3", "c4"}));
    EXPECT_EQ(out.all()[0].reason, "kick");
    line.on_loop([](InterfaceLinkD& e, Info&) {
        EXPECT_FALSE(e.m_main_slot.m_queue_guard.held());
        EXPECT_EQ(ids_of(e.m_main_slot.calls_calling), (std::vector<uint32_t>{5}));
        EXPECT_EQ(e.m_main_slot.n_call_tcp, 1);
    });
}

// With limit 1, call 1 is in flight and stays there; clear ends c2 and c3 with "time out".
TEST_F(CallTransport, ClearFailsQueuedCallsOnly) {
    server.set_call_script("m", CallScript::silent());
    line.on_loop([this](InterfaceLinkD& e, Info&) {
        e.m_config_call_concurrent = 1;
        for (int i = 1; i <= 3; ++i)
            e.call_api(0, "m", Json::Value(Json::objectValue), out.make("c" + std::to_string(i)), false);
        e.m_tcp_connected = false;
        e.m_main_slot.clear();
        EXPECT_EQ(ids_of(e.m_main_slot.calls_calling), (std::vector<uint32_t>{1}));
        EXPECT_TRUE(e.m_main_slot.calls.empty());
    });
    EXPECT_EQ(out.tags(), (std::vector<string>{"c2", "c3"}));
    EXPECT_EQ(out.all()[0].reason, "time out");
}

TEST_F(CallTransport, ResendWritesCallsInFlightAgain) {
    server.set_call_script("m", CallScript::silent());
    call("m", object({{"k", "v"}}), "resent");
    const auto first = server.wait_for_call("m", kWaitMs);
    ASSERT_TRUE(first.has_value());
    // The same text is written again, and n_call_tcp stays 1.
    line.on_loop([](InterfaceLinkD& e, Info&) { e.m_main_slot.resend_call(); });
    // Waits for a call frame after the first one's index.
    ASSERT_TRUE(server.wait_for_call("m", kWaitMs, first->frame.index + 1).has_value());
    const auto calls = received_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].frame.text, "call m 1 0 {\"k\":\"v\"}");
    EXPECT_EQ(calls[1].frame.text, calls[0].frame.text);
    line.on_loop([](InterfaceLinkD& e, Info&) { EXPECT_EQ(e.m_main_slot.n_call_tcp, 1); });
}

TEST_F(CallTransport, OtherSlotUsesAnIdAndEndsLater) {
    line.on_loop([this](InterfaceLinkD& e, Info&) {
        // Slot 1 returns 0 and delivers its -2 result later, but it still uses id 1, so the next
        // call on slot 0 gets 2.
        EXPECT_EQ(e.call_api(1, "m", Json::Value(Json::objectValue), out.make("slot1"), false), 0u);
        EXPECT_EQ(out.size(), 0u) << "never inside call_api";
    });
    ASSERT_TRUE(out.wait_for(1));
    EXPECT_EQ(out.all()[0].result, -2);
    EXPECT_EQ(call("m", Json::Value(Json::objectValue), "next"), 2u);
    ASSERT_TRUE(out.wait_for(2));
    EXPECT_EQ(out.size(), 2u);
    // Only the slot-0 call reaches the server.
    EXPECT_EQ(server.count("call "), 1u);
}

TEST_F(CallTransport, RefusalsThatEndTheSession) {
    line.on_loop([](InterfaceLinkD& e, Info&) {
        // Only these exact texts end the session; a trailing space, a prefix, an underscore or an
        // empty text returns 0.
        EXPECT_EQ(e.end_session_for_reason("kick"), nuvra_sdk::LOGOUT_E_KICKED);
        EXPECT_EQ(e.end_session_for_reason("TokenErrorExpired"), nuvra_sdk::LOGOUT_E_TOKENEXPIRED);
        EXPECT_EQ(e.end_session_for_reason("wrong line"), nuvra_sdk::LOGOUT_E_OTHER);
        EXPECT_EQ(e.end_session_for_reason("kick "), 0);
        EXPECT_EQ(e.end_session_for_reason("TokenError"), 0);
        EXPECT_EQ(e.end_session_for_reason("wrong_line"), 0);
        EXPECT_EQ(e.end_session_for_reason(""), 0);
    });
}

// ------------------------------------------------------------ telemetry

std::vector<Json::Value> call_ends(InterfaceLinkD& e) {
    std::vector<Json::Value> ends;
    // Keeps the queued reports with type "call" and cmd "end", in queue order.
    for (const Reporter2::Queued& q : e.rp.reports)
        if (Json::Value body = q.body(); body["type"] == "call" && body["cmd"] == "end") ends.push_back(body);
    return ends;
}

TEST_F(CallTransport, CallRecordsOfTheTwoMethods) {
    // user_sendmsg and user_ext_call open records; channel_join opens none.
    server.set_call_script("user_sendmsg", CallScript::ok(object({{"msgid", 42}})));
    server.set_call_script("user_ext_call", CallScript::failed("busy"));
    server.set_call_script("channel_join", CallScript::ok());
    // Keys carry the millisecond: two records opened in the same one would share it.
    call("user_sendmsg", Json::Value(Json::objectValue), "send");
    // Moves the clock so that the first two records are opened in different milliseconds.
    mynet::test_clock_advance(2);
    call("user_ext_call", Json::Value(Json::objectValue), "ext");
    call("channel_join", Json::Value(Json::objectValue), "join");
    ASSERT_TRUE(out.wait_for(3));
    // Within a session the uid names them; uid 0, which many sessions share,
    // leaves them named by the device.
    line.on_loop([this](InterfaceLinkD& e, Info&) {
        e.m_line = "L1";
        e.m_time_poll_last = mynet::mono_time_ms();
        // uid 77 and then 0; both calls stay silent and are ended by fail_all_call as time-outs.
        for (uint32_t uid : {77u, 0u}) {
            e.m_uid = uid;
            e.call_api(0, "user_ext_call", Json::Value(Json::objectValue), out.make("timeout"), false);
        }
        e.m_main_slot.fail_all_call();
    });

    line.on_loop([](InterfaceLinkD& e, Info&) {
        const auto ends = call_ends(e);
        ASSERT_EQ(ends.size(), 4u) << "channel_join opens no record";
        EXPECT_EQ(ends[0]["result"], "success");
        EXPECT_EQ(ends[0]["isok"], true);
        EXPECT_EQ(ends[0]["param_start"], object({{"method", "user_sendmsg"}}));
        // A success records the server's IP, msgid as a string, and way 2.
        EXPECT_EQ(ends[0]["param_end"], object({{"callip", "127.0.0.1"}, {"msgid", "42"}, {"way", 2}}));
        EXPECT_TRUE(pystring::startswith(ends[0]["key"].asString(), "unknown_device_id"));

        EXPECT_EQ(ends[1]["result"], "failed");
        EXPECT_EQ(ends[1]["param_end"], object({{"callip", "127.0.0.1"}, {"error", "busy"}, {"way", 2}}));

        EXPECT_EQ(ends[2]["result"], "timeout");
        EXPECT_EQ(ends[2]["isok"], false);
        // A time-out records an empty IP and way 0.
        EXPECT_EQ(ends[2]["param_end"], object({{"callip", ""}, {"error", "time out"}, {"way", 0}}));
        for (const auto& [end, name] :
             {std::pair<Json::Value, string>{ends[2], "77"}, {ends[3], "unknown_device_id"}}) {
            const string key = end["key"].asString();
            EXPECT_TRUE(pystring::startswith(key, name)) << key;
            EXPECT_GT(key.size(), name.size()) << key;
            // The name must be followed by digits only, and by at least one.
            EXPECT_EQ(key.find_first_not_of("0123456789", name.size()), string::npos) << key;
        }
        // Every opened record was ended.
        EXPECT_TRUE(e.rp.ts.empty()) << "every record was ended";
    });
}

}  // namespace
