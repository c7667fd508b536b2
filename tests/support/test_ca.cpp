/*
 * Creates a self-signed CA and issues server certificates from it, using OpenSSL. Both kinds start
 * in new_certificate(), then get an issuer name and extensions, and are signed last, since the
 * signature covers everything before it. Keys and certificates are kept and returned as PEM text,
 * so OpenSSL objects live only within a call, held by Owned pointers. Each failure goes through
 * check(), which throws while those pointers release what was made so far.
 */
#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace varnhold::test {
namespace {

// One deleter for all the OpenSSL types used here; the overload picks the matching free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

Owned<EVP_PKEY> new_key() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

std::string bio_text(BIO* bio) {
  // `data` points into the BIO's own buffer, so the text is copied out before the caller frees the
  // BIO.
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return bio_text(bio.get());
}

std::string to_pem(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // Without a cipher the key is written unencrypted, and reading it back needs no passphrase.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  return bio_text(bio.get());
}

Owned<X509> parse_certificate(const std::string& pem) {
  // The BIO reads the string in place without copying, so `pem` must outlive it.
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Owned<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "certificate parse");
  return cert;
}

Owned<EVP_PKEY> parse_key(const std::string& pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "key parse");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // Gives the extension code both certificates: a subject key identifier is hashed from the
  // subject's public key, an authority key identifier is taken from the issuer. The subject's key
  // must therefore be set already.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so ext still owns and frees its own object. The -1 appends at the
  // end.
  check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "certificate extension");
}

// A certificate for `key` named `common_name`, valid from an hour ago for 30 days.
Owned<X509> new_certificate(EVP_PKEY* key, const char* common_name) {
  Owned<X509> cert(X509_new());
  check(cert != nullptr, "certificate allocation");
  std::uint64_t serial = 0;
  // Random, so that certificates of one issuer are very unlikely to share a serial number.
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial");
  serial >>= 1;  // positive
  // Version fields count from zero, so 2 means X.509 v3, which extensions require. The times are
  // offsets in seconds from now: -3600 and 30 * 86400 = 2592000. The chain stops at the first call
  // that fails.
  check(X509_set_version(cert.get(), 2) == 1 &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1 &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                       0) == 1,
        "certificate fields");
  return cert;
}

}  // namespace

TestCa::TestCa() {
  auto key = new_key();
  auto cert = new_certificate(key.get(), "Varnhold Test CA");
  // Issuer and subject are the same name, as in any self-signed certificate.
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1, "issuer");
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Needed by issue(): the authority key identifier of its certificates is copied from this one.
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "CA signature");
  ca_ = {to_pem(cert.get()), to_pem(key.get())};
  // dir_ removes the file when this object is destroyed.
  certificate_file_ = dir_ / "test_ca.pem";
  write_file(certificate_file_, ca_.certificate_pem);
}

CertifiedKey TestCa::issue(const std::vector<std::string>& dns_names,
                           const std::vector<std::string>& ip_addresses) const {
  // Parsed anew on each call, which leaves the stored PEM untouched and lets the method be const.
  auto ca_cert = parse_certificate(ca_.certificate_pem);
  auto ca_key = parse_key(ca_.private_key_pem);
  auto key = new_key();
  // May point into dns_names, which outlives its use here.
  const char* common_name = dns_names.empty() ? "varnhold-test" : dns_names.front().c_str();
  auto cert = new_certificate(key.get(), common_name);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get())) == 1, "issuer");

  std::string names;
  for (const auto& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  add_extension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  // "always" makes this fail, rather than leave the identifier out, if the CA certificate has no
  // key identifier.
  add_extension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  // With no names at all the extension is omitted, not added empty.
  if (!names.empty()) add_extension(cert.get(), ca_cert.get(), NID_subject_alt_name, names);
  // Signed with the CA's key, while the certificate carries the public half of the new key
  // returned beside it.
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "certificate signature");
  return {to_pem(cert.get()), to_pem(key.get())};
}

}  // namespace varnhold::test
