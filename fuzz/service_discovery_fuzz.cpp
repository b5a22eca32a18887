#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery_answer.h"
#include "service_nesting.h"
#include "wire.h"

namespace {

// Every datagram to the local service's discovery port gets an answer: the
// zlib stream of "ok " and a JSON object, or of "bad request".
void answer(const std::string& datagram) {
    const local_service::DiscoveryAnswer a = local_service::answer_discovery(datagram, "127.0.0.1", 8190);
    std::string text;
    if (!local_service::inflate_bytes(a.datagram.data(), a.datagram.size(), 1u << 16, &text) || a.log.empty()) __builtin_trap();
    if (text == "bad request") return;
    if (text.compare(0, 3, "ok ") != 0 || !local_service::parse_object(text.substr(3))["tcp"].isArray())
        __builtin_trap();
}

}  // namespace

// The input as it came and deflated as a client sends it; then, deflated,
// "getaddr " and the nested variant of the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    answer(bytes);
    answer(local_service::deflate_bytes(bytes));
    service_fuzz::Nested n;
    if (service_fuzz::nested_variant(data, size, &n)) answer(local_service::deflate_bytes("getaddr " + n.openers + n.rest));
    return 0;
}
