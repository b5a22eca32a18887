// The line service's mail: instant messages, invitations and application
// messages kept in the mailboxes of their account's sessions, pushed to the
// sessions on line, handed out by polls, and handed on as sessions end.

#include <algorithm>
#include <chrono>
#include <limits>

#include "line_service.h"
#include "line_service_parts.h"

namespace local_service {

namespace {

// What one session keeps of the mail to its account until a poll clears it;
// past either bound the oldest goes.
constexpr size_t kMailboxLimit = 1000;
constexpr size_t kMailboxBytes = 32u << 20;
// All mail kept, in mailboxes and for absent accounts, each message once.
constexpr size_t kMailInAll = 512u << 20;
// What the pushes of one message may write; the sessions past it have it at their next poll.
constexpr size_t kPushesPerText = 64u << 20;
// A poll's own "max" cannot raise its count above this.
constexpr uint32_t kMaxPoll = 100;

// Seconds since the system clock's epoch, stamped on each message as its sent time.
uint64_t wall_seconds() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

// What a poll's answer may still carry: it stops before a message that would
// make it too long for a frame, and the rest waits for the next poll, so
// that no answer fails and no message counts as had without going out.
struct PollRoom {
    // The head room is taken twice: once for the frame's head, and once for the answer's own
    // members around the list.
    size_t left = kMaxText - 2 * kAnswerHeadRoom;  // the answer's other members, too
    // A comma is counted for every entry, including the first, which errs toward less. A refused
    // entry leaves the room unchanged.
    bool take(const Json::Value& entry) {
        size_t size = to_json(entry).size() + 1;  // and its comma
        if (size > left) return false;
        left -= size;
        return true;
    }
};

// How many messages a poll asks for, at most kMaxPoll.
uint32_t poll_max(const Json::Value& req) {
    // The default is 30 when "max" is absent or not unsigned, so a max of 500 gives 100.
    return std::min(req["max"].isUInt() ? req["max"].asUInt() : 30u, kMaxPoll);
}

}  // namespace

Message LineService::sent_now(const Sender& from, const std::string& type, const std::string& content) {
    return {++m_next_message, from, type, content, wall_seconds()};
}

// Measures the longest form this message could take in a poll: the largest ver and the longest
// msgid. If that fits one poll answer on its own, any single poll can carry it.
bool LineService::fits_mail(const Message& m) const {
    Json::Value entry(Json::arrayValue);
    entry.append(std::numeric_limits<uint32_t>::max());
    entry.append(message_text(m, "m" + m_epoch + "." + std::to_string(std::numeric_limits<uint64_t>::max())));
    return PollRoom().take(entry);
}

// The content comes last, so it may hold blanks while the fields before it may not. An empty msgid
// gives the plain "msg" form; otherwise the "msg-v3" form carries the msgid and a 0 before the
// content.
std::string LineService::message_text(const Message& m, const std::string& msgid) {
    std::string common =
        m.from.account + " " + std::to_string(m.from.uid) + " " + std::to_string(m.sent_s) + " " + m.type;
    if (msgid.empty()) return "msg " + common + " " + m.content;
    return "msg-v3 " + msgid + " " + common + " 0 " + m.content;
}

// Every kept message adds its cost to one shared total. The deleter subtracts it when the last
// reference goes, and holds its own share of the counter for that.
MessageRef LineService::keep_message(Message m) {
    const size_t cost = message_cost(m);
    // Past the bound, callers get a null reference and answer "mailbox full".
    if (*m_mail_bytes + cost > kMailInAll) {
        m_ports.log("mail refused: " + std::to_string(*m_mail_bytes) + " bytes of mail kept, " +
                    std::to_string(kMailInAll) + " at most");
        return nullptr;
    }
    *m_mail_bytes += cost;
    std::shared_ptr<size_t> kept = m_mail_bytes;
    return MessageRef(new Message(std::move(m)), [kept, cost](const Message* gone) {
        *kept -= cost;
        delete gone;
    });
}

// True only when the account has at least one session.
bool LineService::deliver(const std::string& vid, const std::string& account, const MessageRef& m) {
    const std::vector<Session*>& to = sessions_of(vid, account);
    deliver_all(to, m);
    return !to.empty();
}

// The offline store is tried only when no session took the message. post fails only if that store
// refuses too.
bool LineService::post(const std::string& vid, const std::string& account, const MessageRef& m) {
    return deliver(vid, account, m) || m_offline.put(key_of(vid, account), m);
}

// Every session keeps the mail, but pushes stop once their written bytes reach the bound. With 1
// MiB pushes to 100 connected sessions, 64 are pushed and the other 36 are logged to wait for a
// poll.
void LineService::deliver_all(const std::vector<Session*>& to, const MessageRef& m) {
    size_t pushed = 0;
    size_t left = 0;
    for (Session* s : to) {
        const bool push = pushed < kPushesPerText;
        if (!push && s->conn >= 0) ++left;
        pushed += deliver_to(*s, m, push);
    }
    if (left > 0)
        m_ports.log("message " + std::to_string(m->id) + " not pushed to " + std::to_string(left) +
                    " sessions past " + std::to_string(kPushesPerText) + " bytes: their next poll has it");
}

// Each session numbers its mail with its own ver. A msgid is made only in msgid mode.
size_t LineService::deliver_to(Session& to, const MessageRef& m, bool push) {
    Mail mail;
    mail.ver = ++to.next_ver;
    if (m_msgid_mode) mail.msgid = "m" + m_epoch + "." + std::to_string(++m_next_msgid);
    mail.message = m;
    // The oldest mail goes until the mailbox has under 1000 entries and room for this cost. A
    // mailbox emptied this way still takes a message larger than the byte bound.
    while (!to.mailbox.empty() &&
           (to.mailbox.size() >= kMailboxLimit || to.mailbox_bytes + message_cost(*m) > kMailboxBytes)) {
        m_ports.log("session " + to.line + " mailbox full: oldest message dropped");
        drop_oldest(to);
    }
    keep(to, std::move(mail));
    // With no push, the mail waits in the mailbox and 0 bytes count as written.
    if (!push || to.conn < 0 || !m_ports.can_send(to.conn)) return 0;
    const Mail& kept = to.mailbox.back();
    std::string text;
    if (m_msgid_mode) {
        text = "notify recvmsg_by_msgid " + message_text(*m, kept.msgid);
    } else {
        Json::Value note(Json::arrayValue);
        note.append(kept.ver);
        note.append(message_text(*m, kept.msgid));
        text = "notify recvmsg " + to_json(note);
    }
    // The account has it once the whole frame went out; a push too long
    // for a frame goes out nowhere and leaves the mail unseen.
    const size_t size = text.size();
    // The receipt names the account and the message so that on_written can mark it seen.
    m_ports.send(to.conn, share(std::move(text)), Receipt{to.acc->id, m->id});
    return size;
}

// Several sessions of one account may hold the same message, so the account counts its copies by
// message id.
void LineService::keep(Session& s, Mail mail) {
    s.mailbox_bytes += message_cost(*mail.message);
    ++s.acc->held[mail.message->id].copies;
    s.mailbox.push_back(std::move(mail));
}

void LineService::drop_oldest(Session& s) {
    s.mailbox_bytes -= message_cost(*s.mailbox.front().message);
    release(*s.acc, s.mailbox.front());
    s.mailbox.pop_front();
}

// The held entry goes only with its last copy. It returns whether that message was still unseen,
// and false when it is not held at all.
bool LineService::release(Account& acc, const Mail& mail) {
    auto it = acc.held.find(mail.message->id);
    if (it == acc.held.end() || --it->second.copies > 0) return false;
    const bool unseen = it->second.unseen;
    acc.held.erase(it);
    return unseen;
}

void LineService::mark_seen(const Session& by, const std::set<uint64_t>& ids) {
    for (uint64_t id : ids) by.acc->seen(id);
}

// The account is looked up by id because it may be gone by the time the frame is written.
void LineService::on_written(const Receipt& receipt) {
    auto acc = m_account_ids.find(receipt.account);
    if (acc != m_account_ids.end()) acc->second->seen(receipt.message);
}

Json::Value LineService::user_sendmsg(Session& s, const std::string&, const Json::Value& req) {
    std::string peer = text_member(req, "peer");
    std::string type = text_member(req, "t");
    // A type that is empty or has a blank would shift the text's fields, so it becomes "instant".
    if (!usable_word(type)) type = "instant";
    Message m = sent_now({s.account, s.uid}, type, text_member(req, "content"));
    if (!fits_mail(m)) return failed("message too long");
    MessageRef kept = keep_message(std::move(m));
    if (!kept || !post(s.vid, peer, kept)) return failed("mailbox full");
    Json::Value answer = ok();
    // The "s" prefix marks a sender's id, drawn from the same counter as delivered "m" ids.
    answer["msgid"] = "s" + m_epoch + "." + std::to_string(++m_next_msgid);
    return answer;
}

// Goes to every other session of the same vid, the sender's own other sessions included. With
// none, it still answers ok.
Json::Value LineService::appmsg_send(Session& s, const std::string&, const Json::Value& req) {
    std::vector<Session*> to;
    for (auto& [line, other] : m_sessions)
        if (other.vid == s.vid && line != s.line) to.push_back(&other);
    m_work += m_sessions.size() * kItemWork;
    Message m = sent_now({s.account, s.uid}, "appmsg", text_member(req, "msg"));
    if (!fits_mail(m)) return failed("message too long");
    MessageRef kept = keep_message(std::move(m));
    if (!kept) return failed("mailbox full");
    deliver_all(to, kept);
    return ok();
}

// call_bye reads its peer from destNum and is sent as voip_invite_bye; any other method is sent
// under its own name.
Json::Value LineService::invite_relay(Session& s, const std::string& method, const Json::Value& req) {
    bool bye = method == "call_bye";
    std::string peer = text_member(req, bye ? "destNum" : "peer");
    Json::Value content(Json::objectValue);
    content["channel"] = text_member(req, "channelName");
    content["peer"] = s.account;
    content["extra"] = text_member(req, "extra");
    content["peeruid"] = s.uid;
    Message m = sent_now({s.account, s.uid}, bye ? "voip_invite_bye" : method, to_json(content));
    if (!fits_mail(m)) return failed("message too long");
    const std::vector<Session*>& to = sessions_of(s.vid, peer);
    // An invitation to an absent peer is refused before the message is kept, so it adds nothing to
    // the mail total.
    if (to.empty()) return failed("peer is not online");
    MessageRef kept = keep_message(std::move(m));
    if (!kept) return failed("mailbox full");
    deliver_all(to, kept);
    return ok();
}

Json::Value LineService::user_getmsg(Session& s, const std::string&, const Json::Value& req) {
    uint32_t ver_clear = uint_member(req, "ver_clear");
    uint32_t max = poll_max(req);
    while (!s.mailbox.empty() && s.mailbox.front().ver <= ver_clear) drop_oldest(s);
    Json::Value answer = ok();
    answer["ver_clear"] = ver_clear;
    answer["msgs"] = Json::Value(Json::arrayValue);
    PollRoom room;
    std::set<uint64_t> returned;
    for (const Mail& m : s.mailbox) {
        if (answer["msgs"].size() >= max) break;
        Json::Value entry(Json::arrayValue);
        entry.append(m.ver);
        entry.append(message_text(*m.message, m.msgid));
        // A message that would overflow the answer stops the list; it and all later ones wait for
        // the next poll.
        if (!room.take(entry)) break;
        answer["msgs"].append(entry);
        returned.insert(m.message->id);
    }
    // Only the messages actually returned count as seen.
    mark_seen(s, returned);
    return answer;
}

// Clears by msgid anywhere in the mailbox by rebuilding it, and the byte count is summed again
// from what stays.
Json::Value LineService::user_getmsg2(Session& s, const std::string&, const Json::Value& req) {
    std::set<std::string> cleared;
    const Json::Value& list = req["clear_msgs"];
    if (list.isArray()) {
        for (const auto& id : list)
            if (id.isString()) cleared.insert(id.asString());
    }
    std::deque<Mail> all;
    all.swap(s.mailbox);
    s.mailbox_bytes = 0;
    m_work += all.size() * kItemWork;
    for (Mail& m : all) {
        if (cleared.count(m.msgid)) {
            release(*s.acc, m);
            continue;
        }
        s.mailbox_bytes += message_cost(*m.message);
        s.mailbox.push_back(std::move(m));
    }
    uint32_t max = poll_max(req);
    Json::Value answer = ok();
    answer["msgs"] = Json::Value(Json::arrayValue);
    PollRoom room;
    std::set<uint64_t> returned;
    for (const Mail& m : s.mailbox) {
        if (answer["msgs"].size() >= max) break;
        // Entries here are bare message texts, with no ver beside them.
        Json::Value entry(message_text(*m.message, m.msgid));
        if (!room.take(entry)) break;
        answer["msgs"].append(entry);
        returned.insert(m.message->id);
    }
    mark_seen(s, returned);
    return answer;
}

}  // namespace local_service
