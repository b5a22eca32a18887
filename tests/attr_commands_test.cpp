/*
 * Checks, through a fixture that drives an InterfaceLinkD engine against a scripted test server,
 * how the attribute, status, background, external-call and invoke commands behave. Most groups are
 * gtest value-parameterized tables, and each row is printed by its label so the generated case
 * names stay readable. Each case runs commands on the engine through `line.run`, optionally
 * scripts the server's answer per method, and then compares the application events, the request
 * text the server received, the log and the call-id counter. The long-request group sizes values
 * so that a request lands exactly at, or one byte past, the frame limit of a compressed or plain
 * line. It also checks that a refused request leaves the line usable for the next call.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/command_fixture.h"
#include "support/parsed_json.h"

namespace {

using nuvra_test::CallScript;
using nuvra_test::CommandLine;
using nuvra_test::parsed;
using std::string;
using Events = std::vector<string>;
using Command = std::function<void(InterfaceLinkD&)>;

using AttrCommands = nuvra_test::CommandFixture;

// ------------------------------------------------------------ refusals

struct Refusal {
    // Name used both for printing the row and as the generated test-case suffix.
    const char* label;
    // Runs on the engine after it has been forced to the not-logged-in state.
    Command command;
    // Events expected in order; bc_call expects two of them.
    Events events;
};

// Printing only the label keeps gtest failure output short, instead of dumping the std::function
// and event list.
std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.label; }

class AttrRefusals : public AttrCommands, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AttrRefusals, ReportNotLoginAndSendNothing) {
    // The call-id counter is read before the command so the test can show that a refused command
    // never took an id, meaning no call was built.
    const uint32_t ids = call_ids();
    line.run([&](InterfaceLinkD& e) {
        e.set_login_state(InterfaceLinkD::LOGIN_STATE_NOT_LOGIN);
        // The command runs inside the same engine callback that changed the state, so nothing can
        // log the engine back in between.
        GetParam().command(e);
    });
    EXPECT_EQ(line.events(), GetParam().events);
    // An unchanged counter shows the refusal happened before any request was numbered or queued.
    EXPECT_EQ(call_ids(), ids);
}

// Each refused command reports code 1003 under its own command name. Both status queries report as
// query_user_status, and bc_call first delivers its result callback with the reason and then the
// error.
INSTANTIATE_TEST_SUITE_P(
    All, AttrRefusals,
    ::testing::Values(
        Refusal{"set_attr", [](InterfaceLinkD& e) { e.user_set_attr("k", "v"); }, {"onError|set_attr|1003|not login"}},
        Refusal{"get_attr", [](InterfaceLinkD& e) { e.user_get_attr("", "k"); }, {"onError|get_attr|1003|not login"}},
        Refusal{"get_attr_all", [](InterfaceLinkD& e) { e.user_get_attr_all("bob"); },
                {"onError|get_attr_all|1003|not login"}},
        Refusal{"status", [](InterfaceLinkD& e) { e.user_query_user_status("bob"); },
                {"onError|query_user_status|1003|not login"}},
        Refusal{"status_temp", [](InterfaceLinkD& e) { e.user_query_user_status_temp("a,b"); },
                {"onError|query_user_status|1003|not login"}},
        Refusal{"bc_call", [](InterfaceLinkD& e) { e.user_bc_call("f", "{}", "b1"); },
                {"onBCCall_result|not login||b1", "onError|bc_call|1003|not login"}}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return string(info.param.label); });

// Unlike the other commands, set_background still sets the background flag and stamps the activity
// time before it refuses.
TEST_F(AttrCommands, SetBackgroundChangesItsFlagsEvenWhenRefused) {
    line.run([](InterfaceLinkD& e) {
        e.set_login_state(InterfaceLinkD::LOGIN_STATE_NOT_LOGIN);
        // Zeroing the time first makes the later bounds check prove the command wrote it.
        e.m_last_active_time = 0;
        // Reading the monotonic clock just before and just after the call brackets the value the
        // command must have stamped.
        const uint64_t before = mynet::mono_time_ms();
        e.user_set_background(true);
        const uint64_t after = mynet::mono_time_ms();
        EXPECT_TRUE(e.m_isbackground);
        EXPECT_GE(e.m_last_active_time, before);
        EXPECT_LE(e.m_last_active_time, after);
    });
    EXPECT_EQ(line.events(), Events{"onError|set_background|1003|not login"});
}

// ------------------------------------------------------------ requests

struct Request {
    // Label, used for printing and the test-case name.
    const char* label;
    Command command;
    // Method name the server sees the call under, which can differ from the command's name.
    string method;
    // Exact JSON request text; keys appear sorted and the engine adds the "line" member.
    string request;
    // Substring the engine's log must contain for this command.
    string log_line;
};

std::ostream& operator<<(std::ostream& os, const Request& r) { return os << r.label; }

class AttrRequests : public AttrCommands, public ::testing::WithParamInterface<Request> {};

// wait_call blocks until the server receives the named method and yields nothing on time-out,
// hence the ASSERT before dereferencing.
TEST_P(AttrRequests, SendTheExactRequestAfterTheirLogLine) {
    line.run([&](InterfaceLinkD& e) { GetParam().command(e); });
    auto call = line.wait_call(GetParam().method);
    ASSERT_TRUE(call);
    EXPECT_EQ(CommandLine::request_text(*call), GetParam().request);
    // Streaming the expected log line makes a failed search print what was looked for.
    EXPECT_TRUE(line.log.contains(GetParam().log_line)) << GetParam().log_line;
}

// The set_attr row sends the 120-byte value whole but expects only its first 100 bytes in the log
// line. An empty get_attr account goes out as the own account "me". The invoke row drops the
// prefix, so the method "m.x" is called, and the caller's "line" member "zz" is replaced by the
// session's "L1". The bc_call args go out as one JSON string, with the fixed package added.
INSTANTIATE_TEST_SUITE_P(
    All, AttrRequests,
    ::testing::Values(
        Request{"set_attr", [](InterfaceLinkD& e) { e.user_set_attr("k", string(120, 'v')); }, "user_set_attr",
                R"({"line":"L1","name":"k","value":")" + string(120, 'v') + "\"}",
                "usr             user_set_attr name=\"k\" value=\"" + string(100, 'v') + "\""},
        Request{"get_attr_own", [](InterfaceLinkD& e) { e.user_get_attr("", "k"); }, "user_get_attr",
                R"({"account":"me","line":"L1","name":"k"})", "user_get_attr account=\"\" name=\"k\""},
        Request{"get_attr_all_other", [](InterfaceLinkD& e) { e.user_get_attr_all("bob"); }, "user_get_attr_all",
                R"({"account":"bob","line":"L1"})", "user_get_attr_all account=\"bob\""},
        Request{"status", [](InterfaceLinkD& e) { e.user_query_user_status("bob"); }, "user_query_user_status",
                R"({"account":"bob","line":"L1"})", "user_query_user_status account=\"bob\""},
        Request{"status_temp", [](InterfaceLinkD& e) { e.user_query_user_status_temp("a,b c"); },
                "user_query_user_status2", R"({"accounts":"a,b c","line":"L1"})",
                "user_query_user_status_temp accounts=\"a,b c\""},
        Request{"background", [](InterfaceLinkD& e) { e.user_set_background(true); }, "user_setfg",
                R"({"isfg":false,"line":"L1"})", "user_set_background is_background=1"},
        Request{"foreground", [](InterfaceLinkD& e) { e.user_set_background(false); }, "user_setfg",
                R"({"isfg":true,"line":"L1"})", "user_set_background is_background=0"},
        Request{"bc_call", [](InterfaceLinkD& e) { e.user_bc_call("fn", R"({"a": 1})", "b1"); }, "user_ext_call",
                R"({"args":"{\"a\": 1}","callid":"b1","func":"fn","line":"L1","package":"io.nuvra.media.bc"})",
                "user_bc_call func=\"fn\" accjson_argsount=\"{\"a\": 1}\" callID=b1"},
        Request{"invoke", [](InterfaceLinkD& e) { e.user_invoke("io.nuvra.signal.m.x", R"({"line":"zz","a":[1]})", "v1"); },
                "m.x", R"({"a":[1],"line":"L1"})", "call_api 0"}),
    [](const ::testing::TestParamInfo<Request>& info) { return string(info.param.label); });

// ------------------------------------------------------------ answers read as text

struct TextAnswer {
    // Label, used for printing and the test-case name.
    const char* label;
    string member;  // the answer member's JSON text; "" leaves it out
    string text;    // what the application is given
};

std::ostream& operator<<(std::ostream& os, const TextAnswer& t) { return os << t.label; }

class AnswerTexts : public AttrCommands, public ::testing::WithParamInterface<TextAnswer> {};

TEST_P(AnswerTexts, ReachTheApplicationAsText) {
    Json::Value answer(Json::objectValue);
    if (!GetParam().member.empty()) {
        // Wrapping the member in brackets lets any JSON text, scalars included, be parsed as an
        // array element and taken out.
        const Json::Value v = parsed("[" + GetParam().member + "]")[0];
        // The same value goes under every member name the five answers read, so one script serves
        // all methods.
        answer["value"] = answer["json"] = answer["status"] = answer["ret"] = v;
        // Whatever the answer says of the request, events report the request.
        answer["account"] = answer["accounts"] = answer["name"] = "eve";
    }
    // One scripted answer is shared by the five methods, so each parameter covers every command at
    // once.
    for (const char* method :
         {"user_get_attr", "user_get_attr_all", "user_query_user_status", "user_query_user_status2", "user_ext_call"})
        line.server.set_call_script(method, CallScript::ok(answer));
    // All five commands run in one callback and their events are expected in this order.
    line.run([](InterfaceLinkD& e) {
        e.user_get_attr("", "k");
        e.user_get_attr_all("bob");
        e.user_query_user_status("bob");
        e.user_query_user_status_temp("a,b");
        e.user_bc_call("f", "", "b1");
    });
    // Waits for every outstanding call to be answered before comparing events.
    ASSERT_TRUE(all_answered());
    const string& t = GetParam().text;
    // The empty get_attr account is reported as "me", and the temporary status query reports the
    // account list it was given.
    Events expected{"onUserAttrResult|me|k|" + t, "onUserAttrAllResult|bob|" + t, "onQueryUserStatusResult|bob|" + t,
                    "onQueryUserStatusResult|a,b|" + t};
    // With the member absent, the other commands still report empty text, while bc_call treats the
    // answer as wrong and fails with 1001.
    if (GetParam().member.empty()) {
        expected.push_back("onBCCall_result|wrong resp||b1");
        expected.push_back("onError|bc_call|1001|wrong resp");
    } else {
        expected.push_back("onBCCall_result||" + t + "|b1");
    }
    EXPECT_EQ(line.events(), expected);
}

// A null member reads as empty text. Objects and arrays come back reformatted without spaces. The
// largest 64-bit unsigned value keeps every digit rather than turning into a real.
INSTANTIATE_TEST_SUITE_P(All, AnswerTexts,
                         ::testing::Values(TextAnswer{"string", R"("on line")", "on line"},
                                           TextAnswer{"integer", "-12", "-12"},
                                           TextAnswer{"large", "18446744073709551615", "18446744073709551615"},
                                           TextAnswer{"real", "1.5", "1.5"},
                                           TextAnswer{"boolean", "true", "true"},
                                           TextAnswer{"null", "null", ""},
                                           TextAnswer{"object", R"({ "b" : [1, {"c":null}] })", R"({"b":[1,{"c":null}]})"},
                                           TextAnswer{"array", R"([ "x" , 2 ])", R"(["x",2])"},
                                           TextAnswer{"absent", "", ""}),
                         [](const ::testing::TestParamInfo<TextAnswer>& info) { return string(info.param.label); });

// ------------------------------------------------------------ failures

enum class Answer { FAILED, UNKNOWN, TIME_OUT };

// One scripted server failure for one command and the events it must cause.
struct Outcome {
    const char* label;
    Command command;
    string method;
    Answer answer;
    Events events;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) { return os << o.label; }

class AttrFailures : public AttrCommands, public ::testing::WithParamInterface<Outcome> {};

TEST_P(AttrFailures, ReportOnError) {
    const Outcome& o = GetParam();
    // FAILED answers with the reason "no", UNKNOWN with "lost", and TIME_OUT never answers.
    switch (o.answer) {
    case Answer::FAILED: line.server.set_call_script(o.method, CallScript::failed("no")); break;
    case Answer::UNKNOWN: line.server.set_call_script(o.method, CallScript::unknown("lost")); break;
    case Answer::TIME_OUT: line.server.set_call_script(o.method, CallScript::silent()); break;
    }
    // A silent server never replies, so run_and_time_out makes the call's time-out end it instead.
    if (o.answer == Answer::TIME_OUT) {
        line.run_and_time_out(o.command);
    } else {
        line.run(o.command);
    }
    // Waiting for the call to reach the server proves the failure came from the answer side, not
    // from a refusal before sending.
    ASSERT_TRUE(line.server.wait_for_call(o.method, CommandLine::kWaitMs));
    ASSERT_TRUE(all_answered());
    EXPECT_EQ(line.events(), o.events);
}

// FAILED maps to code 1001 with the server's reason; UNKNOWN and TIME_OUT map to 1002. Invoke
// reports through onInvokeRet only. A failure carries the reason and a result object, and a
// time-out carries null.
INSTANTIATE_TEST_SUITE_P(
    All, AttrFailures,
    ::testing::Values(
        Outcome{"set_attr_failed", [](InterfaceLinkD& e) { e.user_set_attr("k", "v"); }, "user_set_attr", Answer::FAILED,
                {"onError|set_attr|1001|no"}},
        Outcome{"get_attr_unknown", [](InterfaceLinkD& e) { e.user_get_attr("bob", "k"); }, "user_get_attr",
                Answer::UNKNOWN, {"onError|get_attr|1002|lost"}},
        Outcome{"get_attr_all_time_out", [](InterfaceLinkD& e) { e.user_get_attr_all(""); }, "user_get_attr_all",
                Answer::TIME_OUT, {"onError|get_attr_all|1002|time out"}},
        Outcome{"status_failed", [](InterfaceLinkD& e) { e.user_query_user_status("bob"); }, "user_query_user_status",
                Answer::FAILED, {"onError|query_user_status|1001|no"}},
        Outcome{"status_temp_unknown", [](InterfaceLinkD& e) { e.user_query_user_status_temp("a"); },
                "user_query_user_status2", Answer::UNKNOWN, {"onError|query_user_status|1002|lost"}},
        Outcome{"background_failed", [](InterfaceLinkD& e) { e.user_set_background(false); }, "user_setfg",
                Answer::FAILED, {"onError|set_background|1001|no"}},
        Outcome{"bc_call_failed", [](InterfaceLinkD& e) { e.user_bc_call("f", "", "b1"); }, "user_ext_call",
                Answer::FAILED, {"onBCCall_result|no||b1", "onError|bc_call|1001|no"}},
        Outcome{"bc_call_time_out", [](InterfaceLinkD& e) { e.user_bc_call("f", "", "b1"); }, "user_ext_call",
                Answer::TIME_OUT, {"onBCCall_result|time out||b1", "onError|bc_call|1002|time out"}},
        Outcome{"invoke_failed", [](InterfaceLinkD& e) { e.user_invoke("io.nuvra.signal.m", "{}", "v1"); }, "m",
                Answer::FAILED, {R"(onInvokeRet|v1|no|{"reason":"no","result":"failed"})"}},
        Outcome{"invoke_time_out", [](InterfaceLinkD& e) { e.user_invoke("io.nuvra.signal.m", "{}", "v1"); }, "m",
                Answer::TIME_OUT, {"onInvokeRet|v1|time out|null"}}),
    [](const ::testing::TestParamInfo<Outcome>& info) { return string(info.param.label); });

// ------------------------------------------------------------ invoke

struct Invoke {
    // Label, used for printing and the test-case name.
    const char* label;
    // Full name including the required prefix.
    string name;
    // Raw args text passed to invoke.
    string args;
    string event;  // "" when the call is sent
};

std::ostream& operator<<(std::ostream& os, const Invoke& i) { return os << i.label; }

class InvokeNames : public AttrCommands, public ::testing::WithParamInterface<Invoke> {};

TEST_P(InvokeNames, AreSentOnlyWithThePrefixAndAFieldSafeMethodAndObjectArguments) {
    // The counter snapshot separates a sent call, which uses exactly one id, from a refusal, which
    // uses none.
    const uint32_t ids = call_ids();
    line.run([&](InterfaceLinkD& e) { e.user_invoke(GetParam().name, GetParam().args, "v1"); });
    if (GetParam().event.empty()) {
        ASSERT_TRUE(all_answered());
        EXPECT_EQ(call_ids(), ids + 1);
        // A scripted-less answer still reports the result member "ok".
        EXPECT_EQ(line.events(), Events{R"(onInvokeRet|v1||{"result":"ok"})"});
    } else {
        EXPECT_EQ(call_ids(), ids);
        EXPECT_EQ(line.events(), Events{GetParam().event});
    }
}

// A name is accepted only with the whole prefix and its dot, even with an empty method after it.
// Blank, tab, NUL and DEL in the method are refused. Args must parse as a JSON object within the
// parser's depth limit; 3000 opening braces exceed it.
INSTANTIATE_TEST_SUITE_P(
    All, InvokeNames,
    ::testing::Values(Invoke{"method", "io.nuvra.signal.m", "{}", ""},
                      Invoke{"empty_method", "io.nuvra.signal.", "{}", ""},
                      Invoke{"no_prefix", "m", "{}", "onInvokeRet|v1|unsupported method name|"},
                      Invoke{"prefix_cut_short", "io.nuvra.signal", "{}", "onInvokeRet|v1|unsupported method name|"},
                      Invoke{"blank", "io.nuvra.signal.m 3", "{}", "onInvokeRet|v1|unsupported method name|"},
                      Invoke{"tab", "io.nuvra.signal.m\t", "{}", "onInvokeRet|v1|unsupported method name|"},
                      Invoke{"nul", string("io.nuvra.signal.m\0x", 19), "{}", "onInvokeRet|v1|unsupported method name|"},
                      Invoke{"delete", "io.nuvra.signal.m\x7f", "{}", "onInvokeRet|v1|unsupported method name|"},
                      Invoke{"args_empty", "io.nuvra.signal.m", "", "onInvokeRet|v1|args is not JSON|"},
                      Invoke{"args_array", "io.nuvra.signal.m", "[1]", "onInvokeRet|v1|args is not JSON|"},
                      Invoke{"args_broken", "io.nuvra.signal.m", "{\"a\"", "onInvokeRet|v1|args is not JSON|"},
                      Invoke{"args_too_deep", "io.nuvra.signal.m", string(3000, '{'), "onInvokeRet|v1|args is not JSON|"}),
    [](const ::testing::TestParamInfo<Invoke>& info) { return string(info.param.label); });

// While logged out and disconnected, invoke is not refused like the other commands. It waits in
// the main slot's queue until its time-out and reports through onInvokeRet, never onError.
TEST_F(AttrCommands, InvokeWhileLoggedOutWaitsInTheQueueAndTimesOut) {
    line.run_and_time_out([](InterfaceLinkD& e) {
        e.set_login_state(InterfaceLinkD::LOGIN_STATE_NOT_LOGIN);
        e.m_tcp_connected = false;
        e.user_invoke("io.nuvra.signal.m", "{}", "v1");
        // Exactly one queued call shows the invoke was queued rather than dropped.
        EXPECT_EQ(e.m_main_slot.calls.size(), 1u);
    });
    EXPECT_EQ(line.events(), Events{"onInvokeRet|v1|time out|null"});
    EXPECT_FALSE(line.log.contains("onError"));
}

// Every member of the server's answer is passed on, merged with result "ok" and written with
// sorted keys.
TEST_F(AttrCommands, InvokeReportsTheWholeAnswer) {
    line.server.set_call_script("m", CallScript::ok(parsed(R"({"z":{"a":1},"b":"x"})")));
    line.run([](InterfaceLinkD& e) { e.user_invoke("io.nuvra.signal.m", "{}", "v1"); });
    ASSERT_TRUE(all_answered());
    EXPECT_EQ(line.events(), Events{R"(onInvokeRet|v1||{"b":"x","result":"ok","z":{"a":1}})"});
}

// ------------------------------------------------------------ requests too long for one frame

// A kind of line and the longest call text, "call <method> <id> 0 <request>"
// counted with a 10-digit id, that one of its frames carries.
struct LineKind {
    // Label, used for printing and the test-case name.
    const char* label;
    uint32_t flag;  // "tcpflag"
    // Longest call text, in bytes, that one frame of this kind carries.
    size_t longest_text;
};

// What the compressor takes in one frame.
const LineKind kCompressedLine{"compressed", 1, 953134};
// What a frame of 2^24 - 1 bytes holds after its 4-byte header.
const LineKind kPlainLine{"plain", 0, 16777211};

// Printing the label names the case in gtest output.
std::ostream& operator<<(std::ostream& os, const LineKind& k) { return os << k.label; }

// Subtracts the fixed parts of "call <method> <id> 0 " from the frame's text limit. These are 5
// for "call ", the method, 1 space, 10 id digits and 3 for " 0 ". For user_set_attr (13 bytes) on
// a compressed line, that is 953134 - 32 = 953102 bytes of request.
size_t longest_request(const string& method, const LineKind& line) {
    return line.longest_text - (5 + method.size() + 1 + 10 + 3);
}

struct LongRequest {
    // Label, used for printing and the test-case name.
    const char* label;
    // Method name as it appears in the "call" line.
    string method;
    // The request as it goes out, split where the command's value goes.
    string before;
    // Request text after the value.
    string after;
    // Bytes of the value that go out escaped, as two ('"' as \").
    size_t quotes;
    // Issues the command with the raw value, before escaping.
    std::function<void(InterfaceLinkD&, const string& value)> command;
    // The failure event is head + reason + tail.
    string failure_head;
    // Event text after the reason.
    string failure_tail;
    // Events on success; empty for commands that report nothing when they succeed.
    Events success;
};

// Printing the label names the case in gtest output.
std::ostream& operator<<(std::ostream& os, const LongRequest& r) { return os << r.label; }

// The value as a JSON string's contents: it holds only quotes and 'x'.
string quoted(const string& value) {
    // The extra 1000 bytes cover the most quotes any row escapes, so the string does not grow
    // while being built.
    string out;
    out.reserve(value.size() + 1000);
    // Only '"' needs escaping here because values contain nothing but quotes and 'x'.
    for (char ch : value) {
        if (ch == '"') out.push_back('\\');
        out.push_back(ch);
    }
    return out;
}

// The value that makes the request `size` bytes long.
string long_value(const LongRequest& r, size_t size) {
    // Bytes left for the value's written form. For set_attr, the 33-byte head and 2-byte tail
    // leave size - 35. Each quote takes two of those bytes once escaped, so the raw value is
    // shorter than the written one by the count of quotes.
    const size_t text = size - r.before.size() - r.after.size();
    return string(r.quotes, '"') + string(text - 2 * r.quotes, 'x');
}

// The failure of a request of `size` bytes on a line of that kind.
Events long_request_failure(const LongRequest& r, size_t size, const LineKind& line) {
    // The reason names the request's size and the limit for that method on that kind of line.
    return {r.failure_head + "request too long : " + std::to_string(size) + " bytes, at most " +
            std::to_string(longest_request(r.method, line)) + r.failure_tail};
}

// Up to 16 MB cross the line and are parsed on both sides: slow under the
// sanitizers and a loaded machine.
constexpr int kLongWaitMs = 30000;

// The "next" invoke answers with result "ok" and no other members.
const char* const kNextCallEvent = R"(onInvokeRet|v2||{"result":"ok"})";

// The line is logged in again after a test took it down; the queue moves.
void bring_line_back(CommandLine& line) {
    // Restoring the logged-in state and the connection does not by itself send the queue; do_call
    // makes the main slot go through its waiting calls.
    line.run([](InterfaceLinkD& e) {
        e.set_login_state(InterfaceLinkD::LOGIN_STATE_LOGINED);
        e.m_tcp_connected = true;
        e.m_main_slot.do_call();
    });
}

// The long request of `size` bytes failed for a line of that kind, nothing
// of it went out, and the call made after it was answered.
void expect_refused_then_next(const CommandLine& line, const LongRequest& c, size_t size, const LineKind& kind) {
    // The refused request's failure comes first, then the answer to the call made after it.
    Events expected = long_request_failure(c, size, kind);
    expected.push_back(kNextCallEvent);
    EXPECT_EQ(line.events(), expected);
    // No "call <method> " text reached the server, so no part of the long request was sent.
    EXPECT_EQ(line.server.count("call " + c.method + " "), 0u);
    // No send error was logged, so the refusal was not a failed write.
    EXPECT_FALSE(line.log.contains(" send error : "));
}

// Only the invoke row has a success event; the set-attribute commands report nothing on success.
// The invoke row's tail carries "line" after "a" because the request's keys go out sorted.
const LongRequest kLongRequests[] = {
    {"invoke", "echo", R"({"a":")", R"(","line":"L1"})", 0,
     [](InterfaceLinkD& e, const string& v) { e.user_invoke("io.nuvra.signal.echo", R"({"a":")" + quoted(v) + "\"}", "v1"); },
     "onInvokeRet|v1|", "|null", {R"(onInvokeRet|v1||{"result":"ok"})"}},
    {"set_attr", "user_set_attr", R"({"line":"L1","name":"k","value":")", R"("})", 0,
     [](InterfaceLinkD& e, const string& v) { e.user_set_attr("k", v); }, "onError|set_attr|1001|", "", {}},
    // The limit holds for the request as written, escapes included.
    {"set_attr_escaped", "user_set_attr", R"({"line":"L1","name":"k","value":")", R"("})", 1000,
     [](InterfaceLinkD& e, const string& v) { e.user_set_attr("k", v); }, "onError|set_attr|1001|", "", {}},
    {"channel_set_attr", "channel_set_attr", R"({"channel":"c","line":"L1","name":"k","value":")", R"("})", 0,
     [](InterfaceLinkD& e, const string& v) { e.user_channel_set_attr("c", "k", v); },
     "onError|channel_set_attr|1001|", "", {}},
};

// Command tests on a logged-in line of one kind.
class OnLineKind : public AttrCommands {
protected:
    // The kind is fixed at construction because parameterized subclasses read it from GetParam
    // before SetUp.
    explicit OnLineKind(const LineKind& kind) : kind(kind) {}
    void SetUp() override {
        // The flag hook is registered before the base SetUp runs, so it is in place for whatever
        // that SetUp does with the engine.
        on_engine([flag = kind.flag](InterfaceLinkD& e) { e.m_tcp_conn_flag = flag; });
        AttrCommands::SetUp();
    }

    // The line kind used both to set the engine's flag and to compute the expected limit.
    const LineKind kind;
};

// A request's size: at the limit of one kind of line, or one byte past it.
struct LimitPoint {
    // Label, used for printing and the test-case name.
    const char* label;
    LineKind line;   // the line the call goes on
    LineKind limit;  // the kind whose limit the size is taken at
    size_t past;     // 0 or 1
};

// Printing the label names the case in gtest output.
std::ostream& operator<<(std::ostream& os, const LimitPoint& p) { return os << p.label; }

// Each point sets the line the call travels on and the limit the size is taken at. The plain-line
// point one byte past the compressed limit must still be sent whole.
const LimitPoint kLimitPoints[] = {
    {"at_limit_compressed", kCompressedLine, kCompressedLine, 0},
    {"past_limit_compressed", kCompressedLine, kCompressedLine, 1},
    // About 1 MB: a plain line carries what a compressed one cannot.
    {"past_compressed_limit_plain", kPlainLine, kCompressedLine, 1},
    {"at_limit_plain", kPlainLine, kPlainLine, 0},
    {"past_limit_plain", kPlainLine, kPlainLine, 1},
};

using LongRequestCase = std::tuple<LongRequest, LimitPoint>;

// Each row pairs a long request with a limit point; the point's line kind configures the fixture.
class LongRequests : public OnLineKind, public ::testing::WithParamInterface<LongRequestCase> {
protected:
    // GetParam is usable in the constructor, so the line kind is known before SetUp sets the flag.
    LongRequests() : OnLineKind(std::get<1>(GetParam()).line) {}
};

// Past the limit the call fails before any time-out could end it (the
// clock is never moved), and nothing of it reaches the server.
TEST_P(LongRequests, GoOutUpToTheLimitAndFailAtOnceNamingTheirSizePastIt) {
    const LongRequest& c = std::get<0>(GetParam());
    const LimitPoint& point = std::get<1>(GetParam());
    // Size is taken at the point's limit, while fits is judged against the line actually used. For
    // set_attr on a plain line one byte past the compressed limit, 953103 is no more than
    // 16777179, so it is sent.
    const size_t size = longest_request(c.method, point.limit) + point.past;
    const bool fits = size <= longest_request(c.method, kind);
    const string value = long_value(c, size);
    line.run([&](InterfaceLinkD& e) { c.command(e, value); });

    Events expected = c.success;
    if (!fits) {
        expected = long_request_failure(c, size, kind);
        // A refusal produces its event without any time-out, so waiting for one event is enough.
        ASSERT_TRUE(line.wait_events(1));
    } else {
        auto call = line.server.wait_for_call(c.method, kLongWaitMs);
        ASSERT_TRUE(call);
        // The frame's flags are expected to be 0x80 combined with the line's tcpflag.
        EXPECT_EQ(call->frame.flags, 0x80 | kind.flag);
        // The server must get the request with the value escaped, byte for byte.
        EXPECT_EQ(CommandLine::request_text(*call), c.before + quoted(value) + c.after);
        ASSERT_TRUE(all_answered(kLongWaitMs));
    }
    EXPECT_EQ(line.events(), expected);

    // A short call after the long one shows the line still carries traffic, whether the long one
    // was sent or refused.
    line.run([](InterfaceLinkD& e) { e.user_invoke("io.nuvra.signal.next", "{}", "v2"); });
    ASSERT_TRUE(all_answered());
    expected.push_back(kNextCallEvent);
    EXPECT_EQ(line.events(), expected) << "the line goes on";
    // The long request's method reaches the server once when it fits and never when it was
    // refused.
    EXPECT_EQ(line.server.count("call " + c.method + " "), fits ? 1u : 0u);
    EXPECT_FALSE(line.log.contains(" send error : "));
}

// Combining four requests with five limit points gives twenty cases, each named request_point.
INSTANTIATE_TEST_SUITE_P(All, LongRequests,
                         ::testing::Combine(::testing::ValuesIn(kLongRequests), ::testing::ValuesIn(kLimitPoints)),
                         [](const ::testing::TestParamInfo<LongRequestCase>& info) {
                             return string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
                         });

using KindCase = std::tuple<LongRequest, LineKind>;

// Each row pairs a long request with a line kind that configures the fixture.
class LongRequestsWhileReconnecting : public OnLineKind, public ::testing::WithParamInterface<KindCase> {
protected:
    // The line kind comes from GetParam at construction so it is set before SetUp.
    LongRequestsWhileReconnecting() : OnLineKind(std::get<1>(GetParam())) {}
};

// Judged when made, by the kind of line the session's "tcpflag" gives, not
// when the line is back: waiting would end it only by its time-out. The
// call made after it waits for the line as usual.
TEST_P(LongRequestsWhileReconnecting, FailAtOnce) {
    const LongRequest& c = std::get<0>(GetParam());
    // One byte past the limit of the line kind in use, so the request must be refused.
    const size_t size = longest_request(c.method, kind) + 1;
    const string value = long_value(c, size);
    line.run([&](InterfaceLinkD& e) {
        // Reconnecting with the connection down keeps both calls from going out at once.
        e.set_login_state(InterfaceLinkD::LOGIN_STATE_RECONNECTING);
        e.m_tcp_connected = false;
        c.command(e, value);
        e.user_invoke("io.nuvra.signal.next", "{}", "v2");
    });
    // The refusal arrives before the line is back, which shows it was decided when the call was
    // made.
    ASSERT_TRUE(line.wait_events(1));
    EXPECT_EQ(line.events(), long_request_failure(c, size, kind));

    // Only the next invoke is still queued; it goes out once the line returns.
    bring_line_back(line);
    ASSERT_TRUE(all_answered());
    expect_refused_then_next(line, c, size, kind);
}

// Combining four requests with both line kinds gives eight cases.
INSTANTIATE_TEST_SUITE_P(All, LongRequestsWhileReconnecting,
                         ::testing::Combine(::testing::ValuesIn(kLongRequests),
                                            ::testing::Values(kCompressedLine, kPlainLine)),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                             return string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
                         });

class LongRequestTurns : public OnLineKind, public ::testing::WithParamInterface<LineKind> {
protected:
    // The line kind comes from GetParam at construction so it is set before SetUp.
    LongRequestTurns() : OnLineKind(GetParam()) {}
};

// Made while the login has no line id yet, the request fits; the line id
// it carries once the line is up takes it past the limit.
TEST_P(LongRequestTurns, TakenPastTheLimitByItsLineIdFailsWhenItsTurnComes) {
    // The second table row is used for this check.
    const LongRequest& c = kLongRequests[1];  // set_attr
    // Its longest with the line id "L1", 2 bytes shorter with "", 1 byte
    // past the limit with "L1X".
    const string value = long_value(c, longest_request(c.method, kind));
    line.run([&](InterfaceLinkD& e) {
        e.set_login_state(InterfaceLinkD::LOGIN_STATE_LOGINING);
        // A login well inside its retry window.
        e.m_retry_max_time = 30000;
        e.m_retry_time_start = mynet::mono_time_ms();
        // With the line id empty, the request is 2 bytes under the limit when it is made, so it is
        // accepted and queued.
        e.set_line("");
        e.m_tcp_connected = false;
        c.command(e, value);
        e.user_invoke("io.nuvra.signal.next", "{}", "v2");
    });
    line.run([](InterfaceLinkD& e) {
        // Both calls are still queued: the long request was not refused when it was made.
        EXPECT_EQ(e.m_main_slot.calls.size(), 2u);
        e.set_login_state(InterfaceLinkD::LOGIN_STATE_LOGINED);
        // The longer line id "L1X" is set just before the queue moves, pushing the queued request
        // one byte past the limit.
        e.set_line("L1X");
        e.m_tcp_connected = true;
        e.m_main_slot.do_call();
    });
    ASSERT_TRUE(all_answered());
    // The expected size is one past the limit, which is the request as written with "L1X".
    expect_refused_then_next(line, c, longest_request(c.method, kind) + 1, kind);
}

INSTANTIATE_TEST_SUITE_P(All, LongRequestTurns, ::testing::Values(kCompressedLine, kPlainLine),
                         [](const ::testing::TestParamInfo<LineKind>& info) { return string(info.param.label); });

// The session's lines were plain; while it reconnects, "tcpflag" 1 makes
// the next line compressed. A request made before fits a plain line and
// waits; the compressed line it meets cannot carry it.
TEST_F(AttrCommands, RequestQueuedForAPlainLineFailsWhenItsTurnComesOnACompressedOne) {
    // The second table row is used for this check.
    const LongRequest& c = kLongRequests[1];  // set_attr
    const size_t size = longest_request(c.method, kCompressedLine) + 1;
    const string value = long_value(c, size);
    line.run([&](InterfaceLinkD& e) {
        e.set_login_state(InterfaceLinkD::LOGIN_STATE_RECONNECTING);
        e.m_tcp_connected = false;
        // With tcpflag 0 the request is judged against the plain limit, which it fits, so it is
        // queued instead of refused.
        e.user_dbg("tcpflag", "0");
        c.command(e, value);
        e.user_invoke("io.nuvra.signal.next", "{}", "v2");
        // Both calls are queued before the flag changes.
        EXPECT_EQ(e.m_main_slot.calls.size(), 2u);
        // Switching tcpflag to 1 while still reconnecting makes the coming line compressed.
        e.user_dbg("tcpflag", "1");
    });
    // The fixture's line is compressed: it comes back.
    bring_line_back(line);
    ASSERT_TRUE(all_answered());
    // The failure names the compressed limit, the one in force when its turn came.
    expect_refused_then_next(line, c, size, kCompressedLine);
}

class OnPlainLine : public OnLineKind {
protected:
    // Fixes the fixture to a plain line.
    OnPlainLine() : OnLineKind(kPlainLine) {}
};

// "tcpflag" 1 set during a session on a plain line applies from the next
// line on: a request made meanwhile goes out on the plain one.
TEST_F(OnPlainLine, RequestGoesOutOnItsLineWhateverTheNextLineWillBe) {
    // The first table row is used for this check.
    const LongRequest& c = kLongRequests[0];  // invoke
    // One byte past the compressed limit, which a plain line still carries.
    const size_t size = longest_request(c.method, kCompressedLine) + 1;
    const string value = long_value(c, size);
    line.run([&](InterfaceLinkD& e) {
        // The flag is changed mid-session; the request below must still use the current plain
        // line.
        e.user_dbg("tcpflag", "1");
        c.command(e, value);
    });
    auto call = line.wait_call(c.method);
    ASSERT_TRUE(call);
    // The flags carry no compressed bit, so the request went out on the plain line.
    EXPECT_EQ(call->frame.flags, 0x80);
    // The invoke row escapes no quotes, so the raw value equals its written form.
    EXPECT_EQ(CommandLine::request_text(*call), c.before + value + c.after);
    ASSERT_TRUE(all_answered());
    EXPECT_EQ(line.events(), c.success);
}

// ------------------------------------------------------------ session controls and getters

TEST_F(AttrCommands, PingSendsAPingOnlyOnALoggedInLine) {
    // Counting frames already received lets the search for the ping skip earlier frames.
    const size_t frames = line.server.received().size();
    line.run([](InterfaceLinkD& e) { e.user_ping(); });
    // A ping appears as a frame whose text starts with "line_ping:".
    EXPECT_TRUE(line.server.wait_for("line_ping:", CommandLine::kWaitMs, nuvra_test::Match::PREFIX, frames));
    EXPECT_TRUE(line.log.contains("usr             1.3.3.1_c2fb16d user_ping"));
    line.run([](InterfaceLinkD& e) {
        e.m_tcp_connected = false;
        // The ping counter is compared across the call to show no ping was made while
        // disconnected.
        const uint32_t pings = e.m_conn_info->ping_i;
        e.user_ping();
        EXPECT_EQ(e.m_conn_info->ping_i, pings);
        // The connection flag is restored so the fixture's teardown finds the line as it was.
        e.m_tcp_connected = true;
    });
    // Pings produce no application events either way.
    EXPECT_TRUE(line.events().empty());
}

// Turning the network on only sets the flag and leaves the line open. Turning it off clears the
// flag, and the server then sees its latest connection closed.
TEST_F(AttrCommands, NetworkOffClosesTheLineAndOnChangesNothing) {
    line.run([](InterfaceLinkD& e) {
        e.user_setNetworkStatus(true);
        EXPECT_TRUE(e.m_network_enable);
    });
    EXPECT_FALSE(line.line.closed());
    line.run([](InterfaceLinkD& e) {
        e.user_setNetworkStatus(false);
        EXPECT_FALSE(e.m_network_enable);
    });
    EXPECT_TRUE(line.server.wait_for_close(nuvra_test::kLastConn, CommandLine::kWaitMs));
    EXPECT_TRUE(line.log.contains("user_setNetworkStatus isvalid=0"));
}

// The debug key forwards its value as the accounts text of the temporary status query, and the
// answer's status text reaches the application unchanged.
TEST_F(AttrCommands, TheStatusDebugKeyQueriesTheAccountsAsOneText) {
    line.server.set_call_script("user_query_user_status2", CallScript::ok(parsed(R"({"status":"1,0"})")));
    line.run([](InterfaceLinkD& e) { e.user_dbg("query_user_status", "a,b"); });
    auto call = line.wait_call("user_query_user_status2");
    ASSERT_TRUE(call);
    // The comma-separated accounts go out as one string, not split.
    EXPECT_EQ(CommandLine::request_text(*call), R"({"accounts":"a,b","line":"L1"})");
    ASSERT_TRUE(all_answered());
    EXPECT_EQ(line.events(), Events{"onQueryUserStatusResult|a,b|1,0"});
}

// The online check follows the login state; changing the state to reconnecting and clearing the
// line makes it report offline.
TEST_F(AttrCommands, GettersReadTheEngine) {
    line.run([](InterfaceLinkD& e) {
        EXPECT_TRUE(e.user_isonline());
        EXPECT_EQ(e.user_getStatus(), InterfaceLinkD::LOGIN_STATE_LOGINED);
        EXPECT_EQ(e.getSdkVersion(), 1010303001);
        e.set_line("");
        e.set_login_state(InterfaceLinkD::LOGIN_STATE_RECONNECTING);
        EXPECT_FALSE(e.user_isonline());
        // The status getter is expected to return the state as its numeric value.
        EXPECT_EQ(e.user_getStatus(), 3);
    });
}

}  // namespace
