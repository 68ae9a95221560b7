/*
 * Handles writes, preallocation and locks on open files by acting on the source file's descriptor.
 * A write is either handed to the parking code while its inode has a materialization record, or
 * goes through do_write_buf. do_write_buf writes to the source, refreshes the cache over that
 * range, and only then replies.
 */
#include <fcntl.h>
#include <sys/file.h>

#include "daemon/cache_refresh.hpp"
#include "daemon/materialization_parking.hpp"
#include "daemon/open_file.hpp"
#include "daemon/operations.hpp"
#include "daemon/page_cache.hpp"
#include "daemon/reply.hpp"
#include "daemon/source_write.hpp"
#include "support/logging.hpp"

namespace quarnix {

void write_buf(fuse_req_t req, fuse_ino_t ino, fuse_bufvec* in, off_t off, fuse_file_info* fi) {
  const size_t size = fuse_buf_size(in);
  InodeRecord& inode = get_inode(ino);
  if (state.oplog.logs_all())
    state.oplog.write("write", inode.log_id, static_cast<int64_t>(off),
                      static_cast<uint64_t>(size));
  // The flag stays on the open file, so every later write through this handle marks the inode's
  // kernel pages stale.
  if (fi->flags & O_DIRECT) get_open_file(fi)->writes_directly = true;
  // When park_write_buf returns true the request is left to it; otherwise the write goes ahead at
  // once.
  if (inode.mat_record && park_write_buf(req, inode, ino, in, size, off, fi)) return;
  do_write_buf(req, ino, size, off, in, get_open_file(fi));
}

void do_write_buf(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_bufvec* in,
                  OpenFile* file) {
  // Describes the written range on the source descriptor; it is used only for advise_dontneed
  // after the reply.
  fuse_bufvec destination = FUSE_BUFVEC_INIT(size);
  destination.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  destination.buf[0].fd = file->fd.get();
  destination.buf[0].pos = off;
  InodeRecord& inode = get_inode(ino);
  SourceChange change(file->fd.get());
  const ssize_t result = write_to_source(*file, in, off, size);
  change.follow();
  // Once the source holds the new bytes, before the reply: what the kernel
  // reads from now on is new.
  if (file->writes_directly) inode.kernel_pages_stale = true;
  // Whether or not the write succeeded, the cache takes the source's bytes again.
  refresh_after_change(inode, file->cache_fd(), static_cast<uint64_t>(off), size,
                       change.old_size());

  std::lock_guard lock(file->mutex);
  if (result < 0)
    reply_err(req, static_cast<int>(-result));
  else
    reply_write(req, static_cast<size_t>(result));
  // A failed advice is only logged, because the reply has already been sent.
  if (!advise_dontneed(destination)) log_warning("do_write_buf(): advise_dontneed failed.");
}

void fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
               fuse_file_info* fi) {
  if (state.oplog.logs_all())
    state.oplog.write("fallocate", get_inode(ino).log_id, static_cast<int64_t>(offset),
                      static_cast<int64_t>(length));
  // Only plain allocation (mode 0) is served; every other mode gets EOPNOTSUPP.
  if (mode != 0) {
    reply_err(req, EOPNOTSUPP);
    return;
  }
  const OpenFile& file = *get_open_file(fi);
  const InodeRecord& inode = get_inode(ino);
  SourceChange change(file.fd.get());
  // posix_fallocate returns the error number itself rather than setting errno, so result goes to
  // reply_err unchanged, and 0 replies success.
  const int result = ::posix_fallocate(file.fd.get(), offset, length);
  change.follow();
  const off_t old_size = change.old_size();
  // The cache is adjusted only when the file grew and its old size is known. With old size 100,
  // offset 50 and length 100, the end is 150 > 100, so the size goes from 100 to 150. Offset 0
  // with length 80 changes nothing.
  if (result == 0 && old_size >= 0 && offset + length > old_size)
    adjust_after_resize(inode, file.cache_fd(), old_size, offset + length);
  reply_err(req, result);
}

void flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op) {
  if (state.oplog.logs_all()) state.oplog.write("flock", get_inode(ino).log_id, op);
  // A failed flock is reported with its errno; a successful one replies 0.
  reply_err(req, ::flock(get_open_file(fi)->fd.get(), op) == -1 ? errno : 0);
}

}  // namespace quarnix
