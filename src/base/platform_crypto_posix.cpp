// The cryptographic primitives on POSIX: OpenSSL's.
#include "base/platform.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <stdexcept>

namespace orv::platform {

// Thin wrappers over OpenSSL that share no state; a failed derivation or random draw throws
// instead of returning a partly filled buffer.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations, size_t length) {
  constexpr size_t LIMIT = static_cast<size_t>(std::numeric_limits<int>::max());
  // OpenSSL takes these lengths as int, so a larger one would change value in the casts below.
  if (password.size() > LIMIT || salt.size() > LIMIT || length > LIMIT || iterations < 1)
    throw std::runtime_error("password hashing failed");
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("password hashing failed");
  return out;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // The size test must come first so that the cast keeps n; RAND_bytes can fail with 0 or -1,
  // hence the comparison with 1.
  if (n > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no random bytes");
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must return before it.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orv::platform
