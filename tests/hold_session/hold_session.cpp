// Signs one account in through a local service and holds the session until
// the process is killed, leaving the session behind as an application that
// dies does:
//
//   hold_session SERVICE_ADDRESS ACCOUNT
//
// Ends by itself only when the login fails (2) or nobody killed it within a
// minute (3).

#include <nuvra_sig.h>
#include <signal.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

class Session : public nuvra_sdk_cpp::ICallBack {
public:
    void onLoginFailed(int) override { failed = true; }
    std::atomic<bool> failed{false};
};

void dbg(nuvra_sdk_cpp::INuvraAPI* api, const std::string& key, const std::string& value) {
    api->dbg(key.data(), key.size(), value.data(), value.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    // Taken along when the test that started it dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Never freed: the network thread may call it while the process leaves.
    static Session* session = new Session;
    nuvra_sdk_cpp::INuvraAPI* api = createNuvraSDKInstanceCPP();
    api->callbackSet(session);
    dbg(api, "nolog", "1");
    dbg(api, "norpt", "1");
    dbg(api, "lbss", argv[1]);
    const std::string vid = "app", account = argv[2], token = "t", device = "held-" + account;
    api->login(vid.data(), vid.size(), account.data(), account.size(), token.data(), token.size(), 0, device.data(),
               device.size());
    for (int i = 0; i < 600; ++i) {
        if (session->failed) return 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 3;
}
