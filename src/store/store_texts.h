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
// A write copies the blocks it left alone from data.json as it last wrote
// it. The size and time of the file say only that nobody wrote it since, not
// that its bytes are whole (a failing disk, a program that rewrites a file
// and puts its time back), so every copied block is checked against the hash
// of what was written there; a block that fails is made from memory instead.
//
// The texts are byte for byte those of append_compact and append_file_form.
// A StoreTexts is used under the store lock; the blocks it lacks are made on
// a few threads that only read the data.
#pragma once

#include "base/fs.h"
#include "base/gzip.h"
#include "base/json.h"
#include "base/platform.h"
#include "store/checked_reader.h"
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
  // last written here are copied from it, each checked against the hash of
  // what was written; the others are made from their compact texts. Returns
  // true when a copied block failed its check: that block and every one
  // after it were made instead, and nothing is copied from the file again
  // until it is written anew.
  bool file_form(const Json& doc, unsigned threads, const platform::PieceSink& sink);
  // Replaces the data file `path` whole with the file form of `doc`, and
  // notes where each block stands in it and the hash of each part: the next
  // writes copy the blocks a change left alone from there instead of making
  // them again. Throws on failure (the file then keeps its previous
  // content). Returns what file_form returns.
  bool write_data_file(const Json& doc, const fs::path& path, unsigned threads);
  // Notes where each block stands in the data file `path` when the file
  // holds exactly the file form of `doc` (as the server writes it), as after
  // a start; otherwise the next write makes every block.
  void adopt_data_file(const Json& doc, const fs::path& path, unsigned threads);

  // Whether what the data file was last written with here is known: it was
  // written (or adopted) here and is, by its size and time, still that
  // file, or a check found it damaged since.
  bool knows_data_file() const;
  // Whether a check found the data file damaged since it was written here.
  bool data_file_damaged() const;
  // Notes that the data file does not hold what it was written with: from
  // now on nothing is copied from it.
  void data_file_found_damaged();
  // Whether the file `path` (a copy of the data file) holds exactly what the
  // data file was last written with here, checked part by part by hash.
  // Only when knows_data_file().
  bool holds_data_file(const fs::path& path) const;
  // Hands what the data file was last written with here to `sink`, from
  // memory, whatever changed in memory since. Only when knows_data_file().
  void data_file_form(const platform::PieceSink& sink);
  // The modification time of the data file when it was last written here.
  long long data_file_time() const;

  // Makes the compact text of every block of `data` that lacks it, on up to
  // `threads` threads at once (everything a save writes is made from it).
  void make_all(const Json& data, unsigned threads);

 private:
  struct Block {
    size_t count = 0;    // records
    bool first = false;  // made as its collection's first block (no separator before it)
    Piece compact;       // null while not made
    std::shared_ptr<const LazyDeflate> deflated;
  };
  // One part of a file form, in order: a text between the blocks, held in
  // its file form, or a block, held as its compact text (its file form is
  // made from that). Once written: where it stands and the hash of its
  // bytes there.
  struct FilePart {
    Piece text;
    bool block = false;
    bool first = false;  // a block made as its collection's first
    std::uint64_t at = 0;
    size_t size = 0;
    std::uint64_t hash = 0;
  };
  // The data file as last written here, part by part, known by its size and
  // time: a different one (written by someone else since) is not copied
  // from. Its parts hold their texts, so what it holds is known even after
  // changes in memory (the daily copy takes that).
  struct WrittenFile {
    fs::path path;
    std::uintmax_t size = 0;
    long long time = 0;  // modification, at full resolution
    std::vector<FilePart> parts;
    bool damaged = false;  // a check failed: nothing is copied from it any more
  };
  // A part to write and, when the data file holds it, where.
  struct Emit {
    FilePart part;
    const FilePart* copy = nullptr;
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
  // The parts of the file form of `doc`, with where the data file holds
  // each block that it can be copied from.
  std::vector<Emit> emits_of(const Json& doc, unsigned threads);
  // Hands the parts to `sink`, copying and checking those with a place in
  // the data file, and sets where each stands and its hash. Returns true
  // when a copy failed its check.
  bool emit(std::vector<Emit>& parts, const platform::PieceSink& sink);
  // Parts that lie one after another in a file as stretches to read and
  // check, up to CHUNK bytes each (a longer part alone); `first` gets the
  // index of each stretch's first part.
  static std::vector<CheckedReader::Stretch> stretches_of(const std::vector<const FilePart*>& parts,
                                                          std::vector<size_t>& first);
  bool data_file_still_ours() const;
  void note_data_file(const fs::path& path, std::vector<Emit> parts);
  Blocks fresh_blocks(size_t records) const;
  // The blocks of member `name` of the client data, or null when it is
  // written whole.
  const Blocks* blocks_of(const std::string& name) const;

  TextLayout layout_;
  std::map<std::string, Blocks> blocks_;  // by collection name
  std::optional<TextPieces> compact_;
  std::optional<WrittenFile> written_;
};

}  // namespace orv
