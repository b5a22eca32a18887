#pragma once

// One line connection to the local service, speaking frames by hand on a
// plain socket: what a test or benchmark sends is exactly what it wrote.

#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvra_test {

struct Frame {
    uint8_t flags = 0;
    std::string text;
};

class WireClient {
public:
    WireClient(const std::string& ip, uint16_t port);
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    bool connected() const { return connected_; }
    void send_bytes(const std::string& b);
    // Plain frames until the login is accepted, deflated ones after, as the library does.
    void send_text(const std::string& text);
    void set_compress(bool on) { compress_ = on; }
    // Sends what the socket takes now of at most max bytes of b from pos on;
    // the position reached.
    size_t send_now(const std::string& b, size_t pos, size_t max);

    std::optional<Frame> read_frame(int timeout_ms = 2000);
    // The next text beginning with prefix; texts before it are kept for later reads.
    std::optional<std::string> wait_text(const std::string& prefix, int timeout_ms = 2000);
    // True when the service closed the connection within timeout_ms.
    bool closed_by_peer(int timeout_ms = 2000);

    // Logs in; returns the answer's JSON body.
    Json::Value login(const std::string& account, uint32_t uid = 0, const std::string& vid = "app",
                      int timeout_ms = 2000);
    // Makes a call and returns its answer object.
    Json::Value call(const std::string& method, Json::Value req, int timeout_ms = 2000);
    const std::string& line() const { return line_; }

private:
    bool read_bytes(size_t want, int timeout_ms);
    // Appends what one recv brings to into: its size, 0 once the connection
    // closed, -1 when nothing came by deadline.
    ssize_t receive(std::chrono::steady_clock::time_point deadline, std::string* into);

    int fd_ = -1;
    bool connected_ = false;
    bool compress_ = false;
    std::string buf_;
    std::vector<std::string> seen_;
    std::string line_;
    uint32_t call_id_ = 0;
};

}  // namespace nuvra_test
