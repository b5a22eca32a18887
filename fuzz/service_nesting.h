#pragma once

// Byte mutation alone never nests the service's JSON deep enough to matter:
// coverage does not grow with depth, and deep seeds shrink away. So the
// targets that read JSON also run a variant of their input whose first byte
// says how many containers to open (8 per unit, up to 2040) where the JSON
// value starts, and whose second byte says which: '[', '{"a":', or both in
// turn. The rest of the input follows the openers as the target reads it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace service_fuzz {

struct Nested {
    std::string openers;
    std::string rest;
};

// The variant of data, false when it is too short to hold one.
inline bool nested_variant(const uint8_t* data, size_t size, Nested* out) {
    if (size < 2) return false;
    const char* const kOpeners[] = {"[", "{\"a\":"};
    const size_t depth = size_t{data[0]} * 8;
    const unsigned kind = data[1] % 3;
    out->openers.clear();
    for (size_t i = 0; i < depth; ++i) out->openers += kOpeners[kind == 2 ? i % 2 : kind];
    out->rest.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
    return true;
}

// Runs run(kind, body) with data's byte 0 as kind and the rest as body, then
// the same on the nested variant of data, its openers before the body.
template <typename Run>
void run_plain_and_nested(const uint8_t* data, size_t size, Run run) {
    if (size == 0) return;
    run(data[0], std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    Nested n;
    if (nested_variant(data, size, &n) && !n.rest.empty())
        run(static_cast<uint8_t>(n.rest[0]), n.openers + n.rest.substr(1));
}

}  // namespace service_fuzz
