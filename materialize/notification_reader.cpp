#include "materialize/notification_reader.hpp"

#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/logging.hpp"

namespace quarnix {

NotificationReader::NotificationReader(int input_fd, const StopEvent& stop)
    : input_fd(input_fd), stop(stop) {
  const int pipe_size = ::fcntl(input_fd, F_GETPIPE_SZ);
  buffer.resize(std::max(pipe_size, 1 << 16) + mat_notify_size);
}

std::optional<mat_notify> NotificationReader::next(const RecordTests& tests) {
  for (;;) {
    Search result = Search::more_needed;
    if (!searching) {
      if (end - begin >= mat_notify_size) break;
    } else {
      result = search(tests);
      if (result == Search::undecided) {
        // A full buffer has no room for the bytes that the pause waits for.
        const bool full = begin == 0 && end == buffer.size();
        if (full || input_quiet()) {
          settle(tests.awaited(), !full);
          break;
        }
      }
      if (result == Search::found) {
        boundary_found();
        break;
      }
    }
    const Fill filled = fill();
    if (filled == Fill::more) continue;
    // The end of the input is the peer's last pause.
    if (filled == Fill::ended && result == Search::undecided) {
      settle(tests.awaited(), true);
      break;
    }
    if (filled == Fill::ended) report_leftover();
    return std::nullopt;
  }
  last_start = begin;
  begin += mat_notify_size;
  return record_at(last_start);
}

void NotificationReader::boundary_found() {
  report_skipped(skipped);
  searching = false;
}

void NotificationReader::report_leftover() const {
  // Bytes left while the boundary is lost are no record.
  if (searching)
    report_skipped(skipped + (end - begin));
  else if (end > begin)
    log_error(boost::format("input_loop(): short read from stdin, expected %d bytes, got %d") %
              mat_notify_size % (end - begin));
}

void NotificationReader::lose_boundary() {
  searching = true;
  begin = last_start + 1;
  skipped = 1;
}

NotificationReader::Search NotificationReader::search(const RecordTests& tests) {
  // Taken after the bytes in hand were read: every request that they can
  // answer was written before.
  const AwaitedAnswers awaited = tests.awaited();
  for (;; ++begin, ++skipped) {
    if (end - begin < mat_notify_size) return Search::more_needed;
    const std::size_t last = end - mat_notify_size;
    const std::size_t answer = first_answer(begin, last, awaited);
    skipped += answer - begin;
    begin = answer;
    if (answer > last) return Search::more_needed;
    const Verdict verdict = judge(awaited, tests);
    if (verdict == Verdict::record) return Search::found;
    if (verdict == Verdict::undecided) return Search::undecided;
  }
}

NotificationReader::Verdict NotificationReader::judge(const AwaitedAnswers& awaited,
                                                      const RecordTests& tests) const {
  if (confirmed(begin, awaited, tests)) return Verdict::record;
  // A window across two shifted records can name a request owed too (on
  // tmpfs, whose inode numbers are as small as block numbers). Of two answers
  // that overlap, one loses only to one that the record after it confirms;
  // where neither is confirmed, the pause decides.
  const std::size_t last_rival = std::min(begin + mat_notify_size - 1, end - mat_notify_size);
  bool rivalled = false;
  for (std::size_t rival = first_answer(begin + 1, last_rival, awaited); rival <= last_rival;
       rival = first_answer(rival + 1, last_rival, awaited)) {
    if (confirmed(rival, awaited, tests)) return Verdict::none;
    rivalled = true;
  }
  if (rivalled) return Verdict::undecided;
  // No other answer can overlap it once the bytes that it could share have
  // come, nor while the bytes in hand end where a write of the peer did: a
  // rival would be a record arriving in pieces. (A read that filled the
  // buffer, or that left more in the pipe, may have ended anywhere in a write.)
  if (end - begin >= 2 * mat_notify_size - 1 || (!read_filled_room && !input_waiting()))
    return Verdict::record;
  return Verdict::undecided;
}

bool NotificationReader::confirmed(std::size_t offset, const AwaitedAnswers& awaited,
                                   const RecordTests& tests) const {
  const std::size_t follower = offset + mat_notify_size;
  if (follower + mat_notify_size > end) return false;
  const mat_notify next = record_at(follower);
  return known_request_type(next.type) &&
         (awaited.contains(next.ino, next.block) || tests.names_known_file(next));
}

std::size_t NotificationReader::first_answer(std::size_t first, std::size_t last,
                                             const AwaitedAnswers& awaited) const {
  std::size_t offset = first;
  while (offset <= last && !answer_at(offset, awaited))
    ++offset;
  return offset;
}

bool NotificationReader::answer_at(std::size_t offset, const AwaitedAnswers& awaited) const {
  const mat_notify notify = record_at(offset);
  return known_request_type(notify.type) && awaited.contains(notify.ino, notify.block);
}

void NotificationReader::settle(const AwaitedAnswers& awaited, bool paused) {
  // A peer that writes whole records pauses at the end of one: of the answers
  // that overlap the one at `begin`, the one a whole number of records before
  // the pause is a record, and the others are none. (A record written in
  // pieces can pause anywhere, but seldom for long.)
  const std::size_t lined_up = begin + (end - begin) % mat_notify_size;
  if (paused && lined_up > begin && answer_at(lined_up, awaited)) {
    skipped += lined_up - begin;
    begin = lined_up;
  }
  boundary_found();
}

bool NotificationReader::input_quiet() const {
  constexpr int pause_ms = 250;
  pollfd fds[2] = {{input_fd, POLLIN, 0}, stop.poll_entry()};
  for (;;) {
    const int ready = ::poll(fds, 2, pause_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready == 0;
  }
}

bool NotificationReader::input_waiting() const {
  pollfd input{input_fd, POLLIN, 0};
  return ::poll(&input, 1, 0) > 0;
}

mat_notify NotificationReader::record_at(std::size_t offset) const {
  return decode_mat_notify(buffer.data() + offset);
}

void NotificationReader::report_skipped(std::size_t count) const {
  log_error(boost::format("input_loop(): skipped %d bytes of standard input that were no "
                          "notification") %
            count);
}

NotificationReader::Fill NotificationReader::fill() {
  if (begin > 0) {
    std::memmove(buffer.data(), buffer.data() + begin, end - begin);
    end -= begin;
    begin = 0;
  }
  pollfd fds[2] = {{input_fd, POLLIN, 0}, stop.poll_entry()};
  if (::poll(fds, 2, -1) < 0) {
    if (errno == EINTR || errno == EAGAIN) return Fill::more;
    warn("ERROR: input_loop: unable to read from stdin");
    return Fill::failed;
  }
  if (fds[1].revents != 0) {
    stop_seen = true;
    return Fill::failed;
  }
  // Never empty: a search that wants more bytes has fewer than three records
  // from `begin` on, one left undecided settles in a full buffer, and a
  // record is taken as soon as it is whole.
  const std::size_t room = buffer.size() - end;
  const ssize_t count = ::read(input_fd, buffer.data() + end, room);
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return Fill::more;
  if (count < 0) {
    warn("ERROR: input_loop: unable to read from stdin");
    // Reading goes on after a failure; one that repeats at once (a closed
    // or unreadable descriptor) would only repeat for ever.
    return ++failed_reads < max_failed_reads ? Fill::more : Fill::failed;
  }
  failed_reads = 0;
  if (count == 0) return Fill::ended;
  end += static_cast<std::size_t>(count);
  read_filled_room = static_cast<std::size_t>(count) == room;
  return Fill::more;
}

}  // namespace quarnix
