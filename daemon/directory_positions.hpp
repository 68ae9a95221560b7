// The stream positions behind the offsets handed to the kernel for the
// entries of one directory. The kernel fills its cache of a directory through
// one handle and, once a change has dropped that cache, may go on reading
// through another handle at an offset the first was given: the offsets belong
// to the directory, and every handle of it finds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace quarnix {

class DirectoryPositions {
 public:
  static constexpr std::size_t least_generation_size = 32768;

  // Reads the directory's stream from its start: at each call the position
  // after the next entry that a listing hands out, nothing at the end.
  using StreamFromStart = std::function<std::optional<int64_t>()>;

  // The offset for the entry whose stream position (its d_off, where the
  // stream goes on after it) is `position`, remembered: the position folded
  // into 32 bits, or, when another position already holds that value, the
  // next one still free, so that each offset leads back to one position.
  // Never 0, which stands for the start.
  uint32_t hand_out(int64_t position);
  // Where the stream goes on after the entry handed out at `offset`. An
  // offset given up (below), or handed out before the directory was
  // forgotten or made anew, is looked for in `stream`, up to the entry it is
  // handed out for again. Nothing when no entry has it: an offset never
  // handed out, or one whose entry is gone.
  std::optional<int64_t> find(uint32_t offset, const StreamFromStart& stream);
  // A listing has gone from the start of the directory through `entries`
  // entries, to its end or not yet: the offsets of a listing still under way
  // must not be given up either.
  void note_listing_from_start(std::size_t entries);
  // How many offsets are remembered.
  std::size_t remembered();

 private:
  std::optional<int64_t> remembered_position(uint32_t offset);
  const int64_t* known(uint32_t offset) const;
  void remember(uint32_t offset, int64_t position);

  // A directory listed while names come and go for hours meets ever new
  // positions. They are kept in two generations: when the newer one holds
  // `generation_size` offsets it becomes the older one and the older is given
  // up. An offset found or handed out again joins the newer one. At least
  // twice the entries of the longest listing from the start, so that the
  // offsets of the listing under way and of the last whole one are known
  // without reading the stream again. An offset whose entry is gone cannot be
  // found by reading the stream: it is kept while fewer than
  // `least_generation_size` others were handed out or found since it was.
  std::size_t generation_size = least_generation_size;
  std::unordered_map<uint32_t, int64_t> newer;
  std::unordered_map<uint32_t, int64_t> older;
  // Innermost: nothing is locked while it is held.
  std::mutex mutex;
};

}  // namespace quarnix
