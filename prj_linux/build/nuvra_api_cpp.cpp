/*
 * Adapts one SDK instance to the pointer-and-length C++ interface, in both directions. Events from
 * the instance arrive at CallBack, and each of its methods hands deliver a lambda that calls the
 * same-named method of the application's nuvra_sdk_cpp::ICallBack, turning every std::string into
 * its c_str() and size(). Calls from the application go through NuvraAPI, which turns every
 * pointer-and-length pair into the instance's text with text and forwards it to api. The adapter
 * is made lazily and kept in the atomic cb, which adapter, callbackSet and callbackGet share;
 * callbackSet is where the adapter is made and installed on the instance. There are two entry
 * points for wrappers: one per pooled instance, kept in that instance's cookie, and one for the
 * process-wide instance, guarded by a mutex.
 */
#include "nuvra_api_cpp.h"

#include <mutex>

#include "binding_support.h"
#include "nuvra_api.h"

namespace nuvra_sdk_cpp {

// Every event has this shape: deliver gets this adapter and a lambda that captures the arguments
// by reference and calls the application's method on the pointer deliver supplies. Whether that
// call happens is left to deliver.
void CallBack::onReconnecting(uint32_t nretry) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) { app->onReconnecting(nretry); });
}

void CallBack::onReconnected(int fd) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) { app->onReconnected(fd); });
}

void CallBack::onLoginSuccess(uint32_t uid, int fd) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) { app->onLoginSuccess(uid, fd); });
}

void CallBack::onLogout(int ecode) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) { app->onLogout(ecode); });
}

void CallBack::onLoginFailed(int ecode) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) { app->onLoginFailed(ecode); });
}

// A std::string becomes c_str() and size(), so bytes after an embedded NUL still reach the
// application, and an empty ID arrives with length zero. The pointer belongs to this by-value
// parameter and is valid only until this method returns, so the application must copy anything it
// keeps.
void CallBack::onChannelJoined(std::string channelID) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) { app->onChannelJoined(channelID.c_str(), channelID.size()); });
}

void CallBack::onChannelJoinFailed(std::string channelID, int ecode) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onChannelJoinFailed(channelID.c_str(), channelID.size(), ecode);
    });
}

void CallBack::onChannelLeaved(std::string channelID, int ecode) {
    deliver(*this,
            [&](nuvra_sdk_cpp::ICallBack* app) { app->onChannelLeaved(channelID.c_str(), channelID.size(), ecode); });
}

void CallBack::onChannelUserJoined(std::string account, uint32_t uid) {
    deliver(*this,
            [&](nuvra_sdk_cpp::ICallBack* app) { app->onChannelUserJoined(account.c_str(), account.size(), uid); });
}

void CallBack::onChannelUserLeaved(std::string account, uint32_t uid) {
    deliver(*this,
            [&](nuvra_sdk_cpp::ICallBack* app) { app->onChannelUserLeaved(account.c_str(), account.size(), uid); });
}

// The arrays pass through unchanged, with no conversion and no copy, so their lifetime and the
// meaning of n are whatever the instance gives them.
void CallBack::onChannelUserList(int n, char** accounts, uint32_t* uids) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) { app->onChannelUserList(n, accounts, uids); });
}

void CallBack::onChannelQueryUserNumResult(std::string channelID, int ecode, int num) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onChannelQueryUserNumResult(channelID.c_str(), channelID.size(), ecode, num);
    });
}

void CallBack::onChannelQueryUserIsIn(std::string channelID, std::string account, int isIn) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onChannelQueryUserIsIn(channelID.c_str(), channelID.size(), account.c_str(), account.size(), isIn);
    });
}

// Each text becomes a pointer followed by its length, in parameter order: channelID, name, value,
// type. That makes eight arguments in all.
void CallBack::onChannelAttrUpdated(std::string channelID, std::string name, std::string value, std::string type) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onChannelAttrUpdated(channelID.c_str(), channelID.size(), name.c_str(), name.size(), value.c_str(),
                                  value.size(), type.c_str(), type.size());
    });
}

void CallBack::onInviteReceived(std::string channelID, std::string account, uint32_t uid, std::string extra) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onInviteReceived(channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid, extra.c_str(),
                              extra.size());
    });
}

void CallBack::onInviteReceivedByPeer(std::string channelID, std::string account, uint32_t uid) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onInviteReceivedByPeer(channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid);
    });
}

void CallBack::onInviteAcceptedByPeer(std::string channelID, std::string account, uint32_t uid, std::string extra) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onInviteAcceptedByPeer(channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid,
                                    extra.c_str(), extra.size());
    });
}

void CallBack::onInviteRefusedByPeer(std::string channelID, std::string account, uint32_t uid, std::string extra) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onInviteRefusedByPeer(channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid,
                                   extra.c_str(), extra.size());
    });
}

void CallBack::onInviteFailed(std::string channelID, std::string account, uint32_t uid, int ecode, std::string extra) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onInviteFailed(channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid, ecode,
                            extra.c_str(), extra.size());
    });
}

void CallBack::onInviteEndByPeer(std::string channelID, std::string account, uint32_t uid, std::string extra) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onInviteEndByPeer(channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid, extra.c_str(),
                               extra.size());
    });
}

void CallBack::onInviteEndByMyself(std::string channelID, std::string account, uint32_t uid) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onInviteEndByMyself(channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid);
    });
}

// Six event arguments become eleven: each of the five texts expands to a pointer and a length, and
// uid passes through as it is.
void CallBack::onInviteMsg(std::string channelID, std::string account, uint32_t uid, std::string msgType,
                           std::string msgData, std::string extra) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onInviteMsg(channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid, msgType.c_str(),
                         msgType.size(), msgData.c_str(), msgData.size(), extra.c_str(), extra.size());
    });
}

void CallBack::onMessageSendError(std::string messageID, int ecode) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onMessageSendError(messageID.c_str(), messageID.size(), ecode);
    });
}

void CallBack::onMessageSendProgress(std::string account, std::string messageID, std::string type, std::string info) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onMessageSendProgress(account.c_str(), account.size(), messageID.c_str(), messageID.size(), type.c_str(),
                                   type.size(), info.c_str(), info.size());
    });
}

void CallBack::onMessageSendSuccess(std::string messageID) {
    deliver(*this,
            [&](nuvra_sdk_cpp::ICallBack* app) { app->onMessageSendSuccess(messageID.c_str(), messageID.size()); });
}

void CallBack::onMessageAppReceived(std::string msg) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) { app->onMessageAppReceived(msg.c_str(), msg.size()); });
}

void CallBack::onMessageInstantReceive(std::string account, uint32_t uid, std::string msg) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onMessageInstantReceive(account.c_str(), account.size(), uid, msg.c_str(), msg.size());
    });
}

void CallBack::onMessageChannelReceive(std::string channelID, std::string account, uint32_t uid, std::string msg) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onMessageChannelReceive(channelID.c_str(), channelID.size(), account.c_str(), account.size(), uid,
                                     msg.c_str(), msg.size());
    });
}

// Log lines take the same deliver path as events, so they follow the same rules on whether the
// application is called.
void CallBack::onLog(std::string txt) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) { app->onLog(txt.c_str(), txt.size()); });
}

void CallBack::onInvokeRet(std::string callID, std::string err, std::string resp) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onInvokeRet(callID.c_str(), callID.size(), err.c_str(), err.size(), resp.c_str(), resp.size());
    });
}

void CallBack::onMsg(std::string from, std::string t, std::string msg) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onMsg(from.c_str(), from.size(), t.c_str(), t.size(), msg.c_str(), msg.size());
    });
}

void CallBack::onUserAttrResult(std::string account, std::string name, std::string value) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onUserAttrResult(account.c_str(), account.size(), name.c_str(), name.size(), value.c_str(), value.size());
    });
}

void CallBack::onUserAttrAllResult(std::string account, std::string value) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onUserAttrAllResult(account.c_str(), account.size(), value.c_str(), value.size());
    });
}

void CallBack::onError(std::string name, int ecode, std::string desc) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onError(name.c_str(), name.size(), ecode, desc.c_str(), desc.size());
    });
}

void CallBack::onQueryUserStatusResult(std::string name, std::string status) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onQueryUserStatusResult(name.c_str(), name.size(), status.c_str(), status.size());
    });
}

void CallBack::onDbg(std::string a, std::string b) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) { app->onDbg(a.c_str(), a.size(), b.c_str(), b.size()); });
}

// callID comes third here, after reason and json_ret, whereas onInvokeRet passes it first; the
// application must match each order.
void CallBack::onBCCall_result(std::string reason, std::string json_ret, std::string callID) {
    deliver(*this, [&](nuvra_sdk_cpp::ICallBack* app) {
        app->onBCCall_result(reason.c_str(), reason.size(), json_ret.c_str(), json_ret.size(), callID.c_str(),
                             callID.size());
    });
}

// Returns this wrapper's one adapter, making it on first use. Example: two threads both load null
// and both allocate. The first compare_exchange_strong stores its object and returns it. The
// other's fails, which writes the stored adapter into none, so that thread deletes its own and
// returns the winner's. Every caller sees the same adapter, and nothing in this file changes cb
// after that.
CallBack* NuvraAPI::adapter() {
    if (CallBack* made = cb.load()) return made;
    // Holders of the process-wide wrapper may make the first at once.
    auto* fresh = new CallBack();
    CallBack* none = nullptr;
    if (cb.compare_exchange_strong(none, fresh)) return fresh;
    delete fresh;
    return none;
}

// Retargets the adapter, then installs it where it is not yet the instance's
// object: on the first callbackSet, or after the other binding installed its
// own on the process-wide instance.
void NuvraAPI::callbackSet(ICallBack* object) {
    CallBack* made = adapter();
    // Retargeting comes before installing, so by the time the instance holds the adapter it
    // already carries the new object.
    retarget(*made, object);
    install_adapter(api, made);
    // Runs last, after the new object is both set on the adapter and installed on the instance.
    outlast_released();
}

// Never makes the adapter. Before the first callbackSet it returns nullptr; after one, it returns
// whatever target the adapter now holds, which may itself be nullptr.
ICallBack* NuvraAPI::callbackGet() {
    CallBack* made = cb.load();
    return made ? made->_cb.load() : nullptr;
}

// Like every command below, this converts each pointer-and-length pair with text and forwards the
// call to the instance with the arguments in the same order. Nothing is checked or returned here.
void NuvraAPI::login(const char* vendorID, size_t vendorID_size, const char* account, size_t account_size,
                     const char* token, size_t token_size, uint32_t uid, const char* deviceID, size_t deviceID_size) {
    api->login(text(vendorID, vendorID_size), text(account, account_size), text(token, token_size), uid,
               text(deviceID, deviceID_size));
}

// retry_time_in_s and retry_count pass through untouched, so any limits on them belong to the
// instance.
void NuvraAPI::login2(const char* vendorID, size_t vendorID_size, const char* account, size_t account_size,
                      const char* token, size_t token_size, uint32_t uid, const char* deviceID, size_t deviceID_size,
                      int retry_time_in_s, int retry_count) {
    api->login2(text(vendorID, vendorID_size), text(account, account_size), text(token, token_size), uid,
                text(deviceID, deviceID_size), retry_time_in_s, retry_count);
}

void NuvraAPI::logout() { api->logout(); }

void NuvraAPI::channelJoin(const char* channelID, size_t channelID_size) {
    api->channelJoin(text(channelID, channelID_size));
}

void NuvraAPI::channelLeave(const char* channelID, size_t channelID_size) {
    api->channelLeave(text(channelID, channelID_size));
}

void NuvraAPI::channelQueryUserNum(const char* channelID, size_t channelID_size) {
    api->channelQueryUserNum(text(channelID, channelID_size));
}

void NuvraAPI::channelQueryUserIsIn(const char* channelID, size_t channelID_size, const char* account,
                                    size_t account_size) {
    api->channelQueryUserIsIn(text(channelID, channelID_size), text(account, account_size));
}

void NuvraAPI::channelSetAttr(const char* channelID, size_t channelID_size, const char* name, size_t name_size,
                              const char* value, size_t value_size) {
    api->channelSetAttr(text(channelID, channelID_size), text(name, name_size), text(value, value_size));
}

void NuvraAPI::channelDelAttr(const char* channelID, size_t channelID_size, const char* name, size_t name_size) {
    api->channelDelAttr(text(channelID, channelID_size), text(name, name_size));
}

void NuvraAPI::channelClearAttr(const char* channelID, size_t channelID_size) {
    api->channelClearAttr(text(channelID, channelID_size));
}

// The uid parameter is unnamed and ignored, and the instance always receives 0 in its place.
void NuvraAPI::channelInviteUser(const char* channelID, size_t channelID_size, const char* account, size_t account_size,
                                 uint32_t /*uid*/) {
    api->channelInviteUser(text(channelID, channelID_size), text(account, account_size), 0);
}

void NuvraAPI::channelInviteUser2(const char* channelID, size_t channelID_size, const char* account,
                                  size_t account_size, const char* extra, size_t extra_size) {
    api->channelInviteUser2(text(channelID, channelID_size), text(account, account_size), text(extra, extra_size));
}

// As in channelInviteUser, the caller's uid is dropped and 0 is forwarded.
void NuvraAPI::channelInvitePhone(const char* channelID, size_t channelID_size, const char* phoneNum,
                                  size_t phoneNum_size, uint32_t /*uid*/) {
    api->channelInvitePhone(text(channelID, channelID_size), text(phoneNum, phoneNum_size), 0);
}

void NuvraAPI::channelInvitePhone2(const char* channelID, size_t channelID_size, const char* phoneNum,
                                   size_t phoneNum_size, const char* sourcesNum, size_t sourcesNum_size) {
    api->channelInvitePhone2(text(channelID, channelID_size), text(phoneNum, phoneNum_size),
                             text(sourcesNum, sourcesNum_size));
}

// Four texts are forwarded in the order channelID, phoneNum, sourcesNum, extra; this is
// channelInvitePhone2 with extra appended.
void NuvraAPI::channelInvitePhone3(const char* channelID, size_t channelID_size, const char* phoneNum,
                                   size_t phoneNum_size, const char* sourcesNum, size_t sourcesNum_size,
                                   const char* extra, size_t extra_size) {
    api->channelInvitePhone3(text(channelID, channelID_size), text(phoneNum, phoneNum_size),
                             text(sourcesNum, sourcesNum_size), text(extra, extra_size));
}

void NuvraAPI::channelInviteDTMF(const char* channelID, size_t channelID_size, const char* phoneNum,
                                 size_t phoneNum_size, const char* dtmf, size_t dtmf_size) {
    api->channelInviteDTMF(text(channelID, channelID_size), text(phoneNum, phoneNum_size), text(dtmf, dtmf_size));
}

// Unlike channelInviteUser and channelInvitePhone, accept, refuse and end forward the caller's uid
// as given.
void NuvraAPI::channelInviteAccept(const char* channelID, size_t channelID_size, const char* account,
                                   size_t account_size, uint32_t uid, const char* extra, size_t extra_size) {
    api->channelInviteAccept(text(channelID, channelID_size), text(account, account_size), uid,
                             text(extra, extra_size));
}

void NuvraAPI::channelInviteRefuse(const char* channelID, size_t channelID_size, const char* account,
                                   size_t account_size, uint32_t uid, const char* extra, size_t extra_size) {
    api->channelInviteRefuse(text(channelID, channelID_size), text(account, account_size), uid,
                             text(extra, extra_size));
}

void NuvraAPI::channelInviteEnd(const char* channelID, size_t channelID_size, const char* account, size_t account_size,
                                uint32_t uid) {
    api->channelInviteEnd(text(channelID, channelID_size), text(account, account_size), uid);
}

void NuvraAPI::messageAppSend(const char* msg, size_t msg_size, const char* msgID, size_t msgID_size) {
    api->messageAppSend(text(msg, msg_size), text(msgID, msgID_size));
}

void NuvraAPI::messageInstantSend(const char* account, size_t account_size, uint32_t uid, const char* msg,
                                  size_t msg_size, const char* msgID, size_t msgID_size) {
    api->messageInstantSend(text(account, account_size), uid, text(msg, msg_size), text(msgID, msgID_size));
}

// Same as messageInstantSend, with one more text, options, appended last.
void NuvraAPI::messageInstantSend2(const char* account, size_t account_size, uint32_t uid, const char* msg,
                                   size_t msg_size, const char* msgID, size_t msgID_size, const char* options,
                                   size_t options_size) {
    api->messageInstantSend2(text(account, account_size), uid, text(msg, msg_size), text(msgID, msgID_size),
                             text(options, options_size));
}

void NuvraAPI::messageChannelSend(const char* channelID, size_t channelID_size, const char* msg, size_t msg_size,
                                  const char* msgID, size_t msgID_size) {
    api->messageChannelSend(text(channelID, channelID_size), text(msg, msg_size), text(msgID, msgID_size));
}

void NuvraAPI::messageChannelSendForce(const char* channelID, size_t channelID_size, const char* msg, size_t msg_size,
                                       const char* msgID, size_t msgID_size) {
    api->messageChannelSendForce(text(channelID, channelID_size), text(msg, msg_size), text(msgID, msgID_size));
}

void NuvraAPI::messageChannelSend2(const char* channelID, size_t channelID_size, const char* msg, size_t msg_size,
                                   const char* msgID, size_t msgID_size, const char* extra, size_t extra_size) {
    api->messageChannelSend2(text(channelID, channelID_size), text(msg, msg_size), text(msgID, msgID_size),
                             text(extra, extra_size));
}

void NuvraAPI::messagePushSend(const char* account, size_t account_size, uint32_t uid, const char* msg, size_t msg_size,
                               const char* msgID, size_t msgID_size) {
    api->messagePushSend(text(account, account_size), uid, text(msg, msg_size), text(msgID, msgID_size));
}

void NuvraAPI::messageChatSend(const char* account, size_t account_size, uint32_t uid, const char* msg, size_t msg_size,
                               const char* msgID, size_t msgID_size) {
    api->messageChatSend(text(account, account_size), uid, text(msg, msg_size), text(msgID, msgID_size));
}

// The one send here addressed by uid alone, with no account or channel text.
void NuvraAPI::messageDTMFSend(uint32_t uid, const char* msg, size_t msg_size, const char* msgID, size_t msgID_size) {
    api->messageDTMFSend(uid, text(msg, msg_size), text(msgID, msgID_size));
}

// bOut goes through as a uint32_t, with no conversion to bool, for both this call and
// setNetworkStatus.
void NuvraAPI::setBackground(uint32_t bOut) { api->setBackground(bOut); }

void NuvraAPI::setNetworkStatus(uint32_t bOut) { api->setNetworkStatus(bOut); }

void NuvraAPI::ping() { api->ping(); }

void NuvraAPI::setAttr(const char* name, size_t name_size, const char* value, size_t value_size) {
    api->setAttr(text(name, name_size), text(value, value_size));
}

void NuvraAPI::getAttr(const char* name, size_t name_size) { api->getAttr(text(name, name_size)); }

void NuvraAPI::getAttrAll() { api->getAttrAll(); }

void NuvraAPI::getUserAttr(const char* account, size_t account_size, const char* name, size_t name_size) {
    api->getUserAttr(text(account, account_size), text(name, name_size));
}

void NuvraAPI::getUserAttrAll(const char* account, size_t account_size) {
    api->getUserAttrAll(text(account, account_size));
}

void NuvraAPI::queryUserStatus(const char* account, size_t account_size) {
    api->queryUserStatus(text(account, account_size));
}

void NuvraAPI::invoke(const char* name, size_t name_size, const char* req, size_t req_size, const char* callID,
                      size_t callID_size) {
    api->invoke(text(name, name_size), text(req, req_size), text(callID, callID_size));
}

void NuvraAPI::start() { api->start(); }

void NuvraAPI::stop() { api->stop(); }

// The results of isOnline, getStatus and getSdkVersion come straight from the instance, unchanged.
bool NuvraAPI::isOnline() { return api->isOnline(); }

int NuvraAPI::getStatus() { return api->getStatus(); }

int NuvraAPI::getSdkVersion() { return api->getSdkVersion(); }

void NuvraAPI::bc_call(const char* func, size_t func_size, const char* json_args, size_t json_args_size,
                       const char* callID, size_t callID_size) {
    api->bc_call(text(func, func_size), text(json_args, json_args_size), text(callID, callID_size));
}

void NuvraAPI::dbg(const char* a, size_t a_size, const char* b, size_t b_size) {
    api->dbg(text(a, a_size), text(b, b_size));
}

// Only forwards to the instance; this function frees neither this wrapper nor its adapter.
void NuvraAPI::destroy() { api->destroy(); }

}  // namespace nuvra_sdk_cpp

namespace {

// Guards the creation of g_instance_wrapper. Once made, that wrapper stays for the life of the
// process, since nothing in this file frees it.
std::mutex g_instance_mtx;
nuvra_sdk_cpp::NuvraAPI* g_instance_wrapper = nullptr;

}  // namespace

// Returns nullptr when createNuvraSDKInstance yields no instance. An instance handed out again
// brings back the wrapper stored in its cookie, so the application gets the same NuvraAPI, with
// its adapter and target, rather than a second one.
extern "C" nuvra_sdk_cpp::INuvraAPI* createNuvraSDKInstanceCPP() {
    nuvra_sdk::INuvraAPI* instance = nuvra_sdk::createNuvraSDKInstance();
    if (!instance) return nullptr;
    // Only the thread that got the instance from the pool touches its cookie.
    void* wrapper = nuvra_sdk::getInstanceCookie(instance, nuvra_sdk::Binding::Cpp);
    // Example: the first call for an instance finds no cookie and makes a wrapper. If
    // createNuvraSDKInstance returns that instance again later, this line returns that same
    // wrapper.
    if (wrapper) return static_cast<nuvra_sdk_cpp::NuvraAPI*>(wrapper);
    auto* made = new nuvra_sdk_cpp::NuvraAPI(instance);
    // Stored under Binding::Cpp, the same key the lookup above reads.
    nuvra_sdk::setInstanceCookie(instance, nuvra_sdk::Binding::Cpp, made);
    return made;
}

// Returns one wrapper for the whole process. The first caller creates it around the instance it
// fetched, and every later caller gets that same wrapper without it being compared to the instance
// just fetched.
extern "C" nuvra_sdk_cpp::INuvraAPI* getNuvraSDKInstanceCPP() {
    // Wait for the instance outside the lock: a handler on the network thread
    // may ask at the same time.
    nuvra_sdk::INuvraAPI* instance = nuvra_sdk::getNuvraSDKInstance();
    std::lock_guard<std::mutex> lock(g_instance_mtx);
    // Creation happens under the lock, so two first callers cannot each make their own wrapper.
    if (!g_instance_wrapper) g_instance_wrapper = new nuvra_sdk_cpp::NuvraAPI(instance);
    return g_instance_wrapper;
}
