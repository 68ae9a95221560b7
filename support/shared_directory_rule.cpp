/*
 * Applies the shared-directory rule to stat results and follows the symbolic links at the end of a
 * path one at a time. Each link is checked by may_use against its directory before read_link takes
 * its text.
 */
#include "support/shared_directory_rule.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include "support/unique_fd.hpp"

namespace quarnix {

int may_use(const struct stat& entry, const struct stat& directory) {
  constexpr mode_t shared = S_ISVTX | S_IWOTH;
  // Both bits must be set: a directory of mode 01777 is checked, while one of 0777 or 01775 is
  // not.
  if ((directory.st_mode & shared) != shared) return 0;
  return entry.st_uid == ::geteuid() || entry.st_uid == directory.st_uid ? 0 : EACCES;
}

int may_use(const struct stat& entry, const std::string& directory) {
  struct stat holder {};
  if (::stat(directory.c_str(), &holder) != 0) return errno;
  return may_use(entry, holder);
}

int read_link(int link, std::string& text) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(link, "", buffer, sizeof buffer);
  if (length < 0) return errno;
  if (length == 0) return ENOENT;
  // A text that fills the whole buffer may have been cut, so it is refused.
  if (length == static_cast<ssize_t>(sizeof buffer)) return ENAMETOOLONG;
  text.assign(buffer, static_cast<std::size_t>(length));
  return 0;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int follow_links(std::string& path) {
  for (int hop = 0; hop <= max_link_hops; ++hop) {
    // The owner and the text come from one link, whatever replaces it meanwhile.
    const UniqueFd link(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    // A name that is no link, or does not exist, ends the walk with path as it stands.
    if (!link || ::fstat(link.get(), &info) != 0 || !S_ISLNK(info.st_mode)) return 0;
    if (const int refused = may_use(info, directory_of(path)); refused != 0) return refused;
    std::string destination;
    if (const int error = read_link(link.get(), destination); error != 0) return error;
    const std::size_t slash = path.rfind('/');
    // A relative destination is joined to the link's own directory: "/tmp/x" leading to "out"
    // becomes "/tmp/out".
    path = destination.front() == '/' || slash == std::string::npos
               ? destination
               : path.substr(0, slash + 1) + destination;
  }
  return ELOOP;
}

}  // namespace quarnix
