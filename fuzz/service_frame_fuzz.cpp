#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire.h"

namespace {

struct Taken {
    std::vector<std::string> texts;
    bool failed = false;

    bool operator==(const Taken& o) const { return texts == o.texts && failed == o.failed; }
};

// What a reader takes from stream fed in pieces of at most piece bytes, each
// piece's texts taken before the next piece comes.
Taken take(const std::string& stream, size_t piece) {
    local_service::FrameReader reader;
    Taken taken;
    std::string text;
    for (size_t pos = 0; pos < stream.size(); pos += piece) {
        const std::string part = stream.substr(pos, piece);
        reader.feed(part.data(), part.size());
        for (;;) {
            if (reader.next(&text)) taken.texts.push_back(text);
            else if (!reader.more()) break;
        }
    }
    taken.failed = reader.failed();
    return taken;
}

}  // namespace

// Byte 0 gives the size of the pieces in which the rest, a client's stream
// to the local service's line port, arrives. However it is cut, the reader
// takes the same texts; and what the service writes reads back unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Taken whole = take(stream, stream.size() + 1);
    if (!(take(stream, size_t{data[0]} + 1) == whole)) __builtin_trap();
    for (const std::string& text : whole.texts) {
        if (text.size() > local_service::kMaxInflated) __builtin_trap();
        for (bool compressed : {false, true}) {
            std::string frame;
            if (!local_service::append_frame(text, compressed, &frame)) __builtin_trap();
            if (!(take(frame, frame.size()) == Taken{{text}, false})) __builtin_trap();
        }
    }
    return 0;
}
