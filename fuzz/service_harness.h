#pragma once

// The local service's line behaviour without sockets, for its fuzz targets:
// what it sends and closes is recorded per connection, its log is dropped.
// Every text it sends is written as a frame, plain and deflated, and must
// state its own length and read back unchanged; every call it is handed
// through receive must get exactly one answer.

#include <json/json.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "line_service.h"
#include "wire.h"

namespace service_fuzz {

class Harness {
public:
    Harness() {
        local_service::LineConfig config;
        config.session_grace_ms = kGraceMs;
        local_service::LinePorts ports;
        // Every frame goes out whole at once, as on a line that always reads.
        ports.send = [this](int conn, const local_service::SharedText& text, local_service::Receipt receipt) {
            if (!written_whole(*text)) return false;
            sent[conn].push_back(*text);
            if (receipt.account != 0) service->on_written(receipt);
            return true;
        };
        ports.close = [this](int conn) { closed.insert(conn); };
        ports.log = [](const std::string&) {};
        service = std::make_unique<local_service::LineService>(config, ports);
    }

    // Opens conn and logs account in on it; the session's line id.
    std::string login(int conn, const std::string& account, uint32_t uid) {
        service->on_open(conn, "127.0.0.1:1");
        receive(conn, "login {\"account\":\"" + account + "\",\"uid\":" + std::to_string(uid) + ",\"vid\":\"app\"}", 0);
        const std::string head = "login_res ok 0 ";
        if (sent[conn].empty() || sent[conn].back().compare(0, head.size(), head) != 0) __builtin_trap();
        return local_service::parse_object(sent[conn].back().substr(head.size()))["line"].asString();
    }

    // Hands text to the service on conn. A call gets exactly one answer, or
    // none when its answer fit no frame and the service closed the line.
    void receive(int conn, const std::string& text, uint64_t now) {
        const size_t before = sent[conn].size();
        service->on_text(conn, text, now);
        if (text.compare(0, 5, "call ") != 0) return;
        std::vector<std::string> f = local_service::split_fields(text, 4);
        const std::string ret = "call_ret " + local_service::field(f, 1) + " " + local_service::field(f, 2) + " ";
        size_t answers = 0;
        for (size_t i = before; i < sent[conn].size(); ++i) answers += sent[conn][i].compare(0, ret.size(), ret) == 0;
        if (answers != 1 && !(answers == 0 && closed.count(conn))) __builtin_trap();
    }

    // Closes conns at now; past the grace period every session must have ended.
    void close_and_expect_all_ended(std::initializer_list<int> conns, uint64_t now) {
        for (int conn : conns) service->on_close(conn, now);
        while (service->tick(now + kGraceMs + 1000)) {
        }
        if (service->session_count() != 0) __builtin_trap();
    }

    // Each text of conn that begins with prefix.
    std::vector<std::string> sent_with(int conn, const std::string& prefix) const {
        std::vector<std::string> out;
        auto it = sent.find(conn);
        if (it == sent.end()) return out;
        for (const std::string& text : it->second)
            if (text.compare(0, prefix.size(), prefix) == 0) out.push_back(text);
        return out;
    }

    // Writes text in a frame as a connection of the service does, plain and
    // deflated: each says its own length and reads back as text. Whether
    // the plain one fits, as the service's send answers.
    static bool written_whole(const std::string& text) {
        bool plain_fits = false;
        for (bool compressed : {false, true}) {
            std::string frame;
            if (!local_service::append_frame(text, compressed, &frame)) continue;
            plain_fits = plain_fits || !compressed;
            const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
            if (frame.size() < 4 || ((uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]) != frame.size())
                __builtin_trap();
            // A reader inflates at most kMaxInflated bytes of a frame.
            if (compressed && text.size() > local_service::kMaxInflated) continue;
            local_service::FrameReader reader;
            reader.feed(frame.data(), frame.size());
            std::string back;
            if (!reader.next(&back) || back != text || reader.more()) __builtin_trap();
        }
        // Only a text too long for a frame may be refused.
        if (!plain_fits && text.size() <= local_service::kMaxFrameText) __builtin_trap();
        return plain_fits;
    }

    static constexpr uint64_t kGraceMs = 1000;
    std::map<int, std::vector<std::string>> sent;
    std::set<int> closed;
    std::unique_ptr<local_service::LineService> service;
};

}  // namespace service_fuzz
