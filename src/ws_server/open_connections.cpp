/*
 * Keeps a mutex-guarded map from ids to close callbacks, so that the connections registered in it
 * can be closed together and each can drop out again by its id.
 */
#include "ws_server/open_connections.hpp"

#include <vector>

#include "core/log.hpp"
#include "ws_server/state.hpp"

namespace nusk_ws_server {

uint64_t OpenConnections::add(std::function<void()> close) {
  std::lock_guard l(m_);
  const uint64_t id = next_id_++;
  entries_.emplace(id, std::move(close));
  return id;
}

void OpenConnections::remove(uint64_t id) {
  std::function<void()> dropped;  // released outside the lock
  std::lock_guard l(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  dropped = std::move(it->second);
  entries_.erase(it);
}

size_t OpenConnections::close_unchecked() {
  // Copied so the callbacks run without m_ held: one that led to remove() on this thread would
  // otherwise lock the mutex twice. Entries stay until remove().
  std::vector<std::function<void()>> closing;
  {
    std::lock_guard l(m_);
    for (auto& [id, close] : entries_) closing.push_back(close);
  }
  if (closing.empty()) return 0;
  nusk_core::logf(nusk_core::LogLevel::Info, kHandlersLogTarget,
                  "[AUTH] Access control on: closing {} connection(s) admitted without a check", closing.size());
  for (auto& close : closing) close();
  return closing.size();
}

}  // namespace nusk_ws_server
