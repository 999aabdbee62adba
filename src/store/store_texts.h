// The written forms of the store, kept in shared blocks from one change to
// the next.
//
// Every computer fetches the whole client data after each save, and every
// save rewrites data.json, yet a save changes a handful of records. So the
// long collections of the client data are written in blocks of records: each
// block keeps its compact text (replies), its file form (data.json) and the
// compressed form of its compact text. A merge reports the positions it
// changed, and only the blocks holding them are written again; unchanged
// blocks are shared by the old and the new texts. Everything else of the
// store (the counters, the meta sections, the short collections) is small and
// is written whole each time, between the blocks.
//
// The texts are byte for byte those of append_compact and append_file_form.
// A StoreTexts is used under the store lock; the blocks it lacks are made on
// a few threads that only read the data.
#pragma once

#include "base/gzip.h"
#include "base/json.h"
#include "store/merge.h"

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// A text as pieces sent one after another, each with its shared compressed
// form.
struct TextPieces {
  std::vector<Piece> text;
  std::vector<std::shared_ptr<const LazyDeflate>> deflated;
  size_t size() const;
};

struct TextLayout {
  size_t block = 256;        // records per block
  size_t min_records = 512;  // collections at least this long are kept in blocks
  std::string_view eol = EOL;  // line end of the file form
};

class StoreTexts {
 public:
  StoreTexts() = default;
  explicit StoreTexts(TextLayout layout) : layout_(layout) {}

  // The client data changed in some other way than by a merge: nothing kept
  // is used again.
  void forget();
  // A merge changed the client data as `result` tells: the blocks that hold
  // changed positions are made again when next needed, the others are kept.
  void merged(const MergeResult& result);

  // The compact text of the client data `data`, kept until the next change.
  // Blocks it lacks are made on up to `threads` threads.
  const TextPieces& compact(const Json& data, unsigned threads);

  // The file form of the store `doc`, whose member "data" is the client data
  // of the other calls, as views into pieces kept here; they stay valid
  // until the next call or change.
  std::vector<std::string_view> file_form(const Json& doc, unsigned threads);

  // Makes both forms of every block of `data` that lacks them, on up to
  // `threads` threads at once (a save needs both).
  void make_all(const Json& data, unsigned threads);

 private:
  struct Block {
    size_t count = 0;    // records
    bool first = false;  // made as its collection's first block (no separator before it)
    Piece compact;       // null while not made
    std::shared_ptr<const LazyDeflate> deflated;
    Piece file;          // null while not made
  };
  using Blocks = std::vector<Block>;

  static Block unmade(size_t count, bool first = false);
  void make(const Json& data, bool compact, bool file, unsigned threads);
  Blocks fresh_blocks(size_t records) const;
  // The blocks of member `name` of the client data, or null when it is
  // written whole.
  const Blocks* blocks_of(const std::string& name) const;

  TextLayout layout_;
  std::map<std::string, Blocks> blocks_;  // by collection name
  std::optional<TextPieces> compact_;
  std::deque<std::string> file_glue_;     // the file form between the blocks
};

}  // namespace orv
