// Two users sign in to a signaling service, meet in a channel, set a channel
// attribute, exchange an instant and a channel message, invoke a server
// method and log out, through the C++ binding. Every event is printed as one
// line that starts with the event's name and ends with the thread it came on;
// the library's own log lines go to the file given with --log (default:
// standard error).
//
//   chat_demo [--service 127.0.0.1] [--log FILE]

#include <nuvra_sig.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using nuvra_sdk_cpp::INuvraAPI;

// Copies exactly n bytes, so a text that holds a zero byte or lacks a terminator is kept whole;
// every handler and invite() build their fields with it.
std::string str(const char* p, size_t n) { return std::string(p, n); }

// What the main thread waits for: notes that the event handlers leave.
class Progress {
public:
    // Called from the network thread by the handlers; the note goes into the set under the lock
    // and every waiter is woken, so noting the same text twice changes nothing.
    void note(const std::string& what) {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_notes.insert(what);
        m_cv.notify_all();
    }
    // Returns true at once if the note was left before the wait began, since the predicate is
    // checked before sleeping; spurious wakeups are ignored. On timeout it prints the missing note
    // and returns false, which run() turns into exit code 1.
    bool wait(const std::string& what, int timeout_ms = 15000) {
        std::unique_lock<std::mutex> lock(m_mtx);
        if (m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_notes.count(what) > 0; }))
            return true;
        std::printf("FAILED waiting for %s\n", what.c_str());
        return false;
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    // Notes are never removed, so a note stays true for every later wait, and each wait in run()
    // names a note that no earlier step leaves, such as "alice: login" beside "bob: login".
    std::set<std::string> m_notes;
};

// Set first in main(), before any instance exists; print() compares each caller with it.
std::thread::id g_main_thread;
// Shared by print() and onLog(), so event lines of both users and the library's log lines never
// mix within a line.
std::mutex g_print_mtx;
// Replaced by --log; main() falls back to standard error when the file cannot be opened.
FILE* g_log = stderr;

// One object per user: every handler prints one line, and the handlers whose events run() waits
// for also leave a note prefixed with the user's name.
class Events : public nuvra_sdk_cpp::ICallBack {
public:
    Events(std::string user, Progress& progress) : m_user(std::move(user)), m_progress(progress) {}

    void onReconnecting(uint32_t nretry) override { print("onReconnecting", "nretry=" + std::to_string(nretry)); }
    void onReconnected(int fd) override { print("onReconnected", "fd=" + std::to_string(fd)); }
    void onLoginSuccess(uint32_t uid, int fd) override {
        print("onLoginSuccess", "uid=" + std::to_string(uid) + " fd=" + std::to_string(fd));
        note("login");
    }
    void onLogout(int ecode) override {
        print("onLogout", "ecode=" + std::to_string(ecode));
        // Any other code ends a session the application did not end itself.
        note(ecode == NUVRA_LOGOUT_E_USER ? "logout" : "session lost");
    }
    void onLoginFailed(int ecode) override { print("onLoginFailed", "ecode=" + std::to_string(ecode)); }
    void onChannelJoined(const char* ch, size_t chn) override {
        print("onChannelJoined", "channel=" + str(ch, chn));
        note("joined");
    }
    void onChannelJoinFailed(const char* ch, size_t chn, int ecode) override {
        print("onChannelJoinFailed", "channel=" + str(ch, chn) + " ecode=" + std::to_string(ecode));
    }
    void onChannelLeaved(const char* ch, size_t chn, int ecode) override {
        print("onChannelLeaved", "channel=" + str(ch, chn) + " ecode=" + std::to_string(ecode));
    }
    void onChannelUserJoined(const char* acc, size_t accn, uint32_t uid) override {
        print("onChannelUserJoined", "account=" + str(acc, accn) + " uid=" + std::to_string(uid));
        note("user joined " + str(acc, accn));
    }
    void onChannelUserLeaved(const char* acc, size_t accn, uint32_t uid) override {
        print("onChannelUserLeaved", "account=" + str(acc, accn) + " uid=" + std::to_string(uid));
    }
    // Unlike the other events, the accounts here are read as zero-terminated strings. Members are
    // joined as account:uid with commas, e.g. n=2 gives "alice:1,bob:2"; n=0 prints an empty list.
    void onChannelUserList(int n, char** accounts, uint32_t* uids) override {
        std::string members;
        for (int i = 0; i < n; ++i) members += std::string(i ? "," : "") + accounts[i] + ":" + std::to_string(uids[i]);
        print("onChannelUserList", "n=" + std::to_string(n) + " members=" + members);
    }
    void onChannelQueryUserNumResult(const char* ch, size_t chn, int ecode, int num) override {
        print("onChannelQueryUserNumResult",
              "channel=" + str(ch, chn) + " ecode=" + std::to_string(ecode) + " num=" + std::to_string(num));
    }
    void onChannelQueryUserIsIn(const char* ch, size_t chn, const char* acc, size_t accn, int isIn) override {
        print("onChannelQueryUserIsIn",
              "channel=" + str(ch, chn) + " account=" + str(acc, accn) + " isIn=" + std::to_string(isIn));
    }
    void onChannelAttrUpdated(const char* ch, size_t chn, const char* name, size_t namen, const char* value,
                              size_t valuen, const char* type, size_t typen) override {
        print("onChannelAttrUpdated", "channel=" + str(ch, chn) + " name=" + str(name, namen) +
                                          " value=" + str(value, valuen) + " type=" + str(type, typen));
        // Both users note the attribute by name, and run() waits for both notes, so the update has
        // reached each member.
        note("attr " + str(name, namen));
    }
    void onInviteReceived(const char* ch, size_t chn, const char* acc, size_t accn, uint32_t uid, const char* extra,
                          size_t extran) override {
        print("onInviteReceived", invite(ch, chn, acc, accn, uid) + " extra=" + str(extra, extran));
    }
    void onInviteReceivedByPeer(const char* ch, size_t chn, const char* acc, size_t accn, uint32_t uid) override {
        print("onInviteReceivedByPeer", invite(ch, chn, acc, accn, uid));
    }
    void onInviteAcceptedByPeer(const char* ch, size_t chn, const char* acc, size_t accn, uint32_t uid,
                                const char* extra, size_t extran) override {
        print("onInviteAcceptedByPeer", invite(ch, chn, acc, accn, uid) + " extra=" + str(extra, extran));
    }
    void onInviteRefusedByPeer(const char* ch, size_t chn, const char* acc, size_t accn, uint32_t uid,
                               const char* extra, size_t extran) override {
        print("onInviteRefusedByPeer", invite(ch, chn, acc, accn, uid) + " extra=" + str(extra, extran));
    }
    void onInviteFailed(const char* ch, size_t chn, const char* acc, size_t accn, uint32_t uid, int ecode,
                        const char* extra, size_t extran) override {
        print("onInviteFailed",
              invite(ch, chn, acc, accn, uid) + " ecode=" + std::to_string(ecode) + " extra=" + str(extra, extran));
    }
    void onInviteEndByPeer(const char* ch, size_t chn, const char* acc, size_t accn, uint32_t uid, const char* extra,
                           size_t extran) override {
        print("onInviteEndByPeer", invite(ch, chn, acc, accn, uid) + " extra=" + str(extra, extran));
    }
    void onInviteEndByMyself(const char* ch, size_t chn, const char* acc, size_t accn, uint32_t uid) override {
        print("onInviteEndByMyself", invite(ch, chn, acc, accn, uid));
    }
    void onInviteMsg(const char* ch, size_t chn, const char* acc, size_t accn, uint32_t uid, const char* type,
                     size_t typen, const char* data, size_t datan, const char* extra, size_t extran) override {
        print("onInviteMsg", invite(ch, chn, acc, accn, uid) + " msgType=" + str(type, typen) +
                                 " msgData=" + str(data, datan) + " extra=" + str(extra, extran));
    }
    void onMessageSendError(const char* id, size_t idn, int ecode) override {
        print("onMessageSendError", "messageID=" + str(id, idn) + " ecode=" + std::to_string(ecode));
    }
    void onMessageSendProgress(const char* acc, size_t accn, const char* id, size_t idn, const char* type,
                               size_t typen, const char* info, size_t infon) override {
        print("onMessageSendProgress", "account=" + str(acc, accn) + " messageID=" + str(id, idn) +
                                           " type=" + str(type, typen) + " info=" + str(info, infon));
    }
    void onMessageSendSuccess(const char* id, size_t idn) override {
        print("onMessageSendSuccess", "messageID=" + str(id, idn));
        // Keyed by the message ID given to the send, so "m1" and "m2" are told apart.
        note("sent " + str(id, idn));
    }
    void onMessageAppReceived(const char* msg, size_t msgn) override {
        print("onMessageAppReceived", "msg=" + str(msg, msgn));
    }
    void onMessageInstantReceive(const char* acc, size_t accn, uint32_t uid, const char* msg, size_t msgn) override {
        print("onMessageInstantReceive", "account=" + str(acc, accn) + " uid=" + std::to_string(uid) +
                                             " msg=" + str(msg, msgn));
        note("instant");
    }
    void onMessageChannelReceive(const char* ch, size_t chn, const char* acc, size_t accn, uint32_t uid,
                                 const char* msg, size_t msgn) override {
        print("onMessageChannelReceive", "channel=" + str(ch, chn) + " account=" + str(acc, accn) +
                                             " uid=" + std::to_string(uid) + " msg=" + str(msg, msgn));
        note("channel message");
    }
    // Only the process-wide instance receives the library's log lines.
    void onLog(const char* txt, size_t txtn) override {
        // Takes the same lock as print(), but writes to g_log without user or thread, since log
        // lines are not tied to one user.
        std::lock_guard<std::mutex> lock(g_print_mtx);
        std::fprintf(g_log, "%.*s\n", static_cast<int>(txtn), txt);
    }
    void onInvokeRet(const char* id, size_t idn, const char* err, size_t errn, const char* resp,
                     size_t respn) override {
        print("onInvokeRet", "callID=" + str(id, idn) + " err=" + str(err, errn) + " resp=" + str(resp, respn));
        note("invoke");
    }
    void onMsg(const char* from, size_t fromn, const char* t, size_t tn, const char* msg, size_t msgn) override {
        print("onMsg", "from=" + str(from, fromn) + " t=" + str(t, tn) + " msg=" + str(msg, msgn));
    }
    void onUserAttrResult(const char* acc, size_t accn, const char* name, size_t namen, const char* value,
                          size_t valuen) override {
        print("onUserAttrResult",
              "account=" + str(acc, accn) + " name=" + str(name, namen) + " value=" + str(value, valuen));
    }
    void onUserAttrAllResult(const char* acc, size_t accn, const char* value, size_t valuen) override {
        print("onUserAttrAllResult", "account=" + str(acc, accn) + " value=" + str(value, valuen));
    }
    void onError(const char* name, size_t namen, int ecode, const char* desc, size_t descn) override {
        print("onError", "name=" + str(name, namen) + " ecode=" + std::to_string(ecode) + " desc=" + str(desc, descn));
    }
    void onQueryUserStatusResult(const char* name, size_t namen, const char* status, size_t statusn) override {
        print("onQueryUserStatusResult", "name=" + str(name, namen) + " status=" + str(status, statusn));
    }
    // Only the size of the second buffer is printed, not its bytes.
    void onDbg(const char* a, size_t an, const char*, size_t bn) override {
        print("onDbg", "a=" + str(a, an) + " bytes=" + std::to_string(bn));
    }
    void onBCCall_result(const char* reason, size_t reasonn, const char* ret, size_t retn, const char* id,
                         size_t idn) override {
        print("onBCCall_result",
              "reason=" + str(reason, reasonn) + " json_ret=" + str(ret, retn) + " callID=" + str(id, idn));
    }

private:
    // The fields common to every invite event, so those lines have one layout.
    static std::string invite(const char* ch, size_t chn, const char* acc, size_t accn, uint32_t uid) {
        return "channel=" + str(ch, chn) + " account=" + str(acc, accn) + " uid=" + std::to_string(uid);
    }
    void print(const char* event, const std::string& fields) {
        // Every thread other than the one main() started on is labelled network.
        const char* thread = std::this_thread::get_id() == g_main_thread ? "main" : "network";
        std::lock_guard<std::mutex> lock(g_print_mtx);
        std::printf("%s %s user=%s thread=%s\n", event, fields.c_str(), m_user.c_str(), thread);
        // Flushed before the lock is released, so each line is out in order even when stdout is
        // redirected and fully buffered.
        std::fflush(stdout);
    }
    // The prefix makes the note match run()'s waits, e.g. bob's join becomes "bob: joined".
    void note(const std::string& what) { m_progress.note(m_user + ": " + what); }

    std::string m_user;
    Progress& m_progress;
};

// Texts go in as a pointer and a byte count.
struct Text {
    // Implicit, so a literal can be passed where a Text is expected; the text must end in a zero
    // byte for strlen to measure it.
    Text(const char* s) : p(s), n(std::strlen(s)) {}
    // Points into the string's own storage, so the string must outlive this Text.
    Text(const std::string& s) : p(s.data()), n(s.size()) {}
    const char* p;
    size_t n;
};

// Passes key and value as pointer and byte count, the form the binding takes.
void dbg(INuvraAPI* api, Text key, Text value) { api->dbg(key.p, key.n, value.p, value.n); }

// Runs the steps in order, each one waiting for its notes before the next starts; the first
// missing note ends the run with 1.
int run(const std::string& service) {
    // Events and log lines may come until the process exits: the objects they
    // reach live as long, and are made before the first instance so that they
    // are destroyed only after the library's thread has stopped.
    static Progress progress;
    static Events alice_events("alice", progress);
    static Events bob_events("bob", progress);
    // Per the onLog comment, only the process-wide instance delivers log lines, so they reach
    // alice_events alone.
    INuvraAPI* alice = getNuvraSDKInstanceCPP();
    INuvraAPI* bob = createNuvraSDKInstanceCPP();
    if (!alice || !bob) {
        std::printf("FAILED to get two instances\n");
        return 1;
    }
    alice->callbackSet(&alice_events);
    bob->callbackSet(&bob_events);
    for (INuvraAPI* api : {alice, bob}) {
        // Discovery asks this host only, by name and as its built-in address.
        dbg(api, "lbss", service);
    }

    // Literals passed straight to the binding carry their byte counts by hand ("alice", 5;
    // "device-a", 8); changing a literal means changing its count.
    const Text app = "demo", token = "any-token";
    alice->login(app.p, app.n, "alice", 5, token.p, token.n, 0, "device-a", 8);
    bob->login(app.p, app.n, "bob", 3, token.p, token.n, 0, "device-b", 8);
    // Both logins are awaited before either user joins, since a join needs a logged-in session.
    if (!progress.wait("alice: login") || !progress.wait("bob: login")) return 1;

    const Text lobby = "lobby";
    alice->channelJoin(lobby.p, lobby.n);
    if (!progress.wait("alice: joined")) return 1;
    bob->channelJoin(lobby.p, lobby.n);
    // Waiting for alice to see bob join makes sure both are members before the attribute and
    // channel message, which only members receive.
    if (!progress.wait("bob: joined") || !progress.wait("alice: user joined bob")) return 1;

    alice->channelSetAttr(lobby.p, lobby.n, "topic", 5, "weekly sync", 11);
    // Both users must see the update, so the attribute event went out to the whole channel.
    if (!progress.wait("alice: attr topic") || !progress.wait("bob: attr topic")) return 1;

    alice->messageInstantSend("bob", 3, 0, "hello bob", 9, "m1", 2);
    // The sender's success and the receiver's instant event are awaited separately, as they come
    // on different instances.
    if (!progress.wait("alice: sent m1") || !progress.wait("bob: instant")) return 1;

    bob->messageChannelSend(lobby.p, lobby.n, "hello lobby", 11, "m2", 2);
    if (!progress.wait("bob: sent m2") || !progress.wait("alice: channel message")) return 1;

    const Text method = "io.nuvra.signal.echo", args = "{\"question\":42}";
    // "call-1" is the call ID that onInvokeRet reports back.
    alice->invoke(method.p, method.n, args.p, args.n, "call-1", 6);
    if (!progress.wait("alice: invoke")) return 1;

    alice->logout();
    bob->logout();
    // These notes come only when onLogout reports NUVRA_LOGOUT_E_USER; any other code notes
    // "session lost" instead, and the wait times out.
    if (!progress.wait("alice: logout") || !progress.wait("bob: logout")) return 1;
    std::printf("done\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_main_thread = std::this_thread::get_id();
    std::string service = "127.0.0.1";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--service") == 0) service = argv[i + 1];
        if (std::strcmp(argv[i], "--log") == 0) g_log = std::fopen(argv[i + 1], "a");
    }
    // fopen returns null when the file cannot be opened; log lines then go to standard error.
    if (!g_log) g_log = stderr;
    return run(service);
}
