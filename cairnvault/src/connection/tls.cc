#include "connection/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "texts.h"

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

using Certificate = std::unique_ptr<X509, void (*)(X509*)>;

Result<Certificate> parse_certificate(std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                          &BIO_free);
  if (!bio) return fail(openssl_error_text());
  Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return fail(fmt::format("bad certificate in trusted roots: {}", openssl_error_text()));
  return cert;
}

// The hash of a name's canonical form: what OpenSSL's hashed certificate directories are named by.
std::optional<unsigned long> subject_hash(const X509_NAME* name) {
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (!ok) return std::nullopt;
  return hash;
}

}  // namespace

class RootIndex {
 public:
  struct Entry {
    unsigned long subject_hash;
    std::string_view pem;  // one certificate's block
  };
  std::vector<Entry> entries;
};

namespace {

using SharedIndex = std::shared_ptr<const RootIndex>;

// The store asks for the certificates whose subject is `name`; every root of the index with that subject
// is parsed and handed to the store, which keeps it for the following lookups and picks the one whose key
// signed the chain.
int find_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
  if (type != X509_LU_X509) return 0;
  const auto* index = static_cast<const SharedIndex*>(X509_LOOKUP_get_method_data(lookup));
  const auto hash = subject_hash(name);
  if (!index || !hash) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  int result = 0;
  for (const auto& entry : (*index)->entries) {
    if (entry.subject_hash != *hash) continue;
    auto cert = parse_certificate(entry.pem);
    if (!cert || X509_NAME_cmp(X509_get_subject_name(cert->get()), name) != 0) continue;
    if (X509_STORE_add_cert(store, cert->get()) != 1) continue;
    if (!result && X509_OBJECT_set1_X509(found, cert->get()) == 1) {
      // The caller never releases what a lookup puts in `found`: OpenSSL's own lookups lend it the store's
      // reference. So the reference just taken is given back at once; the store keeps the certificate.
      X509_free(cert->get());
      result = 1;
    }
  }
  ERR_clear_error();
  return result;
}

void free_index(X509_LOOKUP* lookup) {
  delete static_cast<SharedIndex*>(X509_LOOKUP_get_method_data(lookup));
}

// One method for the whole process; OpenSSL never frees the methods it is given.
X509_LOOKUP_METHOD* index_lookup_method() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("cairnvault root index");
    if (made && (X509_LOOKUP_meth_set_get_by_subject(made, find_by_subject) != 1 ||
                 X509_LOOKUP_meth_set_free(made, free_index) != 1)) {
      X509_LOOKUP_meth_free(made);
      return static_cast<X509_LOOKUP_METHOD*>(nullptr);
    }
    return made;
  }();
  return method;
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

Result<std::shared_ptr<const RootIndex>> index_pem_roots(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  auto index = std::make_shared<RootIndex>();
  for (auto at = pem.find(begin); at != std::string_view::npos; at = pem.find(begin, at)) {
    const auto stop = pem.find(end, at);
    const std::string_view block =
        pem.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop + end.size() - at);
    auto cert = parse_certificate(block);
    if (!cert) return std::unexpected(cert.error());
    const auto hash = subject_hash(X509_get_subject_name(cert->get()));
    if (!hash) return fail(fmt::format("bad certificate in trusted roots: {}", openssl_error_text()));
    index->entries.push_back({*hash, block});
    at += block.size();
  }
  if (index->entries.empty()) return fail("no certificate in trusted roots");
  return index;
}

Result<std::shared_ptr<const RootIndex>> builtin_root_index() {
  static const auto index = index_pem_roots(builtin_roots_pem());
  return index;
}

std::size_t root_count(const RootIndex& index) {
  return index.entries.size();
}

Result<void> add_root_lookup(X509_STORE* store, std::shared_ptr<const RootIndex> index) {
  ERR_clear_error();
  X509_LOOKUP_METHOD* method = index_lookup_method();
  if (!method) return fail(openssl_error_text());
  // A store has one lookup per method: a second index replaces the first.
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
  if (!lookup) return fail(openssl_error_text());
  auto held = std::make_unique<SharedIndex>(std::move(index));
  auto* previous = static_cast<SharedIndex*>(X509_LOOKUP_get_method_data(lookup));
  if (X509_LOOKUP_set_method_data(lookup, held.get()) != 1) return fail(openssl_error_text());
  held.release();
  delete previous;
  return {};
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
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    if (ca_file) {
      auto added = add_pem_roots(store, bundle);
      if (!added) return fail(fmt::format("ca_file {}: {}", *ca_file, added.error().text));
      return context;
    }
    auto index = builtin_root_index();
    if (!index) return std::unexpected(index.error());
    if (auto added = add_root_lookup(store, *index); !added) return std::unexpected(added.error());
    return context;
  } catch (const boost::system::system_error& e) {
    return fail(e.what());
  }
}

Result<ServerName> server_name(std::string_view hostname) {
  if (is_dns_name(hostname)) return ServerName{std::string(hostname), false};
  std::string text(hostname);
  if (is_ip_literal(text)) return ServerName{std::move(text), true};
  return fail(texts::kInvalidDnsName);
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
