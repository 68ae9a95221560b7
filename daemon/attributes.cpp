/*
 * Serves the kernel's getattr and setattr requests on source files. setattr logs the request,
 * hands a size change of an inode with a materialization record to change_size_when_present, and
 * otherwise runs do_setattr. do_setattr applies mode, owner, size and times in that order and
 * replies with the attributes read back by getattr. A SourceChange taken before the first step is
 * told after the last step or failure, so the cache follows or drops the file's chunks. A
 * truncation also trims or refreshes chunks through adjust_after_resize.
 */
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon/cache_refresh.hpp"
#include "daemon/materialization_completion.hpp"
#include "daemon/materialization_parking.hpp"
#include "daemon/open_file.hpp"
#include "daemon/operations.hpp"
#include "daemon/proc_path.hpp"
#include "daemon/reply.hpp"
#include "support/unique_fd.hpp"

namespace quarnix {

namespace {

// The setattr line: the change word of what the request sets, and with a new
// size "SIZE" and that size as a field of its own.
void log_setattr(const InodeRecord& record, const struct stat* attr, int to_set) {
  // Each part ends in a comma: mode with size gives "MODE,SIZE", mode alone "MODE,".
  std::string word;
  if (to_set & FUSE_SET_ATTR_MODE) word += "MODE,";
  if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) word += "UID,";
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) word += "TIME,";
  if (to_set & FUSE_SET_ATTR_SIZE)
    state.oplog.write("setattr", record.log_id, word + "SIZE", static_cast<int64_t>(attr->st_size));
  else
    state.oplog.write("setattr", record.log_id, word);
}

int inode_utimensat(InodeRecord* record, const timespec times[2]) {
  if (record->is_symlink) {
    const int result =
        ::utimensat(record->fd.get(), "", times, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
    // EINVAL from this call reaches the caller as EPERM.
    if (result == -1 && errno == EINVAL) errno = EPERM;
    return result;
  }
  // Other nodes go through ProcPath of the descriptor, following it to the file itself.
  return ::utimensat(AT_FDCWD, ProcPath(record->fd.get()).c_str(), times, 0);
}

int truncate_source(InodeRecord& record, off_t size, OpenFile* file, SourceChange& change) {
  if (!state.cache) {
    if (file) return ::ftruncate(file->fd.get(), size);
    return ::truncate(ProcPath(record.fd.get()).c_str(), size);
  }
  // The cache follows the size once the source has it, so that no read in
  // between can bring the old bytes back into a chunk.
  UniqueFd opened;
  // Without an open file, a writable descriptor is opened for the stat and the truncation, and
  // UniqueFd closes it on return.
  if (!file) {
    opened.reset(::open(ProcPath(record.fd.get()).c_str(), O_RDWR | O_CLOEXEC));
    if (!opened) return -1;
  }
  const int fd = file ? file->fd.get() : opened.get();
  // The size before truncation tells adjust_after_resize which chunks to drop or copy again.
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    warn("ERROR: setattr(): fstat failed");
    return -1;
  }
  if (::ftruncate(fd, size) != 0) return -1;
  // The identity is followed before chunks are touched, so follow_change sees the times this
  // truncation set.
  change.follow();
  // With chunk size 131072, shrinking 300000 to 100000 drops chunks from 0 on; growing 100000 to
  // 300000 drops chunks from 1 on and copies chunk 0 again.
  adjust_after_resize(record, file ? file->cache_fd() : fd, before.st_size, size);
  return 0;
}

// With a materialization record the inode's mutex is held: the blocks the
// change ends are settled with it.
int set_size(InodeRecord& record, off_t size, OpenFile* file, SourceChange& change) {
  const int result = truncate_source(record, size, file, change);
  // Only a successful truncation is reported to the materialization record.
  if (result == 0 && record.mat_record) size_changed(record, static_cast<uint64_t>(size));
  return result;
}

int set_times(InodeRecord& record, const struct stat* attr, int to_set, OpenFile* file) {
  timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  // UTIME_OMIT leaves a time as it is; a _NOW flag wins over a given time.
  if (to_set & FUSE_SET_ATTR_ATIME_NOW)
    times[0] = {0, UTIME_NOW};
  else if (to_set & FUSE_SET_ATTR_ATIME)
    times[0] = attr->st_atim;
  if (to_set & FUSE_SET_ATTR_MTIME_NOW)
    times[1] = {0, UTIME_NOW};
  else if (to_set & FUSE_SET_ATTR_MTIME)
    times[1] = attr->st_mtim;
  if (file) return ::futimens(file->fd.get(), times);
  return inode_utimensat(&record, times);
}

}  // namespace

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  InodeRecord& record = get_inode(ino);
  state.oplog.write_if_all("getattr", record.log_id);
  struct stat attr {};
  if (::fstatat(record.fd.get(), "", &attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    reply_err(req, errno);
    return;
  }
  reply_attr(req, &attr, state.timeout);
}

void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  InodeRecord& record = get_inode(ino);
  if (state.oplog.logs_all()) log_setattr(record, attr, to_set);
  if (record.mat_record && (to_set & FUSE_SET_ATTR_SIZE)) {
    change_size_when_present(req, record, ino, attr, to_set, fi);
    return;
  }
  do_setattr(req, ino, attr, to_set, get_open_file(fi));
}

void do_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, OpenFile* file) {
  InodeRecord& record = get_inode(ino);
  // Every step changes the file's change time, which the cache compares.
  SourceChange change(file ? file->fd.get() : record.fd.get());
  // A failure still follows the change, since the steps before it took effect.
  const auto fail = [&](int error) {
    change.follow();
    reply_err(req, error);
  };
  // The first failing step ends the request; earlier steps stay applied.
  if (to_set & FUSE_SET_ATTR_MODE) {
    const int result = file ? ::fchmod(file->fd.get(), attr->st_mode)
                            : ::chmod(ProcPath(record.fd.get()).c_str(), attr->st_mode);
    if (result == -1) return fail(errno);
  }
  if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    // An id of -1 leaves that owner or group as it is.
    const uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
    const gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
    if (::fchownat(record.fd.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == -1)
      return fail(errno);
  }
  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (set_size(record, attr->st_size, file, change) == -1) return fail(errno);
  }
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
    if (set_times(record, attr, to_set, file) == -1) return fail(errno);
  }
  change.follow();
  // Replies with the attributes as they are now, not as requested.
  getattr(req, ino, nullptr);
}

}  // namespace quarnix
