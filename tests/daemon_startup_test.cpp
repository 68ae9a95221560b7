// Start-up checks, mounting and shutdown of the real daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/unique_fd.hpp"
#include "tests/fixtures/mount_table.hpp"
#include "tests/fixtures/quarnix_mount.hpp"
#include "tests/fixtures/test_data.hpp"

namespace quarnix::testing {
namespace {

namespace fs = std::filesystem;

// Builds the two usage lines and the blank line after them; help output starts with this text, and
// every command-line error ends with it.
std::string usage_text() {
  const std::string binary = quarnix_binary();
  return "Usage: " + binary + " --help\n       " + binary + " [options] <source> <mountpoint>\n\n";
}

// The vector is taken by value so the binary path can be put in front as the program name without
// changing the caller's list.
ProgramResult run_quarnix(std::vector<std::string> arguments, const ProcessOptions& options = {}) {
  arguments.insert(arguments.begin(), quarnix_binary());
  return run_program(arguments, options);
}

TEST(DaemonStartup, HelpPrintsUsageAndOptions) {
  const ProgramResult result = run_quarnix({"--help"});
  EXPECT_EQ(result.status, 0);
  // rfind at position 0 only matches at the very start, so this checks that the output begins with
  // the usage text directly followed by "Options:".
  EXPECT_EQ(result.out.rfind(usage_text() + "Options:\n", 0), 0u) << result.out;
  for (const char* text :
       {"--v arg (=2)", "Log level (0: error, 1: warn, 2: info", "3+: debug\n",
        "--download-blocksize arg (=10485760)", "--cache-blocksize arg (=131072)",
        "--disable-vfscache", "Run single-threaded (for testing only)"})
    EXPECT_NE(result.out.find(text), std::string::npos) << text;
  // The help text ends with a blank line, so the last two characters are both newlines.
  EXPECT_EQ(result.out.substr(result.out.size() - 2), "\n\n");
  EXPECT_EQ(result.err, "");
}

// Command-line errors exit with status 2. Standard error holds exactly the one error line followed
// by the usage text, and nothing goes to standard output.
TEST(DaemonStartup, CommandLineErrorsExitWithUsage) {
  TempDir directory;
  const std::string dir = directory.path().string();
  struct Case {
    std::vector<std::string> arguments;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {{dir}, "Invalid number of arguments"},
      {{dir, dir, dir}, "Invalid number of arguments"},
      {{"--no-such-option", dir, dir}, "unrecognised option '--no-such-option'"},
      {{"--v", "x", dir, dir}, "the argument ('x') for option '--v' is invalid"},
      {{"--cache-blocksize", "0", dir, dir},
       "the argument ('0') for option '--cache-blocksize' must be a positive number of bytes"},
      {{"--download-blocksize", "-1", dir, dir},
       "the argument ('-1') for option '--download-blocksize' must be a positive number of bytes"},
      {{"--forgetmat", dir, dir},
       "--forgetmat requires --ondemand: reads of its placeholders would wait forever"},
  };
  for (const auto& test_case : cases) {
    const ProgramResult result = run_quarnix(test_case.arguments);
    EXPECT_EQ(result.status, 2) << test_case.first_line;
    EXPECT_EQ(result.err, test_case.first_line + "\n" + usage_text());
    EXPECT_EQ(result.out, "");
  }
}

// Each failed option check has its own exit status: 5 for the blocksize check and 6 for the
// read-ahead check. The 1 MiB cache file is written private so that only the option checks can
// fail.
TEST(DaemonStartup, OptionChecksHaveTheirExitStatus) {
  TempDir directory;
  const std::string dir = directory.path().string();
  const std::string cachefile = (directory / "cache").string();
  write_private_file(cachefile, std::string(1 << 20, '\0'));

  // The help output gives 131072 as the default cache blocksize, so 131073 is one byte past a
  // whole multiple and must be refused.
  ProgramResult result = run_quarnix(
      {"--ondemand", "--cachefile", cachefile, "--download-blocksize", "131073", dir, dir});
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.err,
            "quarnix: Download blocksize must be integer multiple of cache blocksize.\n");

  // The profile path does not exist, yet the reported error is the missing cache, since no
  // --cachefile is given.
  result = run_quarnix({"--readahead-profile", (directory / "missing").string(), dir, dir});
  EXPECT_EQ(result.status, 6);
  EXPECT_EQ(result.err, "quarnix: Readahead requires caching to be enabled.\n");
}

// Path errors exit with status 1 and print one line naming which argument failed. The first
// argument is the source and the second is the mountpoint.
TEST(DaemonStartup, PathChecks) {
  TempDir directory;
  fs::create_directory(directory / "dir");
  fs::create_directory_symlink(directory / "dir", directory / "link");
  write_file(directory / "file", "x");
  const std::string dir = (directory / "dir").string();
  const std::string missing = (directory / "missing").string();

  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{dir, missing},
       "quarnix: ERROR: failed to stat mountpoint (\"" + missing +
           "\"): No such file or directory\n"},
      {{dir, (directory / "link").string()}, "quarnix: ERROR: mountpoint is not a directory\n"},
      {{dir, (directory / "file").string()}, "quarnix: ERROR: mountpoint is not a directory\n"},
      {{missing, dir},
       "quarnix: ERROR: failed to stat source (\"" + missing + "\"): No such file or directory\n"},
      {{(directory / "link").string(), dir}, "quarnix: ERROR: source is not a directory\n"},
  };
  for (const auto& test_case : cases) {
    const ProgramResult result = run_quarnix(test_case.arguments);
    EXPECT_EQ(result.status, 1) << test_case.message;
    EXPECT_EQ(result.err, test_case.message);
  }
}

// The daemon mounts on the directory it checked, also when the mountpoint's
// name is swapped for a link to another directory just before the mount.
TEST(DaemonMount, MountsOnTheDirectoryItChecked) {
  MountGround ground;
  // Canonical paths are used so that they compare equal to the paths the mount table reports.
  const fs::path root = fs::canonical(ground.root.path());
  const fs::path victim = root / "victim", moved = root / "moved";
  fs::create_directory(victim);
  fs::create_directory_symlink(victim, moved);
  ProcessOptions options = in_directory(ground.work);
  // The preload library is told to exchange the names root/mnt and moved right before the mount.
  // The directory that was checked then sits under moved, while mnt becomes the link to victim.
  options.environment = {
      std::string("LD_PRELOAD=") + EXCHANGE_BEFORE_MOUNT_PRELOAD,
      "QUARNIX_EXCHANGE_BEFORE_MOUNT=" + (root / "mnt").string() + ":" + moved.string()};
  Process daemon({quarnix_binary(), ground.source.string(), (root / "mnt").string()},
                 root / "daemon", options);
  // The destructor runs on every way out of the test, including a failed ASSERT, so neither path
  // stays mounted afterwards.
  struct UnmountBoth {
    fs::path first, second;
    ~UnmountBoth() {
      unmount(first);
      unmount(second);
    }
  } unmount_both{moved, victim};
  // This waits for a mount on either path, so a mount on the wrong one is caught by the checks
  // below instead of timing out here.
  ASSERT_TRUE(holds_within([&] { return is_mounted(moved) || is_mounted(victim); }))
      << daemon.err();
  EXPECT_TRUE(is_mounted(moved));
  EXPECT_FALSE(is_mounted(victim));
  // Both are unmounted before waiting, because the daemon only exits once its mount is gone.
  unmount(moved);
  unmount(victim);
  EXPECT_EQ(exit_status(daemon.wait()), 0) << daemon.err();
}

// A standard descriptor the daemon starts without is never taken by a file
// it opens: with --ondemand standard input and output are the peer's channel
// and must be there, any other closed one is /dev/null from the start.
TEST(DaemonStartup, ClosedStandardDescriptors) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<int> closed;
    // When true, the daemon must exit with status 1 without mounting, because --ondemand uses
    // standard input and output as its channel to the peer.
    bool refused;
  };
  const std::vector<Case> cases = {{"ondemand without input", {"--ondemand"}, {0}, true},
                                   {"ondemand without output", {"--ondemand"}, {1}, true},
                                   {"ondemand without error", {"--ondemand"}, {2}, false},
                                   {"none of the three", {}, {0, 1, 2}, false}};
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    MountGround ground;
    const fs::path cachefile = ground.root / "cache";
    // 4 << 17 is 524288 bytes, which is four blocks of the default 131072-byte cache blocksize.
    write_private_file(cachefile, std::string(4 << 17, '\0'));
    std::vector<std::string> options = test_case.options;
    // --log-reads and --cachefile make the daemon open a log and a cache file. Without the
    // /dev/null placeholders, these files could land on a closed standard descriptor.
    options.insert(options.end(), {"--log-reads", "--cachefile", cachefile.string()});
    ProcessOptions process_options;
    process_options.working_directory = ground.work;
    process_options.closed_fds = test_case.closed;
    QuarnixMount mount(ground.source, ground.mountpoint, options, process_options);
    if (test_case.refused) {
      EXPECT_FALSE(mount.started());
      EXPECT_EQ(exit_status(mount.process().wait()), 1);
      EXPECT_NE(mount.process().err().find("ERROR: --ondemand needs the materialization peer"),
                std::string::npos)
          << mount.process().err();
      // Refused before the logs or the cache file were opened.
      EXPECT_TRUE(fs::is_empty(ground.work));
      // The .meta file next to the cache file is only written once the cache is in use, so its
      // absence shows the cache was never opened.
      EXPECT_FALSE(fs::exists(cachefile.string() + ".meta"));
      continue;
    }
    ASSERT_TRUE(mount.started()) << mount.process().err();
    // Each entry under /proc/<pid>/fd is a link to what that descriptor refers to in the running
    // daemon.
    const std::string descriptors = "/proc/" + std::to_string(mount.process().pid()) + "/fd/";
    for (const int fd : test_case.closed)
      EXPECT_EQ(fs::read_symlink(descriptors + std::to_string(fd)), "/dev/null") << fd;
    EXPECT_EQ(mount.unmount_and_wait(), 0);
  }
}

TEST(DaemonMount, ServesAndPrintsStatisticsOnSigusr1) {
  MountGround ground;
  write_file(ground.source / "file", "contents");
  QuarnixMount mount(ground.source, ground.mountpoint);
  ASSERT_TRUE(mount.started()) << mount.process().err();

  mount.process().signal(SIGUSR1);
  // With neither the cache nor read-ahead enabled, the statistics report is just these two lines.
  const std::string expected = "INFO: Cache not active.\nINFO: Read-ahead not active.\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The signal is handled asynchronously, so standard error is polled every 5 ms for up to 10 s
  // until the report appears.
  while (mount.process().err() != expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(mount.process().err(), expected);
  EXPECT_EQ(read_file(ground.mountpoint / "file"), "contents");

  // At exit only active parts report.
  EXPECT_EQ(mount.unmount_and_wait(), 0);
  // Standard error is unchanged after shutdown: parts that are not active print nothing more at
  // exit.
  EXPECT_EQ(mount.process().err(), expected);
  EXPECT_EQ(mount.process().out(), "");
}

TEST(DaemonMount, Sigusr1LeavesTheCallsItInterruptsAlone) {
  MountGround ground;
  write_file(ground.source / "lock", "");
  // --single makes the daemon serve on one thread, so the blocked flock below leaves it no other
  // thread to handle requests.
  QuarnixMount mount(ground.source, ground.mountpoint, {"--single"});
  ASSERT_TRUE(mount.started()) << mount.process().err();
  // Held on the source itself, the lock blocks the daemon's one thread in
  // its flock for the client below.
  const UniqueFd held(::open((ground.source / "lock").c_str(), O_RDONLY));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  // The client's flock on the mounted file reaches the daemon, which then waits on the lock
  // already held on the source file.
  Process client({"flock", "-x", (ground.mountpoint / "lock").string(), "true"},
                 ground.work / "flock");
  // /proc/<pid>/syscall begins with the number of the system call the main thread is blocked in,
  // followed by a space.
  const std::string syscall = "/proc/" + std::to_string(mount.process().pid()) + "/syscall";
  EXPECT_TRUE(holds_within([&] {
    return read_file(syscall).rfind(std::to_string(SYS_flock) + " ", 0) == 0;
  })) << read_file(syscall);

  // The signal arrives while the daemon sits in flock. The report must still be printed, and the
  // client must still get its lock once the lock held here is released.
  mount.process().signal(SIGUSR1);
  EXPECT_TRUE(holds_within(
      [&] { return mount.process().err().find("INFO: Cache not active.") != std::string::npos; }));
  ASSERT_EQ(::flock(held.get(), LOCK_UN), 0);
  EXPECT_EQ(exit_status(client.wait()), 0) << client.err();
}

TEST(DaemonMount, TerminationBySignalExitsOne) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    MountGround ground;
    QuarnixMount mount(ground.source, ground.mountpoint, {"--single"});
    ASSERT_TRUE(mount.started()) << mount.process().err();
    // A signal that lands between libfuse's test of its exit flag and its
    // next read of the device is only seen with the next one: send again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (mount.process().running() && std::chrono::steady_clock::now() < deadline) {
      mount.process().signal(signal_number);
      // Once handled, the shutdown restores the default action: give it time
      // to end before sending again.
      const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (mount.process().running() && std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Ending by SIGTERM or SIGINT exits with status 1 and leaves nothing mounted.
    EXPECT_EQ(exit_status(mount.process().wait()), 1);
    EXPECT_FALSE(is_mounted(ground.mountpoint));
  }
}

TEST(DaemonMount, FailedMountExitsOneAfterSavingTheCache) {
  MountGround ground;
  const fs::path cachefile = ground.root / "cache";
  write_private_file(cachefile, std::string(4 << 17, '\0'));
  // unshare -m gives the shell its own mount namespace, and make-rprivate keeps the bind from
  // spreading outside it. With /dev/fuse replaced by /dev/null, the mount has to fail after the
  // cache is set up.
  const std::string command = "mount --make-rprivate / && mount --bind /dev/null /dev/fuse && " +
                              quarnix_binary() + " --cachefile " + cachefile.string() + " " +
                              ground.source.string() + " " + ground.mountpoint.string();
  const ProgramResult result = run_program({"unshare", "-m", "sh", "-c", command});
  EXPECT_EQ(result.status, 1) << result.err;
  // Even on a failed mount, the cache is saved: its statistics are printed and its .meta file is
  // written.
  EXPECT_NE(result.err.find("INFO: Cache stats: 0 hits, 0 misses.\n"), std::string::npos)
      << result.err;
  EXPECT_TRUE(fs::exists(cachefile.string() + ".meta"));
  // The daemon's own files are its own, whatever umask it serves with.
  EXPECT_EQ(fs::status(cachefile.string() + ".meta").permissions() & fs::perms::others_write,
            fs::perms::none);
  EXPECT_FALSE(is_mounted(ground.mountpoint));
}

TEST(DaemonStartup, UnwritableWorkingDirectoryForTheLog) {
  MountGround ground;
  // The unprivileged user needs search permission on the root to reach the work directory. The
  // work directory itself has no write bit for anyone.
  fs::permissions(ground.root.path(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(ground.work,
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_exec);
  // As root the directory is still writable; a user without rights gets the message.
  const ProgramResult result =
      run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", quarnix_binary(),
                   "--log-reads", ground.source.string(), ground.mountpoint.string()},
                  in_directory(ground.work));
  EXPECT_NE(result.status, 0);
  // The log name is oplog_ followed by eight digits, an underscore, six digits, and .csv.
  EXPECT_TRUE(std::regex_search(
      result.err, std::regex("INTERNAL ERROR: Unable to open oplog_\\d{8}_\\d{6}\\.csv\n")))
      << result.err;
}

// The capabilities asked for in init, as libfuse's debug output shows them.
struct InitReply {
  // Both fields are parsed from the hexadecimal values in the debug output and stay 0 if that
  // output is not found.
  unsigned long flags = 0;
  unsigned long max_readahead = 0;
};

// Mounts with --debug-fuse plus the given options, forces init to be answered, unmounts, and then
// reads the init flags and max_readahead from the daemon's standard error.
InitReply init_reply_of(const std::vector<std::string>& options) {
  MountGround ground;
  std::vector<std::string> all_options{"--debug-fuse"};
  all_options.insert(all_options.end(), options.begin(), options.end());
  const ProcessOptions in_work = in_directory(ground.work);
  QuarnixMount mount(ground.source, ground.mountpoint, all_options, in_work);
  EXPECT_TRUE(mount.started());
  // The mount shows before init is answered; the kernel holds any request
  // until it is, so one stat keeps the unmount from overtaking init.
  struct stat info {};
  EXPECT_EQ(::stat(ground.mountpoint.c_str(), &info), 0) << std::strerror(errno);
  mount.unmount_and_wait();
  const std::string err = mount.process().err();
  std::smatch match;
  InitReply reply;
  EXPECT_TRUE(std::regex_search(
      err, match,
      std::regex("INIT: \\d+\\.\\d+\n\\s+flags=0x([0-9a-f]+)\n\\s+max_readahead=0x([0-9a-f]+)")))
      << err;
  // A std::smatch has three entries (the whole match and two groups) only after a successful
  // search. Otherwise the reply stays all zeros.
  if (match.size() == 3) {
    // Base 16 is used because the captured text is hexadecimal without the 0x prefix; for example
    // "10010" becomes 65552.
    reply.flags = std::stoul(match[1], nullptr, 16);
    reply.max_readahead = std::stoul(match[2], nullptr, 16);
  }
  return reply;
}

TEST(DaemonMount, InitAsksForTheCapabilitiesOfTheOptions) {
  // Kernel protocol bits; the splice capabilities are libfuse's own and do not show here.
  constexpr unsigned long export_support = 1 << 4, flock_locks = 1 << 10, writeback = 1 << 16;
  const InitReply plain = init_reply_of({});
  EXPECT_EQ(plain.flags & (export_support | flock_locks | writeback),
            export_support | flock_locks | writeback);
  EXPECT_NE(plain.max_readahead, 0u);

  // --log-all clears the writeback bit and sets max_readahead to 0, while --log-reads keeps both
  // as they are in a plain mount.
  const InitReply log_all = init_reply_of({"--log-all"});
  EXPECT_EQ(log_all.flags & writeback, 0u);
  EXPECT_EQ(log_all.max_readahead, 0u);

  const InitReply log_reads = init_reply_of({"--log-reads"});
  EXPECT_EQ(log_reads.flags & writeback, writeback);
  EXPECT_NE(log_reads.max_readahead, 0u);
}

}  // namespace
}  // namespace quarnix::testing
