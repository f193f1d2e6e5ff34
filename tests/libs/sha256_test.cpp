#include "libs/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace marlowkest::libs {
namespace {

using testing::ScratchDir;
using testing::WriteFile;

struct Vector {
  std::string input;
  std::string digest;
};

// FIPS 180-2 test vectors.
const std::vector<Vector> kVectors = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownAnswers) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.input.substr(0, 20));
    auto whole = Sha256::Create();
    ASSERT_TRUE(whole) << whole.error().message;
    whole->Update(v.input);
    EXPECT_EQ(whole->HexDigest(), v.digest);

    // Pieces of awkward sizes give the same digest.
    auto pieces = Sha256::Create();
    ASSERT_TRUE(pieces);
    for (size_t at = 0, step = 1; at < v.input.size(); at += step, step = step * 3 + 1) {
      pieces->Update(std::string_view(v.input).substr(at, step));
    }
    EXPECT_EQ(pieces->HexDigest(), v.digest);
  }
}

TEST(Sha256, DigestSoFarLeavesTheHashOpen) {
  auto hash = Sha256::Create();
  ASSERT_TRUE(hash);
  hash->Update("ab");
  EXPECT_NE(hash->HexDigest(), kVectors[1].digest);
  hash->Update("c");
  EXPECT_EQ(hash->HexDigest(), kVectors[1].digest);
  EXPECT_EQ(hash->HexDigest(), kVectors[1].digest);

  Sha256 moved = std::move(*hash);
  EXPECT_EQ(moved.HexDigest(), kVectors[1].digest);
}

TEST(Sha256, OfFile) {
  ScratchDir dir;
  WriteFile(dir / "million", kVectors[3].input);
  auto digest = Sha256OfFile(dir / "million");
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(*digest, kVectors[3].digest);

  auto missing = Sha256OfFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + (dir / "missing") + ": no such file or directory");

  auto directory = Sha256OfFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "read " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace marlowkest::libs
