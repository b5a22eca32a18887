// Drives the local service program at the wire level with a client written
// here on POSIX sockets, zlib and jsoncpp, so neither the library nor the
// service's own frame code takes part on this side.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "peers/line_server.h"
#include "peers/udp_peer_util.h"
#include "support/local_service_process.h"
#include "support/own_address.h"
#include "support/resident_memory.h"
#include "support/service_fixture.h"
#include "support/wire_client.h"

using nuvra_test::LocalServiceProcess;

namespace {

using nuvra_test::Frame;
using nuvra_test::kFrameTextMax;
using nuvra_test::LocalService;
using nuvra_test::obj;
using nuvra_test::parse_any;
using nuvra_test::pushed_message;
using nuvra_test::WireClient;

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// How long an answer or a log line may take before a test calls the service
// hung: a minute, far past what a sanitizer build on a busy machine needs.
constexpr int kHangGuardMs = 60000;

TEST(LocalServiceProgram, RefusesEveryAddressButLoopback) {
    for (const char* address : {"0.0.0.0", "10.1.2.3", "192.168.0.1", "::", "localhost", "128.0.0.1", "bogus"}) {
        LocalServiceProcess service({"--address", address});
        EXPECT_EQ(service.wait_exit(), 2) << address;
        EXPECT_NE(service.error_output().find("refusing to serve on"), std::string::npos) << address;
        EXPECT_TRUE(service.output().empty()) << address;
    }
}

TEST(LocalServiceProgram, RefusesUnusableOptions) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--line-port", "70000"}, {"--discovery-ports", "9"}, {"--login-config", "[1]"}, {"--what"}, {"--address"}}) {
        LocalServiceProcess service(args);
        EXPECT_EQ(service.wait_exit(), 2) << args[0];
        EXPECT_NE(service.error_output().find("usage:"), std::string::npos) << args[0];
    }
}

TEST(LocalServiceProgram, StopsCleanlyOnSigintAndSigterm) {
    for (int sig : {SIGINT, SIGTERM}) {
        LocalServiceProcess service({"--address", nuvra_test::own_loopback_ip(1), "--line-port", "0"});
        ASSERT_TRUE(service.wait_ready()) << service.error_output();
        WireClient c(nuvra_test::own_loopback_ip(1), service.line_port());
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(service.stop(sig), 0) << sig;
        auto lines = service.output();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("stopped"), std::string::npos);
    }
}

TEST(LocalServiceProgram, ReportsAPortInUse) {
    LocalServiceProcess first({"--address", nuvra_test::own_loopback_ip(2), "--line-port", "0"});
    ASSERT_TRUE(first.wait_ready());
    LocalServiceProcess second({"--address", nuvra_test::own_loopback_ip(2), "--line-port", "0"});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.error_output().find("cannot bind udp " + nuvra_test::own_loopback_ip(2) + ":8180"), std::string::npos)
        << second.error_output();
}

TEST_F(LocalService, DiscoveryAnswersOnBothPortsWithTheLineServer) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(3)));
    std::string request = nuvra_test::deflate_text("getaddr {\"appid\":\"app\"}");
    for (uint16_t port : {8180, 8181}) {
        std::string answer = exchange_udp(port, request);
        ASSERT_EQ(answer.compare(0, 3, "ok "), 0) << answer;
        Json::Value body = nuvra_test::parse_json_object(answer.substr(3));
        ASSERT_TRUE(body["tcp"].isArray());
        ASSERT_EQ(body["tcp"].size(), 1u);
        EXPECT_EQ(body["tcp"][0][0].asString(), nuvra_test::own_loopback_ip(3));
        EXPECT_EQ(body["tcp"][0][1].asUInt(), service_->line_port());
        EXPECT_TRUE(body["http"].isArray());
    }
    EXPECT_EQ(exchange_udp(8180, "not zlib"), "bad request");
    EXPECT_EQ(exchange_udp(8181, nuvra_test::deflate_text("getaddr [")), "bad request");
    EXPECT_EQ(service_->count_output("getaddr appid=app -> " + nuvra_test::own_loopback_ip(3) + ":", 2), 2u);
    EXPECT_EQ(service_->count_output("refused: ", 2), 2u);
}

TEST_F(LocalService, TelemetryIsAcknowledgedBySeq) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(4)));
    std::string report = nuvra_test::deflate_text(R"({"cmd":"end","seq":41,"type":"login","result":"success"})");
    EXPECT_EQ(exchange_udp(8000, report), R"({"seq":41})");
    // A comment in a report stays out of its acknowledgement.
    EXPECT_EQ(exchange_udp(8000, nuvra_test::deflate_text("{\"seq\":42 // last\n}")), R"({"seq":42})");
    EXPECT_EQ(exchange_udp(8000, nuvra_test::deflate_text(R"({"seq":"41"})"), 300), "");
    EXPECT_EQ(exchange_udp(8000, "garbage", 300), "");
    EXPECT_EQ(service_->count_output("report seq=41 type=login cmd=end result=success", 1), 1u);
    EXPECT_EQ(service_->count_output("dropped: no report seq", 1), 1u);
    EXPECT_EQ(service_->count_output("dropped: not a zlib stream", 1), 1u);
}

// Port 0 takes any free port for the collector, as for the line server,
// and the ready line names it.
TEST_F(LocalService, TelemetryPortZeroTakesAFreePortNamedInTheReadyLine) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(183), {"--telemetry-port", "0"}));
    const std::string named = " telemetry=" + ip_ + ":";
    uint16_t port = 0;
    for (const std::string& out : service_->output()) {
        size_t at = out.find(named);
        if (at != std::string::npos) port = static_cast<uint16_t>(std::stoi(out.substr(at + named.size())));
    }
    ASSERT_NE(port, 0);
    EXPECT_NE(port, 8000);
    EXPECT_EQ(exchange_udp(port, nuvra_test::deflate_text(R"({"cmd":"end","seq":7,"type":"login"})")),
              R"({"seq":7})");
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

TEST_F(LocalService, LoginPingAndCompressionFollowTheClient) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(5)));
    auto c = client();
    ASSERT_TRUE(c->connected());
    c->send_text("login {\"account\":\"alice\",\"uid\":7,\"vid\":\"app\"}");
    auto f = c->read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->flags & 1, 0) << "a login answer is plain";
    ASSERT_EQ(f->text.compare(0, 15, "login_res ok 0 "), 0) << f->text;
    Json::Value body = nuvra_test::parse_json_object(f->text.substr(15));
    EXPECT_EQ(body["uid"].asUInt(), 7u);
    EXPECT_FALSE(body["line"].asString().empty());

    c->set_compress(true);
    c->send_text("line_ping:1");
    f = c->read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->flags, 0x01);
    EXPECT_EQ(f->text, "line_pong:1");

    c->set_compress(false);
    c->send_text("line_ping:2");
    f = c->read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->flags, 0x80) << "plain, yet never the flags byte 0";
    EXPECT_EQ(f->text, "line_pong:2");

    // A client without uid gets one, the same at its next login.
    auto d = client();
    uint32_t uid = d->login("bob")["uid"].asUInt();
    EXPECT_GE(uid, 1000u);
    auto e = client();
    EXPECT_EQ(e->login("bob")["uid"].asUInt(), uid);
    EXPECT_NE(e->line(), d->line());
}

TEST_F(LocalService, LoginAnswerCarriesTheConfiguredKeys) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(6), {"--login-config", R"({"config_ping_time":20000,"config_msg_set":1})"}));
    auto c = client();
    Json::Value body = c->login("alice");
    EXPECT_EQ(body["config_ping_time"].asUInt(), 20000u);
    EXPECT_EQ(body["config_msg_set"].asUInt(), 1u);
}

struct RefusedLogin {
    const char* name;
    std::string text;
    std::string reason;
};

TEST_F(LocalService, RefusesUnusableLogins) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(7)));
    for (const auto& rc : std::vector<RefusedLogin>{
             {"no account", R"(login {"uid":1})", "wrong account"},
             {"blank in account", R"(login {"account":"a b"})", "wrong account"},
             {"not JSON", "login {", "wrong request"},
         }) {
        auto c = client();
        c->send_text(rc.text);
        auto answer = c->wait_text("login_res");
        ASSERT_TRUE(answer) << rc.name;
        ASSERT_EQ(answer->compare(0, 17, "login_res failed "), 0) << *answer;
        EXPECT_EQ(nuvra_test::parse_json_object(answer->substr(17))["reason"].asString().compare(0, rc.reason.size(),
                                                                                                rc.reason),
                  0)
            << rc.name << ": " << *answer;
    }
}

TEST_F(LocalService, ChannelsListMembersPushChangesAndCarryMessages) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(8)));
    auto a = client();
    auto b = client();
    uint32_t uid_a = a->login("alice", 7)["uid"].asUInt();
    uint32_t uid_b = b->login("bob", 8)["uid"].asUInt();

    Json::Value joined = a->call("channel_join", obj({{"name", "room"}}));
    EXPECT_EQ(joined["result"].asString(), "ok");
    EXPECT_FALSE(joined["cid"].asString().empty());
    ASSERT_EQ(joined["list"].size(), 1u);
    ASSERT_TRUE(a->call("channel_set_attr", obj({{"channel", "room"}, {"name", "topic"}, {"value", "x y"}}))["result"] ==
                "ok");
    auto own_update = a->wait_text("notify channel ");
    ASSERT_TRUE(own_update);
    EXPECT_NE(own_update->find(R"("type":"update")"), std::string::npos) << *own_update;

    joined = b->call("channel_join", obj({{"name", "room"}}));
    ASSERT_EQ(joined["list"].size(), 2u);
    EXPECT_EQ(joined["list"][0][0].asString(), "alice");
    EXPECT_EQ(joined["list"][0][1].asUInt(), uid_a);
    EXPECT_EQ(joined["list"][1][0].asString(), "bob");
    EXPECT_EQ(joined["attrs"]["topic"].asString(), "x y");
    auto user_join = a->wait_text("notify channel ");
    ASSERT_TRUE(user_join);
    std::string prefix = "notify channel msg bob " + std::to_string(uid_b) + " ";
    std::string suffix = " channel_user_join {\"account\":\"bob\",\"uid\":" + std::to_string(uid_b) + "}";
    EXPECT_EQ(user_join->compare(0, prefix.size(), prefix), 0) << *user_join;
    EXPECT_EQ(user_join->substr(user_join->size() - suffix.size()), suffix);

    EXPECT_EQ(a->call("channel_query_num", obj({{"name", "room"}}))["num"].asInt(), 2);
    EXPECT_EQ(a->call("channel_query_user_isin", obj({{"name", "room"}, {"account", "bob"}}))["isin"].asInt(), 1);
    EXPECT_EQ(a->call("channel_query_user_isin", obj({{"name", "room"}, {"account", "carol"}}))["isin"].asInt(), 0);

    // Channel messages reach the other members with a growing id, not the sender.
    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(a->call("channel_sendmsg", obj({{"name", "room"}, {"msg", "hi " + std::to_string(i)}}))["result"], "ok");
        auto pushed = b->wait_text("notify channel2 ");
        ASSERT_TRUE(pushed);
        EXPECT_EQ(pushed->compare(0, 18, "notify channel2 " + std::to_string(i) + " "), 0) << *pushed;
        EXPECT_NE(pushed->find(" channel_msg 0 {\"account\":\"alice\",\"channel\":\"room\",\"msg\":\"hi " +
                               std::to_string(i) + "\",\"uid\":7}"),
                  std::string::npos)
            << *pushed;
    }
    EXPECT_FALSE(a->wait_text("notify channel2 ", 200));

    EXPECT_EQ(b->call("channel_sendmsg", obj({{"name", "elsewhere"}, {"msg", "x"}}))["reason"].asString(),
              "not in channel");
    ASSERT_EQ(b->call("channel_leave", obj({{"name", "room"}}))["result"], "ok");
    auto user_leave = a->wait_text("notify channel ");
    ASSERT_TRUE(user_leave);
    EXPECT_NE(user_leave->find(" channel_user_leave {\"account\":\"bob\""), std::string::npos) << *user_leave;
    EXPECT_EQ(a->call("channel_query_num", obj({{"name", "room"}}))["num"].asInt(), 1);
}

TEST_F(LocalService, InstantMessagesArePushedAndPolledInVersionMode) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(9)));
    auto a = logged_in("alice", 7);
    auto b = logged_in("bob", 8);
    for (const char* text : {"hello bob", "second"}) {
        Json::Value sent = a->call("user_sendmsg", obj({{"peer", "bob"}, {"t", "instant"}, {"content", text}}));
        EXPECT_EQ(sent["result"].asString(), "ok");
        EXPECT_FALSE(sent["msgid"].asString().empty());
    }
    auto first = b->wait_text("notify recvmsg ");
    ASSERT_TRUE(first);
    Json::Value note = parse_any(first->substr(15));
    ASSERT_TRUE(note.isArray());
    EXPECT_EQ(note[0].asUInt(), 1u);
    std::string text = note[1].asString();
    EXPECT_EQ(text.compare(0, 12, "msg alice 7 "), 0) << text;
    EXPECT_EQ(text.substr(text.size() - 18), " instant hello bob");
    ASSERT_TRUE(b->wait_text("notify recvmsg [2,"));

    Json::Value polled = b->call("user_getmsg", obj({{"ver_clear", 0}, {"max", 30}}));
    ASSERT_EQ(polled["msgs"].size(), 2u);
    EXPECT_EQ(polled["msgs"][1][0].asUInt(), 2u);
    EXPECT_EQ(polled["ver_clear"].asUInt(), 0u);
    polled = b->call("user_getmsg", obj({{"ver_clear", 1}, {"max", 30}}));
    ASSERT_EQ(polled["msgs"].size(), 1u);
    EXPECT_EQ(pushed_message("notify recvmsg " + nuvra_test::json_text(polled["msgs"][0])).substr(0, 12),
              "msg alice 7 ");
    EXPECT_EQ(b->call("user_getmsg", obj({{"ver_clear", 2}, {"max", 30}}))["msgs"].size(), 0u);

    // A message to an account without a session waits for its next login.
    a->call("user_sendmsg", obj({{"peer", "carol"}, {"t", "instant"}, {"content", "later"}}));
    auto c = client();
    c->login("carol");
    polled = c->call("user_getmsg", obj({{"ver_clear", 0}, {"max", 30}}));
    ASSERT_EQ(polled["msgs"].size(), 1u);
    EXPECT_NE(polled["msgs"][0][1].asString().find(" instant later"), std::string::npos);
}

TEST_F(LocalService, MessageIdModePushesV3TextsAndClearsThemByPoll) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(10), {"--login-config", R"({"config_msg_set":1})"}));
    auto a = logged_in("alice", 7);
    auto b = logged_in("bob", 8);
    a->call("user_sendmsg", obj({{"peer", "bob"}, {"t", "instant"}, {"content", "one two"}}));
    auto pushed = b->wait_text("notify recvmsg_by_msgid ");
    ASSERT_TRUE(pushed);
    std::string text = pushed->substr(24);
    ASSERT_EQ(text.compare(0, 7, "msg-v3 "), 0) << text;
    std::string msgid = text.substr(7, text.find(' ', 7) - 7);
    EXPECT_EQ(text.substr(text.size() - 18), " instant 0 one two");

    Json::Value polled = b->call("user_getmsg2", obj({{"clear_msgs", Json::Value()}, {"max", 30}}));
    ASSERT_EQ(polled["msgs"].size(), 1u);
    EXPECT_EQ(polled["msgs"][0].asString(), text);
    Json::Value clear(Json::arrayValue);
    clear.append(msgid);
    EXPECT_EQ(b->call("user_getmsg2", obj({{"clear_msgs", clear}, {"max", 30}}))["msgs"].size(), 0u);
}

TEST_F(LocalService, InvitationsAreRelayedToTheInvitee) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(11)));
    auto a = logged_in("alice", 7);
    auto b = logged_in("bob", 8);
    struct Step {
        WireClient* from;
        WireClient* to;
        std::string method;
        std::string peer_key;
        std::string peer;
        std::string type;
    };
    for (const Step& s : std::vector<Step>{
             {a.get(), b.get(), "voip_invite", "peer", "bob", "voip_invite"},
             {b.get(), a.get(), "voip_invite_ack", "peer", "alice", "voip_invite_ack"},
             {b.get(), a.get(), "voip_invite_accept", "peer", "alice", "voip_invite_accept"},
             {a.get(), b.get(), "voip_invite_msg", "peer", "bob", "voip_invite_msg"},
             {b.get(), a.get(), "voip_invite_refuse", "peer", "alice", "voip_invite_refuse"},
             {a.get(), b.get(), "call_bye", "destNum", "bob", "voip_invite_bye"},
         }) {
        Json::Value req = obj({{"channelName", "call-1"}, {"extra", "{\"k\":1}"}});
        req[s.peer_key] = s.peer;
        EXPECT_EQ(s.from->call(s.method, req)["result"].asString(), "ok") << s.method;
        auto pushed = s.to->wait_text("notify recvmsg ");
        ASSERT_TRUE(pushed) << s.method;
        std::string text = pushed_message(*pushed);
        uint32_t from_uid = s.from == a.get() ? 7 : 8;
        std::string from_account = s.from == a.get() ? "alice" : "bob";
        EXPECT_NE(text.find(" " + s.type + " {\"channel\":\"call-1\",\"extra\":\"{\\\"k\\\":1}\",\"peer\":\"" +
                            from_account + "\",\"peeruid\":" + std::to_string(from_uid) + "}"),
                  std::string::npos)
            << text;
    }
    Json::Value offline = a->call("voip_invite", obj({{"channelName", "c"}, {"peer", "nobody"}, {"extra", ""}}));
    EXPECT_EQ(offline["result"].asString(), "failed");
    EXPECT_EQ(offline["reason"].asString(), "peer is not online");
    EXPECT_EQ(a->call("pstn_invite", obj({{"channelName", "c"}, {"destNum", "123"}}))["result"].asString(), "failed");
}

TEST_F(LocalService, UserAttributesStatusExtensionCallsAndInvoke) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(12)));
    auto a = logged_in("alice", 7);
    auto b = logged_in("bob", 8);
    EXPECT_EQ(a->call("user_set_attr", obj({{"name", "color"}, {"value", "blue"}}))["result"].asString(), "ok");
    EXPECT_EQ(b->call("user_get_attr", obj({{"account", "alice"}, {"name", "color"}}))["value"].asString(), "blue");
    EXPECT_EQ(b->call("user_get_attr", obj({{"account", "alice"}, {"name", "size"}}))["value"].asString(), "");
    EXPECT_EQ(b->call("user_get_attr_all", obj({{"account", "alice"}}))["json"].asString(), R"({"color":"blue"})");
    EXPECT_EQ(a->call("user_query_user_status", obj({{"account", "bob"}}))["status"].asString(), "1");
    EXPECT_EQ(a->call("user_query_user_status", obj({{"account", "carol"}}))["status"].asString(), "0");
    EXPECT_EQ(a->call("user_query_user_status2", obj({{"accounts", "bob,carol"}}))["status"].asString(),
              R"({"bob":1,"carol":0})");
    EXPECT_EQ(a->call("user_ext_call", obj({{"func", "f"}, {"args", "{\"x\":1}"}, {"callid", "c1"}}))["ret"].asString(),
              "{\"x\":1}");

    Json::Value echoed = a->call("anything.goes", obj({{"a", 1}, {"b", "two"}}));
    EXPECT_EQ(echoed["result"].asString(), "ok");
    EXPECT_EQ(echoed["method"].asString(), "anything.goes");
    EXPECT_EQ(nuvra_test::json_text(echoed["args"]), R"({"a":1,"b":"two"})");
    a->send_text("call anything.goes 77 0 {\"a\":1 // note\n}");
    EXPECT_EQ(a->wait_text("call_ret anything.goes 77 0 "),
              std::optional<std::string>(R"(call_ret anything.goes 77 0 {"args":{"a":1},"method":"anything.goes","result":"ok"})"));

    EXPECT_EQ(a->call("user_logout", Json::Value(Json::objectValue))["result"].asString(), "ok");
    EXPECT_EQ(b->call("user_query_user_status", obj({{"account", "alice"}}))["status"].asString(), "0");
}

TEST_F(LocalService, ReloginResumesTheSessionUntilItsGraceEnds) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(13), {"--session-grace-ms", "3000"}));
    auto b = client();
    b->login("bob", 8);
    b->call("channel_join", obj({{"name", "room"}}));
    std::string line;
    {
        auto a = client();
        a->login("alice", 7);
        line = a->line();
        a->call("channel_join", obj({{"name", "room"}}));
        ASSERT_TRUE(b->wait_text("notify channel "));
    }
    // Messages sent while the line is down wait in the session.
    ASSERT_TRUE(service_->wait_output("closed; session "));
    b->call("user_sendmsg", obj({{"peer", "alice"}, {"t", "instant"}, {"content", "while away"}}));
    auto back = client();
    back->send_text("line_login2 " + line + " 2 0");
    EXPECT_EQ(back->wait_text("line_login_res"), std::optional<std::string>("line_login_res ok"));
    back->set_compress(true);
    back->send_text("channel_sub {\"cid\":\"c1\",\"cname\":\"room\",\"msgid\":0,\"vid\":\"app\"}");
    Json::Value polled = back->call("user_getmsg", obj({{"line", line}, {"ver_clear", 0}, {"max", 30}}));
    ASSERT_EQ(polled["msgs"].size(), 1u);
    EXPECT_FALSE(b->wait_text("notify channel ", 300)) << "still a member: nobody left or joined";

    auto stale = client();
    stale->send_text("line_login2 Lnosuch.1 2 0");
    EXPECT_EQ(stale->wait_text("line_login_res"), std::optional<std::string>("line_login_res expired"));

    // Without a re-login the session ends after its grace time and leaves its channels.
    back.reset();
    auto leave = b->wait_text("notify channel ", kHangGuardMs);
    ASSERT_TRUE(leave);
    EXPECT_NE(leave->find("channel_user_leave {\"account\":\"alice\""), std::string::npos) << *leave;
    auto late = client();
    late->send_text("line_login3 " + line + " 2 0 3 app alice");
    EXPECT_EQ(late->wait_text("line_login_res"), std::optional<std::string>("line_login_res expired"));
    // The message was there to poll once the session was back, so its end hands nothing on.
    auto next = client();
    next->login("alice", 7);
    EXPECT_EQ(next->call("user_getmsg", obj({{"ver_clear", 0}, {"max", 30}}))["msgs"].size(), 0u);
}

TEST_F(LocalService, SurvivesBadInputAndKeepsServingOthers) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(14)));
    auto good = client();
    good->login("alice", 7);

    auto before_login = client();
    before_login->send_text("call channel_join 1 0 {\"name\":\"x\"}");
    auto answer = before_login->wait_text("call_ret channel_join 1 0 ");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\"result\":\"unknown\""), std::string::npos) << *answer;

    auto odd = client();
    odd->login("bob", 8);
    EXPECT_EQ(odd->call("channel_join", obj({{"line", "Lother.9"}, {"name", "x"}}))["reason"].asString(), "wrong line");
    odd->send_text("call channel_join 5 0 [not json");
    answer = odd->wait_text("call_ret channel_join 5 0 ");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\"result\":\"failed\""), std::string::npos);
    odd->send_text("what is this");
    odd->send_text("call");
    odd->send_bytes(nuvra_test::line_frame(0x81, "not a zlib stream"));
    odd->send_bytes(nuvra_test::batch_frame(0x82, {nuvra_test::text_frame(0x80, "line_ping:5")}, 2));
    odd->send_text("line_ping:6");
    EXPECT_TRUE(odd->wait_text("line_pong:6"));

    auto broken = client();
    broken->send_bytes(nuvra_test::line_frame_with_length(0x80, 2, ""));
    EXPECT_TRUE(broken->closed_by_peer());

    auto huge = client();
    huge->send_bytes(nuvra_test::line_frame_with_length(0x80, 0xFFFFFF, "partial"));
    huge.reset();

    EXPECT_EQ(good->call("channel_join", obj({{"name", "x"}}))["result"].asString(), "ok");
    EXPECT_TRUE(service_->wait_output("broken frame"));
    EXPECT_TRUE(service_->wait_output("unknown text: what is this"));
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}


// Holds UDP ip:8000 and TCP ip:8190, the service's default telemetry and line
// ports, as another program may. A port that something else holds already is
// taken just the same.
class DefaultPortsTaken {
public:
    explicit DefaultPortsTaken(const std::string& ip)
        : udp_(hold(ip, SOCK_DGRAM, 8000, &udp_taken_)), tcp_(hold(ip, SOCK_STREAM, 8190, &tcp_taken_)) {}
    ~DefaultPortsTaken() {
        nuvra_test::close_fd(udp_);
        nuvra_test::close_fd(tcp_);
    }
    DefaultPortsTaken(const DefaultPortsTaken&) = delete;
    DefaultPortsTaken& operator=(const DefaultPortsTaken&) = delete;

    bool taken() const { return udp_taken_ && tcp_taken_; }

private:
    static int hold(const std::string& ip, int type, uint16_t port, bool* taken) {
        int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        bool held = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (type == SOCK_DGRAM || listen(fd, 1) == 0);
        *taken = held || errno == EADDRINUSE;
        if (!held) nuvra_test::close_fd(fd);
        return fd;
    }

    bool udp_taken_ = false;
    bool tcp_taken_ = false;
    int udp_ = -1;
    int tcp_ = -1;
};

TEST(LocalServiceProgram, ServesWithoutItsCollectorWhileTheTelemetryPortIsTaken) {
    const std::string ip = nuvra_test::own_loopback_ip(16);
    DefaultPortsTaken ports(ip);
    ASSERT_TRUE(ports.taken());
    LocalServiceProcess service({"--address", ip, "--line-port", "0"});
    ASSERT_TRUE(service.wait_ready()) << service.error_output();
    EXPECT_EQ(service.count_output("telemetry collector off (udp " + ip + ":8000: Address already in use)", 1), 1u);
    EXPECT_EQ(service.count_output(" telemetry=off"), 1u);

    // Discovery offers the line port it took, and a user signs in there.
    WireClient c(ip, service.line_port());
    ASSERT_TRUE(c.connected());
    EXPECT_FALSE(c.login("alice")["line"].asString().empty());
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

std::string read_all(FILE* f) {
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    return text;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Run twice: the log of the second run holds that run alone.
TEST(LocalServiceProgram, DemoRunsWhileTheDefaultPortsAreTaken) {
    DefaultPortsTaken ports("127.0.0.1");
    ASSERT_TRUE(ports.taken());
    std::string command = std::string(NUVRA_SOURCE_DIR) + "/scripts/demo " + NUVRA_BINARY_DIR + " 2>&1";
    for (int run = 0; run < 2; ++run) {
        FILE* demo = popen(command.c_str(), "r");
        ASSERT_NE(demo, nullptr);
        std::string out = read_all(demo);
        EXPECT_EQ(pclose(demo), 0) << out;
        EXPECT_NE(out.find("\ndone\n"), std::string::npos) << out;
        EXPECT_NE(out.find(" stopped\n"), std::string::npos) << out;
    }
    FILE* log = std::fopen((std::string(NUVRA_BINARY_DIR) + "/chat_demo.log").c_str(), "r");
    ASSERT_NE(log, nullptr);
    std::string lines = read_all(log);
    std::fclose(log);
    EXPECT_EQ(count_of(lines, " onLoginSuccess "), 2u) << lines;  // alice and bob, once
}

// Mail for bob reaches his sessions while every line of his is down. However
// many of them held it, and whatever they did afterwards, his account gets it
// once: the mailbox he polls in the end holds exactly one copy.
enum class Afterwards {
    NextLogin,           // every session ends at its grace limit; bob logs in again
    BackBeforeTheOther,  // the last comes back by re-login and polls while the first still waits
    BackAfterTheOther,   // the last comes back by re-login once the first has ended
    BackThenGone,        // the session comes back by re-login, dies before polling and ends; bob logs in again
};

struct MailCase {
    const char* name;
    bool invitation;  // else an instant message
    bool by_msgid;    // the message-id mode of polling
    int sessions;
    Afterwards afterwards;
};

void PrintTo(const MailCase& c, std::ostream* os) { *os << c.name; }

class MailToAnAccount : public LocalService, public ::testing::WithParamInterface<MailCase> {
protected:
    // The copies of the mail in the mailbox of c's session.
    size_t copies(WireClient& c, const std::string& needle) {
        Json::Value msgs = GetParam().by_msgid
                               ? c.call("user_getmsg2", obj({{"clear_msgs", Json::Value()}, {"max", 100}}))["msgs"]
                               : c.call("user_getmsg", obj({{"ver_clear", 0}, {"max", 100}}))["msgs"];
        size_t n = 0;
        for (const auto& m : msgs) {
            std::string text = m.isArray() ? m[1].asString() : m.asString();
            if (text.find(needle) != std::string::npos) ++n;
        }
        return n;
    }
    std::unique_ptr<WireClient> relogin(const std::string& line) {
        auto back = client();
        back->send_text("line_login2 " + line + " 2 0");
        EXPECT_EQ(back->wait_text("line_login_res"), std::optional<std::string>("line_login_res ok"));
        back->set_compress(true);
        return back;
    }
    bool ended(const std::string& line) {
        return service_->wait_output("session " + line + " account=bob ended: expired", kHangGuardMs);
    }
};

TEST_P(MailToAnAccount, ReachesItOnce) {
    const MailCase& c = GetParam();
    // When the last session comes back after the first ended, the first closes
    // 2 s before the last, and the mail must reach both while they wait.
    const bool staggered = c.afterwards == Afterwards::BackAfterTheOther;
    std::vector<std::string> args = {"--session-grace-ms", staggered ? "4000" : "1000"};
    if (c.by_msgid) args.insert(args.end(), {"--login-config", R"({"config_msg_set":1})"});
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(15), args));
    auto alice = client();
    alice->login("alice", 7);
    std::vector<std::string> lines;
    for (int i = 0; i < c.sessions; ++i) {
        auto bob = client();
        bob->login("bob", 8);
        lines.push_back(bob->line());
        bob.reset();
        ASSERT_TRUE(service_->wait_output("closed; session " + lines.back())) << c.name;
        if (staggered && i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    }
    std::string needle = c.invitation ? "\"channel\":\"call-9\"" : " while away";
    Json::Value sent = c.invitation
                           ? alice->call("voip_invite", obj({{"channelName", "call-9"}, {"peer", "bob"}, {"extra", ""}}))
                           : alice->call("user_sendmsg", obj({{"peer", "bob"}, {"t", "instant"}, {"content", "while away"}}));
    ASSERT_EQ(sent["result"].asString(), "ok");

    std::unique_ptr<WireClient> last;
    switch (c.afterwards) {
    case Afterwards::NextLogin:
        for (const auto& line : lines) ASSERT_TRUE(ended(line));
        break;
    case Afterwards::BackBeforeTheOther:
        last = relogin(lines.back());
        EXPECT_EQ(copies(*last, needle), 1u);
        ASSERT_TRUE(ended(lines.front()));
        break;
    case Afterwards::BackAfterTheOther:
        ASSERT_TRUE(ended(lines.front()));
        last = relogin(lines.back());
        break;
    case Afterwards::BackThenGone:
        relogin(lines.back());  // and gone at once
        ASSERT_TRUE(ended(lines.back()));
        break;
    }
    if (!last) {
        last = client();
        last->login("bob", 8);
    }
    EXPECT_EQ(copies(*last, needle), 1u) << ::testing::PrintToString(service_->output());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MailToAnAccount,
    ::testing::Values(MailCase{"TwoDevicesThenALogin", false, false, 2, Afterwards::NextLogin},
                      MailCase{"TwoDevicesThenALoginById", false, true, 2, Afterwards::NextLogin},
                      MailCase{"InvitationTwoDevicesThenALogin", true, false, 2, Afterwards::NextLogin},
                      MailCase{"SecondDeviceBackAfterTheFirstEnded", false, false, 2, Afterwards::BackAfterTheOther},
                      MailCase{"InvitationSecondDeviceBackAfterTheFirstEndedById", true, true, 2,
                               Afterwards::BackAfterTheOther},
                      MailCase{"SecondDeviceBackBeforeTheFirstEndsById", false, true, 2, Afterwards::BackBeforeTheOther},
                      MailCase{"BackButGoneBeforeItsFirstPoll", false, false, 1, Afterwards::BackThenGone},
                      MailCase{"BackButGoneBeforeItsFirstPollById", false, true, 1, Afterwards::BackThenGone},
                      MailCase{"InvitationBackButGoneBeforeItsFirstPoll", true, false, 1, Afterwards::BackThenGone}),
    [](const ::testing::TestParamInfo<MailCase>& info) { return info.param.name; });

// "call METHOD ID 0 " and the JSON object {"line":line,MEMBERS"value":"vvv..."} with size bytes of value.
std::string call_with_value(const std::string& method, uint32_t id, const std::string& line,
                            const std::string& members, size_t size) {
    return "call " + method + " " + std::to_string(id) + " 0 {\"line\":\"" + line + "\"," + members + "\"value\":\"" +
           std::string(size, 'v') + "\"}";
}

std::string deep(size_t depth) { return std::string(depth, '['); }

TEST_F(LocalService, DeeplyNestedJsonIsRefusedAndTheServiceGoesOn) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(40)));
    auto good = client();
    good->login("alice", 7);

    auto nested_login = client();
    nested_login->send_text("login " + deep(5000));
    auto refused = nested_login->wait_text("login_res");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, R"(login_res failed {"reason":"wrong request"})");

    good->send_text("call channel_join 9 0 {\"name\":" + deep(5000));
    auto answer = good->wait_text("call_ret channel_join 9 0 ");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(R"("result":"failed")"), std::string::npos) << *answer;
    good->send_text("channel_sub " + deep(1000));

    EXPECT_EQ(exchange_udp(8180, nuvra_test::deflate_text("getaddr " + deep(5000))), "bad request");
    EXPECT_EQ(exchange_udp(8000, nuvra_test::deflate_text(deep(5000)), 300), "");
    // Just below the depth the JSON reader takes, requests still work.
    Json::Value below = parse_any(deep(990) + std::string(990, ']'));
    EXPECT_EQ(good->call("io.nuvra.signal.echo", obj({{"deep", below}}))["result"].asString(), "ok");

    EXPECT_EQ(good->call("channel_join", obj({{"name", "x"}}))["result"].asString(), "ok");
    EXPECT_TRUE(service_->wait_output("refused: wrong request"));
    EXPECT_TRUE(service_->wait_output("refused: getaddr without a JSON object"));
    EXPECT_TRUE(service_->wait_output("dropped: no report seq in [[["));
    EXPECT_TRUE(service_->wait_output("channel_sub ignored: no JSON object"));
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

// A load as a bystander line saw it.
struct Seen {
    long worst_ms = 0;  // the longest wait for a pong; -1 when one never came
    long load_ms = 0;   // how long the load took
};

// Pings on the watcher's line every 20 ms while load runs, from before it
// starts until it returned and at least 50 pings were answered: each load is
// watched for as many pings at least, so each one samples the delays of a
// busy machine alike.
Seen seen_while(WireClient& watcher, const std::function<void()>& load) {
    std::atomic<bool> loaded{false};
    std::atomic<long> worst_ms{0};
    std::thread pinger([&] {
        for (int n = 1; !loaded || n <= 50; ++n) {
            auto sent = Clock::now();
            watcher.send_text("line_ping:" + std::to_string(n));
            if (!watcher.wait_text("line_pong:" + std::to_string(n), kHangGuardMs)) {
                worst_ms = -1;
                return;
            }
            worst_ms = std::max<long>(worst_ms, ms_since(sent));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    Seen seen;
    auto began = Clock::now();
    load();
    seen.load_ms = ms_since(began);
    loaded = true;
    pinger.join();
    seen.worst_ms = worst_ms;
    return seen;
}

// The bystander's worst wait under a hostile input, against its worst under
// a reference input of the same bytes that costs the service reading them,
// or the time that reference took as a whole, whichever is longer: a service
// that spends seconds in one input keeps the bystander waiting that long.
// The factor leaves room for the delays of a busy machine.
constexpr long kHostileOverReference = 5;

void expect_no_stall(const Seen& reference, const Seen& hostile) {
    ASSERT_GE(reference.worst_ms, 0) << "no pong in the reference";
    ASSERT_GE(hostile.worst_ms, 0) << "no pong under the hostile input";
    long bound = kHostileOverReference * std::max<long>({reference.worst_ms, reference.load_ms, 1});
    ::testing::Test::RecordProperty("reference_worst_ms", std::to_string(reference.worst_ms));
    ::testing::Test::RecordProperty("reference_load_ms", std::to_string(reference.load_ms));
    ::testing::Test::RecordProperty("hostile_worst_ms", std::to_string(hostile.worst_ms));
    ::testing::Test::RecordProperty("hostile_load_ms", std::to_string(hostile.load_ms));
    EXPECT_LT(hostile.worst_ms, bound) << "reference: worst " << reference.worst_ms << " ms of "
                                       << reference.load_ms << " ms";
}

TEST_F(LocalService, ABatchOfMillionsOfFramesDoesNotStallOtherLines) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(41)));
    auto bystander = logged_in("bob", 8);
    // A connection without a login would be closed while a slow build takes its batch.
    auto sender = logged_in("alice", 7);
    // Every empty frame is a text the service logs: keep none of them here.
    service_->keep_output(false);
    auto send_then_ping = [&](const std::string& bytes, const std::string& n) {
        sender->send_bytes(bytes);
        sender->send_text("line_ping:" + n);
        EXPECT_TRUE(sender->wait_text("line_pong:" + n, kHangGuardMs)) << n;
    };
    // The longest frame there is, one text that the service only reads ...
    std::string text = nuvra_test::line_frame_with_length(0x80, (1u << 24) - 1, "");
    text.resize((1u << 24) - 1, 'x');
    Seen reference = seen_while(*bystander, [&] { send_then_ping(text, "1"); });
    // ... and as long, full of the shortest frames there are.
    std::string batch = nuvra_test::line_frame_with_length(0x82, (1u << 24) - 1, "");
    for (std::string empty = nuvra_test::line_frame(0x80, ""); batch.size() + empty.size() <= (1u << 24) - 1;)
        batch += empty;
    batch.resize((1u << 24) - 1, '\0');
    Seen hostile = seen_while(*bystander, [&] { send_then_ping(batch, "2"); });
    expect_no_stall(reference, hostile);
    EXPECT_EQ(service_->stop(SIGTERM, kHangGuardMs), 0);
}

TEST_F(LocalService, NoFrameGoesOutLongerThanItsLengthCanSay) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(42)));
    auto a = logged_in("alice", 7);
    auto b = logged_in("bob", 8);
    uint32_t id = 100;
    // Calls with megabytes in them go on plain lines, which carry the longest texts.
    auto big_call = [&](WireClient& c, const std::string& method, const std::string& members, size_t size) {
        c.set_compress(false);
        std::string text = call_with_value(method, ++id, c.line(), members, size);
        if (size == 0) text = call_with_value(method, id, c.line(), members, kFrameTextMax - text.size());
        c.send_text(text);
        auto answer = c.wait_text("call_ret " + method + " " + std::to_string(id) + " 0 ", kHangGuardMs);
        c.set_compress(true);
        return answer ? nuvra_test::parse_json_object(answer->substr(answer->find(" 0 ") + 3)) : Json::Value();
    };

    // An echo of the longest request would not fit: it fails, and the line stays in step.
    Json::Value echo = big_call(*a, "io.nuvra.signal.echo", "", 0);
    EXPECT_EQ(echo["result"].asString(), "failed");
    EXPECT_EQ(echo["reason"].asString(), "answer too long");
    a->send_text("line_ping:1");
    EXPECT_TRUE(a->wait_text("line_pong:1"));

    // Attributes that the answers listing them all could not carry are refused when set.
    ASSERT_EQ(a->call("channel_join", obj({{"name", "room"}}))["result"].asString(), "ok");
    const size_t nine_mb = 9u << 20;
    EXPECT_EQ(big_call(*a, "channel_set_attr", R"("channel":"room","name":"a1",)", nine_mb)["result"], "ok");
    EXPECT_EQ(big_call(*a, "channel_set_attr", R"("channel":"room","name":"a2",)", nine_mb)["reason"],
              "channel attributes too long");
    Json::Value joined = big_call(*b, "channel_join", R"("name":"room",)", 0);
    EXPECT_EQ(joined["result"].asString(), "ok");
    EXPECT_EQ(joined["attrs"].getMemberNames(), std::vector<std::string>{"a1"});
    EXPECT_EQ(big_call(*a, "user_set_attr", R"("name":"u1",)", nine_mb)["result"], "ok");
    EXPECT_EQ(big_call(*a, "user_set_attr", R"("name":"u2",)", nine_mb)["reason"], "user attributes too long");
    Json::Value all = b->call("user_get_attr_all", obj({{"account", "alice"}}), kHangGuardMs);
    EXPECT_EQ(parse_any(all["json"].asString()).getMemberNames(), std::vector<std::string>{"u1"});

    // A join that its own answer could not carry is refused and does not join.
    ASSERT_EQ(a->call("channel_join", obj({{"name", "hall"}}))["result"].asString(), "ok");
    EXPECT_EQ(big_call(*a, "channel_set_attr", R"("channel":"hall","name":"big",)", kFrameTextMax - 12000)["result"],
              "ok");
    auto c = client();
    c->login(std::string(20000, 'c'), 9);
    EXPECT_EQ(c->call("channel_join", obj({{"name", "hall"}}), kHangGuardMs)["reason"].asString(), "channel too large to join");
    EXPECT_EQ(a->call("channel_query_num", obj({{"name", "hall"}}))["num"].asInt(), 1);
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

TEST_F(LocalService, MailComesInPollsEachShortEnoughForAFrame) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(43)));
    auto a = logged_in("alice", 7);
    auto b = logged_in("bob", 8);
    // alice sends on a plain line, which carries the longest texts; bob's
    // line is deflated, so that what he is pushed meanwhile stays small.
    a->set_compress(false);
    b->send_text("line_ping:1");
    ASSERT_TRUE(b->wait_text("line_pong:1"));
    auto send = [&](size_t size) {
        Json::Value req = obj({{"peer", "bob"}, {"t", "instant"}, {"content", std::string(size, 'v')}});
        return a->call("user_sendmsg", req, kHangGuardMs);
    };
    // Three messages no answer could carry together: a poll hands out what
    // fits, the next one the rest, and none is lost to a failed answer.
    const size_t six_mb = 6u << 20;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(six_mb)["result"].asString(), "ok");
    uint32_t ver_clear = 0;
    std::vector<size_t> polled;
    for (int poll = 0; poll < 3; ++poll) {
        Json::Value got = b->call("user_getmsg", obj({{"ver_clear", ver_clear}, {"max", 100}}), kHangGuardMs);
        ASSERT_EQ(got["result"].asString(), "ok") << got["reason"].asString();
        polled.push_back(got["msgs"].size());
        for (const auto& m : got["msgs"]) ver_clear = m[0].asUInt();
    }
    EXPECT_EQ(polled, (std::vector<size_t>{2, 1, 0}));

    // A message no answer could carry alone is refused when sent.
    EXPECT_EQ(send(kFrameTextMax - 1000)["reason"].asString(), "message too long");
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

// A `call echo` of the longest plain frame whose JSON holds millions of values.
std::string echo_of_millions_of_values(const std::string& line) {
    std::string text = "call io.nuvra.signal.echo 1 0 {\"line\":\"" + line + "\",\"x\":[0";
    text.reserve(kFrameTextMax);
    while (text.size() + 2 < kFrameTextMax - 2) text += ",0";
    return text + "]}";
}

TEST_F(LocalService, ATextOfMillionsOfValuesIsRefusedUnread) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(44)));
    auto bystander = logged_in("bob", 8);
    auto sender = logged_in("alice", 7);
    sender->set_compress(false);
    const std::string hostile_text = echo_of_millions_of_values(sender->line());
    // As long a text of no JSON, which the service reads and takes no further.
    Seen reference = seen_while(*bystander, [&] {
        sender->send_text(std::string(hostile_text.size(), 'x'));
        sender->send_text("line_ping:1");
        EXPECT_TRUE(sender->wait_text("line_pong:1", kHangGuardMs));
    });
    std::optional<std::string> answer;
    Seen hostile = seen_while(*bystander, [&] {
        sender->send_text(hostile_text);
        answer = sender->wait_text("call_ret io.nuvra.signal.echo 1 0 ", kHangGuardMs);
    });
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(R"("result":"failed")"), std::string::npos) << answer->substr(0, 200);
    expect_no_stall(reference, hostile);
    // Below the count, values are read as before.
    Json::Value many(Json::arrayValue);
    for (int i = 0; i < 90000; ++i) many.append(0);
    EXPECT_EQ(sender->call("io.nuvra.signal.echo", obj({{"x", many}}), kHangGuardMs)["args"]["x"].size(), 90000u);
    EXPECT_EQ(service_->stop(SIGTERM, kHangGuardMs), 0);
}

TEST_F(LocalService, StopsSoonWhileTheLongestTextIsInHand) {
    // A twin of the service stops idle, as the reference for a prompt stop.
    const std::string twin_ip = nuvra_test::own_loopback_ip(184);
    LocalServiceProcess twin({"--address", twin_ip, "--line-port", "0"});
    ASSERT_TRUE(twin.wait_ready(kHangGuardMs)) << twin.error_output();
    WireClient idle(twin_ip, twin.line_port());
    ASSERT_FALSE(idle.login("bob", 8, "app", kHangGuardMs).isNull());
    auto stopped = Clock::now();
    EXPECT_EQ(twin.stop(SIGTERM, kHangGuardMs), 0);
    const long idle_stop_ms = ms_since(stopped);

    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(45)));
    auto sender = logged_in("alice", 7);
    sender->set_compress(false);
    const std::string text = echo_of_millions_of_values(sender->line());
    // How long the service takes to read as long a text of no JSON ...
    auto sent = Clock::now();
    sender->send_text(std::string(text.size(), 'x'));
    sender->send_text("line_ping:1");
    ASSERT_TRUE(sender->wait_text("line_pong:1", kHangGuardMs));
    const long read_ms = ms_since(sent);
    // ... and to take the text whole.
    sent = Clock::now();
    sender->send_text(text);
    ASSERT_TRUE(sender->wait_text("call_ret io.nuvra.signal.echo 1 0 ", kHangGuardMs));
    const long take_ms = ms_since(sent);
    // Stopped a quarter of that time into the text again, a service that
    // finishes reading its JSON first stops three quarters of it later.
    sender->send_text(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(take_ms / 4));
    stopped = Clock::now();
    EXPECT_EQ(service_->stop(SIGTERM, kHangGuardMs), 0);
    const long stop_ms = ms_since(stopped);
    RecordProperty("idle_stop_ms", std::to_string(idle_stop_ms));
    RecordProperty("read_ms", std::to_string(read_ms));
    RecordProperty("take_ms", std::to_string(take_ms));
    RecordProperty("stop_ms", std::to_string(stop_ms));
    EXPECT_LT(stop_ms, kHostileOverReference * std::max(idle_stop_ms, read_ms))
        << "stopped idle in " << idle_stop_ms << " ms; read as long a text in " << read_ms << " ms";
}

TEST_F(LocalService, ReportsInflatingPastTheirBoundAreDroppedUnread) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(46)));
    auto bystander = logged_in("bob", 8);
    int fd = nuvra_test::bind_udp("127.0.0.1", 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8000);
    inet_pton(AF_INET, ip_.c_str(), &to.sin_addr);
    size_t reports = 0;
    // Sends each datagram 64 times and waits until the service logged them all.
    auto send_all = [&](const std::vector<std::string>& datagrams) {
        for (const std::string& d : datagrams) {
            for (int i = 0; i < 64; ++i) sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            reports += 64;
        }
        EXPECT_EQ(service_->count_output("rpt  127.0.0.1:", reports, kHangGuardMs), reports);
    };
    // Some 1 KB each, a 1 MiB report once inflated ...
    std::string report = "{\"seq\":1,\"x\":[0";
    while (report.size() < (1u << 20) - 16) report += ",0";
    std::string bomb = nuvra_test::deflate_text(report + "]}");
    // ... and within the bound, a report of too many values.
    report.resize(60000);
    std::string many_values = nuvra_test::deflate_text(report + "]}");
    // The reference: as many reports as long once inflated, of one value each.
    std::string one_value = "{\"seq\":1,\"x\":\"" + std::string(65000, '0') + "\"}";
    std::string no_seq = "{\"x\":\"" + std::string(60000, '0') + "\"}";
    Seen reference = seen_while(*bystander, [&] {
        send_all({nuvra_test::deflate_text(one_value), nuvra_test::deflate_text(no_seq)});
    });
    Seen hostile = seen_while(*bystander, [&] { send_all({bomb, many_values}); });
    nuvra_test::close_fd(fd);
    EXPECT_EQ(service_->count_output("rpt  127.0.0.1:", reports) - service_->count_output(" dropped: "), 64u);
    EXPECT_EQ(service_->count_output("dropped: inflates past 65536 bytes"), 64u);
    EXPECT_EQ(service_->count_output("dropped: no report seq in {\"seq\":1,\"x\":[0,0"), 64u);
    expect_no_stall(reference, hostile);
    EXPECT_EQ(service_->stop(SIGTERM, kHangGuardMs), 0);
}

TEST_F(LocalService, ABatchOfInflationBombsSpendsItsFramesBudgetOnce) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(47)));
    auto bystander = logged_in("bob", 8);
    auto sender = logged_in("alice", 7);
    // The longest batch of deflated frames, each inflating to 8 MiB of zeros ...
    std::string bomb = nuvra_test::line_frame(0x01, nuvra_test::deflate_bytes(std::string(8u << 20, '\0')));
    std::vector<std::string> bombs;
    for (size_t size = 4; size + bomb.size() < (1u << 24) - 1; size += bomb.size()) bombs.push_back(bomb);
    ASSERT_GT(bombs.size(), 1800u);
    // ... and as many plain frames as long, texts that the service only reads.
    std::vector<std::string> texts(bombs.size(), nuvra_test::line_frame(0x80, std::string(bomb.size() - 4, 'x')));
    service_->keep_output(false);
    auto send_then_ping = [&](const std::vector<std::string>& frames, const std::string& n) {
        sender->send_bytes(nuvra_test::batch_frame(0x82, frames));
        sender->send_text("line_ping:" + n);
        EXPECT_TRUE(sender->wait_text("line_pong:" + n, kHangGuardMs)) << n;
    };
    Seen reference = seen_while(*bystander, [&] { send_then_ping(texts, "1"); });
    // Seconds while each bomb inflated 4 MiB again: the sender waited as long.
    Seen hostile = seen_while(*bystander, [&] { send_then_ping(bombs, "2"); });
    EXPECT_LT(hostile.load_ms, kHostileOverReference * std::max<long>(reference.load_ms, 1))
        << "reference: " << reference.load_ms << " ms";
    expect_no_stall(reference, hostile);
    EXPECT_EQ(service_->stop(SIGTERM, kHangGuardMs), 0);
}

TEST_F(LocalService, OneReadWritesAtMostAHundredLines) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(48)));
    auto c = client();
    std::vector<std::string> texts(10000, nuvra_test::text_frame(0x80, "what"));
    c->send_bytes(nuvra_test::batch_frame(0x82, texts));
    EXPECT_TRUE(service_->wait_output("9900 more lines of one read left out"));
    EXPECT_EQ(service_->count_output("unknown text: what"), 100u);
    // The next read writes its lines again.
    c->send_text("what now");
    EXPECT_TRUE(service_->wait_output("unknown text: what now"));
}

// What the service logged of the lines it closed.
std::vector<std::string> closing_lines(const LocalServiceProcess& service) {
    std::vector<std::string> closing;
    for (const std::string& line : service.output())
        if (line.find(": closing") != std::string::npos) closing.push_back(line);
    return closing;
}

// Logs in, sends a frame and a ping after it on a thread of its own, and
// waits for the pong: a connection the service reads is never kept waiting
// by the sending of others, as it would be by one thread sending for all.
class FrameAndPing {
public:
    FrameAndPing(std::unique_ptr<WireClient> line, const std::string& frame, int n)
        : line_(std::move(line)), thread_([this, &frame, n] { run(frame, n); }) {}
    ~FrameAndPing() { give_up(); }
    FrameAndPing(const FrameAndPing&) = delete;
    FrameAndPing& operator=(const FrameAndPing&) = delete;

    // Whether the pong came; false while it may still come, or when the line closed.
    bool ponged() const { return ponged_; }
    // Whether the pong came or the line closed.
    bool done() const { return done_; }
    void give_up() {
        give_up_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void run(const std::string& frame, int n) {
        // A connection without a login would be closed while it waits its turn.
        if (line_->login("sender" + std::to_string(n), 0, "app", kHangGuardMs).isNull()) {
            done_ = true;
            return;
        }
        line_->send_bytes(frame);
        line_->send_text("line_ping:" + std::to_string(n));
        const auto slice = std::chrono::milliseconds(500);
        while (!give_up_) {
            auto asked = Clock::now();
            if (line_->wait_text("line_pong:" + std::to_string(n), static_cast<int>(slice.count()))) {
                ponged_ = true;
                break;
            }
            // Nothing long before the slice ran out: the service closed the line.
            if (Clock::now() - asked < slice / 2) break;
        }
        done_ = true;
    }

    std::unique_ptr<WireClient> line_;
    std::atomic<bool> give_up_{false};
    std::atomic<bool> ponged_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST_F(LocalService, LongFramesOfManyConnectionsAreHeldWithinABound) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(49)));
    const long before_kib = nuvra_test::status_kib(service_->pid(), "VmRSS:");
    // 100 connections each send a 12 MB frame, all at once.
    const std::string frame = nuvra_test::text_frame(0x80, std::string(12u << 20, 'x'));
    std::vector<std::unique_ptr<FrameAndPing>> senders;
    for (int i = 0; i < 100; ++i) senders.push_back(std::make_unique<FrameAndPing>(client(), frame, i));
    // Every frame is taken in the end: waiting lines are read once others are
    // done. A pong comes once its frame was taken; a minute without any is a hang.
    size_t done = 0;
    auto last_progress = std::chrono::steady_clock::now();
    while (done < senders.size() && std::chrono::steady_clock::now() - last_progress < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        size_t now_done = 0;
        for (const auto& s : senders) now_done += s->done() ? 1 : 0;
        if (now_done > done) last_progress = std::chrono::steady_clock::now();
        done = now_done;
    }
    const long peak_kib = nuvra_test::status_kib(service_->pid(), "VmHWM:");
    // A hung service is stopped, so that senders blocked in their frames return.
    if (done < senders.size()) service_->stop(SIGKILL);
    size_t ponged = 0;
    for (auto& s : senders) {
        s->give_up();
        ponged += s->ponged() ? 1 : 0;
    }
    EXPECT_EQ(ponged, senders.size()) << ::testing::PrintToString(closing_lines(*service_));
    const long all_at_once_kib = static_cast<long>(senders.size() * frame.size() / 1024);
    RecordProperty("grown_kib", std::to_string(peak_kib - before_kib));
    // Some 100 MB held at most against the 1.2 GB of every frame held at
    // once; the rest is room for a sanitizer's own memory.
    EXPECT_LT(peak_kib - before_kib, all_at_once_kib / 2);
    EXPECT_EQ(service_->stop(SIGTERM, kHangGuardMs), 0);
}

// Only a connection that never logged in is closed for want of a login: one
// whose session ended at once, by its logout, stays.
TEST(LocalServiceProgram, AConnectionWhoseSessionLoggedOutIsNotClosedForWantOfALogin) {
    const std::string ip = nuvra_test::own_loopback_ip(116);
    LocalServiceProcess service({"--address", ip, "--line-port", "0", "--login-timeout-ms", "1000"});
    ASSERT_TRUE(service.wait_ready()) << service.error_output();
    WireClient idle(ip, service.line_port());
    WireClient gone(ip, service.line_port());
    ASSERT_FALSE(gone.login("bob", 8).isNull());
    ASSERT_EQ(gone.call("user_logout", Json::Value(Json::objectValue))["result"], "ok");
    EXPECT_TRUE(idle.closed_by_peer(kHangGuardMs));
    EXPECT_TRUE(service.wait_output("no login within 1000 ms: closing"));
    gone.send_text("line_ping:1");
    EXPECT_TRUE(gone.wait_text("line_pong:1"));
    EXPECT_EQ(service.count_output("no login within 1000 ms: closing"), 1u);
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST(LocalServiceProgram, ServesWithinItsOpenFilesLimitWithoutSpinning) {
    const std::string ip = nuvra_test::own_loopback_ip(50);
    LocalServiceProcess service({"--address", ip, "--line-port", "0", "--login-timeout-ms", "1000"}, 64);
    ASSERT_TRUE(service.wait_ready()) << service.error_output();
    EXPECT_TRUE(service.wait_output("at most 32 connections: the process may open 64 files"));
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < 150; ++i) {
        clients.push_back(std::make_unique<WireClient>(ip, service.line_port()));
        clients.back()->send_text("line_ping:" + std::to_string(i));
    }
    // Each client is answered or closed, none left waiting.
    auto deadline = Clock::now() + std::chrono::milliseconds(kHangGuardMs);
    auto left_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long>(left.count(), 0));
    };
    std::vector<WireClient*> answered;
    size_t closed = 0;
    for (int i = 0; i < 150; ++i) {
        if (clients[i]->wait_text("line_pong:" + std::to_string(i), left_ms())) answered.push_back(clients[i].get());
        else if (clients[i]->closed_by_peer(left_ms())) ++closed;
    }
    EXPECT_EQ(answered.size() + closed, 150u);
    EXPECT_GT(answered.size(), 0u);
    // Nothing is left for the service to do: it sleeps.
    long cpu_before = nuvra_test::cpu_ms(service.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(nuvra_test::cpu_ms(service.pid()) - cpu_before, 500);
    // Connections without a login are closed after a while, and make room.
    deadline = Clock::now() + std::chrono::milliseconds(kHangGuardMs);
    for (WireClient* c : answered) EXPECT_TRUE(c->closed_by_peer(left_ms()));
    EXPECT_TRUE(service.wait_output("no login within 1000 ms: closing"));
    WireClient late(ip, service.line_port());
    EXPECT_EQ(late.login("alice", 7)["uid"].asUInt(), 7u);
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// Mail that waited for bob is pushed at his next login, and that push is his:
// whether the session then logs out or its line dies and its grace ends, no
// later login gets it again.
struct PushedAtLoginCase {
    const char* name;
    bool invitation;  // else an instant message
    bool by_msgid;    // the message-id mode of polling
    bool logs_out;    // else the line closes and the session's grace ends
};

void PrintTo(const PushedAtLoginCase& c, std::ostream* os) { *os << c.name; }

class MailPushedAtLogin : public LocalService, public ::testing::WithParamInterface<PushedAtLoginCase> {};

TEST_P(MailPushedAtLogin, IsHadOnce) {
    const PushedAtLoginCase& c = GetParam();
    // An invitation's session must still wait when it comes; the others' grace is short.
    std::vector<std::string> args = {"--session-grace-ms", c.invitation ? "2000" : "500"};
    if (c.by_msgid) args.insert(args.end(), {"--login-config", R"({"config_msg_set":1})"});
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(110), args));
    auto alice = logged_in("alice", 7);
    auto ended = [&](const std::string& line) {
        return service_->wait_output("session " + line + " account=bob ended: " + (c.logs_out ? "logout" : "expired"),
                                     kHangGuardMs);
    };
    std::string needle = c.invitation ? "\"channel\":\"call-9\"" : " while away";
    if (c.invitation) {
        // An invitation waits for the next login only once a session that held it ended.
        auto bob = logged_in("bob", 8);
        std::string line = bob->line();
        bob.reset();
        ASSERT_TRUE(service_->wait_output("closed; session " + line));
        Json::Value req = obj({{"channelName", "call-9"}, {"peer", "bob"}, {"extra", ""}});
        ASSERT_EQ(alice->call("voip_invite", req)["result"].asString(), "ok");
        ASSERT_TRUE(service_->wait_output("session " + line + " account=bob ended: expired"));
    } else {
        Json::Value req = obj({{"peer", "bob"}, {"t", "instant"}, {"content", "while away"}});
        ASSERT_EQ(alice->call("user_sendmsg", req)["result"].asString(), "ok");
    }

    std::vector<size_t> pushed;
    for (int login = 1; login <= 3; ++login) {
        auto bob = logged_in("bob", 8);
        std::string line = bob->line();
        // What is pushed at login comes before the answer to a ping sent after it.
        bob->send_text("line_ping:" + std::to_string(login));
        ASSERT_TRUE(bob->wait_text("line_pong:" + std::to_string(login)));
        size_t n = 0;
        while (auto push = bob->wait_text("notify recvmsg", 0))
            n += pushed_message(*push).find(needle) != std::string::npos ? 1 : 0;
        pushed.push_back(n);
        if (c.logs_out) {
            EXPECT_EQ(bob->call("user_logout", Json::Value(Json::objectValue))["result"].asString(), "ok");
        }
        bob.reset();
        ASSERT_TRUE(ended(line)) << "login " << login;
    }
    EXPECT_EQ(pushed, (std::vector<size_t>{1, 0, 0})) << ::testing::PrintToString(service_->output());
    auto bob = logged_in("bob", 8);
    Json::Value msgs = c.by_msgid ? bob->call("user_getmsg2", obj({{"clear_msgs", Json::Value()}, {"max", 100}}))["msgs"]
                                  : bob->call("user_getmsg", obj({{"ver_clear", 0}, {"max", 100}}))["msgs"];
    EXPECT_EQ(msgs.size(), 0u) << nuvra_test::json_text(msgs);
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MailPushedAtLogin,
                         ::testing::Values(PushedAtLoginCase{"MessageThenLogout", false, false, true},
                                           PushedAtLoginCase{"MessageThenLogoutById", false, true, true},
                                           PushedAtLoginCase{"MessageThenLineDies", false, false, false},
                                           PushedAtLoginCase{"MessageThenLineDiesById", false, true, false},
                                           PushedAtLoginCase{"InvitationThenLogout", true, false, true},
                                           PushedAtLoginCase{"InvitationThenLineDiesById", true, true, false}),
                         [](const ::testing::TestParamInfo<PushedAtLoginCase>& info) { return info.param.name; });

// The longest text the service writes, a frame's less what deflating may add.
constexpr size_t kServiceTextMax = kFrameTextMax - 8192;

// A call whose answer could not carry its own method and id is refused
// before it runs: it sends, joins and marks nothing, so a retry with a
// usable id does it once and the mail it would have polled is not lost.
TEST_F(LocalService, ACallWhoseAnswerCannotCarryItsIdChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(111)));
    auto alice = logged_in("alice", 7);
    std::string bob_line;
    {
        auto bob = logged_in("bob", 8);
        bob_line = bob->line();
    }
    ASSERT_TRUE(service_->wait_output("closed; session " + bob_line));
    // Long enough that no poll answer carrying it fits beside the long id.
    std::string first = "first " + std::string(1000, 'x');
    ASSERT_EQ(alice->call("user_sendmsg", obj({{"peer", "bob"}, {"t", "instant"}, {"content", first}}))["result"],
              "ok");

    // Its head leaves 200 bytes of the longest text: room for the refusal only.
    auto long_call = [&](WireClient& c, const std::string& method, Json::Value req) {
        std::string id(kServiceTextMax - 200 - std::string("call_ret  0 ").size() - method.size(), '7');
        c.set_compress(false);
        c.send_text("call " + method + " " + id + " 0 " + nuvra_test::json_text(req));
        std::string head = "call_ret " + method + " " + id + " 0 ";
        auto answer = c.wait_text(head, kHangGuardMs);
        c.set_compress(true);
        return answer ? nuvra_test::parse_json_object(answer->substr(head.size())) : Json::Value();
    };
    Json::Value sent = long_call(*alice, "user_sendmsg",
                                 obj({{"line", alice->line()}, {"peer", "bob"}, {"t", "instant"}, {"content", "second"}}));
    EXPECT_EQ(sent["reason"].asString(), "answer too long");
    Json::Value joined = long_call(*alice, "channel_join", obj({{"line", alice->line()}, {"name", "room"}}));
    EXPECT_EQ(joined["reason"].asString(), "answer too long");
    EXPECT_EQ(alice->call("channel_query_num", obj({{"name", "room"}}))["num"].asInt(), 0);

    auto back = client();
    back->send_text("line_login2 " + bob_line + " 2 0");
    ASSERT_EQ(back->wait_text("line_login_res"), std::optional<std::string>("line_login_res ok"));
    Json::Value polled = long_call(*back, "user_getmsg", obj({{"line", bob_line}, {"ver_clear", 0}, {"max", 30}}));
    EXPECT_EQ(polled["reason"].asString(), "answer too long");
    // Nothing went out on a line of bob's, so his next session gets the first message, and only that.
    EXPECT_EQ(back->call("user_logout", obj({{"line", bob_line}}))["result"].asString(), "ok");
    ASSERT_TRUE(service_->wait_output("session " + bob_line + " account=bob ended: logout"));
    auto bob = logged_in("bob", 8);
    Json::Value msgs = bob->call("user_getmsg", obj({{"ver_clear", 0}, {"max", 30}}))["msgs"];
    ASSERT_EQ(msgs.size(), 1u) << nuvra_test::json_text(msgs).substr(0, 300);
    EXPECT_NE(msgs[0][1].asString().find(" instant first xxx"), std::string::npos);
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

// channel_sub, which a client sends to take its channels up again after a
// re-login, enters a channel only where a join would.
TEST_F(LocalService, ChannelSubStaysOutOfAChannelAJoinWouldRefuse) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(112)));
    // Three members with 4 MiB names fill a join answer; a fourth does not fit.
    std::vector<std::unique_ptr<WireClient>> crowd;
    for (char c : {'a', 'b', 'c', 'd'}) {
        crowd.push_back(client());
        ASSERT_FALSE(crowd.back()->login(std::string(4u << 20, c), 0, "app", kHangGuardMs).isNull());
    }
    for (size_t i = 0; i < 3; ++i)
        ASSERT_EQ(crowd[i]->call("channel_join", obj({{"name", "crowd"}}), kHangGuardMs)["result"].asString(), "ok") << i;
    WireClient& fourth = *crowd[3];
    EXPECT_EQ(fourth.call("channel_join", obj({{"name", "crowd"}}), kHangGuardMs)["reason"].asString(),
              "channel too large to join");
    fourth.send_text("channel_sub {\"cid\":\"c1\",\"cname\":\"crowd\",\"msgid\":0,\"vid\":\"app\"}");
    EXPECT_TRUE(service_->wait_output("channel_sub crowd msgid=0 refused: channel too large to join"));

    auto dave = logged_in("dave", 9);
    EXPECT_EQ(dave->call("channel_query_num", obj({{"name", "crowd"}}))["num"].asInt(), 3);
    EXPECT_EQ(dave->call("channel_join", obj({{"name", "crowd"}}), kHangGuardMs)["result"].asString(), "ok");
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

// Mail to absent accounts is kept within bounds in bytes, per account and in
// all; past them the sender's call fails, and what a login takes out makes room.
TEST_F(LocalService, TheOfflineStoreIsBoundedInBytes) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(113)));
    auto alice = logged_in("alice", 7);
    alice->set_compress(false);
    const std::string seven_mb(7u << 20, 'v');
    auto send = [&](const std::string& peer) {
        Json::Value sent = alice->call("user_sendmsg", obj({{"peer", peer}, {"t", "instant"}, {"content", seven_mb}}), kHangGuardMs);
        return sent["result"] == "ok" ? std::string("ok") : sent["reason"].asString();
    };
    // 32 MiB per account: four such messages, not five.
    std::vector<size_t> taken;
    for (int account = 1; taken.empty() || taken.back() > 0; ++account) {
        size_t n = 0;
        std::string got;
        while (n < 10 && (got = send("absent" + std::to_string(account))) == "ok") ++n;
        ASSERT_EQ(got, "mailbox full") << "after " << n << " messages to account " << account;
        taken.push_back(n);
    }
    // 128 MiB in all: eighteen of them.
    EXPECT_EQ(taken, (std::vector<size_t>{4, 4, 4, 4, 2, 0}));

    // The next login takes its mail out, and the room is there again.
    auto first = logged_in("absent1", 0);
    first->send_text("line_ping:1");
    ASSERT_TRUE(first->wait_text("line_pong:1", kHangGuardMs));
    size_t pushed = 0;
    while (first->wait_text("notify recvmsg ", 0)) ++pushed;
    EXPECT_EQ(pushed, 4u);
    EXPECT_EQ(send("absent6"), "ok");
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

// What waits in a session until a poll is bounded in bytes: past 32 MiB the
// oldest goes, so mail to a session that never polls cannot take the
// service's memory.
TEST_F(LocalService, ASessionsMailboxIsBoundedInBytes) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(115)));
    auto alice = logged_in("alice", 7);
    alice->set_compress(false);
    std::string line;
    {
        auto bob = logged_in("bob", 8);
        line = bob->line();
    }
    ASSERT_TRUE(service_->wait_output("closed; session "));
    // Five messages of 8 MiB, each filled with a letter of its own.
    for (char fill : std::string("abcde")) {
        Json::Value sent = alice->call(
            "user_sendmsg", obj({{"peer", "bob"}, {"t", "instant"}, {"content", std::string(8u << 20, fill)}}), kHangGuardMs);
        ASSERT_EQ(sent["result"], "ok") << fill;
    }
    EXPECT_EQ(service_->count_output("mailbox full: oldest message dropped", 2), 2u);

    auto back = client();
    back->send_text("line_login2 " + line + " 2 0");
    ASSERT_EQ(back->wait_text("line_login_res"), std::optional<std::string>("line_login_res ok"));
    Json::Value polled = back->call("user_getmsg", obj({{"line", line}, {"ver_clear", 0}, {"max", 30}}), kHangGuardMs);
    ASSERT_EQ(polled["msgs"].size(), 1u);
    const std::string text = polled["msgs"][0][1].asString();
    EXPECT_EQ(text.substr(text.size() - 3), "ccc") << "the oldest two went";
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

// Reading the attributes of accounts that never set any keeps nothing of them.
TEST_F(LocalService, ReadingAttributesOfUnknownAccountsKeepsNoMemory) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(114)));
    auto alice = logged_in("alice", 7);
    alice->set_compress(false);
    auto read_all = [&](int round) {
        for (int i = 0; i < 20; ++i) {
            std::string account = std::to_string(round * 100 + i) + std::string(4u << 20, 'n');
            Json::Value one = alice->call("user_get_attr", obj({{"account", account}, {"name", "color"}}), kHangGuardMs);
            ASSERT_EQ(one["value"].asString(), "");
            Json::Value all = alice->call("user_get_attr_all", obj({{"account", account + "x"}}), kHangGuardMs);
            ASSERT_EQ(all["json"].asString(), "{}");
        }
    };
    // The first round leaves the allocator's pools warm; the second must not add to them.
    ASSERT_NO_FATAL_FAILURE(read_all(1));
    long warm_kib = nuvra_test::status_kib(service_->pid(), "VmRSS:");
    ASSERT_NO_FATAL_FAILURE(read_all(2));
    long grown_kib = nuvra_test::status_kib(service_->pid(), "VmRSS:") - warm_kib;
    RecordProperty("grown_kib", std::to_string(grown_kib));
    // 40 names of 4 MiB kept would take 160 MiB.
    EXPECT_LT(grown_kib, 64 * 1024);
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

}  // namespace
