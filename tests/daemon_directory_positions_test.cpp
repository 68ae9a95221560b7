// The offsets of a directory's listings: each leads back to one stream
// position, and a directory whose names come and go keeps a bounded number.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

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

TEST(DirectoryPositions, OffsetsThatFoldAlikeStayApart) {
  struct Case {
    int64_t position;
    uint32_t offset;
  };
  DirectoryPositions positions;
  // 1 << 32 | 7 and 2 << 32 | 4 fold to 6 as 6 does; 1 << 32 | 1 folds to 0,
  // which stands for the start, and so takes its high half.
  const Case cases[] = {{6, 6}, {(int64_t{1} << 32) | 7, 7}, {(int64_t{2} << 32) | 4, 8},
                        {8, 9}, {(int64_t{1} << 32) | 1, 1}, {1, 2},
                        {6, 6}};
  for (const Case& c : cases)
    EXPECT_EQ(positions.hand_out(c.position), c.offset) << c.position;
  for (const Case& c : cases)
    EXPECT_EQ(positions.find(c.offset, read_from_start(no_entries)), c.position) << c.offset;
  EXPECT_FALSE(positions.find(10, read_from_start(no_entries)).has_value());
}

// The first listing of a large directory, in replies of 100 entries: every
// offset it hands out is found again while it goes on.
TEST(DirectoryPositions, AListingUnderWayKeepsEveryOffset) {
  constexpr int64_t entries = 5000;
  DirectoryPositions positions;
  for (int64_t position = 1; position <= entries; ++position) {
    ASSERT_EQ(positions.hand_out(position), position);
    if (position % 100 == 0) positions.note_listing_from_start(static_cast<std::size_t>(position));
  }
  for (int64_t position = 1; position <= entries; ++position)
    ASSERT_EQ(positions.find(static_cast<uint32_t>(position), read_from_start(no_entries)),
              position);
}

TEST(DirectoryPositions, NamesComingAndGoingForHoursKeepItBounded) {
  constexpr int64_t stable = 3000;
  DirectoryPositions positions;
  int64_t next_new = stable + 1;
  for (int listing = 0; listing < 300; ++listing) {
    for (int64_t position = 1; position <= stable; ++position)
      ASSERT_EQ(positions.hand_out(position), position);
    positions.note_listing_from_start(stable);
    // Names made and removed between two listings take ever new positions.
    for (int i = 0; i < 1000; ++i)
      positions.hand_out(next_new++);
    ASSERT_LE(positions.remembered(), 4 * stable);
  }
  for (int64_t position = 1; position <= stable; ++position)
    EXPECT_EQ(positions.find(static_cast<uint32_t>(position), read_from_start(no_entries)),
              position);
}

// An offset handed out leads back to its entry's position after the table
// forgot it: a table made anew (the kernel forgot the directory, or it was
// made anew with the same positions), or one that gave it up while names
// came and went. Only an offset that no entry has any more starts over.
TEST(DirectoryPositions, OffsetsHandedOutAreFoundAgainFromTheStream) {
  std::vector<int64_t> stream;  // every other position folds as its neighbour
  for (int64_t i = 1; i <= 5000; ++i)
    stream.push_back(i % 2 == 1 ? i + 1 : (i << 32) | i);
  DirectoryPositions made_anew, churned;
  std::vector<uint32_t> offsets;
  for (const int64_t position : stream)
    offsets.push_back(churned.hand_out(position));
  const std::set<uint32_t> distinct(offsets.begin(), offsets.end());
  EXPECT_EQ(distinct.size(), offsets.size()) << "one offset per position";
  EXPECT_EQ(distinct.count(0), 0u);
  churned.note_listing_from_start(stream.size());
  for (int64_t i = 0; i < 100000; ++i)
    churned.hand_out((int64_t{1} << 40) + i * 977);
  ASSERT_LT(churned.remembered(), 50000u);
  for (DirectoryPositions* positions : {&made_anew, &churned})
    for (std::size_t i = stream.size(); i-- > 0;)
      ASSERT_EQ(positions->find(offsets[i], read_from_start(stream)), stream[i]) << i;
  stream.pop_back();
  EXPECT_FALSE(DirectoryPositions().find(offsets.back(), read_from_start(stream)).has_value());
}

}  // namespace
}  // namespace quarnix
