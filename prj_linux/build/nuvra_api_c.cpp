/*
 * Adapts the C++ SDK instance to a C function table in both directions. Events flow from the
 * instance into CallBackC, whose methods go through deliver to reach the application's ICallBackC
 * handler, with each string passed as a pointer and a length. Calls flow from the application
 * through the nuvra_sig_ functions, which turn (pointer, size) pairs into std::string with text
 * and forward them to the core instance. Each table is a malloc'd TableC whose holder count,
 * together with the instance's C cookie and api_c, is kept under g_tables_mtx. callbackSet makes
 * and installs the table's adapter, and release retires it, then frees the table and adapter on
 * the last holder's release.
 */
#include "nuvra_api_c.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <type_traits>

#include "binding_support.h"
#include "nuvra_api.h"

namespace nuvra_sdk_cpp {

// Every handler gets the ICallBackC pointer itself as its first argument. deliver runs the lambda
// only while the adapter still has a target, and inside the adapter's gate, so retarget and retire
// can wait for the call to finish.
void CallBackC::onReconnecting(uint32_t nretry) {
    deliver(*this, [&](ICallBackC* cb) { cb->onReconnecting(cb, nretry); });
}

void CallBackC::onReconnected(int fd) {
    deliver(*this, [&](ICallBackC* cb) { cb->onReconnected(cb, fd); });
}

void CallBackC::onLoginSuccess(uint32_t uid, int fd) {
    deliver(*this, [&](ICallBackC* cb) { cb->onLoginSuccess(cb, uid, fd); });
}

void CallBackC::onLogout(int ecode) {
    deliver(*this, [&](ICallBackC* cb) { cb->onLogout(cb, ecode); });
}

void CallBackC::onLoginFailed(int ecode) {
    deliver(*this, [&](ICallBackC* cb) { cb->onLoginFailed(cb, ecode); });
}

// channelID is this method's by-value parameter, so the pointer handed to the handler is only
// valid until the handler returns. Passing size() as well keeps embedded NULs.
void CallBackC::onChannelJoined(std::string channelID) {
    deliver(*this, [&](ICallBackC* cb) { cb->onChannelJoined(cb, channelID.c_str(), channelID.size()); });
}

void CallBackC::onChannelJoinFailed(std::string channelID, int ecode) {
    deliver(*this, [&](ICallBackC* cb) { cb->onChannelJoinFailed(cb, channelID.c_str(), channelID.size(), ecode); });
}

void CallBackC::onChannelLeaved(std::string channelID, int ecode) {
    deliver(*this, [&](ICallBackC* cb) { cb->onChannelLeaved(cb, channelID.c_str(), channelID.size(), ecode); });
}

void CallBackC::onChannelUserJoined(std::string account, uint32_t uid) {
    deliver(*this, [&](ICallBackC* cb) { cb->onChannelUserJoined(cb, account.c_str(), account.size(), uid); });
}

void CallBackC::onChannelUserLeaved(std::string account, uint32_t uid) {
    deliver(*this, [&](ICallBackC* cb) { cb->onChannelUserLeaved(cb, account.c_str(), account.size(), uid); });
}

// The array pointers and n are passed through unchanged. No copy is made, so they are valid only
// as long as the caller of this method keeps them.
void CallBackC::onChannelUserList(int n, char** accounts, uint32_t* uids) {
    deliver(*this, [&](ICallBackC* cb) { cb->onChannelUserList(cb, n, accounts, uids); });
}

void CallBackC::onChannelQueryUserNumResult(std::string channelID, int ecode, int num) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onChannelQueryUserNumResult(cb, channelID.c_str(), channelID.size(), ecode, num);
    });
}

void CallBackC::onChannelQueryUserIsIn(std::string channelID, std::string account, int isIn) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onChannelQueryUserIsIn(cb, channelID.c_str(), channelID.size(), account.c_str(), account.size(), isIn);
    });
}

void CallBackC::onChannelAttrUpdated(std::string channelID, std::string name, std::string value, std::string type) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onChannelAttrUpdated(cb, channelID.c_str(), channelID.size(), name.c_str(), name.size(), value.c_str(),
                                 value.size(), type.c_str(), type.size());
    });
}

void CallBackC::onInviteReceived(std::string channelID, std::string account, uint32_t uid, std::string extra) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onInviteReceived(cb, channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid,
                             extra.c_str(), extra.size());
    });
}

void CallBackC::onInviteReceivedByPeer(std::string channelID, std::string account, uint32_t uid) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onInviteReceivedByPeer(cb, channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid);
    });
}

void CallBackC::onInviteAcceptedByPeer(std::string channelID, std::string account, uint32_t uid, std::string extra) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onInviteAcceptedByPeer(cb, channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid,
                                   extra.c_str(), extra.size());
    });
}

void CallBackC::onInviteRefusedByPeer(std::string channelID, std::string account, uint32_t uid, std::string extra) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onInviteRefusedByPeer(cb, channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid,
                                  extra.c_str(), extra.size());
    });
}

void CallBackC::onInviteFailed(std::string channelID, std::string account, uint32_t uid, int ecode, std::string extra) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onInviteFailed(cb, channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid, ecode,
                           extra.c_str(), extra.size());
    });
}

void CallBackC::onInviteEndByPeer(std::string channelID, std::string account, uint32_t uid, std::string extra) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onInviteEndByPeer(cb, channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid,
                              extra.c_str(), extra.size());
    });
}

void CallBackC::onInviteEndByMyself(std::string channelID, std::string account, uint32_t uid) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onInviteEndByMyself(cb, channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid);
    });
}

void CallBackC::onInviteMsg(std::string channelID, std::string account, uint32_t uid, std::string msgType,
                            std::string msgData, std::string extra) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onInviteMsg(cb, channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid, msgType.c_str(),
                        msgType.size(), msgData.c_str(), msgData.size(), extra.c_str(), extra.size());
    });
}

void CallBackC::onMessageSendError(std::string messageID, int ecode) {
    deliver(*this, [&](ICallBackC* cb) { cb->onMessageSendError(cb, messageID.c_str(), messageID.size(), ecode); });
}

void CallBackC::onMessageSendProgress(std::string account, std::string messageID, std::string type, std::string info) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onMessageSendProgress(cb, account.c_str(), account.size(), messageID.c_str(), messageID.size(),
                                  type.c_str(), type.size(), info.c_str(), info.size());
    });
}

void CallBackC::onMessageSendSuccess(std::string messageID) {
    deliver(*this, [&](ICallBackC* cb) { cb->onMessageSendSuccess(cb, messageID.c_str(), messageID.size()); });
}

void CallBackC::onMessageAppReceived(std::string msg) {
    deliver(*this, [&](ICallBackC* cb) { cb->onMessageAppReceived(cb, msg.c_str(), msg.size()); });
}

void CallBackC::onMessageInstantReceive(std::string account, uint32_t uid, std::string msg) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onMessageInstantReceive(cb, account.c_str(), account.size(), uid, msg.c_str(), msg.size());
    });
}

void CallBackC::onMessageChannelReceive(std::string channelID, std::string account, uint32_t uid, std::string msg) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onMessageChannelReceive(cb, channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid,
                                    msg.c_str(), msg.size());
    });
}

// Log lines travel through the same gate as events, which is why retire and uninstall_adapter also
// account for log lines still inside a target.
void CallBackC::onLog(std::string txt) {
    deliver(*this, [&](ICallBackC* cb) { cb->onLog(cb, txt.c_str(), txt.size()); });
}

// callID, err and resp each go out as pointer and length, in that order. An empty string still
// arrives as a valid pointer with length 0.
void CallBackC::onInvokeRet(std::string callID, std::string err, std::string resp) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onInvokeRet(cb, callID.c_str(), callID.size(), err.c_str(), err.size(), resp.c_str(), resp.size());
    });
}

void CallBackC::onMsg(std::string from, std::string t, std::string msg) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onMsg(cb, from.c_str(), from.size(), t.c_str(), t.size(), msg.c_str(), msg.size());
    });
}

void CallBackC::onUserAttrResult(std::string account, std::string name, std::string value) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onUserAttrResult(cb, account.c_str(), account.size(), name.c_str(), name.size(), value.c_str(),
                             value.size());
    });
}

void CallBackC::onUserAttrAllResult(std::string account, std::string value) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onUserAttrAllResult(cb, account.c_str(), account.size(), value.c_str(), value.size());
    });
}

void CallBackC::onError(std::string name, int ecode, std::string desc) {
    deliver(*this,
            [&](ICallBackC* cb) { cb->onError(cb, name.c_str(), name.size(), ecode, desc.c_str(), desc.size()); });
}

void CallBackC::onQueryUserStatusResult(std::string name, std::string status) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onQueryUserStatusResult(cb, name.c_str(), name.size(), status.c_str(), status.size());
    });
}

void CallBackC::onDbg(std::string a, std::string b) {
    deliver(*this, [&](ICallBackC* cb) { cb->onDbg(cb, a.c_str(), a.size(), b.c_str(), b.size()); });
}

void CallBackC::onBCCall_result(std::string reason, std::string json_ret, std::string callID) {
    deliver(*this, [&](ICallBackC* cb) {
        cb->onBCCall_result(cb, reason.c_str(), reason.size(), json_ret.c_str(), json_ret.size(), callID.c_str(),
                            callID.size());
    });
}

}  // namespace nuvra_sdk_cpp

using nuvra_sdk_cpp::CallBackC;
using nuvra_sdk_cpp::text;

namespace {

// A table as the binding keeps it. The application's pointer addresses the
// first member; the table is allocated with malloc and freed with free.
struct TableC {
    // Must stay first: the application holds a pointer to this member, and table_of turns that
    // pointer back into the whole TableC.
    INuvraAPIC table;
    // Hand-outs by the get and create functions not yet released, under
    // g_tables_mtx: the table lives until its last holder's release.
    uint64_t holders;
};
// Standard layout puts the first member at the struct's own address, which the reinterpret_cast in
// table_of depends on.
static_assert(std::is_standard_layout<TableC>::value, "the table is the first member");
// nuvra_sig_release ends the table with free alone. That only holds up while TableC needs no
// destructor.
static_assert(std::is_trivially_destructible<TableC>::value, "freed without a destructor");

// Valid only for pointers made by create_INuvraAPI, where the INuvraAPIC is the first member of a
// TableC.
TableC* table_of(INuvraAPIC* self) { return reinterpret_cast<TableC*>(self); }

// The hand-out counts, the C cookies of the instances and api_c.
std::mutex g_tables_mtx;
// The table handed out by getNuvraSDKInstanceC, shared by all of its callers. drop_holder clears
// it on its last release, so the next get builds a fresh table.
INuvraAPIC* api_c = nullptr;

// self->api holds the instance pointer that create_INuvraAPI stored as void*.
nuvra_sdk::INuvraAPI* core(INuvraAPIC* self) { return static_cast<nuvra_sdk::INuvraAPI*>(self->api); }

// The table's adapter is read from any thread, an event's among them; the C
// layout leaves a plain pointer, so it is only touched atomically.
CallBackC* adapter_of(INuvraAPIC* self) {
    // The acquire load pairs with the acq_rel exchange in adapter_for, so a reader that sees the
    // pointer also sees the fully constructed adapter.
    return static_cast<CallBackC*>(__atomic_load_n(&self->cb, __ATOMIC_ACQUIRE));
}

// The table's one adapter, made by the first callbackSet of any holder.
CallBackC* adapter_for(INuvraAPIC* self) {
    // The fast path for every callbackSet after the first. It returns the existing adapter without
    // allocating.
    if (CallBackC* adapter = adapter_of(self)) return adapter;
    // Two holders of a table handed out again may both make the first.
    auto* fresh = new CallBackC();
    // On failure the exchange writes the current value into none, and that value is the winner's
    // adapter.
    void* none = nullptr;
    // Only one adapter can be stored. For example, if threads A and B both find cb null and A's
    // exchange lands first, B's exchange fails and leaves A's pointer in none.
    if (__atomic_compare_exchange_n(&self->cb, &none, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return fresh;
    // The loser deletes its own fresh adapter, which was never published, and returns the
    // winner's, so all holders share one adapter.
    delete fresh;
    return static_cast<CallBackC*>(none);
}

// Retargets the table's adapter, then installs it where it is not yet the
// instance's object: on a table's first callbackSet, or after the other
// binding installed its own on the process-wide instance.
void nuvra_sig_callbackSet(INuvraAPIC* self, ICallBackC* handler) noexcept {
    // Makes the adapter if no holder has yet, so a table has at most one adapter however many
    // holders call callbackSet.
    CallBackC* adapter = adapter_for(self);
    // Retargets before installing, so the first event after installation already reaches the new
    // handler. When this returns, no event or log line is still inside the previous handler,
    // except in the cases where retarget returns at once.
    nuvra_sdk_cpp::retarget(*adapter, handler);
    // Returns at once if the adapter is already the installed object. Otherwise it installs now or
    // posts the installation, depending on whether the caller may wait for the network thread.
    nuvra_sdk_cpp::install_adapter(core(self), adapter);
    // Gives callbackSet the same guarantee as release. Structures released earlier inside handlers
    // are no longer in use when this returns, unless outlast_released returns at once there.
    nuvra_sdk_cpp::outlast_released();
}

// Returns null both before the first callbackSet, when there is no adapter yet, and after a
// release has retired the adapter.
ICallBackC* nuvra_sig_callbackGet(INuvraAPIC* self) noexcept {
    CallBackC* adapter = adapter_of(self);
    return adapter ? adapter->_cb.load() : nullptr;
}

void nuvra_sig_login(INuvraAPIC* self, const char* vendorID, size_t vendorID_size, const char* account,
                     size_t account_size, const char* token, size_t token_size, uint32_t uid, const char* deviceID,
                     size_t deviceID_size) noexcept {
    // text turns a null pointer into an empty string and otherwise copies exactly the given number
    // of bytes, so the C caller need not NUL-terminate.
    core(self)->login(text(vendorID, vendorID_size), text(account, account_size), text(token, token_size), uid,
                      text(deviceID, deviceID_size));
}

void nuvra_sig_login2(INuvraAPIC* self, const char* vendorID, size_t vendorID_size, const char* account,
                      size_t account_size, const char* token, size_t token_size, uint32_t uid, const char* deviceID,
                      size_t deviceID_size, int retry_time_in_s, int retry_count) noexcept {
    // retry_time_in_s and retry_count are forwarded unchanged, without range checks here.
    core(self)->login2(text(vendorID, vendorID_size), text(account, account_size), text(token, token_size), uid,
                       text(deviceID, deviceID_size), retry_time_in_s, retry_count);
}

// Forwarded straight to the instance. The table, its holders and its adapter stay as they are.
void nuvra_sig_logout(INuvraAPIC* self) noexcept { core(self)->logout(); }

void nuvra_sig_channelJoin(INuvraAPIC* self, const char* channelID, size_t channelID_size) noexcept {
    core(self)->channelJoin(text(channelID, channelID_size));
}

void nuvra_sig_channelLeave(INuvraAPIC* self, const char* channelID, size_t channelID_size) noexcept {
    core(self)->channelLeave(text(channelID, channelID_size));
}

void nuvra_sig_channelQueryUserNum(INuvraAPIC* self, const char* channelID, size_t channelID_size) noexcept {
    core(self)->channelQueryUserNum(text(channelID, channelID_size));
}

void nuvra_sig_channelQueryUserIsIn(INuvraAPIC* self, const char* channelID, size_t channelID_size, const char* account,
                                    size_t account_size) noexcept {
    core(self)->channelQueryUserIsIn(text(channelID, channelID_size), text(account, account_size));
}

void nuvra_sig_channelSetAttr(INuvraAPIC* self, const char* channelID, size_t channelID_size, const char* name,
                              size_t name_size, const char* value, size_t value_size) noexcept {
    core(self)->channelSetAttr(text(channelID, channelID_size), text(name, name_size), text(value, value_size));
}

void nuvra_sig_channelDelAttr(INuvraAPIC* self, const char* channelID, size_t channelID_size, const char* name,
                              size_t name_size) noexcept {
    core(self)->channelDelAttr(text(channelID, channelID_size), text(name, name_size));
}

void nuvra_sig_channelClearAttr(INuvraAPIC* self, const char* channelID, size_t channelID_size) noexcept {
    core(self)->channelClearAttr(text(channelID, channelID_size));
}

void nuvra_sig_channelInviteUser(INuvraAPIC* self, const char* channelID, size_t channelID_size, const char* account,
                                 size_t account_size, uint32_t /*uid*/) noexcept {
    // The uid argument is not forwarded. The core call receives 0 in its place.
    core(self)->channelInviteUser(text(channelID, channelID_size), text(account, account_size), 0);
}

void nuvra_sig_channelInviteUser2(INuvraAPIC* self, const char* channelID, size_t channelID_size, const char* account,
                                  size_t account_size, const char* extra, size_t extra_size) noexcept {
    core(self)->channelInviteUser2(text(channelID, channelID_size), text(account, account_size),
                                   text(extra, extra_size));
}

void nuvra_sig_channelInvitePhone(INuvraAPIC* self, const char* channelID, size_t channelID_size, const char* phoneNum,
                                  size_t phoneNum_size, uint32_t /*uid*/) noexcept {
    // As in channelInviteUser, the uid argument is dropped and 0 is passed on.
    core(self)->channelInvitePhone(text(channelID, channelID_size), text(phoneNum, phoneNum_size), 0);
}

void nuvra_sig_channelInvitePhone2(INuvraAPIC* self, const char* channelID, size_t channelID_size, const char* phoneNum,
                                   size_t phoneNum_size, const char* sourcesNum, size_t sourcesNum_size) noexcept {
    core(self)->channelInvitePhone2(text(channelID, channelID_size), text(phoneNum, phoneNum_size),
                                    text(sourcesNum, sourcesNum_size));
}

void nuvra_sig_channelInvitePhone3(INuvraAPIC* self, const char* channelID, size_t channelID_size, const char* phoneNum,
                                   size_t phoneNum_size, const char* sourcesNum, size_t sourcesNum_size,
                                   const char* extra, size_t extra_size) noexcept {
    core(self)->channelInvitePhone3(text(channelID, channelID_size), text(phoneNum, phoneNum_size),
                                    text(sourcesNum, sourcesNum_size), text(extra, extra_size));
}

void nuvra_sig_channelInviteDTMF(INuvraAPIC* self, const char* channelID, size_t channelID_size, const char* phoneNum,
                                 size_t phoneNum_size, const char* dtmf, size_t dtmf_size) noexcept {
    core(self)->channelInviteDTMF(text(channelID, channelID_size), text(phoneNum, phoneNum_size),
                                  text(dtmf, dtmf_size));
}

void nuvra_sig_channelInviteAccept(INuvraAPIC* self, const char* channelID, size_t channelID_size, const char* account,
                                   size_t account_size, uint32_t uid, const char* extra, size_t extra_size) noexcept {
    core(self)->channelInviteAccept(text(channelID, channelID_size), text(account, account_size), uid,
                                    text(extra, extra_size));
}

void nuvra_sig_channelInviteRefuse(INuvraAPIC* self, const char* channelID, size_t channelID_size, const char* account,
                                   size_t account_size, uint32_t uid, const char* extra, size_t extra_size) noexcept {
    core(self)->channelInviteRefuse(text(channelID, channelID_size), text(account, account_size), uid,
                                    text(extra, extra_size));
}

void nuvra_sig_channelInviteEnd(INuvraAPIC* self, const char* channelID, size_t channelID_size, const char* account,
                                size_t account_size, uint32_t uid) noexcept {
    core(self)->channelInviteEnd(text(channelID, channelID_size), text(account, account_size), uid);
}

// The message text is the first pair and the message ID the second, in the same order as the core
// call.
void nuvra_sig_messageAppSend(INuvraAPIC* self, const char* msg, size_t msg_size, const char* msgID,
                              size_t msgID_size) noexcept {
    core(self)->messageAppSend(text(msg, msg_size), text(msgID, msgID_size));
}

void nuvra_sig_messageInstantSend(INuvraAPIC* self, const char* account, size_t account_size, uint32_t uid,
                                  const char* msg, size_t msg_size, const char* msgID, size_t msgID_size) noexcept {
    // uid sits between the account and the message, matching the core signature.
    core(self)->messageInstantSend(text(account, account_size), uid, text(msg, msg_size), text(msgID, msgID_size));
}

void nuvra_sig_messageInstantSend2(INuvraAPIC* self, const char* account, size_t account_size, uint32_t uid,
                                   const char* msg, size_t msg_size, const char* msgID, size_t msgID_size,
                                   const char* options, size_t options_size) noexcept {
    core(self)->messageInstantSend2(text(account, account_size), uid, text(msg, msg_size), text(msgID, msgID_size),
                                    text(options, options_size));
}

void nuvra_sig_messageChannelSend(INuvraAPIC* self, const char* channelID, size_t channelID_size, const char* msg,
                                  size_t msg_size, const char* msgID, size_t msgID_size) noexcept {
    core(self)->messageChannelSend(text(channelID, channelID_size), text(msg, msg_size), text(msgID, msgID_size));
}

void nuvra_sig_messageChannelSendForce(INuvraAPIC* self, const char* channelID, size_t channelID_size, const char* msg,
                                       size_t msg_size, const char* msgID, size_t msgID_size) noexcept {
    core(self)->messageChannelSendForce(text(channelID, channelID_size), text(msg, msg_size), text(msgID, msgID_size));
}

void nuvra_sig_messageChannelSend2(INuvraAPIC* self, const char* channelID, size_t channelID_size, const char* msg,
                                   size_t msg_size, const char* msgID, size_t msgID_size, const char* extra,
                                   size_t extra_size) noexcept {
    core(self)->messageChannelSend2(text(channelID, channelID_size), text(msg, msg_size), text(msgID, msgID_size),
                                    text(extra, extra_size));
}

void nuvra_sig_messagePushSend(INuvraAPIC* self, const char* account, size_t account_size, uint32_t uid,
                               const char* msg, size_t msg_size, const char* msgID, size_t msgID_size) noexcept {
    core(self)->messagePushSend(text(account, account_size), uid, text(msg, msg_size), text(msgID, msgID_size));
}

void nuvra_sig_messageChatSend(INuvraAPIC* self, const char* account, size_t account_size, uint32_t uid,
                               const char* msg, size_t msg_size, const char* msgID, size_t msgID_size) noexcept {
    core(self)->messageChatSend(text(account, account_size), uid, text(msg, msg_size), text(msgID, msgID_size));
}

void nuvra_sig_messageDTMFSend(INuvraAPIC* self, uint32_t uid, const char* msg, size_t msg_size, const char* msgID,
                               size_t msgID_size) noexcept {
    core(self)->messageDTMFSend(uid, text(msg, msg_size), text(msgID, msgID_size));
}

// bOut is passed on as given. No conversion to bool happens here.
void nuvra_sig_setBackground(INuvraAPIC* self, uint32_t bOut) noexcept { core(self)->setBackground(bOut); }

void nuvra_sig_setNetworkStatus(INuvraAPIC* self, uint32_t bOut) noexcept { core(self)->setNetworkStatus(bOut); }

void nuvra_sig_ping(INuvraAPIC* self) noexcept { core(self)->ping(); }

void nuvra_sig_setAttr(INuvraAPIC* self, const char* name, size_t name_size, const char* value,
                       size_t value_size) noexcept {
    core(self)->setAttr(text(name, name_size), text(value, value_size));
}

void nuvra_sig_getAttr(INuvraAPIC* self, const char* name, size_t name_size) noexcept {
    core(self)->getAttr(text(name, name_size));
}

void nuvra_sig_getAttrAll(INuvraAPIC* self) noexcept { core(self)->getAttrAll(); }

void nuvra_sig_getUserAttr(INuvraAPIC* self, const char* account, size_t account_size, const char* name,
                           size_t name_size) noexcept {
    core(self)->getUserAttr(text(account, account_size), text(name, name_size));
}

void nuvra_sig_getUserAttrAll(INuvraAPIC* self, const char* account, size_t account_size) noexcept {
    core(self)->getUserAttrAll(text(account, account_size));
}

void nuvra_sig_queryUserStatus(INuvraAPIC* self, const char* account, size_t account_size) noexcept {
    core(self)->queryUserStatus(text(account, account_size));
}

void nuvra_sig_invoke(INuvraAPIC* self, const char* name, size_t name_size, const char* req, size_t req_size,
                      const char* callID, size_t callID_size) noexcept {
    core(self)->invoke(text(name, name_size), text(req, req_size), text(callID, callID_size));
}

void nuvra_sig_start(INuvraAPIC* self) noexcept { core(self)->start(); }

void nuvra_sig_stop(INuvraAPIC* self) noexcept { core(self)->stop(); }

// The remaining query functions return the instance's result unchanged.
bool nuvra_sig_isOnline(INuvraAPIC* self) noexcept { return core(self)->isOnline(); }

int nuvra_sig_getStatus(INuvraAPIC* self) noexcept { return core(self)->getStatus(); }

int nuvra_sig_getSdkVersion(INuvraAPIC* self) noexcept { return core(self)->getSdkVersion(); }

void nuvra_sig_bc_call(INuvraAPIC* self, const char* func, size_t func_size, const char* json_args,
                       size_t json_args_size, const char* callID, size_t callID_size) noexcept {
    core(self)->bc_call(text(func, func_size), text(json_args, json_args_size), text(callID, callID_size));
}

void nuvra_sig_dbg(INuvraAPIC* self, const char* a, size_t a_size, const char* b, size_t b_size) noexcept {
    core(self)->dbg(text(a, a_size), text(b, b_size));
}

// Forwards to the instance only. The table and its holder count are untouched, so each holder
// still has to call release.
void nuvra_sig_destroy(INuvraAPIC* self) noexcept { core(self)->destroy(); }

// Ends one holder's use; true for the last holder, whose table nothing may
// hand out again from here on.
bool drop_holder(INuvraAPIC* self) {
    // The same mutex guards hand_out in create and get, so a table cannot be handed out again
    // while its last holder is being dropped.
    std::lock_guard<std::mutex> lock(g_tables_mtx);
    TableC* table = table_of(self);
    // For example, with three holders this lowers the count to 2 and returns false, leaving the
    // table alive.
    if (table->holders > 1) {
        --table->holders;
        return false;
    }
    // Reached when one holder or none remains. The count is set to 0 rather than decremented.
    table->holders = 0;
    // Forgetting the cookie means a later createNuvraSDKInstanceC cannot hand out this table,
    // which is about to be freed, and builds a fresh one instead.
    nuvra_sdk::forgetInstanceCookie(core(self), nuvra_sdk::Binding::C, self);
    // Likewise clears api_c if this was the shared table of getNuvraSDKInstanceC.
    if (api_c == self) api_c = nullptr;
    return true;
}

// Every release stops the structure: the holder releasing may be about to
// free it, and which holder installed it is not known. The table and its
// adapter go with the last release.
void nuvra_sig_release(INuvraAPIC* self) noexcept {
    // While the caller still holds it: another holder's release may free it.
    if (CallBackC* adapter = adapter_of(self)) nuvra_sdk_cpp::retire(*adapter);
    // Runs before the holder is dropped, so a caller outside any handler may free structures it
    // released earlier inside handlers once this returns.
    nuvra_sdk_cpp::outlast_released();
    // A holder that is not the last returns here with the table and adapter kept. The adapter now
    // points at nothing, so events for this table are dropped until some holder calls callbackSet
    // again.
    if (!drop_holder(self)) return;
    // Read again: another holder may have made it meanwhile. The instance
    // calls the adapter until the change has run on the network thread,
    // which a login or a logout may hold up for seconds.
    CallBackC* adapter = adapter_of(self);
    // The adapter is not deleted here. Its deletion is handed to the network thread, which runs it
    // only after the uninstall has run and no log line can still reach the adapter.
    if (adapter) nuvra_sdk_cpp::uninstall_adapter(core(self), adapter, [adapter] { delete adapter; });
    // No destructor runs, which the static_assert above permits. The adapter pointer was read
    // before this point and is not kept in the table, so freeing the table does not affect the
    // pending deletion.
    free(self);
}

// Counts one more holder of the table; under g_tables_mtx.
INuvraAPIC* hand_out(INuvraAPIC* table) {
    // The caller must hold g_tables_mtx. A null table passes through without being counted, which
    // happens when create_INuvraAPI failed.
    if (table) ++table_of(table)->holders;
    return table;
}

}  // namespace

// Builds a new table with holders at 0. The first hand_out makes that 1. new_api is stored as
// given.
INuvraAPIC* create_INuvraAPI(void* new_api) {
    void* block = malloc(sizeof(TableC));
    // If malloc fails, nothing is built and the caller receives null.
    if (!block) return nullptr;
    // Placement-new value-initialises the TableC, so holders starts at 0 and every function slot
    // is null before the assignments below.
    INuvraAPIC* table = &(new (block) TableC())->table;
    table->callbackSet = nuvra_sig_callbackSet;
    table->callbackGet = nuvra_sig_callbackGet;
    table->login = nuvra_sig_login;
    table->login2 = nuvra_sig_login2;
    table->logout = nuvra_sig_logout;
    table->channelJoin = nuvra_sig_channelJoin;
    table->channelLeave = nuvra_sig_channelLeave;
    table->channelQueryUserNum = nuvra_sig_channelQueryUserNum;
    table->channelQueryUserIsIn = nuvra_sig_channelQueryUserIsIn;
    table->channelSetAttr = nuvra_sig_channelSetAttr;
    table->channelDelAttr = nuvra_sig_channelDelAttr;
    table->channelClearAttr = nuvra_sig_channelClearAttr;
    table->channelInviteUser = nuvra_sig_channelInviteUser;
    table->channelInviteUser2 = nuvra_sig_channelInviteUser2;
    table->channelInvitePhone = nuvra_sig_channelInvitePhone;
    table->channelInvitePhone2 = nuvra_sig_channelInvitePhone2;
    table->channelInvitePhone3 = nuvra_sig_channelInvitePhone3;
    table->channelInviteDTMF = nuvra_sig_channelInviteDTMF;
    table->channelInviteAccept = nuvra_sig_channelInviteAccept;
    table->channelInviteRefuse = nuvra_sig_channelInviteRefuse;
    table->channelInviteEnd = nuvra_sig_channelInviteEnd;
    table->messageAppSend = nuvra_sig_messageAppSend;
    table->messageInstantSend = nuvra_sig_messageInstantSend;
    table->messageInstantSend2 = nuvra_sig_messageInstantSend2;
    table->messageChannelSend = nuvra_sig_messageChannelSend;
    table->messageChannelSendForce = nuvra_sig_messageChannelSendForce;
    table->messageChannelSend2 = nuvra_sig_messageChannelSend2;
    table->messagePushSend = nuvra_sig_messagePushSend;
    table->messageChatSend = nuvra_sig_messageChatSend;
    table->messageDTMFSend = nuvra_sig_messageDTMFSend;
    table->setBackground = nuvra_sig_setBackground;
    table->setNetworkStatus = nuvra_sig_setNetworkStatus;
    table->ping = nuvra_sig_ping;
    table->setAttr = nuvra_sig_setAttr;
    table->getAttr = nuvra_sig_getAttr;
    table->getAttrAll = nuvra_sig_getAttrAll;
    table->getUserAttr = nuvra_sig_getUserAttr;
    table->getUserAttrAll = nuvra_sig_getUserAttrAll;
    table->queryUserStatus = nuvra_sig_queryUserStatus;
    table->invoke = nuvra_sig_invoke;
    table->start = nuvra_sig_start;
    table->stop = nuvra_sig_stop;
    table->isOnline = nuvra_sig_isOnline;
    table->getStatus = nuvra_sig_getStatus;
    table->getSdkVersion = nuvra_sig_getSdkVersion;
    table->bc_call = nuvra_sig_bc_call;
    table->dbg = nuvra_sig_dbg;
    table->destroy = nuvra_sig_destroy;
    table->release = nuvra_sig_release;
    // The instance pointer that core() reads back for every forwarded call.
    table->api = new_api;
    // No adapter yet. adapter_for makes it on the first callbackSet.
    table->cb = nullptr;
    return table;
}

extern "C" INuvraAPIC* createNuvraSDKInstanceC() {
    // If there is no instance, null is returned before the lock is taken, and no table is built or
    // counted.
    nuvra_sdk::INuvraAPI* instance = nuvra_sdk::createNuvraSDKInstance();
    if (!instance) return nullptr;
    // Looking up the cookie and handing out the table happen under one lock. Two threads creating
    // at once therefore share one table instead of each storing its own.
    std::lock_guard<std::mutex> lock(g_tables_mtx);
    // The cookie is kept per binding, so the C table for an instance is separate from whatever the
    // other binding stores for it.
    auto* table = static_cast<INuvraAPIC*>(nuvra_sdk::getInstanceCookie(instance, nuvra_sdk::Binding::C));
    // With a cookie present, repeated creates share the table. For example, two creates leave
    // holders at 2, and the table survives until the second release.
    if (!table) {
        table = create_INuvraAPI(instance);
        // If the table could not be allocated, null is stored as the cookie and hand_out returns
        // null uncounted.
        nuvra_sdk::setInstanceCookie(instance, nuvra_sdk::Binding::C, table);
    }
    return hand_out(table);
}

extern "C" INuvraAPIC* getNuvraSDKInstanceC() {
    // Wait for the instance outside the lock: a handler on the network thread
    // may ask at the same time.
    nuvra_sdk::INuvraAPI* instance = nuvra_sdk::getNuvraSDKInstance();
    std::lock_guard<std::mutex> lock(g_tables_mtx);
    // Built once and then reused by every get until its last release clears api_c. It is a
    // different table from the one create hands out for the same instance.
    if (!api_c) api_c = create_INuvraAPI(instance);
    // Each get counts one more holder, so each get needs its own release.
    return hand_out(api_c);
}
