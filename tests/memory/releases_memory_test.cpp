// How much memory decoding a releases list takes, counted by this program's
// own operator new: the list body can be megabytes from a hostile server,
// and its decoded form must stay within a small multiple of it. A program of
// its own, so that the counting allocator serves these tests alone; it works
// under the sanitizers too, which need far more address space than any limit
// on it would allow.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "release/releases.h"

namespace {

// One thread: plain counters.
std::size_t live_bytes = 0;
std::size_t peak_bytes = 0;

// Apart from the operators, so that the compiler does not see a block from
// operator new reach free.
[[gnu::noinline]] void* allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  live_bytes += malloc_usable_size(block);
  if (live_bytes > peak_bytes) peak_bytes = live_bytes;
  return block;
}

[[gnu::noinline]] void release(void* block) {
  if (block == nullptr) return;
  live_bytes -= malloc_usable_size(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace marlowkest::release {
namespace {

// The most memory decoding `body` has held at once, the result included.
std::size_t peakOfDecoding(const std::string& body, std::size_t& releases) {
  const std::size_t before = live_bytes;
  peak_bytes = live_bytes;
  {
    const auto decoded = DecodeReleases(body);
    releases = decoded.size();
  }
  EXPECT_EQ(live_bytes, before) << "decoding leaked";
  return peak_bytes - before;
}

// A release as GitHub lists it, with notes of `notes` bytes and `assets`
// assets, each with its uploader.
std::string githubRelease(int n, std::size_t notes, int assets) {
  const std::string tag = "v0." + std::to_string(n) + ".0";
  const std::string user =
      R"({"login":"brevond","id":1234567,"node_id":"MDQ6VXNlcjEyMzQ1Njc=","avatar_url":)"
      R"("https://avatars.githubusercontent.com/u/1234567?v=4","type":"User","site_admin":false})";
  std::string json = R"({"url":"https://api.github.com/repos/brevond/marlowkest/releases/)" +
                     std::to_string(n) + R"(","id":)" + std::to_string(100000 + n) +
                     R"(,"author":)" + user + R"(,"tag_name":")" + tag +
                     R"(","target_commitish":"main","name":"Release )" + tag +
                     R"(","draft":false,"prerelease":false,"created_at":"2026-12-01T10:00:00Z",)" +
                     R"("assets":[)";
  for (int a = 0; a < assets; ++a) {
    if (a > 0) json += ",";
    const std::string name = "marlowkest_" + tag + "_linux_" + std::to_string(a) + ".bz2";
    json +=
        R"({"url":"https://api.github.com/repos/brevond/marlowkest/releases/assets/)" +
        std::to_string(a) + R"(","id":)" + std::to_string(a) + R"(,"name":")" + name +
        R"(","label":"","uploader":)" + user +
        R"(,"content_type":"application/x-bzip2","state":"uploaded","size":4123456,)" +
        R"("download_count":17,"digest":"sha256:)" + std::string(64, 'a') +
        R"(","browser_download_url":"https://github.com/brevond/marlowkest/releases/download/)" +
        tag + "/" + name + R"("})";
  }
  json += R"(],"body":")";
  for (std::size_t i = 0; i < notes; ++i) json.push_back(i % 61 == 60 ? ' ' : 'a' + i % 26);
  return json + R"(","reactions":{"+1":3,"heart":1}})";
}

// Bodies of about 9 MB, just under the 10 MiB the release query accepts.
constexpr std::size_t kBodyBytes = 9'000'000;

std::string repeatedList(const std::string& element) {
  std::string body = "[";
  while (body.size() + element.size() + 2 < kBodyBytes) {
    if (body.size() > 1) body += ",";
    body += element;
  }
  return body + "]";
}

TEST(DecodeReleasesMemory, StaysWithinASmallMultipleOfTheBody) {
  std::string releases_list = "[";
  for (int n = 0; releases_list.size() < kBodyBytes - 200'000; ++n) {
    if (n > 0) releases_list += ",";
    releases_list += githubRelease(n, 20'000, 40);
  }
  releases_list += "]";

  const struct {
    const char* label;
    std::string body;
    std::size_t releases;  // how many the body decodes to
    double at_most;        // peak memory, as a multiple of the body's size
  } cases[] = {
      // Mostly what the decoder skips: notes, uploaders, unknown keys.
      {"GitHub's answer, far larger than a real page", releases_list, 197, 0.5},
      // Elements far smaller than what each decodes into; past the cap on
      // entries the body counts as malformed.
      {"tiny elements", repeatedList("0"), 0, 3},
      {"empty objects", repeatedList("{}"), 0, 3},
      {"tiny assets", "[{\"assets\":" + repeatedList("0") + "}]", 0, 3},
      {"one long string", R"([{"tag_name":"v1","body":")" + std::string(kBodyBytes, 'x') + "\"}]",
       1, 6},
      {"one long tag", R"([{"tag_name":")" + std::string(kBodyBytes, 'x') + "\"}]", 1, 6},
      {"deep nesting", std::string(kBodyBytes / 2, '[') + std::string(kBodyBytes / 2, ']'), 0, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::size_t releases = 0;
    const std::size_t peak = peakOfDecoding(c.body, releases);
    EXPECT_EQ(releases, c.releases);
    const double multiple = static_cast<double>(peak) / static_cast<double>(c.body.size());
    EXPECT_LE(multiple, c.at_most) << peak << " bytes for a body of " << c.body.size();
  }
}

}  // namespace
}  // namespace marlowkest::release
