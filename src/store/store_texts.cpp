#include "store/store_texts.h"

#include "base/fs.h"
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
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

// The file form of a block from its compact text: each record on a line of
// its own, indented to its depth, each but the collection's first one
// preceded by "," (the ", " in front of it in the compact text).
void file_records(std::string& out, const std::string& compact, bool first, std::string_view eol) {
  if (first) {
    out += eol;
    out.append(RECORD_DEPTH, ' ');
  }
  append_file_form_of_compact(out, compact, eol, RECORD_DEPTH);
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

void StoreTexts::make(const Json& data, unsigned threads) {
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
      if (!b.compact) tasks.push_back({&records, begin, &b});
      begin += b.count;
    }
  }
  std::erase_if(blocks_, [&](const auto& entry) { return !present.count(entry.first); });

  // Buffers are the task's own, never thread_local: with the Windows
  // toolchain's emulated TLS a thread_local string can be destroyed after its
  // storage is freed when the thread ends, which corrupts the heap.
  parallel_for(tasks.size(), threads, [&](size_t i) {
    std::string scratch;
    const Task& t = tasks[i];
    Block& b = *t.block;
    scratch.clear();
    compact_records(scratch, *t.records, t.begin, b.count);
    b.compact = piece_of(scratch);
    b.deflated.reset();
  });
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

void StoreTexts::make_all(const Json& data, unsigned threads) { make(data, threads); }

const TextPieces& StoreTexts::compact(const Json& data, unsigned threads) {
  if (compact_) return *compact_;
  make(data, threads);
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

std::vector<StoreTexts::Part> StoreTexts::file_parts(const Json& doc, unsigned threads) {
  const std::string_view eol = layout_.eol;
  auto data = doc.is_object() ? doc.find("data") : doc.end();
  if (data != doc.end()) make(*data, threads);
  std::vector<Part> parts;
  std::string glue;
  auto flush = [&] {
    if (glue.empty()) return;
    parts.push_back({std::move(glue)});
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
        auto blocks = blocks_.find(m.key());
        if (blocks == blocks_.end()) {
          append_file_form_at(glue, *m, eol, 2);
          continue;
        }
        glue.push_back('[');
        flush();
        for (Block& b : blocks->second) parts.push_back({{}, &b});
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
  return parts;
}

void StoreTexts::emit_file_form(const Json& doc, unsigned threads, const platform::PieceSink& sink,
                                std::vector<Placed>* placed) {
  const std::string_view eol = layout_.eol;
  const std::vector<Part> parts = file_parts(doc, threads);
  // A block whose file form the data file holds is copied from there, runs
  // of them in one read; the others are made from their compact texts.
  platform::FileReader from;
  if (data_file_ && data_file_still_ours()) from.open(data_file_->path);
  const bool copying = from.is_open();
  std::uint64_t run_at = 0, run_size = 0;  // bytes of the data file still to copy
  std::string buffer;
  auto hand = [&](std::string_view piece) { sink(std::span<const std::string_view>(&piece, 1)); };
  auto copy_run = [&] {
    constexpr std::uint64_t CHUNK = 1 << 20;
    while (run_size > 0) {
      const std::uint64_t n = std::min(run_size, CHUNK);
      buffer.resize(static_cast<size_t>(n));
      if (from.read_at(run_at, buffer.data(), buffer.size()) != buffer.size())
        throw std::runtime_error(data_file_->path.string() + ": the data file could not be read back");
      hand(buffer);
      run_at += n;
      run_size -= n;
    }
  };
  std::uint64_t at = 0;  // bytes handed over so far
  for (const Part& part : parts) {
    Block* b = part.block;
    size_t size = 0;
    if (b && copying && b->file_at != NOT_IN_FILE) {
      if (run_size > 0 && run_at + run_size != b->file_at) copy_run();
      if (run_size == 0) run_at = b->file_at;
      run_size += b->file_size;
      size = b->file_size;
    } else {
      if (run_size > 0) copy_run();
      if (b) {
        buffer.clear();
        file_records(buffer, *b->compact, b->first, eol);
        hand(buffer);
        size = buffer.size();
      } else {
        hand(part.glue);
        size = part.glue.size();
      }
    }
    if (b && placed) placed->push_back({b, at, size});
    at += size;
  }
  if (run_size > 0) copy_run();
}

bool StoreTexts::data_file_still_ours() const {
  const auto info = file_info(data_file_->path);
  return info && info->kind == FileKind::regular && info->size == data_file_->size &&
         info->mtime_ticks == data_file_->time;
}

void StoreTexts::note_data_file(const fs::path& path, const std::vector<Placed>& placed) {
  data_file_.reset();
  for (auto& [name, blocks] : blocks_)
    for (Block& b : blocks) b.file_at = NOT_IN_FILE;
  const auto info = file_info(path);
  if (!info || info->kind != FileKind::regular) return;
  DataFile file{path, info->size, info->mtime_ticks};
  for (const Placed& p : placed) {
    p.block->file_at = p.at;
    p.block->file_size = p.size;
  }
  data_file_ = std::move(file);
}

void StoreTexts::file_form(const Json& doc, unsigned threads, const platform::PieceSink& sink) {
  emit_file_form(doc, threads, sink, nullptr);
}

void StoreTexts::write_data_file(const Json& doc, const fs::path& path, unsigned threads) {
  std::vector<Placed> placed;
  try {
    write_file_atomic(path, [&](const platform::PieceSink& sink) {
      placed.clear();
      emit_file_form(doc, threads, sink, &placed);
    });
  } catch (...) {
    // The file may be the old one or, if only the last step failed, the new
    // one: nothing more is copied from it until it is written again.
    data_file_.reset();
    throw;
  }
  note_data_file(path, placed);
}

void StoreTexts::adopt_data_file(const Json& doc, const fs::path& path, unsigned threads) {
  data_file_.reset();
  const std::string_view eol = layout_.eol;
  const std::vector<Part> parts = file_parts(doc, threads);
  // On threads, twice over: the length of every part's file form, which
  // gives each its place, then each compared with the file at its place.
  auto text_of = [&](const Part& part, std::string& scratch) -> std::string_view {
    if (!part.block) return part.glue;
    scratch.clear();
    file_records(scratch, *part.block->compact, part.block->first, eol);
    return scratch;
  };
  std::vector<std::uint64_t> at(parts.size() + 1, 0);
  parallel_for(parts.size(), threads, [&](size_t i) {
    std::string scratch;  // not thread_local (see make)
    at[i + 1] = text_of(parts[i], scratch).size();
  });
  for (size_t i = 0; i < parts.size(); ++i) at[i + 1] += at[i];
  if (const auto info = file_info(path); !info || info->kind != FileKind::regular || info->size != at.back()) return;
  std::atomic<bool> same{true};
  try {
    parallel_for(parts.size(), threads, [&](size_t i) {
      std::string scratch, read;
      if (!same) return;
      platform::FileReader file;
      const std::string_view want = text_of(parts[i], scratch);
      read.resize(want.size());
      if (!file.open(path) || file.read_at(at[i], read.data(), read.size()) != read.size() || read != want)
        same = false;
    });
  } catch (const std::exception&) {
    return;  // not adopted: the next write makes every block
  }
  if (!same) return;
  std::vector<Placed> placed;
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i].block) placed.push_back({parts[i].block, at[i], static_cast<size_t>(at[i + 1] - at[i])});
  note_data_file(path, placed);
}

}  // namespace orv
