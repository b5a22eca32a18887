/* The same session as chat_demo.cpp through the C table: two users sign in
 * to a signaling service, meet in a channel, set a channel attribute,
 * exchange an instant and a channel message, invoke a server method and log
 * out. Every event is printed as one line that starts with the event's name
 * and ends with the thread it came on; the library's own log lines go to the
 * file given with --log (default: standard error).
 *
 *   chat_demo_c [--service 127.0.0.1] [--log FILE]
 */

#define _POSIX_C_SOURCE 200809L

#include <nuvra_sig.h>

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* What the main thread waits for: notes the event handlers leave. */
#define MAX_NOTES 64
/* Guards g_notes and g_note_count, and also serialises every line written to stdout and g_log, so
   event lines printed from the main and network threads never interleave. */
static pthread_mutex_t g_mtx = PTHREAD_MUTEX_INITIALIZER;
/* Broadcast each time a note is added, so every waiter rescans the whole list. */
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
/* Each note is "<user name>: <what>", cut to 63 characters. Notes are never removed, so a note
   left before anyone waits for it still counts. */
static char g_notes[MAX_NOTES][64];
static int g_note_count;
/* Set by main before run starts. print_event compares against it to label each event as coming
   from the main thread or the network thread. */
static pthread_t g_main_thread;
/* Either stderr or the file opened for --log. onLog writes the library's log lines here under
   g_mtx. */
static FILE* g_log;

/* The callback structure comes first, so a handler finds its user from it. */
typedef struct User {
    ICallBackC cb;
    /* Used as the prefix of each note and as the user= field of each event line. The literals in
       run live for the whole process. */
    const char* name;
} User;

/* Runs on whichever thread delivers the event. Once MAX_NOTES notes exist, later ones are silently
   dropped, and a wait_note for them can only time out. */
static void note(ICallBackC* cb, const char* what) {
    pthread_mutex_lock(&g_mtx);
    if (g_note_count < MAX_NOTES) {
        /* For example, cb of alice_user with "login" stores "alice: login", which is exactly the
           string run passes to wait_note. */
        snprintf(g_notes[g_note_count++], sizeof g_notes[0], "%s: %s", ((User*)cb)->name, what);
        pthread_cond_broadcast(&g_cv);
    }
    pthread_mutex_unlock(&g_mtx);
}

/* Returns 1 as soon as any stored note equals what, including a note recorded before the call.
   That is why run can start both logins and then wait for each in turn. It returns 0 and prints a
   failure line when 15 seconds pass without a match. */
static int wait_note(const char* what) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    /* The deadline is absolute on CLOCK_REALTIME, which matches the clock of a condition variable
       created with the default initializer. */
    deadline.tv_sec += 15;
    pthread_mutex_lock(&g_mtx);
    for (;;) {
        for (int i = 0; i < g_note_count; ++i) {
            if (strcmp(g_notes[i], what) == 0) {
                pthread_mutex_unlock(&g_mtx);
                return 1;
            }
        }
        /* Any other return, including a spurious wakeup, goes back to rescanning. The loop exits
           only when the deadline passes. */
        if (pthread_cond_timedwait(&g_cv, &g_mtx, &deadline) == ETIMEDOUT) break;
    }
    pthread_mutex_unlock(&g_mtx);
    printf("FAILED waiting for %s\n", what);
    return 0;
}

/* One event line: name, fields, user, thread. */
static void print_event(ICallBackC* cb, const char* event, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* The fields are formatted before taking the lock and truncated to 1023 bytes. An event delivered
   inside an API call made on the main thread is labelled "main"; all others are labelled
   "network". */
static void print_event(ICallBackC* cb, const char* event, const char* fmt, ...) {
    char fields[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(fields, sizeof fields, fmt, ap);
    va_end(ap);
    const char* thread = pthread_equal(pthread_self(), g_main_thread) ? "main" : "network";
    pthread_mutex_lock(&g_mtx);
    /* The lock keeps this line whole against other event lines and against onLog writing to
       stderr. */
    printf("%s %s user=%s thread=%s\n", event, fields, ((User*)cb)->name, thread);
    fflush(stdout);
    pthread_mutex_unlock(&g_mtx);
}

/* Texts arrive as a pointer and a length, not NUL-terminated, so each "%.*s" takes an int
   precision followed by the pointer. For example, S(ch, 5) with ch at "lobby..." prints only
   "lobby". */
#define S(p, n) (int)(n), (p)

static void onReconnecting(ICallBackC* cb, uint32_t nretry) { print_event(cb, "onReconnecting", "nretry=%u", nretry); }
static void onReconnected(ICallBackC* cb, int fd) { print_event(cb, "onReconnected", "fd=%d", fd); }
/* Leaves "login", which run waits for once per user before any channel work. */
static void onLoginSuccess(ICallBackC* cb, uint32_t uid, int fd) {
    print_event(cb, "onLoginSuccess", "uid=%u fd=%d", uid, fd);
    note(cb, "login");
}
static void onLogout(ICallBackC* cb, int ecode) {
    print_event(cb, "onLogout", "ecode=%d", ecode);
    /* Any other code ends a session the application did not end itself. */
    note(cb, ecode == NUVRA_LOGOUT_E_USER ? "logout" : "session lost");
}
static void onLoginFailed(ICallBackC* cb, int ecode) { print_event(cb, "onLoginFailed", "ecode=%d", ecode); }
/* Leaves "joined". run waits for alice's before bob joins, so alice is already in the channel when
   bob arrives. */
static void onChannelJoined(ICallBackC* cb, const char* ch, size_t chn) {
    print_event(cb, "onChannelJoined", "channel=%.*s", S(ch, chn));
    note(cb, "joined");
}
static void onChannelJoinFailed(ICallBackC* cb, const char* ch, size_t chn, int ecode) {
    print_event(cb, "onChannelJoinFailed", "channel=%.*s ecode=%d", S(ch, chn), ecode);
}
static void onChannelLeaved(ICallBackC* cb, const char* ch, size_t chn, int ecode) {
    print_event(cb, "onChannelLeaved", "channel=%.*s ecode=%d", S(ch, chn), ecode);
}
/* With bob joining, alice's note becomes "alice: user joined bob", which run waits for after bob
   joins. Any account is cut so the note fits 64 bytes. */
static void onChannelUserJoined(ICallBackC* cb, const char* acc, size_t accn, uint32_t uid) {
    char what[64];
    print_event(cb, "onChannelUserJoined", "account=%.*s uid=%u", S(acc, accn), uid);
    snprintf(what, sizeof what, "user joined %.*s", S(acc, accn));
    note(cb, what);
}
static void onChannelUserLeaved(ICallBackC* cb, const char* acc, size_t accn, uint32_t uid) {
    print_event(cb, "onChannelUserLeaved", "account=%.*s uid=%u", S(acc, accn), uid);
}
/* Unlike the other handlers, the accounts here are read as NUL-terminated strings. Each entry is
   appended at the current end of members, so n=2 gives "a:1,b:2" for accounts a and b with uids 1
   and 2. Once the buffer is full, later entries are truncated away. */
static void onChannelUserList(ICallBackC* cb, int n, char** accounts, uint32_t* uids) {
    char members[512] = "";
    for (int i = 0; i < n; ++i) {
        size_t used = strlen(members);
        snprintf(members + used, sizeof members - used, "%s%s:%u", i ? "," : "", accounts[i], uids[i]);
    }
    print_event(cb, "onChannelUserList", "n=%d members=%s", n, members);
}
static void onChannelQueryUserNumResult(ICallBackC* cb, const char* ch, size_t chn, int ecode, int num) {
    print_event(cb, "onChannelQueryUserNumResult", "channel=%.*s ecode=%d num=%d", S(ch, chn), ecode, num);
}
static void onChannelQueryUserIsIn(ICallBackC* cb, const char* ch, size_t chn, const char* acc, size_t accn,
                                   int isIn) {
    print_event(cb, "onChannelQueryUserIsIn", "channel=%.*s account=%.*s isIn=%d", S(ch, chn), S(acc, accn), isIn);
}
/* The note is keyed by the attribute name only ("attr topic"), so both users' notes match whatever
   channel or value was set. */
static void onChannelAttrUpdated(ICallBackC* cb, const char* ch, size_t chn, const char* name, size_t namen,
                                 const char* value, size_t valuen, const char* type, size_t typen) {
    char what[64];
    print_event(cb, "onChannelAttrUpdated", "channel=%.*s name=%.*s value=%.*s type=%.*s", S(ch, chn),
                S(name, namen), S(value, valuen), S(type, typen));
    snprintf(what, sizeof what, "attr %.*s", S(name, namen));
    note(cb, what);
}
static void onInviteReceived(ICallBackC* cb, const char* ch, size_t chn, const char* acc, size_t accn, uint32_t uid,
                             const char* extra, size_t extran) {
    print_event(cb, "onInviteReceived", "channel=%.*s account=%.*s uid=%u extra=%.*s", S(ch, chn), S(acc, accn), uid,
                S(extra, extran));
}
static void onInviteReceivedByPeer(ICallBackC* cb, const char* ch, size_t chn, const char* acc, size_t accn,
                                   uint32_t uid) {
    print_event(cb, "onInviteReceivedByPeer", "channel=%.*s account=%.*s uid=%u", S(ch, chn), S(acc, accn), uid);
}
static void onInviteAcceptedByPeer(ICallBackC* cb, const char* ch, size_t chn, const char* acc, size_t accn,
                                   uint32_t uid, const char* extra, size_t extran) {
    print_event(cb, "onInviteAcceptedByPeer", "channel=%.*s account=%.*s uid=%u extra=%.*s", S(ch, chn),
                S(acc, accn), uid, S(extra, extran));
}
static void onInviteRefusedByPeer(ICallBackC* cb, const char* ch, size_t chn, const char* acc, size_t accn,
                                  uint32_t uid, const char* extra, size_t extran) {
    print_event(cb, "onInviteRefusedByPeer", "channel=%.*s account=%.*s uid=%u extra=%.*s", S(ch, chn), S(acc, accn),
                uid, S(extra, extran));
}
static void onInviteFailed(ICallBackC* cb, const char* ch, size_t chn, const char* acc, size_t accn, uint32_t uid,
                           int ecode, const char* extra, size_t extran) {
    print_event(cb, "onInviteFailed", "channel=%.*s account=%.*s uid=%u ecode=%d extra=%.*s", S(ch, chn),
                S(acc, accn), uid, ecode, S(extra, extran));
}
static void onInviteEndByPeer(ICallBackC* cb, const char* ch, size_t chn, const char* acc, size_t accn, uint32_t uid,
                              const char* extra, size_t extran) {
    print_event(cb, "onInviteEndByPeer", "channel=%.*s account=%.*s uid=%u extra=%.*s", S(ch, chn), S(acc, accn), uid,
                S(extra, extran));
}
static void onInviteEndByMyself(ICallBackC* cb, const char* ch, size_t chn, const char* acc, size_t accn,
                                uint32_t uid) {
    print_event(cb, "onInviteEndByMyself", "channel=%.*s account=%.*s uid=%u", S(ch, chn), S(acc, accn), uid);
}
static void onInviteMsg(ICallBackC* cb, const char* ch, size_t chn, const char* acc, size_t accn, uint32_t uid,
                        const char* type, size_t typen, const char* data, size_t datan, const char* extra,
                        size_t extran) {
    print_event(cb, "onInviteMsg", "channel=%.*s account=%.*s uid=%u msgType=%.*s msgData=%.*s extra=%.*s",
                S(ch, chn), S(acc, accn), uid, S(type, typen), S(data, datan), S(extra, extran));
}
static void onMessageSendError(ICallBackC* cb, const char* id, size_t idn, int ecode) {
    print_event(cb, "onMessageSendError", "messageID=%.*s ecode=%d", S(id, idn), ecode);
}
static void onMessageSendProgress(ICallBackC* cb, const char* acc, size_t accn, const char* id, size_t idn,
                                  const char* type, size_t typen, const char* info, size_t infon) {
    print_event(cb, "onMessageSendProgress", "account=%.*s messageID=%.*s type=%.*s info=%.*s", S(acc, accn),
                S(id, idn), S(type, typen), S(info, infon));
}
/* The note carries the message ID passed to the send call, for example "sent m1". Each message
   therefore needs its own ID for run to tell the sends apart. */
static void onMessageSendSuccess(ICallBackC* cb, const char* id, size_t idn) {
    char what[64];
    print_event(cb, "onMessageSendSuccess", "messageID=%.*s", S(id, idn));
    snprintf(what, sizeof what, "sent %.*s", S(id, idn));
    note(cb, what);
}
static void onMessageAppReceived(ICallBackC* cb, const char* msg, size_t msgn) {
    print_event(cb, "onMessageAppReceived", "msg=%.*s", S(msg, msgn));
}
/* Leaves "instant" without the sender or text; run only checks that bob received something. */
static void onMessageInstantReceive(ICallBackC* cb, const char* acc, size_t accn, uint32_t uid, const char* msg,
                                    size_t msgn) {
    print_event(cb, "onMessageInstantReceive", "account=%.*s uid=%u msg=%.*s", S(acc, accn), uid, S(msg, msgn));
    note(cb, "instant");
}
/* Leaves "channel message"; run waits for alice's copy of bob's send. */
static void onMessageChannelReceive(ICallBackC* cb, const char* ch, size_t chn, const char* acc, size_t accn,
                                    uint32_t uid, const char* msg, size_t msgn) {
    print_event(cb, "onMessageChannelReceive", "channel=%.*s account=%.*s uid=%u msg=%.*s", S(ch, chn), S(acc, accn),
                uid, S(msg, msgn));
    note(cb, "channel message");
}
/* Only the process-wide instance receives the library's log lines. */
static void onLog(ICallBackC* cb, const char* txt, size_t txtn) {
    (void)cb;
    /* g_log may be stderr, so this takes the same lock as the event lines. */
    pthread_mutex_lock(&g_mtx);
    fprintf(g_log, "%.*s\n", S(txt, txtn));
    pthread_mutex_unlock(&g_mtx);
}
/* The note omits the call ID, so any invoke answer satisfies run's single wait. */
static void onInvokeRet(ICallBackC* cb, const char* id, size_t idn, const char* err, size_t errn, const char* resp,
                        size_t respn) {
    print_event(cb, "onInvokeRet", "callID=%.*s err=%.*s resp=%.*s", S(id, idn), S(err, errn), S(resp, respn));
    note(cb, "invoke");
}
static void onMsg(ICallBackC* cb, const char* from, size_t fromn, const char* t, size_t tn, const char* msg,
                  size_t msgn) {
    print_event(cb, "onMsg", "from=%.*s t=%.*s msg=%.*s", S(from, fromn), S(t, tn), S(msg, msgn));
}
static void onUserAttrResult(ICallBackC* cb, const char* acc, size_t accn, const char* name, size_t namen,
                             const char* value, size_t valuen) {
    print_event(cb, "onUserAttrResult", "account=%.*s name=%.*s value=%.*s", S(acc, accn), S(name, namen),
                S(value, valuen));
}
static void onUserAttrAllResult(ICallBackC* cb, const char* acc, size_t accn, const char* value, size_t valuen) {
    print_event(cb, "onUserAttrAllResult", "account=%.*s value=%.*s", S(acc, accn), S(value, valuen));
}
static void onError(ICallBackC* cb, const char* name, size_t namen, int ecode, const char* desc, size_t descn) {
    print_event(cb, "onError", "name=%.*s ecode=%d desc=%.*s", S(name, namen), ecode, S(desc, descn));
}
static void onQueryUserStatusResult(ICallBackC* cb, const char* name, size_t namen, const char* status,
                                    size_t statusn) {
    print_event(cb, "onQueryUserStatusResult", "name=%.*s status=%.*s", S(name, namen), S(status, statusn));
}
/* Prints only b's length, not its bytes. */
static void onDbg(ICallBackC* cb, const char* a, size_t an, const char* b, size_t bn) {
    (void)b;
    print_event(cb, "onDbg", "a=%.*s bytes=%zu", S(a, an), bn);
}
static void onBCCall_result(ICallBackC* cb, const char* reason, size_t reasonn, const char* ret, size_t retn,
                            const char* id, size_t idn) {
    print_event(cb, "onBCCall_result", "reason=%.*s json_ret=%.*s callID=%.*s", S(reason, reasonn), S(ret, retn),
                S(id, idn));
}

/* The library calls every member without testing it, so all 37 are set. */
static void fill_callbacks(ICallBackC* cb) {
    /* Both users share these handlers; each handler tells the users apart by the cb pointer it
       receives. */
    cb->onReconnecting = onReconnecting;
    cb->onReconnected = onReconnected;
    cb->onLoginSuccess = onLoginSuccess;
    cb->onLogout = onLogout;
    cb->onLoginFailed = onLoginFailed;
    cb->onChannelJoined = onChannelJoined;
    cb->onChannelJoinFailed = onChannelJoinFailed;
    cb->onChannelLeaved = onChannelLeaved;
    cb->onChannelUserJoined = onChannelUserJoined;
    cb->onChannelUserLeaved = onChannelUserLeaved;
    cb->onChannelUserList = onChannelUserList;
    cb->onChannelQueryUserNumResult = onChannelQueryUserNumResult;
    cb->onChannelQueryUserIsIn = onChannelQueryUserIsIn;
    cb->onChannelAttrUpdated = onChannelAttrUpdated;
    cb->onInviteReceived = onInviteReceived;
    cb->onInviteReceivedByPeer = onInviteReceivedByPeer;
    cb->onInviteAcceptedByPeer = onInviteAcceptedByPeer;
    cb->onInviteRefusedByPeer = onInviteRefusedByPeer;
    cb->onInviteFailed = onInviteFailed;
    cb->onInviteEndByPeer = onInviteEndByPeer;
    cb->onInviteEndByMyself = onInviteEndByMyself;
    cb->onInviteMsg = onInviteMsg;
    cb->onMessageSendError = onMessageSendError;
    cb->onMessageSendProgress = onMessageSendProgress;
    cb->onMessageSendSuccess = onMessageSendSuccess;
    cb->onMessageAppReceived = onMessageAppReceived;
    cb->onMessageInstantReceive = onMessageInstantReceive;
    cb->onMessageChannelReceive = onMessageChannelReceive;
    cb->onLog = onLog;
    cb->onInvokeRet = onInvokeRet;
    cb->onMsg = onMsg;
    cb->onUserAttrResult = onUserAttrResult;
    cb->onUserAttrAllResult = onUserAttrAllResult;
    cb->onError = onError;
    cb->onQueryUserStatusResult = onQueryUserStatusResult;
    cb->onDbg = onDbg;
    cb->onBCCall_result = onBCCall_result;
}

/* Texts go in as a pointer and a byte count. */
#define T(s) (s), strlen(s)

/* Returns 0 after the full session, or 1 at the first step whose note does not arrive within 15
   seconds. The User structures are static because their callback pointers are handed to the
   library and must stay valid after run returns. */
static int run(const char* service) {
    static User alice_user = {.name = "alice"};
    static User bob_user = {.name = "bob"};
    fill_callbacks(&alice_user.cb);
    fill_callbacks(&bob_user.cb);
    /* Alice uses the instance from getNuvraSDKInstanceC and bob a newly created one, so only
       alice's callbacks receive onLog lines. */
    INuvraAPIC* alice = getNuvraSDKInstanceC();
    INuvraAPIC* bob = createNuvraSDKInstanceC();
    if (!alice || !bob) {
        printf("FAILED to get two instances\n");
        return 1;
    }
    /* The callbacks are registered before dbg and login, so no event from those calls finds the
       instance without a table. */
    alice->callbackSet(alice, &alice_user.cb);
    bob->callbackSet(bob, &bob_user.cb);
    /* Discovery asks this host only, by name and as its built-in address. */
    alice->dbg(alice, T("lbss"), T(service));
    bob->dbg(bob, T("lbss"), T(service));

    /* Both logins are started before either is awaited. Because notes persist, it does not matter
       which one finishes first. */
    alice->login(alice, T("demo"), T("alice"), T("any-token"), 0, T("device-a"));
    bob->login(bob, T("demo"), T("bob"), T("any-token"), 0, T("device-b"));
    if (!wait_note("alice: login") || !wait_note("bob: login")) return 1;

    alice->channelJoin(alice, T("lobby"));
    if (!wait_note("alice: joined")) return 1;
    /* Bob joins only after alice's join is confirmed, so alice receives onChannelUserJoined for
       him. */
    bob->channelJoin(bob, T("lobby"));
    if (!wait_note("bob: joined") || !wait_note("alice: user joined bob")) return 1;

    /* The attribute change must reach both members, so run waits for each user's "attr topic"
       note. */
    alice->channelSetAttr(alice, T("lobby"), T("topic"), T("weekly sync"));
    if (!wait_note("alice: attr topic") || !wait_note("bob: attr topic")) return 1;

    /* Waits for both sides: alice's send success for ID m1 and bob's receipt. */
    alice->messageInstantSend(alice, T("bob"), 0, T("hello bob"), T("m1"));
    if (!wait_note("alice: sent m1") || !wait_note("bob: instant")) return 1;

    /* Bob's channel send with ID m2 is confirmed on his side and must arrive at alice. */
    bob->messageChannelSend(bob, T("lobby"), T("hello lobby"), T("m2"));
    if (!wait_note("bob: sent m2") || !wait_note("alice: channel message")) return 1;

    /* "call-1" is the call ID the library reports back in onInvokeRet. */
    alice->invoke(alice, T("io.nuvra.signal.echo"), T("{\"question\":42}"), T("call-1"));
    if (!wait_note("alice: invoke")) return 1;

    alice->logout(alice);
    bob->logout(bob);
    /* onLogout notes "logout" only for NUVRA_LOGOUT_E_USER. Any other code notes "session lost",
       and this wait then fails after 15 seconds. */
    if (!wait_note("alice: logout") || !wait_note("bob: logout")) return 1;
    printf("done\n");
    return 0;
}

/* Options are read in flag/value pairs, so a trailing flag without a value is ignored, as are
   unknown flags. When a flag repeats, the last one wins. */
int main(int argc, char** argv) {
    const char* service = "127.0.0.1";
    g_main_thread = pthread_self();
    g_log = stderr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--service") == 0) service = argv[i + 1];
        if (strcmp(argv[i], "--log") == 0) {
            /* The log file is opened for appending. If it cannot be opened, the library's log
               lines still go to stderr. */
            FILE* f = fopen(argv[i + 1], "a");
            if (f) g_log = f;
        }
    }
    return run(service);
}
