// One file of a read log, read line by line: opened as
// support/existing_file.hpp opens inputs and cut into lines of bounded
// length, so that nothing another user put in the log directory makes the
// trainer read a file that user may not read, wait for ever, or run out of
// memory on one line.
#pragma once

#include <cstddef>
#include <string>

#include "support/errors.hpp"
#include "support/unique_fd.hpp"

namespace quarnix::trainer {

// Far above any line the writers make (a path of PATH_MAX bytes and a few
// numbers): a longer line is a malformed one.
inline constexpr std::size_t max_read_log_line = 65536;

// Something other than a regular file holds a read log's name.
class NotARegularLog : public RuntimeError {
 public:
  explicit NotARegularLog(const std::string& path)
      : RuntimeError(path + " is not a regular file") {}
};

class ReadLogFile {
 public:
  // Throws RuntimeError("Unable to open <path>", errno), or NotARegularLog.
  explicit ReadLogFile(const std::string& path);

  // The next line without its newline (the last one may lack it); false at
  // the end of the file or when a read failed (read_error). A line longer
  // than max_read_log_line throws RuntimeError "Unable to parse line: "
  // with its start.
  bool next_line(std::string& line);
  // The errno of a read that failed, or 0.
  int read_error() const { return error; }

 private:
  UniqueFd fd;
  std::string buffer;
  std::size_t start = 0;  // of the first line not yet handed out
  bool at_end = false;
  int error = 0;
};

}  // namespace quarnix::trainer
