#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery_answer.h"
#include "wire.h"

// A datagram to the local service's discovery port, as it came and deflated
// as a client sends it. Every one gets an answer: the zlib stream of "ok "
// and a JSON object, or of "bad request".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const std::string& datagram : {bytes, local_service::deflate_bytes(bytes)}) {
        const local_service::DiscoveryAnswer a = local_service::answer_discovery(datagram, "127.0.0.1", 8190);
        std::string text;
        if (!local_service::inflate_bytes(a.datagram.data(), a.datagram.size(), 1u << 16, &text) || a.log.empty()) __builtin_trap();
        if (text == "bad request") continue;
        if (text.compare(0, 3, "ok ") != 0 || !local_service::parse_object(text.substr(3))["tcp"].isArray())
            __builtin_trap();
    }
    return 0;
}
