/*
 * Gives each directory inode one shared offset table, made on first open. When the kernel forgets
 * the directory, the table is kept in a list ordered most recently forgotten first, and the oldest
 * are erased once their summed weight passes the budget.
 */
#include "daemon/directory_position_tables.hpp"

namespace quarnix {

namespace {

// A table's own bookkeeping (its maps, lock and places in the registry)
// weighs about as much as this many offsets.
constexpr std::size_t table_weight = 10;

}  // namespace

std::shared_ptr<DirectoryPositions> DirectoryPositionTables::of(uint64_t ino) {
  Table& table = tables[ino];
  if (!table.positions) table.positions = std::make_shared<DirectoryPositions>();
  // Opening a forgotten directory again takes its table off the list and out of the weight, so it
  // can no longer be given up.
  if (table.forgotten_at) {
    forgotten.erase(*table.forgotten_at);
    table.forgotten_at.reset();
    weight_of_forgotten -= table.weight;
  }
  return table.positions;
}

void DirectoryPositionTables::forget(uint64_t ino) {
  const auto found = tables.find(ino);
  if (found == tables.end() || found->second.forgotten_at) return;
  Table& table = found->second;
  const std::size_t offsets = table.positions->remembered();
  // A table with no offsets has nothing worth keeping, so it is erased at once instead of being
  // weighed.
  if (offsets == 0) {
    tables.erase(found);
    return;
  }
  // For example, 100 offsets weigh 110.
  table.weight = offsets + table_weight;
  table.forgotten_at = forgotten.insert(forgotten.begin(), ino);
  weight_of_forgotten += table.weight;
  give_up_past_budget();
}

void DirectoryPositionTables::give_up_past_budget() {
  while (weight_of_forgotten > forgotten_budget) {
    const auto oldest = tables.find(forgotten.back());
    weight_of_forgotten -= oldest->second.weight;
    forgotten.pop_back();
    tables.erase(oldest);
  }
}

}  // namespace quarnix
