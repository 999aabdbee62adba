#include "store/store_texts.h"

#include "base/fs.h"
#include "base/parallel.h"
#include "store/checked_reader.h"
#include "store/text_hash.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <set>
#include <unordered_map>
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

#ifdef ORVANTA_BENCH_UNCHECKED_COPIES
// Only in the benchmark's build that measures what the check costs a save:
// blocks are copied from the data file as they are found there.
constexpr bool CHECK_COPIES = false;
#else
constexpr bool CHECK_COPIES = true;
#endif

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

std::vector<StoreTexts::Emit> StoreTexts::emits_of(const Json& doc, unsigned threads) {
  std::vector<Part> parts = file_parts(doc, threads);
  // The blocks the data file holds, found by their compact texts: the
  // file's parts keep those texts alive, so no other block can have one.
  std::unordered_map<const std::string*, const FilePart*> in_file;
  if (written_ && !written_->damaged && data_file_still_ours())
    for (const FilePart& f : written_->parts)
      if (f.block) in_file.emplace(f.text.get(), &f);
  std::vector<Emit> out;
  out.reserve(parts.size());
  for (Part& p : parts) {
    Emit e;
    if (p.block) {
      e.part.text = p.block->compact;
      e.part.block = true;
      e.part.first = p.block->first;
      auto found = in_file.find(e.part.text.get());
      if (found != in_file.end() && found->second->first == e.part.first) e.copy = found->second;
    } else {
      e.part.text = std::make_shared<const std::string>(std::move(p.glue));
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<CheckedReader::Stretch> StoreTexts::stretches_of(const std::vector<const FilePart*>& parts,
                                                             std::vector<size_t>& first) {
  constexpr std::uint64_t CHUNK = 1 << 20;
  std::vector<CheckedReader::Stretch> out;
  std::uint64_t size = 0;  // of the last stretch
  for (size_t i = 0; i < parts.size(); ++i) {
    const FilePart* p = parts[i];
    if (!p) continue;
    const bool joins = !out.empty() && first.back() + out.back().parts.size() == i &&
                       out.back().at + size == p->at && size + p->size <= CHUNK;
    if (!joins) {
      first.push_back(i);
      out.push_back({p->at, {}});
      size = 0;
    }
    out.back().parts.push_back({p->size, p->hash});
    size += p->size;
  }
  return out;
}

bool StoreTexts::emit(std::vector<Emit>& parts, const platform::PieceSink& sink) {
  // Parts that lie one after another in the data file are copied as one
  // stretch, read and checked ahead of the writing. A part that fails its
  // check is made from memory, and so is every part after it.
  std::vector<const FilePart*> copies;
  for (const Emit& e : parts) copies.push_back(e.copy);
  std::vector<size_t> first;  // of each stretch
  std::vector<CheckedReader::Stretch> stretches = stretches_of(copies, first);
  std::vector<size_t> counts;
  for (const auto& st : stretches) counts.push_back(st.parts.size());
  std::optional<CheckedReader> reader;
  if (!stretches.empty()) reader.emplace(written_->path, std::move(stretches), CHECK_COPIES);
  bool copying = reader && reader->is_open();

  const std::string_view eol = layout_.eol;
  bool damaged = false;
  std::string made;  // the file form of a block made from memory
  std::uint64_t at = 0;  // bytes handed over so far
  size_t next = 0;  // stretch
  for (size_t i = 0; i < parts.size();) {
    if (copying && next < first.size() && first[next] == i) {
      const size_t count = counts[next++];
      CheckedReader::Read read = reader->next();
      // The parts that passed go on at once, as one piece.
      std::uint64_t size = 0;
      for (size_t k = i; k < i + read.good; ++k) {
        const FilePart& was = *parts[k].copy;
        FilePart& part = parts[k].part;
        part.at = at + size;
        part.size = was.size;
        part.hash = was.hash;
        size += was.size;
      }
      if (size > 0) {
        const std::string_view bytes = std::string_view(read.bytes).substr(0, static_cast<size_t>(size));
        sink(std::span<const std::string_view>(&bytes, 1));
        at += size;
      }
      reader->give_back(std::move(read.bytes));
      i += read.good;
      if (read.good < count) {
        damaged = true;
        copying = false;
      }
      continue;
    }
    FilePart& part = parts[i].part;
    std::string_view bytes = *part.text;
    if (part.block) {
      made.clear();
      file_records(made, *part.text, part.first, eol);
      bytes = made;
    }
    part.at = at;
    part.size = bytes.size();
    part.hash = text_hash(bytes);
    at += bytes.size();
    sink(std::span<const std::string_view>(&bytes, 1));
    ++i;
  }
  return damaged;
}

bool StoreTexts::data_file_still_ours() const {
  const auto info = file_info(written_->path);
  return info && info->kind == FileKind::regular && info->size == written_->size &&
         info->mtime_ticks == written_->time;
}

void StoreTexts::note_data_file(const fs::path& path, std::vector<Emit> parts) {
  written_.reset();
  const auto info = file_info(path);
  if (!info || info->kind != FileKind::regular) return;
  WrittenFile file{path, info->size, info->mtime_ticks, {}};
  file.parts.reserve(parts.size());
  for (Emit& e : parts) file.parts.push_back(std::move(e.part));
  written_ = std::move(file);
}

bool StoreTexts::file_form(const Json& doc, unsigned threads, const platform::PieceSink& sink) {
  std::vector<Emit> parts = emits_of(doc, threads);
  const bool damaged = emit(parts, sink);
  if (damaged) written_->damaged = true;
  return damaged;
}

bool StoreTexts::write_data_file(const Json& doc, const fs::path& path, unsigned threads) {
  std::vector<Emit> parts;
  bool damaged = false;
  try {
    write_file_atomic(path, [&](const platform::PieceSink& sink) {
      parts = emits_of(doc, threads);
      damaged = emit(parts, sink);
    });
  } catch (...) {
    // The file may be the old one or, if only the last step failed, the new
    // one: nothing more is copied from it until it is written again. A file
    // found damaged stays known by what it should hold, so no copy of it
    // is ever taken as it is.
    if (damaged)
      written_->damaged = true;
    else
      written_.reset();
    throw;
  }
  note_data_file(path, std::move(parts));
  return damaged;
}

void StoreTexts::adopt_data_file(const Json& doc, const fs::path& path, unsigned threads) {
  written_.reset();
  const std::string_view eol = layout_.eol;
  std::vector<Emit> parts = emits_of(doc, threads);
  // On threads, twice over: the length of every part's file form, which
  // gives each its place, then each compared with the file at its place
  // and its hash taken.
  auto text_of = [&](const FilePart& part, std::string& scratch) -> std::string_view {
    if (!part.block) return *part.text;
    scratch.clear();
    file_records(scratch, *part.text, part.first, eol);
    return scratch;
  };
  std::vector<std::uint64_t> at(parts.size() + 1, 0);
  parallel_for(parts.size(), threads, [&](size_t i) {
    std::string scratch;  // not thread_local (see make)
    at[i + 1] = text_of(parts[i].part, scratch).size();
  });
  for (size_t i = 0; i < parts.size(); ++i) at[i + 1] += at[i];
  if (const auto info = file_info(path); !info || info->kind != FileKind::regular || info->size != at.back()) return;
  std::atomic<bool> same{true};
  try {
    parallel_for(parts.size(), threads, [&](size_t i) {
      std::string scratch, read;
      if (!same) return;
      platform::FileReader file;
      const std::string_view want = text_of(parts[i].part, scratch);
      read.resize(want.size());
      if (!file.open(path) || file.read_at(at[i], read.data(), read.size()) != read.size() || read != want)
        same = false;
      FilePart& part = parts[i].part;
      part.at = at[i];
      part.size = want.size();
      part.hash = text_hash(want);
    });
  } catch (const std::exception&) {
    return;  // not adopted: the next write makes every block
  }
  if (same) note_data_file(path, std::move(parts));
}

bool StoreTexts::knows_data_file() const { return written_ && (written_->damaged || data_file_still_ours()); }

bool StoreTexts::data_file_damaged() const { return written_ && written_->damaged; }

void StoreTexts::data_file_found_damaged() {
  if (written_) written_->damaged = true;
}

bool StoreTexts::holds_data_file(const fs::path& path) const {
  const auto info = file_info(path);
  if (!info || info->kind != FileKind::regular || info->size != written_->size) return false;
  std::vector<const FilePart*> all;
  for (const FilePart& p : written_->parts) all.push_back(&p);
  std::vector<size_t> first;
  std::vector<CheckedReader::Stretch> stretches = stretches_of(all, first);
  const size_t count = stretches.size();
  std::vector<size_t> sizes;
  for (const auto& st : stretches) sizes.push_back(st.parts.size());
  CheckedReader reader(path, std::move(stretches), true);
  if (!reader.is_open()) return false;
  for (size_t k = 0; k < count; ++k) {
    CheckedReader::Read read = reader.next();
    if (read.good < sizes[k]) return false;
    reader.give_back(std::move(read.bytes));
  }
  return true;
}

void StoreTexts::data_file_form(const platform::PieceSink& sink) {
  std::vector<Emit> parts;
  parts.reserve(written_->parts.size());
  for (const FilePart& f : written_->parts) parts.push_back({f, nullptr});
  emit(parts, sink);
}

long long StoreTexts::data_file_time() const { return written_->time; }

}  // namespace orv
