#pragma once

// The service's own wire code: zlib streams, line frames and blank-separated
// fields. It shares nothing with the library, so the two sides check each other.

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace local_service {

constexpr uint8_t kFrameCompressed = 0x01;
constexpr uint8_t kFrameBatch = 0x02;
// Marks a frame written by a line peer; receivers ignore it, so a plain frame
// never carries the flags byte 0, which would mean "the connection's flag".
constexpr uint8_t kFramePeer = 0x80;
constexpr uint32_t kMaxFrameLength = (1u << 24) - 1;
// The longest text a plain frame carries.
constexpr size_t kMaxFrameText = kMaxFrameLength - 4;
// The longest text the service writes: it fits one frame plain or deflated,
// since zlib adds some 5 KB at most to 16 MB that do not compress.
constexpr size_t kMaxText = kMaxFrameText - 8192;
// What one frame may inflate to in all, batches included.
constexpr size_t kMaxInflated = 4u << 20;
// The most values a JSON text may hold, counted as its commas, brackets and
// braces outside strings: each one costs the reader a microsecond or so, and
// one text must not hold up every other line.
constexpr size_t kMaxJsonValues = 100000;

// The zlib stream of data; "" when zlib refuses.
std::string deflate_bytes(const std::string& data);
// Inflates one zlib stream of at most max_out bytes; false when it does not.
// cost, when given, is set to the bytes inflated, whether taken or refused.
bool inflate_bytes(const char* data, size_t size, size_t max_out, std::string* out, size_t* cost = nullptr);
// Inflates a datagram of at most max_out bytes into out: "" when it did,
// else why not, "not a zlib stream" or "inflates past <max_out> bytes".
std::string inflate_datagram(const std::string& datagram, size_t max_out, std::string* out);

// Appends one frame around text to out: deflated with flags 0x01 when
// compressed, else plain with 0x80. False, with out untouched, when the
// frame's length would not fit its 24 bits.
bool append_frame(const std::string& text, bool compressed, std::string* out);

// Cuts a client's byte stream into texts one at a time, so that a frame
// carrying many (a batch) can be taken over several turns. Once a frame
// breaks the rules the reader stays failed and takes nothing more.
class FrameReader {
public:
    // Appends bytes received.
    void feed(const char* data, size_t size);
    // Takes the text of the next frame, opening batches in order; false when
    // no whole frame is left, the reader failed, or a run of frames without
    // a text (batches opened or dropped, or kMaxInflated bytes inflated)
    // ended the call early (see more).
    bool next(std::string* text);
    // Whether next may take more without further bytes.
    bool more() const;
    bool failed() const { return !m_error.empty(); }
    const std::string& error() const { return m_error; }
    // Bit 0 of the last frame's flags: whether the client compresses.
    bool last_compressed() const { return m_last_compressed; }
    size_t buffered() const { return m_buf.size() - m_pos; }
    // The length of the frame being received, 0 when none has begun.
    size_t unfinished() const;
    // Makes room for the whole frame being received in one allocation of
    // its length.
    void make_room();
    // The bytes the reader holds: its buffer and the batches being taken.
    size_t held() const;
    // The bytes inflated so far, refused inflations included.
    size_t inflated() const { return m_inflated; }

private:
    // Bytes [begin, end) of a shared string: a frame, or what is left of a batch.
    struct Slice {
        std::shared_ptr<const std::string> bytes;
        size_t begin = 0;
        size_t end = 0;
    };
    // Cuts the next whole frame of the stream; false when there is none.
    bool cut(Slice* frame);
    // Takes one frame: true with its text, false when it opened a batch or
    // was dropped.
    bool take(const Slice& frame, std::string* text);

    std::string m_buf;
    size_t m_pos = 0;  // bytes of m_buf already cut
    std::vector<Slice> m_batches;  // the batches being taken, innermost last, each from its next frame
    std::string m_error;
    bool m_last_compressed = false;
    size_t m_inflate_budget = kMaxInflated;
    size_t m_inflated = 0;
};

// Splits at single blanks at most maxsplit times; the last field keeps its blanks.
std::vector<std::string> split_fields(const std::string& text, size_t maxsplit);
// Field i of the split, "" when the text does not reach it.
std::string field(const std::vector<std::string>& fields, size_t i);
bool starts_with(const std::string& text, const std::string& prefix);

// Compact JSON without a trailing newline.
std::string to_json(const Json::Value& v);
// Parses text as a JSON object; null unless it is one. Containers nested
// 1000 deep, and more than max_values values, are refused unread.
Json::Value parse_object(const std::string& text, size_t max_values = kMaxJsonValues);
// A member read as text when it is a string, number or boolean; "" otherwise.
std::string text_member(const Json::Value& obj, const char* key);
// A member read as an unsigned 32-bit number; 0 when absent or of another type.
uint32_t uint_member(const Json::Value& obj, const char* key);
// At most n bytes of text, for log lines.
std::string head(const std::string& text, size_t n = 100);

}  // namespace local_service
