/*
 * Downloads the archive under its size limit, prints the address only with the key masked, and
 * adds advice to a refusal according to its HTTP status.
 */
#include "dbupdate/download.h"

#include "base/output.h"
#include "libs/download.h"
#include "libs/mask.h"

namespace marlowkest::dbupdate {
namespace {

// What the user can do about MaxMind's refusal, when there is something.
std::string hintFor(long status, const Config& config) {
  if (status == 401 || status == 403) {
    return "MaxMind refused the license key: check LICENSEKEY (and ACCOUNTID, if set); see " +
           config.license_key_help_url;
  }
  if (status == 429) {
    return "The account's database downloads for the day are used up; try again tomorrow";
  }
  return "";
}

}  // namespace

Result<libs::HttpResponse> DownloadArchive(std::string_view address, const platform::File& file,
                                           const std::string& path, const libs::HttpOptions& http,
                                           const Config& config, Output& out) {
  out.Verbose({"Downloading ", libs::MaskQueryValues(address, kKeyParameter)});

  libs::DownloadOptions options;
  // The caller's `http` is used, not config.http; from `config` come only the size limit and the
  // help address.
  options.http = http;
  options.max_bytes = config.limits.archive;
  auto response = libs::DownloadFile(address, file, path, options);
  if (!response) {
    // The advice becomes a second line of the same error, whose kind and status stay. A status
    // without advice, such as 404, leaves the message as it was.
    if (const std::string hint = hintFor(response.error().http_status, config); !hint.empty()) {
      response.error().message.append("\n").append(hint);
    }
  }
  return response;
}

}  // namespace marlowkest::dbupdate
