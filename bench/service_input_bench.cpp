// How long one costly input holds up the local service: a bystander pings
// every 20 ms while another client sends it, and the worst pong is reported
// (worst_pong_ms), with the time the input took to be served (served_ms).
// The service runs as its own process, driven by raw sockets on loopback.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers/line_server.h"
#include "peers/udp_peer_util.h"
#include "support/local_service_process.h"
#include "support/own_address.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A line connection that sends frames and waits for a text by its beginning.
class RawLine {
public:
    RawLine(const std::string& ip, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~RawLine() { close(fd_); }

    void send_bytes(const std::string& b) {
        for (size_t pos = 0; pos < b.size();) {
            ssize_t n = send(fd_, b.data() + pos, b.size() - pos, MSG_NOSIGNAL);
            if (n <= 0) return;
            pos += static_cast<size_t>(n);
        }
    }
    void send_text(const std::string& text) { send_bytes(nuvra_test::text_frame(0x80, text)); }
    void send_deflated(const std::string& text) { send_bytes(nuvra_test::text_frame(0x81, text)); }
    bool wait_text(const std::string& prefix, int timeout_ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            while (buf_.size() >= 4) {
                uint32_t length =
                    (uint32_t(uint8_t(buf_[1])) << 16) | (uint32_t(uint8_t(buf_[2])) << 8) | uint8_t(buf_[3]);
                if (length < 4 || buf_.size() < length) break;
                std::string body = buf_.substr(4, length - 4), text;
                bool deflated = buf_[0] & 1;
                buf_.erase(0, length);
                if (deflated) nuvra_test::inflate_bytes(body, &text);
                else text = body;
                if (text.compare(0, prefix.size(), prefix) == 0) return true;
            }
            auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            int left = static_cast<int>(left_ms.count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return false;
            char b[65536];
            ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n <= 0) return false;
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    bool login(const std::string& account) {
        send_text("login {\"account\":\"" + account + "\",\"vid\":\"app\",\"token\":\"t\"}");
        return wait_text("login_res ok", 5000);
    }

private:
    int fd_ = -1;
    std::string buf_;
};

// Pings on its own line every 20 ms until stopped; the worst wait for a pong.
class Bystander {
public:
    Bystander(const std::string& ip, uint16_t port) : line_(ip, port) {
        line_.login("bystander");
        thread_ = std::thread([this] {
            for (int n = 1; !stop_; ++n) {
                auto sent = Clock::now();
                line_.send_text("line_ping:" + std::to_string(n));
                if (!line_.wait_text("line_pong:" + std::to_string(n) + "", 120000)) break;
                worst_ms_ = std::max(worst_ms_.load(), ms_since(sent));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    double stop() {
        stop_ = true;
        thread_.join();
        return worst_ms_;
    }

private:
    RawLine line_;
    std::atomic<bool> stop_{false};
    std::atomic<double> worst_ms_{0};
    std::thread thread_;
};

struct Service {
    Service() : ip(nuvra_test::own_loopback_ip(1)), process({"--address", ip, "--line-port", "0"}) {
        process.wait_ready();
        // Costly inputs log much; none of it is kept here.
        process.keep_output(false);
    }
    std::string ip;
    nuvra_test::LocalServiceProcess process;
};

void report(benchmark::State& state, double worst_ms, double served_ms) {
    state.counters["worst_pong_ms"] = worst_ms;
    state.counters["served_ms"] = served_ms;
}

// One 16 MB `call echo` whose JSON holds some 8 million values.
void BM_TextOfMillionsOfValues(benchmark::State& state) {
    for (auto _ : state) {
        Service service;
        RawLine sender(service.ip, service.process.line_port());
        sender.login("sender");
        Bystander bystander(service.ip, service.process.line_port());
        std::string text = "call io.nuvra.signal.echo 1 0 {\"x\":[0";
        const size_t size = (1u << 24) - 1 - 4 - 2;
        text.reserve(size + 2);
        while (text.size() < size) text += ",0";
        text += "]}";
        auto start = Clock::now();
        sender.send_text(text);
        sender.send_text("line_ping:done");
        sender.wait_text("line_pong:done", 120000);
        double served = ms_since(start);
        report(state, bystander.stop(), served);
    }
}

// One 16 MB `call echo` whose JSON is one string of millions of escapes,
// which the value count lets through.
void BM_TextOfMillionsOfEscapes(benchmark::State& state) {
    for (auto _ : state) {
        Service service;
        RawLine sender(service.ip, service.process.line_port());
        sender.login("sender");
        Bystander bystander(service.ip, service.process.line_port());
        std::string text = "call io.nuvra.signal.echo 1 0 {\"x\":\"";
        const size_t size = (1u << 24) - 1 - 4 - 2;
        text.reserve(size + 2);
        while (text.size() + 6 < size) text += "\\u00e9";
        text += "\"}";
        auto start = Clock::now();
        sender.send_text(text);
        sender.wait_text("call_ret io.nuvra.signal.echo 1 0 ", 120000);
        double served = ms_since(start);
        report(state, bystander.stop(), served);
    }
}

// A channel message of 15 MB that does not compress, pushed to 8 members
// on deflated lines.
void BM_ChannelMessageOfFifteenMBToEightMembers(benchmark::State& state) {
    for (auto _ : state) {
        Service service;
        std::vector<std::unique_ptr<RawLine>> members;
        for (int i = 0; i < 9; ++i) {
            members.push_back(std::make_unique<RawLine>(service.ip, service.process.line_port()));
            members.back()->login("member" + std::to_string(i));
            members.back()->send_deflated("call channel_join 1 0 {\"name\":\"hall\"}");
            members.back()->wait_text("call_ret channel_join 1 0 ", 5000);
        }
        Bystander bystander(service.ip, service.process.line_port());
        std::string msg;
        msg.reserve(15u << 20);
        uint32_t x = 1;
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        while (msg.size() < (15u << 20)) {
            x = x * 1664525u + 1013904223u;
            msg += digits[x >> 26];
        }
        auto start = Clock::now();
        members[0]->send_text("call channel_sendmsg 2 0 {\"name\":\"hall\",\"msg\":\"" + msg + "\"}");
        members[0]->wait_text("call_ret channel_sendmsg 2 0 ", 120000);
        double served = ms_since(start);
        report(state, bystander.stop(), served);
    }
}

// 64 telemetry datagrams of about 1 KB, each inflating to a 1 MiB report.
void BM_TelemetryDatagramsInflatingToOneMiB(benchmark::State& state) {
    for (auto _ : state) {
        Service service;
        Bystander bystander(service.ip, service.process.line_port());
        std::string report_text = "{\"seq\":1,\"x\":[0";
        while (report_text.size() < (1u << 20) - 16) report_text += ",0";
        report_text += "]}";
        std::string datagram = nuvra_test::deflate_text(report_text);
        int fd = nuvra_test::bind_udp("127.0.0.1", 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8000);
        inet_pton(AF_INET, service.ip.c_str(), &to.sin_addr);
        auto start = Clock::now();
        for (int i = 0; i < 64; ++i)
            sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // The collector answers the last one it takes once all are served.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RawLine probe(service.ip, service.process.line_port());
        probe.send_text("line_ping:done");
        probe.wait_text("line_pong:done", 120000);
        double served = ms_since(start);
        nuvra_test::close_fd(fd);
        report(state, bystander.stop(), served);
    }
}

// One batch of some 1900 deflated frames, each inflating to 8 MiB of zeros;
// served_ms is the sender's own next pong.
void BM_BatchOfInflationBombs(benchmark::State& state) {
    for (auto _ : state) {
        Service service;
        RawLine sender(service.ip, service.process.line_port());
        sender.login("sender");
        Bystander bystander(service.ip, service.process.line_port());
        std::string bomb = nuvra_test::line_frame(0x01, nuvra_test::deflate_bytes(std::string(8u << 20, '\0')));
        std::vector<std::string> inner;
        for (size_t size = 4; size + bomb.size() < (1u << 24) - 1; size += bomb.size()) inner.push_back(bomb);
        state.counters["bombs"] = static_cast<double>(inner.size());
        std::string batch = nuvra_test::batch_frame(0x82, inner);
        auto start = Clock::now();
        sender.send_bytes(batch);
        sender.send_text("line_ping:done");
        sender.wait_text("line_pong:done", 120000);
        double served = ms_since(start);
        report(state, bystander.stop(), served);
    }
}

}  // namespace

BENCHMARK(BM_TextOfMillionsOfValues)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextOfMillionsOfEscapes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChannelMessageOfFifteenMBToEightMembers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TelemetryDatagramsInflatingToOneMiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchOfInflationBombs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
