/*
 * Computes SHA-256 through libcrypto functions resolved at run time into a table. Create gets the
 * table and starts a context, Update feeds it and HexDigest finishes a copy of it; Sha256OfFile
 * runs that chain over a file. A failed update is only remembered in failed_ and shows later as an
 * empty digest.
 */
#include "libs/sha256.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "libs/dynlib.h"
#include "platform/file.h"

namespace marlowkest::libs {
namespace {

#define MARLOWKEST_CRYPTO_FUNCTIONS(X) \
  X(ctx_new, EVP_MD_CTX_new)           \
  X(ctx_free, EVP_MD_CTX_free)         \
  X(ctx_copy, EVP_MD_CTX_copy_ex)      \
  X(sha256, EVP_sha256)                \
  X(init, EVP_DigestInit_ex)           \
  X(update, EVP_DigestUpdate)          \
  X(final_ex, EVP_DigestFinal_ex)

struct CryptoApi {
  MARLOWKEST_LIBRARY_FUNCTIONS(MARLOWKEST_CRYPTO_FUNCTIONS)
};

Result<CryptoApi> loadCrypto() { return Library::Load<CryptoApi>("libcrypto.so.3"); }

Result<const CryptoApi*> cryptoApi() { return LoadOnce<CryptoApi, loadCrypto>(); }

// Only reached through a Sha256, which exists only once the table loaded.
const CryptoApi& loaded() { return **cryptoApi(); }

}  // namespace

Result<Sha256> Sha256::Create() {
  auto api = cryptoApi();
  if (!api) return std::unexpected(api.error());
  EVP_MD_CTX* context = (*api)->ctx_new();
  if (context == nullptr) return Fail("sha256: out of memory");
  // Until the constructor below takes the context, nothing else owns it, so a failure here has to
  // free it by hand.
  if ((*api)->init(context, (*api)->sha256(), nullptr) != 1) {
    (*api)->ctx_free(context);
    return Fail("sha256: cannot start the digest");
  }
  return Sha256(context);
}

void Sha256::Update(std::span<const std::byte> data) {
  // After one failure the context no longer stands for all the data, so later data is ignored and
  // failed_ stays set.
  if (failed_ || data.empty()) return;
  if (loaded().update(context_, data.data(), data.size()) != 1) failed_ = true;
}

std::string Sha256::HexDigest() const {
  if (failed_ || context_ == nullptr) return "";
  const CryptoApi& api = loaded();
  // Finishing a copy leaves this digest open for more data.
  EVP_MD_CTX* copy = api.ctx_new();
  if (copy == nullptr) return "";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  bool ok = api.ctx_copy(copy, context_) == 1 && api.final_ex(copy, digest.data(), &length) == 1;
  api.ctx_free(copy);
  // Exactly 32 bytes make the promised 64 digits.
  if (!ok || length != 32) return "";
  std::string hex;
  hex.reserve(std::size_t{2} * length);
  for (unsigned i = 0; i < length; ++i) {
    // High half first: the byte 0xaf becomes "af".
    hex.push_back(kHexDigits[digest[i] >> 4]);
    hex.push_back(kHexDigits[digest[i] & 0xf]);
  }
  return hex;
}

// The source is left with a null context, so its destructor frees nothing and its HexDigest is
// empty.
Sha256::Sha256(Sha256&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), failed_(other.failed_) {}

// The swap hands this object's old context to `other`, whose destructor frees it. Assigning an
// object to itself changes nothing.
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  std::swap(context_, other.context_);
  std::swap(failed_, other.failed_);
  return *this;
}

Sha256::~Sha256() {
  if (context_ != nullptr) loaded().ctx_free(context_);
}

Result<std::string> Sha256OfFile(const std::string& path) {
  auto digest = Sha256::Create();
  if (!digest) return std::unexpected(digest.error());
  auto file = platform::OpenForReading(path);
  if (!file) return std::unexpected(file.error());
  // One fixed buffer serves every read, so memory use does not grow with the file.
  std::array<std::byte, std::size_t{64} * 1024> buffer;
  for (;;) {
    auto n = platform::ReadSome(*file, buffer, path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    digest->Update(std::span(buffer).first(*n));
  }
  std::string hex = digest->HexDigest();
  // Turns the empty digest into an error, so that a caller never gets an empty string as a
  // success.
  if (hex.empty()) return Fail("sha256: digest of " + path + " failed");
  return hex;
}

}  // namespace marlowkest::libs
