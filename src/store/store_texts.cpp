#include "store/store_texts.h"

#include "base/parallel.h"

#include <algorithm>
#include <set>
#include <utility>

namespace orv {

namespace {

// Collections sit two levels deep in the store (store, client data) and
// their records three.
constexpr int RECORD_DEPTH = 3;

void append_name(std::string& out, const std::string& name) {
  append_compact(out, Json(name));
  out += ": ";
}

// The records [begin, begin + count) of `records` as they stand inside the
// compact text of their collection: each but the collection's first one
// preceded by ", ".
void compact_records(std::string& out, const Json::array_t& records, size_t begin, size_t count) {
  for (size_t i = begin; i < begin + count; ++i) {
    if (i > 0) out += ", ";
    append_compact(out, records[i]);
  }
}

// The same for the file form: each record on a line of its own, indented
// to its depth, each but the first one preceded by ",".
void file_records(std::string& out, const Json::array_t& records, size_t begin, size_t count, std::string_view eol) {
  for (size_t i = begin; i < begin + count; ++i) {
    if (i > 0) out.push_back(',');
    out += eol;
    out.append(RECORD_DEPTH, ' ');
    append_file_form_at(out, records[i], eol, RECORD_DEPTH);
  }
}

// A piece of exactly the bytes of `scratch` (which the caller reuses, so
// every piece is allocated once at its final size).
Piece piece_of(const std::string& scratch) { return std::make_shared<const std::string>(scratch); }

}  // namespace

size_t TextPieces::size() const {
  size_t n = 0;
  for (const auto& p : text) n += p->size();
  return n;
}

void StoreTexts::forget() {
  blocks_.clear();
  compact_.reset();
  file_glue_.clear();
}

StoreTexts::Block StoreTexts::unmade(size_t count, bool first) {
  Block b;
  b.count = count;
  b.first = first;
  return b;
}

StoreTexts::Blocks StoreTexts::fresh_blocks(size_t records) const {
  Blocks out;
  for (size_t at = 0; at < records; at += layout_.block) out.push_back(unmade(std::min(layout_.block, records - at)));
  return out;
}

void StoreTexts::merged(const MergeResult& result) {
  compact_.reset();
  for (const std::string& name : result.sections) blocks_.erase(name);
  for (const CollectionEdit& edit : result.edits) {
    auto found = blocks_.find(edit.name);
    if (found == blocks_.end()) continue;
    if (edit.reset) {
      blocks_.erase(found);
      continue;
    }
    const Blocks& old = found->second;
    Blocks kept;
    bool consistent = true;

    // Deletions: a block that loses records is made again; positions before
    // the merge are counted through the old blocks.
    size_t start = 0;  // first old position of the block
    size_t r = 0;      // next of edit.removed
    for (const Block& b : old) {
      size_t lost = 0;
      for (; r < edit.removed.size() && edit.removed[r] < start + b.count; ++r) {
        if (edit.removed[r] < start) consistent = false;  // not ascending
        ++lost;
      }
      start += b.count;
      if (lost == b.count) continue;
      Block nb;
      if (lost == 0) nb = b;
      nb.count = b.count - lost;
      kept.push_back(std::move(nb));
    }
    if (r != edit.removed.size()) consistent = false;  // beyond the collection

    // Replacements, at positions after the deletions: the block holding one
    // is made again. Positions past the kept records are those of records
    // appended by this merge, made below anyway.
    std::vector<size_t> ends;  // one past the last position of each kept block
    size_t total = 0;
    for (const Block& b : kept) ends.push_back(total += b.count);
    for (size_t pos : edit.replaced) {
      auto at = std::upper_bound(ends.begin(), ends.end(), pos);
      if (at == ends.end()) continue;
      Block& b = kept[static_cast<size_t>(at - ends.begin())];
      b = unmade(b.count);
    }

    // Appended records fill the last block up, then new ones.
    size_t added = edit.added;
    if (added > 0 && !kept.empty() && kept.back().count < layout_.block) {
      size_t take = std::min(added, layout_.block - kept.back().count);
      kept.back() = unmade(kept.back().count + take);
      added -= take;
    }
    for (Block& b : fresh_blocks(added)) kept.push_back(std::move(b));

    // Deletions leave short blocks behind; once there are far more blocks
    // than the records need, the collection is cut afresh.
    total += edit.added;
    const size_t needed = (total + layout_.block - 1) / layout_.block;
    if (!consistent || kept.size() > 2 * needed + 2)
      blocks_.erase(found);
    else
      found->second = std::move(kept);
  }
}

const StoreTexts::Blocks* StoreTexts::blocks_of(const std::string& name) const {
  auto it = blocks_.find(name);
  return it == blocks_.end() ? nullptr : &it->second;
}

void StoreTexts::make(const Json& data, bool compact, bool file, unsigned threads) {
  if (!data.is_object()) {
    blocks_.clear();
    return;
  }
  struct Task {
    const Json::array_t* records;
    size_t begin;
    Block* block;
  };
  std::vector<Task> tasks;
  std::set<std::string> present;
  for (auto it = data.begin(); it != data.end(); ++it) {
    const std::string& name = it.key();
    auto found = blocks_.find(name);
    if (!it->is_array() || it->empty()) {
      if (found != blocks_.end()) blocks_.erase(found);
      continue;
    }
    const auto& records = it->get_ref<const Json::array_t&>();
    if (found == blocks_.end()) {
      if (records.size() < layout_.min_records) continue;
      found = blocks_.emplace(name, fresh_blocks(records.size())).first;
    }
    Blocks& blocks = found->second;
    size_t counted = 0;
    for (const Block& b : blocks) counted += b.count;
    if (counted != records.size()) blocks = fresh_blocks(records.size());
    present.insert(name);
    size_t begin = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      Block& b = blocks[i];
      // A block made for another place in its collection has the wrong
      // separator in front.
      if (b.first != (i == 0)) b = unmade(b.count, i == 0);
      if ((compact && !b.compact) || (file && !b.file)) tasks.push_back({&records, begin, &b});
      begin += b.count;
    }
  }
  std::erase_if(blocks_, [&](const auto& entry) { return !present.count(entry.first); });

  const std::string_view eol = layout_.eol;
  parallel_for(tasks.size(), threads, [&](size_t i) {
    thread_local std::string scratch;
    const Task& t = tasks[i];
    Block& b = *t.block;
    if (compact && !b.compact) {
      scratch.clear();
      compact_records(scratch, *t.records, t.begin, b.count);
      b.compact = piece_of(scratch);
      b.deflated.reset();
    }
    if (file && !b.file) {
      scratch.clear();
      file_records(scratch, *t.records, t.begin, b.count, eol);
      b.file = piece_of(scratch);
    }
  });
  if (!compact) return;
  // A block is compressed to follow the one before it in its collection,
  // which primes the window with its end (independent blocks of a few
  // hundred records compress a fifth worse). It is compressed again whenever
  // that predecessor is not the text it was made to follow.
  for (auto& [name, blocks] : blocks_) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      Block& b = blocks[i];
      const Piece& before = i > 0 ? blocks[i - 1].compact : Piece();
      if (!b.deflated || b.deflated->before() != before) b.deflated = std::make_shared<const LazyDeflate>(b.compact, before);
    }
  }
}

void StoreTexts::make_all(const Json& data, unsigned threads) { make(data, true, true, threads); }

const TextPieces& StoreTexts::compact(const Json& data, unsigned threads) {
  if (compact_) return *compact_;
  make(data, true, false, threads);
  TextPieces out;
  std::string glue;
  auto flush = [&] {
    if (glue.empty()) return;
    auto p = std::make_shared<const std::string>(std::move(glue));
    out.deflated.push_back(std::make_shared<const LazyDeflate>(p));
    out.text.push_back(std::move(p));
    glue.clear();
  };
  if (!data.is_object() || data.empty()) {
    append_compact(glue, data);
  } else {
    glue.push_back('{');
    for (auto it = data.begin(); it != data.end(); ++it) {
      if (it != data.begin()) glue += ", ";
      append_name(glue, it.key());
      const Blocks* blocks = blocks_of(it.key());
      if (!blocks) {
        append_compact(glue, *it);
        continue;
      }
      glue.push_back('[');
      flush();
      for (const Block& b : *blocks) {
        out.text.push_back(b.compact);
        out.deflated.push_back(b.deflated);
      }
      glue.push_back(']');
    }
    glue.push_back('}');
  }
  flush();
  compact_ = std::move(out);
  return *compact_;
}

std::vector<std::string_view> StoreTexts::file_form(const Json& doc, unsigned threads) {
  const std::string_view eol = layout_.eol;
  auto data = doc.is_object() ? doc.find("data") : doc.end();
  if (data != doc.end()) make(*data, false, true, threads);
  file_glue_.clear();
  std::vector<std::string_view> out;
  std::string glue;
  auto flush = [&] {
    if (glue.empty()) return;
    out.push_back(file_glue_.emplace_back(std::move(glue)));
    glue.clear();
  };
  auto indent = [&](int depth) {
    glue += eol;
    glue.append(static_cast<size_t>(depth), ' ');
  };
  if (data == doc.end() || !data->is_object() || data->empty()) {
    append_file_form(glue, doc, eol);
  } else {
    glue.push_back('{');
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (it != doc.begin()) glue.push_back(',');
      indent(1);
      append_name(glue, it.key());
      if (it != data) {
        append_file_form_at(glue, *it, eol, 1);
        continue;
      }
      glue.push_back('{');
      for (auto m = data->begin(); m != data->end(); ++m) {
        if (m != data->begin()) glue.push_back(',');
        indent(2);
        append_name(glue, m.key());
        const Blocks* blocks = blocks_of(m.key());
        if (!blocks) {
          append_file_form_at(glue, *m, eol, 2);
          continue;
        }
        glue.push_back('[');
        flush();
        for (const Block& b : *blocks) out.push_back(*b.file);
        indent(2);
        glue.push_back(']');
      }
      indent(1);
      glue.push_back('}');
    }
    indent(0);
    glue.push_back('}');
  }
  flush();
  return out;
}

}  // namespace orv
