#pragma once

// The line server's behaviour, apart from sockets and frames: sessions,
// channels with members and attributes, user attributes, message delivery by
// push and by polling, invitation relay and the answers to every call. The
// transport hands in the texts of each connection and carries out what the
// service asks through LinePorts.

#include <json/json.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "message.h"
#include "offline_store.h"

namespace local_service {

struct LinePorts {
    // False, with nothing sent, when the text does not fit one frame.
    std::function<bool(int conn, const std::string& text)> send;
    // Whether a text sent now still goes out: false once the connection is
    // being closed, though its close has not been reported yet.
    std::function<bool(int conn)> can_send = [](int) { return true; };
    std::function<void(int conn)> close;
    std::function<void(const std::string& line)> log;
};

struct LineConfig {
    Json::Value login_config = Json::Value(Json::objectValue);
    int session_grace_ms = 60000;
    std::string drop_prefix;  // "": no line is dropped
    int drop_after_ms = 300;
};

class LineService {
public:
    LineService(LineConfig config, LinePorts ports);

    void on_open(int conn, const std::string& peer);
    // now_ms is a monotonic time; it only measures how long a session waited.
    void on_text(int conn, const std::string& text, uint64_t now_ms);
    void on_close(int conn, uint64_t now_ms);
    // Ends the sessions whose line dropped longer than the grace time ago.
    void tick(uint64_t now_ms);

    size_t session_count() const { return m_sessions.size(); }
    // Whether a session logged in on the connection, whether or not it has ended since.
    bool had_login(int conn) const {
        auto it = m_conns.find(conn);
        return it != m_conns.end() && it->second.had_login;
    }

private:
    struct Mail {
        uint32_t ver = 0;
        std::string msgid;
        Message message;
        // No line of its account has had it yet, pushed or in a poll's answer:
        // should this session end, it goes on to the account unless another
        // session of the account still holds it.
        bool unseen = true;
    };
    struct Session {
        std::string line;
        std::string vid;
        std::string account;
        uint32_t uid = 0;
        int conn = -1;  // -1 while the line is down
        uint64_t detached_at = 0;
        uint32_t next_ver = 0;
        std::deque<Mail> mailbox;  // mail no poll cleared yet; keep and drop_oldest count its bytes
        size_t mailbox_bytes = 0;  // the message_cost of what mailbox holds
        std::set<std::string> channels;  // channel keys

        void keep(Mail mail) {
            mailbox_bytes += message_cost(mail.message);
            mailbox.push_back(std::move(mail));
        }
        void drop_oldest() {
            mailbox_bytes -= message_cost(mailbox.front().message);
            mailbox.pop_front();
        }
    };
    struct Channel {
        std::string name;
        std::string cid;
        uint32_t msgid = 0;
        std::vector<std::string> members;  // session lines, in joining order
        std::map<std::string, std::string> attrs;
    };
    struct Conn {
        std::string peer;
        std::string line;  // the session logged in on it; "" before
        bool had_login = false;  // a login or re-login was accepted on it
        uint64_t drop_at = 0;  // when the service closes it; 0: never
    };
    using Handler = Json::Value (LineService::*)(Session& s, const std::string& method, const Json::Value& req);

    void handle_login(int conn, const std::string& text, uint64_t now_ms);
    void handle_relogin(int conn, const std::string& text, uint64_t now_ms);
    // Schedules the close of a line that the options drop.
    void plan_drop(int conn, const std::string& account, uint64_t now_ms);
    void handle_channel_sub(int conn, const std::string& text);
    void handle_call(int conn, const std::string& text);
    void log(int conn, const std::string& what);

    Json::Value channel_join(Session& s, const std::string& method, const Json::Value& req);
    Json::Value channel_leave(Session& s, const std::string& method, const Json::Value& req);
    Json::Value channel_query_user_isin(Session& s, const std::string& method, const Json::Value& req);
    Json::Value channel_query_num(Session& s, const std::string& method, const Json::Value& req);
    Json::Value channel_set_attr(Session& s, const std::string& method, const Json::Value& req);
    Json::Value channel_del_attr(Session& s, const std::string& method, const Json::Value& req);
    Json::Value channel_clear_attr(Session& s, const std::string& method, const Json::Value& req);
    Json::Value channel_sendmsg(Session& s, const std::string& method, const Json::Value& req);
    Json::Value user_sendmsg(Session& s, const std::string& method, const Json::Value& req);
    Json::Value appmsg_send(Session& s, const std::string& method, const Json::Value& req);
    Json::Value accepted(Session& s, const std::string& method, const Json::Value& req);
    Json::Value no_telephony(Session& s, const std::string& method, const Json::Value& req);
    Json::Value invite_relay(Session& s, const std::string& method, const Json::Value& req);
    Json::Value user_set_attr(Session& s, const std::string& method, const Json::Value& req);
    Json::Value user_get_attr(Session& s, const std::string& method, const Json::Value& req);
    Json::Value user_get_attr_all(Session& s, const std::string& method, const Json::Value& req);
    Json::Value user_query_user_status(Session& s, const std::string& method, const Json::Value& req);
    Json::Value user_query_user_status2(Session& s, const std::string& method, const Json::Value& req);
    Json::Value user_ext_call(Session& s, const std::string& method, const Json::Value& req);
    Json::Value user_logout(Session& s, const std::string& method, const Json::Value& req);
    Json::Value log_put(Session& s, const std::string& method, const Json::Value& req);
    Json::Value user_getmsg(Session& s, const std::string& method, const Json::Value& req);
    Json::Value user_getmsg2(Session& s, const std::string& method, const Json::Value& req);
    Json::Value invoke_echo(Session& s, const std::string& method, const Json::Value& req);

    // The answer to a join of the channel, listing its members and attributes.
    Json::Value join_answer(const Channel& ch);
    // The answer listing all user attributes of an account.
    static Json::Value user_attrs_answer(const std::map<std::string, std::string>& attrs);
    // Whether the answer to a join of the channel by s would fit: a join,
    // and a channel taken up again after a re-login, stay out of one it would not.
    bool may_join(const Session& s, const std::string& key);
    // Joins without an answer: the join itself, and a channel taken up again after a re-login.
    Channel& enter_channel(Session& s, const std::string& name);
    void leave_channel(Session& s, const std::string& key);
    // Ends the session; the mail no line of its account has had, and no other
    // session of the account holds, goes on to the account. The line id is
    // a copy: a caller's may be the session's own, which ends here.
    void end_session(std::string line, const std::string& why);
    // Puts a message in each session of the account; the sessions on line get it pushed.
    bool deliver(const std::string& vid, const std::string& account, const Message& m);
    // As deliver, or into the account's offline store when it has no session;
    // false when the store is full and the message went nowhere.
    bool post(const std::string& vid, const std::string& account, const Message& m);
    // Puts a message in each of these sessions; those on line get it pushed,
    // which makes it seen in every copy of the pushed account.
    void deliver_all(const std::vector<Session*>& to, const Message& m);
    // Puts a message in the session's mailbox; true when it was pushed on its
    // line. Only deliver_all calls it, which makes what was pushed had.
    bool deliver_to(Session& to, const Message& m);
    // The messages went out on a line of the session's account: no copy of
    // them is handed on when a session ends.
    void mark_seen(const Session& by, const std::set<uint64_t>& ids);
    // Pushes a channel event to the members on line, but not to `except`.
    void push_channel(const Channel& ch, const std::string& except, const std::string& text);
    // The push telling the members of a change of the channel's attributes.
    std::string attr_update(const Session& s, const Channel& ch, const std::string& type, const std::string& name,
                            const std::string& value);
    // A message sent now, with an id of its own: channel events, and mail as it is sent.
    Message sent_now(const Sender& from, const std::string& type, const std::string& content);
    // Whether the message fits a poll's answer on its own, in either mode:
    // mail that would not is refused when sent, since no line could carry it.
    bool fits_mail(const Message& m) const;
    static std::string message_text(const Message& m, const std::string& msgid);
    std::vector<Session*> sessions_of(const std::string& vid, const std::string& account);
    Session* session_of(int conn);

    LineConfig m_config;
    LinePorts m_ports;
    bool m_msgid_mode = false;
    std::string m_epoch;  // makes line ids of different runs differ
    uint64_t m_next_line = 0;
    uint64_t m_next_msgid = 0;
    uint64_t m_next_message = 0;
    uint64_t m_next_cid = 0;
    uint32_t m_next_uid = 1000;
    std::map<int, Conn> m_conns;
    std::map<std::string, Session> m_sessions;  // by line id
    std::map<std::string, Channel> m_channels;  // by application id + "\n" + name
    std::map<std::string, uint32_t> m_uids;     // by application id + "\n" + account
    std::map<std::string, std::map<std::string, std::string>> m_user_attrs;
    // Messages for accounts without a session, handed to their next session.
    OfflineStore m_offline;
    std::map<std::string, Handler> m_handlers;
};

}  // namespace local_service
