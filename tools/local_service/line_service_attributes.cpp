// Attributes kept by the line service, of channels and of accounts, with what
// each takes in the answer listing them all, so that a change is judged
// without writing that answer out.

#include "line_service.h"
#include "line_service_parts.h"

namespace local_service {

std::string LineService::set_attr(Attrs& attrs, size_t answer_base, const std::string& name, std::string value,
                                  size_t bytes, const std::string& too_long) {
    auto it = attrs.values.find(name);
    const size_t before = it == attrs.values.end() ? 0 : it->second.bytes;
    if (!fits_answer(answer_base + listed(attrs.bytes - before + bytes))) return too_long;
    // Its entry's bytes hold its name and value, as the answer lists them.
    const size_t had = it == attrs.values.end() ? 0 : before + kAttrKept;
    const size_t room = bytes + kAttrKept;
    if (room > had && !take_room(room - had)) return "service full";
    if (room < had) give_room(had - room);
    attrs.bytes = attrs.bytes - before + bytes;
    attrs.values[name] = Attr{std::move(value), bytes};
    return "";
}

void LineService::erase_attr(Attrs& attrs, std::map<std::string, Attr>::iterator it) {
    give_room(it->second.bytes + kAttrKept);
    attrs.bytes -= it->second.bytes;
    attrs.values.erase(it);
}

size_t LineService::attrs_room(const Attrs& attrs) { return attrs.bytes + attrs.values.size() * kAttrKept; }

Json::Value LineService::user_attrs_answer(const Attrs& attrs) {
    Json::Value all(Json::objectValue);
    for (const auto& [name, attr] : attrs.values) all[name] = attr.value;
    Json::Value answer = ok();
    answer["json"] = to_json(all);
    return answer;
}

Json::Value LineService::user_set_attr(Session& s, const std::string&, const Json::Value& req) {
    const std::string key = key_of(s.vid, s.account);
    auto it = m_user_attrs.find(key);
    if (it == m_user_attrs.end()) {
        if (!take_room(kAttrMapKept + string_room(key.size()))) return failed("service full");
        it = m_user_attrs.emplace(key, Attrs()).first;
    }
    std::string name = text_member(req, "name");
    std::string value = text_member(req, "value");
    // The answer listing them all carries them as one JSON text in a JSON
    // string: each entry is written twice over.
    size_t bytes = quoted_size(to_json(Json::Value(name)) + ":" + to_json(Json::Value(value))) - 2 + 1;
    static const size_t kNoAttrs = to_json(user_attrs_answer(Attrs())).size();
    std::string refusal = set_attr(it->second, kNoAttrs, name, std::move(value), bytes, "user attributes too long");
    // A refused first attribute keeps nothing of the account.
    if (it->second.values.empty()) {
        give_room(kAttrMapKept + string_room(key.size()));
        m_user_attrs.erase(it);
    }
    return refusal.empty() ? ok() : failed(refusal);
}

Json::Value LineService::user_get_attr(Session& s, const std::string&, const Json::Value& req) {
    Json::Value answer = ok();
    answer["value"] = "";
    // A read of an account that never set one keeps nothing of it.
    auto attrs = m_user_attrs.find(key_of(s.vid, text_member(req, "account")));
    if (attrs == m_user_attrs.end()) return answer;
    auto it = attrs->second.values.find(text_member(req, "name"));
    if (it != attrs->second.values.end()) answer["value"] = it->second.value;
    return answer;
}

Json::Value LineService::user_get_attr_all(Session& s, const std::string&, const Json::Value& req) {
    auto attrs = m_user_attrs.find(key_of(s.vid, text_member(req, "account")));
    return user_attrs_answer(attrs == m_user_attrs.end() ? Attrs() : attrs->second);
}

}  // namespace local_service
