// Opening an existing file that a path names, as an input the program reads
// (or, for the daemon's cache file, writes): the path's symbolic links are
// followed only under the rule of support/shared_directory_rule.hpp, and
// nothing is opened that is not a regular file, so that a FIFO or a device
// in its place neither blocks the program nor feels the open.
#pragma once

#include <sys/stat.h>

#include <string>

#include "support/unique_fd.hpp"

namespace quarnix {

struct ExistingFile {
  // Empty when the file could not be opened or is not a regular file.
  UniqueFd fd;
  // The fstat of what the path named, whenever something was found there.
  struct stat info {};
  // The errno of a failure, or 0.
  int error = 0;
  // Something other than a regular file is there (error is 0).
  bool not_regular = false;

  explicit operator bool() const { return static_cast<bool>(fd); }
  // Why there is no descriptor: the errno text, or "not a regular file".
  std::string failure() const;
};

// Opens `path` with `flags` (O_RDONLY, or O_RDWR and its companions; the
// descriptor is close-on-exec) when it names a regular file. Every
// component of the path is walked by descriptor, so what was checked is
// what is opened; a symbolic link that lies in a sticky directory writable
// by everyone and belongs neither to this process's user nor to the
// directory's owner fails with EACCES, as the kernel's fs.protected_symlinks
// would have it.
ExistingFile open_existing_regular_file(const std::string& path, int flags);

}  // namespace quarnix
