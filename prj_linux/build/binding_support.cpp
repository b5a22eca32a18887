#include "binding_support.h"

#include "callback_context.h"
#include "nuvra_api.h"

namespace nuvra_sdk_cpp {

namespace {

nuvra_sdk::NuvraAPI* core_of(nuvra_sdk::INuvraAPI* api) { return static_cast<nuvra_sdk::NuvraAPI*>(api); }

}  // namespace

void install_adapter(nuvra_sdk::INuvraAPI* api, nuvra_sdk::ICallBack* adapter) {
    nuvra_sdk::NuvraAPI* core = core_of(api);
    if (core->m_user_callback.load() == adapter) return;
    if (nuvra_sdk::may_wait_for_network())
        core->install(adapter);
    else
        core->post_install(adapter, nullptr, nullptr);
}

nuvra_sdk::CallGate& released_structures() {
    // Never destroyed: lines are written until the process is gone.
    static nuvra_sdk::CallGate* gate = new nuvra_sdk::CallGate();
    return *gate;
}

void outlast_released() {
    if (!nuvra_sdk::on_network_thread() && !nuvra_sdk::in_call()) released_structures().wait();
}

void uninstall_adapter(nuvra_sdk::INuvraAPI* api, nuvra_sdk::ICallBack* adapter, std::function<void()> free_adapter) {
    // A log line may have read the adapter as the installed object before
    // the change ran.
    core_of(api)->post_install(nullptr, adapter, [free_adapter = std::move(free_adapter)]() mutable {
        nuvra_sdk::log_lines().after(std::move(free_adapter));
    });
}

}  // namespace nuvra_sdk_cpp
