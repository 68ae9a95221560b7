#include "quarnix_trainer/read_log_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/format.hpp>

#include "support/existing_file.hpp"

namespace quarnix::trainer {

namespace {

constexpr std::size_t read_size = 65536;
// What the message of a line too long to print shows of it.
constexpr std::size_t shown_of_long_line = 80;

[[noreturn]] void throw_too_long(const std::string& buffer, std::size_t start) {
  std::string shown = buffer.substr(start, shown_of_long_line);
  // A message ends at its first NUL byte.
  shown.resize(std::min(shown.size(), shown.find('\0')));
  throw RuntimeError(boost::format("Unable to parse line: %s... (longer than %d bytes)") % shown %
                     max_read_log_line);
}

}  // namespace

ReadLogFile::ReadLogFile(const std::string& path) {
  ExistingFile file = open_existing_regular_file(path, O_RDONLY);
  if (file.not_regular) throw NotARegularLog(path);
  if (!file) throw RuntimeError(boost::format("Unable to open %s") % path, file.error);
  fd = std::move(file.fd);
}

bool ReadLogFile::next_line(std::string& line) {
  for (;;) {
    const std::size_t newline = buffer.find('\n', start);
    const std::size_t end = newline == std::string::npos ? buffer.size() : newline;
    if (end - start > max_read_log_line) throw_too_long(buffer, start);
    if (newline != std::string::npos || (at_end && start < buffer.size())) {
      line.assign(buffer, start, end - start);
      start = newline == std::string::npos ? end : newline + 1;
      return true;
    }
    if (at_end) return false;
    buffer.erase(0, start);
    start = 0;
    const std::size_t kept = buffer.size();
    buffer.resize(kept + read_size);
    const ssize_t got = ::read(fd.get(), buffer.data() + kept, read_size);
    const int read_errno = errno;
    buffer.resize(kept + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got < 0 && read_errno == EINTR) continue;
    if (got < 0) {
      error = read_errno;
      // What was read of a line that the failure cut short is no line.
      buffer.clear();
    }
    at_end = got <= 0;
  }
}

}  // namespace quarnix::trainer
