// "db-update" end to end: the test build of the program downloads from a
// loopback HTTPS server that serves archives built here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/https_server.h"
#include "support/mmdb_writer.h"
#include "support/process.h"
#include "support/tar_writer.h"

namespace marlowkest::testing {
namespace {

constexpr char kKey[] = "Ab12Cd34Ef56Gh78";
const std::string kDownloadPath = "/app/geoip_download";

std::string database(const std::string& code, const std::string& name,
                     const std::string& type = "GeoLite2-Country") {
  MmdbWriter writer(6, 24, type);
  writer.Insert(
      "81.2.69.0/24",
      MmdbValue::Map({{"country", MmdbValue::Map({{"iso_code", code},
                                                  {"names", MmdbValue::Map({{"en", name}})}})}}));
  return writer.Build();
}

std::vector<std::string> testCopies(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("testDBFile")) found.push_back(name);
  }
  return found;
}

class DbUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(tmp().c_str(), 0755);
    mkdir(db().c_str(), 0755);
  }

  std::string tmp() const { return scratch_ / "tmp"; }
  std::string db() const { return scratch_ / "GeoIP"; }
  std::string installed() const { return db() + "/GeoLite2-Country.mmdb"; }
  std::string archive() const { return tmp() + "/GeoLite2-Country.tar.gz"; }

  void serveArchive(const std::vector<TarEntry>& entries) {
    server_.Serve(kDownloadPath, 200, TarGz(entries));
  }

  RunResult update(std::vector<std::string> args = {}, RunOptions options = {}) {
    options.env.try_emplace("LICENSEKEY", kKey);
    options.env.try_emplace("TMPDIR", tmp());
    args.insert(args.begin(), {TestBuildPath(), "-d", db()});
    args.push_back("db-update");
    RunResult r = RunProgram(args, options);
    EXPECT_EQ(r.out.find(kKey), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << r.err;
    return r;
  }

  std::string downloadUrl(const std::string& key) const {
    return server_.BaseUrl() + kDownloadPath + "?edition_id=GeoLite2-Country&license_key=" + key +
           "&suffix=tar.gz";
  }

  ScratchDir scratch_;
  HttpsServer server_;
};

TEST_F(DbUpdateTest, InstallsTheDatabaseAndSaysSoWhenVerbose) {
  const std::string bytes = database("GB", "United Kingdom");
  serveArchive({{"GeoLite2-Country_20261215/COPYRIGHT.txt", '0', "text"},
                {"GeoLite2-Country_20261215/GeoLite2-Country.mmdb", '0', bytes}});
  RunResult r = update({"-v"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  const std::regex expected(
      "Updating GeoLite2-Country.mmdb\n"
      "Downloading " +
      std::regex_replace(downloadUrl("xxxxxxxxxx"), std::regex(R"([.?+])"), R"(\$&)") +
      "\nOpening " + archive() +
      "\n"
      "Copy GeoLite2-Country.mmdb to (" +
      tmp() +
      "/testDBFile[0-9]{9}) for testing\n"
      "Copy (" +
      tmp() + "/testDBFile[0-9]{9}) to " + installed() + "\n");
  ASSERT_TRUE(std::regex_match(r.out, m, expected)) << r.out;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(ReadFile(installed()), bytes);
  EXPECT_FALSE(Exists(archive()));
  EXPECT_TRUE(testCopies(tmp()).empty());
  // Nothing but the database is left in its directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(db()), {}), 1);

  auto log = server_.RequestLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target,
            kDownloadPath + "?edition_id=GeoLite2-Country&license_key=" + kKey + "&suffix=tar.gz");
  EXPECT_EQ(log[0].Header("User-Agent"), "marlowkest/0.2.3");

  RunResult answer = RunProgram({ProgramPath(), "-d", db(), "-ic", "81.2.69.1"});
  EXPECT_EQ(answer.out, "GB, United Kingdom\n");
}

TEST_F(DbUpdateTest, QuietWhenAllGoesWellAndReplacesALongerDatabase) {
  WriteFile(installed(), std::string(1 << 20, 'x'));
  const std::string bytes = database("FR", "France");
  serveArchive({{"GeoLite2-Country.mmdb", '0', bytes}});
  RunResult r = update();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(installed()), bytes);
  struct stat st;
  ASSERT_EQ(stat(installed().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));
}

TEST_F(DbUpdateTest, NoLicenseKey) {
  for (const char* key : std::initializer_list<const char*>{"", nullptr}) {
    RunOptions options;
    options.env["LICENSEKEY"] = key ? std::optional<std::string>(key) : std::nullopt;
    std::string missing = scratch_ / "not-yet";
    RunResult r = RunProgram({TestBuildPath(), "-v", "-d", missing, "db-update"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("Error: GeoIP License Key not set.\nPlease see https://"))
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
    EXPECT_FALSE(Exists(missing));
  }
  EXPECT_TRUE(server_.RequestLog().empty());
}

TEST_F(DbUpdateTest, RefusedKeyStoresTheErrorPageAndFails) {
  server_.Serve(kDownloadPath, 401, "Invalid license key\n");
  WriteFile(installed(), database("GB", "United Kingdom"));
  const std::string before = ReadFile(installed());
  RunResult r = update();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "gzip: invalid header\n");
  EXPECT_EQ(ReadFile(archive()), "Invalid license key\n");
  EXPECT_EQ(ReadFile(installed()), before);
}

TEST_F(DbUpdateTest, DirectoryRules) {
  serveArchive({{"GeoLite2-Country.mmdb", '0', database("GB", "United Kingdom")}});
  {
    RunResult r = RunProgram({TestBuildPath(), "-d", "", "db-update"},
                             WithEnv({{"LICENSEKEY", kKey}, {"TMPDIR", tmp()}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error: Cannot create \n");
  }
  {
    const std::string nested = scratch_ / "a/b/c";
    RunResult r = RunProgram({TestBuildPath(), "-d", nested, "db-update"},
                             WithEnv({{"LICENSEKEY", kKey}, {"TMPDIR", tmp()}}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Exists(nested + "/GeoLite2-Country.mmdb"));
  }
  {
    const std::string file = scratch_ / "plain-file";
    WriteFile(file, "x");
    RunResult r = RunProgram({TestBuildPath(), "-d", file, "db-update"},
                             WithEnv({{"LICENSEKEY", kKey}, {"TMPDIR", tmp()}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "open " + file + "/GeoLite2-Country.mmdb: not a directory\n");
    EXPECT_TRUE(Exists(archive()));
    EXPECT_TRUE(testCopies(tmp()).empty());
  }
  {
    const std::string under_file = scratch_ / "plain-file/sub";
    RunResult r = RunProgram({TestBuildPath(), "-d", under_file, "db-update"},
                             WithEnv({{"LICENSEKEY", kKey}, {"TMPDIR", tmp()}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error: Cannot create " + under_file + "\n");
  }
}

TEST_F(DbUpdateTest, MissingTemporaryDirectoryFailsAfterTheRequest) {
  serveArchive({{"GeoLite2-Country.mmdb", '0', database("GB", "United Kingdom")}});
  const std::string missing = scratch_ / "no-such-tmp";
  RunResult r = update({}, WithEnv({{"TMPDIR", missing}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "open " + missing + "/GeoLite2-Country.tar.gz: no such file or directory\n");
  EXPECT_EQ(server_.RequestLog().size(), 1u);
}

TEST_F(DbUpdateTest, NeverWritesThroughASymbolicLinkAtTheArchivePath) {
  serveArchive({{"GeoLite2-Country.mmdb", '0', database("GB", "United Kingdom")}});
  const std::string victim = scratch_ / "victim";
  WriteFile(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), archive().c_str()), 0);
  RunResult r = update();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "open " + archive() + ": too many levels of symbolic links\n");
  EXPECT_EQ(ReadFile(victim), "precious");
}

TEST_F(DbUpdateTest, KeysThatDecodeDifferentlyAreMaskedToo) {
  serveArchive({{"GeoLite2-Country.mmdb", '0', database("GB", "United Kingdom")}});
  const std::string key = "Ab+12%43d34Ef56";
  RunResult r = update({"-v"}, WithEnv({{"LICENSEKEY", key}}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find(key), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("license_key=xxxxxxxxxx&suffix=tar.gz\n"), std::string::npos) << r.out;
  ASSERT_EQ(server_.RequestLog().size(), 1u);
  EXPECT_NE(server_.RequestLog()[0].target.find("license_key=" + key + "&"), std::string::npos);
}

TEST_F(DbUpdateTest, RequestFailuresMaskTheKey) {
  const std::string query = "?license_key=" + std::string(kKey);
  for (int i = 1; i <= 11; ++i) {
    server_.Redirect("/hop" + std::to_string(i), "/hop" + std::to_string(i + 1) + query);
  }
  server_.Redirect(kDownloadPath, "/hop1" + query);
  RunResult r = update();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Get \"" + server_.BaseUrl() +
                       "/hop9?license_key=xxxxxxxxxx\": stopped after 10 redirects\n");
  EXPECT_EQ(server_.RequestLog().size(), 10u);
  EXPECT_FALSE(Exists(archive()));
}

TEST(DbUpdateOffline, UnreachableServerMasksTheKey) {
  ScratchDir scratch;  // nothing listens on the test port here
  RunResult r = RunProgram({TestBuildPath(), "-d", scratch / "db", "db-update"},
                           WithEnv({{"LICENSEKEY", kKey}, {"TMPDIR", scratch.path()}}));
  EXPECT_EQ(r.status, 1);
  const std::string prefix = "Get \"https://127.0.0.1:" + std::to_string(MARLOWKEST_TEST_PORT) +
                             "/app/geoip_download?edition_id=GeoLite2-Country&license_key="
                             "xxxxxxxxxx&suffix=tar.gz\": ";
  EXPECT_TRUE(r.out.starts_with(prefix)) << r.out;
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
  EXPECT_FALSE(Exists(scratch / "GeoLite2-Country.tar.gz"));
  // The directory step comes before the download.
  EXPECT_TRUE(Exists(scratch / "db"));
}

TEST_F(DbUpdateTest, WhichEntriesAreTaken) {
  const std::string good = database("GB", "United Kingdom");
  WriteFile(installed(), database("FR", "France"));
  const std::string before = ReadFile(installed());
  serveArchive({
      {"GeoLite2-Country.mmdb/", '5', ""},
      {"x/GeoLite2-Country.mmdb", '2', "", "/etc/passwd"},
      {"y/GeoLite2-Country.mmdb", '1', "", "COPYRIGHT.txt"},
      {"z/geolite2-country.mmdb", '0', good},
      {"GeoLite2-Country.mmdb.sig", '0', good},
  });
  RunResult r = update({"-v"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("Opening " + archive() + "\n")) << r.out;
  EXPECT_EQ(ReadFile(installed()), before);

  serveArchive({{"old/MyGeoLite2-Country.mmdb", '\0', good}});
  r = update();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(installed()), good);
}

TEST_F(DbUpdateTest, OtherRecognisedTypesPassValidation) {
  const std::string asn = database("GB", "United Kingdom", "GeoLite2-ASN");
  serveArchive({{"GeoLite2-Country.mmdb", '0', asn}});
  RunResult r = update();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(installed()), asn);
}

TEST_F(DbUpdateTest, CorruptEntriesAreNeverInstalled) {
  const std::string first = database("GB", "United Kingdom");
  const std::regex corrupt("Downloaded GeoLite2-Country.mmdb database \\(" + tmp() +
                           "/testDBFile[0-9]{9}\\) corrupt, aborting updating\n");
  WriteFile(installed(), database("FR", "France"));
  const std::string before = ReadFile(installed());

  serveArchive({{"GeoLite2-Country.mmdb", '0', ""}});
  RunResult r = update();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(r.out, corrupt)) << r.out;
  EXPECT_EQ(ReadFile(installed()), before);
  EXPECT_TRUE(testCopies(tmp()).empty());
  EXPECT_TRUE(Exists(archive()));

  serveArchive({{"a/GeoLite2-Country.mmdb", '0', first},
                {"b/GeoLite2-Country.mmdb", '0', "garbage, not a database"}});
  r = update({"-v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 7) << r.out;
  EXPECT_EQ(ReadFile(installed()), first);
  EXPECT_TRUE(testCopies(tmp()).empty());
}

TEST_F(DbUpdateTest, ArchiveBreakingOffAfterTheDatabase) {
  const std::string bytes = database("GB", "United Kingdom");
  std::string tar =
      Tar({{"GeoLite2-Country.mmdb", '0', bytes}, {"README", '0', std::string(4096, 'r')}});
  tar.resize(tar.size() - 3000);
  server_.Serve(kDownloadPath, 200, Gzip(tar));
  RunResult r = update();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out, "");
  EXPECT_EQ(ReadFile(installed()), bytes);
  EXPECT_TRUE(testCopies(tmp()).empty());
}

TEST_F(DbUpdateTest, LookupsDuringUpdatesSeeOneWholeDatabase) {
  const std::string gb = database("GB", "United Kingdom");
  const std::string fr = database("FR", "France");
  WriteFile(installed(), gb);
  std::atomic<bool> done{false};
  std::atomic<int> lookups{0};
  std::vector<std::string> bad;
  std::thread reader([&] {
    while (!done) {
      RunResult r = RunProgram({ProgramPath(), "-d", db(), "-i", "81.2.69.1"});
      ++lookups;
      if (r.status != 0 || (r.out != "GB\n" && r.out != "FR\n")) bad.push_back(r.out);
    }
  });
  for (int i = 0; i < 12; ++i) {
    serveArchive({{"GeoLite2-Country.mmdb", '0', i % 2 == 0 ? fr : gb}});
    RunResult r = update();
    EXPECT_EQ(r.status, 0) << r.out;
  }
  done = true;
  reader.join();
  EXPECT_GT(lookups.load(), 0);
  EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
}

}  // namespace
}  // namespace marlowkest::testing
