#include <cstddef>
#include <cstdint>
#include <string>

#include "service_harness.h"
#include "service_nesting.h"

namespace {

// kind picks what body follows on a new connection of the local service:
// "login ", a re-login to the session of a dropped line, or nothing. A login
// or re-login gets exactly one answer of its kind, whatever it holds.
void run(uint8_t kind, const std::string& body) {
    service_fuzz::Harness h;
    const std::string line = h.login(1, "alice", 7);
    h.service->on_close(1, 10);

    std::string text;
    std::string answer;
    switch (kind % 4) {
    case 0: text = "login " + body; answer = "login_res"; break;
    case 1: text = "line_login2 " + line + body; answer = "line_login_res"; break;
    case 2: text = "line_login3 " + line + body; answer = "line_login_res"; break;
    default: text = body;
    }
    h.service->on_open(2, "127.0.0.1:2");
    h.receive(2, text, 20);
    if (!answer.empty() && h.sent_with(2, answer).size() != 1) __builtin_trap();

    // Whatever it made, the sessions end in order.
    h.close_and_expect_all_ended({2}, 30);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    service_fuzz::run_plain_and_nested(data, size, run);
    return 0;
}
