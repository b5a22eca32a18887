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
#include "support/wire_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Every line logs in and then sends its texts plain, as they were measured:
// a deflated 16 MB text would not be inflated at all.
std::unique_ptr<nuvra_test::WireClient> plain_line(const std::string& ip, uint16_t port, const std::string& account) {
    auto line = std::make_unique<nuvra_test::WireClient>(ip, port);
    line->login(account, 0, "app", 5000);
    line->set_compress(false);
    return line;
}

// Pings on its own line every 20 ms until stopped; the worst wait for a pong.
class Bystander {
public:
    Bystander(const std::string& ip, uint16_t port) : line_(plain_line(ip, port, "bystander")) {
        thread_ = std::thread([this] {
            for (int n = 1; !stop_; ++n) {
                auto sent = Clock::now();
                line_->send_text("line_ping:" + std::to_string(n));
                if (!line_->wait_text("line_pong:" + std::to_string(n) + "", 120000)) break;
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
    std::unique_ptr<nuvra_test::WireClient> line_;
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
        auto sender = plain_line(service.ip, service.process.line_port(), "sender");
        Bystander bystander(service.ip, service.process.line_port());
        std::string text = "call io.nuvra.signal.echo 1 0 {\"x\":[0";
        const size_t size = (1u << 24) - 1 - 4 - 2;
        text.reserve(size + 2);
        while (text.size() < size) text += ",0";
        text += "]}";
        auto start = Clock::now();
        sender->send_text(text);
        sender->send_text("line_ping:done");
        sender->wait_text("line_pong:done", 120000);
        double served = ms_since(start);
        report(state, bystander.stop(), served);
    }
}

// One 16 MB `call echo` whose JSON is one string of millions of escapes,
// which the value count lets through.
void BM_TextOfMillionsOfEscapes(benchmark::State& state) {
    for (auto _ : state) {
        Service service;
        auto sender = plain_line(service.ip, service.process.line_port(), "sender");
        Bystander bystander(service.ip, service.process.line_port());
        std::string text = "call io.nuvra.signal.echo 1 0 {\"x\":\"";
        const size_t size = (1u << 24) - 1 - 4 - 2;
        text.reserve(size + 2);
        while (text.size() + 6 < size) text += "\\u00e9";
        text += "\"}";
        auto start = Clock::now();
        sender->send_text(text);
        sender->wait_text("call_ret io.nuvra.signal.echo 1 0 ", 120000);
        double served = ms_since(start);
        report(state, bystander.stop(), served);
    }
}

// A channel message of 15 MB that does not compress, pushed to 8 members
// on deflated lines.
void BM_ChannelMessageOfFifteenMBToEightMembers(benchmark::State& state) {
    for (auto _ : state) {
        Service service;
        std::vector<std::unique_ptr<nuvra_test::WireClient>> members;
        for (int i = 0; i < 9; ++i) {
            members.push_back(plain_line(service.ip, service.process.line_port(), "member" + std::to_string(i)));
            // Joined deflated, so that the service deflates what it pushes to them.
            members.back()->set_compress(true);
            members.back()->send_text("call channel_join 1 0 {\"name\":\"hall\"}");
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
        members[0]->set_compress(false);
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
        nuvra_test::WireClient probe(service.ip, service.process.line_port());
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
        auto sender = plain_line(service.ip, service.process.line_port(), "sender");
        Bystander bystander(service.ip, service.process.line_port());
        std::string bomb = nuvra_test::line_frame(0x01, nuvra_test::deflate_bytes(std::string(8u << 20, '\0')));
        std::vector<std::string> inner;
        for (size_t size = 4; size + bomb.size() < (1u << 24) - 1; size += bomb.size()) inner.push_back(bomb);
        state.counters["bombs"] = static_cast<double>(inner.size());
        std::string batch = nuvra_test::batch_frame(0x82, inner);
        auto start = Clock::now();
        sender->send_bytes(batch);
        sender->send_text("line_ping:done");
        sender->wait_text("line_pong:done", 120000);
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
