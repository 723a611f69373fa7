/*
 * Takes a Sentry DSN apart and builds from its pieces what a post needs. parse cuts scheme, key,
 * host, port and path off the text and gives nullopt at the first piece that does not fit.
 * envelope_url and auth_header then put the pieces together again, the key going into the header
 * and not into the URL.
 */
#include "reporting/sentry_dsn.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace cairnvault {
namespace {

// The limit of five characters keeps the number within int. "80x" fails because parsing ends
// before the text does, "0" and "65536" by range.
bool is_port(std::string_view text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc{} && end == text.data() + text.size() && port > 0 && port <= 65535;
}

}  // namespace

std::optional<SentryDsn> SentryDsn::parse(std::string_view text) {
  if (text.find_first_of("?# \t\r\n") != std::string_view::npos) return std::nullopt;
  SentryDsn dsn;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  dsn.scheme = text.substr(0, scheme_end);
  if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;
  text.remove_prefix(scheme_end + 3);

  const auto path_start = text.find('/');
  if (path_start == std::string_view::npos) return std::nullopt;
  std::string_view authority = text.substr(0, path_start);
  const std::string_view path = text.substr(path_start);

  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view user = authority.substr(0, at);
  // With no colon, find gives npos and the whole user part is the key; "key:secret" gives "key".
  dsn.public_key = user.substr(0, user.find(':'));
  if (dsn.public_key.empty()) return std::nullopt;
  authority.remove_prefix(at + 1);

  // An IPv6 literal keeps its brackets; the port, if any, follows the last colon outside them.
  const auto bracket = authority.starts_with('[') ? authority.find(']') : 0;
  if (bracket == std::string_view::npos) return std::nullopt;
  // Searching from the closing bracket keeps the colons inside an IPv6 literal from being taken
  // for the port's.
  const auto colon = authority.find(':', bracket);
  if (colon != std::string_view::npos) {
    int port = 0;
    if (!is_port(authority.substr(colon + 1), port)) return std::nullopt;
    dsn.port = port;
    authority = authority.substr(0, colon);
  }
  dsn.host = authority;
  if (dsn.host.empty() || dsn.host == "[]") return std::nullopt;

  // "/prefix/42" gives project "42" and path "/prefix", so the URL ends in
  // "/prefix/api/42/envelope/"; "/42" leaves the path empty.
  const auto last_slash = path.rfind('/');
  dsn.project_id = path.substr(last_slash + 1);
  dsn.path = path.substr(0, last_slash);
  if (dsn.project_id.empty()) return std::nullopt;
  return dsn;
}

std::string SentryDsn::envelope_url() const {
  const std::string port_part = port ? fmt::format(":{}", *port) : "";
  return fmt::format("{}://{}{}{}/api/{}/envelope/", scheme, host, port_part, path, project_id);
}

std::string SentryDsn::auth_header(std::string_view client) const {
  return fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
}

}  // namespace cairnvault
