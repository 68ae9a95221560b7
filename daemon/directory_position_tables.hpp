// The offset tables of the directories listed through the mount, by source
// inode number. A reader may hold an offset for longer than the kernel holds
// the directory (a saved telldir, a file server's cookie), and an offset whose
// entry is gone can only be found in its table. So the table of a directory
// the kernel forgot is kept, until the tables of forgotten directories
// together pass a budget; the longest forgotten are given up first.
//
// A directory made anew under the same inode number takes the old table
// over. That is harmless: each offset still leads to one position, and a
// stream seeks to a position whose entry is gone as it does natively, going
// on at the next entry there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>

#include "daemon/directory_positions.hpp"

namespace quarnix {

class DirectoryPositionTables {
 public:
  // In offsets remembered; an offset weighs about 42 bytes.
  static constexpr std::size_t default_forgotten_budget = std::size_t{1} << 19;

  explicit DirectoryPositionTables(std::size_t forgotten_budget = default_forgotten_budget)
      : forgotten_budget(forgotten_budget) {}

  // The table of a directory being opened, made when it has none.
  std::shared_ptr<DirectoryPositions> of(uint64_t ino);
  // The kernel forgot the inode, and with it its copy of the listing.
  void forget(uint64_t ino);
  // What the kept tables of forgotten directories weigh, in offsets.
  std::size_t forgotten_weight() const { return weight_of_forgotten; }

 private:
  struct Table {
    std::shared_ptr<DirectoryPositions> positions;
    // Set while the directory is forgotten: its place in `forgotten`.
    std::optional<std::list<uint64_t>::iterator> forgotten_at;
    std::size_t weight = 0;
  };

  void give_up_past_budget();

  std::unordered_map<uint64_t, Table> tables;
  // Inode numbers of forgotten directories, the most recently forgotten first.
  std::list<uint64_t> forgotten;
  const std::size_t forgotten_budget;
  std::size_t weight_of_forgotten = 0;
};

}  // namespace quarnix
