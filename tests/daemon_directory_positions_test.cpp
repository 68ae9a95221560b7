// The offsets of a directory's listings: each leads back to one stream
// position, and a directory whose names come and go keeps a bounded number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "daemon/directory_position_tables.hpp"
#include "daemon/directory_positions.hpp"

namespace quarnix {
namespace {

// A directory's stream: the position after each of its entries, in order.
DirectoryPositions::StreamFromStart read_from_start(const std::vector<int64_t>& positions) {
  return [&positions, next = std::size_t{0}]() mutable -> std::optional<int64_t> {
    if (next == positions.size()) return std::nullopt;
    return positions[next++];
  };
}

const std::vector<int64_t> no_entries;

// Positions of which every other one folds into 32 bits as its neighbour
// does, and some fold to 0, which stands for the start.
std::vector<int64_t> positions_folding_alike(int64_t count) {
  std::vector<int64_t> stream;
  for (int64_t i = 1; i <= count; ++i)
    stream.push_back(i % 2 == 1 ? i + 1 : (i << 32) | i);
  return stream;
}

// A listing of the whole stream in replies of 100 entries, as the daemon
// lists: the offsets it hands out, in order.
std::vector<uint32_t> list_from_start(DirectoryPositions& positions,
                                      const std::vector<int64_t>& stream) {
  std::vector<uint32_t> offsets;
  for (const int64_t position : stream) {
    offsets.push_back(positions.hand_out(position));
    if (offsets.size() % 100 == 0) positions.note_listing_from_start(offsets.size());
  }
  positions.note_listing_from_start(offsets.size());
  return offsets;
}

// The first listing of a large directory: every offset it hands out is found
// again while it goes on, and handed out again for its entry; an offset never
// handed out leads nowhere.
TEST(DirectoryPositions, AListingUnderWayKeepsEveryOffset) {
  const std::vector<int64_t> stream = positions_folding_alike(5000);
  DirectoryPositions positions;
  const std::vector<uint32_t> offsets = list_from_start(positions, stream);
  for (std::size_t entry = 0; entry < stream.size(); ++entry)
    ASSERT_EQ(positions.find(offsets[entry], read_from_start(no_entries)), stream[entry]) << entry;
  EXPECT_EQ(list_from_start(positions, stream), offsets);
  const uint32_t unused = *std::max_element(offsets.begin(), offsets.end()) + 1;
  EXPECT_FALSE(positions.find(unused, read_from_start(no_entries)).has_value());
}

// Names made and removed between listings take ever new positions: the table
// stays bounded, and an offset whose entry is gone is still known after many
// others were handed out.
TEST(DirectoryPositions, NamesComingAndGoingForHoursKeepItBounded) {
  const std::vector<int64_t> stable = positions_folding_alike(3000);
  DirectoryPositions positions;
  const std::vector<uint32_t> offsets = list_from_start(positions, stable);
  const int64_t gone = int64_t{1} << 19;
  const uint32_t gone_offset = positions.hand_out(gone);
  int64_t next_new = int64_t{1} << 20;
  for (int listing = 0; listing < 300; ++listing) {
    ASSERT_EQ(list_from_start(positions, stable), offsets);
    for (int i = 0; i < 1000; ++i)
      positions.hand_out(next_new++);
    ASSERT_LE(positions.remembered(), 2 * DirectoryPositions::least_generation_size);
    if (listing == 20) {
      EXPECT_EQ(positions.find(gone_offset, read_from_start(stable)), gone);
    }
  }
  for (std::size_t entry = 0; entry < stable.size(); ++entry)
    EXPECT_EQ(positions.find(offsets[entry], read_from_start(no_entries)), stable[entry]);
}

// An offset handed out leads back to its entry's position after the table
// forgot it: a table made anew (the kernel forgot the directory, or it was
// made anew with the same positions), or one that gave it up while names
// came and went. Only an offset that no entry has any more starts over.
TEST(DirectoryPositions, OffsetsHandedOutAreFoundAgainFromTheStream) {
  std::vector<int64_t> stream = positions_folding_alike(5000);
  DirectoryPositions made_anew, churned;
  const std::vector<uint32_t> offsets = list_from_start(churned, stream);
  const std::set<uint32_t> distinct(offsets.begin(), offsets.end());
  EXPECT_EQ(distinct.size(), offsets.size()) << "one offset per position";
  EXPECT_EQ(distinct.count(0), 0u);
  for (int64_t i = 0; i < 100000; ++i)
    churned.hand_out((int64_t{1} << 40) + i * 977);
  ASSERT_LT(churned.remembered(), 50000u);
  for (DirectoryPositions* positions : {&made_anew, &churned})
    for (std::size_t i = stream.size(); i-- > 0;)
      ASSERT_EQ(positions->find(offsets[i], read_from_start(stream)), stream[i]) << i;
  stream.pop_back();
  EXPECT_FALSE(DirectoryPositions().find(offsets.back(), read_from_start(stream)).has_value());
}

// A table made anew for a directory larger than a generation: one scan from
// the start finds the last offset, and every offset it passed is known after it.
TEST(DirectoryPositions, AScanFromTheStartKeepsTheOffsetsItPasses) {
  const std::vector<int64_t> stream =
      positions_folding_alike(5 * DirectoryPositions::least_generation_size / 2);
  DirectoryPositions listed, made_anew;
  const std::vector<uint32_t> offsets = list_from_start(listed, stream);
  ASSERT_EQ(made_anew.find(offsets.back(), read_from_start(stream)), stream.back());
  for (std::size_t i = 0; i < stream.size(); ++i)
    ASSERT_EQ(made_anew.find(offsets[i], read_from_start(no_entries)), stream[i]) << i;
}

// The table of a directory the kernel forgot still knows the offsets of
// entries gone since, and of those that shared a folded offset with one; the
// tables of forgotten directories are given up, the longest forgotten
// first, past their budget.
TEST(DirectoryPositionTables, ForgottenDirectoriesKeepTheirOffsetsWithinABudget) {
  const std::vector<int64_t> stream = positions_folding_alike(3000);
  std::vector<int64_t> remaining;
  for (std::size_t i = 0; i < stream.size(); ++i)
    if (i % 7 != 0) remaining.push_back(stream[i]);
  // Room for nine tables and a half.
  const std::size_t budget = stream.size() * 19 / 2;
  DirectoryPositionTables tables(budget);
  std::vector<uint32_t> offsets;
  for (uint64_t ino = 1; ino <= 12; ++ino) {
    offsets = list_from_start(*tables.of(ino), stream);
    tables.forget(ino);
    ASSERT_LE(tables.forgotten_weight(), budget);
  }
  for (uint64_t ino = 12; ino >= 4; --ino) {
    const std::shared_ptr<DirectoryPositions> positions = tables.of(ino);
    for (std::size_t i = 0; i < stream.size(); ++i)
      ASSERT_EQ(positions->find(offsets[i], read_from_start(remaining)), stream[i]) << ino;
  }
  for (uint64_t ino = 1; ino <= 3; ++ino)
    EXPECT_EQ(tables.of(ino)->remembered(), 0u) << ino;
}

}  // namespace
}  // namespace quarnix
