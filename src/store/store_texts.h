// The written forms of the store, kept in shared blocks from one change to
// the next.
//
// Every computer fetches the whole client data after each save, and every
// save rewrites data.json, yet a save changes a handful of records. So the
// long collections of the client data are written in blocks of records: each
// block keeps its compact text (replies), its file form (data.json) and the
// compressed form of its compact text. A merge reports the positions it
// changed, and only the blocks holding them are written again; unchanged
// blocks are shared by the old and the new texts. The file form of a block
// is made from its compact text whenever the file is written (a pass over
// bytes on a few threads), so it takes no memory between writes. Everything else of the
// store (the counters, the meta sections, the short collections) is small and
// is written whole each time, between the blocks.
//
// The texts are byte for byte those of append_compact and append_file_form.
// A StoreTexts is used under the store lock; the blocks it lacks are made on
// a few threads that only read the data.
#pragma once

#include "base/fs.h"
#include "base/gzip.h"
#include "base/json.h"
#include "base/platform.h"
#include "store/merge.h"

#include <cstddef>
#include <cstdint>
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

  // Hands the file form of the store `doc`, whose member "data" is the
  // client data of the other calls, to `sink` in turns of pieces, which stay
  // valid during each call. Blocks that the data file still holds as it was
  // last written here are copied from it; the others are made from their
  // compact texts.
  void file_form(const Json& doc, unsigned threads, const platform::PieceSink& sink);
  // Replaces the data file `path` whole with the file form of `doc`, and
  // notes where each block stands in it: the next writes copy the blocks a
  // change left alone from there instead of making them again. Throws on
  // failure (the file then keeps its previous content).
  void write_data_file(const Json& doc, const fs::path& path, unsigned threads);
  // Notes where each block stands in the data file `path` when the file
  // holds exactly the file form of `doc` (as the server writes it), as after
  // a start; otherwise the next write makes every block.
  void adopt_data_file(const Json& doc, const fs::path& path, unsigned threads);

  // Makes the compact text of every block of `data` that lacks it, on up to
  // `threads` threads at once (everything a save writes is made from it).
  void make_all(const Json& data, unsigned threads);

 private:
  struct Block {
    size_t count = 0;    // records
    bool first = false;  // made as its collection's first block (no separator before it)
    Piece compact;       // null while not made
    std::shared_ptr<const LazyDeflate> deflated;
    // Where the data file holds the block's file form, when it does.
    std::uint64_t file_at = NOT_IN_FILE;
    size_t file_size = 0;
  };
  static constexpr std::uint64_t NOT_IN_FILE = ~std::uint64_t{0};
  // The data file as last written here, known by its size and time: a
  // different one (written by someone else since) is not copied from.
  struct DataFile {
    fs::path path;
    std::uintmax_t size = 0;
    long long time = 0;  // modification, at full resolution
  };
  struct Placed {  // a block's place in a file form being written
    Block* block;
    std::uint64_t at;
    size_t size;
  };
  using Blocks = std::vector<Block>;

  static Block unmade(size_t count, bool first = false);
  void make(const Json& data, unsigned threads);
  // The file form in order: the text between the blocks, and the blocks.
  struct Part {
    std::string glue;
    Block* block = nullptr;
  };
  std::vector<Part> file_parts(const Json& doc, unsigned threads);
  void emit_file_form(const Json& doc, unsigned threads, const platform::PieceSink& sink,
                      std::vector<Placed>* placed);
  bool data_file_still_ours() const;
  void note_data_file(const fs::path& path, const std::vector<Placed>& placed);
  Blocks fresh_blocks(size_t records) const;
  // The blocks of member `name` of the client data, or null when it is
  // written whole.
  const Blocks* blocks_of(const std::string& name) const;

  TextLayout layout_;
  std::map<std::string, Blocks> blocks_;  // by collection name
  std::optional<TextPieces> compact_;
  std::optional<DataFile> data_file_;
};

}  // namespace orv
