/* A C application of the library: loads it with dlopen, finds the four entry
 * points bound to the version "test" and uses the C tables. Exits 0 when every
 * check holds, else prints the first that failed. Given a discovery address
 * and a line server, it also signs in there, joins a channel and signs out.
 *
 *     c_client <path of libnuvrasig.so> [<discovery ip> <line host:port>] */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "nuvra_sig.h"

/* Signature shared by the getter and the creator bound to the version "test": no arguments, and a
   pointer to a C table as the result. */
typedef INuvraAPIC* (*get_table_fn)(void);

/* Pairs the callback structure with atomic counters. The handlers update the counters on whatever
   thread the library calls them from, while main polls them through reaches. */
struct recorder {
    /* of() casts a structure pointer back to its recorder, which is only correct while cb sits at
       offset zero. */
    ICallBackC cb; /* first, so the structure handed back finds its recorder */
    /* Counts callbacks whose self was not &app.cb; main requires zero at the end. */
    atomic_int foreign_self;
    /* Counts texts whose byte at index size was not NUL; main requires zero at the end. */
    atomic_int unterminated;
    /* Counts onLog lines that contain the marker main passes to dbg; main waits for at least one. */
    atomic_int marker_lines;
    /* The uid of the last onLoginSuccess, cast to int; it stays 0 until a login succeeds. */
    atomic_int logged_in_uid;
    /* Becomes 1 only when onChannelJoined names exactly "room". */
    atomic_int joined;
    /* The code of the last onLogout; a later logout overwrites an earlier one. */
    atomic_int logout_code;
};

/* Static storage, so it is zeroed before fill runs and outlives every call the library makes into
   it. */
static struct recorder app;

/* Only valid for a pointer to a recorder's cb; the foreign_self count tells main whether any other
   pointer arrived. */
static struct recorder* of(ICallBackC* self) { return (struct recorder*)(void*)self; }

/* foreign_self is always counted on app, whatever self is, while unterminated goes through self.
   The check reads text[size], so for "room" with size 4 it requires text[4] to be '\0'. */
static void check_text(ICallBackC* self, const char* text, size_t size) {
    if (self != &app.cb) atomic_fetch_add(&app.foreign_self, 1);
    if (text[size] != '\0') atomic_fetch_add(&of(self)->unterminated, 1);
}

/* The NUL check runs first because strstr scans up to the terminator. */
static void record_onLog(ICallBackC* self, const char* txt, size_t txt_size) {
    check_text(self, txt, txt_size);
    if (strstr(txt, "c_client_marker")) atomic_fetch_add(&of(self)->marker_lines, 1);
}

/* Only the two texts are checked; the code is not recorded. */
static void record_onError(ICallBackC* self, const char* name, size_t name_size, int ecode, const char* desc,
                           size_t desc_size) {
    (void)ecode;
    check_text(self, name, name_size);
    check_text(self, desc, desc_size);
}

/* Only the channel text is checked; a failed join shows up as main's time-out on joined. */
static void record_onChannelJoinFailed(ICallBackC* self, const char* channelID, size_t channelID_size, int ecode) {
    (void)ecode;
    check_text(self, channelID, channelID_size);
}

/* main waits for a value of at least 7, the uid it passed to login, and then compares it exactly. */
static void record_onLoginSuccess(ICallBackC* self, uint32_t uid, int fd) {
    (void)fd;
    atomic_store(&of(self)->logged_in_uid, (int)uid);
}

/* The length and the bytes are compared instead of using strcmp, so "rooms" or a text without a
   terminator does not set joined. */
static void record_onChannelJoined(ICallBackC* self, const char* channelID, size_t channelID_size) {
    check_text(self, channelID, channelID_size);
    if (channelID_size == 4 && memcmp(channelID, "room", 4) == 0) atomic_store(&of(self)->joined, 1);
}

/* Nothing is recorded; a failed login surfaces as the time-out on logged_in_uid. */
static void record_onLoginFailed(ICallBackC* self, int ecode) {
    (void)self;
    (void)ecode;
}

/* Stores the code as is, so main sees the last logout only. */
static void record_onLogout(ICallBackC* self, int ecode) { atomic_store(&of(self)->logout_code, ecode); }

/* The ignore_ handlers fill the remaining slots, so every function pointer in the structure is
   set; they read nothing. */
static void ignore_onReconnecting(ICallBackC* self, uint32_t nretry) {
    (void)self; (void)nretry;
}

static void ignore_onReconnected(ICallBackC* self, int fd) {
    (void)self; (void)fd;
}

static void ignore_onChannelLeaved(ICallBackC* self, const char* channelID, size_t channelID_size, int ecode) {
    (void)self; (void)channelID; (void)ecode; (void)channelID_size;
}

static void ignore_onChannelUserJoined(ICallBackC* self, const char* account, size_t account_size, uint32_t uid) {
    (void)self; (void)account; (void)uid; (void)account_size;
}

static void ignore_onChannelUserLeaved(ICallBackC* self, const char* account, size_t account_size, uint32_t uid) {
    (void)self; (void)account; (void)uid; (void)account_size;
}

/* Neither accounts nor uids is read, so n is never checked against them. */
static void ignore_onChannelUserList(ICallBackC* self, int n, char** accounts, uint32_t* uids) {
    (void)self; (void)n; (void)accounts; (void)uids;
}

static void ignore_onChannelQueryUserNumResult(ICallBackC* self, const char* channelID, size_t channelID_size, int ecode, int num) {
    (void)self; (void)channelID; (void)ecode; (void)num; (void)channelID_size;
}

static void ignore_onChannelQueryUserIsIn(ICallBackC* self, const char* channelID, size_t channelID_size, const char* account, size_t account_size, int isIn) {
    (void)self; (void)channelID; (void)account; (void)isIn; (void)channelID_size; (void)account_size;
}

static void ignore_onChannelAttrUpdated(ICallBackC* self, const char* channelID, size_t channelID_size, const char* name, size_t name_size, const char* value, size_t value_size, const char* type, size_t type_size) {
    (void)self; (void)channelID; (void)name; (void)value; (void)type; (void)channelID_size; (void)name_size; (void)value_size; (void)type_size;
}

static void ignore_onInviteReceived(ICallBackC* self, const char* channelID, size_t channelID_size, const char* account, size_t account_size, uint32_t uid, const char* extra, size_t extra_size) {
    (void)self; (void)channelID; (void)account; (void)uid; (void)extra; (void)channelID_size; (void)account_size; (void)extra_size;
}

static void ignore_onInviteReceivedByPeer(ICallBackC* self, const char* channelID, size_t channelID_size, const char* account, size_t account_size, uint32_t uid) {
    (void)self; (void)channelID; (void)account; (void)uid; (void)channelID_size; (void)account_size;
}

static void ignore_onInviteAcceptedByPeer(ICallBackC* self, const char* channelID, size_t channelID_size, const char* account, size_t account_size, uint32_t uid, const char* extra, size_t extra_size) {
    (void)self; (void)channelID; (void)account; (void)uid; (void)extra; (void)channelID_size; (void)account_size; (void)extra_size;
}

static void ignore_onInviteRefusedByPeer(ICallBackC* self, const char* channelID, size_t channelID_size, const char* account, size_t account_size, uint32_t uid, const char* extra, size_t extra_size) {
    (void)self; (void)channelID; (void)account; (void)uid; (void)extra; (void)channelID_size; (void)account_size; (void)extra_size;
}

static void ignore_onInviteFailed(ICallBackC* self, const char* channelID, size_t channelID_size, const char* account, size_t account_size, uint32_t uid, int ecode, const char* extra, size_t extra_size) {
    (void)self; (void)channelID; (void)account; (void)uid; (void)ecode; (void)extra; (void)channelID_size; (void)account_size; (void)extra_size;
}

static void ignore_onInviteEndByPeer(ICallBackC* self, const char* channelID, size_t channelID_size, const char* account, size_t account_size, uint32_t uid, const char* extra, size_t extra_size) {
    (void)self; (void)channelID; (void)account; (void)uid; (void)extra; (void)channelID_size; (void)account_size; (void)extra_size;
}

static void ignore_onInviteEndByMyself(ICallBackC* self, const char* channelID, size_t channelID_size, const char* account, size_t account_size, uint32_t uid) {
    (void)self; (void)channelID; (void)account; (void)uid; (void)channelID_size; (void)account_size;
}

static void ignore_onInviteMsg(ICallBackC* self, const char* channelID, size_t channelID_size, const char* account, size_t account_size, uint32_t uid, const char* msgType, size_t msgType_size, const char* msgData, size_t msgData_size, const char* extra, size_t extra_size) {
    (void)self; (void)channelID; (void)account; (void)uid; (void)msgType; (void)msgData; (void)extra; (void)channelID_size; (void)account_size; (void)msgType_size; (void)msgData_size; (void)extra_size;
}

static void ignore_onMessageSendError(ICallBackC* self, const char* messageID, size_t messageID_size, int ecode) {
    (void)self; (void)messageID; (void)ecode; (void)messageID_size;
}

static void ignore_onMessageSendProgress(ICallBackC* self, const char* account, size_t account_size, const char* messageID, size_t messageID_size, const char* type, size_t type_size, const char* info, size_t info_size) {
    (void)self; (void)account; (void)messageID; (void)type; (void)info; (void)account_size; (void)messageID_size; (void)type_size; (void)info_size;
}

static void ignore_onMessageSendSuccess(ICallBackC* self, const char* messageID, size_t messageID_size) {
    (void)self; (void)messageID; (void)messageID_size;
}

static void ignore_onMessageAppReceived(ICallBackC* self, const char* msg, size_t msg_size) {
    (void)self; (void)msg; (void)msg_size;
}

static void ignore_onMessageInstantReceive(ICallBackC* self, const char* account, size_t account_size, uint32_t uid, const char* msg, size_t msg_size) {
    (void)self; (void)account; (void)uid; (void)msg; (void)account_size; (void)msg_size;
}

static void ignore_onMessageChannelReceive(ICallBackC* self, const char* channelID, size_t channelID_size, const char* account, size_t account_size, uint32_t uid, const char* msg, size_t msg_size) {
    (void)self; (void)channelID; (void)account; (void)uid; (void)msg; (void)channelID_size; (void)account_size; (void)msg_size;
}

static void ignore_onInvokeRet(ICallBackC* self, const char* callID, size_t callID_size, const char* err, size_t err_size, const char* resp, size_t resp_size) {
    (void)self; (void)callID; (void)err; (void)resp; (void)callID_size; (void)err_size; (void)resp_size;
}

static void ignore_onMsg(ICallBackC* self, const char* from, size_t from_size, const char* t, size_t t_size, const char* msg, size_t msg_size) {
    (void)self; (void)from; (void)t; (void)msg; (void)from_size; (void)t_size; (void)msg_size;
}

static void ignore_onUserAttrResult(ICallBackC* self, const char* account, size_t account_size, const char* name, size_t name_size, const char* value, size_t value_size) {
    (void)self; (void)account; (void)name; (void)value; (void)account_size; (void)name_size; (void)value_size;
}

static void ignore_onUserAttrAllResult(ICallBackC* self, const char* account, size_t account_size, const char* value, size_t value_size) {
    (void)self; (void)account; (void)value; (void)account_size; (void)value_size;
}

static void ignore_onQueryUserStatusResult(ICallBackC* self, const char* name, size_t name_size, const char* status, size_t status_size) {
    (void)self; (void)name; (void)status; (void)name_size; (void)status_size;
}

static void ignore_onDbg(ICallBackC* self, const char* a, size_t a_size, const char* b, size_t b_size) {
    (void)self; (void)a; (void)b; (void)a_size; (void)b_size;
}

static void ignore_onBCCall_result(ICallBackC* self, const char* reason, size_t reason_size, const char* json_ret, size_t json_ret_size, const char* callID, size_t callID_size) {
    (void)self; (void)reason; (void)json_ret; (void)callID; (void)reason_size; (void)json_ret_size; (void)callID_size;
}

/* atomic_init is not an atomic operation, so this must finish before callbackSet hands the
   structure to the library. After resetting every counter, it points each slot at a record_ or an
   ignore_ handler. */
static void fill(struct recorder* r) {
    ICallBackC* cb = &r->cb;
    atomic_init(&r->foreign_self, 0);
    atomic_init(&r->unterminated, 0);
    atomic_init(&r->marker_lines, 0);
    atomic_init(&r->logged_in_uid, 0);
    atomic_init(&r->joined, 0);
    atomic_init(&r->logout_code, 0);
    cb->onReconnecting = ignore_onReconnecting;
    cb->onReconnected = ignore_onReconnected;
    /* The record_ handlers are attached to the events main waits for and to those whose texts it
       checks. */
    cb->onLoginSuccess = record_onLoginSuccess;
    cb->onLogout = record_onLogout;
    cb->onLoginFailed = record_onLoginFailed;
    cb->onChannelJoined = record_onChannelJoined;
    cb->onChannelJoinFailed = record_onChannelJoinFailed;
    cb->onChannelLeaved = ignore_onChannelLeaved;
    cb->onChannelUserJoined = ignore_onChannelUserJoined;
    cb->onChannelUserLeaved = ignore_onChannelUserLeaved;
    cb->onChannelUserList = ignore_onChannelUserList;
    cb->onChannelQueryUserNumResult = ignore_onChannelQueryUserNumResult;
    cb->onChannelQueryUserIsIn = ignore_onChannelQueryUserIsIn;
    cb->onChannelAttrUpdated = ignore_onChannelAttrUpdated;
    cb->onInviteReceived = ignore_onInviteReceived;
    cb->onInviteReceivedByPeer = ignore_onInviteReceivedByPeer;
    cb->onInviteAcceptedByPeer = ignore_onInviteAcceptedByPeer;
    cb->onInviteRefusedByPeer = ignore_onInviteRefusedByPeer;
    cb->onInviteFailed = ignore_onInviteFailed;
    cb->onInviteEndByPeer = ignore_onInviteEndByPeer;
    cb->onInviteEndByMyself = ignore_onInviteEndByMyself;
    cb->onInviteMsg = ignore_onInviteMsg;
    cb->onMessageSendError = ignore_onMessageSendError;
    cb->onMessageSendProgress = ignore_onMessageSendProgress;
    cb->onMessageSendSuccess = ignore_onMessageSendSuccess;
    cb->onMessageAppReceived = ignore_onMessageAppReceived;
    cb->onMessageInstantReceive = ignore_onMessageInstantReceive;
    cb->onMessageChannelReceive = ignore_onMessageChannelReceive;
    /* The dbg marker check in main depends on this slot. */
    cb->onLog = record_onLog;
    cb->onInvokeRet = ignore_onInvokeRet;
    cb->onMsg = ignore_onMsg;
    cb->onUserAttrResult = ignore_onUserAttrResult;
    cb->onUserAttrAllResult = ignore_onUserAttrAllResult;
    cb->onError = record_onError;
    cb->onQueryUserStatusResult = ignore_onQueryUserStatusResult;
    cb->onDbg = ignore_onDbg;
    cb->onBCCall_result = ignore_onBCCall_result;}

/* Returns 1 so that main can exit through "return failed(...)" after printing the reason to
   stderr. */
static int failed(const char* what) {
    fprintf(stderr, "c_client: %s\n", what);
    return 1;
}

/* Waits up to five seconds for *counter to reach at least n. */
static int reaches(atomic_int* counter, int n) {
    /* Ticks of 1 ms; 5000 of them make the five-second bound, plus any oversleep. A counter that
       reaches n after 30 ms ends the loop after about 30 ticks. */
    struct timespec tick = {0, 1000000};
    int i;
    for (i = 0; i < 5000; ++i) {
        /* ">=" catches a counter that moves past n between two polls; callers that need the exact
           value load it again. */
        if (atomic_load(counter) >= n) return 1;
        nanosleep(&tick, NULL);
    }
    return 0;
}

/* Runs the checks in order and returns 1 at the first failure. The network part runs only with
   four arguments. */
int main(int argc, char** argv) {
    /* All four names must carry the version "test"; the two C++ names are only checked for
       presence. */
    static const char* const entry_points[] = {"createNuvraSDKInstanceCPP", "getNuvraSDKInstanceCPP",
                                               "createNuvraSDKInstanceC", "getNuvraSDKInstanceC"};
    void* lib;
    void* symbol;
    get_table_fn get_table;
    get_table_fn create_table;
    INuvraAPIC* table;
    INuvraAPIC* created;
    size_t i;

    if (argc < 2) return failed("usage: c_client <library>");
    /* RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here and is
       reported through dlerror. RTLD_LOCAL keeps the library's symbols out of the global
       namespace. */
    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) return failed(dlerror());
    for (i = 0; i < sizeof entry_points / sizeof entry_points[0]; ++i)
        if (!dlvsym(lib, entry_points[i], "test")) return failed(entry_points[i]);
    /* A plain lookup must find neither name; finding either one fails the run. */
    if (dlsym(lib, "nuvra_sig_login") || dlsym(lib, "create_INuvraAPI")) return failed("an internal function is exported");

    /* ISO C has no conversion from an object pointer to a function pointer. */
    symbol = dlvsym(lib, "getNuvraSDKInstanceC", "test");
    /* Copies the pointer's bytes into the function pointer, which assumes that both have the same
       size. */
    memcpy(&get_table, &symbol, sizeof get_table);
    symbol = dlvsym(lib, "createNuvraSDKInstanceC", "test");
    memcpy(&create_table, &symbol, sizeof create_table);

    /* Two calls must return the same non-null table. */
    table = get_table();
    if (!table || get_table() != table) return failed("the process-wide table differs between calls");
    /* Every table call passes the table itself as its first argument. */
    if (table->getSdkVersion(table) != 1010303001) return failed("getSdkVersion");
    /* A fresh table must be offline, with status 0 and no callback structure. */
    if (table->isOnline(table) || table->getStatus(table) != 0) return failed("online before any login");
    if (table->callbackGet(table) != NULL) return failed("a structure before callbackSet");

    /* The counters and every slot are set before the library can see the structure. */
    fill(&app);
    table->callbackSet(table, &app.cb);
    if (table->callbackGet(table) != &app.cb) return failed("callbackGet after callbackSet");
    /* Sizes are byte counts without the NUL, for example 15 for "c_client_marker". main then waits
       up to five seconds for an onLog line that contains the marker. */
    table->dbg(table, "c_client_marker", 15, "1", 1);
    if (!reaches(&app.marker_lines, 1)) return failed("no log line reached onLog");

    /* The created instance must differ from the process-wide table and report the same version. */
    created = create_table();
    if (!created || created == table) return failed("createNuvraSDKInstanceC");
    if (created->getSdkVersion(created) != 1010303001) return failed("getSdkVersion of a created instance");

    /* The process-wide table is released first, so everything after this runs on the created
       instance alone. */
    table->release(table);
    /* With any argument count other than four, main goes straight to the final checks. */
    if (argc == 4) {
        /* The same recorder is registered again, so the counters are shared and foreign_self still
           expects &app.cb. */
        created->callbackSet(created, &app.cb);
        /* The sizes come from strlen of the command-line arguments, since those have no fixed
           length. */
        created->dbg(created, "lbss", 4, argv[2], strlen(argv[2]));
        created->dbg(created, "_dbg_ap", 7, argv[3], strlen(argv[3]));
        /* Each size matches its literal; 7 is the uid that main then waits for in logged_in_uid. */
        created->login(created, "vid", 3, "c_user", 6, "token", 5, 7, "device", 6);
        /* reaches accepts any value of 7 or more, so the reload rejects a different, larger uid. */
        if (!reaches(&app.logged_in_uid, 7) || atomic_load(&app.logged_in_uid) != 7) return failed("no onLoginSuccess");
        if (!created->isOnline(created)) return failed("not online after onLoginSuccess");
        created->channelJoin(created, "room", 4);
        if (!reaches(&app.joined, 1)) return failed("no onChannelJoined");
        created->logout(created);
        /* Same pattern as for the uid: wait for at least the code, then require it exactly. */
        if (!reaches(&app.logout_code, NUVRA_LOGOUT_E_USER) || atomic_load(&app.logout_code) != NUVRA_LOGOUT_E_USER)
            return failed("no onLogout NUVRA_LOGOUT_E_USER");
    }
    /* The created instance is released on both paths. */
    created->release(created);
    /* The text checks run after the release, so they count every callback delivered before it. */
    if (atomic_load(&app.foreign_self) != 0) return failed("a callback got another structure");
    if (atomic_load(&app.unterminated) != 0) return failed("a text without its terminating NUL");
    puts("c_client ok");
    return 0;
}
