// The HTTP/1.1 frame: one thread per connection, persistent connections,
// a 60-second limit on every blocking read and write, replies written in
// the fixed header order. Request logging: none.
#pragma once

#include "base/http_types.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orv {

class Server {
 public:
  using Handler = std::function<Reply(Request&)>;
  explicit Server(Handler handler);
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
