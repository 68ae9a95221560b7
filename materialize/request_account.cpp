/*
 * Keeps three counts under one mutex for each source inode and block: queued, written and
 * forgiven. A request moves from queued to written, or is dropped. answer spends one forgiven or
 * written count, and forgive turns written counts into forgiven ones. An entry is erased once all
 * three counts are zero, so the map holds only keys that still have something outstanding.
 */
#include "materialize/request_account.hpp"

namespace quarnix {

void RequestAccount::queued(uint64_t ino, uint64_t block) {
  std::lock_guard lock(mutex);
  ++requests[{ino, block}].queued;
}

void RequestAccount::written(uint64_t ino, uint64_t block) {
  std::lock_guard lock(mutex);
  Requests& entry = requests[{ino, block}];
  if (entry.queued > 0) --entry.queued;
  ++entry.written;
}

void RequestAccount::dropped(uint64_t ino, uint64_t block) {
  std::lock_guard lock(mutex);
  const auto found = requests.find({ino, block});
  if (found == requests.end() || found->second.queued == 0) return;
  --found->second.queued;
  erase_if_empty(found);
}

bool RequestAccount::answer(uint64_t ino, uint64_t block) {
  std::lock_guard lock(mutex);
  const auto found = requests.find({ino, block});
  if (found == requests.end()) return false;
  Requests& entry = found->second;
  // Answers come in the order of the requests, and forgiven ones were written first.
  if (entry.forgiven > 0)
    --entry.forgiven;
  else if (entry.written > 0)
    --entry.written;
  else
    return false;
  erase_if_empty(found);
  return true;
}

AwaitedAnswers RequestAccount::awaited() const {
  AwaitedAnswers answers;
  std::lock_guard lock(mutex);
  // Map order makes the keys ascending, which the binary search in AwaitedAnswers::contains relies
  // on. Forgiven keys are included because their notifications are still taken as answers.
  for (const auto& [key, counts] : requests)
    if (counts.written + counts.forgiven > 0) answers.keys.push_back(key);
  return answers;
}

bool RequestAccount::owed_between(uint64_t ino, uint64_t first, uint64_t last) const {
  std::lock_guard lock(mutex);
  // Starts at block first of ino and stops at the next inode or past last. Forgiven counts are not
  // owed, so an entry holding only forgiven counts gives false.
  for (auto entry = requests.lower_bound({ino, first});
       entry != requests.end() && entry->first.first == ino && entry->first.second <= last; ++entry)
    if (entry->second.queued + entry->second.written > 0) return true;
  return false;
}

void RequestAccount::forgive(uint64_t ino) {
  std::lock_guard lock(mutex);
  for (auto entry = requests.lower_bound({ino, 0});
       entry != requests.end() && entry->first.first == ino; ++entry) {
    entry->second.forgiven += entry->second.written;
    entry->second.written = 0;
  }
}

void RequestAccount::clear() {
  std::lock_guard lock(mutex);
  requests.clear();
}

void RequestAccount::erase_if_empty(std::map<Key, Requests>::iterator entry) {
  const Requests& counts = entry->second;
  if (counts.queued + counts.written + counts.forgiven == 0) requests.erase(entry);
}

}  // namespace quarnix
