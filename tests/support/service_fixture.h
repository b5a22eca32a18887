#pragma once

// What the tests of the local service program share: a fixture that runs the
// program on an address of the test's own, a bystander line that measures how
// long the service keeps a client waiting, and a few JSON helpers.

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/local_service_process.h"
#include "support/wire_client.h"

namespace nuvra_test {

// The longest text one frame carries: its length counts the 4 header bytes in 24 bits.
constexpr size_t kFrameTextMax = (1u << 24) - 1 - 4;

Json::Value obj(std::initializer_list<std::pair<const char*, Json::Value>> members);
// Any JSON text parsed; null when it does not parse.
Json::Value parse_any(const std::string& text);
// The message text carried by a push: "notify recvmsg [ver, text]" or the text itself.
std::string pushed_message(const std::string& push);

// Each test serves on an address of its own, so they run side by side.
class LocalService : public ::testing::Test {
protected:
    void start(const std::string& ip, std::vector<std::string> extra = {});
    std::unique_ptr<WireClient> client();
    std::unique_ptr<WireClient> logged_in(const std::string& account, uint32_t uid);
    // Sends one datagram to ip:port and returns the inflated answer, "" when none came.
    std::string exchange_udp(uint16_t port, const std::string& bytes, int timeout_ms = 2000);

    std::string ip_;
    std::unique_ptr<LocalServiceProcess> service_;
};

// Pings on its own logged-in line every 20 ms until stopped, as a bystander
// of whatever other clients do, and keeps the longest wait for a pong.
class Bystander {
public:
    explicit Bystander(std::unique_ptr<WireClient> line);
    ~Bystander();
    Bystander(const Bystander&) = delete;
    Bystander& operator=(const Bystander&) = delete;
    // The longest wait for a pong, once the pinging stopped.
    long stop();

private:
    std::unique_ptr<WireClient> line_;
    std::atomic<bool> stop_{false};
    std::atomic<long> worst_ms_{0};
    std::thread thread_;
};

}  // namespace nuvra_test
