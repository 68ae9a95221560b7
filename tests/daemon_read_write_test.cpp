// File contents through the real daemon: reads, writes, holes, appends,
// truncation, fallocate, flock, extended attributes and asynchronous direct
// writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/aio_abi.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string_view>

#include "tests/fixtures/bounded_thread.hpp"
#include "tests/fixtures/quarnix_mount.hpp"
#include "tests/fixtures/test_data.hpp"

namespace quarnix::testing {
namespace {

namespace fs = std::filesystem;

// A descriptor that closes itself.
class Fd {
 public:
  // The descriptor is -1 when the open fails, and every test checks get() before relying on it.
  // The mode is passed every time, but open uses it only when the flags include O_CREAT.
  Fd(const fs::path& path, int flags, mode_t mode = 0644) : fd(::open(path.c_str(), flags, mode)) {}
  // Only a descriptor that actually opened is closed, so a failed open leaves nothing to clean up.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Copying is deleted because two copies would each close the same descriptor number, and the
  // second close could hit a descriptor reused in the meantime.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd; }

 private:
  int fd;
};

// The parameter is the list of daemon options, so each instantiation below runs the same test
// against a differently configured mount.
class ReadWrite : public ::testing::TestWithParam<std::vector<std::string>> {};

// The string `model` holds what the file should contain. Every write through the mount is applied
// to it too, and every read is compared with it, so one divergence fails the round that exposes
// it.
TEST_P(ReadWrite, RandomWritesAndReadsMatchTheSource) {
  MountGround ground;
  // 8 << 20 is 8 MiB, large enough that writes of up to 1 MiB land at many different offsets.
  constexpr std::size_t file_size = 8 << 20;
  std::string model = random_bytes(file_size, 1);
  write_file(ground.source / "big", model);
  const ProcessOptions in_work = in_directory(ground.work);
  QuarnixMount mount(ground.source, ground.mountpoint, GetParam(), in_work);
  ASSERT_TRUE(mount.started());

  Fd file(ground.mountpoint / "big", O_RDWR);
  ASSERT_GE(file.get(), 0);
  // The fixed seed makes the sequence of sizes and offsets the same on every run, so a failing
  // round can be reproduced.
  std::mt19937 generator(2);
  for (int round = 0; round < 40; ++round) {
    // Sizes beyond one FUSE request (128 KiB), at unaligned offsets.
    const std::size_t size = 1 + generator() % (1 << 20);
    // Since offset < file_size - size, every access ends inside the file. For size 1 MiB the
    // offset stays below 7 MiB, so writes never grow the file and the model's length never
    // changes.
    const std::size_t offset = generator() % (file_size - size);
    // Even rounds write and odd rounds read, so round 0 always writes first and each read can see
    // the write before it.
    if (round % 2 == 0) {
      // Seeding with round + 100 gives each write different bytes, so a write landing at the wrong
      // place changes the model comparison.
      const std::string data = random_bytes(size, round + 100);
      ASSERT_EQ(::pwrite(file.get(), data.data(), size, static_cast<off_t>(offset)),
                static_cast<ssize_t>(size));
      model.replace(offset, size, data);
    } else {
      std::string data(size, '\0');
      ASSERT_EQ(::pread(file.get(), data.data(), size, static_cast<off_t>(offset)),
                static_cast<ssize_t>(size));
      ASSERT_EQ(data, model.substr(offset, size)) << "round " << round;
    }
  }
  // The fsync comes before the source is read directly, so the comparison with the source below
  // sees every write made through the mount.
  ASSERT_EQ(::fsync(file.get()), 0);
  EXPECT_EQ(read_file(ground.source / "big"), model);
  // After drop_caches(3), the final read through the mount is compared with the model as well as
  // the source.
  drop_caches(3);
  EXPECT_EQ(read_file(ground.mountpoint / "big"), model);
}

// The three option lists are none, --nosplice and --log-all. Each one drives the same random
// workload.
INSTANTIATE_TEST_SUITE_P(Transfer, ReadWrite,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--nosplice"},
                                           std::vector<std::string>{"--log-all"}));

// Three bytes written at 100 MiB must give a source file 100 MiB + 3 bytes long (104857603) whose
// allocated blocks stay far below 1 MiB, which shows the gap was not filled in.
TEST(DaemonContents, SparseFilesKeepTheirHoles) {
  MountGround ground;
  QuarnixMount mount(ground.source, ground.mountpoint);
  ASSERT_TRUE(mount.started());
  {
    Fd file(ground.mountpoint / "sparse", O_CREAT | O_RDWR);
    ASSERT_GE(file.get(), 0);
    ASSERT_EQ(::pwrite(file.get(), "end", 3, 100 << 20), 3);
  }
  struct stat info {};
  ASSERT_EQ(::stat((ground.source / "sparse").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, (100 << 20) + 3);
  // st_blocks counts 512-byte units, so the product is the number of bytes actually allocated.
  EXPECT_LT(info.st_blocks * 512, 1 << 20);
  Fd file(ground.mountpoint / "sparse", O_RDONLY);
  // The buffer is prefilled with 'x', so zeros after the read prove that pread itself delivered
  // zeros from the hole.
  std::string hole(4096, 'x');
  ASSERT_EQ(::pread(file.get(), hole.data(), hole.size(), 50 << 20), 4096);
  EXPECT_EQ(hole, std::string(4096, '\0'));
}

// The reader is opened before the truncate, so the test checks that an already open descriptor
// sees the new, shorter size rather than the length it had when it was opened.
TEST(DaemonContents, AppendsTruncationAndShortReads) {
  MountGround ground;
  write_file(ground.source / "log", "first\n");
  QuarnixMount mount(ground.source, ground.mountpoint);
  ASSERT_TRUE(mount.started());
  {
    // O_APPEND places both writes after the existing "first\n" no matter where the descriptor's
    // offset is.
    Fd file(ground.mountpoint / "log", O_WRONLY | O_APPEND);
    ASSERT_GE(file.get(), 0);
    ASSERT_EQ(::write(file.get(), "second\n", 7), 7);
    ASSERT_EQ(::write(file.get(), "third\n", 6), 6);
  }
  EXPECT_EQ(read_file(ground.source / "log"), "first\nsecond\nthird\n");

  Fd reader(ground.mountpoint / "log", O_RDONLY);
  ASSERT_EQ(::truncate((ground.mountpoint / "log").c_str(), 3), 0);
  char buffer[64];
  // 64 bytes are requested but only 3 remain after the truncate, so this is a short read.
  EXPECT_EQ(::pread(reader.get(), buffer, sizeof buffer, 0), 3);
  EXPECT_EQ(std::string(buffer, 3), "fir");
  // Offset 10 lies beyond the new end of 3, so the read returns 0, which is end of file, and not
  // an error.
  EXPECT_EQ(::pread(reader.get(), buffer, sizeof buffer, 10), 0);
  EXPECT_EQ(read_file(ground.source / "log"), "fir");
}

// Mode 0 grows the file from 3 bytes to 1 MiB. KEEP_SIZE and PUNCH_HOLE are both refused with
// EOPNOTSUPP and leave the size at 1 MiB.
TEST(DaemonContents, FallocateServesOnlyPlainAllocation) {
  MountGround ground;
  write_file(ground.source / "file", "abc");
  QuarnixMount mount(ground.source, ground.mountpoint);
  ASSERT_TRUE(mount.started());
  Fd file(ground.mountpoint / "file", O_RDWR);
  ASSERT_EQ(::fallocate(file.get(), 0, 0, 1 << 20), 0);
  EXPECT_EQ(fs::file_size(ground.source / "file"), 1u << 20);
  EXPECT_EQ(::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, 2 << 20), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(::fallocate(file.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(fs::file_size(ground.source / "file"), 1u << 20);
  // The expected four bytes include a trailing NUL: the original "abc" is followed by zeros from
  // the plain allocation.
  EXPECT_EQ(read_file(ground.mountpoint / "file").substr(0, 4), std::string("abc\0", 4));
}

TEST(DaemonContents, FlockConflictsBetweenProcesses) {
  MountGround ground;
  write_file(ground.source / "lock", "");
  QuarnixMount mount(ground.source, ground.mountpoint);
  ASSERT_TRUE(mount.started());
  Fd held(ground.mountpoint / "lock", O_RDONLY);
  // The parent holds an exclusive lock for the whole time the child makes its non-blocking
  // attempt.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  // The pipe makes the parent wait until the child has made its non-blocking attempt before it
  // releases the lock. Without it, the child might try only after the release and be granted the
  // lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the file again instead of using the inherited descriptor. A flock lock
    // belongs to the open file description, so the inherited one would already share the parent's
    // lock.
    const int fd = ::open((ground.mountpoint / "lock").c_str(), O_RDONLY);
    // With LOCK_NB, a conflicting lock fails at once with EWOULDBLOCK instead of waiting.
    const bool refused = ::flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK;
    char answer = refused ? 'r' : 'a';
    ssize_t written = ::write(ready[1], &answer, 1);
    // Then wait for the lock, which the parent gives up.
    const bool granted = written == 1 && ::flock(fd, LOCK_EX) == 0;
    // _exit skips atexit handlers and stdio flushing, so the forked copy of the test process does
    // not run test teardown a second time.
    _exit(granted ? 0 : 1);
  }
  char answer = 0;
  // This read blocks until the child reports the outcome of its first attempt.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'r');
  // Releasing the lock lets the child's blocking flock succeed, and only then can the child exit
  // with 0.
  ASSERT_EQ(::flock(held.get(), LOCK_UN), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(DaemonContents, ExtendedAttributesPassThrough) {
  MountGround ground;
  write_file(ground.source / "file", "");
  fs::create_symlink("file", ground.source / "link");
  QuarnixMount mount(ground.source, ground.mountpoint);
  ASSERT_TRUE(mount.started());
  const std::string file = (ground.mountpoint / "file").string();

  // A freshly written file has no extended attributes, so the list size is 0.
  EXPECT_EQ(::listxattr(file.c_str(), nullptr, 0), 0);
  // XATTR_CREATE makes the second set of the same name fail with EEXIST and leaves the value
  // "12345".
  ASSERT_EQ(::setxattr(file.c_str(), "user.five", "12345", 5, XATTR_CREATE), 0);
  EXPECT_EQ(::setxattr(file.c_str(), "user.five", "x", 1, XATTR_CREATE), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(::setxattr(file.c_str(), "user.empty", "", 0, 0), 0);
  // A null buffer with size 0 asks only for the value's length, which is 5.
  EXPECT_EQ(::getxattr(file.c_str(), "user.five", nullptr, 0), 5);
  char value[16];
  // A 2-byte buffer is too small for 5 bytes, so the call fails with ERANGE.
  EXPECT_EQ(::getxattr(file.c_str(), "user.five", value, 2), -1);
  EXPECT_EQ(errno, ERANGE);
  ASSERT_EQ(::getxattr(file.c_str(), "user.five", value, 5), 5);
  EXPECT_EQ(std::string(value, 5), "12345");
  EXPECT_EQ(::getxattr(file.c_str(), "user.empty", value, sizeof value), 0);
  EXPECT_EQ(::getxattr(file.c_str(), "user.none", value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);

  const ssize_t list_size = ::listxattr(file.c_str(), nullptr, 0);
  // The list holds each name followed by a NUL. Each sizeof of a literal includes its NUL: 10 + 11
  // gives 21 bytes.
  EXPECT_EQ(list_size, static_cast<ssize_t>(sizeof "user.five" + sizeof "user.empty"));
  std::string names(static_cast<std::size_t>(list_size), '\0');
  EXPECT_EQ(::listxattr(file.c_str(), names.data(), names.size()), list_size);
  // A 3-byte buffer cannot hold the list, so this is the same ERANGE rule as for values.
  EXPECT_EQ(::listxattr(file.c_str(), names.data(), 3), -1);
  EXPECT_EQ(errno, ERANGE);

  ASSERT_EQ(::removexattr(file.c_str(), "user.five"), 0);
  // The name is already gone, so a second remove fails with ENODATA.
  EXPECT_EQ(::removexattr(file.c_str(), "user.five"), -1);
  EXPECT_EQ(errno, ENODATA);
  char source_value[16];
  // Reading user.empty from the source file directly shows that the set made through the mount
  // reached the source, with a value of length 0.
  EXPECT_EQ(::getxattr((ground.source / "file").c_str(), "user.empty", source_value, 16), 0);

  // Without a cache the drop command is an ordinary name, refused as the source refuses it.
  const int direct = ::setxattr((ground.source / "file").c_str(), "quarnix_drop_cache", "1", 1, 0);
  // errno is saved at once, because the next setxattr overwrites it.
  const int direct_errno = errno;
  // The mount must give the same return value and errno as the direct call on the source, whatever
  // that outcome is.
  EXPECT_EQ(::setxattr(file.c_str(), "quarnix_drop_cache", "1", 1, 0), direct);
  EXPECT_EQ(errno, direct_errno);

  // Symbolic links are refused (the kernel itself refuses user.* names on them).
  const std::string link = (ground.mountpoint / "link").string();
  // A trusted.* name is used rather than user.*, so the EOPNOTSUPP checked here comes from the
  // mount's handling of links and not from the kernel's rule for user.* names.
  EXPECT_EQ(::lgetxattr(link.c_str(), "trusted.x", value, sizeof value), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(::lsetxattr(link.c_str(), "trusted.x", "1", 1, 0), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(::llistxattr(link.c_str(), value, sizeof value), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

// Writes `count` buffers of `size` bytes, the nth at n * `size`, with one
// io_submit, and waits for them: how many wrote their whole buffer.
int write_asynchronously(int fd, const char* buffers, std::size_t size, int count) {
  // io_setup is sized for count events. If the context cannot be created, the function returns -1,
  // which never equals a positive chunk count.
  aio_context_t context = 0;
  if (::syscall(SYS_io_setup, count, &context) != 0) return -1;
  // The iocbs are value-initialised, so every field not set below, such as flags and priority, is
  // zero.
  std::vector<iocb> blocks(count);
  std::vector<iocb*> pointers;
  for (int i = 0; i < count; ++i) {
    blocks[i].aio_lio_opcode = IOCB_CMD_PWRITE;
    blocks[i].aio_fildes = static_cast<uint32_t>(fd);
    // Buffer n starts at buffers + n * size and is written at file offset n * size. For size 64
    // KiB, buffer 3 goes to offset 196608.
    blocks[i].aio_buf = reinterpret_cast<uint64_t>(buffers + i * size);
    blocks[i].aio_nbytes = size;
    blocks[i].aio_offset = static_cast<int64_t>(i * size);
    pointers.push_back(&blocks[i]);
  }
  // io_submit may accept fewer than count, or fail with a negative result. The loop below waits
  // only for what was submitted, and a failed submit skips it entirely.
  const long submitted = ::syscall(SYS_io_submit, context, count, pointers.data());
  int whole = 0;
  std::vector<io_event> events(count);
  // The timeout applies to each io_getevents call separately, not to the wait as a whole.
  timespec deadline{20, 0};
  // The loop ends when all submitted events are collected, or when a call returns 0 (timed out) or
  // a negative value (error). Starting ended at 1 only lets the loop begin.
  for (long done = 0, ended = 1; done < submitted && ended > 0; done += ended) {
    ended = ::syscall(SYS_io_getevents, context, 1, submitted - done, events.data(), &deadline);
    // Only a completion whose res equals the full size counts. A short write or an error (a
    // negative res) is left out of the result.
    for (long i = 0; i < ended; ++i)
      whole += events[i].res == static_cast<int64_t>(size) ? 1 : 0;
  }
  ::syscall(SYS_io_destroy, context);
  return whole;
}

// Buffered reads while asynchronous direct writes are under way may bring the
// bytes from before the writes into the page cache; once the writes are done,
// a new open of the file reads what they wrote.
TEST(DaemonContents, AsynchronousDirectWritesAreReadAfterANewOpen) {
  // Each round writes 64 chunks of 64 KiB, which is 4 MiB, with one io_submit.
  MountGround ground;
  QuarnixMount mount(ground.source, ground.mountpoint);
  ASSERT_TRUE(mount.started());
  const fs::path file = ground.mountpoint / "file";
  constexpr std::size_t chunk = 64 << 10;
  constexpr int chunks = 64;
  // O_DIRECT needs aligned buffers, which is why the buffers below come from aligned_alloc with
  // 4096-byte alignment.
  const Fd direct(file, O_RDWR | O_CREAT | O_DIRECT);
  // Writes within the file's size are asynchronous; growing ones are not.
  ASSERT_EQ(::ftruncate(direct.get(), chunk * chunks), 0);
  const std::unique_ptr<char, decltype(&std::free)> buffers(
      static_cast<char*>(std::aligned_alloc(4096, chunk * chunks)), &std::free);
  // There are eight rounds, 'a' to 'h', and chunk i holds round + i % 7. Round 'a' puts 'b' in
  // chunk 8, and round 'b' puts 'c' there. Each round therefore changes every chunk, and a stale
  // chunk shows up in the comparison.
  for (char round = 'a'; round < 'i'; ++round) {
    for (int i = 0; i < chunks; ++i)
      std::fill_n(buffers.get() + i * chunk, chunk, static_cast<char>(round + i % 7));
    // The flag tells the reader thread to stop. It is cleared only after all the writes have
    // completed or timed out.
    std::atomic<bool> writing{true};
    // The thread keeps reading every chunk through its own buffered descriptor while the writes
    // are in flight. What it reads is ignored, because it exists only to pull older bytes into the
    // page cache.
    BoundedThread reader([&] {
      const Fd buffered(file, O_RDONLY);
      for (std::string bytes(chunk, '\0'); writing;)
        for (int i = 0; i < chunks; ++i)
          ::pread(buffered.get(), bytes.data(), chunk, static_cast<off_t>(i * chunk));
    });
    // Every one of the 64 chunk writes must complete in full.
    EXPECT_EQ(write_asynchronously(direct.get(), buffers.get(), chunk, chunks), chunks)
        << "writes done within 20 seconds";
    writing = false;
    // The reader is joined before the reopen, so no buffered read can race with the final check.
    reader.join("the buffered reader");
    const Fd reopened(file, O_RDONLY);
    std::string bytes(chunk * chunks, '\0');
    // One pread of the whole 4 MiB through the fresh descriptor is compared byte for byte with
    // this round's buffers.
    ASSERT_EQ(::pread(reopened.get(), bytes.data(), bytes.size(), 0), ssize_t{chunk * chunks});
    EXPECT_TRUE(bytes == std::string_view(buffers.get(), bytes.size())) << "round " << round;
  }
}

}  // namespace
}  // namespace quarnix::testing
