// Writes the seed corpus of archive_fuzz into the directory given. Each seed
// starts with archive_fuzz's mode byte: 0 for a .tar.gz as downloaded, 1 for
// tar data that the target gzips itself.
#include <string>
#include <vector>

#include "corpus.h"
#include "support/tar_writer.h"

namespace {

using marlowkest::testing::Gzip;
using marlowkest::testing::GzipMembers;
using marlowkest::testing::LongNames;
using marlowkest::testing::Tar;
using marlowkest::testing::TarEntry;
using marlowkest::testing::TarGz;

using marlowkest::fuzz::SeedWriter;

void write(SeedWriter& seeds, const std::string& name, char mode, const std::string& bytes) {
  seeds.Write(name, std::string(1, mode) + bytes);
}

}  // namespace

void marlowkest::fuzz::WriteSeeds(SeedWriter& seeds) {
  const std::string long_dir = std::string(60, 'd') + "/" + std::string(60, 'e');
  // A download as MaxMind packs it: a dated directory with the database and
  // its text files.
  const std::vector<TarEntry> release = {
      {.name = "GeoLite2-Country_20261215/", .type_flag = '5'},
      {.name = "GeoLite2-Country_20261215/COPYRIGHT.txt", .data = "Copyright\n"},
      {.name = "GeoLite2-Country_20261215/GeoLite2-Country.mmdb",
       .data = std::string(1500, '\x01') + "\xab\xcd\xefMaxMind.com"},
  };
  write(seeds, "release.tar.gz", 0, TarGz(release));
  write(seeds, "release-stored.tar.gz", 0, Gzip(Tar(release), 0));
  const std::string tar = Tar(release);
  write(seeds, "release-members.tar.gz", 0, GzipMembers(tar, {100, 512, 1500}));
  write(seeds, "release.tar", 1, tar);

  // Every kind of entry and every way of spelling a long name.
  write(seeds, "kinds.tar", 1,
        Tar({{.name = "old-style", .type_flag = '\0', .data = "x"},
             {.name = "old-style-dir/", .type_flag = '\0'},
             {.name = "link", .type_flag = '2', .link_name = "old-style"},
             {.name = "hard", .type_flag = '1', .link_name = "old-style"},
             {.name = "fifo", .type_flag = '6'},
             {.name = "contiguous", .type_flag = '7', .data = "c"}}));
  for (auto [name, style] : {std::pair{"pax.tar", LongNames::kPax},
                             {"gnu.tar", LongNames::kGnu},
                             {"prefix.tar", LongNames::kUstarPrefix}}) {
    write(seeds, name, 1,
          Tar({{.name = long_dir + "/GeoLite2-Country.mmdb", .data = "db", .long_names = style},
               {.name = "l",
                .type_flag = '2',
                // The ustar header has no prefix field for link names.
                .link_name = style == LongNames::kUstarPrefix ? "short" : long_dir,
                .long_names = style}}));
  }
  // Broken ones: a size field past the data, no end marker, a cut header.
  write(seeds, "short-data.tar", 1,
        Tar({{.name = "GeoLite2-Country.mmdb", .data = "abc", .size_field = 4096}}, false));
  write(seeds, "no-end.tar", 1, Tar(release, false));
  write(seeds, "cut-header.tar", 1, tar.substr(0, 300));
}
