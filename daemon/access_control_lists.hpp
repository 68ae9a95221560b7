// POSIX ACLs of the source tree, applied as the source filesystem applies
// them natively.
#pragma once

#include "daemon/daemon_state.hpp"

namespace quarnix {

// The mode to make a node with in `directory` when the caller asks for
// `mode`. The kernel leaves the caller's umask to the daemon, which itself
// runs with none: a default ACL of the directory takes the umask's place on
// the source, as it does natively, and elsewhere the umask applies here.
mode_t creation_mode(fuse_req_t req, const InodeRecord& directory, mode_t mode);

// The extended attribute `name` of `ino` was set or removed. An ACL changes
// the mode and the change time, which the kernel holds for a day and would
// not ask for again: it is told to drop what it holds.
void access_control_changed(fuse_ino_t ino, const char* name);

}  // namespace quarnix
