// The kernel's protection of shared directories, applied by the programs
// themselves whatever fs.protected_symlinks, fs.protected_regular and
// fs.protected_fifos say: in a sticky directory that everyone may write,
// anyone may have planted a name to turn a write elsewhere, to be handed
// the output, or to be read in place of an input.
#pragma once

#include <sys/stat.h>

#include <string>

namespace quarnix {

// As many symbolic links as the kernel follows in one path.
inline constexpr int max_link_hops = 40;

// Whether `entry`, a symbolic link to follow or a file or FIFO to write,
// may be used where it lies in `directory`: yes unless the directory is
// sticky and writable by everyone and the entry belongs neither to the
// process's user nor to the directory's owner. Returns 0 or EACCES.
int may_use(const struct stat& entry, const struct stat& directory);
// The same for the directory that the path `directory` names; 0 or an errno value.
int may_use(const struct stat& entry, const std::string& directory);

// The text of the symbolic link open as `link` (O_PATH | O_NOFOLLOW) in
// `text`: 0, or an errno value (ENOENT for an empty one).
int read_link(int link, std::string& text);

// The directory that holds the entry `path` names.
std::string directory_of(const std::string& path);

// Replaces `path` by the name that a write to it would reach: symbolic links
// in its last component are followed, relative ones from their own
// directory, under the rule above, until a name that is none (or does not
// exist yet). Returns 0 or an errno value (EACCES for a link the rule
// refuses).
int follow_links(std::string& path);

}  // namespace quarnix
