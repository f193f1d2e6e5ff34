// SHA-256 over libcrypto's EVP interface, loaded at run time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_md_ctx_st;

namespace marlowkest::libs {

class Sha256 {
 public:
  // Fails when libcrypto cannot be loaded or set up.
  static Result<Sha256> Create();

  void Update(std::span<const std::byte> data);
  void Update(std::string_view text) { Update(std::as_bytes(std::span(text))); }

  // The digest of everything passed so far, as 64 lower-case hexadecimal
  // digits; more data may follow. Empty, so that it matches no digest, if
  // libcrypto failed on the way.
  std::string HexDigest() const;

  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

 private:
  explicit Sha256(evp_md_ctx_st* context) : context_(context) {}

  evp_md_ctx_st* context_ = nullptr;
  bool failed_ = false;
};

// The hex digest of the whole file at `path`, read as a stream. Fails with
// "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> Sha256OfFile(const std::string& path);

}  // namespace marlowkest::libs
