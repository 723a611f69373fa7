// The DSN of a Sentry-protocol endpoint:
// "{scheme}://{public_key}[:{secret}]@{host}[:{port}]{path}/{project_id}" with scheme http or https; it says
// where reports go and with which key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cairnvault {

struct SentryDsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;  // the URL's user; the secret, if any, is not used by the protocol any more
  std::string host;        // as written, with the brackets of an IPv6 literal
  std::optional<int> port;
  std::string path;  // the path before the project id, without the trailing slash ("" or "/sub")
  std::string project_id;

  // Nullopt when the text is not a DSN.
  static std::optional<SentryDsn> parse(std::string_view text);

  // Where envelopes are posted: "{scheme}://{host}[:{port}]{path}/api/{project_id}/envelope/".
  std::string envelope_url() const;
  // The X-Sentry-Auth header's value: "Sentry sentry_version=7, sentry_client={client}, sentry_key={key}".
  std::string auth_header(std::string_view client) const;
};

}  // namespace cairnvault
