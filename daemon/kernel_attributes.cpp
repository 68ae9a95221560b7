#include "daemon/kernel_attributes.hpp"

#include "daemon/daemon_state.hpp"
#include "support/logging.hpp"

namespace quarnix {

void KernelAttributes::given(const struct stat& info) {
  const FileIdentity identity = FileIdentity::of(info);
  const Given latest{identity, identity.too_recent(wall_clock_now())};
  std::lock_guard lock(mutex);
  files.insert_or_assign(info.st_ino, latest);
}

bool KernelAttributes::outdated_by(const struct stat& now) const {
  std::lock_guard lock(mutex);
  const auto found = files.find(now.st_ino);
  if (found == files.end()) return false;
  return found->second.too_recent || !(found->second.identity == FileIdentity::of(now));
}

void KernelAttributes::forget(uint64_t ino) {
  std::lock_guard lock(mutex);
  files.erase(ino);
}

bool tell_kernel_if_outdated(const InodeRecord& inode, const struct stat& now) {
  // A placeholder changes only where blocks arrive, which the kernel never
  // read (reads of missing blocks wait for them); dropping its pages would
  // hold the open up behind reads that wait for the peer.
  if (inode.mat_record || !state.kernel_attributes.outdated_by(now)) return false;
  fuse_session* const session = state.session;
  if (!session) return true;
  // Attributes only: dropping pages may wait for the writeback of dirty ones
  // through this daemon, which this thread would hold up (--single, or the
  // kernel holding writeback back for an open that truncates). The open's
  // reply has the kernel drop the pages itself.
  const int result = fuse_lowlevel_notify_inval_inode(session, get_fuse_ino(inode), -1, 0);
  debug_line(4, DebugStyle::tagged, [&] {
    return boost::format("open(): inode %d changed since the kernel was told, told again (%d)") %
           inode.ino % result;
  });
  return true;
}

}  // namespace quarnix
