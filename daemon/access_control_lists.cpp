#include "daemon/access_control_lists.hpp"

#include <sys/xattr.h>

#include <cstring>

#include "daemon/proc_path.hpp"

namespace quarnix {

namespace {

constexpr const char* access_acl = "system.posix_acl_access";
constexpr const char* default_acl = "system.posix_acl_default";

bool has_default_acl(const InodeRecord& directory) {
  return ::getxattr(ProcPath(directory.fd.get()).c_str(), default_acl, nullptr, 0) > 0;
}

}  // namespace

mode_t creation_mode(fuse_req_t req, const InodeRecord& directory, mode_t mode) {
  const mode_t umask = fuse_req_ctx(req)->umask;
  if ((mode & umask) == 0 || has_default_acl(directory)) return mode;
  return mode & ~umask;
}

void access_control_changed(fuse_ino_t ino, const char* name) {
  if (std::strcmp(name, access_acl) != 0 && std::strcmp(name, default_acl) != 0) return;
  // Attributes only (a negative offset): the contents stay as they are. An
  // inode the kernel no longer holds needs nothing.
  if (state.session) fuse_lowlevel_notify_inval_inode(state.session, ino, -1, 0);
}

}  // namespace quarnix
