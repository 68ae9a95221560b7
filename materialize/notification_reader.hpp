// Whole `mat_notify` records from the peer, however the pipe cuts them, and
// the search for the record boundary once stray bytes have shifted it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "materialize/request_channel.hpp"
#include "support/stop_event.hpp"

namespace quarnix {

// How the reader tells notifications from stray bytes while the boundary is
// lost.
struct RecordTests {
  // The answers awaited now: the boundary is looked for at one of them.
  std::function<AwaitedAnswers()> awaited;
  // Whether a record of a known type that answers no request still names a
  // file the daemon knows, so that it can be the record after an answer.
  std::function<bool(const mat_notify&)> names_known_file;
};

class NotificationReader {
 public:
  // Reads `input_fd` until it ends or a stop is requested.
  NotificationReader(int input_fd, const StopEvent& stop);

  // The next notification; nothing once the input has ended (or failed) or a
  // stop was asked for. A record cut off by the end of the input is dropped
  // with an error line. While the boundary is lost, the next answer: the
  // first that no other answer overlaps, or, where answers overlap, the
  // first that the record after it confirms (it is no stray bytes), or,
  // where none is confirmed, the one that lines up with the peer's next
  // pause, else the first. How many bytes were skipped to reach it is
  // reported.
  std::optional<mat_notify> next(const RecordTests& tests);

  bool stopped() const { return stop_seen; }

  // The record returned last was none: the next one is looked for from the
  // byte after its start on.
  void lose_boundary();

 private:
  // undecided: an answer at `begin` that bytes still to come may overlap or
  // confirm.
  enum class Search { found, undecided, more_needed };
  // Moves `begin` past every offset that cannot start the next record.
  Search search(const RecordTests& tests);
  enum class Verdict { record, none, undecided };
  // What the answer at `begin` is, as far as the bytes in hand tell.
  Verdict judge(const AwaitedAnswers& awaited, const RecordTests& tests) const;
  // Whether the whole record after the one at `offset` is a notification too.
  bool confirmed(std::size_t offset, const AwaitedAnswers& awaited, const RecordTests& tests) const;
  // The first offset from `first` to `last` where a whole answer starts, or
  // `last` + 1.
  std::size_t first_answer(std::size_t first, std::size_t last,
                           const AwaitedAnswers& awaited) const;
  bool answer_at(std::size_t offset, const AwaitedAnswers& awaited) const;
  // The answer at `begin` stays undecided: the boundary is found at the
  // answer overlapping it that lines up with where the peer `paused`, else
  // at the one at `begin`.
  void settle(const AwaitedAnswers& awaited, bool paused);
  // Whether no input comes for a moment (false on a stop, which `fill` sees).
  bool input_quiet() const;
  // Whether more input can be read at once.
  bool input_waiting() const;
  void boundary_found();
  mat_notify record_at(std::size_t offset) const;
  void report_skipped(std::size_t count) const;
  // At the end of the input: the bytes left are no whole record.
  void report_leftover() const;
  // failed: a stop, or reading failed for good.
  enum class Fill { more, ended, failed };
  Fill fill();

  int input_fd;
  const StopEvent& stop;
  bool stop_seen = false;
  static constexpr int max_failed_reads = 2;
  int failed_reads = 0;  // in a row
  // Room for all a pipe holds, and a record more.
  std::vector<char> buffer;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool read_filled_room = false;  // the last read
  std::size_t last_start = 0;     // of the record returned last
  bool searching = false;
  std::size_t skipped = 0;  // since the boundary was lost
};

}  // namespace quarnix
