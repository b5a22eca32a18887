// Two library instances talk to each other through the local service, over
// real sockets, through the C++ binding an application uses.

#include <gtest/gtest.h>
#include <nuvra_sig.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/local_service_process.h"
#include "support/own_address.h"

using nuvra_test::LocalServiceProcess;

// Declared so that posix_spawn in HeldSession hands the child process the test's own environment.
extern char** environ;

namespace {

// Copies exactly n bytes, so the callbacks' length-delimited arguments are kept whole whether or
// not they end in a NUL.
std::string str(const char* p, size_t n) { return std::string(p, n); }

// Keeps every event as one text, "onName arg arg ...", in arrival order.
class Recorder : public nuvra_sdk_cpp::ICallBack {
public:
    // The first event beginning with prefix, waiting up to timeout_ms.
    std::string wait(const std::string& prefix, int timeout_ms = 15000) {
        // The predicate scans every event recorded so far, from the first, so the result is the
        // earliest match, even one that arrived before this call. Calling again with the same
        // prefix returns the same event, which is why the tests wait on full expected texts when
        // they need a later one. Returns "" on timeout.
        std::unique_lock<std::mutex> lock(m_mtx);
        std::string found;
        m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            for (const auto& e : m_events)
                if (e.compare(0, prefix.size(), prefix) == 0) return !(found = e).empty();
            return false;
        });
        return found;
    }
    // Whether n events beginning with prefix came within timeout_ms.
    bool wait_count(const std::string& prefix, size_t n, int timeout_ms = 15000) {
        // Counts matches over the whole history, not only those after the call, so a caller
        // waiting for its k-th answer passes a running total.
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_locked(prefix) >= n; });
    }
    // A snapshot that does not wait; the tests use it only after waiting for a later event.
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(m_mtx);
        return count_locked(prefix);
    }
    // Every event, one per line, for failure messages.
    std::string all() {
        std::lock_guard<std::mutex> lock(m_mtx);
        std::string out;
        for (const auto& e : m_events) out += e + "\n";
        return out;
    }

    // Each callback flattens its arguments into one space-separated line, and the expected texts
    // in the tests follow that layout; for example, an attribute update becomes
    // "onChannelAttrUpdated lobby topic sync at 10 update".
    void onReconnecting(uint32_t n) override { add("onReconnecting " + std::to_string(n)); }
    void onReconnected(int) override { add("onReconnected"); }
    void onLoginSuccess(uint32_t uid, int) override { add("onLoginSuccess " + std::to_string(uid)); }
    void onLogout(int ecode) override { add("onLogout " + std::to_string(ecode)); }
    void onLoginFailed(int ecode) override { add("onLoginFailed " + std::to_string(ecode)); }
    void onChannelJoined(const char* c, size_t cn) override { add("onChannelJoined " + str(c, cn)); }
    void onChannelUserJoined(const char* a, size_t an, uint32_t uid) override {
        add("onChannelUserJoined " + str(a, an) + " " + std::to_string(uid));
    }
    void onChannelUserLeaved(const char* a, size_t an, uint32_t uid) override {
        add("onChannelUserLeaved " + str(a, an) + " " + std::to_string(uid));
    }
    // Account names here are read as NUL-terminated strings, and the uid array is ignored.
    void onChannelUserList(int n, char** accounts, uint32_t*) override {
        std::string list = "onChannelUserList " + std::to_string(n);
        for (int i = 0; i < n; ++i) list += std::string(" ") + accounts[i];
        add(list);
    }
    void onChannelAttrUpdated(const char* c, size_t cn, const char* n, size_t nn, const char* v, size_t vn,
                              const char* t, size_t tn) override {
        add("onChannelAttrUpdated " + str(c, cn) + " " + str(n, nn) + " " + str(v, vn) + " " + str(t, tn));
    }
    void onInviteReceived(const char* c, size_t cn, const char* a, size_t an, uint32_t uid, const char* e,
                          size_t en) override {
        add("onInviteReceived " + str(c, cn) + " " + str(a, an) + " " + std::to_string(uid) + " " + str(e, en));
    }
    void onInviteReceivedByPeer(const char* c, size_t cn, const char* a, size_t an, uint32_t) override {
        add("onInviteReceivedByPeer " + str(c, cn) + " " + str(a, an));
    }
    void onInviteAcceptedByPeer(const char* c, size_t cn, const char* a, size_t an, uint32_t, const char* e,
                                size_t en) override {
        add("onInviteAcceptedByPeer " + str(c, cn) + " " + str(a, an) + " " + str(e, en));
    }
    void onInviteFailed(const char* c, size_t cn, const char* a, size_t an, uint32_t, int ecode, const char*,
                        size_t) override {
        add("onInviteFailed " + str(c, cn) + " " + str(a, an) + " " + std::to_string(ecode));
    }
    void onInviteEndByPeer(const char* c, size_t cn, const char* a, size_t an, uint32_t, const char*,
                           size_t) override {
        add("onInviteEndByPeer " + str(c, cn) + " " + str(a, an));
    }
    void onInviteEndByMyself(const char* c, size_t cn, const char* a, size_t an, uint32_t) override {
        add("onInviteEndByMyself " + str(c, cn) + " " + str(a, an));
    }
    void onMessageSendSuccess(const char* id, size_t idn) override { add("onMessageSendSuccess " + str(id, idn)); }
    void onMessageSendError(const char* id, size_t idn, int ecode) override {
        add("onMessageSendError " + str(id, idn) + " " + std::to_string(ecode));
    }
    void onMessageInstantReceive(const char* a, size_t an, uint32_t uid, const char* m, size_t mn) override {
        add("onMessageInstantReceive " + str(a, an) + " " + std::to_string(uid) + " " + str(m, mn));
    }
    void onMessageChannelReceive(const char* c, size_t cn, const char* a, size_t an, uint32_t, const char* m,
                                 size_t mn) override {
        add("onMessageChannelReceive " + str(c, cn) + " " + str(a, an) + " " + str(m, mn));
    }
    void onInvokeRet(const char* id, size_t idn, const char* err, size_t errn, const char* r, size_t rn) override {
        // The error is bracketed so that an empty one still shows, as "[]".
        add("onInvokeRet " + str(id, idn) + " [" + str(err, errn) + "] " + str(r, rn));
    }
    void onUserAttrResult(const char* a, size_t an, const char* n, size_t nn, const char* v, size_t vn) override {
        add("onUserAttrResult " + str(a, an) + " " + str(n, nn) + " " + str(v, vn));
    }
    void onQueryUserStatusResult(const char* n, size_t nn, const char* s, size_t sn) override {
        add("onQueryUserStatusResult " + str(n, nn) + " " + str(s, sn));
    }
    void onError(const char* n, size_t nn, int ecode, const char* d, size_t dn) override {
        add("onError " + str(n, nn) + " " + std::to_string(ecode) + " " + str(d, dn));
    }

private:
    // The caller must hold m_mtx; it is called from the wait_for predicate, which runs under the
    // lock.
    size_t count_locked(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& e : m_events) n += e.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    // Pushes and notifies under the lock, so every waiter rescans the full list with the new event
    // in it.
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_events.push_back(e);
        m_cv.notify_all();
    }

    std::mutex m_mtx;
    std::condition_variable m_cv;
    // Only ever grows; nothing removes an event, which is what lets wait and count look back over
    // the whole history.
    std::vector<std::string> m_events;
};

// A non-owning pointer and length. Built from a std::string, it points into that string's buffer,
// so the string must outlive the Text; built from a C string, it takes strlen.
struct Text {
    Text(const char* s) : p(s), n(std::strlen(s)) {}
    Text(const std::string& s) : p(s.data()), n(s.size()) {}
    const char* p;
    size_t n;
};

// One signed-in user of the service. The instance outlives the test, so it
// is signed out and let go of the recorder before the recorder is freed:
// callbackSet returns once no event can reach the old object.
struct User {
    // The body runs before the members are destroyed, so events is still alive while the callback
    // is detached. A null api (creation failed) skips all three calls.
    ~User() {
        if (!api) return;
        api->logout();
        api->callbackSet(nullptr);
        api->destroy();
    }

    std::string account;
    // Stays null until sign_in creates the instance.
    nuvra_sdk_cpp::INuvraAPI* api = nullptr;
    Recorder events;
    // Filled from the onLoginSuccess event.
    uint32_t uid = 0;
};

// A user signed in by a process of its own, which dies when the test says.
class HeldSession {
public:
    // Runs HOLD_SESSION with the service address and account. If the spawn fails, pid_ stays -1
    // and die does nothing.
    HeldSession(const std::string& service_ip, const std::string& account) {
        const char* argv[] = {HOLD_SESSION, service_ip.c_str(), account.c_str(), nullptr};
        if (posix_spawn(&pid_, HOLD_SESSION, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    }
    ~HeldSession() { die(); }
    HeldSession(const HeldSession&) = delete;
    HeldSession& operator=(const HeldSession&) = delete;

    // SIGKILL gives the process no chance to sign out, so the service sees only its line closing;
    // waitpid reaps it. Resetting pid_ makes a second call, including the one from the destructor,
    // do nothing.
    void die() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

class ThroughLocalService : public ::testing::Test {
protected:
    // The extra arguments come after the defaults. A failed ASSERT here only returns from this
    // helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE; ip_ is set only once the service is
    // ready.
    void start(const std::string& ip, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--address", ip, "--line-port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        service_ = std::make_unique<LocalServiceProcess>(args);
        ASSERT_TRUE(service_->wait_ready()) << service_->error_output();
        ip_ = ip;
    }
    // The recorder is attached before login so that no event is lost. The uid is parsed after the
    // 15 characters of "onLoginSuccess ", so "onLoginSuccess 42" gives 42.
    void sign_in(User& u, const std::string& account) {
        u.account = account;
        u.api = createNuvraSDKInstanceCPP();
        ASSERT_NE(u.api, nullptr);
        u.api->callbackSet(&u.events);
        // Both settings go through the instance's dbg call before login; the first passes the
        // address the service listens on.
        dbg(u, "lbss", ip_);
        dbg(u, "norpt", "1");
        const std::string device_id = "d-" + account;
        // acc points into the account parameter, which outlives the login call.
        Text vid = "app", acc = account, token = "t", device = device_id;
        u.api->login(vid.p, vid.n, acc.p, acc.n, token.p, token.n, 0, device.p, device.n);
        std::string ok = u.events.wait("onLoginSuccess ");
        ASSERT_FALSE(ok.empty()) << u.events.all() << service_->error_output();
        u.uid = static_cast<uint32_t>(std::stoul(ok.substr(15)));
    }
    // Alice and bob signed in, both in "lobby".
    void meet_in_lobby(User& alice, User& bob) {
        ASSERT_NO_FATAL_FAILURE(sign_in(alice, "alice"));
        ASSERT_NO_FATAL_FAILURE(sign_in(bob, "bob"));
        join(alice, "lobby");
        join(bob, "lobby");
    }
    static void dbg(User& u, Text key, Text value) { u.api->dbg(key.p, key.n, value.p, value.n); }
    // An instant message that the service took.
    static void send(User& from, Text to, const std::string& text, Text id) {
        from.api->messageInstantSend(to.p, to.n, 0, text.data(), text.size(), id.p, id.n);
        std::string sent = "onMessageSendSuccess " + std::string(id.p, id.n);
        EXPECT_EQ(from.events.wait(sent), sent);
    }
    // Takes the user's first join event, so this is meant for a user's first channel only.
    static void join(User& u, Text channel) {
        u.api->channelJoin(channel.p, channel.n);
        EXPECT_EQ(u.events.wait("onChannelJoined "), "onChannelJoined " + std::string(channel.p, channel.n));
    }

    std::string ip_;
    std::unique_ptr<LocalServiceProcess> service_;
};

TEST_F(ThroughLocalService, TwoInstancesMeetInAChannelAndExchangeMessages) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(30)));
    User alice, bob;
    ASSERT_NO_FATAL_FAILURE(sign_in(alice, "alice"));
    ASSERT_NO_FATAL_FAILURE(sign_in(bob, "bob"));
    ASSERT_NE(alice.uid, bob.uid);

    join(alice, "lobby");
    join(bob, "lobby");
    // Bob joins second, so his list already holds both members, in this order.
    EXPECT_EQ(bob.events.wait("onChannelUserList "), "onChannelUserList 2 alice bob");
    EXPECT_EQ(alice.events.wait("onChannelUserJoined "), "onChannelUserJoined bob " + std::to_string(bob.uid));

    // The lengths are passed explicitly and match the literals: "sync at 10" is 10 bytes.
    alice.api->channelSetAttr("lobby", 5, "topic", 5, "sync at 10", 10);
    EXPECT_EQ(bob.events.wait("onChannelAttrUpdated "), "onChannelAttrUpdated lobby topic sync at 10 update");

    alice.api->messageInstantSend("bob", 3, 0, "hello bob", 9, "m1", 2);
    EXPECT_EQ(alice.events.wait("onMessageSendSuccess "), "onMessageSendSuccess m1");
    // The sender's uid arrives as 0 in this event.
    EXPECT_EQ(bob.events.wait("onMessageInstantReceive "), "onMessageInstantReceive alice 0 hello bob");

    bob.api->messageChannelSend("lobby", 5, "hi all", 6, "m2", 2);
    EXPECT_EQ(bob.events.wait("onMessageSendSuccess "), "onMessageSendSuccess m2");
    EXPECT_EQ(alice.events.wait("onMessageChannelReceive "), "onMessageChannelReceive lobby bob hi all");

    bob.api->channelLeave("lobby", 5);
    EXPECT_EQ(alice.events.wait("onChannelUserLeaved "), "onChannelUserLeaved bob " + std::to_string(bob.uid));

    // Polling after the pushes finds nothing twice: each message arrived once.
    alice.api->ping();
    EXPECT_EQ(bob.events.count("onMessageInstantReceive "), 1u);
    EXPECT_EQ(alice.events.count("onMessageChannelReceive "), 1u);
    EXPECT_EQ(alice.events.count("onError "), 0u) << alice.events.all();
    EXPECT_EQ(bob.events.count("onError "), 0u) << bob.events.all();
}

// A member who has just been answered acknowledges what reaches him next
// late, as a client that sends little does; an event the service held back
// for that acknowledgement would come some 40 ms after the change. The median
// of several rounds stands for the usual case, so a round slowed by a busy
// machine does not decide.
TEST_F(ThroughLocalService, AChannelEventReachesTheOtherMemberAtOnce) {
    // With 11 rounds, sorted[kRounds / 2] = sorted[5] is the median: five rounds on each side.
    constexpr int kRounds = 11;
    // Below the 40 ms a held-back event would take.
    constexpr double kBoundMs = 25;
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(35)));
    User alice, bob;
    ASSERT_NO_FATAL_FAILURE(meet_in_lobby(alice, bob));
    // Both members are known to be in the channel before the timed rounds begin.
    ASSERT_FALSE(alice.events.wait("onChannelUserJoined ").empty());

    std::vector<double> ms;
    size_t answers = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Two queries per round, each waited for using the running total in answers (2 after round
        // 0, 4 after round 1, and so on), so bob has just been answered when alice changes the
        // attribute.
        for (int k = 0; k < 2; ++k) {
            bob.api->queryUserStatus("alice", 5);
            ASSERT_TRUE(bob.events.wait_count("onQueryUserStatusResult ", ++answers)) << bob.events.all();
        }
        std::string value = "v" + std::to_string(round);
        // The value changes each round, so waiting on the whole text finds this round's update and
        // not an earlier one.
        std::string expected = "onChannelAttrUpdated lobby topic " + value + " update";
        auto start = std::chrono::steady_clock::now();
        alice.api->channelSetAttr("lobby", 5, "topic", 5, value.data(), value.size());
        ASSERT_EQ(bob.events.wait(expected), expected);
        // The time ends when bob's recorder has the event.
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // Alice's own copy is awaited too, so no update from this round is still in flight when
        // the next round starts.
        ASSERT_EQ(alice.events.wait(expected), expected);
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    std::string rounds;
    for (double m : ms) rounds += " " + std::to_string(m);
    // The failure message lists the rounds in the order they were run, not sorted.
    EXPECT_LT(sorted[kRounds / 2], kBoundMs) << "ms per round:" << rounds;
}

TEST_F(ThroughLocalService, AnInvitationIsReceivedAcceptedAndEnded) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(31)));
    User alice, bob;
    ASSERT_NO_FATAL_FAILURE(sign_in(alice, "alice"));
    ASSERT_NO_FATAL_FAILURE(sign_in(bob, "bob"));

    Text extra = "{\"media\":\"audio\"}";
    alice.api->channelInviteUser2("call-7", 6, "bob", 3, extra.p, extra.n);
    std::string received = bob.events.wait("onInviteReceived ");
    std::string from = "onInviteReceived call-7 alice " + std::to_string(alice.uid) + " ";
    // Only the start is fixed; the rest of the line is the extra text, checked piece by piece
    // below.
    ASSERT_EQ(received.compare(0, from.size(), from), 0) << received;
    EXPECT_NE(received.find("\"media\":\"audio\""), std::string::npos) << received;
    // The received extra carries a "callid" key that alice did not send.
    EXPECT_NE(received.find("\"callid\""), std::string::npos) << received;
    // The invitee's library acknowledges the invitation by itself.
    EXPECT_EQ(alice.events.wait("onInviteReceivedByPeer "), "onInviteReceivedByPeer call-7 bob");

    bob.api->channelInviteAccept("call-7", 6, "alice", 5, alice.uid, "{\"ok\":1}", 8);
    EXPECT_EQ(alice.events.wait("onInviteAcceptedByPeer "), "onInviteAcceptedByPeer call-7 bob {\"ok\":1}");

    alice.api->channelInviteEnd("call-7", 6, "bob", 3, bob.uid);
    EXPECT_EQ(alice.events.wait("onInviteEndByMyself "), "onInviteEndByMyself call-7 bob");
    EXPECT_EQ(bob.events.wait("onInviteEndByPeer "), "onInviteEndByPeer call-7 alice");

    // An invitee the service does not know ends in a failure event with code 703.
    alice.api->channelInviteUser("call-8", 6, "nobody", 6, 0);
    EXPECT_EQ(alice.events.wait("onInviteFailed "), "onInviteFailed call-8 nobody 703");
}

TEST_F(ThroughLocalService, MessageIdModeDeliversEachMessageOnce) {
    // The login config handed to the service sets config_msg_set to 1.
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(32), {"--login-config", R"({"config_msg_set":1})"}));
    User alice, bob;
    ASSERT_NO_FATAL_FAILURE(sign_in(alice, "alice"));
    ASSERT_NO_FATAL_FAILURE(sign_in(bob, "bob"));
    for (int i = 0; i < 3; ++i) {
        std::string msg = "note " + std::to_string(i);
        // No message id is given.
        alice.api->messageInstantSend("bob", 3, 0, msg.data(), msg.size(), "", 0);
        // The full text waits for this iteration's message; a bare prefix would return note 0
        // every time.
        EXPECT_EQ(bob.events.wait("onMessageInstantReceive alice 0 " + msg), "onMessageInstantReceive alice 0 " + msg);
    }
    // The acknowledging polls fetch the pushed messages again; they are dropped as seen.
    EXPECT_TRUE(service_->wait_output("call user_getmsg2"));
    EXPECT_EQ(bob.events.count("onMessageInstantReceive "), 3u) << bob.events.all();
}

TEST_F(ThroughLocalService, ASessionSurvivesALostLineAndKeepsItsMessages) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(33)));
    User alice, bob;
    ASSERT_NO_FATAL_FAILURE(meet_in_lobby(alice, bob));

    // Reporting the network as down makes the library reconnect, and the first attempt is numbered
    // 1.
    alice.api->setNetworkStatus(0);
    EXPECT_EQ(alice.events.wait("onReconnecting "), "onReconnecting 1");
    EXPECT_EQ(alice.events.wait("onReconnected"), "onReconnected");
    // The service saw the line come back, not a new login.
    EXPECT_TRUE(service_->wait_output("line_login2 "));

    // Still in the channel and still reachable, without having joined again.
    bob.api->messageChannelSend("lobby", 5, "after", 5, "m3", 2);
    EXPECT_EQ(alice.events.wait("onMessageChannelReceive "), "onMessageChannelReceive lobby bob after");
    bob.api->messageInstantSend("alice", 5, 0, "welcome back", 12, "m4", 2);
    EXPECT_EQ(alice.events.wait("onMessageInstantReceive "), "onMessageInstantReceive bob 0 welcome back");
    // The lost line never made the service report bob's channel as left.
    EXPECT_EQ(alice.events.count("onChannelUserLeaved "), 0u);
}

struct LostSessionCase {
    const char* name;
    // Whether bob signs in again while the session he lost still waits for him.
    bool back_before_it_ends;
    // Passed as --session-grace-ms: how long the service keeps a session whose line has closed.
    int grace_ms;
};

// Lets gtest print a case by its name.
void PrintTo(const LostSessionCase& c, std::ostream* os) { *os << c.name; }

class LostSession : public ThroughLocalService, public ::testing::WithParamInterface<LostSessionCase> {};

// Bob's process dies; what reaches his session while its line is down was
// pushed to no line of his, so when the session ends it goes on to his
// account: to the session he has again, or to his next one. What a live line
// of his had pushed comes only once.
TEST_P(LostSession, HandsWhatItNeverPushedToTheAccount) {
    const LostSessionCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        start(nuvra_test::own_loopback_ip(36), {"--session-grace-ms", std::to_string(c.grace_ms)}));
    User alice, bob;
    ASSERT_NO_FATAL_FAILURE(sign_in(alice, "alice"));
    // The process logs bob in on a line of its own; the test goes on only once the service has
    // logged that login.
    HeldSession lost(ip_, "bob");
    ASSERT_TRUE(service_->wait_output("login account=bob ")) << service_->error_output();
    // Sent while the held session's line is live, so it reaches that line and must never reach the
    // bob signed in later.
    send(alice, "bob", "before", "m1");
    lost.die();
    // The service must have seen the line close before the messages meant to wait for bob are
    // sent.
    ASSERT_TRUE(service_->wait_output("closed; session "));

    send(alice, "bob", "while away", "m2");
    Text extra = "{\"media\":\"audio\"}";
    alice.api->channelInviteUser2("call-9", 6, "bob", 3, extra.p, extra.n);
    // The invitation has been handled before bob comes back.
    ASSERT_TRUE(service_->wait_output("call voip_invite "));
    const std::string ended = "account=bob ended: expired";
    // NextSession waits for the old session to expire (1000 ms grace, plus 5000 ms of slack)
    // before bob signs in again.
    if (!c.back_before_it_ends) {
        ASSERT_TRUE(service_->wait_output(ended, c.grace_ms + 5000));
    }
    ASSERT_NO_FATAL_FAILURE(sign_in(bob, "bob"));
    if (c.back_before_it_ends) {
        // Counts at once, without waiting; with a 5000 ms grace the old session should still be
        // waiting when bob is back.
        ASSERT_EQ(service_->count_output(ended, 0, 0), 0u) << "bob came back too late";
    }
    send(alice, "bob", "after", "m3");

    // The longer timeout covers SessionAlreadyBack, where the waiting message may be handed on
    // only when the old session ends.
    EXPECT_EQ(bob.events.wait("onMessageInstantReceive alice 0 while away", c.grace_ms + 5000),
              "onMessageInstantReceive alice 0 while away");
    std::string invited = bob.events.wait("onInviteReceived ");
    // rfind(..., 0) == 0 means the line starts with that text.
    EXPECT_EQ(invited.rfind("onInviteReceived call-9 alice " + std::to_string(alice.uid) + " ", 0), 0u) << invited;
    EXPECT_NE(invited.find("\"media\":\"audio\""), std::string::npos) << invited;
    EXPECT_EQ(alice.events.wait("onInviteReceivedByPeer "), "onInviteReceivedByPeer call-9 bob");
    // A message handed on twice would have come before this one.
    ASSERT_TRUE(service_->wait_output(ended, c.grace_ms + 5000));
    send(alice, "bob", "last", "m4");
    EXPECT_EQ(bob.events.wait("onMessageInstantReceive alice 0 last"), "onMessageInstantReceive alice 0 last");
    EXPECT_EQ(bob.events.count("onMessageInstantReceive alice 0 before"), 0u) << bob.events.all();
    EXPECT_EQ(bob.events.count("onMessageInstantReceive alice 0 while away"), 1u) << bob.events.all();
    EXPECT_EQ(bob.events.count("onMessageInstantReceive alice 0 after"), 1u) << bob.events.all();
    EXPECT_EQ(bob.events.count("onInviteReceived "), 1u) << bob.events.all();
}

// The lambda names each instance after its case, as NextSession and SessionAlreadyBack.
INSTANTIATE_TEST_SUITE_P(Cases, LostSession,
                         ::testing::Values(LostSessionCase{"NextSession", false, 1000},
                                           LostSessionCase{"SessionAlreadyBack", true, 5000}),
                         [](const ::testing::TestParamInfo<LostSessionCase>& info) { return info.param.name; });

TEST_F(ThroughLocalService, AttributesStatusAndInvokeAreAnswered) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(34)));
    User alice, bob;
    ASSERT_NO_FATAL_FAILURE(sign_in(alice, "alice"));
    ASSERT_NO_FATAL_FAILURE(sign_in(bob, "bob"));
    alice.api->setAttr("color", 5, "blue", 4);
    // The two users have lines of their own: bob asks once alice's call is served.
    ASSERT_TRUE(service_->wait_output("call user_set_attr "));
    bob.api->getUserAttr("alice", 5, "color", 5);
    EXPECT_EQ(bob.events.wait("onUserAttrResult "), "onUserAttrResult alice color blue");
    bob.api->queryUserStatus("alice", 5);
    // Status 1 while alice is signed in; after her logout the same query is expected to give 0.
    EXPECT_EQ(bob.events.wait("onQueryUserStatusResult "), "onQueryUserStatusResult alice 1");

    Text name = "io.nuvra.signal.echo", args = "{\"n\":1}";
    alice.api->invoke(name.p, name.n, args.p, args.n, "c1", 2);
    // The echo sends the arguments back together with the method's last name and "ok"; the error
    // between the brackets is empty.
    EXPECT_EQ(alice.events.wait("onInvokeRet "),
              "onInvokeRet c1 [] {\"args\":{\"n\":1},\"method\":\"echo\",\"result\":\"ok\"}");

    alice.api->logout();
    // The logout event carries code 101.
    EXPECT_EQ(alice.events.wait("onLogout "), "onLogout 101");
    // The service has handled the logout before bob asks again.
    ASSERT_TRUE(service_->wait_output("call user_logout "));
    bob.api->queryUserStatus("alice", 5);
    EXPECT_EQ(bob.events.wait("onQueryUserStatusResult alice 0"), "onQueryUserStatusResult alice 0");
}

}  // namespace
