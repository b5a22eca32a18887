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
#include <functional>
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

// One input: arrange() prepares it on a fresh service, with the sender
// logged in, and returns the timed part, which sends the input and returns
// once it was served.
using Arrange = std::function<std::function<void()>(Service& service, nuvra_test::WireClient& sender)>;

void measure(benchmark::State& state, const Arrange& arrange) {
    for (auto _ : state) {
        Service service;
        auto sender = plain_line(service.ip, service.process.line_port(), "sender");
        std::function<void()> send = arrange(service, *sender);
        Bystander bystander(service.ip, service.process.line_port());
        auto start = Clock::now();
        send();
        double served = ms_since(start);
        state.counters["worst_pong_ms"] = bystander.stop();
        state.counters["served_ms"] = served;
    }
}

// The sender's next pong: it comes once everything the sender sent before was taken.
void await_pong(nuvra_test::WireClient& sender) {
    sender.send_text("line_ping:done");
    sender.wait_text("line_pong:done", 120000);
}

// The longest text a plain frame carries, as a `call echo` of a JSON member
// x whose value opens with `open`, repeats `unit` and closes with `close`.
std::string longest_echo(const std::string& open, const std::string& unit, const std::string& close) {
    const size_t size = (1u << 24) - 1 - 4;
    std::string text = "call io.nuvra.signal.echo 1 0 {\"x\":" + open;
    text.reserve(size);
    while (text.size() + unit.size() + close.size() + 1 <= size) text += unit;
    return text + close + "}";
}

// The reference: nothing costly for 200 ms, while the bystander pings.
void BM_Reference_AQuietService(benchmark::State& state) {
    measure(state, [](Service&, nuvra_test::WireClient& sender) {
        return [&sender] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            await_pong(sender);
        };
    });
}

// One 16 MB `call echo` whose JSON holds some 8 million values.
void BM_TextOfMillionsOfValues(benchmark::State& state) {
    const std::string text = longest_echo("[0", ",0", "]");
    measure(state, [&](Service&, nuvra_test::WireClient& sender) {
        return [&] {
            sender.send_text(text);
            await_pong(sender);
        };
    });
}

// One 16 MB `call echo` whose JSON is one string of millions of escapes,
// which the value count lets through.
void BM_TextOfMillionsOfEscapes(benchmark::State& state) {
    const std::string text = longest_echo("\"", "\\u00e9", "\"");
    measure(state, [&](Service&, nuvra_test::WireClient& sender) {
        return [&] {
            sender.send_text(text);
            sender.wait_text("call_ret io.nuvra.signal.echo 1 0 ", 120000);
        };
    });
}

// A channel message of 15 MB that does not compress, from the sender to 8
// members on deflated lines.
void BM_ChannelMessageOfFifteenMBToEightMembers(benchmark::State& state) {
    std::string msg;
    msg.reserve(15u << 20);
    uint32_t x = 1;
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (msg.size() < (15u << 20)) {
        x = x * 1664525u + 1013904223u;
        msg += digits[x >> 26];
    }
    const std::string text = "call channel_sendmsg 2 0 {\"name\":\"hall\",\"msg\":\"" + msg + "\"}";
    std::vector<std::unique_ptr<nuvra_test::WireClient>> members;
    measure(state, [&](Service& service, nuvra_test::WireClient& sender) {
        members.clear();
        for (int i = 0; i < 8; ++i)
            members.push_back(plain_line(service.ip, service.process.line_port(), "member" + std::to_string(i)));
        members.push_back(nullptr);
        for (auto& member : members) {
            nuvra_test::WireClient& line = member ? *member : sender;
            // Joined deflated, so that the service deflates what it pushes to them.
            line.set_compress(true);
            line.send_text("call channel_join 1 0 {\"name\":\"hall\"}");
            line.wait_text("call_ret channel_join 1 0 ", 5000);
        }
        sender.set_compress(false);
        return [&] {
            sender.send_text(text);
            sender.wait_text("call_ret channel_sendmsg 2 0 ", 120000);
        };
    });
}

// 64 telemetry datagrams of about 1 KB, each inflating to a 1 MiB report;
// served once the sender's pong follows them.
void BM_TelemetryDatagramsInflatingToOneMiB(benchmark::State& state) {
    std::string report_text = "{\"seq\":1,\"x\":[0";
    while (report_text.size() < (1u << 20) - 16) report_text += ",0";
    report_text += "]}";
    const std::string datagram = nuvra_test::deflate_text(report_text);
    measure(state, [&](Service& service, nuvra_test::WireClient& sender) {
        return [&] {
            int fd = nuvra_test::bind_udp("127.0.0.1", 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(8000);
            inet_pton(AF_INET, service.ip.c_str(), &to.sin_addr);
            for (int i = 0; i < 64; ++i)
                sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            // The datagrams are in the service's socket before the ping is on its line.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            await_pong(sender);
            nuvra_test::close_fd(fd);
        };
    });
}

// One batch of some 1900 deflated frames, each inflating to 8 MiB of zeros;
// served_ms is the sender's own next pong.
void BM_BatchOfInflationBombs(benchmark::State& state) {
    const std::string bomb = nuvra_test::line_frame(0x01, nuvra_test::deflate_bytes(std::string(8u << 20, '\0')));
    std::vector<std::string> inner;
    for (size_t size = 4; size + bomb.size() < (1u << 24) - 1; size += bomb.size()) inner.push_back(bomb);
    state.counters["bombs"] = static_cast<double>(inner.size());
    const std::string batch = nuvra_test::batch_frame(0x82, inner);
    measure(state, [&](Service&, nuvra_test::WireClient& sender) {
        return [&] {
            sender.send_bytes(batch);
            await_pong(sender);
        };
    });
}

}  // namespace

BENCHMARK(BM_Reference_AQuietService)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextOfMillionsOfValues)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextOfMillionsOfEscapes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChannelMessageOfFifteenMBToEightMembers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TelemetryDatagramsInflatingToOneMiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchOfInflationBombs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
