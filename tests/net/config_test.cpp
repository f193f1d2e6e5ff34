// The update libraries in process, with the configuration a test hands them:
// a server on a free port, the test's CA, limits and directories of its own.
// Nothing here goes through the build's settings.
#include "dbupdate/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "dbupdate/update.h"
#include "release/config.h"
#include "release/latest.h"
#include "release/update.h"
#include "support/https_server.h"
#include "support/mmdb_writer.h"
#include "support/process.h"
#include "support/tar_writer.h"

namespace marlowkest::testing {
namespace {

// Stands in the configuration as the default key, and is looked for again in the address the
// server logs.
constexpr char kKey[] = "Ab12Cd34Ef56Gh78";

libs::HttpOptions httpFor(const HttpsServer& server) {
  libs::HttpOptions http;
  http.user_agent = "config-test/1";
  // The server's certificate comes from the test's own CA, so the client has to be told to trust
  // it.
  http.ca_file = server.pki().ca_file;
  return http;
}

// A complete configuration that points at `server`. Tests change single fields of their copy
// before they pass it on.
dbupdate::Config dbUpdateConfig(const HttpsServer& server) {
  dbupdate::Config config;
  config.download_base = server.BaseUrl();
  config.license_key_help_url = "https://example.test/key";
  config.default_license_key = kKey;
  config.http = httpFor(server);
  // 1 MiB each for the archive and the database, and 64 KiB for whatever else the archive holds.
  config.limits = {.archive = 1 << 20, .database = 1 << 20, .archive_other = 1 << 16};
  config.lock_wait = std::chrono::seconds(5);
  return config;
}

// The release query of the program "tool" 1.0.0 of someone/tool, asked of
// `server`'s API under "/v3".
release::Config releaseConfig(const HttpsServer& server) {
  release::Config config;
  config.api_base = server.BaseUrl() + "/v3";
  config.repository = "someone/tool";
  config.program_name = "tool";
  config.program_version = "1.0.0";
  config.http = httpFor(server);
  return config;
}

// The smallest database the update needs to accept: one network with a country code, under the
// type name of the real edition.
std::string database() {
  MmdbWriter writer(6, 24, "GeoLite2-Country");
  writer.Insert("81.2.69.0/24",
                MmdbValue::Map({{"country", MmdbValue::Map({{"iso_code", "GB"}})}}));
  return writer.Build();
}

class DbUpdateConfigTest : public ::testing::Test {
 protected:
  // A LICENSEKEY in the developer's environment must not reach the tests, which count on the
  // configuration's key or on having none.
  void SetUp() override { unsetenv("LICENSEKEY"); }
  ScratchDir dir_;
  // Port 0 lets the system choose a free port, so tests can run side by side.
  HttpsServer server_{0};
  StandardOutput out_{false};
};

TEST_F(DbUpdateConfigTest, DownloadsFromTheServerWithTheKeyAndClientItIsGiven) {
  const std::string bytes = database();
  server_.Serve("/app/geoip_download", 200, TarGz({{"GeoLite2-Country.mmdb", '0', bytes}}));
  auto done = dbupdate::UpdateGeoLite2Country(dir_.path(), dbUpdateConfig(server_), out_);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(ReadFile(dir_ / "GeoLite2-Country.mmdb"), bytes);
  const auto log = server_.RequestLog();
  ASSERT_FALSE(log.empty());
  // The last request is the download; a check of the date may come before it. The address must
  // carry the configured key.
  EXPECT_EQ(log.back().target, "/app/geoip_download?edition_id=GeoLite2-Country&license_key=" +
                                   std::string(kKey) + "&suffix=tar.gz");
  EXPECT_EQ(log.back().Header("User-Agent"), "config-test/1");
}

TEST_F(DbUpdateConfigTest, KeepsToTheLimitsItIsGiven) {
  dbupdate::Config config = dbUpdateConfig(server_);
  const std::string archive = TarGz({{"GeoLite2-Country.mmdb", '0', database()}});
  server_.Serve("/app/geoip_download", 200, archive);
  // One byte less than the archive needs, so the smallest possible excess already has to fail.
  config.limits.archive = archive.size() - 1;
  auto done = dbupdate::UpdateGeoLite2Country(dir_.path(), config, out_);
  ASSERT_FALSE(done);
  // Compares the end alone, because the message begins with the address of the request.
  EXPECT_TRUE(done.error().message.ends_with("response body larger than " +
                                             std::to_string(archive.size() - 1) + " bytes"))
      << done.error().message;
  EXPECT_FALSE(Exists(dir_ / "GeoLite2-Country.mmdb"));
}

TEST_F(DbUpdateConfigTest, WithoutAnyKeyPointsToTheHelpItIsGiven) {
  dbupdate::Config config = dbUpdateConfig(server_);
  // SetUp has removed the variable, so with this field empty no key is left from either source.
  config.default_license_key = "";
  auto done = dbupdate::UpdateGeoLite2Country(dir_.path(), config, out_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "GeoIP License Key not set.\nPlease see https://example.test/key");
  EXPECT_EQ(done.error().kind, MessageKind::kErrorLine);
  // The missing key must be found before anything is sent.
  EXPECT_TRUE(server_.RequestLog().empty());
}

TEST(ReleaseConfigTest, AsksTheApiAndForTheProgramItIsGiven) {
  // A token from the environment would otherwise take part in the request.
  unsetenv("GITHUB_TOKEN");
  HttpsServer server(0);
  // The release offers two files for the same platform that differ in the program's name, with the
  // wrong one first. Taking the first file, or a name fixed in the code, would fail the check of
  // Name below.
  server.Serve("/v3/repos/someone/tool/releases", 200,
               R"([{"name":"r","tag_name":"v1.2.0","prerelease":false,"assets":[)"
               R"({"id":1,"name":"marlowkest_v1.2.0_linux_amd64.bz2","size":1,)"
               R"("browser_download_url":"https://127.0.0.1/m"},)"
               R"({"id":2,"name":"tool_v1.2.0_linux_amd64.bz2","size":1,)"
               R"("browser_download_url":"https://127.0.0.1/t"}]}])");
  auto latest = release::Latest(releaseConfig(server));
  ASSERT_TRUE(latest) << latest.error().message;
  EXPECT_EQ(latest->Tag, "v1.2.0");
  EXPECT_EQ(latest->Name, "tool_v1.2.0_linux_amd64.bz2");
  EXPECT_EQ(server.RequestLog().at(0).Header("User-Agent"), "config-test/1");
}

TEST(ReleaseConfigTest, AdmitsPrereleasesOnlyWhenItIsToldTo) {
  unsetenv("GITHUB_TOKEN");
  HttpsServer server(0);
  // The prerelease is both first in the list and the higher version, so getting v1.2.0 means that
  // it was passed over on purpose.
  server.Serve("/v3/repos/someone/tool/releases", 200,
               R"([{"name":"r","tag_name":"v1.3.0-rc.1","prerelease":true,"assets":[)"
               R"({"id":1,"name":"tool_v1.3.0-rc.1_linux_amd64.bz2","size":1,)"
               R"("browser_download_url":"https://127.0.0.1/rc"}]},)"
               R"({"name":"r","tag_name":"v1.2.0","prerelease":false,"assets":[)"
               R"({"id":2,"name":"tool_v1.2.0_linux_amd64.bz2","size":1,)"
               R"("browser_download_url":"https://127.0.0.1/stable"}]}])");
  const struct {
    bool include_prereleases;
    std::string want;
  } cases[] = {{false, "v1.2.0"}, {true, "v1.3.0-rc.1"}};
  // Both settings ask the same server with the same answer, so the flag alone makes the
  // difference.
  for (const auto& c : cases) {
    release::Config config = releaseConfig(server);
    config.include_prereleases = c.include_prereleases;
    auto latest = release::Latest(config);
    ASSERT_TRUE(latest) << latest.error().message;
    EXPECT_EQ(latest->Tag, c.want) << "include_prereleases " << c.include_prereleases;
  }
}

TEST(ReleaseConfigTest, LooksForPackagesInTheDpkgDirectoryItIsGiven) {
  ScratchDir dpkg;
  const std::string executable = dpkg / "tool";
  WriteFile(executable, "#!/bin/sh\n", 0755);
  // dpkg keeps a list of each package's files in <package>.list. The name of this one makes "tool"
  // the package, and its second line makes the executable one of its files.
  WriteFile(dpkg / "tool.list", "/.\n" + executable + "\n");
  EXPECT_EQ(release::PackageManagerNotice(executable, dpkg.path()),
            executable + " belongs to the Debian package tool; the package manager updates it");
  ScratchDir empty;
  // The same executable with a directory that lists nothing gives no notice, so the result depends
  // on the directory passed in and not on the machine's own packages.
  EXPECT_EQ(release::PackageManagerNotice(executable, empty.path()), std::nullopt);
}

}  // namespace
}  // namespace marlowkest::testing
