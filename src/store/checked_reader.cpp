/*
 * A reading thread takes the stretches in order, checks them and queues the results, and next()
 * hands them out in that same order. Buffers passed to give_back are filled again for later
 * stretches. One mutex guards the queue, the spare buffers, the stored exception and the stop
 * flag, and one condition variable signals their changes. Without a thread, next() does the
 * reading itself.
 */
#include "store/checked_reader.h"

#include "store/text_hash.h"

#include <string_view>
#include <system_error>
#include <utility>

namespace orv {

namespace {

// Stretches read ahead of the writer: one being written, one waiting.
constexpr size_t AHEAD = 2;

}  // namespace

CheckedReader::CheckedReader(const std::filesystem::path& path, std::vector<Stretch> stretches, bool check)
    : open_(file_.open(path)), stretches_(std::move(stretches)), check_(check) {
  if (!open_ || stretches_.empty()) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread now: next() reads each stretch itself.
  }
}

CheckedReader::~CheckedReader() { stop(); }

// A read already under way finishes before join returns; a thread waiting for room in the queue
// wakes and leaves.
void CheckedReader::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Counting stops at the first part that fails: with parts of 100, 50 and 30 bytes and a bad second
// one, good is 1 and only the first 100 bytes may be used.
CheckedReader::Read CheckedReader::read(size_t k, std::string buffer) {
  const Stretch& s = stretches_[k];
  std::uint64_t size = 0;
  for (const Part& p : s.parts) size += p.size;
  Read out;
  out.bytes = std::move(buffer);
  out.bytes.resize(static_cast<size_t>(size));
  if (file_.read_at(s.at, out.bytes.data(), out.bytes.size()) != out.bytes.size())
    return out;  // none of it is as written
  std::uint64_t offset = 0;
  for (const Part& p : s.parts) {
    if (check_ && text_hash(std::string_view(out.bytes).substr(static_cast<size_t>(offset), p.size)) != p.hash)
      break;
    offset += p.size;
    ++out.good;
  }
  return out;
}

void CheckedReader::run() {
  try {
    for (size_t k = 0; k < stretches_.size(); ++k) {
      std::string buffer;
      {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return stopping_ || ready_.size() < AHEAD; });
        if (stopping_) return;
        if (!spare_.empty()) {
          buffer = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      // Read without the lock, so next() and give_back() are not held up by the disk or the
      // hashing.
      Read r = read(k, std::move(buffer));
      {
        std::lock_guard<std::mutex> g(mu_);
        ready_.push_back(std::move(r));
      }
      cv_.notify_all();
    }
  } catch (...) {
    {
      // Kept for next() to rethrow, since an exception leaving the thread function would end the
      // process.
      std::lock_guard<std::mutex> g(mu_);
      failed_ = std::current_exception();
    }
    cv_.notify_all();
  }
}

// Call at most once per stretch; there is nothing to return after the last.
CheckedReader::Read CheckedReader::next() {
  const size_t k = taken_++;
  if (!thread_.joinable()) {
    std::string buffer;
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
    return read(k, std::move(buffer));
  }
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [&] { return !ready_.empty() || failed_; });
  // Stretches queued before a failure are still handed out first.
  if (ready_.empty()) std::rethrow_exception(failed_);
  Read r = std::move(ready_.front());
  ready_.pop_front();
  g.unlock();
  cv_.notify_all();
  return r;
}

void CheckedReader::give_back(std::string buffer) {
  {
    std::lock_guard<std::mutex> g(mu_);
    spare_.push_back(std::move(buffer));
  }
  cv_.notify_all();
}

}  // namespace orv
