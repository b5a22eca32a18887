#include <cstddef>
#include <cstdint>
#include <string>

#include "service_nesting.h"
#include "telemetry_ack.h"
#include "wire.h"

namespace {

// A datagram to the local service's telemetry port always makes a log line.
// An acknowledgement, when there is one, is the zlib stream of a JSON object
// holding an unsigned "seq".
void acknowledge(const std::string& datagram) {
    const local_service::TelemetryAck a = local_service::acknowledge_report(datagram);
    if (a.log.empty()) __builtin_trap();
    if (a.datagram.empty()) return;
    std::string text;
    if (!local_service::inflate_bytes(a.datagram.data(), a.datagram.size(), 1u << 16, &text)) __builtin_trap();
    if (!local_service::parse_object(text)["seq"].isUInt()) __builtin_trap();
}

}  // namespace

// The input as it came and deflated as a client sends it; then the nested
// variant of the input, deflated.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    acknowledge(bytes);
    acknowledge(local_service::deflate_bytes(bytes));
    service_fuzz::Nested n;
    if (service_fuzz::nested_variant(data, size, &n)) acknowledge(local_service::deflate_bytes(n.openers + n.rest));
    return 0;
}
