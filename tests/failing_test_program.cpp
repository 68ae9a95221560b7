// A test program whose tests start a mount, a process group and a tmpfs and
// then fail in ways that cut the usual clean-up short. It writes what it
// started to files in the directory named by its argument, for the test that
// runs it to check that none of it outlives the program.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/fixtures/bounded_thread.hpp"
#include "tests/fixtures/process.hpp"
#include "tests/fixtures/quarnix_mount.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/test_data.hpp"
#include "tests/fixtures/tmpfs_mount.hpp"

namespace quarnix::testing {
namespace {

namespace fs = std::filesystem;

fs::path report_directory;

// Starts the fixtures, writes down what they started, and then fails as
// `fail` does.
void start_fixtures_then(const std::function<void()>& fail) {
  MountGround ground;
  write_file(report_directory / "ground", ground.root.path().string());
  QuarnixMount mount(ground.source, ground.mountpoint);
  ASSERT_TRUE(mount.started());
  write_file(report_directory / "mount", mount.mountpoint().string());
  write_file(report_directory / "daemon", std::to_string(mount.process().pid()));
  const fs::path sleep_pid = report_directory / "sleep";
  Process background({"sh", "-c", "sleep 120 & echo $! > \"$0\"; wait", sleep_pid.string()},
                     ground.work / "sh");
  write_file(report_directory / "group", std::to_string(background.pid()));
  ASSERT_TRUE(holds_within([&] { return read_file(sleep_pid).ends_with("\n"); }));
  TmpfsMount tmpfs(ground.root / "tmpfs");
  write_file(report_directory / "tmpfs", tmpfs.mountpoint.string());
  fail();
}

TEST(FailingTestProgram, AThreadNeverEnds) {
  start_fixtures_then([] {
    BoundedThread stuck([] {
      while (true)
        std::this_thread::sleep_for(std::chrono::hours(1));
    });
    stuck.join("the stuck thread", std::chrono::milliseconds(100));
  });
}

// Once the fixtures are in place, the temporary directory (a small tmpfs of
// the test that runs this) keeps no block and no inode free: their clean-up
// has no room for a new file or directory.
TEST(FailingTestProgram, TheTemporaryDirectoryFillsUp) {
  start_fixtures_then([] {
    const fs::path temporary = fs::temp_directory_path();
    std::ofstream blocks(temporary / "blocks");
    while (blocks << std::string(4096, 'f') << std::flush) {
    }
    for (int inode = 0; std::ofstream(temporary / std::to_string(inode)); ++inode) {
    }
    TempDir more;
  });
}

TEST(FailingTestProgram, Terminates) {
  start_fixtures_then([] { std::terminate(); });
}

}  // namespace
}  // namespace quarnix::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2) return 2;
  quarnix::testing::report_directory = argv[1];
  return RUN_ALL_TESTS();
}
