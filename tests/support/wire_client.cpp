/*
 * Speaks the line server's framed text protocol over one blocking TCP socket. Each frame has a
 * flag byte and a 24-bit length, and flag bit 0 marks a zlib body. Incoming bytes collect in buf_
 * until a whole frame is there. wait_text keeps frames that did not match in seen_ so that a later
 * wait can take them. login switches sending to compressed frames and stores the line that call
 * adds to requests lacking one.
 */
#include "support/wire_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "peers/line_server.h"
#include "peers/udp_peer_util.h"

namespace nuvra_test {

namespace {

// Clamped at 0, so a deadline that has passed gives 0 and never a negative poll time.
int ms_left(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long>(left.count(), 0));
}

}  // namespace

WireClient::WireClient(const std::string& ip, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    // connected_ records whether connect succeeded; fd_ is kept either way and closed by the
    // destructor.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

WireClient::~WireClient() { close(fd_); }

void WireClient::send_bytes(const std::string& b) {
    // send may take only part of the buffer, so it loops; on an error it returns and the rest
    // stays unsent.
    for (size_t pos = 0; pos < b.size();) {
        ssize_t n = send(fd_, b.data() + pos, b.size() - pos, MSG_NOSIGNAL);
        if (n <= 0) return;
        pos += static_cast<size_t>(n);
    }
}

// Flag bit 0, the zlib bit that read_frame tests, is set only while compress_ is on.
void WireClient::send_text(const std::string& text) { send_bytes(text_frame(compress_ ? 0x81 : 0x80, text)); }

size_t WireClient::send_now(const std::string& b, size_t pos, size_t max) {
    // Makes one non-blocking send of at most max bytes. It returns the new position, unchanged
    // when nothing went, so a test can feed a frame in pieces.
    ssize_t n = send(fd_, b.data() + pos, std::min(max, b.size() - pos), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? pos + static_cast<size_t>(n) : pos;
}

std::optional<Frame> WireClient::read_frame(int timeout_ms) {
    if (!read_bytes(4, timeout_ms)) return std::nullopt;
    // The length is big-endian in bytes 1 to 3 and counts the 4 header bytes, e.g. 80 00 00 09 is
    // a 9-byte frame with a 5-byte plain body.
    uint32_t length = (uint32_t(uint8_t(buf_[1])) << 16) | (uint32_t(uint8_t(buf_[2])) << 8) | uint8_t(buf_[3]);
    // A length under 4 cannot hold its own header and ends the read with the header left in buf_.
    if (length < 4 || !read_bytes(length, timeout_ms)) return std::nullopt;
    Frame f;
    f.flags = static_cast<uint8_t>(buf_[0]);
    std::string body = buf_.substr(4, length - 4);
    buf_.erase(0, length);
    if (!(f.flags & 1)) f.text = body;
    else if (!inflate_bytes(body, &f.text)) f.text = "<not zlib>";
    return f;
}

std::optional<std::string> WireClient::wait_text(const std::string& prefix, int timeout_ms) {
    // Frames kept by earlier waits are checked first, oldest first, and the match is removed.
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
        if (it->compare(0, prefix.size(), prefix) == 0) {
            std::string t = *it;
            seen_.erase(it);
            return t;
        }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = ms_left(deadline);
        if (left <= 0) return std::nullopt;
        auto f = read_frame(left);
        // A close, an error or a time-out while reading ends the wait; partial bytes stay in buf_.
        if (!f) return std::nullopt;
        if (f->text.compare(0, prefix.size(), prefix) == 0) return f->text;
        // Frames that do not match are kept for later waits instead of being dropped.
        seen_.push_back(f->text);
    }
}

bool WireClient::closed_by_peer(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string discarded;
    for (;;) {
        ssize_t n = receive(deadline, &discarded);
        // receive gives 0 for a close or error and -1 for a time-out, so only a close or error
        // counts; data received meanwhile is thrown away.
        if (n <= 0) return n == 0;
        discarded.clear();
    }
}

Json::Value WireClient::login(const std::string& account, uint32_t uid, const std::string& vid, int timeout_ms) {
    Json::Value req(Json::objectValue);
    req["account"] = account;
    req["device"] = "dev";
    req["ip"] = "";
    req["token"] = "any";
    req["uid"] = uid;
    req["ver"] = 1010303001;
    req["vid"] = vid;
    send_text("login " + json_text(req));
    auto answer = wait_text("login_res", timeout_ms);
    // 15 is the length of "login_res ok 0 "; any other answer gives null and leaves compression
    // off.
    if (!answer || answer->compare(0, 15, "login_res ok 0 ") != 0) return Json::Value();
    set_compress(true);
    Json::Value body = parse_json_object(answer->substr(15));
    line_ = body["line"].asString();
    return body;
}

Json::Value WireClient::call(const std::string& method, Json::Value req, int timeout_ms) {
    // A request without its own line gets the one login stored.
    if (!req.isMember("line")) req["line"] = line_;
    // Ids rise from 1 per client, so only the answer with this call's method and id matches.
    uint32_t id = ++call_id_;
    send_text("call " + method + " " + std::to_string(id) + " 0 " + json_text(req));
    auto answer = wait_text("call_ret " + method + " " + std::to_string(id) + " 0 ", timeout_ms);
    if (!answer) return Json::Value();
    // The body starts after the first " 0 " in the answer.
    return parse_json_object(answer->substr(answer->find(" 0 ") + 3));
}

bool WireClient::read_bytes(size_t want, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (buf_.size() < want)
        if (receive(deadline, &buf_) <= 0) return false;
    return true;
}

ssize_t WireClient::receive(std::chrono::steady_clock::time_point deadline, std::string* into) {
    int left = ms_left(deadline);
    pollfd p{fd_, POLLIN, 0};
    // Returns -1 when the deadline has passed or poll saw nothing ready.
    if (left <= 0 || poll(&p, 1, left) <= 0) return -1;
    char b[65536];
    ssize_t n = recv(fd_, b, sizeof b, 0);
    // An error ends the connection as a close does.
    if (n <= 0) return 0;
    into->append(b, static_cast<size_t>(n));
    return n;
}

}  // namespace nuvra_test
