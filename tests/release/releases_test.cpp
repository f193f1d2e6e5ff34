/*
 * Covers the way from a body of release JSON to the asset to download: DecodeReleases turns the
 * text into entries, and ChooseLatest picks one entry and its asset by program name and tag. The
 * decoding tests render their result with describe() and compare it with literal text, then probe
 * the limits on depth and on the number of entries. Most choosing tests build their lists with
 * entries() and so do not depend on the decoder; one runs both steps in sequence. AssetName and
 * GreaterThan, the naming rule and the version order, are also tested directly.
 */
#include "release/releases.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "release/config.h"

namespace marlowkest::release {
namespace {

// One line per entry, so that a table row states the whole decoded list.
std::string describe(const std::vector<ReleaseEntry>& releases) {
  // Each entry ends in a newline, so an empty list gives "" while a list of one blank entry gives
  // kEmptyEntry. The tables rely on this to tell a refused body from a release whose fields were
  // all unusable.
  std::string out;
  for (const ReleaseEntry& r : releases) {
    out += "name=" + r.Name + " tag=" + r.Tag + " pre=" + (r.Prerelease ? "1" : "0") + " [";
    for (const Asset& a : r.Assets) {
      // Assets follow one another with no separator; the braces mark where one ends. URL, id,
      // name, size and digest are all printed, so a value that lands in the wrong field shows in
      // the comparison.
      out += "{url=" + a.BrowserDownloadURL + " id=" + std::to_string(a.ID) + " name=" + a.Name +
             " size=" + std::to_string(a.Size) + " digest=" + a.digest + "}";
    }
    out += "]\n";
  }
  return out;
}

// What describe() gives for an entry with no usable field. Rows that join it to other text wrap it
// in std::string first, because a string_view cannot be joined to a literal with +. It must change
// together with the format in describe().
constexpr std::string_view kEmptyEntry = "name= tag= pre=0 []\n";

// Two kinds of bad input are told apart. A body that is not one well-formed JSON array gives no
// entries at all, even when a good release comes before the bad part: 1e400 in the second element
// also loses the v1 in the first. Inside a well-formed array a value of the wrong type costs only
// its own field, and an element that is not an object still takes its place as a blank entry.
TEST(DecodeReleases, Table) {
  // An empty want stands both for a refused body and for the valid list [], which the caller of
  // DecodeReleases cannot tell apart by the entries returned.
  const struct {
    std::string_view label;
    std::string body;
    std::string want;
  } cases[] = {
      // Not a list of releases at all.
      {"empty body", "", ""},
      {"not JSON", "<html>rate limited</html>", ""},
      {"truncated", R"([{"tag_name":"v1.0.0","assets":[])", ""},
      {"trailing garbage", R"([{"tag_name":"v1.0.0"}] x)", ""},
      {"two documents", R"([] [])", ""},
      {"error object", R"({"message":"Not Found","documentation_url":"https://x"})", ""},
      {"null", "null", ""},
      {"string", R"("[{\"tag_name\":\"v1\"}]")", ""},
      {"number", "42", ""},
      {"empty array", "[]", ""},
      {"comments are not JSON", "[/* none */]", ""},
      {"invalid UTF-8", "[{\"tag_name\":\"v1\xff\"}]", ""},
      {"number out of double range", R"([{"tag_name":"v1"},{"size":1e400}])", ""},
      // Lists.
      {"all fields",
       R"([{"name":"Release 1","tag_name":"v1.0.0","prerelease":false,"draft":false,
            "body":"notes [with brackets] {and braces}","author":{"login":"x","id":3},
            "assets":[{"browser_download_url":"https://h/a.bz2","id":77,
                       "name":"a.bz2","size":1234,"content_type":"application/x-bzip2",
                       "digest":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                       "uploader":{"login":"y","site_admin":false}}]},
           {"name":"Two","tag_name":"v2.0.0-rc.1","prerelease":true,"assets":[]}])",
       "name=Release 1 tag=v1.0.0 pre=0 [{url=https://h/a.bz2 id=77 name=a.bz2 size=1234 "
       "digest=sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef}]\n"
       "name=Two tag=v2.0.0-rc.1 pre=1 []\n"},
      {"missing keys", R"([{},{"tag_name":"v1"},{"assets":[{}]}])",
       std::string(kEmptyEntry) + "name= tag=v1 pre=0 []\n" +
           "name= tag= pre=0 [{url= id=0 name= size=0 digest=}]\n"},
      {"wrong types in a release",
       R"([{"name":5,"tag_name":null,"prerelease":"true","assets":{"name":"a"}},
           {"name":["x"],"tag_name":1.5,"prerelease":1,"assets":"a.bz2"},
           {"name":"ok","tag_name":"v3","prerelease":true,"assets":null}])",
       std::string(kEmptyEntry) + std::string(kEmptyEntry) + "name=ok tag=v3 pre=1 []\n"},
      {"wrong types in an asset",
       R"([{"tag_name":"v1","assets":[
            {"browser_download_url":{},"id":"7","name":["a"],"size":true,"digest":false},
            {"browser_download_url":"u","id":7,"name":"a","size":8,"digest":"d"}]}])",
       "name= tag=v1 pre=0 [{url= id=0 name= size=0 digest=}{url=u id=7 name=a size=8 "
       "digest=d}]\n"},
      {"elements that are not objects", R"([1,"v1.0.0",null,true,[],{"tag_name":"v1"}])",
       std::string(kEmptyEntry) + std::string(kEmptyEntry) + std::string(kEmptyEntry) +
           std::string(kEmptyEntry) + std::string(kEmptyEntry) + "name= tag=v1 pre=0 []\n"},
      {"assets that are not objects", R"([{"tag_name":"v1","assets":[null,"a",[{"name":"a"}]]}])",
       "name= tag=v1 pre=0 [{url= id=0 name= size=0 digest=}{url= id=0 name= size=0 digest=}"
       "{url= id=0 name= size=0 digest=}]\n"},
      {"nested garbage in unknown keys",
       R"([{"x":[[[{"a":[1,{"b":{"c":[[[[]]]]}}]}]]],"tag_name":"v1","y":{"z":[{}]}}])",
       "name= tag=v1 pre=0 []\n"},
      {"known keys in objects of other keys",
       R"([{"author":{"name":"a","tag_name":"v9","prerelease":true,"assets":[{"name":"x"}]},
            "tag_name":"v1",
            "assets":[{"uploader":{"name":"u","id":5,"size":7,"digest":"d"},"name":"a"}]}])",
       "name= tag=v1 pre=0 [{url= id=0 name=a size=0 digest=}]\n"},
      {"assets before the tag", R"([{"assets":[{"name":"a"}],"tag_name":"v1","name":"n"}])",
       "name=n tag=v1 pre=0 [{url= id=0 name=a size=0 digest=}]\n"},
      {"an element that is a list holds no releases", R"([[{"tag_name":"v1"}],{"tag_name":"v2"}])",
       std::string(kEmptyEntry) + "name= tag=v2 pre=0 []\n"},
      {"keys are case-sensitive", R"([{"Tag_Name":"v1","NAME":"n","Prerelease":true}])",
       std::string(kEmptyEntry)},
      {"a repeated key keeps its last value", R"([{"tag_name":"v1","tag_name":"v2"}])",
       "name= tag=v2 pre=0 []\n"},
      {"a repeated key of the wrong type leaves its field empty",
       R"([{"tag_name":"v1","tag_name":5,"prerelease":true,"prerelease":null,"name":"n","name":[],
            "assets":[{"id":3,"id":"x","name":"a","name":{},"size":9,"size":1.5,
                       "digest":"d","digest":false,"browser_download_url":"u",
                       "browser_download_url":null}]}])",
       "name= tag= pre=0 [{url= id=0 name= size=0 digest=}]\n"},
      {"a repeated assets key keeps the last list",
       R"([{"assets":[{"name":"a"}],"assets":[{"name":"b"},{"name":"c"}]},
           {"assets":[{"name":"a"}],"assets":"none"}])",
       "name= tag= pre=0 [{url= id=0 name=b size=0 digest=}{url= id=0 name=c size=0 digest=}]\n" +
           std::string(kEmptyEntry)},
      {"escapes", R"([{"tag_name":"v1.0.0\u002bx","name":"a\"b\\c\u00e9"}])",
       "name=a\"b\\c\xc3\xa9 tag=v1.0.0+x pre=0 []\n"},
      {"integer limits",
       R"([{"assets":[{"id":9223372036854775807,"size":-9223372036854775808},
                      {"id":9223372036854775808,"size":-9223372036854775809},
                      {"id":18446744073709551615,"size":1e3},
                      {"id":123456789012345678901234567890,"size":1.0},
                      {"id":-1,"size":0}]}])",
       "name= tag= pre=0 [{url= id=9223372036854775807 name= size=-9223372036854775808 digest=}"
       "{url= id=0 name= size=0 digest=}{url= id=0 name= size=0 digest=}"
       "{url= id=0 name= size=0 digest=}{url= id=-1 name= size=0 digest=}]\n"},
  };
  // The integer row shows the range that is kept: 9223372036854775807 comes through, one more
  // gives 0, and so do 1e3 and 1.0, which are whole in value but not written as integers. With a
  // repeated key the last value decides even when its type is wrong: "id":3 followed by "id":"x"
  // leaves 0, not 3.
  for (const auto& c : cases) {
    // The check does not stop the loop, so one run reports each failing row by its label.
    EXPECT_EQ(describe(DecodeReleases(c.body)), c.want) << c.label;
  }
}

// A body nested far deeper than any releases list is refused before the
// parser sees it; brackets inside strings are text and do not count.
TEST(DecodeReleases, DeepNesting) {
  // Far past the limit of 64 levels, and deep enough that a parser which recurses once per level
  // could run out of stack.
  const std::string deep(100000, '[');
  EXPECT_TRUE(DecodeReleases(deep).empty());
  // This body is well-formed, unlike the unclosed one before it, so only the depth can be the
  // reason for the empty result. Without the limit it would give one blank entry, as an element
  // that is a list does in the table.
  EXPECT_TRUE(DecodeReleases(deep + std::string(100000, ']')).empty());
  // Braces count towards the depth as square brackets do.
  EXPECT_TRUE(DecodeReleases(std::string(100000, '{')).empty());

  // The same 100000 brackets, now inside the body string, where the real depth is only two: the
  // list and the release.
  const std::string hidden = R"([{"tag_name":"v1","body":")" + deep + R"("}])";
  EXPECT_EQ(describe(DecodeReleases(hidden)), "name= tag=v1 pre=0 []\n");
  // An escaped quote does not end the string...
  const std::string quoted = R"([{"tag_name":"v1","body":"\")" + deep + R"("}])";
  // The string here begins with \" and the brackets follow. A depth count that took this quote for
  // the end of the string would see 100000 levels and refuse an ordinary release.
  EXPECT_EQ(describe(DecodeReleases(quoted)), "name= tag=v1 pre=0 []\n");
  // ...but a quote after an escaped backslash does, and what follows counts.
  const std::string after =
      R"([{"tag_name":"v1","body":"\\"},)" + deep + std::string(100000, ']') + "]";
  // The string is a single escaped backslash, so the quote after it closes the string and the
  // brackets are real nesting. A count that took that quote for an escaped one would still believe
  // itself inside the string and let the depth through. The body is otherwise well-formed, so the
  // depth alone refuses it.
  EXPECT_TRUE(DecodeReleases(after).empty());

  // Twenty levels in an unknown key are still an ordinary list.
  const std::string moderate =
      R"([{"tag_name":"v1","x":)" + std::string(20, '[') + std::string(20, ']') + "}]";
  // Twenty lists inside the release and the outer list make 22 levels.
  EXPECT_EQ(describe(DecodeReleases(moderate)), "name= tag=v1 pre=0 []\n");

  // Sixty-four levels in all, the list and the release included, and no more.
  const auto nested = [](size_t levels) {
    // The outer list and the release object are two of the levels, so the unknown key holds the
    // rest: 64 asks for 62 nested lists. The argument must be at least 2, since the unsigned
    // subtraction would wrap round below that.
    return R"([{"tag_name":"v1","x":)" + std::string(levels - 2, '[') +
           std::string(levels - 2, ']') + "}]";
  };
  // The two calls pin the limit from both sides: 62 inner lists are accepted and 63 are not. A
  // change of the limit has to change both numbers.
  EXPECT_EQ(describe(DecodeReleases(nested(64))), "name= tag=v1 pre=0 []\n");
  EXPECT_TRUE(DecodeReleases(nested(65)).empty());
}

// 100000 releases and assets in all, far more than any real list, and no
// more: the decoded form of a list of tiny elements is many times its size.
TEST(DecodeReleases, NumberOfEntries) {
  // Builds a JSON array of equal elements. The comma goes before each element but the first, since
  // a trailing comma would make the body invalid and it would be refused for the wrong reason; no
  // elements give "[]".
  const auto list = [](size_t elements, const std::string& element) {
    std::string body = "[";
    for (size_t i = 0; i < elements; ++i) body += (i > 0 ? "," : "") + element;
    return body + "]";
  };
  // An element that is not an object still becomes an entry, so even two bytes of text, "0" and
  // its comma, cost a whole ReleaseEntry. That is why such elements count towards the limit.
  EXPECT_EQ(DecodeReleases(list(100000, "0")).size(), 100000u);
  // One entry too many empties the result; the list is not cut off at the limit.
  EXPECT_TRUE(DecodeReleases(list(100001, "0")).empty());
  EXPECT_TRUE(DecodeReleases(list(100001, "{}")).empty());

  // One release holding the given number of assets. The release itself counts too, so the total is
  // one more than the argument.
  const auto with_assets = [&](size_t assets) {
    return R"([{"tag_name":"v1","assets":)" + list(assets, "{}") + "}]";
  };
  // 99999 assets and their release make exactly 100000. The next line stops the test on any other
  // size, because decoded[0] is read after it.
  const auto decoded = DecodeReleases(with_assets(99999));
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].Assets.size(), 99999u);
  // With the release this is 100001, and the release is lost along with its assets.
  EXPECT_TRUE(DecodeReleases(with_assets(100000)).empty());
}

// The parts of a release that the choice depends on, in a form short enough for table rows.
struct Row {
  std::string tag;
  bool prerelease = false;
  std::vector<std::string> assets;  // names; each URL is "https://dl/" + tag + "/" + name
};

// Turns rows into entries in the same order, which matters because the order settles ties. Every
// asset gets id 1 and size 10, and its URL contains the tag, so the URL in a result shows which
// release it came from.
std::vector<ReleaseEntry> entries(const std::vector<Row>& rows) {
  std::vector<ReleaseEntry> out;
  for (const Row& row : rows) {
    // The reference is used only until the next emplace_back, which may move the entries.
    ReleaseEntry& e = out.emplace_back();
    e.Name = "Release " + row.tag;
    e.Tag = row.tag;
    e.Prerelease = row.prerelease;
    for (const std::string& name : row.assets) {
      // The values are given by position, so they depend on the order in which Asset declares its
      // fields.
      e.Assets.push_back({"https://dl/" + row.tag + "/" + name, 1, name, 10, "sha256:" + name});
    }
  }
  return out;
}

// The name a release with this tag must give its asset to be chosen: asset("v1.0.0") is
// "marlowkest_v1.0.0_linux_amd64.bz2". The expected results are written out in full instead, so
// that a change in AssetName does not alter both sides of a comparison unnoticed.
std::string asset(std::string_view tag) { return AssetName("marlowkest", tag); }

// To be chosen, a release needs a tag that is a version, an asset with exactly the expected name,
// and, unless pre-releases are admitted, neither the flag nor a pre-release part in its tag. The
// highest version among those wins wherever it stands in the list. With v1.0.0-rc.1, v0.9.0 and a
// flagged v1.1.0, the result is v0.9.0 with the switch off and v1.1.0 with it on.
TEST(ChooseLatest, Table) {
  const std::string none = "error: No binary releases found";
  const struct {
    std::string_view label;
    std::vector<Row> rows;
    bool include_prereleases;
    std::string want;  // "<tag> <asset name> <url>" or "error: <message>"
  } cases[] = {
      {"empty list", {}, false, none},
      {"tags that are not versions",
       {{"latest", false, {asset("latest")}}, {"nightly", false, {asset("nightly")}}},
       false,
       none},
      {"a version after a tag that is not one",
       {{"latest", false, {asset("latest")}}, {"v0.1.0", false, {asset("v0.1.0")}}},
       false,
       "v0.1.0 marlowkest_v0.1.0_linux_amd64.bz2 https://dl/v0.1.0/"
       "marlowkest_v0.1.0_linux_amd64.bz2"},
      {"pre-release by flag, switch off", {{"v1.0.0", true, {asset("v1.0.0")}}}, false, none},
      {"pre-release by tag, switch off",
       {{"v1.0.0-rc.1", false, {asset("v1.0.0-rc.1")}}},
       false,
       none},
      {"pre-release by flag, switch on",
       {{"v1.0.0", true, {asset("v1.0.0")}}},
       true,
       "v1.0.0 marlowkest_v1.0.0_linux_amd64.bz2 https://dl/v1.0.0/"
       "marlowkest_v1.0.0_linux_amd64.bz2"},
      {"pre-release by tag, switch on",
       {{"v1.0.0-rc.1", false, {asset("v1.0.0-rc.1")}}},
       true,
       "v1.0.0-rc.1 marlowkest_v1.0.0-rc.1_linux_amd64.bz2 https://dl/v1.0.0-rc.1/"
       "marlowkest_v1.0.0-rc.1_linux_amd64.bz2"},
      {"pre-releases passed over for an older release",
       {{"v1.0.0-rc.1", false, {asset("v1.0.0-rc.1")}},
        {"v0.9.0", false, {asset("v0.9.0")}},
        {"v1.1.0", true, {asset("v1.1.0")}}},
       false,
       "v0.9.0 marlowkest_v0.9.0_linux_amd64.bz2 https://dl/v0.9.0/"
       "marlowkest_v0.9.0_linux_amd64.bz2"},
      {"pre-releases admitted",
       {{"v1.0.0-rc.1", false, {asset("v1.0.0-rc.1")}},
        {"v0.9.0", false, {asset("v0.9.0")}},
        {"v1.1.0", true, {asset("v1.1.0")}}},
       true,
       "v1.1.0 marlowkest_v1.1.0_linux_amd64.bz2 https://dl/v1.1.0/"
       "marlowkest_v1.1.0_linux_amd64.bz2"},
      {"asset name in another case",
       {{"v1.0.0",
         false,
         {"Marlowkest_v1.0.0_linux_amd64.bz2", "marlowkest_v1.0.0_Linux_amd64.bz2"}}},
       false,
       none},
      {"asset names that do not match",
       {{"v1.0.0",
         false,
         {"marlowkest_v1.0.0_linux_amd64", "marlowkest_v1.0.0_linux_amd64.bz2.sha256",
          "marlowkest_v1.0.0_linux_arm64.bz2", "marlowkest_1.0.0_linux_amd64.bz2",
          "marlowkest_v1.0.0_darwin_amd64.bz2", "other_v1.0.0_linux_amd64.bz2", ""}}},
       false,
       none},
      {"tag without v names its asset without v",
       {{"0.2.4", false, {"marlowkest_v0.2.4_linux_amd64.bz2", asset("0.2.4")}}},
       false,
       "0.2.4 marlowkest_0.2.4_linux_amd64.bz2 https://dl/0.2.4/"
       "marlowkest_0.2.4_linux_amd64.bz2"},
      {"the matching asset among others",
       {{"v0.3.0",
         false,
         {"checksums.txt", asset("v0.3.0") + ".sig", asset("v0.3.0"), "marlowkest.1"}}},
       false,
       "v0.3.0 marlowkest_v0.3.0_linux_amd64.bz2 https://dl/v0.3.0/"
       "marlowkest_v0.3.0_linux_amd64.bz2"},
      {"a release without its asset is passed over",
       {{"v2.0.0", false, {"checksums.txt"}}, {"v1.0.0", false, {asset("v1.0.0")}}},
       false,
       "v1.0.0 marlowkest_v1.0.0_linux_amd64.bz2 https://dl/v1.0.0/"
       "marlowkest_v1.0.0_linux_amd64.bz2"},
      {"numeric order, not text order",
       {{"v0.2.3", false, {asset("v0.2.3")}},
        {"v0.10.0", false, {asset("v0.10.0")}},
        {"v0.9.1", false, {asset("v0.9.1")}}},
       false,
       "v0.10.0 marlowkest_v0.10.0_linux_amd64.bz2 https://dl/v0.10.0/"
       "marlowkest_v0.10.0_linux_amd64.bz2"},
      {"tie: the first in the list wins",
       {{"1.2.0", false, {asset("1.2.0")}}, {"v1.2.0", false, {asset("v1.2.0")}}},
       false,
       "1.2.0 marlowkest_1.2.0_linux_amd64.bz2 https://dl/1.2.0/marlowkest_1.2.0_linux_amd64.bz2"},
      {"tie the other way round",
       {{"v1.2.0", false, {asset("v1.2.0")}}, {"1.2.0", false, {asset("1.2.0")}}},
       false,
       "v1.2.0 marlowkest_v1.2.0_linux_amd64.bz2 https://dl/v1.2.0/"
       "marlowkest_v1.2.0_linux_amd64.bz2"},
      {"tie by build metadata",
       {{"v1.2.3+b", false, {asset("v1.2.3+b")}}, {"v1.2.3+a", false, {asset("v1.2.3+a")}}},
       false,
       "v1.2.3+b marlowkest_v1.2.3+b_linux_amd64.bz2 https://dl/v1.2.3+b/"
       "marlowkest_v1.2.3+b_linux_amd64.bz2"},
      {"build metadata in the asset name",
       {{"v1.2.3+x", false, {"marlowkest_v1.2.3_linux_amd64.bz2", asset("v1.2.3+x")}}},
       false,
       "v1.2.3+x marlowkest_v1.2.3+x_linux_amd64.bz2 https://dl/v1.2.3+x/"
       "marlowkest_v1.2.3+x_linux_amd64.bz2"},
      {"a newer release later in the list",
       {{"v0.1.0", false, {asset("v0.1.0")}},
        {"", false, {asset("")}},
        {"v0.2.0", false, {asset("v0.2.0")}}},
       false,
       "v0.2.0 marlowkest_v0.2.0_linux_amd64.bz2 https://dl/v0.2.0/"
       "marlowkest_v0.2.0_linux_amd64.bz2"},
  };
  // In the tie rows, v1.2.3+b and v1.2.3+a rank as equal, as do 1.2.0 and v1.2.0, so the earlier
  // one stays. A comparison that replaced the choice on equality would fail them.
  for (const auto& c : cases) {
    const auto got = ChooseLatest(entries(c.rows), "marlowkest", c.include_prereleases);
    // Success and failure are put into one string, so that a row can expect either; the error
    // message is read only when there is no value.
    const std::string text =
        got ? got->Tag + " " + got->Name + " " + got->URL : "error: " + got.error().message;
    EXPECT_EQ(text, c.want) << c.label;
  }
}

TEST(ChooseLatest, TakesTheFirstMatchingAssetWithItsSizeAndDigest) {
  std::vector<ReleaseEntry> releases = entries({{"v1.0.0", false, {}}});
  // Both assets have the matching name but differ in everything else, so a result that mixed the
  // two would be noticed.
  releases[0].Assets = {{"https://dl/first", 1, asset("v1.0.0"), 4096, "sha256:aa"},
                        {"https://dl/second", 2, asset("v1.0.0"), 1, "sha256:bb"}};
  const auto got = ChooseLatest(releases, "marlowkest", false);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->URL, "https://dl/first");
  EXPECT_EQ(got->Size, 4096);
  EXPECT_EQ(got->digest, "sha256:aa");
}

TEST(ChooseLatest, UsesTheProgramNameGiven) {
  // The release has a matching asset for either program, so only the name passed in can decide
  // between them.
  const auto releases =
      entries({{"v1.0.0", false, {asset("v1.0.0"), "other_v1.0.0_linux_amd64.bz2"}}});
  const auto got = ChooseLatest(releases, "other", false);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Name, "other_v1.0.0_linux_amd64.bz2");
}

// Decoding and choosing together. The nightly entry has an asset named after its tag but the tag
// is not a version, and v0.3.0-rc.1 is a pre-release, which leaves v0.2.4 although it comes last.
// Its size and digest must survive both steps.
TEST(ChooseLatest, FromADecodedBody) {
  const std::string body = R"([
    {"name":"nightly","tag_name":"nightly","prerelease":false,
     "assets":[{"name":"marlowkest_nightly_linux_amd64.bz2","browser_download_url":"https://dl/n"}]},
    {"name":"0.3.0 rc","tag_name":"v0.3.0-rc.1","prerelease":true,
     "assets":[{"name":"marlowkest_v0.3.0-rc.1_linux_amd64.bz2","browser_download_url":"https://dl/rc"}]},
    {"name":"0.2.4","tag_name":"v0.2.4","prerelease":false,
     "assets":[{"name":"marlowkest_v0.2.4_linux_amd64.bz2","id":5,"size":123456,
                "browser_download_url":"https://dl/0.2.4","digest":"sha256:ab"}]}])";
  const auto got = ChooseLatest(DecodeReleases(body), "marlowkest", false);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Tag, "v0.2.4");
  EXPECT_EQ(got->Name, "marlowkest_v0.2.4_linux_amd64.bz2");
  EXPECT_EQ(got->URL, "https://dl/0.2.4");
  EXPECT_EQ(got->Size, 123456);
  EXPECT_EQ(got->digest, "sha256:ab");
}

// The tag goes into the name unchanged: a leading v is neither added nor removed.
TEST(AssetName, TagAsGiven) {
  EXPECT_EQ(AssetName("marlowkest", "0.2.4"), "marlowkest_0.2.4_linux_amd64.bz2");
  EXPECT_EQ(AssetName("marlowkest", "v0.3.0"), "marlowkest_v0.3.0_linux_amd64.bz2");
}

// A leading v makes no difference, a pre-release ranks below its release, and a version is greater
// than a tag that is not one. Such a tag is not greater than anything here, not even another of
// its kind, and equal versions give false.
TEST(GreaterThan, Examples) {
  const struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"v0.2.4", "0.2.3", true},       {"v0.2.3", "0.2.3", false},     {"0.2.2", "0.2.3", false},
      {"0.2.4", "nightly", true},      {"nightly", "0.2.3", false},    {"nightly", "latest", false},
      {"v0.2.3-rc.1", "0.2.3", false}, {"v0.2.3", "0.2.3-rc.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GreaterThan(c.a, c.b), c.want) << c.a << " > " << c.b;
  }
}

TEST(ChooseLatest, ByDefaultTheNewestReleaseIsNoPrerelease) {
  // What the release query chooses by when nothing switched pre-releases on.
  const auto releases = entries({{"v1.2.0-rc.1", false, {asset("v1.2.0-rc.1")}},
                                 {"v1.1.0", true, {asset("v1.1.0")}},
                                 {"v1.0.0", false, {asset("v1.0.0")}}});
  // The default of Config is what is being tested. Were it true, v1.2.0-rc.1 would win as the
  // highest version; as it is, the first entry is passed over for its tag and the second for its
  // flag.
  const auto got = ChooseLatest(releases, "marlowkest", Config{}.include_prereleases);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Tag, "v1.0.0");
}

}  // namespace
}  // namespace marlowkest::release
