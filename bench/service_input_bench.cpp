// How long one costly input holds up the local service: a bystander pings
// every 20 ms while another client sends it, and the worst pong is reported
// (worst_pong_ms), with the time the input took to be served (served_ms);
// some measures count more of what happened. The service runs as its own
// process, driven by raw sockets on loopback.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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
// A ping that the service never answers, since it exited, counts for as long
// as it was waited for.
class Bystander {
public:
    Bystander(const std::string& ip, uint16_t port) : line_(plain_line(ip, port, "bystander")) {
        thread_ = std::thread([this] {
            for (int n = 1; !stop_; ++n) {
                auto sent = Clock::now();
                line_->send_text("line_ping:" + std::to_string(n));
                bool answered = line_->wait_text("line_pong:" + std::to_string(n), 120000).has_value();
                worst_ms_ = std::max(worst_ms_.load(), ms_since(sent));
                if (!answered) break;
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

struct ServiceSettings {
    std::vector<std::string> options;  // beside the address and the line port
    // Costly inputs log much; a measure keeps it only to count what it logged.
    bool keep_output = false;
};

std::vector<std::string> service_arguments(const std::string& ip, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"--address", ip, "--line-port", "0"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

struct Service {
    explicit Service(const ServiceSettings& settings)
        : ip(nuvra_test::own_loopback_ip(1)), process(service_arguments(ip, settings.options)) {
        process.wait_ready();
        process.keep_output(settings.keep_output);
    }
    std::string ip;
    nuvra_test::LocalServiceProcess process;
};

// One input: arrange() prepares it on a fresh service, with the sender
// logged in, and returns the timed part, which sends the input and returns
// once it was served.
using Arrange = std::function<std::function<void()>(Service& service, nuvra_test::WireClient& sender)>;

void measure(benchmark::State& state, const Arrange& arrange, const ServiceSettings& settings = {}) {
    for (auto _ : state) {
        Service service(settings);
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

// The longest text a plain frame carries: head, unit as often as it fits, tail.
std::string longest_text(const std::string& head, const std::string& unit, const std::string& tail) {
    const size_t size = (1u << 24) - 1 - 4;
    std::string text = head;
    text.reserve(size);
    while (text.size() + unit.size() + tail.size() <= size) text += unit;
    return text + tail;
}

// The longest `call echo` of a JSON member x whose value opens with `open`,
// repeats `unit` and closes with `close`.
std::string longest_echo(const std::string& open, const std::string& unit, const std::string& close) {
    return longest_text("call io.nuvra.signal.echo 1 0 {\"x\":" + open, unit, close + "}");
}

// Letters that deflate hardly at all: six bits of a pseudo-random sequence each.
std::string incompressible(size_t size) {
    std::string text;
    text.reserve(size);
    uint32_t x = 1;
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (text.size() < size) {
        x = x * 1664525u + 1013904223u;
        text += digits[x >> 26];
    }
    return text;
}

// n texts as frames back to back, for one send_bytes: the service finds them
// all in one read and takes them in turns.
std::string frames_of(uint8_t flags, int n, const std::function<std::string(int)>& text) {
    std::string bytes;
    for (int i = 0; i < n; ++i) bytes += nuvra_test::text_frame(flags, text(i));
    return bytes;
}

std::vector<std::string> numbered(const std::string& prefix, int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(prefix + std::to_string(i));
    return names;
}

// One idle session logged in for each account, on a connection of its own.
std::vector<std::unique_ptr<nuvra_test::WireClient>> log_in_all(Service& service,
                                                                const std::vector<std::string>& accounts) {
    std::vector<std::unique_ptr<nuvra_test::WireClient>> lines;
    for (const auto& account : accounts) lines.push_back(plain_line(service.ip, service.process.line_port(), account));
    return lines;
}

// Costly attributes: 15 MB in all, in pieces of 3 MB.
constexpr size_t kAttrPiece = 3u << 20;
constexpr int kAttrPieces = 5;

// Sets the costly attributes by `method` with the other members of req;
// they do not compress. The MB the service took.
double hold_attrs(nuvra_test::WireClient& line, const std::string& method, Json::Value req) {
    static const std::string values = incompressible(kAttrPiece * kAttrPieces);
    size_t taken = 0;
    for (int i = 0; i < kAttrPieces; ++i) {
        req["name"] = "attr" + std::to_string(i);
        req["value"] = values.substr(i * kAttrPiece, kAttrPiece);
        if (line.call(method, req, 30000)["result"] == "ok") taken += kAttrPiece;
    }
    return static_cast<double>(taken) / (1u << 20);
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
    const std::string text =
        "call channel_sendmsg 2 0 {\"name\":\"hall\",\"msg\":\"" + incompressible(15u << 20) + "\"}";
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

// A channel message of 15 MB from the sender to state.range(0) members on
// plain lines, each reading on a thread of its own: answer_ms is the
// sender's answer, served_ms the time until every member had the message.
void BM_ChannelMessageOfFifteenMBToManyMembers(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string text =
        "call channel_sendmsg 2 0 {\"name\":\"hall\",\"msg\":\"" + incompressible(15u << 20) + "\"}";
    std::vector<std::unique_ptr<nuvra_test::WireClient>> members;
    std::vector<std::thread> readers;
    std::atomic<int> got{0};
    measure(state, [&](Service& service, nuvra_test::WireClient& sender) {
        members = log_in_all(service, numbered("member", count));
        members.push_back(nullptr);
        for (auto& member : members) {
            nuvra_test::WireClient& line = member ? *member : sender;
            line.send_text("call channel_join 1 0 {\"name\":\"hall\"}");
            line.wait_text("call_ret channel_join 1 0 ", 30000);
        }
        members.pop_back();
        for (auto& member : members)
            readers.emplace_back([&line = *member, &got] {
                if (line.wait_text("notify channel2 ", 120000)) ++got;
            });
        return [&] {
            auto start = Clock::now();
            sender.send_text(text);
            sender.wait_text("call_ret channel_sendmsg 2 0 ", 120000);
            state.counters["answer_ms"] = ms_since(start);
            for (auto& reader : readers) reader.join();
            readers.clear();
            state.counters["members_had_it"] = got.load();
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

// One 16 MB user_query_user_status2 naming millions of one-letter accounts,
// each looked up among 200 logged-in sessions; `then` follows the sending and
// returns once the query was served.
void status_query_among_sessions(benchmark::State& state,
                                 const std::function<void(Service&, nuvra_test::WireClient&)>& then) {
    const std::string text = longest_text("call user_query_user_status2 1 0 {\"accounts\":\"a",
                                          ",b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u,v,w,x,y,z,a", "\"}");
    std::vector<std::unique_ptr<nuvra_test::WireClient>> sessions;
    measure(state, [&](Service& service, nuvra_test::WireClient& sender) {
        sessions = log_in_all(service, numbered("s", 200));
        return [&] {
            sender.send_text(text);
            then(service, sender);
        };
    });
}

void BM_StatusQueryOfMillionsOfNamesAmong200Sessions(benchmark::State& state) {
    status_query_among_sessions(state, [](Service&, nuvra_test::WireClient& sender) {
        sender.wait_text("call_ret user_query_user_status2 1 0 ", 120000);
    });
}

// The same query, and a SIGTERM 100 ms later: sigterm_ms is how long the
// service takes to exit.
void BM_StatusQueryOfMillionsOfNamesThenSigterm(benchmark::State& state) {
    status_query_among_sessions(state, [&state](Service& service, nuvra_test::WireClient&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto killed = Clock::now();
        service.process.stop(SIGTERM, 120000);
        state.counters["sigterm_ms"] = ms_since(killed);
    });
}

// Ten sends of 64 channel_sub frames each to a channel holding 15 MB of
// attributes, which every join answer lists; the sender joins with the
// first. No answer follows a channel_sub: served once the next ping is.
void BM_ChannelSubsToAChannelOfFifteenMBOfAttributes(benchmark::State& state) {
    const std::string subs = frames_of(0x80, 64, [](int) { return "channel_sub {\"cname\":\"hall\",\"msgid\":0}"; });
    std::unique_ptr<nuvra_test::WireClient> member;
    measure(state, [&](Service& service, nuvra_test::WireClient& sender) {
        member = plain_line(service.ip, service.process.line_port(), "member");
        Json::Value join(Json::objectValue);
        join["name"] = "hall";
        member->call("channel_join", join, 5000);
        Json::Value attrs(Json::objectValue);
        attrs["channel"] = "hall";
        state.counters["attrs_mb"] = hold_attrs(*member, "channel_set_attr", attrs);
        return [&] {
            for (int i = 0; i < 10; ++i) sender.send_bytes(subs);
            await_pong(sender);
        };
    });
}

// Five sends of 64 small user_set_attr calls each on an account holding
// 15 MB of attributes, which every answer listing them all must still fit.
void BM_UserSetAttrsOnAnAccountOfFifteenMB(benchmark::State& state) {
    const std::string sets = frames_of(0x80, 64, [](int i) {
        return "call user_set_attr " + std::to_string(i + 1) + " 0 {\"name\":\"small" + std::to_string(i) +
               "\",\"value\":\"x\"}";
    });
    measure(state, [&](Service&, nuvra_test::WireClient& sender) {
        state.counters["attrs_mb"] = hold_attrs(sender, "user_set_attr", Json::Value(Json::objectValue));
        return [&] {
            for (int i = 0; i < 5; ++i) sender.send_bytes(sets);
            for (int i = 0; i < 5; ++i) sender.wait_text("call_ret user_set_attr 64 0 ", 120000);
        };
    });
}

// Eight user_get_attr_all in one send on a deflating line, of an account
// holding 15 MB of attributes that do not compress: each answer is deflated
// anew. The sender reads all the time; answers is how many came, closed is
// 1 when the service closed its line instead.
void BM_EightAttrAllAnswersOfFifteenMBOnADeflatingLine(benchmark::State& state) {
    const std::string calls = frames_of(0x81, 8, [](int i) {
        return "call user_get_attr_all " + std::to_string(i + 1) + " 0 {\"account\":\"sender\"}";
    });
    measure(state, [&](Service&, nuvra_test::WireClient& sender) {
        state.counters["attrs_mb"] = hold_attrs(sender, "user_set_attr", Json::Value(Json::objectValue));
        return [&] {
            sender.send_bytes(calls);
            const std::string answer = "call_ret user_get_attr_all ";
            int answers = 0;
            for (std::optional<nuvra_test::Frame> f; answers < 8 && (f = sender.read_frame(120000));)
                if (f->text.compare(0, answer.size(), answer) == 0) ++answers;
            state.counters["answers"] = answers;
            state.counters["closed"] = answers < 8 && sender.closed_by_peer(1000) ? 1 : 0;
        };
    });
}

// Sessions of one account holding many messages whose lines all close at
// once, with a grace of one second: they end together in one tick of the
// service. Served once the service logged every end.
constexpr int kSessionsOfBob = 300;
constexpr int kMessagesToBob = 1000;

// Small instant messages to bob, sent in one send_bytes; returns once the last was answered.
void mail_bob(nuvra_test::WireClient& sender) {
    sender.send_bytes(frames_of(0x80, kMessagesToBob, [](int i) {
        return "call user_sendmsg " + std::to_string(i + 1) + " 0 {\"peer\":\"bob\",\"content\":\"note " +
               std::to_string(i) + "\"}";
    }));
    sender.wait_text("call_ret user_sendmsg " + std::to_string(kMessagesToBob) + " 0 ", 60000);
}

// mail_while_up: the messages come while the lines are up, and are pushed
// (which makes them had by the account); else they come once the lines are
// down, within the grace, and stay unseen (mail_ms: the close to the last answer).
void sessions_of_bob_end_together(benchmark::State& state, bool mail_while_up) {
    std::vector<std::unique_ptr<nuvra_test::WireClient>> bobs;
    ServiceSettings settings{{"--session-grace-ms", "1000"}, true};
    measure(
        state,
        [&](Service& service, nuvra_test::WireClient& sender) {
            bobs = log_in_all(service, std::vector<std::string>(kSessionsOfBob, "bob"));
            if (mail_while_up) mail_bob(sender);
            return [&] {
                auto closed = Clock::now();
                bobs.clear();
                if (!mail_while_up) {
                    service.process.count_output("waits 1000 ms", kSessionsOfBob, 10000);
                    mail_bob(sender);
                    state.counters["mail_ms"] = ms_since(closed);
                }
                state.counters["ended"] =
                    static_cast<double>(service.process.count_output("ended: expired", kSessionsOfBob, 60000));
            };
        },
        settings);
}

void BM_ThreeHundredSessionsOfOneAccountEndTogether(benchmark::State& state) {
    sessions_of_bob_end_together(state, true);
}

void BM_ThreeHundredSessionsOfOneAccountEndTogetherWithUnseenMail(benchmark::State& state) {
    sessions_of_bob_end_together(state, false);
}

}  // namespace

BENCHMARK(BM_Reference_AQuietService)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextOfMillionsOfValues)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextOfMillionsOfEscapes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChannelMessageOfFifteenMBToEightMembers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChannelMessageOfFifteenMBToManyMembers)
    ->Arg(300)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TelemetryDatagramsInflatingToOneMiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchOfInflationBombs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatusQueryOfMillionsOfNamesAmong200Sessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatusQueryOfMillionsOfNamesThenSigterm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChannelSubsToAChannelOfFifteenMBOfAttributes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UserSetAttrsOnAnAccountOfFifteenMB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EightAttrAllAnswersOfFifteenMBOnADeflatingLine)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreeHundredSessionsOfOneAccountEndTogether)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreeHundredSessionsOfOneAccountEndTogetherWithUnseenMail)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
