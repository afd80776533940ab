#pragma once
// Event loops for plain (non-TLS) connections: an idle keep-alive connection waits in a loop's epoll
// set instead of holding a blocked thread, and the requests that cannot block are answered there, so
// one wake-up serves every connection that is ready. Internal to the server.
//
// Pipeline: the acceptor, or a connection thread whose connection is idle with nothing buffered,
// parks the connection in a loop (round robin). When bytes arrive the loop reads them and parses the
// head. A GET or HEAD without a body that a static folder answers (Router::handle_static) is answered
// in the loop: head and a small file in one send, a larger file by sendfile, a full socket buffer
// waits for the socket to drain. Anything else (another route, a body, a websocket upgrade, a
// malformed or oversized head) goes to a connection thread with every byte read so far still
// unparsed; the thread serves it as any connection thread does and parks the connection again once
// it is idle. One owner at a time and a thread parks only with nothing buffered, so pipelined
// requests are answered in order whichever side serves them.
//
// Deadlines: a parked connection's registry deadline is armed as its thread would arm it (the header
// time-out from the accept and from a request's first byte, the keep-alive time-out while idle after
// an answer, the I/O time-out while an answer waits to be written); the registry's watchdog shuts
// the socket down when it passes, which the loop sees as a hang-up and closes the connection.
//
// Threads: park() from any thread; a loop's connections are touched only by its own thread (the
// inbox of newly parked ones excepted, under its mutex). stop() ends the loops; a loop closes the
// connections it still holds as it ends, and park() refuses connections from then on.
// Errors: nothing throws out of a loop; a failing connection is closed, logged when it is our fault.
// EventLoops::start answers nothing when the kernel gives no epoll set or thread; the server then
// serves every connection on a thread of its own.
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "http/connection.hpp"

namespace vesperon::http::detail {

class EventLoops {
 public:
  // `count` loops (at least one), each on a thread of its own.
  static std::unique_ptr<EventLoops> start(ServerContext& server, std::size_t count);
  ~EventLoops();  // stop() and waits for the loop threads
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // Hands `connection` to a loop and empties it; false (the connection left with the caller) once
  // the loops are stopping.
  bool park(std::unique_ptr<PlainConnection>& connection);
  // Ends the loops (each closes what it holds) and waits for their threads. Idempotent.
  void stop();
  std::size_t size() const { return loops_.size(); }

  // The number of loops for `configured` (ServerOptions::event_loops): itself when positive,
  // otherwise one per core this process may run on.
  static std::size_t loops_for(int configured);

  class Loop;

 private:
  explicit EventLoops(ServerContext& server);
  ServerContext& server_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};  // round robin over loops_
};

}  // namespace vesperon::http::detail
