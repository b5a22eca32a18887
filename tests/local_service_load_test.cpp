// The local service program under inputs that each cost it work in proportion
// to what it already holds: sessions, channel and user attributes, mail. Its
// one thread must still answer every other line after about a turn of that
// work, and stop as soon when asked; how long that is, is judged against what
// the same run measured, never against a clock. And what a line could not
// carry is neither lost nor counted as had: a push the service never wrote, a
// channel message no member's line could take.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "peers/line_server.h"
#include "peers/udp_peer_util.h"
#include "support/own_address.h"
#include "support/service_fixture.h"
#include "support/wire_client.h"

namespace {

using nuvra_test::Bystander;
using nuvra_test::kFrameTextMax;
using nuvra_test::LocalService;
using nuvra_test::obj;
using nuvra_test::pushed_message;
using nuvra_test::WireClient;

// How long a test waits at most for an answer or a push: some seconds of work
// under a sanitizer on a loaded machine are well within it.
constexpr int kLongWaitMs = 60000;
// How long a test waits for the service to end before it takes it for hung.
constexpr int kHangMs = 120000;

std::string call_text(const std::string& method, uint32_t id, const Json::Value& req) {
    return "call " + method + " " + std::to_string(id) + " 0 " + nuvra_test::json_text(req);
}

std::string answer_head(const std::string& method, uint32_t id) {
    return "call_ret " + method + " " + std::to_string(id) + " 0 ";
}

// The answer to call `id` of method on c, null when none came in time.
Json::Value answer_of(WireClient& c, const std::string& method, uint32_t id, int timeout_ms = kLongWaitMs) {
    std::string head = answer_head(method, id);
    auto answer = c.wait_text(head, timeout_ms);
    return answer ? nuvra_test::parse_json_object(answer->substr(head.size())) : Json::Value();
}

// Frames of these texts back to back, for one send: the service takes them in
// the same turn, as far as its share per turn goes.
std::string frames_of(const std::vector<std::string>& texts) {
    std::string bytes;
    for (const auto& text : texts) bytes += nuvra_test::text_frame(0x81, text);
    return bytes;
}

// Megabytes of printable characters that deflate hardly shortens, none of
// which JSON escapes.
std::string incompressible(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> printable(0x20, 0x7e);
    std::string text(size, ' ');
    for (char& ch : text) {
        ch = static_cast<char>(printable(random));
        if (ch == '"' || ch == '\\') ch = '#';
    }
    return text;
}

using Clock = std::chrono::steady_clock;

long ms_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// What a test gives the service and what it checks of the answers.
struct Load {
    std::function<void()> send;
    std::function<void()> check;
};

// One round of a load: from its first byte sent to its last answer checked,
// and the longest a bystander waited for a pong meanwhile.
struct Round {
    long served_ms = 0;
    long worst_ms = 0;
};

class ServiceUnderLoad : public LocalService {
protected:
    Round serve(const Load& load) {
        Bystander bystander(logged_in("watcher", 1));
        auto begun = Clock::now();
        load.send();
        load.check();
        Round round;
        // Not 0, so that it can stand for a unit.
        round.served_ms = std::max(1L, ms_between(begun, Clock::now()));
        round.worst_ms = bystander.stop();
        return round;
    }
    // Gives the service the load again, lets it work on it for after_ms and
    // asks it to stop: how long it took to leave its loop, which it says in
    // its last line before it frees what it holds.
    long stop_amid(const Load& load, long after_ms) {
        load.send();
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        auto asked = Clock::now();
        EXPECT_EQ(service_->stop(SIGTERM, kHangMs), 0);
        auto stopped = service_->output_times(" stopped");
        return stopped.size() == 1 ? ms_between(asked, stopped[0]) : kHangMs;
    }
    // Records part / whole under name, and expects it at most at_most.
    void judge(const std::string& name, long part, long whole, double at_most) {
        double ratio = static_cast<double>(part) / static_cast<double>(std::max(1L, whole));
        RecordProperty(name, std::to_string(part) + "/" + std::to_string(whole));
        std::printf("%s %ld/%ld=%.4f (at most %.4f)\n", name.c_str(), part, whole, ratio, at_most);
        EXPECT_LE(ratio, at_most) << name << ": " << part << " ms against " << whole;
    }
    // Serves `little` while the service holds little, lets grow() make it
    // hold much, serves `much` and then stops the service amid `much`. An
    // input whose cost grows with what the service holds takes the longer,
    // but the bystander's worst wait and the stop take about a turn of it:
    // both are judged against the time `little` was served in, a measure of
    // the machine and the build.
    void serve_beside_what_it_holds(const Load& little, const std::function<void()>& grow, const Load& much,
                                    double worst_at_most, double stop_at_most) {
        Round before = serve(little);
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(grow());
        Round after = serve(much);
        if (HasFatalFailure()) return;
        judge("worst_wait_per_served_little", after.worst_ms, before.served_ms, worst_at_most);
        judge("stop_per_served_little", stop_amid(much, before.served_ms / 2), before.served_ms, stop_at_most);
    }
    // A session ends when its grace is up, counted from when its line
    // closed, and the service has no clock a test could hold back: when a
    // session ended before all the mail came, the case did not come about and
    // `held` is false.
    void end_sessions_holding_mail(int grace_ms, bool* held) {
        *held = false;
        ASSERT_NO_FATAL_FAILURE(
            start(nuvra_test::own_loopback_ip(144), {"--session-grace-ms", std::to_string(grace_ms)}));
        auto sender = logged_in("alice", 7);
        {
            std::vector<std::unique_ptr<WireClient>> devices;
            for (int i = 0; i < 400; ++i) {
                devices.push_back(logged_in("bob", 8));
                ASSERT_FALSE(devices.back()->line().empty()) << i;
            }
        }
        ASSERT_EQ(service_->count_output("closed; session ", 400, kLongWaitMs), 400u);
        std::vector<std::string> calls;
        for (uint32_t i = 0; i < 1000; ++i) {
            Json::Value req = obj({{"peer", "bob"}, {"t", "instant"}, {"content", "m" + std::to_string(i)}});
            calls.push_back(call_text("user_sendmsg", i + 1, req));
        }
        Bystander bystander(logged_in("watcher", 1));
        auto begun = Clock::now();
        sender->send_bytes(frames_of(calls));
        for (uint32_t i = 1; i <= 1000; ++i)
            ASSERT_EQ(answer_of(*sender, "user_sendmsg", i)["result"].asString(), "ok") << i;
        long mail_ms = ms_between(begun, Clock::now());
        if (service_->count_output("ended: expired", 0, 0) > 0) return;
        *held = true;
        EXPECT_EQ(service_->count_output("account=bob ended: expired", 400, kLongWaitMs), 400u);
        // Delivering the mail took the service a turn per few messages;
        // ending the sessions that hold it, as many turns.
        judge("worst_wait_per_mail_served", bystander.stop(), mail_ms, 3);

        // What waited is pushed at the next login, before the answer to a ping sent after it.
        auto bob = logged_in("bob", 8);
        bob->send_text("line_ping:1");
        ASSERT_TRUE(bob->wait_text("line_pong:1", kLongWaitMs));
        std::map<std::string, int> had;
        while (auto push = bob->wait_text("notify recvmsg ", 0)) {
            std::string text = pushed_message(*push);
            ++had[text.substr(text.rfind(' ') + 1)];
        }
        size_t missing = 0;
        size_t doubled = 0;
        for (int i = 0; i < 1000; ++i) {
            auto it = had.find("m" + std::to_string(i));
            missing += it == had.end() ? 1 : 0;
            doubled += it != had.end() && it->second > 1 ? 1 : 0;
        }
        EXPECT_EQ(missing, 0u);
        EXPECT_EQ(doubled, 0u);
        EXPECT_EQ(had.size(), 1000u) << "pushes of other messages";
        EXPECT_EQ(service_->stop(SIGTERM, kHangMs), 0);
    }
    // Sets attributes of some megabytes each with calls on c's plain line.
    void set_big(WireClient& c, const std::string& method, Json::Value req, const std::vector<std::string>& values) {
        c.set_compress(false);
        for (size_t i = 0; i < values.size(); ++i) {
            req["name"] = "big" + std::to_string(i);
            req["value"] = values[i];
            ASSERT_EQ(c.call(method, req, kLongWaitMs)["result"].asString(), "ok") << method << " " << i;
        }
        c.set_compress(true);
    }
};

// About 16 MB of one-letter account names, asked of a service with 200
// sessions, and before them of one with a few.
TEST_F(ServiceUnderLoad, StatusOfMillionsOfAccountsAmongManySessions) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(140)));
    auto asker = logged_in("asker", 7);
    asker->set_compress(false);
    const std::string method = "user_query_user_status2";
    uint32_t id = 0;
    Load query;
    query.send = [&] {
        std::string head = "call " + method + " " + std::to_string(++id) + " 0 {\"accounts\":\"";
        std::string text = head;
        text.reserve(kFrameTextMax);
        for (size_t n = 0; text.size() + 2 + 3 <= kFrameTextMax; ++n) {
            text += static_cast<char>('a' + n % 26);
            text += ',';
        }
        text += "z\"}";
        asker->send_text(text);
    };
    query.check = [&] {
        Json::Value answer = answer_of(*asker, method, id);
        ASSERT_TRUE(answer.isObject()) << "no answer";
        if (answer["result"] == "ok") {
            EXPECT_EQ(nuvra_test::parse_json_object(answer["status"].asString()).size(), 26u);
        } else {
            EXPECT_EQ(answer["reason"].asString(), "answer too long");
        }
    };
    std::vector<std::unique_ptr<WireClient>> sessions;
    auto log_in_many = [&] {
        for (int i = 0; i < 200; ++i) {
            sessions.push_back(logged_in("s" + std::to_string(i), 0));
            ASSERT_FALSE(sessions.back()->line().empty()) << i;
        }
    };
    // Each name is looked up once, whatever the number of sessions.
    serve_beside_what_it_holds(query, log_in_many, query, 3, 4);
}

// A channel with some 15 MB of attributes, taken up again and again by channel_sub.
TEST_F(ServiceUnderLoad, ChannelSubsOfAChannelWithMegabytesOfAttributes) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(141)));
    auto member = logged_in("alice", 7);
    for (const char* name : {"room", "hall"})
        ASSERT_EQ(member->call("channel_join", obj({{"name", name}}), kLongWaitMs)["result"].asString(), "ok");
    ASSERT_NO_FATAL_FAILURE(set_big(*member, "channel_set_attr", obj({{"channel", "room"}}),
                                    std::vector<std::string>(3, std::string(5000000, 'v'))));
    auto other = logged_in("bob", 8);
    int pings = 0;
    auto subs_of = [&](const std::string& channel) {
        const std::string sub =
            "channel_sub {\"cid\":\"c1\",\"cname\":\"" + channel + "\",\"msgid\":0,\"vid\":\"app\"}";
        const std::string subs = frames_of(std::vector<std::string>(64, sub));
        Load load;
        load.send = [&, subs] {
            for (int i = 0; i < 10; ++i) other->send_bytes(subs);
        };
        load.check = [&, channel] {
            std::string n = std::to_string(++pings);
            other->send_text("line_ping:" + n);
            ASSERT_TRUE(other->wait_text("line_pong:" + n, kLongWaitMs));
            EXPECT_EQ(other->call("channel_query_num", obj({{"name", channel}}), kLongWaitMs)["num"].asInt(), 2);
        };
        return load;
    };
    // What the channel holds may make a channel_sub dearer, but a turn counts
    // what its texts look through.
    serve_beside_what_it_holds(subs_of("hall"), [] {}, subs_of("room"), 10, 2);
}

// Small user attributes set beside some 15 MB of them.
TEST_F(ServiceUnderLoad, SmallUserAttributesBesideMegabytesOfThem) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(142)));
    auto owner = logged_in("alice", 7);
    auto plain = logged_in("carol", 9);
    const std::vector<std::string> values(3, std::string(5000000, 'v'));
    ASSERT_NO_FATAL_FAILURE(set_big(*owner, "user_set_attr", obj({}), values));
    uint32_t id = 0;
    auto sets_of = [&](WireClient* c) {
        auto sent = std::make_shared<std::vector<uint32_t>>();
        Load load;
        load.send = [&, c, sent] {
            for (int round = 0; round < 5; ++round) {
                std::vector<std::string> calls;
                for (int i = 0; i < 64; ++i) {
                    sent->push_back(++id);
                    Json::Value req = obj({{"name", "k" + std::to_string(id)}, {"value", "v"}});
                    calls.push_back(call_text("user_set_attr", id, req));
                }
                c->send_bytes(frames_of(calls));
            }
        };
        load.check = [c, sent] {
            for (uint32_t n : *sent) ASSERT_EQ(answer_of(*c, "user_set_attr", n)["result"].asString(), "ok") << n;
            sent->clear();
        };
        return load;
    };
    // What the account holds may make a set dearer, but a turn counts what
    // its texts look through.
    serve_beside_what_it_holds(sets_of(plain.get()), [] {}, sets_of(owner.get()), 10, 4);
}

// Answers of some 15 MB that deflating does not shorten, asked for eight at a
// time on a deflating line that reads them all the while.
TEST_F(ServiceUnderLoad, AnswersOfMegabytesToADeflatingLineThatReadsThem) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(143)));
    auto owner = logged_in("alice", 7);
    std::vector<std::string> values;
    for (unsigned i = 0; i < 3; ++i) values.push_back(incompressible(5000000, i));
    ASSERT_NO_FATAL_FAILURE(set_big(*owner, "user_set_attr", obj({}), values));
    uint32_t id = 0;
    Load listings;
    listings.send = [&] {
        std::vector<std::string> calls;
        for (int i = 0; i < 8; ++i) calls.push_back(call_text("user_get_attr_all", ++id, obj({{"account", "alice"}})));
        owner->send_bytes(frames_of(calls));
    };
    // Every answer is read before any is looked into, so the line never
    // stops reading; the time served ends with the last.
    std::vector<std::string> answers;
    listings.check = [&] {
        answers.clear();
        for (uint32_t n = id - 7; n <= id; ++n) {
            auto answer = owner->wait_text(answer_head("user_get_attr_all", n), kLongWaitMs);
            if (!answer) break;
            answers.push_back(answer->substr(answer_head("user_get_attr_all", n).size()));
        }
    };
    // The eight answers cost the service about the same each, and a turn
    // takes one of them at most: neither the bystander nor the stop waits for
    // all eight.
    Round round = serve(listings);
    ASSERT_EQ(answers.size(), 8u);
    Json::Value body = nuvra_test::parse_json_object(answers[0]);
    EXPECT_EQ(body["result"].asString(), "ok");
    EXPECT_EQ(nuvra_test::parse_json_object(body["json"].asString()).size(), 3u);
    // Looked into once: they list the same attributes.
    for (size_t i = 1; i < answers.size(); ++i) EXPECT_TRUE(answers[i] == answers[0]) << i;
    EXPECT_EQ(service_->count_output("does not read its answers: closing", 0, 0), 0u);
    judge("worst_wait_per_served", round.worst_ms, round.served_ms, 0.4);
    judge("stop_per_served", stop_amid(listings, round.served_ms / 16), round.served_ms, 0.4);
}

// 400 sessions of one account, each holding the same 1000 messages nobody
// has had, end together when their grace ends; the account gets each message
// once.
TEST_F(ServiceUnderLoad, ManySessionsHoldingUnseenMailEndTogether) {
    // Twice the grace until the mail comes first, within a bound for a
    // service that never delivers it.
    bool held = false;
    for (int grace_ms = 4000; !held; grace_ms *= 2) {
        ASSERT_LE(grace_ms, 32000) << "a session ended before its mail came, however long its grace";
        service_.reset();
        RecordProperty("grace_ms", grace_ms);
        ASSERT_NO_FATAL_FAILURE(end_sessions_holding_mail(grace_ms, &held));
    }
}

// A client socket with a small receive buffer that never reads until told to.
class UnreadLine {
public:
    UnreadLine(const std::string& ip, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connecting, so that the window it offers stays small.
        int size = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~UnreadLine() { close(fd_); }
    UnreadLine(const UnreadLine&) = delete;
    UnreadLine& operator=(const UnreadLine&) = delete;

    bool connected() const { return connected_; }
    void send_bytes(const std::string& b) {
        for (size_t pos = 0; pos < b.size();) {
            ssize_t n = send(fd_, b.data() + pos, b.size() - pos, MSG_NOSIGNAL);
            if (n <= 0) return;
            pos += static_cast<size_t>(n);
        }
    }
    // The texts of the whole frames received until the service closed the
    // connection; false when it did not close it within timeout_ms.
    bool texts_until_closed(int timeout_ms, std::vector<std::string>* texts) {
        std::string bytes;
        using Clock = std::chrono::steady_clock;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char b[65536];
            ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n <= 0) break;
            bytes.append(b, static_cast<size_t>(n));
        }
        // A frame: its flags byte, then its length in 24 bits counting these 4 bytes.
        for (size_t pos = 0; bytes.size() - pos >= 4;) {
            size_t length = (size_t(uint8_t(bytes[pos + 1])) << 16) | (size_t(uint8_t(bytes[pos + 2])) << 8) |
                            uint8_t(bytes[pos + 3]);
            if (length < 4 || bytes.size() - pos < length) break;
            std::string body = bytes.substr(pos + 4, length - 4);
            std::string text = body;
            if ((bytes[pos] & 0x01) && !nuvra_test::inflate_bytes(body, &text)) text = "<not zlib>";
            texts->push_back(text);
            pos += length;
        }
        return true;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// "BIG<n>" out of a pushed message whose content begins with it; "" when none does.
std::string big_tag(const std::string& push) {
    std::string text = pushed_message(push);
    size_t at = text.find(" BIG");
    return at == std::string::npos ? "" : text.substr(at + 1, 4);
}

struct UnwrittenCase {
    const char* name;
    bool by_msgid;  // the message-id mode of pushes
};

void PrintTo(const UnwrittenCase& c, std::ostream* os) { *os << c.name; }

class PushesNeverWritten : public LocalService, public ::testing::WithParamInterface<UnwrittenCase> {};

// bob's line is closed for not reading while messages for him wait to go out
// on it: those that did not arrive whole are his at his next login, and those
// that did are not given again.
TEST_P(PushesNeverWritten, AreNotCountedAsHad) {
    std::vector<std::string> args = {"--session-grace-ms", "300"};
    if (GetParam().by_msgid) args.insert(args.end(), {"--login-config", R"({"config_msg_set":1})"});
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(150), args));
    auto alice = logged_in("alice", 7);
    alice->set_compress(false);
    UnreadLine first(ip_, service_->line_port());
    ASSERT_TRUE(first.connected());
    first.send_bytes(nuvra_test::text_frame(0x80, R"(login {"account":"bob","uid":8,"vid":"app"})"));
    ASSERT_TRUE(service_->wait_output("login account=bob"));
    // The first, of 1 MB, fits in what the sockets hold and arrives whole;
    // five more of 5 MB make more than the line may leave unread. All of them
    // fit what a session and the offline store keep for an account.
    for (int i = 0; i < 6; ++i) {
        std::string content = "BIG" + std::to_string(i) + " " + std::string(i == 0 ? 1000000 : 5000000, 'x');
        Json::Value sent = alice->call("user_sendmsg", obj({{"peer", "bob"}, {"t", "instant"}, {"content", content}}),
                                       kLongWaitMs);
        ASSERT_EQ(sent["result"].asString(), "ok") << i;
    }
    ASSERT_TRUE(service_->wait_output("does not read its answers: closing"));

    std::map<std::string, int> had;
    std::vector<std::string> first_texts;
    ASSERT_TRUE(first.texts_until_closed(kLongWaitMs, &first_texts));
    for (const auto& text : first_texts)
        if (text.compare(0, 14, "notify recvmsg") == 0) ++had[big_tag(text)];
    std::map<std::string, int> on_first = had;
    ASSERT_TRUE(service_->wait_output("account=bob ended: expired"));

    // A deflating line from its login on: what is pushed at the login then
    // takes kilobytes of it, however many messages wait.
    auto again = client();
    again->set_compress(true);
    ASSERT_FALSE(again->login("bob", 8).isNull());
    again->send_text("line_ping:1");
    ASSERT_TRUE(again->wait_text("line_pong:1", kLongWaitMs));
    while (auto push = again->wait_text("notify recvmsg", 0)) ++had[big_tag(*push)];

    std::map<std::string, int> once;
    for (int i = 0; i < 6; ++i) once["BIG" + std::to_string(i)] = 1;
    EXPECT_EQ(had, once) << "whole on the first line: " << ::testing::PrintToString(on_first);
    EXPECT_EQ(service_->stop(SIGTERM, 3000), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PushesNeverWritten,
                         ::testing::Values(UnwrittenCase{"ByVersion", false}, UnwrittenCase{"ByMessageId", true}),
                         [](const ::testing::TestParamInfo<UnwrittenCase>& info) { return info.param.name; });

// A channel message whose push would be longer than any text the service
// writes is refused, whatever the members' lines: it takes no message id, and
// no member gets anything of it.
TEST_F(LocalService, AChannelMessageNoLineCanCarryIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start(nuvra_test::own_loopback_ip(152)));
    auto alice = logged_in("alice", 7);
    auto bob = logged_in("bob", 8);
    ASSERT_EQ(alice->call("channel_join", obj({{"name", "room"}}))["result"].asString(), "ok");
    ASSERT_EQ(bob->call("channel_join", obj({{"name", "room"}}))["result"].asString(), "ok");
    alice->set_compress(false);
    struct TooLong {
        const char* name;
        std::string msg;  // as it stands between the quotes of the request
    };
    const std::string head = "call channel_sendmsg 101 0 {\"name\":\"room\",\"msg\":\"";
    int pings = 0;
    // The longest request a frame carries; and bytes sent raw that the push
    // would carry as \u0001 each, six times as long.
    for (const TooLong& t : {TooLong{"longest request", std::string(kFrameTextMax - head.size() - 2, 'y')},
                             TooLong{"escaped sixfold", std::string(3000000, '\x01')}}) {
        alice->send_text(head + t.msg + "\"}");
        Json::Value answer = answer_of(*alice, "channel_sendmsg", 101);
        EXPECT_EQ(answer["result"].asString(), "failed") << t.name;
        EXPECT_EQ(answer["reason"].asString(), "message too long") << t.name;
        std::string n = std::to_string(++pings);
        bob->send_text("line_ping:" + n);
        ASSERT_TRUE(bob->wait_text("line_pong:" + n, kLongWaitMs)) << t.name;
        EXPECT_FALSE(bob->wait_text("notify channel2 ", 0)) << t.name;
    }
    ASSERT_EQ(alice->call("channel_sendmsg", obj({{"name", "room"}, {"msg", "hello"}}))["result"].asString(), "ok");
    auto pushed = bob->wait_text("notify channel2 ");
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->compare(0, 18, "notify channel2 1 "), 0) << pushed->substr(0, 60);
    EXPECT_NE(pushed->find("\"msg\":\"hello\""), std::string::npos) << pushed->substr(0, 200);
    EXPECT_EQ(service_->stop(SIGTERM, 3000), 0);
}

}  // namespace
