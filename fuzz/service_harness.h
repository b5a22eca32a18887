#pragma once

// The local service's line behaviour without sockets, for its fuzz targets:
// what it sends and closes is recorded per connection, its log is dropped.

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
        ports.send = [this](int conn, const std::string& text) {
            if (text.size() > local_service::kMaxFrameText) return false;
            sent[conn].push_back(text);
            return true;
        };
        ports.close = [this](int conn) { closed.insert(conn); };
        ports.log = [](const std::string&) {};
        service = std::make_unique<local_service::LineService>(config, ports);
    }

    // Opens conn and logs account in on it; the session's line id.
    std::string login(int conn, const std::string& account, uint32_t uid) {
        service->on_open(conn, "127.0.0.1:1");
        service->on_text(conn, "login {\"account\":\"" + account + "\",\"uid\":" + std::to_string(uid) + ",\"vid\":\"app\"}",
                         0);
        const std::string head = "login_res ok 0 ";
        if (sent[conn].empty() || sent[conn].back().compare(0, head.size(), head) != 0) __builtin_trap();
        return local_service::parse_object(sent[conn].back().substr(head.size()))["line"].asString();
    }

    // Closes conns at now; past the grace period every session must have ended.
    void close_and_expect_all_ended(std::initializer_list<int> conns, uint64_t now) {
        for (int conn : conns) service->on_close(conn, now);
        service->tick(now + kGraceMs + 1000);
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

    static constexpr uint64_t kGraceMs = 1000;
    std::map<int, std::vector<std::string>> sent;
    std::set<int> closed;
    std::unique_ptr<local_service::LineService> service;
};

}  // namespace service_fuzz
