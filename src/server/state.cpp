#include "server/state.hpp"

#include "server/history.hpp"

namespace lm::server {

void AppState::save() const {
  if (!history || !history_path) return;
  try {
    std::lock_guard lock(history->mutex);
    write_history_file(*history_path, history_json_pretty(history->records));
  } catch (...) {
    // A failed save changes nothing: the list in memory stays authoritative
    // and the next save writes it whole.
  }
}

}  // namespace lm::server
