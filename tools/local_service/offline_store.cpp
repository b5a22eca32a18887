/*
 * Holds absent accounts' messages in boxes, counting bytes per box and in all; take removes a
 * whole box and gives its bytes back.
 */
#include "offline_store.h"

namespace local_service {

bool OfflineStore::put(const std::string& account_key, const MessageRef& m) {
    auto found = m_boxes.find(account_key);
    bool fresh = found == m_boxes.end();
    // A new box also pays for its account's key.
    size_t added = message_cost(*m) + (fresh ? account_key.size() : 0);
    size_t count = fresh ? 0 : found->second.messages.size();
    size_t bytes = (fresh ? 0 : found->second.bytes) + added;
    // Checked before m_boxes[] so that a refused message leaves no empty box behind.
    if (count >= kOfflineMessages || bytes > kOfflineAccountBytes || m_bytes + added > kOfflineBytes) return false;
    Box& box = m_boxes[account_key];
    box.messages.push_back(m);
    box.bytes = bytes;
    m_bytes += added;
    return true;
}

std::deque<MessageRef> OfflineStore::take(const std::string& account_key) {
    auto found = m_boxes.find(account_key);
    if (found == m_boxes.end()) return {};
    std::deque<MessageRef> messages = std::move(found->second.messages);
    m_bytes -= found->second.bytes;
    m_boxes.erase(found);
    return messages;
}

}  // namespace local_service
