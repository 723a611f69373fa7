#include "tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

namespace cairnvault::trusted_roots {
// Defined in the source generated at build time from the Mozilla root list.
extern const unsigned char kPem[];
extern const std::size_t kPemSize;
extern const std::size_t kCount;
}  // namespace cairnvault::trusted_roots

namespace cairnvault::tls {

using cairnshared::fail;
using cairnshared::Result;

namespace {

// The text of the oldest error on OpenSSL's queue, and an empty queue afterwards.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

Result<std::string> read_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(cairnshared::os_error(errno));
  std::string content;
  char chunk[16384];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get())) content.append(chunk, n);
  if (std::ferror(file.get())) return std::unexpected(cairnshared::os_error(errno));
  return content;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Labels of letters, digits, "_" and "-" (1 to 63 bytes, no "-" at either end), 253 bytes at most, one
// trailing dot allowed, and a last label that is not all digits so that dotted numbers are never names.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  bool last_all_digits = false;
  while (true) {
    auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    last_all_digits = true;
    for (char c : label) {
      if (!is_label_char(c)) return false;
      if (c < '0' || c > '9') last_all_digits = false;
    }
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return !last_all_digits;
}

bool is_ip_literal(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

std::string_view builtin_roots_pem() {
  return {reinterpret_cast<const char*>(trusted_roots::kPem), trusted_roots::kPemSize};
}

std::size_t builtin_roots_count() {
  return trusted_roots::kCount;
}

Result<std::size_t> add_pem_roots(X509_STORE* store, std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                          &BIO_free);
  if (!bio) return fail(openssl_error_text());
  std::size_t added = 0;
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, void (*)(X509*)> cert(raw, &X509_free);
    // The store takes its own reference; a certificate listed twice is not an error.
    if (X509_STORE_add_cert(store, cert.get()) != 1) return fail(openssl_error_text());
    ++added;
  }
  // Reading stops with "no start line" at the end of the text; anything else is a damaged block.
  unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
  } else if (last != 0) {
    return fail(fmt::format("bad certificate in trusted roots: {}", openssl_error_text()));
  }
  if (added == 0) return fail("no certificate in trusted roots");
  return added;
}

Result<asio::ssl::context> make_client_context(const std::optional<std::string>& ca_file) {
  std::string bundle;
  if (ca_file) {
    auto content = read_file(*ca_file);
    if (!content) return fail(fmt::format("cannot read ca_file {}: {}", *ca_file, content.error().text));
    bundle = std::move(*content);
  }
  try {
    asio::ssl::context context(asio::ssl::context::tls_client);
    SSL_CTX* native = context.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
      return fail(openssl_error_text());
    }
    context.set_verify_mode(asio::ssl::verify_peer);
    auto added = add_pem_roots(SSL_CTX_get_cert_store(native), ca_file ? bundle : builtin_roots_pem());
    if (!added) {
      if (ca_file) return fail(fmt::format("ca_file {}: {}", *ca_file, added.error().text));
      return std::unexpected(added.error());
    }
    return context;
  } catch (const boost::system::system_error& e) {
    return fail(e.what());
  }
}

Result<ServerName> server_name(std::string_view hostname) {
  if (is_dns_name(hostname)) return ServerName{std::string(hostname), false};
  std::string text(hostname);
  if (is_ip_literal(text)) return ServerName{std::move(text), true};
  return fail("invalid dns name");
}

Result<void> apply_server_name(SSL* ssl, const ServerName& name) {
  ERR_clear_error();
  // Server-name indication carries DNS names only.
  if (!name.is_ip && SSL_set_tlsext_host_name(ssl, name.text.c_str()) != 1) return fail(openssl_error_text());
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Checks a DNS name against the certificate's names, an IP literal against its addresses.
  if (SSL_set1_host(ssl, name.text.c_str()) != 1) return fail(openssl_error_text());
  return {};
}

std::string handshake_error_text(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    fmt::format_to(std::back_inserter(text), ": {}", X509_verify_cert_error_string(verify));
  return text;
}

}  // namespace cairnvault::tls
