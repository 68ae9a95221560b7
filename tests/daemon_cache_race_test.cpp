// Changes beside the mount that race the daemon's reads and writes, and the
// kernel's view of a file changed beside the mount: no chunk and no page
// outlives a change, and the file opened anew reads as the source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/unique_fd.hpp"
#include "tests/daemon_cache_fixtures.hpp"
#include "tests/fixtures/bounded_thread.hpp"
#include "tests/fixtures/quarnix_mount.hpp"
#include "tests/fixtures/test_data.hpp"

namespace quarnix::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t file_chunks = 128;

struct FreeMemory {
  void operator()(void* memory) const { ::free(memory); }
};

// Writes `bytes` at `offset` with one pwrite, through a descriptor opened
// with `flags` (O_DIRECT: from aligned memory); false when it fell short.
bool write_once(const fs::path& path, const std::string& bytes, off_t offset, int flags = 0) {
  void* allocated = nullptr;
  if (::posix_memalign(&allocated, 4096, bytes.size()) != 0) return false;
  const std::unique_ptr<void, FreeMemory> memory(allocated);
  bytes.copy(static_cast<char*>(memory.get()), bytes.size());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | flags));
  return fd &&
         ::pwrite(fd.get(), memory.get(), bytes.size(), offset) ==
             static_cast<ssize_t>(bytes.size()) &&
         fd.close() == 0;
}

// A rewrite in place beside the mount moves the times when it starts, and a
// read through the mount meanwhile copies old bytes under the final times.
// Such copies serve their reads only: opened anew, the file reads new bytes.
TEST(DaemonCacheRaces, ChunksCopiedWhileTheFileChangedAreNotKept) {
  constexpr int rounds = 4;
  for (const std::vector<std::string>& mode :
       std::vector<std::vector<std::string>>{{}, {"--disable-vfscache"}}) {
    SCOPED_TRACE(mode.empty() ? "kernel page cache" : mode[0]);
    CacheGround ground(file_chunks);
    const fs::path source = ground.source / "file";
    std::string data = random_bytes(file_chunks * chunk, 1);
    write_settled_file(source, data);
    QuarnixMount mount(ground.source, ground.mountpoint, ground.options(mode),
                       in_directory(ground.work));
    ASSERT_TRUE(mount.started()) << mount.process().err();
    const fs::path file = ground.mountpoint / "file";
    for (int round = 0; round < rounds; ++round) {
      std::atomic<bool> written{false};
      // Each open looks at the file again; the reads run ahead of the write.
      BoundedThread reader([&] {
        std::string buffer(chunk, '\0');
        for (std::size_t k = file_chunks - 1; !written; k = k == 0 ? file_chunks - 1 : k - 1) {
          const int fd = ::open(file.c_str(), O_RDONLY);
          if (fd < 0) return;
          ::pread(fd, buffer.data(), chunk, static_cast<off_t>(k * chunk));
          ::close(fd);
        }
      });
      data = random_bytes(data.size(), 10 + round);
      ASSERT_TRUE(write_once(source, data, 0));
      written = true;
      reader.join("the reader");
      EXPECT_TRUE(read_file(file) == data) << "old bytes in round " << round;
    }
  }
}

// Spins (a poll that sleeps would miss a write) until the modification time
// of `path` is no longer `old`; false after a deadline.
bool mtime_moves(const fs::path& path, const timespec& old) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  struct stat info {};
  while (::stat(path.c_str(), &info) == 0 && info.st_mtim.tv_sec == old.tv_sec &&
         info.st_mtim.tv_nsec == old.tv_nsec)
    if (std::chrono::steady_clock::now() > deadline) return false;
  return true;
}

// A change beside the mount that lands while the daemon writes through it
// is not taken for the daemon's own: the chunks it changed go. The change
// beside is one small write as soon as the daemon's write has moved the
// times, the write through the mount a single one of 1 MiB.
TEST(DaemonCacheRaces, AChangeBesideAWriteThroughTheMountIsNotTakenForIt) {
  constexpr std::size_t half = 8 * chunk;
  constexpr int rounds = 4;
  for (const int flags : {0, O_DIRECT}) {
    SCOPED_TRACE(flags == 0 ? "written back" : "direct");
    CacheGround ground(2 * half / chunk);
    const fs::path source = ground.source / "file";
    write_file(source, random_bytes(2 * half, 2));
    // Only the daemon's chunks can be stale: the kernel keeps no pages.
    QuarnixMount mount(ground.source, ground.mountpoint, ground.options({"--disable-vfscache"}),
                       in_directory(ground.work));
    ASSERT_TRUE(mount.started()) << mount.process().err();
    const fs::path file = ground.mountpoint / "file";
    for (int round = 0; round < rounds; ++round) {
      // Cached under times that tell later changes.
      settle_file(source);
      EXPECT_TRUE(read_file(file) == read_file(source));
      struct stat settled {};
      ASSERT_EQ(::stat(source.c_str(), &settled), 0);
      BoundedThread beside([&] {
        EXPECT_TRUE(mtime_moves(source, settled.st_mtim)) << "the daemon never wrote";
        write_once(source, random_bytes(4096, 100 + round), 2 * half - 4096);
      });
      EXPECT_TRUE(write_once(file, random_bytes(half, 20 + round), 0, flags));
      beside.join("the writer beside the mount");
      EXPECT_TRUE(read_file(file) == read_file(source)) << "old bytes in round " << round;
    }
  }
}

// The kernel keeps a file's attributes for a day and its pages across opens:
// an open of a file changed beside the mount since has it drop both, so that
// the file reads as the source, and without the kernel's writeback cache
// (--log-all) also has the source's size.
TEST(DaemonKernelView, AnOpenDropsWhatTheKernelHoldsOfAFileChangedBeside) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::size_t new_size;
  };
  for (const Case& c : {Case{"pages", {}, 1 << 20}, Case{"size", {"--log-all"}, 1 << 19}}) {
    SCOPED_TRACE(c.name);
    MountGround ground;
    QuarnixMount mount(ground.source, ground.mountpoint, c.options, in_directory(ground.work));
    ASSERT_TRUE(mount.started()) << mount.process().err();
    const fs::path file = ground.mountpoint / "file";
    const std::string written = random_bytes(1 << 20, 3);
    write_file(file, written);
    // The kernel holds the file's pages and its attributes.
    EXPECT_TRUE(read_file(file) == written);
    EXPECT_EQ(fs::file_size(file), written.size());
    const std::string beside = random_bytes(c.new_size, 4);
    write_file(ground.source / "file", beside);
    // The size as the kernel has it once the file is open, before a read ends short.
    const UniqueFd fd(::open(file.c_str(), O_RDONLY));
    struct stat info {};
    EXPECT_EQ(::fstat(fd.get(), &info), 0);
    EXPECT_EQ(static_cast<std::size_t>(info.st_size), c.new_size);
    EXPECT_TRUE(read_file(file) == beside);
  }
}

}  // namespace
}  // namespace quarnix::testing
