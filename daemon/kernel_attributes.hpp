// What the kernel was last told of each file's times and size. The kernel
// keeps an inode's attributes for a day and its pages across opens; an open
// that finds the source file changed since has the kernel drop both.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include "cache/file_identity.hpp"

namespace quarnix {

// By source inode number, for the inodes the kernel holds.
class KernelAttributes {
 public:
  // Records the attributes of a reply that gives them to the kernel.
  void given(const struct stat& info);
  // True when the file as `now` describes it may not be the one the kernel
  // holds: it changed since, or it was given while it may still have been
  // changing (FileIdentity::too_recent), so that pages read then may be old.
  bool outdated_by(const struct stat& now) const;
  // The kernel forgot the inode.
  void forget(uint64_t ino);

 private:
  struct Given {
    FileIdentity identity;
    bool too_recent = false;
  };
  // Innermost: nothing is locked while it is held.
  mutable std::mutex mutex;
  std::unordered_map<uint64_t, Given> files;
};

struct InodeRecord;

// For an open by the kernel of the file that `now` describes: when the
// kernel's attributes are outdated, tells it to drop them; true then, and the
// open is to drop the kernel's pages (keep_cache 0).
bool tell_kernel_if_outdated(const InodeRecord& inode, const struct stat& now);

}  // namespace quarnix
