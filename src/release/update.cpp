#include "release/update.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ascii.h"
#include "platform/bzip2.h"
#include "platform/download.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "release/latest.h"
#include "semver/semver.h"

namespace marlowkest::release {
namespace {

constexpr std::string_view kDigestPrefix = "sha256:";

// The hex digits of a "sha256:<hex>" digest in lower case, or "" when the
// digest is missing or of another kind.
std::string expectedSha256(std::string_view digest) {
  if (!digest.starts_with(kDigestPrefix)) return "";
  std::string hex(digest.substr(kDigestPrefix.size()));
  if (hex.size() != 64) return "";
  for (char& c : hex) {
    if (HexDigitValue(c) < 0) return "";
    c = LowerAscii(c);
  }
  return hex;
}

Result<int> permissionBits(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::unexpected(SystemError("stat", path, errno));
  return static_cast<int>(st.st_mode & 0777);
}

Result<void> decompress(const std::string& from, const std::string& to, int mode) {
  auto input = platform::Bzip2Reader::Open(from);
  if (!input) return std::unexpected(input.error());
  auto output = platform::CreateOrTruncate(to, mode);
  if (!output) return std::unexpected(output.error());
  if (auto copied = platform::CopyStream(*input, *output, to); !copied) return copied;
  return platform::Sync(*output, to);
}

}  // namespace

Result<std::string> DownloadToFile(std::string_view address, const std::string& path) {
  auto hash = platform::Sha256::Create();
  if (!hash) return std::unexpected(hash.error());
  auto stored = platform::DownloadFile(
      address, path, [&](std::span<const std::byte> piece) { hash->Update(piece); });
  if (!stored) return std::unexpected(stored.error());
  return hash->HexDigest();
}

Result<void> ReplaceFile(const std::string& dst, const std::string& src) {
  auto source = platform::OpenForReading(src);
  if (!source) return std::unexpected(source.error());
  auto [dir, base] = platform::SplitPath(dst);
  const std::string replacement = platform::JoinPath(dir, base + ".new");
  const std::string old = platform::JoinPath(dir, base + ".old");
  auto mode = permissionBits(dst);
  if (!mode) return std::unexpected(mode.error());

  auto staged = platform::CreateOrTruncate(replacement, *mode);
  if (!staged) return std::unexpected(staged.error());
  if (auto copied = platform::CopyFile(*source, src, *staged, replacement); !copied) return copied;
  if (auto synced = platform::Sync(*staged, replacement); !synced) return synced;
  staged->Close();
  source->Close();

  // Keep the old executable reachable until the new one is in place. It is
  // linked, not moved, so that `dst` never stops naming a working program;
  // where the file system has no hard links the atomic rename below is
  // enough on its own.
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(SystemError("remove", old, errno));
  }
  const bool kept_old = ::link(dst.c_str(), old.c_str()) == 0;
  if (::rename(replacement.c_str(), dst.c_str()) != 0) {
    int err = errno;
    if (kept_old) ::unlink(old.c_str());
    return Fail("rename " + replacement + " " + dst + ": " + SystemReason(err));
  }
  (void)platform::SyncDirectory(dir);
  if (kept_old) {
    if (auto removed = platform::RemoveFile(old); !removed) return removed;
  }
  return platform::RemoveFile(src);
}

Result<std::string> Update(std::string_view repository, std::string_view name,
                           std::string_view current_version) {
  auto latest = FindLatest(repository, name);
  if (!latest) return std::unexpected(latest.error());
  const std::string& tag = latest->Tag;
  if (tag == current_version) return Fail("No new release found");
  if (semver::Compare(tag, current_version) != 1) {
    return Fail("No newer releases found (latest " + tag + ")");
  }
  // A downloaded executable runs with the user's rights: only one whose
  // bytes the release vouches for is installed.
  const std::string expected = expectedSha256(latest->Digest);
  if (expected.empty()) {
    return Fail("Release " + tag + " publishes no SHA-256 digest for " + latest->Name +
                "; not installing it");
  }

  const std::string download = platform::JoinPath(platform::TempDir(), latest->Name);
  std::string executable = download;
  if (executable.ends_with(".bz2")) executable.resize(executable.size() - 4);

  auto digest = DownloadToFile(latest->URL, download);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != expected) {
    ::unlink(download.c_str());
    return Fail("Downloaded " + latest->Name + " does not match the SHA-256 digest of release " +
                tag + " (got " + *digest + ", expected " + expected + "); not installing it");
  }

  auto target = platform::ExecutablePath();
  if (!target) return std::unexpected(target.error());
  auto mode = permissionBits(*target);
  if (!mode) return std::unexpected(mode.error());
  if (auto unpacked = decompress(download, executable, *mode); !unpacked) {
    return std::unexpected(unpacked.error());
  }
  if (auto replaced = ReplaceFile(*target, executable); !replaced) {
    return std::unexpected(replaced.error());
  }
  if (auto removed = platform::RemoveFile(download); !removed) {
    return std::unexpected(removed.error());
  }
  return tag;
}

}  // namespace marlowkest::release
