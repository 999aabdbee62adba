#include "base/gzip.h"

#include "base/parallel.h"
#include "base/text.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace orv {

namespace {
constexpr size_t WINDOW = 32 * 1024;

std::uint64_t crc_join_for(std::uint64_t size) { return crc32_combine_gen(static_cast<z_off_t>(size)); }

// The deflated forms of the last few small texts that a reply did not bring
// compressed: the head and tail around the data store's kept text differ
// only when the store or the mirror state changes, and a fresh deflate costs
// far more than the few bytes it makes.
constexpr size_t SMALL_TEXT = 4096;
constexpr size_t SMALL_KEPT = 16;
struct SmallDeflated {
  std::string text;
  DeflatedPiece piece;
};
std::mutex small_mutex;
std::shared_ptr<const SmallDeflated> small_kept[SMALL_KEPT];
size_t small_next = 0;

std::shared_ptr<const SmallDeflated> deflate_small(const std::string& text) {
  {
    std::lock_guard<std::mutex> hold(small_mutex);
    for (const auto& k : small_kept)
      if (k && k->text == text) return k;
  }
  auto made = std::make_shared<const SmallDeflated>(SmallDeflated{text, deflate_piece(text)});
  std::lock_guard<std::mutex> hold(small_mutex);
  small_kept[small_next] = made;
  small_next = (small_next + 1) % SMALL_KEPT;
  return made;
}
}  // namespace

DeflatedPiece deflate_piece(std::string_view text, int level, std::string_view before) {
  DeflatedPiece out;
  out.size = text.size();
  out.crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
  z_stream z{};
  // Raw deflate (negative window bits): the gzip framing is added by gzip_body.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate init failed");
  if (!before.empty()) {
    std::string_view window = before.substr(before.size() > WINDOW ? before.size() - WINDOW : 0);
    if (deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(window.data()), static_cast<uInt>(window.size())) != Z_OK) {
      deflateEnd(&z);
      throw std::runtime_error("deflate dictionary failed");
    }
  }
  out.bytes.resize(deflateBound(&z, text.size()) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = 0;
  z.next_out = reinterpret_cast<Bytef*>(out.bytes.data());
  z.avail_out = static_cast<uInt>(out.bytes.size());
  size_t left = text.size();
  int rc = Z_OK;
  // Feed in slices (avail_in is 32-bit) and end with a sync flush: the run
  // then stops on a byte boundary without a final block.
  while (true) {
    if (z.avail_in == 0 && left > 0) {
      uInt n = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
      z.avail_in = n;
      left -= n;
    }
    int flush = left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    if (z.avail_out == 0) {
      size_t used = out.bytes.size();
      out.bytes.resize(used * 2);
      z.next_out = reinterpret_cast<Bytef*>(out.bytes.data() + used);
      z.avail_out = static_cast<uInt>(out.bytes.size() - used);
    }
    rc = deflate(&z, flush);
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (flush == Z_SYNC_FLUSH && z.avail_in == 0 && z.avail_out > 0) break;
  }
  out.bytes.resize(out.bytes.size() - z.avail_out);
  // The buffer was sized for text that does not compress; kept pieces live
  // as long as their text, so they keep only their own bytes (text compresses
  // tenfold here, and the bound would hold the memory of the text again).
  out.bytes.shrink_to_fit();
  deflateEnd(&z);
  if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
  out.crc_join = crc_join_for(out.size);
  return out;
}

DeflatedPiece deflate_parallel(std::string_view text, int level, std::string_view before) {
  // Each slice is a byte-aligned run primed with the end of the text before
  // it, so runs made on several cores join like any other pieces and lose
  // almost nothing at their borders.
  constexpr size_t SLICE = 1 << 20;
  size_t threads = std::max(1u, std::thread::hardware_concurrency());
  size_t slices = std::min(threads, (text.size() + SLICE - 1) / SLICE);
  if (slices <= 1) return deflate_piece(text, level, before);
  const size_t step = (text.size() + slices - 1) / slices;
  std::vector<DeflatedPiece> parts((text.size() + step - 1) / step);
  parallel_for(parts.size(), static_cast<unsigned>(parts.size()), [&](size_t i) {
    const size_t at = i * step;
    parts[i] = deflate_piece(text.substr(at, step), level,
                             at == 0 ? before : text.substr(at - std::min(at, WINDOW), std::min(at, WINDOW)));
  });
  DeflatedPiece out;
  for (const DeflatedPiece& p : parts) {
    out.bytes += p.bytes;
    out.crc = static_cast<std::uint32_t>(crc32_combine(out.crc, p.crc, static_cast<z_off_t>(p.size)));
    out.size += p.size;
  }
  out.crc_join = crc_join_for(out.size);
  return out;
}

const DeflatedPiece& LazyDeflate::get() const {
  std::call_once(once_, [this] {
    piece_ = deflate_parallel(*text_, GZIP_LEVEL, before_ ? std::string_view(*before_) : std::string_view());
    ready_.store(true, std::memory_order_release);
  });
  return piece_;
}

void deflate_all(const std::vector<std::shared_ptr<const LazyDeflate>>& pieces, unsigned threads) {
  std::vector<const LazyDeflate*> todo;
  for (const auto& p : pieces)
    if (p && !p->ready()) todo.push_back(p.get());
  if (todo.empty()) return;  // the usual case for a reply: everything is made
  parallel_for(todo.size(), threads ? threads : std::thread::hardware_concurrency(), [&](size_t i) { todo[i]->get(); });
}

std::vector<Piece> gzip_body(const std::vector<Piece>& body,
                             const std::vector<std::shared_ptr<const LazyDeflate>>& deflated) {
  deflate_all(deflated);
  std::vector<Piece> out;
  out.reserve(body.size() + 1);  // at most one more: the header before a shared piece
  // Header: magic, deflate, no flags, no time, no extra flags, unknown OS.
  std::string run("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  uLong crc = 0;
  std::uint64_t size = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const LazyDeflate* lazy = i < deflated.size() ? deflated[i].get() : nullptr;
    if (lazy) {
      const DeflatedPiece& d = lazy->get();
      if (!run.empty()) out.push_back(std::make_shared<const std::string>(std::move(run)));
      run.clear();
      out.push_back(Piece(deflated[i], &d.bytes));  // shares the cached bytes
      crc = crc32_combine_op(crc, d.crc, d.crc_join);
      size += d.size;
    } else if (body[i]->size() <= SMALL_TEXT) {
      const auto small = deflate_small(*body[i]);
      run += small->piece.bytes;
      crc = crc32_combine_op(crc, small->piece.crc, small->piece.crc_join);
      size += small->piece.size;
    } else {
      DeflatedPiece d = deflate_piece(*body[i]);
      run += d.bytes;
      crc = crc32_combine_op(crc, d.crc, d.crc_join);
      size += d.size;
    }
  }
  run.append("\x03\x00", 2);  // final empty block with fixed codes
  for (std::uint32_t v : {static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(size & 0xFFFFFFFFu)})
    for (int b = 0; b < 4; ++b) run.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  out.push_back(std::make_shared<const std::string>(std::move(run)));
  return out;
}

namespace {

std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The q-value of one list element; a malformed one counts as 0 (refused).
double q_value(std::string_view params) {
  double q = 1;
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = strip(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || std::tolower(static_cast<unsigned char>(p[0])) != 'q' || p[1] != '=') continue;
    std::string_view v = strip(p.substr(2));
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (v.empty() || (v[0] != '0' && v[0] != '1')) return 0;
    double whole = v[0] - '0', frac = 0, scale = 0.1;
    if (v.size() > 1) {
      if (v[1] != '.' || v.size() > 5) return 0;
      for (char c : v.substr(2)) {
        if (c < '0' || c > '9') return 0;
        frac += (c - '0') * scale;
        scale /= 10;
      }
    }
    q = whole + frac;
    if (q > 1) return 0;
  }
  return q;
}

}  // namespace

std::vector<CodingItem> coding_items(std::string_view list) {
  std::vector<CodingItem> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    size_t semi = item.find(';');
    CodingItem c;
    c.coding = strip(item.substr(0, semi));
    if (semi != std::string_view::npos) {
      c.params = item.substr(semi + 1);
      c.has_params = true;
    }
    out.push_back(c);
  }
  return out;
}

bool accepts_gzip(std::string_view header) {
  int gzip = -1, star = -1;  // -1: not named; else whether q > 0
  for (const CodingItem& item : coding_items(header)) {
    const std::string_view coding = item.coding;
    double q = item.has_params ? q_value(item.params) : 1;
    if (ascii_iequals(coding, "gzip") || ascii_iequals(coding, "x-gzip"))
      gzip = std::max(gzip, q > 0 ? 1 : 0);
    else if (coding == "*")
      star = std::max(star, q > 0 ? 1 : 0);
  }
  if (gzip >= 0) return gzip == 1;
  return star == 1;
}

}  // namespace orv
