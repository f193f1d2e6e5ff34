#include "release/latest.h"

#include "config/build_settings.h"
#include "platform/http.h"

namespace marlowkest::release {

Result<Release> Latest(std::string_view repository, std::string_view name,
                       const platform::HttpOptions& http) {
  std::string address(build::ReleaseApiBase());
  address.append("/repos/").append(repository).append("/releases");
  auto body = platform::HttpGetBody(address, kMaxReleaseListBytes, http);
  if (!body) return std::unexpected(body.error());
  return ChooseLatest(DecodeReleases(*body), name, IncludePrereleases);
}

}  // namespace marlowkest::release
