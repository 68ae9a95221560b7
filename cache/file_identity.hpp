// What tells whether cached chunks still belong to the file under an inode
// number: inode numbers are handed out again, and tools that copy or extract
// files set modification times back, so the change time and the size are
// compared as well. Nobody can set a change time back.
//
// Times tell a change apart only once the change is over and a tick of the
// file's clock has passed: see too_recent.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>

#include "cache/lru_element.hpp"

namespace quarnix {

inline timespec wall_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

struct FileIdentity {
  timespec mtime{};
  timespec ctime{};
  int64_t size = 0;

  static FileIdentity of(const struct stat& info) {
    return {info.st_mtim, info.st_ctim, static_cast<int64_t>(info.st_size)};
  }

  bool operator==(const FileIdentity& other) const {
    return same_time(mtime, other.mtime) && same_time(ctime, other.ctime) && size == other.size;
  }

  // A write moves the times when it starts, in ticks of the file's clock: a
  // write still landing, or one in the same tick, leaves them as they are. So
  // an identity whose modification time lies this close to `now` does not
  // tell whether the bytes are still changing, and chunks are not kept under
  // it. The window covers filesystems that keep times in whole or even
  // seconds, and a source's clock a little ahead of ours.
  bool too_recent(const timespec& now) const {
    constexpr int64_t window_ns = 2'000'000'000;
    const int64_t seconds = static_cast<int64_t>(now.tv_sec) - mtime.tv_sec;
    if (seconds > 2 || seconds < -2) return false;
    const int64_t age_ns = seconds * 1'000'000'000 + (now.tv_nsec - mtime.tv_nsec);
    return age_ns < window_ns && age_ns > -window_ns;
  }

  template <class Archive>
  void serialize(Archive& archive, unsigned int /*version*/) {
    archive& mtime& ctime& size;
  }
};

}  // namespace quarnix
