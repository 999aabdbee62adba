// The cryptographic primitives on Windows: the system's CNG (bcrypt.dll), so
// the executable carries no cryptographic library of its own.
#include "base/platform.h"

#include "base/platform_windows.h"

#include <bcrypt.h>

#include <limits>
#include <stdexcept>

#ifdef _MSC_VER
#pragma comment(lib, "bcrypt.lib")
#endif

namespace orv::platform {

namespace {

// The HMAC-SHA-256 provider, opened once; CNG algorithm handles may be used
// from several threads at once.
BCRYPT_ALG_HANDLE hmac_sha256() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG) < 0)
      return BCRYPT_ALG_HANDLE{nullptr};
    return h;
  }();
  if (handle == nullptr) throw std::runtime_error("password hashing failed");
  return handle;
}

}  // namespace

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations, size_t length) {
  constexpr size_t LIMIT = std::numeric_limits<ULONG>::max();
  if (password.size() > LIMIT || salt.size() > LIMIT || length > LIMIT || iterations < 1)
    throw std::runtime_error("password hashing failed");
  std::string out(length, '\0');
  // CNG wants writable pointers even for its inputs, and a non-null one for
  // an empty password.
  std::string pw(password), sa(salt);
  pw.reserve(1);
  sa.reserve(1);
  NTSTATUS status = BCryptDeriveKeyPBKDF2(
      hmac_sha256(), reinterpret_cast<PUCHAR>(pw.data()), static_cast<ULONG>(pw.size()),
      reinterpret_cast<PUCHAR>(sa.data()), static_cast<ULONG>(sa.size()), static_cast<ULONGLONG>(iterations),
      reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()), 0);
  SecureZeroMemory(pw.data(), pw.size());
  if (status < 0) throw std::runtime_error("password hashing failed");
  return out;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n > std::numeric_limits<ULONG>::max() ||
      BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
    throw std::runtime_error("no random bytes");
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at, whatever the first difference: the time tells
  // nothing of where the texts part. volatile keeps the loop whole.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

}  // namespace orv::platform
