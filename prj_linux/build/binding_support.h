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

// Every event and log line still inside a structure that a release made
// inside a handler took out, counted from that release on.
nuvra_sdk::CallGate& released_structures();

// Points the adapter at nothing, as a release does, and returns as retarget
// does. Where it may not wait, what is still inside the retired target is
// passed on to the record of released structures, which later calls outside
// any handler outlast (see outlast_released).
template <typename Adapter> void retire(Adapter& adapter) {
    adapter._cb.store(nullptr);
    if (nuvra_sdk::may_wait_for(adapter.deliveries))
        adapter.deliveries.wait();
    else
        adapter.deliveries.pass_on(released_structures());
}

// Returns once every event and log line that was inside a released
// structure before this call has left it, so that the application may free
// what it released inside a handler. At once inside any handler, where the
// line waited for may be waiting for the caller, on the network thread and
// once the process has begun to exit. Deliveries into structures and
// objects still in use hold it up nowhere.
void outlast_released();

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
