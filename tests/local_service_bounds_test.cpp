// What the local service program keeps and holds in all: mail shared by the
// sessions it reaches, room for long frames that a stalled client must not
// keep from others, names no longer in its output than a line can take, and
// records counted as what they take in memory.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/line_server.h"
#include "support/own_address.h"
#include "support/resident_memory.h"
#include "support/sanitizer_build.h"
#include "support/service_fixture.h"
#include "support/wire_client.h"

namespace {

using nuvra_test::kFrameTextMax;
using nuvra_test::LocalService;
using nuvra_test::obj;
using nuvra_test::WireClient;

TEST_F(LocalService, MailToManySessionsOfOneAccountIsKeptOnce) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(180)));
    auto alice = logged_in("alice", 7);
    alice->set_compress(false);
    // 250 sessions of bob wait out their grace, each a mailbox of its own.
    for (int i = 0; i < 250; ++i) logged_in("bob", 8);
    ASSERT_EQ(service_->count_output("closed; session ", 250, 30000), 250u);
    service_->keep_output(false);
    long before_kib = nuvra_test::status_kib(service_->pid(), "VmRSS:");
    for (char fill : std::string("abcd")) {
        Json::Value sent = alice->call(
            "user_sendmsg", obj({{"peer", "bob"}, {"t", "instant"}, {"content", std::string(7900000, fill)}}), 60000);
        ASSERT_EQ(sent["result"].asString(), "ok") << fill;
    }
    long grown_kib = nuvra_test::status_kib(service_->pid(), "VmRSS:") - before_kib;
    RecordProperty("grown_kib", std::to_string(grown_kib));
    // A copy in each mailbox would take 7.9 GB.
    EXPECT_LT(grown_kib, 512 * 1024);
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

TEST_F(LocalService, AClientStalledInsideItsLongFrameDoesNotKeepOthersWaiting) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(181)));
    // Four frames of 16 MB take the room shared by long frames; their
    // clients send 1 MB of each and stop.
    const std::string frame = nuvra_test::text_frame(0x80, std::string(kFrameTextMax, 'x'));
    std::vector<std::unique_ptr<WireClient>> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(logged_in("stalled" + std::to_string(i), 0));
        ASSERT_EQ(stalled.back()->send_now(frame, 0, 1u << 20), 1u << 20);
    }
    auto other = logged_in("other", 0);
    other->send_bytes(frame);
    other->send_text("line_ping:after");
    EXPECT_TRUE(other->wait_text("line_pong:after", 10000));
    EXPECT_EQ(service_->count_output("while others wait: closing", 4), 4u);
    for (auto& c : stalled) EXPECT_TRUE(c->closed_by_peer());
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

// While one client's single costly text holds the service's loop for seconds,
// a holder of long-frame room goes on sending its frame: its bytes wait in
// its socket, unread, and it has not stalled. Those that sent nothing may be
// closed as before.
// Seconds of lookups on a quiet machine: a sanitizer makes each one far slower.
#if defined(NUVRA_TEST_TSAN)
constexpr int kCostlyNames = 600;
#elif defined(NUVRA_TEST_ASAN)
constexpr int kCostlyNames = 2500;
#else
constexpr int kCostlyNames = 20000;
#endif
TEST_F(LocalService, AHolderSendingWhileTheServiceIsBusyElsewhereIsNotTakenForStalled) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(185)));
    const std::string frame = nuvra_test::text_frame(0x80, std::string(kFrameTextMax, 'x'));
    // The holders connect first, so that a pass serves them before the costly text.
    auto steady = client();
    std::vector<std::unique_ptr<WireClient>> stalled;
    for (int i = 0; i < 3; ++i) stalled.push_back(client());
    // Each name of its query is looked up with the application id before it:
    // a megabyte copied and hashed per name.
    auto costly = client();
    ASSERT_TRUE(costly->login("costly", 0, std::string(1u << 20, 'v'), 30000).isObject());
    ASSERT_TRUE(steady->login("steady", 0, "app", 30000).isObject());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stalled[i]->login("stalled" + std::to_string(i), 0, "app", 30000).isObject());
    auto waiter = logged_in("waiter", 0);

    // Four frames of 16 MB take the room shared by long frames.
    size_t steady_sent = steady->send_now(frame, 0, 1u << 20);
    ASSERT_EQ(steady_sent, 1u << 20);
    for (auto& c : stalled) ASSERT_EQ(c->send_now(frame, 0, 1u << 20), 1u << 20);
    std::atomic<bool> end_frame{false};
    std::optional<std::string> steady_pong;
    std::thread sender([&] {
        // A kilobyte every 10 ms: the frame lasts minutes, the costly text seconds.
        while (!end_frame) {
            steady_sent = steady->send_now(frame, steady_sent, std::min<size_t>(1024, frame.size() - 1 - steady_sent));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        steady->send_bytes(frame.substr(steady_sent));
        steady->send_text("line_ping:steady");
        steady_pong = steady->wait_text("line_pong:steady", 60000);
    });
    size_t waiter_sent = waiter->send_now(frame, 0, 65536);
    EXPECT_TRUE(service_->wait_output("waits: its frame of", 60000));

    std::string accounts;
    for (int i = 0; i < kCostlyNames; ++i) accounts += "n" + std::to_string(i) + ",";
    const auto asked = std::chrono::steady_clock::now();
    Json::Value status = costly->call("user_query_user_status2", obj({{"accounts", accounts}}), 300000);
    EXPECT_EQ(status["result"].asString(), "ok");
    RecordProperty("costly_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - asked)
                                                   .count()));
    end_frame = true;
    sender.join();
    EXPECT_EQ(steady_pong, std::optional<std::string>("line_pong:steady"));

    // The waiter is served once the steady frame is taken, or once those
    // that sent nothing are closed, whichever comes first.
    waiter->send_bytes(frame.substr(waiter_sent));
    waiter->send_text("line_ping:waiter");
    EXPECT_TRUE(waiter->wait_text("line_pong:waiter", 60000));
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

TEST_F(LocalService, LongNamesAreCutInItsOutput) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(182), {"--session-grace-ms", "300"}));
    const std::string name(1u << 20, 'n');
    auto alice = logged_in("alice", 7);
    std::string line;
    {
        auto bob = client();
        bob->login(name, 8, "app", 30000);
        line = bob->line();
        ASSERT_FALSE(line.empty());
    }
    ASSERT_TRUE(service_->wait_output("closed; session " + line));
    auto back = client();
    back->send_text("line_login2 " + line + " 2 0");
    ASSERT_EQ(back->wait_text("line_login_res", 30000), std::optional<std::string>("line_login_res ok"));
    back.reset();
    // What reached the session while its line was down goes on to the account as it ends.
    alice->set_compress(false);
    EXPECT_EQ(alice->call("user_sendmsg", obj({{"peer", name}, {"t", "instant"}, {"content", "hi"}}), 30000)["result"],
              "ok");
    ASSERT_TRUE(service_->wait_output("unseen messages on to account="));
    ASSERT_TRUE(service_->wait_output(" ended: expired"));
    size_t longest = 0;
    for (const std::string& out : service_->output()) longest = std::max(longest, out.size());
    EXPECT_LT(longest, 1000u);
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

TEST_F(LocalService, AChannelSubsLongMsgidIsCutInItsOutput) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(183)));
    std::string msgid;
    while (msgid.size() < 5000) msgid += "0123456789";
    auto alice = logged_in("alice", 7);
    alice->send_text("channel_sub " + nuvra_test::json_text(obj({{"cname", "hall"}, {"msgid", msgid}})));
    ASSERT_TRUE(service_->wait_output("channel_sub hall msgid=", 60000));
    std::string line;
    for (const std::string& out : service_->output())
        if (out.find("channel_sub hall msgid=") != std::string::npos) line = out;
    EXPECT_NE(line.find("msgid=" + msgid.substr(0, 40)), std::string::npos) << line;
    EXPECT_EQ(line.find("msgid=" + msgid.substr(0, 41)), std::string::npos) << line;
    EXPECT_LT(line.size(), 120u) << line;
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

// One client joins distinct channels until the service is full, under an
// address-space limit of the bound on what it keeps and half as much again:
// counted by their names alone, the channels would take it all. The service
// refuses the next join and serves on.
TEST_F(LocalService, ChannelsJoinedUntilTheServiceIsFullStayWithinItsMemory) {
#if defined(NUVRA_TEST_ASAN) || defined(NUVRA_TEST_TSAN)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(184)));
    const rlim_t limit = (static_cast<rlim_t>(nuvra_test::status_kib(service_->pid(), "VmSize:")) << 10) + (768u << 20);
    const rlimit as{limit, limit};
    ASSERT_EQ(prlimit(service_->pid(), RLIMIT_AS, &as, nullptr), 0);
    auto alice = logged_in("alice", 7);
    alice->set_compress(false);
    service_->keep_output(false);
    const int batch = 8192;
    int sent = 0;
    for (bool full = false; !full; sent += batch) {
        ASSERT_LT(sent, 10000000) << "never full";
        std::string subs;
        for (int i = sent; i < sent + batch; ++i)
            subs += nuvra_test::text_frame(0x80, "channel_sub {\"cname\":\"c" + std::to_string(i) + "\",\"msgid\":0}");
        alice->send_bytes(subs);
        Json::Value last = alice->call("channel_query_num", obj({{"name", "c" + std::to_string(sent + batch - 1)}}), 60000);
        ASSERT_TRUE(last.isObject()) << "no answer after " << sent << " channels";
        full = last["num"].asInt() == 0;
    }
    service_->keep_output(true);
    EXPECT_EQ(alice->call("channel_join", obj({{"name", "one more"}}), 60000)["reason"], "service full");
    ASSERT_TRUE(service_->wait_output("refused: the service keeps ", 60000));
    RecordProperty("channels_sent", sent);
    RecordProperty("resident_kib", std::to_string(nuvra_test::status_kib(service_->pid(), "VmRSS:")));
    for (const std::string& out : service_->output())
        if (out.find("refused: the service keeps ") != std::string::npos) RecordProperty("refused", out);
    alice->send_text("line_ping:full");
    EXPECT_TRUE(alice->wait_text("line_pong:full", 60000));
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

}  // namespace
