#pragma once

// An instant message, invitation or channel event as it was sent: what every
// copy of it carries, wherever it waits.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace local_service {

struct Sender {
    std::string account;
    uint32_t uid = 0;
};

struct Message {
    uint64_t id = 0;  // the same in every copy, in every session it reaches
    Sender from;
    std::string type;
    std::string content;
    uint64_t sent_s = 0;  // wall-clock seconds, as the message text carries them
};

// A kept message: one copy, shared by every mailbox it waits in.
using MessageRef = std::shared_ptr<const Message>;

// What a kept message costs: its texts and a share for the containers.
inline size_t message_cost(const Message& m) {
    return m.from.account.size() + m.type.size() + m.content.size() + 128;
}

}  // namespace local_service
