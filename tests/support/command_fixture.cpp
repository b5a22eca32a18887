/*
 * Reads the engine's call id counter, waits on the line until no call is queued or in flight, or
 * waits for the first call of a method and parses its request text as JSON.
 */
#include "support/command_fixture.h"

#include "support/parsed_json.h"

namespace nuvra_test {

uint32_t CommandFixture::call_ids() {
    uint32_t n = 0;
    line.run([&](InterfaceLinkD& e) { n = e.m_tcp_call_id; });
    return n;
}

bool CommandFixture::all_answered(int timeout_ms) {
    return line.line.wait_on_loop(
        [](InterfaceLinkD& e, LineFixture::Info&) {
            return e.m_main_slot.calls.empty() && e.m_main_slot.calls_calling.empty();
        },
        timeout_ms);
}

Json::Value CommandFixture::request_of(const std::string& method) {
    auto call = line.wait_call(method);
    return call ? parsed(CommandLine::request_text(*call)) : Json::Value();
}

}  // namespace nuvra_test
