#include "wire.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

namespace local_service {

namespace {

constexpr size_t kMaxBatchDepth = 4;
constexpr size_t kFastDeflateFrom = 128u << 10;
// Frames without a text one call of next goes through: millions of empty
// batches in one frame cost their reader's owner turns, as texts do.
constexpr int kSilentFramesPerCall = 1024;
// jsoncpp's reader throws rather than fail once containers nest this deep,
// so such texts are refused before it sees them.
constexpr int kMaxJsonDepth = 1000;

uint32_t frame_length(const std::string& bytes, size_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    return (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Whether containers nest kMaxJsonDepth deep anywhere in text, or it holds
// more than max_values values (commas, brackets and braces), strings and
// comments skipped as the reader cuts them. It reads only the first value,
// so looking at everything can refuse more, never less.
bool too_costly(const std::string& text, size_t max_values) {
    int depth = 0;
    size_t values = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool comment = c == '/' && i + 1 < text.size() && (text[i + 1] == '*' || text[i + 1] == '/');
        if (comment && text[i + 1] == '*') {
            size_t close = text.find("*/", i + 2);
            i = close == std::string::npos ? text.size() : close + 1;
        } else if (comment) {
            i = std::min(text.find_first_of("\r\n", i + 2), text.size());
        } else if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '[' || c == '{') {
            if (++depth >= kMaxJsonDepth || ++values > max_values) return true;
        } else if (c == ',') {
            if (++values > max_values) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::string deflate_bytes(const std::string& data) {
    // Megabytes are deflated by runs alone: on text that does not compress
    // that is some five times faster, and a long answer must not hold up
    // every other line for half a second.
    const bool fast = data.size() >= kFastDeflateFrom;
    z_stream zs{};
    if (deflateInit2(&zs, fast ? 1 : Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, fast ? Z_RLE : Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return "";
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END ? out : "";
}

bool inflate_bytes(const char* data, size_t size, size_t max_out, std::string* out, size_t* cost) {
    out->clear();
    if (cost) *cost = 0;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = static_cast<uInt>(size);
    char chunk[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out->append(chunk, sizeof chunk - zs.avail_out);
        if (out->size() > max_out) rc = Z_MEM_ERROR;
        else if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) rc = Z_DATA_ERROR;  // truncated stream
    }
    inflateEnd(&zs);
    if (cost) *cost = out->size();
    if (rc != Z_STREAM_END) out->clear();
    return rc == Z_STREAM_END;
}

std::string inflate_datagram(const std::string& datagram, size_t max_out, std::string* out) {
    size_t inflated = 0;
    if (inflate_bytes(datagram.data(), datagram.size(), max_out, out, &inflated)) return "";
    return inflated > max_out ? "inflates past " + std::to_string(max_out) + " bytes" : "not a zlib stream";
}

bool append_frame(const std::string& text, bool compressed, std::string* out) {
    std::string deflated = compressed ? deflate_bytes(text) : "";
    const std::string& body = compressed ? deflated : text;
    if (body.size() > kMaxFrameText) return false;
    uint32_t length = static_cast<uint32_t>(body.size() + 4);
    uint8_t flags = compressed ? kFrameCompressed : kFramePeer;
    out->reserve(out->size() + length);
    out->push_back(static_cast<char>(flags));
    out->push_back(static_cast<char>(length >> 16));
    out->push_back(static_cast<char>(length >> 8));
    out->push_back(static_cast<char>(length));
    *out += body;
    return true;
}

void FrameReader::feed(const char* data, size_t size) {
    if (failed()) return;
    m_buf.erase(0, m_pos);
    m_pos = 0;
    m_buf.append(data, size);
}

size_t FrameReader::unfinished() const {
    if (failed() || buffered() < 4) return 0;
    uint32_t length = frame_length(m_buf, m_pos);
    return length > buffered() ? length : 0;
}

void FrameReader::make_room() {
    // A long frame arrives into one allocation of its length, instead of
    // being copied as the buffer grows.
    std::string room;
    room.reserve(unfinished());
    room.append(m_buf, m_pos, std::string::npos);
    m_buf.swap(room);
    m_pos = 0;
}

size_t FrameReader::held() const {
    size_t bytes = m_buf.capacity();
    const std::string* counted = nullptr;
    // Batches nested plain share their outer frame's bytes.
    for (const Slice& batch : m_batches) {
        if (batch.bytes.get() != counted) bytes += batch.bytes->capacity();
        counted = batch.bytes.get();
    }
    return bytes;
}

bool FrameReader::next(std::string* text) {
    const size_t inflated_before = m_inflated;
    for (int silent = 0; silent < kSilentFramesPerCall && !failed(); ++silent) {
        // Inflation is work too: frames that inflate and are refused or
        // open batches end the call once a frame's worth is spent.
        if (m_inflated - inflated_before >= kMaxInflated) return false;
        Slice frame;
        if (m_batches.empty()) {
            if (!cut(&frame)) return false;
        } else {
            Slice& batch = m_batches.back();
            size_t left = batch.end - batch.begin;
            uint32_t length = left < 4 ? 0 : frame_length(*batch.bytes, batch.begin);
            if (length < 4 || left < length) {
                // A bad or cut inner frame drops the rest of its batch only.
                m_batches.pop_back();
                continue;
            }
            frame = {batch.bytes, batch.begin, batch.begin + length};
            batch.begin += length;
        }
        if (take(frame, text)) return true;
    }
    return false;
}

bool FrameReader::more() const {
    if (failed()) return false;
    for (const Slice& batch : m_batches)
        if (batch.end - batch.begin >= 4) return true;
    if (buffered() < 4) return false;
    // A length below 4 is more too: the next call fails on it.
    uint32_t length = frame_length(m_buf, m_pos);
    return length < 4 || length <= buffered();
}

bool FrameReader::cut(Slice* frame) {
    if (m_buf.size() - m_pos < 4) return false;
    uint32_t length = frame_length(m_buf, m_pos);
    if (length < 4) {
        m_error = "frame length " + std::to_string(length);
        m_buf.clear();
        m_pos = 0;
        return false;
    }
    if (m_buf.size() - m_pos < length) return false;
    m_last_compressed = m_buf[m_pos] & kFrameCompressed;
    m_inflate_budget = kMaxInflated;
    size_t tail = m_buf.size() - m_pos - length;
    if (length <= tail) {
        *frame = {std::make_shared<std::string>(m_buf, m_pos, length), 0, length};
        m_pos += length;
        return true;
    }
    // A frame longer than what follows it keeps the buffer, and the buffer
    // starts afresh from the copied tail: a long batch is never copied.
    auto bytes = std::make_shared<std::string>(m_buf, m_pos + length);
    bytes->swap(m_buf);
    *frame = {bytes, m_pos, m_pos + length};
    m_pos = 0;
    return true;
}

bool FrameReader::take(const Slice& frame, std::string* text) {
    uint8_t flags = static_cast<uint8_t>((*frame.bytes)[frame.begin]);
    Slice body{frame.bytes, frame.begin + 4, frame.end};
    if (flags & kFrameCompressed) {
        auto inflated = std::make_shared<std::string>();
        // One frame inflates to at most kMaxInflated bytes in all, batches
        // included, refused inflations too: once they are spent, the frame's
        // other deflated bodies are not inflated at all.
        size_t cost = 0;
        bool good = m_inflate_budget > 0 && inflate_bytes(body.bytes->data() + body.begin, body.end - body.begin,
                                                          m_inflate_budget, inflated.get(), &cost);
        m_inflated += cost;
        m_inflate_budget -= std::min(cost, m_inflate_budget);
        if (!good) {
            // An undecodable body is a text nobody understands, not a broken stream.
            text->clear();
            return true;
        }
        body = {inflated, 0, inflated->size()};
    }
    if (!(flags & kFrameBatch)) {
        text->assign(*body.bytes, body.begin, body.end - body.begin);
        return true;
    }
    // Batches nest only as deep as a client could mean them; deeper ones are dropped.
    if (m_batches.size() < kMaxBatchDepth) m_batches.push_back(body);
    return false;
}

std::vector<std::string> split_fields(const std::string& text, size_t maxsplit) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (fields.size() < maxsplit) {
        size_t blank = text.find(' ', start);
        if (blank == std::string::npos) break;
        fields.push_back(text.substr(start, blank - start));
        start = blank + 1;
    }
    fields.push_back(text.substr(start));
    return fields;
}

std::string field(const std::vector<std::string>& fields, size_t i) { return i < fields.size() ? fields[i] : ""; }

bool starts_with(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

std::string to_json(const Json::Value& v) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, v);
}

Json::Value parse_object(const std::string& text, size_t max_values) {
    if (too_costly(text, max_values)) return Json::Value();
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = kMaxJsonDepth;
    // Comments are read past, never kept: a kept one would be written back
    // into answers, where "//" would swallow the rest of the line.
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors) || !v.isObject()) return Json::Value();
    return v;
}

std::string text_member(const Json::Value& obj, const char* key) {
    if (!obj.isObject()) return "";
    const Json::Value& v = obj[key];
    if (v.isString()) return v.asString();
    if (v.isBool() || v.isNumeric()) return to_json(v);
    return "";
}

uint32_t uint_member(const Json::Value& obj, const char* key) {
    if (!obj.isObject()) return 0;
    const Json::Value& v = obj[key];
    return v.isUInt() ? v.asUInt() : 0;
}

std::string head(const std::string& text, size_t n) { return text.size() <= n ? text : text.substr(0, n) + "..."; }

}  // namespace local_service
