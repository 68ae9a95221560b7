// What a peer's stray bytes cost on-demand materialization. A reader waits
// for 20 download blocks one after another, each answered on its own: with
// whole notifications only, with one stray byte before or after each answer,
// and with one whole record naming no file before each. Then ten reads wait
// while 64 MiB of zeros, or of records naming no file, come before their
// answers.
// Prints the milliseconds per answer and the daemon's CPU seconds to find
// the answers after the flood.
#include <boost/format.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/fixtures/materialization_peer.hpp"
#include "tests/fixtures/test_data.hpp"

using namespace quarnix::testing;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t block_size = 131072;
constexpr uint64_t no_file = uint64_t{1} << 40;  // an inode number no file has

// User and system time of a process, from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int skipped = 0; skipped < 11; ++skipped)
    fields >> field;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A mount of one placeholder of `blocks` download blocks, "f".
struct Ground {
  explicit Ground(uint64_t blocks) : peer(ground, block_size) {
    peer.add_placeholder("f", random_bytes(blocks * block_size, 1));
    // No read-ahead of the kernel: each read asks for its own block only.
    if (!peer.start({"--log-all"})) throw std::runtime_error("quarnix did not mount");
  }
  MountGround ground;
  MaterializationPeer peer;
  const fs::path file = ground.mountpoint / "f";
};

void expect_read(FileCall& read) {
  if (read.call.result() != 10) throw std::runtime_error("a read did not get its block");
}

double milliseconds_per_answer(const std::string& before_each, uint64_t answers,
                               const std::string& after_each = "") {
  Ground mount(answers);
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t block = 0; block < answers; ++block) {
    FileCall read = pread_in_background(mount.peer, mount.file, block * block_size, 10);
    const std::optional<MatRequest> request = mount.peer.next_request();
    if (!request) throw std::runtime_error("no request came");
    mount.peer.store_block("f", request->block);
    mount.peer.send_raw(before_each + notification_bytes(request->ino, request->block, 0) +
                        after_each);
    expect_read(read);
  }
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  mount.peer.unmount_and_wait();
  return elapsed.count() / static_cast<double>(answers);
}

double cpu_seconds_after(const std::string& flood) {
  constexpr uint64_t reads = 10;
  Ground mount(reads);
  std::vector<FileCall> calls;
  for (uint64_t block = 0; block < reads; ++block)
    calls.push_back(pread_in_background(mount.peer, mount.file, block * block_size, 10));
  std::string answers;
  for (const MatRequest& request : take_requests(mount.peer, "f", 0, reads)) {
    mount.peer.store_block("f", request.block);
    answers += notification_bytes(request.ino, request.block, 0);
  }
  const pid_t daemon = mount.peer.mount().process().pid();
  const double before = cpu_seconds(daemon);
  mount.peer.send_raw(flood + answers);
  for (FileCall& read : calls)
    expect_read(read);
  const double used = cpu_seconds(daemon) - before;
  mount.peer.unmount_and_wait();
  return used;
}

}  // namespace

int main() {
  constexpr uint64_t answers = 20;
  std::cout << boost::format("%-40s %12s\n") % "around each of 20 answers" % "ms/answer";
  std::cout << boost::format("%-40s %12.2f\n") % "nothing" % milliseconds_per_answer("", answers);
  std::cout << boost::format("%-40s %12.2f\n") % "one stray byte before" %
                   milliseconds_per_answer("x", answers);
  // A peer that ends each record with a line break.
  std::cout << boost::format("%-40s %12.2f\n") % "one stray byte after" %
                   milliseconds_per_answer("", answers, "\n");
  std::cout << boost::format("%-40s %12.2f\n") % "one record naming no file before" %
                   milliseconds_per_answer(notification_bytes(no_file, 0, 0), answers);

  constexpr std::size_t flood_size = std::size_t{64} << 20;
  std::string records;
  for (uint64_t index = 0; records.size() < flood_size; ++index)
    records += notification_bytes(no_file + index % 1000, index, 0);
  std::cout << boost::format("\n%-40s %12s\n") % "64 MiB before the answers of 10 reads" %
                   "CPU seconds";
  std::cout << boost::format("%-40s %12.2f\n") % "zeros" %
                   cpu_seconds_after(std::string(flood_size, '\0'));
  std::cout << boost::format("%-40s %12.2f\n") % "records naming no file" %
                   cpu_seconds_after(records);
  return 0;
}
