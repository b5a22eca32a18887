#pragma once

// The line server's behaviour, apart from sockets and frames: sessions,
// channels with members and attributes, user attributes, message delivery by
// push and by polling, invitation relay and the answers to every call. The
// transport hands in the texts of each connection and carries out what the
// service asks through LinePorts. Sessions and calls are in line_service.cpp,
// channels, attributes and mail in line_service_<concern>.cpp.

#include <json/json.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "message.h"
#include "offline_store.h"

namespace local_service {

// Names a push of mail to an account: once its whole frame went out on the
// line, the account has the message. Account 0 names nothing.
struct Receipt {
    uint64_t account = 0;
    uint64_t message = 0;
};

// A text to send. A push to many lines is one object for all of them, so
// that its frame is known to be the same without comparing megabytes.
using SharedText = std::shared_ptr<const std::string>;

struct LinePorts {
    // False, with nothing sent, when the text does not fit one frame. A
    // receipt that names an account comes back through
    // LineService::on_written once the whole frame was handed to the line.
    std::function<bool(int conn, const SharedText& text, Receipt receipt)> send;
    // Whether a text sent now still goes out: false once the connection is
    // being closed, though its close has not been reported yet.
    std::function<bool(int conn)> can_send = [](int) { return true; };
    // Takes back the pushes of mail queued on conn that have not begun to
    // go out; the one going out is finished and reported written. After it,
    // every push on conn is either had or never sent.
    std::function<void(int conn)> settle = [](int) {};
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
    // The whole frame of a push went out: its account has the message.
    void on_written(const Receipt& receipt);
    // Ends the sessions whose line dropped longer than the grace time ago,
    // as many as one turn's work allows; true when some are left for the next.
    bool tick(uint64_t now_ms);

    size_t session_count() const { return m_sessions.size(); }
    // Whether a session logged in on the connection, whether or not it has ended since.
    bool had_login(int conn) const {
        auto it = m_conns.find(conn);
        return it != m_conns.end() && it->second.had_login;
    }
    // What the service has looked through so far, in bytes or a share per
    // item: with what it read and wrote, it measures a turn.
    size_t work() const { return m_work; }

private:
    struct Account;
    struct Mail {
        uint32_t ver = 0;
        std::string msgid;
        MessageRef message;
    };
    struct Session {
        std::string line;
        std::string vid;
        std::string account;
        uint32_t uid = 0;
        Account* acc = nullptr;  // the sessions of its account
        int conn = -1;  // -1 while the line is down
        uint64_t detached_at = 0;
        uint32_t next_ver = 0;
        std::deque<Mail> mailbox;  // mail no poll cleared yet
        size_t mailbox_bytes = 0;  // the message_cost of what mailbox holds
        std::set<std::string> channels;  // channel keys
        size_t entry_bytes = 0;  // its entry in a join answer's member list, with its comma
    };
    struct Account {
        uint64_t id = 0;
        std::vector<Session*> sessions;
        // The messages its sessions hold: how many copies, and whether no
        // line of the account has had the message yet, pushed or in a poll's
        // answer. A message whose last copy goes with an ending session goes
        // on to the account while it is unseen.
        struct Held {
            size_t copies = 0;
            bool unseen = true;
        };
        std::unordered_map<uint64_t, Held> held;

        // A line of the account had the message.
        void seen(uint64_t message) {
            auto it = held.find(message);
            if (it != held.end()) it->second.unseen = false;
        }
    };
    // An attribute's value, and what its entry takes in the answer listing them.
    struct Attr {
        std::string value;
        size_t bytes = 0;
    };
    struct Attrs {
        std::map<std::string, Attr> values;
        size_t bytes = 0;  // the entries' bytes, each with its comma
    };
    struct Channel {
        std::string name;
        std::string cid;
        uint32_t msgid = 0;
        std::vector<std::string> members;  // session lines, in joining order
        size_t members_bytes = 0;          // their entries in the join answer, each with its comma
        Attrs attrs;
    };
    struct Conn {
        std::string peer;
        std::string line;  // the session logged in on it; "" before
        bool had_login = false;  // a login or re-login was accepted on it
        uint64_t drop_at = 0;  // when the service closes it; 0: never
    };
    using Handler = Json::Value (LineService::*)(Session& s, const std::string& method, const Json::Value& req);

    void handle_login(int conn, const std::string& text, uint64_t now_ms);
    // The session for a login the service takes; null, with the reason, when it keeps no more.
    Session* open_session(int conn, const std::string& vid, const std::string& account, uint32_t uid,
                          std::string* refusal);
    void handle_relogin(int conn, const std::string& text, uint64_t now_ms);
    // Schedules the close of a line that the options drop.
    void plan_drop(int conn, const std::string& account, uint64_t now_ms);
    void handle_channel_sub(int conn, const std::string& text);
    void handle_call(int conn, const std::string& text);
    void send(int conn, std::string text) { m_ports.send(conn, share(std::move(text)), Receipt()); }
    static SharedText share(std::string text) { return std::make_shared<const std::string>(std::move(text)); }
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
    static Json::Value user_attrs_answer(const Attrs& attrs);
    // Why s may not enter the channel, "" when it may: its join answer
    // would not fit, or the service keeps no more. A join, and a channel
    // taken up again after a re-login, stay out of it then.
    std::string join_refusal(const Session& s, const std::string& key);
    // Joins without an answer: the join itself, and a channel taken up again after a re-login.
    Channel& enter_channel(Session& s, const std::string& name);
    void leave_channel(Session& s, const std::string& key);
    // Forgets the channel with its attributes.
    void drop_channel(std::map<std::string, Channel>::iterator it);
    // Sets attrs[name] to value, its entry taking `bytes`, unless the answer
    // listing them, whose size without them answer_base gives, would no
    // longer fit (too_long) or the service keeps no more: then the reason,
    // with attrs as they were.
    std::string set_attr(Attrs& attrs, size_t answer_base, const std::string& name, std::string value, size_t bytes,
                         const std::string& too_long);
    void erase_attr(Attrs& attrs, std::map<std::string, Attr>::iterator it);
    // What the attributes keep, counted against the bound on what the service keeps.
    static size_t attrs_room(const Attrs& attrs);
    // Ends the session; the mail no line of its account has had, and no other
    // session of the account holds, goes on to the account. The line id is
    // a copy: a caller's may be the session's own, which ends here.
    void end_session(std::string line, const std::string& why);
    // A message of the sessions' mail, kept once for all of them; null when
    // all mail kept would pass its bound.
    MessageRef keep_message(Message m);
    // Puts a message in each session of the account; the sessions on line get it pushed.
    bool deliver(const std::string& vid, const std::string& account, const MessageRef& m);
    // As deliver, or into the account's offline store when it has no session;
    // false when the store is full and the message went nowhere.
    bool post(const std::string& vid, const std::string& account, const MessageRef& m);
    // Puts a message in each of these sessions and pushes it to those on line,
    // as far as one text's pushes reach; the others have it at their next poll.
    void deliver_all(const std::vector<Session*>& to, const MessageRef& m);
    // Puts a message in the session's mailbox and, when asked and on line,
    // pushes it; the bytes pushed.
    size_t deliver_to(Session& to, const MessageRef& m, bool push);
    // The session's mailbox takes or lets go of a copy of a message.
    void keep(Session& s, Mail mail);
    void drop_oldest(Session& s);
    // Lets go of a copy; true when it was the account's last one of an unseen message.
    bool release(Account& acc, const Mail& mail);
    // The messages went out on a line of the session's account: no copy of
    // them is handed on when a session ends.
    void mark_seen(const Session& by, const std::set<uint64_t>& ids);
    // Pushes a channel event to the members on line, but not to `except`.
    void push_channel(const Channel& ch, const std::string& except, std::string text);
    // The push telling the members of a change of the channel's attributes.
    std::string attr_update(const Session& s, const Channel& ch, const std::string& type, const std::string& name,
                            const std::string& value);
    // A message sent now, with an id of its own: channel events, and mail as it is sent.
    Message sent_now(const Sender& from, const std::string& type, const std::string& content);
    // Whether the message fits a poll's answer on its own, in either mode:
    // mail that would not is refused when sent, since no line could carry it.
    bool fits_mail(const Message& m) const;
    static std::string message_text(const Message& m, const std::string& msgid);
    // The account's sessions, none when it has no session; valid until a session begins or ends.
    const std::vector<Session*>& sessions_of(const std::string& vid, const std::string& account);
    bool online(const std::string& vid, const std::string& account);
    Session* session_of(int conn);
    // Counts bytes the service keeps for the life of a session, a channel or
    // itself: names and attributes with the records that hold them (see
    // kChannelKept and the others). False, counting nothing, past its bound.
    bool take_room(size_t bytes);
    // Whether take_room would count them; a line when not.
    bool has_room(size_t bytes);
    void give_room(size_t bytes) { m_kept -= bytes; }

    LineConfig m_config;
    LinePorts m_ports;
    bool m_msgid_mode = false;
    std::string m_epoch;  // makes line ids of different runs differ
    uint64_t m_next_line = 0;
    uint64_t m_next_msgid = 0;
    uint64_t m_next_message = 0;
    uint64_t m_next_cid = 0;
    uint64_t m_next_account = 0;
    uint32_t m_next_uid = 1000;
    size_t m_work = 0;
    size_t m_kept = 0;  // names and attributes, see take_room
    // The bytes of all mail kept, each message once: shared with the
    // messages, which give theirs back as the last copy goes.
    std::shared_ptr<size_t> m_mail_bytes = std::make_shared<size_t>(0);
    std::map<int, Conn> m_conns;
    std::map<std::string, Session> m_sessions;  // by line id
    std::map<std::string, Account> m_accounts;  // by application id + "\n" + account, while they have sessions
    std::unordered_map<uint64_t, Account*> m_account_ids;
    std::map<std::string, Channel> m_channels;  // by application id + "\n" + name
    std::map<std::string, uint32_t> m_uids;     // by application id + "\n" + account
    std::map<std::string, Attrs> m_user_attrs;
    // Messages for accounts without a session, handed to their next session.
    OfflineStore m_offline;
    std::map<std::string, Handler> m_handlers;
};

}  // namespace local_service
