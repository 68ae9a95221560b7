/*
 * Serves the FUSE extended-attribute calls by calling the xattr functions on a /proc path built
 * from the inode's descriptor. Symlinks are refused with EOPNOTSUPP. Set and remove run inside a
 * SourceChange that is followed afterwards, and on success they report the attribute name to
 * access_control_changed. Setting the name quarnix_drop_cache never reaches the source while a
 * cache exists.
 */
#include <sys/xattr.h>

#include <cstring>
#include <memory>
#include <new>

#include "daemon/access_control_lists.hpp"
#include "daemon/cache_refresh.hpp"
#include "daemon/operations.hpp"
#include "daemon/proc_path.hpp"
#include "daemon/reply.hpp"
#include "support/logging.hpp"

namespace quarnix {

namespace {

// Answers a get or list call with the FUSE size-probe convention: size 0
// asks for the length, otherwise the value itself is wanted.
template <typename Fetch>
void reply_attribute_data(fuse_req_t req, size_t size, Fetch fetch) {
  // Calling fetch with a null buffer and length 0 makes getxattr/listxattr return only the size
  // needed.
  if (size == 0) {
    const ssize_t length = fetch(nullptr, 0);
    if (length == -1)
      reply_err(req, errno);
    else
      reply_xattr(req, static_cast<size_t>(length));
    return;
  }
  // With nothrow, a huge size asked for by the kernel becomes an ENOMEM reply instead of a thrown
  // exception.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
  if (!buffer) {
    reply_err(req, ENOMEM);
    return;
  }
  const ssize_t length = fetch(buffer.get(), size);
  // An empty value or empty list (length 0) is answered through reply_err with 0 instead of an
  // empty buffer.
  if (length == -1)
    reply_err(req, errno);
  else if (length > 0)
    reply_buf(req, buffer.get(), static_cast<size_t>(length));
  else
    reply_err(req, 0);
}

}  // namespace

void getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  InodeRecord& inode = get_inode(ino);
  state.oplog.write_if_all("getxattr", inode.log_id, name);
  if (inode.is_symlink) {
    reply_err(req, EOPNOTSUPP);
    return;
  }
  const ProcPath path(inode.fd.get());
  reply_attribute_data(req, size, [&](char* buffer, size_t length) {
    return ::getxattr(path.c_str(), name, buffer, length);
  });
}

void listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  InodeRecord& inode = get_inode(ino);
  state.oplog.write_if_all("listxattr", inode.log_id);
  if (inode.is_symlink) {
    reply_err(req, EOPNOTSUPP);
    return;
  }
  const ProcPath path(inode.fd.get());
  reply_attribute_data(req, size, [&](char* buffer, size_t length) {
    return ::listxattr(path.c_str(), buffer, length);
  });
}

void setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
              int flags) {
  InodeRecord& inode = get_inode(ino);
  state.oplog.write_if_all("setxattr", inode.log_id, name, static_cast<uint64_t>(size));
  // This drops the inode's cached chunks and replies success even when nothing was cached, so the
  // caller cannot tell the two cases apart except from the debug line.
  if (state.cache && std::strcmp(name, "quarnix_drop_cache") == 0) {
    const bool dropped = state.cache->drop(inode.ino);
    debug_line(4, DebugStyle::plain, [&] {
      return dropped
                 ? "DEBUG: Dropping cache for inode " + std::to_string(inode.ino)
                 : "DEBUG: Inode " + std::to_string(inode.ino) + " not cached, can't drop cache.";
    });
    reply_err(req, 0);
    return;
  }
  if (inode.is_symlink) {
    reply_err(req, EOPNOTSUPP);
    return;
  }
  const ProcPath path(inode.fd.get());
  SourceChange change(inode.fd.get());
  const int result = ::setxattr(path.c_str(), name, value, size, flags);
  // errno is saved before follow(), which could change it.
  const int error = errno;
  change.follow();
  // Nothing is reported when the set fails.
  if (result == 0) access_control_changed(ino, name);
  reply_err(req, result == -1 ? error : 0);
}

void removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  InodeRecord& inode = get_inode(ino);
  state.oplog.write_if_all("removexattr", inode.log_id, name);
  if (inode.is_symlink) {
    reply_err(req, EOPNOTSUPP);
    return;
  }
  SourceChange change(inode.fd.get());
  // The temporary ProcPath lives until the end of the full expression, so its c_str() stays valid
  // for the whole call.
  const int result = ::removexattr(ProcPath(inode.fd.get()).c_str(), name);
  const int error = errno;
  change.follow();
  if (result == 0) access_control_changed(ino, name);
  reply_err(req, result == -1 ? error : 0);
}

}  // namespace quarnix
