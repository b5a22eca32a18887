#pragma once

// What the files of the line service share: the shapes of answers, keys and
// the sizes that judge whether an answer fits a frame.

#include <json/json.h>

#include <cstddef>
#include <string>

#include "wire.h"

namespace local_service {

// What an answer leaves of the longest text for its head: "call_ret", the
// method and the call id.
constexpr size_t kAnswerHeadRoom = 256;
// What looking at one kept item (a session, a message, a member) counts as
// in a turn, in bytes.
constexpr size_t kItemWork = 32;

// What keeping a record takes beside its names, counted with them against
// the bound on what the service keeps: measured as resident memory per
// million records (plain build, short names), its map or set node, string
// headers and the allocator's share, rounded up.
constexpr size_t kChannelKept = 224;     // a channel: node, key, record and member list (208 measured)
constexpr size_t kMembershipKept = 192;  // the session's set node, the member slot and its line id (160 + 32)
constexpr size_t kAttrKept = 128;        // an attribute's node with its name and value (113 measured)
constexpr size_t kAccountKept = 96;      // an account kept for its uid (82 measured)
constexpr size_t kAttrMapKept = 128;     // the attribute map of an account that set one
constexpr size_t kSessionKept = 2560;    // a session with its account and connection (2370 measured)

// What a kept string of this size takes on the heap: a short one is held in
// its header, a longer one in a block of its own.
inline size_t string_room(size_t size) { return size < 16 ? 0 : (size + 1 + 8 + 15) / 16 * 16; }

// Fields of message texts are blank-separated, so a blank would shift them.
inline bool usable_word(const std::string& s) { return !s.empty() && s.find(' ') == std::string::npos; }

// An account with its uid as a join answer lists it.
inline Json::Value member_entry(const std::string& account, uint32_t uid) {
    Json::Value entry(Json::arrayValue);
    entry.append(account);
    entry.append(uid);
    return entry;
}

// The entries of a JSON array or object that take `bytes`, each counted
// with its comma, add this to the empty one.
inline size_t listed(size_t bytes) { return bytes > 0 ? bytes - 1 : 0; }

inline std::string key_of(const std::string& vid, const std::string& name) { return vid + "\n" + name; }

inline Json::Value ok() {
    Json::Value v(Json::objectValue);
    v["result"] = "ok";
    return v;
}

inline Json::Value failed(const std::string& reason) {
    Json::Value v(Json::objectValue);
    v["result"] = "failed";
    v["reason"] = reason;
    return v;
}

inline Json::Value unknown(const std::string& reason) {
    Json::Value v(Json::objectValue);
    v["result"] = "unknown";
    v["reason"] = reason;
    return v;
}

// Whether an answer of this size fits a frame with its head.
inline bool fits_answer(size_t answer_size) { return answer_size + kAnswerHeadRoom <= kMaxText; }

// The length of text as a JSON string, its quotes included.
inline size_t quoted_size(const std::string& text) { return to_json(Json::Value(text)).size(); }

}  // namespace local_service
