#include "support/existing_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "support/errors.hpp"
#include "support/shared_directory_rule.hpp"

namespace quarnix {

namespace {

// Pushes the components of `path` so that its first one is on top. A
// trailing slash asks for a directory, as "." after the last component does.
void push_components(const std::string& path, std::vector<std::string>& pending) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) components.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (!path.empty() && path.back() == '/') components.emplace_back(".");
  pending.insert(pending.end(), components.rbegin(), components.rend());
}

int open_directory(const char* path, UniqueFd& directory, struct stat& info) {
  directory.reset(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory || ::fstat(directory.get(), &info) != 0) return errno;
  return 0;
}

// An O_PATH descriptor of what `path` names, found one component at a time
// so that no name can be swapped between its check and its use. Returns 0
// or an errno value.
int walk(const std::string& path, UniqueFd& found, struct stat& info) {
  if (path.empty()) return ENOENT;
  UniqueFd directory;
  struct stat directory_info {};
  if (const int error = open_directory(path.front() == '/' ? "/" : ".", directory, directory_info))
    return error;
  std::vector<std::string> pending;
  push_components(path, pending);
  int hops = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    UniqueFd entry(::openat(directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat entry_info {};
    if (!entry || ::fstat(entry.get(), &entry_info) != 0) return errno;
    if (S_ISLNK(entry_info.st_mode)) {
      if (++hops > max_link_hops) return ELOOP;
      if (const int refused = may_use(entry_info, directory_info); refused != 0) return refused;
      std::string destination;
      if (const int error = read_link(entry.get(), destination); error != 0) return error;
      if (destination.front() == '/')
        if (const int error = open_directory("/", directory, directory_info); error != 0)
          return error;
      push_components(destination, pending);
      continue;
    }
    if (pending.empty()) {
      found = std::move(entry);
      info = entry_info;
      return 0;
    }
    if (!S_ISDIR(entry_info.st_mode)) return ENOTDIR;
    directory = std::move(entry);
    directory_info = entry_info;
  }
  // The path ends in the directory it starts from ("/", ".").
  found = std::move(directory);
  info = directory_info;
  return 0;
}

}  // namespace

std::string ExistingFile::failure() const {
  return not_regular ? "not a regular file" : errno_string(error);
}

ExistingFile open_existing_regular_file(const std::string& path, int flags) {
  ExistingFile file;
  UniqueFd found;
  file.error = walk(path, found, file.info);
  if (file.error != 0) return file;
  if (!S_ISREG(file.info.st_mode)) {
    file.not_regular = true;
    return file;
  }
  // Through its descriptor: the very file that was checked.
  file.fd.reset(
      ::open(("/proc/self/fd/" + std::to_string(found.get())).c_str(), flags | O_CLOEXEC));
  if (!file.fd) file.error = errno;
  return file;
}

}  // namespace quarnix
