// A scripted loopback HTTP server standing in for the core's controller in
// tests: a thread on 127.0.0.1 (port chosen by the kernel) that records the
// request text of each connection and answers with given bytes, optionally
// late, never, or without ever closing.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/socket_address.h"

namespace test {

struct FakeAnswer {
  std::string bytes;                     // written as they are
  std::chrono::milliseconds delay{0};    // wait this long before writing
  bool answer = true;                    // false: read the request, write nothing, keep it open
  bool close = true;                     // false: write, then keep the connection open
  std::chrono::milliseconds trickle{0};  // > 0: write one byte, then wait this long, and so on
};

// A complete HTTP answer: "HTTP/1.1 {status}\r\n{headers}\r\n{body}".
// `headers` holds whole lines, each ended by CR LF.
std::string http_answer(std::string_view status, std::string_view body,
                        std::string_view headers = "");

class FakeController {
 public:
  // Listens at once; aborts the test program when the socket cannot be made.
  FakeController();
  // Stops serving and closes every connection it still holds.
  ~FakeController();
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  // "127.0.0.1:{port}".
  const host::SocketAddress& address() const { return address_; }

  // Answers are used in order, one per connection; once the queue is empty
  // every connection gets the default answer (initially an empty 200 answer).
  void push(FakeAnswer answer);
  void set_default(FakeAnswer answer);

  // The request text of each connection so far: the bytes read up to and
  // including the first empty line (or until the client stopped sending).
  std::vector<std::string> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests arrived or `timeout` passed;
  // returns whether they arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void serve();
  // Sleeps up to `duration`; false when stopping began meanwhile.
  bool pause(std::chrono::milliseconds duration);
  FakeAnswer next_answer();

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  host::SocketAddress address_;
  mutable std::mutex mutex_;
  std::deque<FakeAnswer> queue_;          // guarded by mutex_
  FakeAnswer default_;                    // guarded by mutex_
  std::vector<std::string> requests_;     // guarded by mutex_
  std::vector<int> held_;                 // connections kept open; serving thread only
  std::thread thread_;
};

}  // namespace test
