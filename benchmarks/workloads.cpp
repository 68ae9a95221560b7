/*
 * Builds benchmark trees and times read, stat, listing and create workloads, each returning a
 * Timing of elapsed seconds and bytes or operations. generate_tree and generate_sized_files pass
 * their files to testing::settle_file so that the cache keeps copies of them;
 * generate_metadata_tree leaves its files freshly written. Durations come from the steady clock,
 * so changes of the system time do not distort them. Any file that cannot be opened ends the run
 * with a runtime_error instead of being timed as empty.
 */
#include "benchmarks/workloads.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <fstream>
#include <random>
#include <stdexcept>

#include "tests/fixtures/temp_dir.hpp"

namespace quarnix::benchmarks {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A tree read in recurring patterns was written long before: dated back, its
// files are what the cache keeps copies of (it keeps none of a file changed
// in the last seconds).
void settle_files(const fs::path& root, const std::vector<fs::path>& files) {
  for (const fs::path& file : files)
    testing::settle_file(root / file);
}

// Read-only open; a failure throws rather than handing -1 to the timed loops.
int open_or_throw(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  return fd;
}

}  // namespace

// The large file is filled from mt19937_64 seeded with 1, so every run writes the same bytes. With
// large_size 0 the file "large" is still created, empty, but is not settled.
Tree generate_tree(const fs::path& root, std::size_t large_size, int small_count,
                   std::size_t small_size) {
  Tree tree;
  tree.large_file = "large";
  {
    std::ofstream out(root / tree.large_file, std::ios::binary);
    std::mt19937_64 generator(1);
    std::vector<uint64_t> block(1 << 17);
    // Each pass writes one chunk of 2^17 words, 1 MiB, and the last chunk is cut to what remains:
    // 2.5 MiB gives chunks of 1, 1 and 0.5 MiB.
    for (std::size_t written = 0; written < large_size; written += block.size() * 8) {
      for (auto& word : block)
        word = generator();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min(block.size() * 8, large_size - written)));
    }
  }
  const std::string contents(small_size, 's');
  for (int i = 0; i < small_count; ++i) {
    // Files spread round-robin over eight directories: i = 13 gives dir5/file13.
    const fs::path relative =
        fs::path("dir" + std::to_string(i % 8)) / ("file" + std::to_string(i));
    fs::create_directories(root / relative.parent_path());
    std::ofstream(root / relative, std::ios::binary) << contents;
    tree.small_files.push_back(relative);
  }
  settle_files(root, tree.small_files);
  if (large_size > 0) testing::settle_file(root / tree.large_file);
  return tree;
}

// Gives directories × 10 × files_per_folder paths, ordered by directory, subfolder, then file; for
// example 2, 10 gives 200 paths.
std::vector<fs::path> generate_metadata_tree(const fs::path& root, int directories,
                                             int files_per_folder, std::size_t file_size) {
  std::vector<fs::path> files;
  const std::string contents(file_size, 'm');
  for (int d = 0; d < directories; ++d) {
    for (int s = 0; s < 10; ++s) {
      const fs::path folder = fs::path("d" + std::to_string(d)) / ("s" + std::to_string(s));
      fs::create_directories(root / folder);
      for (int f = 0; f < files_per_folder; ++f) {
        const fs::path relative = folder / ("f" + std::to_string(f));
        std::ofstream(root / relative, std::ios::binary) << contents;
        files.push_back(relative);
      }
    }
  }
  return files;
}

std::vector<fs::path> generate_sized_files(const fs::path& root, int count, std::size_t min_size,
                                           std::size_t max_size) {
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    // Sizes step linearly with integer division done after the multiplication: with count 20, i =
    // 0 gives min_size and i = 19 gives max_size exactly. A single file takes min_size, which
    // avoids dividing by count - 1 = 0.
    const std::size_t size = count == 1
                                 ? min_size
                                 : min_size + (max_size - min_size) * static_cast<std::size_t>(i) /
                                                  static_cast<std::size_t>(count - 1);
    const fs::path name = "file" + std::to_string(i);
    std::ofstream(root / name, std::ios::binary) << std::string(size, static_cast<char>('a' + i));
    files.push_back(name);
  }
  settle_files(root, files);
  return files;
}

// The open happens before the clock starts; the loop stops at end of file or on a read error, and
// only the bytes actually read are counted.
Timing read_sequentially(const fs::path& file, std::size_t block_size) {
  const int fd = open_or_throw(file);
  std::vector<char> buffer(block_size);
  const auto start = Clock::now();
  double total = 0;
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count <= 0) break;
    total += static_cast<double>(count);
  }
  const double elapsed = seconds_since(start);
  ::close(fd);
  return {elapsed, total};
}

Timing read_randomly(const fs::path& file, std::size_t block_size, int count, unsigned seed) {
  const int fd = open_or_throw(file);
  struct stat info {};
  ::fstat(fd, &info);
  // Only whole blocks are candidates, so a partial tail is never read; offsets are multiples of
  // block_size and repeat for the same seed.
  const std::size_t blocks = static_cast<std::size_t>(info.st_size) / block_size;
  std::vector<char> buffer(block_size);
  std::mt19937 generator(seed);
  const auto start = Clock::now();
  double total = 0;
  for (int i = 0; i < count; ++i) {
    const off_t offset = static_cast<off_t>((generator() % blocks) * block_size);
    const ssize_t read = ::pread(fd, buffer.data(), block_size, offset);
    if (read > 0) total += static_cast<double>(read);
  }
  const double elapsed = seconds_since(start);
  ::close(fd);
  return {elapsed, total};
}

// Unlike read_sequentially, the time here includes opening and closing each file.
Timing read_all_files(const fs::path& root, const std::vector<fs::path>& files) {
  std::vector<char> buffer(1 << 16);
  const auto start = Clock::now();
  double total = 0;
  for (const auto& file : files) {
    const int fd = open_or_throw(root / file);
    for (;;) {
      const ssize_t count = ::read(fd, buffer.data(), buffer.size());
      if (count <= 0) break;
      total += static_cast<double>(count);
    }
    ::close(fd);
  }
  return {seconds_since(start), total};
}

Timing stat_all_files(const fs::path& root, const std::vector<fs::path>& files) {
  const auto start = Clock::now();
  double total = 0;
  for (const auto& file : files) {
    struct stat info {};
    // A failing stat is skipped silently and simply not counted.
    if (::stat((root / file).c_str(), &info) == 0) total += 1;
  }
  return {seconds_since(start), total};
}

// Time runs from spawn to waitpid, and the result counts newline characters, even when a line is
// split across two reads of the pipe.
Timing run_listing(const std::vector<std::string>& arguments) {
  int pipe_ends[2];
  // O_CLOEXEC keeps both pipe ends out of the child; dup2 gives it a plain descriptor 1 only.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (spawned != 0) {
    ::close(pipe_ends[0]);
    throw std::runtime_error("cannot start " + arguments[0]);
  }
  std::vector<char> buffer(1 << 16);
  double lines = 0;
  for (;;) {
    const ssize_t count = ::read(pipe_ends[0], buffer.data(), buffer.size());
    if (count <= 0) break;
    lines += static_cast<double>(std::count(buffer.data(), buffer.data() + count, '\n'));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const double elapsed = seconds_since(start);
  // A child killed by a signal or exiting nonzero throws after being timed; its counted lines are
  // dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(arguments[0] + " failed");
  return {elapsed, lines};
}

// File names are built before the clock starts. O_EXCL makes a leftover file of the same name an
// error, and a short write throws only after the descriptor is closed.
Timing create_write_unlink(const fs::path& directory, int count, std::size_t size) {
  const std::string contents(size, 'w');
  std::vector<fs::path> names;
  for (int i = 0; i < count; ++i)
    names.push_back(directory / ("new" + std::to_string(i)));
  const auto start = Clock::now();
  for (const auto& name : names) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + name.string());
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    ::close(fd);
    if (written != static_cast<ssize_t>(contents.size()))
      throw std::runtime_error("cannot write " + name.string());
  }
  for (const auto& name : names)
    if (::unlink(name.c_str()) != 0) throw std::runtime_error("cannot unlink " + name.string());
  return {seconds_since(start), static_cast<double>(count)};
}

}  // namespace quarnix::benchmarks
