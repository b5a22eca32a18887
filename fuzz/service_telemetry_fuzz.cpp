#include <cstddef>
#include <cstdint>
#include <string>

#include "telemetry_ack.h"
#include "wire.h"

// A datagram to the local service's telemetry port, as it came and deflated
// as a client sends it. An acknowledgement, when there is one, is the zlib
// stream of a JSON object holding an unsigned "seq".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const std::string& datagram : {bytes, local_service::deflate_bytes(bytes)}) {
        const local_service::TelemetryAck a = local_service::acknowledge_report(datagram);
        if (a.log.empty()) __builtin_trap();
        if (a.datagram.empty()) continue;
        std::string text;
        if (!local_service::inflate_bytes(a.datagram.data(), a.datagram.size(), 1u << 16, &text)) __builtin_trap();
        if (!local_service::parse_object(text)["seq"].isUInt()) __builtin_trap();
    }
    return 0;
}
