#include "store/json_parallel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <system_error>
#include <vector>

namespace orv {

namespace {

// Objects are opened this many levels deep (the store and its client data);
// arrays reached so far with at least 2 * MIN_RUN elements (the collections)
// are cut into runs of elements. Everything else is written whole.
constexpr int OPEN_DEPTH = 2;
constexpr size_t MIN_RUN = 256;
// Runs per thread, so that threads that finish early take more.
constexpr size_t RUNS_PER_THREAD = 4;

// One piece of the written form: `glue` (the separators, indents, brackets
// and member names before it), then either `whole` written at `depth` or the
// elements [begin, end) of `items`, each at `depth`.
struct Run {
  std::string glue;
  const Json* whole = nullptr;
  const Json::array_t* items = nullptr;
  size_t begin = 0;
  size_t end = 0;
  int depth = 0;
};

class Writer {
 public:
  // `eol` is empty for the compact form.
  Writer(bool file_form, std::string_view eol, unsigned threads)
      : file_(file_form), eol_(eol), threads_(std::max(1u, threads)) {}

  // Cuts `value` into runs; true when some array was cut, i.e. when threads
  // can share the work.
  bool plan(const Json& value) {
    cut(value, 0);
    return cut_any_;
  }

  void write(std::string& out) {
    std::vector<std::string> parts(runs_.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      std::string scratch;
      for (size_t i; (i = next++) < runs_.size();) write_run(parts[i], runs_[i], scratch);
    };
    std::vector<std::future<void>> helpers;
    for (unsigned t = 1; t < threads_ && t < runs_.size(); ++t) {
      try {
        helpers.push_back(std::async(std::launch::async, work));
      } catch (const std::system_error&) {
        break;  // no more threads now: the ones running (and this one) do the rest
      }
    }
    work();
    for (auto& h : helpers) h.get();

    size_t total = out.size() + pending_.size();
    for (size_t i = 0; i < runs_.size(); ++i) total += runs_[i].glue.size() + parts[i].size();
    out.reserve(total);
    for (size_t i = 0; i < runs_.size(); ++i) {
      out += runs_[i].glue;
      out += parts[i];
    }
    out += pending_;
  }

 private:
  // The same separators, indents and brackets as the writers of json.h.
  void open_item(std::string& s, bool first, int depth) const {
    if (!first) s += file_ ? "," : ", ";
    if (file_) {
      s += eol_;
      s.append(static_cast<size_t>(depth), ' ');
    }
  }
  void close(std::string& s, char bracket, int depth) const {
    if (file_) {
      s += eol_;
      s.append(static_cast<size_t>(depth), ' ');
    }
    s.push_back(bracket);
  }

  void cut(const Json& v, int depth) {
    if (v.is_object() && !v.empty() && depth < OPEN_DEPTH) {
      pending_.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        open_item(pending_, first, depth + 1);
        first = false;
        append_compact(pending_, Json(it.key()));  // a member name is written as a text
        pending_ += ": ";
        cut(it.value(), depth + 1);
      }
      close(pending_, '}', depth);
    } else if (v.is_array() && v.size() >= 2 * MIN_RUN) {
      const auto& items = v.get_ref<const Json::array_t&>();
      const size_t per = std::max(MIN_RUN, (items.size() + RUNS_PER_THREAD * threads_ - 1) / (RUNS_PER_THREAD * threads_));
      pending_.push_back('[');
      for (size_t b = 0; b < items.size(); b += per) {
        Run r;
        r.items = &items;
        r.begin = b;
        r.end = std::min(items.size(), b + per);
        r.depth = depth + 1;
        add(std::move(r));
      }
      close(pending_, ']', depth);
      cut_any_ = true;
    } else {
      Run r;
      r.whole = &v;
      r.depth = depth;
      add(std::move(r));
    }
  }

  void add(Run r) {
    r.glue = std::move(pending_);
    pending_.clear();
    runs_.push_back(std::move(r));
  }

  void write_run(std::string& out, const Run& r, std::string& scratch) const {
    if (r.whole) {
      write_value(out, *r.whole, r.depth, scratch);
      return;
    }
    for (size_t i = r.begin; i < r.end; ++i) {
      open_item(out, i == 0, r.depth);
      write_value(out, (*r.items)[i], r.depth, scratch);
    }
  }

  // `v` as written at `depth`. The file form of a value at depth d is its
  // form at depth 0 with d more spaces after every line end: line ends occur
  // only between items (texts never hold a raw CR or LF), and each is
  // followed by the indent of its line.
  void write_value(std::string& out, const Json& v, int depth, std::string& scratch) const {
    if (!file_) {
      append_compact(out, v);
      return;
    }
    const bool has_lines = (v.is_object() || v.is_array()) && !v.empty();
    if (depth == 0 || !has_lines) {
      append_file_form(out, v, eol_);
      return;
    }
    scratch.clear();
    append_file_form(scratch, v, eol_);
    const char last = eol_.back();
    const char* p = scratch.data();
    const char* end = p + scratch.size();
    while (const char* hit = static_cast<const char*>(std::memchr(p, last, static_cast<size_t>(end - p)))) {
      out.append(p, static_cast<size_t>(hit + 1 - p));
      out.append(static_cast<size_t>(depth), ' ');
      p = hit + 1;
    }
    out.append(p, static_cast<size_t>(end - p));
  }

  const bool file_;
  const std::string_view eol_;
  const size_t threads_;
  std::vector<Run> runs_;
  std::string pending_;
  bool cut_any_ = false;
};

// A line end whose last character occurs once in it and that is made of CR
// and LF only: its last character then marks exactly the ends of lines.
bool plain_line_end(std::string_view eol) {
  if (eol.empty()) return false;
  for (char c : eol)
    if (c != '\r' && c != '\n') return false;
  return std::count(eol.begin(), eol.end(), eol.back()) == 1;
}

}  // namespace

void append_compact_parallel(std::string& out, const Json& value, unsigned threads) {
  if (threads > 1) {
    Writer w(false, {}, threads);
    if (w.plan(value)) return w.write(out);
  }
  append_compact(out, value);
}

void append_file_form_parallel(std::string& out, const Json& value, std::string_view eol, unsigned threads) {
  if (threads > 1 && plain_line_end(eol)) {
    Writer w(true, eol, threads);
    if (w.plan(value)) return w.write(out);
  }
  append_file_form(out, value, eol);
}

}  // namespace orv
