#include "daemon/materialization_request_path.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>

#include "daemon/daemon_state.hpp"
#include "daemon/operations.hpp"

namespace quarnix {

namespace {

bool names_file(const std::string& path, const BlockRequest& request) {
  struct stat info {};
  return !path.empty() &&
         ::fstatat(state.root.fd.get(), path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         info.st_dev == request.dev && info.st_ino == request.ino;
}

// nftw gives its callback no argument of the caller's.
thread_local const BlockRequest* searched_for = nullptr;
thread_local std::string found;

int match_searched(const char* fpath, const struct stat* sb, int typeflag, struct FTW*) {
  if (typeflag != FTW_F || sb->st_ino != searched_for->ino || sb->st_dev != searched_for->dev)
    return 0;
  found = fpath;
  return 1;
}

// Any name of the file: a search of the tree, for a file whose name it was
// looked up by is gone while another link of it remains.
std::optional<std::string> search_source_tree(const BlockRequest& request) {
  searched_for = &request;
  const int result = ::nftw(state.source.c_str(), match_searched, 16, FTW_PHYS | FTW_MOUNT);
  searched_for = nullptr;
  if (result != 1) return std::nullopt;
  return path_below_source(found);
}

}  // namespace

std::optional<std::string> RequestPaths::find(const BlockRequest& request) {
  // Each place looked at can miss a file that moves meanwhile: renamed between
  // the readlink and the check of the name, or from a directory the walk has
  // yet to read into one it has read. A move changes the file's change time:
  // only while that moved during the search is the file looked for again, a
  // few times at most. A file with no link left has no name for certain.
  constexpr int rounds = 3;
  struct stat before {};
  if (::fstat(request.file.get(), &before) != 0) return std::nullopt;
  for (int round = 0; round < rounds; ++round) {
    // The kernel keeps the name of the inode's own descriptor current.
    if (std::optional<std::string> path =
            current_path(request.file.get(), request.dev, request.ino))
      return path;
    const auto earlier = searched.find(request.ino);
    if (earlier != searched.end()) {
      if (names_file(earlier->second, request)) return earlier->second;
      searched.erase(earlier);
    }
    if (names_file(request.known_path, request)) return request.known_path;
    if (before.st_nlink == 0) return std::nullopt;
    if (std::optional<std::string> path = search_source_tree(request)) {
      searched[request.ino] = *path;
      return path;
    }
    struct stat after {};
    if (::fstat(request.file.get(), &after) != 0 ||
        (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
         after.st_ctim.tv_nsec == before.st_ctim.tv_nsec))
      return std::nullopt;
    before = after;
  }
  return std::nullopt;
}

std::string path_below_source(const std::string& full_path) {
  std::string path = full_path;
  path.erase(0, std::min(path.size(), state.source.size()));
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

}  // namespace quarnix
