#include <cstddef>
#include <cstdint>
#include <string>

#include "service_harness.h"
#include "service_nesting.h"

namespace {

// Every method the local service serves, and one it echoes.
const char* const kMethods[] = {
    "channel_join", "channel_leave", "channel_query_user_isin", "channel_query_num", "channel_set_attr",
    "channel_del_attr", "channel_clear_attr", "channel_sendmsg", "user_sendmsg", "appmsg_send", "appmsg_send2",
    "push_sendmsg", "user_setfg", "pstn_invite", "pstn_dtmf", "voip_invite", "voip_invite_ack",
    "voip_invite_accept", "voip_invite_refuse", "voip_invite_msg", "call_bye", "user_set_attr", "user_get_attr",
    "user_get_attr_all", "user_query_user_status", "user_query_user_status2", "user_ext_call", "user_logout",
    "log_put", "user_getmsg", "user_getmsg2", "io.nuvra.signal.echo",
};
constexpr size_t kMethodCount = sizeof kMethods / sizeof kMethods[0];

// kind picks the request sent on a logged-in line of the local service,
// with a channel, its attribute and a member on another line: a call of each
// method with body as its JSON, "channel_sub " with body, or "call " with
// body. Each call gets exactly one answer (the harness checks).
void run(uint8_t kind_byte, const std::string& body) {
    service_fuzz::Harness h;
    h.login(1, "alice", 7);
    h.login(2, "bob", 8);
    for (int conn : {1, 2}) h.receive(conn, "call channel_join 1 0 {\"name\":\"room\"}", 1);
    h.receive(2, "call channel_set_attr 2 0 {\"channel\":\"room\",\"name\":\"topic\",\"value\":\"x\"}", 1);
    h.receive(2, "call user_set_attr 3 0 {\"name\":\"color\",\"value\":\"blue\"}", 1);
    h.receive(2, "call user_sendmsg 4 0 {\"peer\":\"alice\",\"t\":\"instant\",\"content\":\"hi\"}", 1);

    const size_t kind = kind_byte % (kMethodCount + 2);
    if (kind < kMethodCount) {
        const std::string head = std::string("call ") + kMethods[kind] + " 9 0 ";
        h.receive(1, head + body, 2);
    } else {
        h.receive(1, (kind == kMethodCount ? "channel_sub " : "call ") + body, 2);
    }
    h.close_and_expect_all_ended({1, 2}, 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    service_fuzz::run_plain_and_nested(data, size, run);
    return 0;
}
