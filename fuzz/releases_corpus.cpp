// Writes the seed corpus of releases_fuzz into the directory given: lists
// shaped like GitHub's, with the oddities the decoder must read as a whole
// document would (repeated keys, values of the wrong type, known keys in
// objects of other keys).
#include <string>

#include "corpus.h"

void marlowkest::fuzz::WriteSeeds(SeedWriter& seeds) {
  const char* const seed_texts[] = {
      R"([{"url":"https://api.github.com/repos/brevond/marlowkest/releases/1","id":1,
  "author":{"login":"brevond","id":7,"type":"User","site_admin":false},
  "tag_name":"v0.3.0","name":"Release v0.3.0","draft":false,"prerelease":false,
  "assets":[{"id":11,"name":"marlowkest_v0.3.0_linux_amd64.bz2","label":"",
    "uploader":{"login":"brevond","id":7},"size":4123456,
    "digest":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    "browser_download_url":"https://github.com/brevond/marlowkest/releases/download/v0.3.0/marlowkest_v0.3.0_linux_amd64.bz2"}],
  "body":"notes [with brackets] {and braces}","reactions":{"+1":3}},
 {"tag_name":"v0.3.1-rc.1","prerelease":true,"assets":[]}])",
      R"([{"tag_name":"v1","tag_name":5,"prerelease":true,"prerelease":null,"name":"n","name":[],
  "assets":[{"id":3,"id":"x","name":"a","name":{},"size":9,"size":1.5}],"assets":"none"}])",
      R"([{"author":{"name":"a","tag_name":"v9","assets":[{"name":"x"}]},"tag_name":"v1",
  "assets":[{"uploader":{"name":"u","id":5},"name":"a"},null,[{"name":"b"}],"c"]}])",
      R"([1,"v1.0.0",null,true,[],[{"tag_name":"v2"}],{"assets":[{"id":9223372036854775808,
  "size":-9223372036854775808}]}])",
      R"({"message":"Not Found","documentation_url":"https://docs.github.com"})",
  };
  for (const char* seed : seed_texts) seeds.WriteNext(seed);
}
