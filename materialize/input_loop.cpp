/*
 * Runs the thread that reads the peer's notifications and hands each to the daemon's handlers.
 * Each record is first checked against the requests written. A record the handlers do not take is
 * reported, and the reader then searches again for the record boundary. A stop ends the loop
 * quietly, while the end of the input calls end_of_input.
 */
#include "materialize/input_loop.hpp"

#include <unistd.h>

#include <set>

#include "materialize/notification_reader.hpp"
#include "support/logging.hpp"

namespace quarnix {

namespace {

const char* fault_of(NotificationFit fit) {
  switch (fit) {
    case NotificationFit::unknown_type:
      return "has a type other than 0 and 1";
    // Any fit other than unknown_type reads as no placeholder; taken never reaches here.
    default:
      return "names an inode that is no placeholder";
  }
}

// One line for each kind of fault: a peer out of step would write one for
// every record it sends.
void report_fault(NotificationFit fit, const mat_notify& notify,
                  std::set<NotificationFit>& reported) {
  // reported lives for one run of input_loop, so each kind of fault is logged at most once in it.
  if (!reported.insert(fit).second) return;
  log_error(boost::format("input_loop(): notification of type %d for inode %d, block %d %s: its "
                          "bytes are skipped until a notification answers a request") %
            notify.type % notify.ino % notify.block % fault_of(fit));
}

}  // namespace

void input_loop(NotificationReader& reader, RequestAccount& requests,
                const InputHandlers& handlers) {
  std::set<NotificationFit> reported;
  // The awaited set is asked for anew on every call, so the reader always sees the requests
  // written so far.
  const RecordTests tests{[&] { return requests.awaited(); }, handlers.names_known_file};
  while (const std::optional<mat_notify> notify = reader.next(tests)) {
    const bool known = known_request_type(notify->type);
    // Only a known type can settle a request; it is settled even if the handler then rejects the
    // record.
    const bool owed = known && requests.answer(notify->ino, notify->block);
    debug_line(3, DebugStyle::plain, [&] {
      return "DEBUG: input_loop(): received mat_notify for inode " + std::to_string(notify->ino) +
             ", blockno " + std::to_string(notify->block);
    });
    const NotificationFit fit =
        known ? handlers.notification(*notify, owed) : NotificationFit::unknown_type;
    if (fit == NotificationFit::taken) continue;
    report_fault(fit, *notify, reported);
    // The search restarts one byte past this record's start.
    reader.lose_boundary();
  }
  // A read that failed for good also reaches this point with no stop seen, so it too calls
  // end_of_input.
  if (reader.stopped()) return;
  debug_line(3, DebugStyle::program_named, "DEBUG: input_loop: stdin closed, returning.");
  handlers.end_of_input();
}

void InputLoopThread::start(InputHandlers handlers, RequestAccount& requests) {
  stop_event.emplace();
  debug_line(3, DebugStyle::tagged, "Starting input loop..");
  // The thread holds a reference into stop_event, which stop() signals before joining, so the
  // event outlives the thread.
  thread = std::thread([&stop = *stop_event, &requests, handlers = std::move(handlers)] {
    hold_back_session_signals();
    NotificationReader reader(STDIN_FILENO, stop);
    input_loop(reader, requests, handlers);
  });
}

void InputLoopThread::stop() {
  if (!thread.joinable()) return;
  stop_event->request();
  thread.join();
}

}  // namespace quarnix
