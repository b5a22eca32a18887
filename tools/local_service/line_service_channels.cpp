// The line service's channels: members, their attributes and messages, and
// the answer to a join that lists them all.

#include <algorithm>

#include "line_service.h"
#include "line_service_parts.h"

namespace local_service {

namespace {

// Builds the event object that a channel_attr_update message carries as its content. The channel
// is named by its plain name, not by the vid-prefixed key.
Json::Value attr_event(const std::string& channel, const std::string& type, const std::string& name,
                       const std::string& value) {
    Json::Value event(Json::objectValue);
    event["channel"] = channel;
    event["type"] = type;
    event["name"] = name;
    event["value"] = value;
    return event;
}

// What a channel keeps: its record, its key and its name, which the key holds.
size_t channel_room(const std::string& key) { return kChannelKept + 2 * string_room(key.size()); }

// What a session's membership keeps: its records and the channel's key.
size_t membership_room(const std::string& key) { return kMembershipKept + string_room(key.size()); }

// The join answer of the channel with no members and no attributes.
size_t empty_join_answer_size(const std::string& cid, uint32_t msgid) {
    // Builds the same members as join_answer, in the same order, with the list and the object left
    // empty. Its size plus listed() of the member and attribute bytes then gives the full answer's
    // size without building the full answer.
    Json::Value answer = ok();
    answer["cid"] = cid;
    answer["msgid"] = msgid;
    answer["list"] = Json::Value(Json::arrayValue);
    answer["attrs"] = Json::Value(Json::objectValue);
    return to_json(answer).size();
}

}  // namespace

// Members are listed in join order, and a member line with no session left is skipped. Attributes
// follow in the map's order, sorted by name.
Json::Value LineService::join_answer(const Channel& ch) {
    Json::Value answer = ok();
    answer["cid"] = ch.cid;
    answer["msgid"] = ch.msgid;
    answer["list"] = Json::Value(Json::arrayValue);
    for (const auto& line : ch.members) {
        auto m = m_sessions.find(line);
        if (m != m_sessions.end()) answer["list"].append(member_entry(m->second.account, m->second.uid));
    }
    answer["attrs"] = Json::Value(Json::objectValue);
    for (const auto& [name, attr] : ch.attrs.values) answer["attrs"][name] = attr.value;
    return answer;
}

// Decides a join without changing anything. A channel not yet made is measured as a default
// Channel, so only the joining session's own entry is counted for it.
std::string LineService::join_refusal(const Session& s, const std::string& key) {
    auto found = m_channels.find(key);
    const bool member = s.channels.count(key) > 0;
    const Channel none;
    const Channel& ch = found == m_channels.end() ? none : found->second;
    // Its size is kept as members and attributes come and go, since a
    // channel may hold megabytes that a channel_sub must not write out.
    size_t size = empty_join_answer_size(ch.cid, ch.msgid) + listed(ch.members_bytes + (member ? 0 : s.entry_bytes)) +
                  listed(ch.attrs.bytes);
    // For example, a non-member joining a channel whose members take 40 bytes, with its own entry
    // taking 20: the list adds listed(60), which is 59 bytes, since the first entry has no comma.
    if (!fits_answer(size)) return "channel too large to join";
    // Membership room is counted only for a session not yet in the channel, and channel room only
    // for a channel not yet made. has_room only checks; enter_channel takes the room later.
    size_t room = (member ? 0 : membership_room(key)) + (found == m_channels.end() ? channel_room(key) : 0);
    return has_room(room) ? "" : "service full";
}

// The refusal must come first, because enter_channel adds to m_kept without checking. A second
// join by a member gets the answer again and sends no event.
Json::Value LineService::channel_join(Session& s, const std::string&, const Json::Value& req) {
    std::string name = text_member(req, "name");
    std::string refusal = join_refusal(s, key_of(s.vid, name));
    if (!refusal.empty()) return failed(refusal);
    return join_answer(enter_channel(s, name));
}

// try_emplace makes the channel only when the key is missing, so a channel's name and cid are set
// once.
LineService::Channel& LineService::enter_channel(Session& s, const std::string& name) {
    std::string key = key_of(s.vid, name);
    auto [it, fresh] = m_channels.try_emplace(key);
    Channel& ch = it->second;
    // join_refusal found room for the channel and the membership.
    if (fresh) {
        ch.name = name;
        // The counter is incremented before use, so each new channel's cid is one past the last
        // one handed out.
        ch.cid = "c" + std::to_string(++m_next_cid);
        m_kept += channel_room(key);
    }
    // The insert fails for a session already in the channel, which then adds no member slot and no
    // room, and sends no join event.
    if (s.channels.insert(key).second) {
        m_kept += membership_room(key);
        ch.members.push_back(s.line);
        ch.members_bytes += s.entry_bytes;
        Json::Value event(Json::objectValue);
        event["account"] = s.account;
        event["uid"] = s.uid;
        Message m = sent_now({s.account, s.uid}, "channel_user_join", to_json(event));
        // Each other member hears of the join; the joining line is excluded.
        push_channel(ch, s.line, "notify channel " + message_text(m, ""));
    }
    return ch;
}

// The session's own set decides membership. A line not in it gives back nothing and sends nothing,
// even if the channel exists.
void LineService::leave_channel(Session& s, const std::string& key) {
    auto it = m_channels.find(key);
    if (!s.channels.erase(key)) return;
    give_room(membership_room(key));
    // The membership's room is given back even when the channel itself is gone.
    if (it == m_channels.end()) return;
    Channel& ch = it->second;
    // Erase-remove takes out every slot that holds this line.
    ch.members.erase(std::remove(ch.members.begin(), ch.members.end(), s.line), ch.members.end());
    ch.members_bytes -= s.entry_bytes;
    Json::Value event(Json::objectValue);
    event["account"] = s.account;
    event["uid"] = s.uid;
    Message m = sent_now({s.account, s.uid}, "channel_user_leave", to_json(event));
    push_channel(ch, s.line, "notify channel " + message_text(m, ""));
    // An empty channel is forgotten with its attributes, as a fresh one would start.
    if (ch.members.empty()) drop_channel(it);
}

// Gives back both the channel's own room and what its attributes kept.
void LineService::drop_channel(std::map<std::string, Channel>::iterator it) {
    give_room(channel_room(it->first) + attrs_room(it->second.attrs));
    m_channels.erase(it);
}

// Work is counted for every member, including skipped ones. The text is shared once and handed to
// each send. A member without a connection (conn below 0) is skipped, and an empty except skips no
// member.
void LineService::push_channel(const Channel& ch, const std::string& except, std::string text) {
    m_work += ch.members.size() * kItemWork;
    const SharedText shared = share(std::move(text));
    for (const auto& line : ch.members) {
        auto s = m_sessions.find(line);
        if (line != except && s != m_sessions.end() && s->second.conn >= 0)
            m_ports.send(s->second.conn, shared, Receipt());
    }
}

Json::Value LineService::channel_leave(Session& s, const std::string&, const Json::Value& req) {
    leave_channel(s, key_of(s.vid, text_member(req, "name")));
    return ok();
}

// Matches by account, so any session of that account makes isin 1. The scan goes on past a match.
Json::Value LineService::channel_query_user_isin(Session& s, const std::string&, const Json::Value& req) {
    auto it = m_channels.find(key_of(s.vid, text_member(req, "name")));
    std::string account = text_member(req, "account");
    int isin = 0;
    if (it != m_channels.end()) {
        m_work += it->second.members.size() * kItemWork;
        for (const auto& line : it->second.members) {
            auto m = m_sessions.find(line);
            if (m != m_sessions.end() && m->second.account == account) isin = 1;
        }
    }
    Json::Value answer = ok();
    answer["isin"] = isin;
    return answer;
}

// Counts member lines, one per session, so an account joined from two sessions counts twice.
Json::Value LineService::channel_query_num(Session& s, const std::string&, const Json::Value& req) {
    auto it = m_channels.find(key_of(s.vid, text_member(req, "name")));
    Json::Value answer = ok();
    answer["num"] = it == m_channels.end() ? 0 : static_cast<int>(it->second.members.size());
    return answer;
}

// The notify text sent to members whenever an attribute is updated, deleted or cleared.
std::string LineService::attr_update(const Session& s, const Channel& ch, const std::string& type,
                                     const std::string& name, const std::string& value) {
    Message m = sent_now({s.account, s.uid}, "channel_attr_update", to_json(attr_event(ch.name, type, name, value)));
    return "notify channel " + message_text(m, "");
}

// Only a member may set an attribute.
Json::Value LineService::channel_set_attr(Session& s, const std::string&, const Json::Value& req) {
    std::string key = key_of(s.vid, text_member(req, "channel"));
    if (!s.channels.count(key)) return failed("not in channel");
    Channel& ch = m_channels[key];
    std::string name = text_member(req, "name");
    std::string value = text_member(req, "value");
    std::string update = attr_update(s, ch, "update", name, value);
    // The update is pushed to every member, so it must fit a single frame before anything is kept.
    if (update.size() > kMaxText) return failed("channel attributes too long");
    // Every later join answer carries the attributes, and the members get the change.
    size_t without_attrs = empty_join_answer_size(ch.cid, ch.msgid) + listed(ch.members_bytes);
    // The entry is counted as the join answer writes it, with its comma. For name "a" and value
    // "b" that is 3 + 1 + 3 + 1 = 8 bytes, matching "a":"b",.
    size_t bytes = quoted_size(name) + 1 + quoted_size(value) + 1;
    std::string refusal =
        set_attr(ch.attrs, without_attrs, name, std::move(value), bytes, "channel attributes too long");
    if (!refusal.empty()) return failed(refusal);
    push_channel(ch, "", std::move(update));
    return ok();
}

// Deleting a name that is not set answers ok and sends no event.
Json::Value LineService::channel_del_attr(Session& s, const std::string&, const Json::Value& req) {
    std::string key = key_of(s.vid, text_member(req, "channel"));
    if (!s.channels.count(key)) return failed("not in channel");
    Channel& ch = m_channels[key];
    std::string name = text_member(req, "name");
    auto it = ch.attrs.values.find(name);
    if (it == ch.attrs.values.end()) return ok();
    erase_attr(ch.attrs, it);
    push_channel(ch, "", attr_update(s, ch, "del", name, ""));
    return ok();
}

// Gives back the room of every attribute at once. The clear event is sent even when there were no
// attributes.
Json::Value LineService::channel_clear_attr(Session& s, const std::string&, const Json::Value& req) {
    std::string key = key_of(s.vid, text_member(req, "channel"));
    if (!s.channels.count(key)) return failed("not in channel");
    Channel& ch = m_channels[key];
    give_room(attrs_room(ch.attrs));
    ch.attrs = Attrs();
    push_channel(ch, "", attr_update(s, ch, "clear", "", ""));
    return ok();
}

// The next id is computed but stored only after the size check, so a refused message leaves no gap
// in the channel's ids.
Json::Value LineService::channel_sendmsg(Session& s, const std::string&, const Json::Value& req) {
    std::string key = key_of(s.vid, text_member(req, "name"));
    if (!s.channels.count(key)) return failed("not in channel");
    Channel& ch = m_channels[key];
    const uint32_t id = ch.msgid + 1;
    Json::Value content(Json::objectValue);
    content["channel"] = ch.name;
    content["account"] = s.account;
    content["uid"] = s.uid;
    content["msg"] = text_member(req, "msg");
    // The message id is the cid and the number joined by a dot, for example "c3.8".
    std::string text =
        message_text(sent_now({s.account, s.uid}, "channel_msg", to_json(content)), ch.cid + "." + std::to_string(id));
    std::string push = "notify channel2 " + std::to_string(id) + " " + text;
    // A push no member's line could carry is refused before anyone has it.
    if (push.size() > kMaxText) return failed("message too long");
    ch.msgid = id;
    // The sender's own line does not get the push.
    push_channel(ch, s.line, std::move(push));
    return ok();
}

}  // namespace local_service
