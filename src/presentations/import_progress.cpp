/*
 * Keeps a mutex-guarded map of running imports, where track inserts an entry, its Tracker updates
 * and finally erases it, and get hands pollers a copy.
 */
#include "presentations/import_progress.hpp"

namespace vesperon::presentations {

bool is_valid_import_key(std::string_view key) {
  if (key.empty() || key.size() > MAX_IMPORT_KEY_LENGTH) return false;
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A moved-from or untracked Tracker has a null table and erases nothing; otherwise the table must
// outlive the Tracker.
ImportProgressTable::Tracker::~Tracker() {
  if (!table_) return;
  std::lock_guard guard(table_->mutex_);
  table_->entries_.erase(key_);
}

void ImportProgressTable::Tracker::update(const ImportProgress& progress) const {
  if (!table_) return;
  std::lock_guard guard(table_->mutex_);
  if (auto it = table_->entries_.find(key_); it != table_->entries_.end()) it->second = progress;
}

ImportProgressTable::Tracker ImportProgressTable::track(std::int64_t owner, std::string_view key) {
  if (!is_valid_import_key(key)) return {};
  std::lock_guard guard(mutex_);
  if (entries_.size() >= MAX_TRACKED_IMPORTS) return {};
  auto [it, inserted] = entries_.try_emplace({owner, std::string(key)}, ImportProgress{"saving", 0, 0});
  // A second import with the same key gets an empty Tracker, since a real one would erase the
  // first import's entry when it ends.
  if (!inserted) return {};
  return Tracker(this, it->first);
}

std::optional<ImportProgress> ImportProgressTable::get(std::int64_t owner, std::string_view key) const {
  std::lock_guard guard(mutex_);
  const auto it = entries_.find({owner, std::string(key)});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vesperon::presentations
