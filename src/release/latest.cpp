#include "release/latest.h"

#include "config/build_settings.h"
#include "platform/http.h"

namespace marlowkest::release {

Result<Release> FindLatest(std::string_view repository, std::string_view name,
                           const platform::HttpOptions& http) {
  std::string address(build::ReleaseApiBase());
  address.append("/repos/").append(repository).append("/releases");
  auto body = platform::HttpGetBody(address, kMaxReleaseListBytes, http);
  if (!body) return std::unexpected(body.error());
  return ChooseLatest(DecodeReleases(*body), name, IncludePrereleases);
}

Result<LatestRelease> Latest(std::string_view repository, std::string_view name,
                             const platform::HttpOptions& http) {
  auto found = FindLatest(repository, name, http);
  if (!found) return std::unexpected(found.error());
  return LatestRelease{found->Tag, found->Name, found->URL};
}

}  // namespace marlowkest::release
