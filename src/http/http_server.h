// The HTTP/1.1 frame: one thread per connection, persistent connections,
// a 60-second limit on every blocking read and write, replies written in
// the fixed header order. Request logging: none.
#pragma once

#include "base/http_types.h"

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
    // A request body must keep a pace: each `body_slice` bytes of it must
    // arrive within `io` of the body's start or of the slice before. A body
    // trickled a byte now and then thus ends within `io` of its head, while
    // a 400 MiB upload needs only 4 MiB a minute (about 0.6 Mbit/s).
    std::size_t body_slice = 4 * 1024 * 1024;
  };
  explicit Server(Handler handler);
  Server(Handler handler, Limits limits);
  ~Server();

  // Binds 0.0.0.0:port with address reuse (a port held by a running listener
  // still refuses). Returns the system's failure text, or nothing on success.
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
