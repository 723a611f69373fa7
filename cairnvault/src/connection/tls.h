// The TLS client settings of the server connection: trusted roots, protocol versions, server name.
//
// A context is built anew for every connection attempt, so no TLS session is ever resumed across attempts.
// The trusted roots are the Mozilla root list built into the program; the host's certificate store is never
// consulted. A configured PEM bundle (`[connection] ca_file`) replaces the built-in list.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cairnshared/error.h"
#include "runtime/asio.h"

namespace cairnvault::tls {

// The built-in root list as PEM text, and the number of certificates in it.
std::string_view builtin_roots_pem();
std::size_t builtin_roots_count();

// Adds every certificate of a PEM text to the store and returns how many. A text without any certificate,
// or with a block that does not parse, is an error.
cairnshared::Result<std::size_t> add_pem_roots(X509_STORE* store, std::string_view pem);

// Roots that a store looks up by subject while it verifies a chain, parsed only then: the verifier loads
// the one or two roots a server's chain needs instead of holding every certificate of the list (the
// built-in list parsed costs about 700 KiB for as long as a connection lives). The index keeps the
// subject hash of each PEM block and a view of the block, so the PEM text must outlive it.
class RootIndex;

// Indexes every certificate of a PEM text; the same errors as add_pem_roots.
cairnshared::Result<std::shared_ptr<const RootIndex>> index_pem_roots(std::string_view pem);

// The index of the built-in roots, made on first use and kept until the process ends.
cairnshared::Result<std::shared_ptr<const RootIndex>> builtin_root_index();

// The number of certificates an index holds.
std::size_t root_count(const RootIndex& index);

// Makes the store find its roots in the index (the store keeps the index alive).
cairnshared::Result<void> add_root_lookup(X509_STORE* store, std::shared_ptr<const RootIndex> index);

// A client context: TLS 1.2 and 1.3 with the library's default suites and groups, no client certificate,
// the server's chain verified against the built-in roots (looked up as above) or, when `ca_file` is set,
// the roots of that file.
cairnshared::Result<asio::ssl::context> make_client_context(const std::optional<std::string>& ca_file);

// The name the server's certificate must carry: a DNS name (also sent as SNI) or an IP address literal.
struct ServerName {
  std::string text;
  bool is_ip = false;
};

// `hostname` as a DNS name if it is a valid one, else as an IP address literal without brackets, else the
// error texts::kInvalidDnsName.
cairnshared::Result<ServerName> server_name(std::string_view hostname);

// Sets SNI (DNS names only) and the name or address that verification checks on one connection.
cairnshared::Result<void> apply_server_name(SSL* ssl, const ServerName& name);

// Why a handshake failed: the error's own text, and the verification failure when there was one
// ("certificate verify failed (SSL routines): hostname mismatch").
std::string handshake_error_text(const boost::system::error_code& ec, SSL* ssl);

}  // namespace cairnvault::tls
