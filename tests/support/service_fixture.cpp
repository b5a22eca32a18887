/*
 * Starts the service on an address of the test's own and opens wire clients to the line port it
 * announces. It also sends single UDP datagrams and inflates the answer. A bystander thread pings
 * over its own line and records the slowest pong. The JSON helpers build objects, parse text and
 * pull the message text out of pushes.
 */
#include "support/service_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "peers/udp_peer_util.h"

namespace nuvra_test {

Json::Value obj(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value v(Json::objectValue);
    for (const auto& [k, val] : members) v[k] = val;
    return v;
}

Json::Value parse_any(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    // The error text and the parser's result are ignored; the caller gets whatever v holds.
    reader->parse(text.data(), text.data() + text.size(), &v, &errors);
    return v;
}

std::string pushed_message(const std::string& push) {
    const std::string by_version = "notify recvmsg ";
    // E.g. "notify recvmsg [3,\"hi\"]" gives hi. A push without the prefix comes back whole, and a
    // prefixed push that is not a two-element array gives "".
    if (push.compare(0, by_version.size(), by_version) != 0) return push;
    Json::Value note = parse_any(push.substr(by_version.size()));
    return note.isArray() && note.size() == 2 ? note[1].asString() : "";
}

void LocalService::start(const std::string& ip, std::vector<std::string> extra) {
    ip_ = ip;
    // The real line port is not fixed here; it comes from the ready line that wait_ready waits
    // for.
    std::vector<std::string> args = {"--address", ip, "--line-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    service_ = std::make_unique<LocalServiceProcess>(args);
    // A failing ASSERT_TRUE returns only from start, showing the service's error output.
    ASSERT_TRUE(service_->wait_ready()) << service_->error_output();
}

std::unique_ptr<WireClient> LocalService::client() { return std::make_unique<WireClient>(ip_, service_->line_port()); }

std::unique_ptr<WireClient> LocalService::logged_in(const std::string& account, uint32_t uid) {
    auto c = client();
    c->login(account, uid);
    return c;
}

std::string LocalService::exchange_udp(uint16_t port, const std::string& bytes, int timeout_ms) {
    int fd = bind_udp("127.0.0.1", 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, ip_.c_str(), &to.sin_addr);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    std::string answer;
    // Only one datagram is read, after a single poll of timeout_ms; a silent service gives "".
    if (poll(&p, 1, timeout_ms) > 0) {
        char b[65536];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n > 0) answer = inflate_datagram(std::string(b, static_cast<size_t>(n)));
    }
    close_fd(fd);
    return answer;
}

Bystander::Bystander(std::unique_ptr<WireClient> line) : line_(std::move(line)) {
    thread_ = std::thread([this] {
        // Each ping carries its own number, so a pong for an earlier ping never satisfies a later
        // wait.
        for (int n = 1; !stop_; ++n) {
            auto sent = std::chrono::steady_clock::now();
            line_->send_text("line_ping:" + std::to_string(n));
            // A pong still missing after 60 s is recorded as a 60000 ms wait and ends the thread.
            if (!line_->wait_text("line_pong:" + std::to_string(n), 60000)) {
                worst_ms_ = 60000;
                return;
            }
            auto waited = std::chrono::steady_clock::now() - sent;
            long waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
            worst_ms_ = std::max<long>(worst_ms_, waited_ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

Bystander::~Bystander() { stop(); }

long Bystander::stop() {
    // stop_ is checked once per round, so joining can take up to one pong wait plus 20 ms; a
    // second call returns the same worst figure.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return worst_ms_;
}

}  // namespace nuvra_test
