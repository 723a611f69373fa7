// The TLS client settings: the trusted roots (looked up by subject while a chain is verified, so only
// what a chain needs is parsed and kept), the server name, and an unusable CA file.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <dirent.h>

#include <fstream>
#include <memory>
#include <string>

#include "connection/tls.h"
#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using Cert = std::unique_ptr<X509, void (*)(X509*)>;
using Store = std::unique_ptr<X509_STORE, void (*)(X509_STORE*)>;

// A certificate with its private key, kept together so that it can sign others as their issuer.
// Both are owned here and freed with it.
struct Issued {
  Key key;
  Cert cert;
};

// A P-256 certificate for `common_name`, signed by `issuer` (self-signed without one).
Issued issue(const std::string& common_name, const Issued* issuer, bool ca) {
  Issued made{Key(EVP_EC_gen("P-256"), &EVP_PKEY_free), Cert(X509_new(), &X509_free)};
  X509* cert = made.cert.get();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(cert, 2);
  // Every certificate gets serial 1, so two with the same name differ in their keys and key
  // identifiers, not here.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago to an hour ahead, so verification at the current time falls well
  // inside.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : cert;
  // The subject must already be set: without an issuer, the signer is this same certificate and
  // its own name is copied.
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  // Set before the extensions, because the subject key identifier is a hash of this key.
  X509_set_pubkey(cert, made.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer, cert, nullptr, nullptr, 0);
  // Key identifiers, as real certificates have: they tell two issuers with the same name apart.
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  // Order matters: the authority identifier is read from the signer's subject identifier, which a
  // self-signed certificate only received one turn earlier.
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, extension, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(cert, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
  return made;
}

std::string pem(const Issued& issued) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), issued.cert.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, which is freed on return, so they are copied out by length.
  return std::string(data, static_cast<std::size_t>(size));
}

// The verification error of `leaf` (X509_V_OK when it verifies) against a store filled by `fill`, and the
// number of certificates the store holds afterwards.
template <class Fill>
std::pair<int, int> verify(const Issued& leaf, Fill fill) {
  Store store(X509_STORE_new(), &X509_STORE_free);
  fill(store.get());
  // Declared after the store, so it is destroyed first, while the store it refers to still exists.
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  // No intermediate certificates are passed, so the leaf's issuer can only come from the store.
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.cert.get(), nullptr);
  const int verified = X509_verify_cert(ctx.get());
  const int error = X509_STORE_CTX_get_error(ctx.get());
  EXPECT_EQ(verified == 1, error == X509_V_OK);
  // Counted after verification, since a lookup adds certificates to the store only when the chain
  // asks for them.
  return {error, sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get()))};
}

// The verdict is the one of a store holding every root; only the roots with the issuer's name are loaded.
TEST(RootIndex, ChainsVerifyAsAgainstEveryRootWithOnlyTheNeededOnesLoaded) {
  const Issued root = issue("index test CA", nullptr, true);
  const Issued namesake = issue("index test CA", nullptr, true);  // same subject, another key
  const Issued stranger = issue("another CA", nullptr, true);
  const Issued leaf = issue("server", &root, false);
  const std::string stranger_pem = pem(stranger), namesake_pem = pem(namesake), root_pem = pem(root);
  const std::string builtin(tls::builtin_roots_pem());

  struct Case {
    std::string name;
    std::string roots;
    bool verifies;
    int loaded;  // certificates in the store after verification
  };
  // The leaf's issuer is "index test CA", so that name decides what is loaded. The true root alone
  // gives 1, and with its namesake 2, as both match the subject. The namesake alone is loaded as
  // well but has the wrong key, so the chain fails with 1 in the store. Built-in roots match
  // nothing and leave it at 0.
  const Case cases[] = {
      {"its root among others", stranger_pem + "\n" + root_pem + builtin, true, 1},
      {"its root and a namesake", namesake_pem + root_pem, true, 2},
      {"only a namesake", namesake_pem + stranger_pem, false, 1},
      {"unrelated roots", builtin, false, 0},
  };
  for (const auto& c : cases) {
    auto index = tls::index_pem_roots(c.roots);
    ASSERT_TRUE(index) << c.name << ": " << index.error().text;
    const auto [error, loaded] =
        verify(leaf, [&](X509_STORE* store) { EXPECT_TRUE(tls::add_root_lookup(store, *index)); });
    // The reference result: the same roots all loaded up front. The lazy lookup must end with the
    // same error code, not merely fail as well.
    const auto [eager_error, all] =
        verify(leaf, [&](X509_STORE* store) { tls::add_pem_roots(store, c.roots); });
    EXPECT_EQ(error == X509_V_OK, c.verifies) << c.name << ": " << X509_verify_cert_error_string(error);
    EXPECT_EQ(error, eager_error) << c.name;
    EXPECT_EQ(loaded, c.loaded) << c.name;
    // The eager store shows how many roots the text really holds, which checks the index's own
    // count.
    EXPECT_EQ(static_cast<std::size_t>(all), tls::root_count(**index)) << c.name;
  }
}

TEST(RootIndex, BuiltInIndexHoldsEveryRootAndBadTextIsAnError) {
  auto builtin = tls::builtin_root_index();
  ASSERT_TRUE(builtin) << builtin.error().text;
  EXPECT_EQ(tls::root_count(**builtin), tls::builtin_roots_count());

  struct Case {
    std::string text;
    std::string error_part;
  };
  // Text without any certificate and text with a broken one are told apart; the last case has a
  // BEGIN line but no END, and counts as broken.
  const Case cases[] = {
      {"", "no certificate in trusted roots"},
      {"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n",
       "bad certificate in trusted roots"},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n", "bad certificate in trusted roots"},
  };
  for (const auto& c : cases) {
    auto index = tls::index_pem_roots(c.text);
    ASSERT_FALSE(index) << c.text;
    EXPECT_NE(index.error().text.find(c.error_part), std::string::npos) << index.error().text;
  }
}

TEST(Tls, ServerNameIsADnsNameOrAnAddressLiteral) {
  struct Case {
    std::string hostname;
    std::string expected;  // "dns", "ip" or the error
  };
  // An incomplete address such as "1.2.3" is not accepted as a name either. Brackets belong to the
  // host:port form, so "[::1]" is refused here while a bare "::1" is an address.
  const Case cases[] = {
      {"backup.example.org", "dns"},
      {"localhost", "dns"},
      {"a_b-c.example", "dns"},
      {"127.0.0.1", "ip"},
      {"::1", "ip"},
      {"1.2.3", "invalid dns name"},
      {"", "invalid dns name"},
      {"-a.example", "invalid dns name"},
      {"bad name", "invalid dns name"},
      {"[::1]", "invalid dns name"},
  };
  for (const auto& c : cases) {
    auto name = tls::server_name(c.hostname);
    EXPECT_EQ(name ? (name->is_ip ? "ip" : "dns") : name.error().text, c.expected) << c.hostname;
  }
}

TEST(Tls, BuiltInRootsAreTheMozillaListOfThisBuild) {
  std::size_t files = 0;
  // Needs the system's certificate directory: if it can't be opened, `files` stays 0 and the
  // comparison below expects no built-in roots.
  if (DIR* dir = opendir("/usr/share/ca-certificates/mozilla")) {
    while (dirent* entry = readdir(dir)) files += std::string_view(entry->d_name).ends_with(".crt");
    closedir(dir);
  }
  EXPECT_EQ(tls::builtin_roots_count(), files);
  std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), &X509_STORE_free);
  auto added = tls::add_pem_roots(store.get(), tls::builtin_roots_pem());
  ASSERT_TRUE(added) << added.error().text;
  // Every built-in root must also parse and enter the store, so the count alone is not enough.
  EXPECT_EQ(*added, tls::builtin_roots_count());
}

TEST(Tls, UnusableCaFileIsAnErrorNotACrash) {
  TempDir dir;
  std::ofstream(dir / "empty.pem").close();
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the file is read.
  std::ofstream(dir / "junk.pem") << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string file;
    std::string error_part;
  };
  // "missing.pem" is never created, so its error is the system's own for a file that does not
  // exist; the other two open but hold no usable certificate.
  const Case cases[] = {
      {(dir / "missing.pem").string(), "No such file or directory (os error 2)"},
      {(dir / "empty.pem").string(), "no certificate in trusted roots"},
      {(dir / "junk.pem").string(), "bad certificate in trusted roots"},
  };
  for (const auto& c : cases) {
    auto context = tls::make_client_context(c.file);
    ASSERT_FALSE(context) << c.file;
    EXPECT_NE(context.error().text.find(c.error_part), std::string::npos) << context.error().text;
  }
  // Naming no CA file is not an error, unlike naming one that can't be used.
  EXPECT_TRUE(tls::make_client_context(std::nullopt));
}

}  // namespace
}  // namespace cairnvault
