#include "release/update.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

#include "base/ascii.h"
#include "base/quote.h"
#include "libs/bzip2.h"
#include "libs/download.h"
#include "libs/http.h"
#include "libs/sha256.h"
#include "platform/dpkg.h"
#include "platform/file.h"
#include "platform/install.h"
#include "platform/path.h"
#include "platform/private_dir.h"
#include "platform/process.h"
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

// Whether `header` starts like a 64-bit little-endian x86-64 ELF program
// (an executable or a position-independent one): what this platform runs.
bool isX8664Executable(std::span<const std::byte> header) {
  if (header.size() < 20) return false;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(header[i]); };
  constexpr unsigned char kMagic[] = {0x7f, 'E', 'L', 'F'};
  for (size_t i = 0; i < 4; ++i) {
    if (byte(i) != kMagic[i]) return false;
  }
  constexpr unsigned kClass64 = 2, kLittleEndian = 1, kExec = 2, kDyn = 3, kX8664 = 62;
  const unsigned type = byte(16) | byte(17) << 8;
  const unsigned machine = byte(18) | byte(19) << 8;
  return byte(4) == kClass64 && byte(5) == kLittleEndian && (type == kExec || type == kDyn) &&
         machine == kX8664;
}

// The decompressed release, checked on the way: no more than the limit,
// and it must begin as an executable of this platform.
struct CheckedExecutable {
  libs::Bzip2Reader& input;
  std::string_view asset;
  std::uint64_t limit;
  std::uint64_t read = 0;
  std::array<std::byte, 64> header{};
  size_t header_size = 0;
  bool checked = false;

  Result<size_t> Read(std::span<std::byte> buffer) {
    auto n = input.Read(buffer);
    if (!n) return n;
    if (*n > limit - read) {
      return Fail("Downloaded " + std::string(asset) + " decompresses to more than " +
                  std::to_string(limit) + " bytes; not installing it");
    }
    read += *n;
    const size_t take = std::min(*n, header.size() - header_size);
    std::memcpy(header.data() + header_size, buffer.data(), take);
    header_size += take;
    if ((header_size == header.size() || *n == 0) && !checked) {
      checked = true;
      if (!isX8664Executable(std::span(header).first(header_size))) {
        return Fail("Downloaded " + std::string(asset) +
                    " is not an x86-64 Linux executable; not installing it");
      }
    }
    return n;
  }
};

// Stores the body of a GET of `address` in `file` (at `path`), refusing one
// larger than `max_bytes`, and gives the SHA-256 of what was stored, in
// lower-case hex.
Result<std::string> downloadAndHash(std::string_view address, const platform::File& file,
                                    const std::string& path, const libs::HttpOptions& http,
                                    std::uint64_t max_bytes) {
  auto hash = libs::Sha256::Create();
  if (!hash) return std::unexpected(hash.error());
  libs::DownloadOptions options;
  options.http = http;
  options.max_bytes = max_bytes;
  options.observe = [&](std::span<const std::byte> piece) { hash->Update(piece); };
  if (auto stored = libs::DownloadFile(address, file, path, options); !stored) {
    return std::unexpected(stored.error());
  }
  return hash->HexDigest();
}

// Replaces the file `dst` with a copy of `src` (read from its start through
// the open `src_file`), keeping the permission bits, owner and group of
// `dst`. The copy is written beside `dst` under a hidden unique name and
// renamed over it, so `dst` always names a complete file: the old one or
// the new one. The old file stays reachable as "<dst>.old" until the new
// one is in place. `check` is called with the path of the complete copy
// before the rename; its error leaves `dst` as it was.
Result<void> replaceFile(const platform::InstallTarget& dst, const std::string& src,
                         const platform::File& src_file,
                         const std::function<Result<void>(const std::string& staged)>& check) {
  platform::InstallOptions options;
  options.keep_old_until_done = true;
  options.before_rename = check;
  if (auto done = platform::InstallFile(dst, src_file, src, options); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return {};
}

}  // namespace

Result<void> CheckStarts(const std::string& staged, std::string_view tag,
                         std::chrono::seconds limit) {
  // With this variable a marlowkest program loads, binds every C library
  // function it may call, and exits 0 without reading or writing anything:
  // what the loader cannot check until then (a C library too old for it)
  // shows now, not in the first update after it was installed. A program
  // that knows no such check (a release from before it, or another program
  // altogether) runs without arguments, prints its usage and exits 0. The
  // environment holds nothing else: the license key and the token are not
  // the new program's to see.
  auto run = platform::RunBriefly(staged, {staged}, {"MARLOWKEST_START_CHECK=1"}, limit);
  std::string why;
  using End = platform::BriefRun::End;
  if (!run) {
    why = run.error().message;
  } else if (run->end == End::kExited && run->status == 0) {
    return {};
  } else if (run->end == End::kTimedOut) {
    why = "still running after " + std::to_string(limit.count()) +
          (limit.count() == 1 ? " second" : " seconds");
  } else if (!run->first_line.empty()) {
    why = EscapeControls(run->first_line);
  } else if (run->end == End::kKilled) {
    why = "killed by " + platform::SignalName(run->status);
  } else {
    why = "exit status " + std::to_string(run->status);
  }
  return Fail("The new program " + std::string(tag) + " does not start here (" + why +
              "); not installing it");
}

std::optional<std::string> PackageManagerNotice(const std::string& executable,
                                                const std::string& dpkg_info_dir) {
  auto package = platform::OwningPackage(executable, dpkg_info_dir);
  if (!package) return std::nullopt;
  return EscapeControls(executable) + " belongs to the Debian package " + EscapeControls(*package) +
         "; the package manager updates it";
}

namespace {

Result<UpdateOutcome> update(const Config& config, Output& out) {
  const std::string& current_version = config.program_version;
  // Taken before anything else: another update may put a new file at the
  // path while the release query runs, and the running file then no longer
  // has a name.
  auto running = platform::RunningExecutable();
  if (!running) return std::unexpected(running.error());
  const std::string& path = running->path;
  // Replaced behind its back, a package's file would no longer match what
  // dpkg recorded, and its next upgrade would replace the update anyway.
  if (auto notice = PackageManagerNotice(path, config.dpkg_info_dir)) return Fail(*notice);
  // A path that leads where no install may go (through another user's link,
  // to something that is no regular file) fails before any request; the
  // lock looks again, as the path may change while the query runs.
  if (auto target = platform::ResolveInstallTarget(path); !target) {
    return std::unexpected(target.error());
  }

  auto latest = Latest(config);
  if (!latest) return std::unexpected(latest.error());
  const std::string& tag = latest->Tag;
  if (tag == current_version) return Fail("No new release found");
  if (semver::Compare(tag, current_version) != 1) {
    return Fail("No newer releases found (latest " + tag + ")");
  }
  // A downloaded executable runs with the user's rights: only one whose
  // bytes the release vouches for is installed.
  const std::string expected = expectedSha256(latest->digest);
  if (expected.empty()) {
    return Fail("Release " + tag + " publishes no SHA-256 digest for " + latest->Name +
                "; not installing it");
  }

  auto locked = platform::LockInstallTarget(path, config.lock_wait, out);
  if (!locked) return std::unexpected(locked.error());
  const platform::InstallTarget& target = locked->target;
  // A file that another update put in place since this run started (the
  // same release, from a second self-update, or a package upgrade's) stays:
  // replacing it again would at best do the same work twice.
  auto current = platform::IdentifyFile(target.real);
  if (!current) return std::unexpected(current.error());
  if (*current != running->identity) return UpdateOutcome{tag, path};
  platform::RemoveStaleReplacements(target);

  auto work = platform::PrivateDir::Create(platform::TempDir());
  if (!work) return std::unexpected(work.error());
  const std::string download = *work / latest->Name;
  std::string executable = download;
  if (executable.ends_with(".bz2")) executable.resize(executable.size() - 4);

  auto compressed = work->CreateFile(latest->Name, 0600);
  if (!compressed) return std::unexpected(compressed.error());
  auto digest =
      downloadAndHash(latest->URL, *compressed, download, config.http, config.max_asset_bytes);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != expected) {
    return Fail("Downloaded " + latest->Name + " does not match the SHA-256 digest of release " +
                tag + " (got " + *digest + ", expected " + expected + "); not installing it");
  }

  // Decompressed from the very descriptor that was hashed: what was checked
  // is what gets installed.
  if (auto rewound = platform::Rewind(*compressed, download); !rewound) {
    return std::unexpected(rewound.error());
  }
  auto input = libs::Bzip2Reader::FromFile(*compressed, download);
  if (!input) return std::unexpected(input.error());
  auto unpacked = work->CreateFile(platform::SplitPath(executable).second, 0700);
  if (!unpacked) return std::unexpected(unpacked.error());
  CheckedExecutable checked{*input, latest->Name, config.max_executable_bytes};
  if (auto copied = platform::CopyStream(checked, *unpacked, executable); !copied) {
    return std::unexpected(copied.error());
  }
  // Started from the name it gets beside the executable, not from the
  // private directory: it runs there as it will once installed, and a
  // temporary directory is often mounted noexec.
  const auto starts = [&](const std::string& staged) {
    return CheckStarts(staged, tag, config.start_check_limit);
  };
  if (auto replaced = replaceFile(target, executable, *unpacked, starts); !replaced) {
    return std::unexpected(replaced.error());
  }
  return UpdateOutcome{tag, {}};
}

}  // namespace

// The token goes to the API alone, and what the API says is masked where it
// arrives (Latest): no other message can hold it.
Result<UpdateOutcome> Update(const Config& config, Output& out) { return update(config, out); }

}  // namespace marlowkest::release
