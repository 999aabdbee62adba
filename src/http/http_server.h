// The HTTP/1.1 frame: one thread per connection, persistent connections,
// a 60-second limit on every blocking read and write, replies written in
// the fixed header order. Request logging: none.
#pragma once

#include "base/http_types.h"
#include "http/body_limits.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orv {

class Server {
 public:
  using Handler = std::function<Reply(Request&)>;
  struct Limits {
    // How long each blocking read or write waits for the peer. A request
    // head must arrive whole within it; so must a reply's every 4 MiB.
    std::chrono::milliseconds io{std::chrono::seconds(60)};
    // A request body must be complete `io` after its head plus one second
    // for every `body_rate` bytes of it received (body_deadline), and each
    // read of it still waits at most `io`. A body trickled a byte now and
    // then thus ends about `io` after its head, while a link that keeps up
    // `body_rate` bytes a second (4 kbit/s) is never cut off.
    std::size_t body_rate = 500;
    // The bytes that the bodies of all requests still arriving may hold at
    // once (BodyBudget); a body whose next block would pass it is refused
    // with BodyBusy. Server(handler) takes this machine's (body_budget_for).
    std::size_t body_budget = BODY_BUDGET_MAX;
  };
  // With the shipped limits and this machine's body budget.
  explicit Server(Handler handler);
  Server(Handler handler, Limits limits);
  ~Server();

  // Binds 0.0.0.0:port with address reuse (a port held by a running listener
  // still refuses). Returns the system's failure text, or nothing on success.
  // Port 0 is refused like one above 65535: the system would pick a port
  // that nothing tells the users.
  std::optional<std::string> bind(long long port);

  // Accepts connections and hands each to a thread of its own; never returns.
  [[noreturn]] void serve();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The status line's reason phrase, e.g. "Not Found".
std::string reason_phrase(int status);

}  // namespace orv
