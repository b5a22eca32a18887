#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "api/nuvra_api.h"
#include "callback_context.h"

// What both bindings share: texts coming in, and the one adapter each wrapper
// or table installs on its instance and points at the application's object.
namespace nuvra_sdk_cpp {

// Exactly n bytes from p, NULs included; a null pointer reads as "".
inline std::string text(const char* p, size_t n) { return p ? std::string(p, n) : std::string(); }

// Calls call(target) on the adapter's target, if it has one, inside the
// adapter's gate from before the target is read until call has returned.
template <typename Adapter, typename Call> void deliver(Adapter& adapter, Call call) {
    nuvra_sdk::CallGate::Call in_target(adapter.deliveries);
    if (auto* target = adapter._cb.load()) call(target);
}

// Points the adapter at next and returns once no event or log line can still
// be inside the target it retired: at once on the network thread, inside a
// delivery through this adapter (which would wait for itself) and once the
// process has begun to exit. Deliveries through other adapters, of either
// binding, hold it up nowhere.
template <typename Adapter, typename Target> void retarget(Adapter& adapter, Target* next) {
    adapter._cb.store(next);
    if (nuvra_sdk::may_wait_for(adapter.deliveries)) adapter.deliveries.wait();
}

// Makes adapter the instance's installed object where it is not already.
// Returns once it is in place, or at once where the caller may not wait for
// the network thread (on it, inside a delivery, once the process has begun
// to exit): the installation then runs later. Frees nothing, so a return cut
// short by exit leaves nothing in use freed.
void install_adapter(nuvra_sdk::INuvraAPI* api, nuvra_sdk::ICallBack* adapter);

// Posts the instance's empty defaults in where adapter is still the installed
// object and returns at once, even while a login or a logout holds the
// instance's queue; free_adapter runs later on the network thread, once the
// change has run and no log line can still reach the adapter.
void uninstall_adapter(nuvra_sdk::INuvraAPI* api, nuvra_sdk::ICallBack* adapter, std::function<void()> free_adapter);

}  // namespace nuvra_sdk_cpp
