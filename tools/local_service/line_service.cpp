/*
 * Serves the line protocol's sessions and calls: on_text sorts each connection's texts by prefix
 * into login, re-login, ping, channel subscription and call handling, and calls go to a member
 * chosen from m_handlers or to invoke_echo. m_conns maps connections to the line id of their
 * session, m_sessions holds sessions by line id, and m_accounts groups them by application id and
 * account. A close only detaches a session; tick ends it once the grace time has passed. Lasting
 * names are counted against kKeptInAll through take_room and give_room, and m_work counts what was
 * looked through so that tick can cap a turn.
 */
#include "line_service.h"

#include <algorithm>
#include <random>
#include <string_view>

#include "line_service_parts.h"
#include "wire.h"

namespace local_service {

namespace {

// Sessions in all, on line or waiting out their grace.
constexpr size_t kMaxSessions = 4096;
// Names and attributes kept in all, see take_room.
constexpr size_t kKeptInAll = 512u << 20;
// What ending sessions in one tick may look through before the others are served.
constexpr size_t kWorkPerTick = 65536;
// How much of a name goes into a log line.
constexpr size_t kNameInLog = 40;

// What a session keeps: its records, and its names in its own and its account's.
size_t session_room(const std::string& vid, const std::string& account) {
    // Example: vid "app" and account "bob" add kSessionKept plus twice string_room(7).
    return kSessionKept + 2 * string_room(vid.size() + account.size() + 1);
}

// The names of one status query seen so far. A query may hold millions of
// names of a byte or two: each is hashed as it is scanned, and a repeat is
// told by its hash and length before its bytes are compared.
class SeenNames {
public:
    // Whether name is new, adding it.
    bool add(std::string_view name, uint64_t hash) {
        // Grows before the table would pass half full, so probing always finds a free slot. An
        // empty table grows to 64 slots; with 64 slots, adding the 33rd name gives 2*33 = 66 > 64
        // and the table grows to 128.
        if (2 * (m_count + 1) > m_slots.size()) grow();
        // The size is 64 doubled some number of times, so it is a power of two and the mask keeps
        // the hash's low bits.
        size_t mask = m_slots.size() - 1;
        // Linear probing: starts at the hash's slot and steps to the next one, wrapping at the
        // end.
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = m_slots[i];
            if (!slot.used) {
                slot = {hash, name, true};
                ++m_count;
                return true;
            }
            // The hash is compared first, so bytes are compared only when the hashes are equal.
            if (slot.hash == hash && slot.name == name) return false;
        }
    }

private:
    struct Slot {
        uint64_t hash = 0;
        // A view into the caller's text, which must outlive this set.
        std::string_view name;
        bool used = false;
    };
    // Rehashes into a table twice as large, or 64 slots at least. The re-adds cannot grow it
    // again, because the old count is at most a quarter of the new size.
    void grow() {
        std::vector<Slot> old(std::max<size_t>(64, 2 * m_slots.size()));
        old.swap(m_slots);
        m_count = 0;
        for (const Slot& slot : old)
            if (slot.used) add(slot.name, slot.hash);
    }
    std::vector<Slot> m_slots;
    size_t m_count = 0;
};

// The seed and multiplier of the byte-wise hash in user_query_user_status2: each byte is xored in,
// then the value is multiplied.
constexpr uint64_t kHashSeed = 14695981039346656037ull;
constexpr uint64_t kHashPrime = 1099511628211ull;

// Appends name to out as a JSON string.
void append_quoted(std::string_view name, std::string* out) {
    static const char kHex[] = "0123456789abcdef";
    out->push_back('"');
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(c);
        } else if (u < 0x20) {
            *out += "\\u00";
            out->push_back(kHex[u >> 4]);
            out->push_back(kHex[u & 15]);
        } else {
            out->push_back(c);
        }
    }
    out->push_back('"');
}

}  // namespace

// Calls whose method is missing from m_handlers are answered by invoke_echo in handle_call.
LineService::LineService(LineConfig config, LinePorts ports) : m_config(std::move(config)), m_ports(std::move(ports)) {
    m_msgid_mode = uint_member(m_config.login_config, "config_msg_set") != 0;
    std::random_device rd;
    char epoch[16];
    // Eight hex digits plus the terminator fit in the 16 bytes.
    snprintf(epoch, sizeof epoch, "%08x", static_cast<unsigned>(rd()));
    m_epoch = epoch;
    m_handlers = {
        {"channel_join", &LineService::channel_join},
        {"channel_leave", &LineService::channel_leave},
        {"channel_query_user_isin", &LineService::channel_query_user_isin},
        {"channel_query_num", &LineService::channel_query_num},
        {"channel_set_attr", &LineService::channel_set_attr},
        {"channel_del_attr", &LineService::channel_del_attr},
        {"channel_clear_attr", &LineService::channel_clear_attr},
        {"channel_sendmsg", &LineService::channel_sendmsg},
        {"user_sendmsg", &LineService::user_sendmsg},
        {"appmsg_send", &LineService::appmsg_send},
        {"appmsg_send2", &LineService::accepted},
        {"push_sendmsg", &LineService::accepted},
        {"user_setfg", &LineService::accepted},
        {"pstn_invite", &LineService::no_telephony},
        {"pstn_dtmf", &LineService::no_telephony},
        {"voip_invite", &LineService::invite_relay},
        {"voip_invite_ack", &LineService::invite_relay},
        {"voip_invite_accept", &LineService::invite_relay},
        {"voip_invite_refuse", &LineService::invite_relay},
        {"voip_invite_msg", &LineService::invite_relay},
        {"call_bye", &LineService::invite_relay},
        {"user_set_attr", &LineService::user_set_attr},
        {"user_get_attr", &LineService::user_get_attr},
        {"user_get_attr_all", &LineService::user_get_attr_all},
        {"user_query_user_status", &LineService::user_query_user_status},
        {"user_query_user_status2", &LineService::user_query_user_status2},
        {"user_ext_call", &LineService::user_ext_call},
        {"user_logout", &LineService::user_logout},
        {"log_put", &LineService::log_put},
        {"user_getmsg", &LineService::user_getmsg},
        {"user_getmsg2", &LineService::user_getmsg2},
    };
}

// Creates the connection's record; on_text ignores texts from connections that have none.
void LineService::on_open(int conn, const std::string& peer) {
    m_conns[conn].peer = peer;
    log(conn, "connected from " + peer);
}

// A text matching no prefix is only logged and gets no answer. A ping's payload after "line_ping:"
// comes back unchanged after "line_pong:".
void LineService::on_text(int conn, const std::string& text, uint64_t now_ms) {
    if (!m_conns.count(conn)) return;
    if (starts_with(text, "login ")) {
        handle_login(conn, text, now_ms);
    } else if (starts_with(text, "line_login2 ") || starts_with(text, "line_login3 ")) {
        handle_relogin(conn, text, now_ms);
    } else if (starts_with(text, "line_ping:")) {
        log(conn, "ping " + head(text.substr(10), 12));
        send(conn, "line_pong:" + text.substr(10));
    } else if (starts_with(text, "channel_sub ")) {
        handle_channel_sub(conn, text);
    } else if (starts_with(text, "call ")) {
        handle_call(conn, text);
    } else {
        log(conn, "unknown text: " + head(text, 60));
    }
}

// The line id is copied before the erase because the record that holds it goes away. The session
// waits out the grace only when it is still on this connection; a re-login may already have moved
// it to another one.
void LineService::on_close(int conn, uint64_t now_ms) {
    auto it = m_conns.find(conn);
    if (it == m_conns.end()) return;
    std::string line = it->second.line;
    m_conns.erase(it);
    auto s = m_sessions.find(line);
    if (s != m_sessions.end() && s->second.conn == conn) {
        s->second.conn = -1;
        s->second.detached_at = now_ms;
        log(conn, "closed; session " + line + " waits " + std::to_string(m_config.session_grace_ms) + " ms");
    } else {
        log(conn, "closed");
    }
}

// Expired lines are collected first, because end_session erases from m_sessions while it is being
// iterated. At least one is ended when any are due, since the work difference starts at 0; ending
// stops once a tick adds kWorkPerTick of work.
bool LineService::tick(uint64_t now_ms) {
    std::vector<std::string> expired;
    for (const auto& [line, s] : m_sessions) {
        if (s.conn < 0 && now_ms - s.detached_at >= static_cast<uint64_t>(m_config.session_grace_ms))
            expired.push_back(line);
    }
    const size_t work_before = m_work;
    size_t ended = 0;
    for (; ended < expired.size() && m_work - work_before < kWorkPerTick; ++ended)
        end_session(expired[ended], "expired");
    for (auto& [conn, c] : m_conns) {
        if (c.drop_at == 0 || now_ms < c.drop_at) continue;
        // Reset before closing, so each planned drop closes the connection once.
        c.drop_at = 0;
        log(conn, "dropped (--drop-lines)");
        m_ports.close(conn);
    }
    return ended < expired.size();
}

void LineService::plan_drop(int conn, const std::string& account, uint64_t now_ms) {
    if (m_config.drop_prefix.empty() || !starts_with(account, m_config.drop_prefix)) return;
    // The +1 keeps drop_at from being 0, which means never: now 0 with drop_after_ms 0 gives 1,
    // and tick closes at its first run with now_ms >= 1.
    m_conns[conn].drop_at = now_ms + static_cast<uint64_t>(m_config.drop_after_ms) + 1;
}

void LineService::log(int conn, const std::string& what) { m_ports.log("line #" + std::to_string(conn) + " " + what); }

// Only checks; the count is raised by take_room.
bool LineService::has_room(size_t bytes) {
    if (m_kept + bytes <= kKeptInAll) return true;
    m_ports.log("refused: the service keeps " + std::to_string(m_kept) + " bytes of names and attributes, " +
                std::to_string(kKeptInAll) + " at most");
    return false;
}

bool LineService::take_room(size_t bytes) {
    if (!has_room(bytes)) return false;
    m_kept += bytes;
    return true;
}

// Every check runs before open_session, so a refused login changes nothing, and a connection
// carries at most one login. The reply body is login_config plus uid and line. Offline mail is
// taken after login_res, so the pushes follow the answer.
void LineService::handle_login(int conn, const std::string& text, uint64_t now_ms) {
    Json::Value req = parse_object(text.substr(6));
    std::string account = text_member(req, "account");
    std::string vid = text_member(req, "vid");
    auto refuse = [&](const std::string& reason) {
        Json::Value body(Json::objectValue);
        body["reason"] = reason;
        log(conn, "login account=" + head(account, kNameInLog) + " refused: " + reason);
        send(conn, "login_res failed " + to_json(body));
    };
    if (!req.isObject()) return refuse("wrong request");
    if (!usable_word(account)) return refuse("wrong account: empty or with blanks");
    if (!m_conns[conn].line.empty()) return refuse("already logged in on this connection");
    std::string refusal;
    Session* s = open_session(conn, vid, account, uint_member(req, "uid"), &refusal);
    if (!s) return refuse(refusal);

    Json::Value body = m_config.login_config;
    body["uid"] = s->uid;
    body["line"] = s->line;
    log(conn, "login account=" + head(account, kNameInLog) + " uid=" + std::to_string(s->uid) +
                  " vid=" + head(vid, kNameInLog) + " -> " + s->line);
    send(conn, "login_res ok 0 " + to_json(body));
    plan_drop(conn, account, now_ms);

    // What waited is pushed as any mail is: once on the line, the account has it.
    for (const MessageRef& m : m_offline.take(key_of(vid, account))) deliver_all({s}, m);
}

// Room is taken before anything is inserted, so a refusal leaves no state behind.
LineService::Session* LineService::open_session(int conn, const std::string& vid, const std::string& account,
                                                uint32_t uid, std::string* refusal) {
    if (m_sessions.size() >= kMaxSessions) {
        *refusal = "too many sessions";
        return nullptr;
    }
    std::string key = key_of(vid, account);
    auto known = m_uids.find(key);
    // An account is known for the life of the service, a session for its own.
    size_t room = session_room(vid, account) + (known == m_uids.end() ? kAccountKept + string_room(key.size()) : 0);
    if (!take_room(room)) {
        *refusal = "service full";
        return nullptr;
    }
    if (known == m_uids.end()) known = m_uids.emplace(key, 0).first;
    // A nonzero uid from the request wins and is remembered. Otherwise the account's remembered
    // uid is reused, or a new one is counted from 1000: a first login with uid 0 gets 1000, a
    // later one with uid 0 gets 1000 again, and one with uid 7 gets 7 and keeps it.
    if (uid == 0) uid = known->second ? known->second : m_next_uid++;
    known->second = uid;

    // Creates the account on first use. Its id is given once, and m_account_ids may point into the
    // map because std::map nodes stay put until they are erased.
    Account& acc = m_accounts[key];
    if (acc.id == 0) {
        acc.id = ++m_next_account;
        m_account_ids[acc.id] = &acc;
    }
    // For example "L" + epoch + ".1" for the first session of a run.
    std::string line = "L" + m_epoch + "." + std::to_string(++m_next_line);
    Session& s = m_sessions[line];
    s.line = line;
    s.vid = vid;
    s.account = account;
    s.uid = uid;
    s.acc = &acc;
    s.conn = conn;
    s.entry_bytes = to_json(member_entry(account, uid)).size() + 1;
    // The pointer stays valid until end_session erases the session.
    acc.sessions.push_back(&s);
    m_conns[conn].line = line;
    m_conns[conn].had_login = true;
    return &s;
}

// The text's second field is the line id. A connection that already carries a session is refused
// just as an unknown line is.
void LineService::handle_relogin(int conn, const std::string& text, uint64_t now_ms) {
    std::vector<std::string> f = split_fields(text, 3);
    std::string line = field(f, 1);
    auto it = m_sessions.find(line);
    if (it == m_sessions.end() || !m_conns[conn].line.empty()) {
        log(conn, field(f, 0) + " " + head(line, 40) + " refused: no such session");
        send(conn, "line_login_res expired");
        return;
    }
    Session& s = it->second;
    auto old = m_conns.find(s.conn);
    if (old != m_conns.end() && s.conn != conn) {
        // The client gave up on its old line before we noticed it was gone.
        old->second.line.clear();
        m_ports.close(s.conn);
    }
    // The session moves to this connection, which also ends any grace it was waiting out, since
    // tick only ends sessions with conn < 0.
    s.conn = conn;
    m_conns[conn].line = line;
    m_conns[conn].had_login = true;
    log(conn, field(f, 0) + " " + line + " account=" + head(s.account, kNameInLog) + " -> ok");
    send(conn, "line_login_res ok");
    plan_drop(conn, s.account, now_ms);
}

// Unusable subscriptions are only logged and get no answer on the line.
void LineService::handle_channel_sub(int conn, const std::string& text) {
    Json::Value req = parse_object(text.substr(12));
    Session* s = session_of(conn);
    std::string name = text_member(req, "cname");
    if (!s || !req.isObject()) {
        log(conn, "channel_sub ignored: " + std::string(s ? "no JSON object" : "not logged in"));
        return;
    }
    std::string what =
        "channel_sub " + head(name, kNameInLog) + " msgid=" + head(text_member(req, "msgid"), kNameInLog);
    std::string refusal = join_refusal(*s, key_of(s->vid, name));
    if (!refusal.empty()) return log(conn, what + " refused: " + refusal);
    log(conn, what);
    enter_channel(*s, name);
}

// The call's JSON request is the fifth field, and every answer begins "call_ret <method> <id> 0 ".
void LineService::handle_call(int conn, const std::string& text) {
    std::vector<std::string> f = split_fields(text, 4);
    std::string method = field(f, 1);
    std::string id = field(f, 2);
    std::string ret = "call_ret " + method + " " + id + " 0 ";
    Session* s = session_of(conn);
    Json::Value answer;
    // The handlers keep kAnswerHeadRoom for the head when they judge their
    // answer, so a longer head is refused before anything runs: a call that
    // cannot be answered has no effect.
    const bool head_fits = ret.size() <= kAnswerHeadRoom;
    Json::Value req = head_fits ? parse_object(field(f, 4)) : Json::Value();
    if (!s) {
        answer = unknown("not logged in");
    } else if (!head_fits) {
        answer = failed("answer too long");
    } else if (!req.isObject()) {
        answer = failed("request is not a JSON object");
    } else if (req["line"].isString() && !req["line"].asString().empty() && req["line"].asString() != s->line) {
        answer = failed("wrong line");
    } else {
        auto h = m_handlers.find(method);
        answer = (this->*(h == m_handlers.end() ? &LineService::invoke_echo : h->second))(*s, method, req);
    }
    std::string reply = ret + to_json(answer);
    // An answer too long for a text is swapped for a short failure, so the caller still gets an
    // answer.
    if (reply.size() > kMaxText) {
        answer = failed("answer too long");
        reply = ret + to_json(answer);
    }
    std::string outcome = text_member(answer, "result");
    if (outcome != "ok") outcome += " " + text_member(answer, "reason");
    log(conn, "call " + head(method, 40) + " id=" + head(id, 12) + " -> " + outcome);
    // The send still fails when even the short answer does not fit one frame, and the connection
    // is closed then.
    if (!m_ports.send(conn, share(std::move(reply)), Receipt())) {
        log(conn, "call answer does not fit a frame: closing");
        m_ports.close(conn);
    }
}

// Null when the connection is unknown or its line names no live session, as before login or after
// the session ended.
LineService::Session* LineService::session_of(int conn) {
    auto c = m_conns.find(conn);
    if (c == m_conns.end()) return nullptr;
    auto s = m_sessions.find(c->second.line);
    return s == m_sessions.end() ? nullptr : &s->second;
}

const std::vector<LineService::Session*>& LineService::sessions_of(const std::string& vid,
                                                                  const std::string& account) {
    static const std::vector<Session*> kNone;
    auto it = m_accounts.find(key_of(vid, account));
    if (it == m_accounts.end()) return kNone;
    // Each session looked at counts as kItemWork toward the tick's cap.
    m_work += it->second.sessions.size() * kItemWork;
    return it->second.sessions;
}

// True when any session of the account has a connection; sessions waiting out their grace do not
// count.
bool LineService::online(const std::string& vid, const std::string& account) {
    for (const Session* s : sessions_of(vid, account))
        if (s->conn >= 0) return true;
    return false;
}

void LineService::end_session(std::string line, const std::string& why) {
    auto it = m_sessions.find(line);
    if (it == m_sessions.end()) return;
    Session& s = it->second;
    // Iterates a copy, so leave_channel can change s.channels meanwhile.
    std::set<std::string> channels = s.channels;
    for (const auto& key : channels) leave_channel(s, key);
    auto c = m_conns.find(s.conn);
    if (c != m_conns.end()) {
        c->second.line.clear();
        // What its line is still to write either goes out now or was never had.
        m_ports.settle(s.conn);
    }
    m_ports.log("session " + line + " account=" + head(s.account, kNameInLog) + " ended: " + why);
    // Copied because s is destroyed by the erase below.
    const std::string vid = s.vid;
    const std::string account = s.account;
    Account& acc = *s.acc;
    // A copy that another session of the account holds is that session's to
    // hand on, so the account gets each message once.
    std::vector<MessageRef> unseen;
    for (const Mail& m : s.mailbox)
        if (release(acc, m)) unseen.push_back(m.message);
    m_work += s.mailbox.size() * kItemWork;
    give_room(session_room(vid, account));
    // The pointer is removed before the erase, while it still names the live session.
    acc.sessions.erase(std::find(acc.sessions.begin(), acc.sessions.end(), &s));
    m_sessions.erase(it);
    // The account record goes with its last session; its uid in m_uids stays.
    if (acc.sessions.empty()) {
        m_account_ids.erase(acc.id);
        m_accounts.erase(key_of(vid, account));
    }
    if (unseen.empty()) return;
    m_ports.log("session " + line + " hands " + std::to_string(unseen.size()) + " unseen messages on to account=" +
                head(account, kNameInLog));
    size_t dropped = 0;
    // Each unseen message goes to the account's next session, or to the offline store when it has
    // none; failures are only counted for the log.
    for (const MessageRef& m : unseen) dropped += post(vid, account, m) ? 0 : 1;
    if (dropped > 0)
        m_ports.log("offline store full: " + std::to_string(dropped) + " messages for account=" +
                    head(account, kNameInLog) + " dropped");
}

Json::Value LineService::accepted(Session&, const std::string&, const Json::Value&) { return ok(); }

Json::Value LineService::no_telephony(Session&, const std::string&, const Json::Value&) {
    return failed("telephone calls are not served here");
}

// The status is the text "1" or "0", not a number.
Json::Value LineService::user_query_user_status(Session& s, const std::string&, const Json::Value& req) {
    Json::Value answer = ok();
    answer["status"] = online(s.vid, text_member(req, "account")) ? "1" : "0";
    return answer;
}

// Names are split at commas. Empty names and repeats are skipped, and the result is a JSON object
// written as text: "a,b,a," gives {"a":…,"b":…}, with 1 or 0 for each, where the second "a" and
// the trailing empty name add nothing.
Json::Value LineService::user_query_user_status2(Session& s, const std::string&, const Json::Value& req) {
    // Millions of names may come in one text: each is looked up once, and
    // the status text is written as it goes, no longer than an answer.
    const std::string list = text_member(req, "accounts");
    m_work += list.size();
    SeenNames asked;
    std::string status = "{";
    size_t start = 0;
    uint64_t hash = kHashSeed;
    // The bound i <= size lets the last name end without a comma. The loop stops as soon as the
    // status passes kMaxText, so the rest of the list is never scanned.
    for (size_t i = 0; i <= list.size() && status.size() <= kMaxText; ++i) {
        if (i < list.size() && list[i] != ',') {
            hash = (hash ^ static_cast<unsigned char>(list[i])) * kHashPrime;
            continue;
        }
        std::string_view account(list.data() + start, i - start);
        start = i + 1;
        const uint64_t account_hash = hash;
        hash = kHashSeed;
        if (account.empty() || !asked.add(account, account_hash)) continue;
        if (status.size() > 1) status.push_back(',');
        append_quoted(account, &status);
        // online takes a std::string, so each name is copied here.
        status += online(s.vid, std::string(account)) ? ":1" : ":0";
    }
    if (status.size() > kMaxText) return failed("answer too long");
    Json::Value answer = ok();
    answer["status"] = status + "}";
    return answer;
}

// The request's args text comes back unchanged as ret.
Json::Value LineService::user_ext_call(Session&, const std::string&, const Json::Value& req) {
    Json::Value answer = ok();
    answer["ret"] = text_member(req, "args");
    return answer;
}

Json::Value LineService::user_logout(Session& s, const std::string&, const Json::Value&) {
    end_session(s.line, "logout");
    return ok();
}

// The byte count logged is half the length of the log text.
Json::Value LineService::log_put(Session& s, const std::string&, const Json::Value& req) {
    m_ports.log("session " + s.line + " uploaded " + std::to_string(text_member(req, "log").size() / 2) +
                " bytes of log");
    return ok();
}

// Echoes the request without its line member, naming the method.
Json::Value LineService::invoke_echo(Session&, const std::string& method, const Json::Value& req) {
    Json::Value args = req;
    args.removeMember("line");
    Json::Value answer = ok();
    answer["method"] = method;
    answer["args"] = args;
    return answer;
}

}  // namespace local_service
