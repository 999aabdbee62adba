#include "base/fs.h"

#include "base/platform.h"

#include <algorithm>
#include <system_error>
#include <type_traits>

namespace orv {

fs::path u8path(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_text(const fs::path& p) {
  auto s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

fs::path tmp_sibling(const fs::path& p) {
  fs::path t = p;
  t += ".tmp";
  return t;
}

bool read_file(const fs::path& p, std::string& out) {
  platform::FileReader in;
  if (!in.open(p)) return false;
  out.resize(static_cast<size_t>(in.size()));
  const auto got = in.read_at(0, out.data(), out.size());
  if (!got || *got != out.size()) return false;
  // A file that grew while it was read: take the rest too.
  char buf[65536];
  for (;;) {
    const auto more = in.read_at(out.size(), buf, sizeof buf);
    if (!more) return false;
    if (*more == 0) return true;
    out.append(buf, *more);
  }
}

void write_file_atomic(const fs::path& p, std::string_view bytes) {
  write_file_atomic(p, std::span<const std::string_view>(&bytes, 1));
}

namespace {

// Lets `write` make p.tmp whole and durable, then renames it over `p`. On
// any failure p.tmp is removed (a half-written one too) and the failure
// thrown; `p` keeps its previous content.
template <class Write>
void replace_whole(const fs::path& p, Write write) {
  fs::path tmp = tmp_sibling(p);
  try {
    write(tmp);
    platform::replace_file(tmp, p);
  } catch (...) {
    std::error_code ec;
    remove_file(tmp, ec);
    throw;
  }
}

}  // namespace

void write_file_atomic(const fs::path& p, std::span<const std::string_view> pieces) {
  replace_whole(p, [&](const fs::path& tmp) { platform::write_durable(tmp, pieces); });
}

void write_file_atomic(const fs::path& p, const platform::PieceSource& source) {
  replace_whole(p, [&](const fs::path& tmp) { platform::write_durable(tmp, source); });
}

void write_private_file_atomic(const fs::path& p, std::string_view bytes) {
  // A p.tmp left by a crash keeps its own mode when truncated: it goes first,
  // so the file is created afresh with the owner-only mode.
  std::error_code ec;
  remove_file(tmp_sibling(p), ec);
  replace_whole(p, [&](const fs::path& tmp) {
    platform::write_durable(tmp, std::span<const std::string_view>(&bytes, 1), true);
  });
}

void copy_file_atomic(const fs::path& from, const fs::path& to) {
  replace_whole(to, [&](const fs::path& tmp) { platform::copy_durable(from, tmp); });
}

void write_file_atomic(const fs::path& p, std::string_view bytes, const CheckBeforeReplace& check) {
  replace_whole(p, [&](const fs::path& tmp) {
    platform::write_durable(tmp, bytes);
    check(tmp);
  });
}

void write_file_atomic(const fs::path& p, const platform::PieceSource& source, const CheckBeforeReplace& check) {
  replace_whole(p, [&](const fs::path& tmp) {
    platform::write_durable(tmp, source);
    check(tmp);
  });
}

void copy_file_atomic(const fs::path& from, const fs::path& to, const CheckBeforeReplace& check) {
  replace_whole(to, [&](const fs::path& tmp) {
    platform::copy_durable(from, tmp);
    check(tmp);
  });
}

std::time_t mtime_seconds(const fs::path& p) {
  const auto info = file_info(p);
  return info && info->kind != FileKind::missing ? info->mtime : -1;
}

bool is_regular(const fs::path& p) {
  const auto info = file_info(p);
  return info && info->kind == FileKind::regular;
}

bool is_dir(const fs::path& p) {
  const auto info = file_info(p);
  return info && info->kind == FileKind::folder;
}

bool path_exists(const fs::path& p) {
  const auto info = file_info(p, false);
  return info && info->kind != FileKind::missing;
}

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names = platform::list_folder(folder);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Runs `call`, a platform file call that throws, with its failure set in
// `ec` instead; `fallback` is the result when it failed.
template <class Call, class Result = std::invoke_result_t<Call>>
Result failure_into(std::error_code& ec, Call call, Result fallback = Result()) noexcept {
  ec.clear();
  try {
    return call();
  } catch (const std::system_error& e) {
    ec = e.code();
  } catch (...) {
    ec = std::make_error_code(std::errc::io_error);
  }
  return fallback;
}

// The same for a call that returns nothing.
template <class Call>
void failure_into_void(std::error_code& ec, Call call) noexcept {
  failure_into(ec, [&] { call(); return true; }, false);
}

}  // namespace

bool remove_file(const fs::path& p, std::error_code& ec) noexcept {
  return failure_into(ec, [&] { return platform::remove_file(p); }, false);
}

void link_file(const fs::path& existing, const fs::path& link, std::error_code& ec) noexcept {
  failure_into_void(ec, [&] { platform::link_file(existing, link); });
}

void replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) noexcept {
  failure_into_void(ec, [&] { platform::replace_file(from, to); });
}

void prune_names(const fs::path& folder, std::vector<std::string> names, std::size_t keep,
                 std::string_view spare) {
  if (names.size() <= keep) return;
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i + keep < names.size(); ++i) {
    if (names[i] == spare) continue;
    std::error_code ec;
    remove_file(folder / u8path(names[i]), ec);
  }
}

namespace {

// The reason of a failure, without the path that a platform failure names
// first: a console line gives the reason before the path, so a long path
// cut at the line's limit never takes the reason with it.
std::string reason_of(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().message();
  return e.what();
}

}  // namespace

void prune_matching(const fs::path& folder, const std::function<bool(std::string_view)>& match, std::size_t keep,
                    std::string_view spare) {
  std::vector<std::string> names;
  try {
    names = folder_names(folder);
  } catch (const std::exception& e) {
    platform::notice("जुने बॅकअप काढता आले नाहीत, फोल्डरची यादी मिळाली नाही (" + reason_of(e) +
                     "): " + path_text(folder));
    return;
  }
  std::erase_if(names, [&](const std::string& n) { return !match(n); });
  prune_names(folder, std::move(names), keep, spare);
}

void prune_by_prefix(const fs::path& folder, std::string_view prefix, std::size_t keep, std::string_view spare) {
  prune_matching(folder, [&](std::string_view n) { return n.starts_with(prefix); }, keep, spare);
}

void remove_tmp_leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  try {
    names = folder_names(folder);
  } catch (const std::exception&) {
    return;
  }
  for (const std::string& name : names) {
    if (!name.ends_with(".tmp")) continue;
    std::error_code ec;
    remove_file(folder / u8path(name), ec);
  }
}

}  // namespace orv
