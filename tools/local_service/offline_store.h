#pragma once

// The messages waiting for accounts without a session, until their next
// login. Mail to absent accounts must not take the service's memory, so the
// store is bounded per account, in messages and in bytes, and over all
// accounts in bytes; past a bound it takes nothing more.

#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include "message.h"

namespace local_service {

constexpr size_t kOfflineMessages = 1000;          // per account
constexpr size_t kOfflineAccountBytes = 32u << 20;  // per account
constexpr size_t kOfflineBytes = 128u << 20;        // all accounts together

class OfflineStore {
public:
    // Keeps m for the account; false, keeping nothing, when that would pass a bound.
    bool put(const std::string& account_key, const MessageRef& m);
    // Takes out what waits for the account, oldest first.
    std::deque<MessageRef> take(const std::string& account_key);

private:
    struct Box {
        std::deque<MessageRef> messages;
        size_t bytes = 0;  // its messages and its account's key
    };

    std::map<std::string, Box> m_boxes;
    size_t m_bytes = 0;
};

}  // namespace local_service
