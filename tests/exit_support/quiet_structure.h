/*
 * Gives the C-binding exit programs a starting callback structure that they copy, then overwrite
 * the few members they react to, such as onLog, onError or onChannelJoinFailed.
 */
#pragma once

#include <nuvra_sig.h>

namespace nuvra_test {

// A callback structure whose every function does nothing: the C binding calls
// each member without testing it. Programs set the few they need.
inline ICallBackC quiet_structure() {
    ICallBackC cb;
    // A generic lambda with no captures converts to a function pointer of any signature, so this
    // one value fills members with different parameter lists; each assignment instantiates a call
    // operator for that member's parameters, which it ignores.
    auto none = [](auto...) {};
    cb.onReconnecting = none;
    cb.onReconnected = none;
    cb.onLoginSuccess = none;
    cb.onLogout = none;
    cb.onLoginFailed = none;
    cb.onChannelJoined = none;
    cb.onChannelJoinFailed = none;
    cb.onChannelLeaved = none;
    cb.onChannelUserJoined = none;
    cb.onChannelUserLeaved = none;
    cb.onChannelUserList = none;
    cb.onChannelQueryUserNumResult = none;
    cb.onChannelQueryUserIsIn = none;
    cb.onChannelAttrUpdated = none;
    cb.onInviteReceived = none;
    cb.onInviteReceivedByPeer = none;
    cb.onInviteAcceptedByPeer = none;
    cb.onInviteRefusedByPeer = none;
    cb.onInviteFailed = none;
    cb.onInviteEndByPeer = none;
    cb.onInviteEndByMyself = none;
    cb.onInviteMsg = none;
    cb.onMessageSendError = none;
    cb.onMessageSendProgress = none;
    cb.onMessageSendSuccess = none;
    cb.onMessageAppReceived = none;
    cb.onMessageInstantReceive = none;
    cb.onMessageChannelReceive = none;
    cb.onLog = none;
    cb.onInvokeRet = none;
    cb.onMsg = none;
    cb.onUserAttrResult = none;
    cb.onUserAttrAllResult = none;
    cb.onError = none;
    cb.onQueryUserStatusResult = none;
    cb.onDbg = none;
    cb.onBCCall_result = none;
    // Returned by value, so each caller edits its own copy without touching anyone else's.
    return cb;
}

}  // namespace nuvra_test
