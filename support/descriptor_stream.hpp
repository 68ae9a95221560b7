// Streams over a descriptor they own: for a file that must be written as the
// very file that was created, or read as the very file that was checked,
// never reopened by name.
#pragma once

#include <ext/stdio_filebuf.h>

#include <istream>
#include <ostream>

#include "support/unique_fd.hpp"

namespace quarnix {

class DescriptorStream : public std::ostream {
 public:
  explicit DescriptorStream(UniqueFd fd)
      : std::ostream(nullptr), buffer(fd.release(), std::ios::out) {
    rdbuf(&buffer);
  }

  // Writes out what is buffered and closes the descriptor; a failure of
  // either (errno set) puts the stream into its failed state.
  void close() {
    if (!buffer.close()) setstate(std::ios::failbit);
  }

 private:
  __gnu_cxx::stdio_filebuf<char> buffer;
};

// Seekable when the descriptor is a regular file.
class DescriptorInputStream : public std::istream {
 public:
  explicit DescriptorInputStream(UniqueFd fd)
      : std::istream(nullptr), buffer(fd.release(), std::ios::in) {
    rdbuf(&buffer);
  }

 private:
  __gnu_cxx::stdio_filebuf<char> buffer;
};

}  // namespace quarnix
