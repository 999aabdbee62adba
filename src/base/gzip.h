// Compressed replies for clients that ask for gzip.
//
// A reply body is a list of pieces; each piece is deflated on its own into a
// byte-aligned, non-final run of deflate blocks, so pieces can be joined in
// any order into one gzip member (header + runs + final empty block +
// trailer with the combined CRC). That lets a large shared piece, the client
// data, be compressed once per store version and reused by every reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Speed against size, measured on the compact client data of the large
// benchmark institute (16.2 MB), one core:
//   level 1: 6.3x smaller, 122 ms   level 3: 8.0x, 152 ms
//   level 6: 10.1x smaller, 331 ms  level 9: 10.9x, 1191 ms
// Level 6 is the best trade for 10-20 computers fetching over office
// networks; the shared data is compressed once per change, in 1 MiB slices
// on all cores, so its time to the first reply stays low.
inline constexpr int GZIP_LEVEL = 6;

struct DeflatedPiece {
  std::string bytes;     // raw deflate, ends on a byte boundary, no final block
  std::uint32_t crc = 0; // CRC-32 of the uncompressed text
  std::uint64_t size = 0;
  // What joining a CRC with this piece's takes for its size, made once with
  // the piece: a reply joins the CRCs of hundreds of kept pieces, and the
  // general join costs a microsecond each.
  std::uint64_t crc_join = 0;
};

// `before`: the bytes that come right before `text` wherever the piece is
// sent (only its last 32 KiB are read). They prime the window, so the piece
// compresses as if it continued them; a piece so made must then always
// follow exactly those bytes.
DeflatedPiece deflate_piece(std::string_view text, int level = GZIP_LEVEL, std::string_view before = {});
// The same, in slices deflated on all cores, each primed with the end of the
// slice before it.
DeflatedPiece deflate_parallel(std::string_view text, int level = GZIP_LEVEL, std::string_view before = {});

// Deflates its text on first use only; later (and concurrent) users share the
// result. Safe to call from any thread without App::LOCK. With `before`, the
// piece is made to follow that text (see deflate_piece).
class LazyDeflate {
 public:
  explicit LazyDeflate(std::shared_ptr<const std::string> text, std::shared_ptr<const std::string> before = nullptr)
      : text_(std::move(text)), before_(std::move(before)) {}
  const DeflatedPiece& get() const;
  // The text it is made to follow; null for none.
  const std::shared_ptr<const std::string>& before() const { return before_; }
  // Whether get() would return at once.
  bool ready() const { return ready_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<const std::string> before_;
  mutable std::once_flag once_;
  mutable DeflatedPiece piece_;
  mutable std::atomic<bool> ready_{false};
};

// Makes the compressed forms in `pieces` that are not made yet, several at a
// time on `threads` threads, all cores when 0 (null entries are passed
// over); returns once all are made. A body of many pieces is thus compressed
// as fast as one large piece.
void deflate_all(const std::vector<std::shared_ptr<const LazyDeflate>>& pieces, unsigned threads = 0);

using Piece = std::shared_ptr<const std::string>;

// The gzip member of a body given as pieces. Pieces with a LazyDeflate (same
// index in `deflated`, null for none) reuse its shared compressed bytes
// without copying them; the others are deflated here, the small ones (the
// heads and tails of replies, the same few again and again) through a small
// cache of recent texts, as each fresh deflate takes a quarter megabyte of
// work space that the system maps and unmaps.
std::vector<Piece> gzip_body(const std::vector<Piece>& body,
                             const std::vector<std::shared_ptr<const LazyDeflate>>& deflated);

// One element of a comma-separated list of codings (Accept-Encoding,
// Transfer-Encoding): the coding's name without surrounding blanks (empty
// for an empty element) and what follows its first ';' (parameters).
struct CodingItem {
  std::string_view coding, params;
  bool has_params = false;
};
std::vector<CodingItem> coding_items(std::string_view list);

// Whether an Accept-Encoding value admits gzip: q-values honoured, "q=0"
// refuses, "*" counts when gzip is not named, names compared without case.
bool accepts_gzip(std::string_view accept_encoding);

}  // namespace orv
