// Client TLS configurations for the three trust sources, and the sharing of
// one configuration per set of PEM anchors. The handshakes themselves run in
// the tunnel and relay tests against the test CA.
#include "core/tls_client.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace varnhold {
namespace {

// How many certificates the context trusts by its own store (the system
// store's files are looked up lazily and so count none).
int anchors(boost::asio::ssl::context& context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
}

TEST(TlsClient, EveryTrustSourceMakesAVerifyingTls12Context) {
  test::TestCa ca;
  const std::string builtin(builtin_root_certificates());
  struct Case {
    const char* name;
    TlsTrust trust;
    int anchors;  // -1: not counted
  };
  const Case cases[] = {
      {"system store", SystemTrustStore{}, -1},
      {"CA file", CaFileTrust{ca.certificate_file().string()}, 1},
      {"test CA text", PemTrust{ca.certificate_pem()}, 1},
      {"built-in roots", PemTrust{builtin}, -1},
  };
  for (const Case& c : cases) {
    auto context = make_tls_client_context(c.trust);
    ASSERT_TRUE(context) << c.name << ": " << context.error().message;
    SSL_CTX* native = (*context)->native_handle();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION) << c.name;
    EXPECT_EQ(SSL_CTX_get_verify_mode(native) & SSL_VERIFY_PEER, SSL_VERIFY_PEER) << c.name;
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(native), SSL_SESS_CACHE_OFF) << c.name;
    EXPECT_NE(SSL_CTX_get_options(native) & SSL_OP_NO_TICKET, 0u) << c.name;
    if (c.anchors >= 0) {
      EXPECT_EQ(anchors(**context), c.anchors) << c.name;
    }
  }
  // Mozilla's list, some 150 roots.
  EXPECT_GT(builtin.size(), 100000u);
  auto with_builtin = make_tls_client_context(PemTrust{builtin});
  ASSERT_TRUE(with_builtin);
  EXPECT_GT(anchors(**with_builtin), 100);
}

TEST(TlsClient, UnusableAnchorsAreRefused) {
  test::TestCa ca;
  test::TempDir dir;
  const std::string pem = ca.certificate_pem();
  const std::string broken =
      pem + "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  for (const std::string& text : {std::string(), std::string("no certificate here\n"), broken}) {
    auto context = make_tls_client_context(PemTrust{text});
    ASSERT_FALSE(context) << text;
    EXPECT_EQ(context.error().message, "the trust anchors hold no readable certificate");
  }
  auto missing = make_tls_client_context(CaFileTrust{(dir.path() / "none.pem").string()});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().message.empty());
}

TEST(TlsClient, OneSharedContextPerAnchorText) {
  test::TestCa first_ca;
  test::TestCa second_ca;
  const std::string first = first_ca.certificate_pem();
  const std::string second = second_ca.certificate_pem();
  auto a = shared_tls_client_context(first);
  auto again = shared_tls_client_context(std::string(first));
  ASSERT_TRUE(a && again);
  EXPECT_EQ(*a, *again);
  auto b = shared_tls_client_context(second);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(shared_tls_client_context("no certificate here\n"));
  // A failure leaves the last good context in place.
  auto b_again = shared_tls_client_context(second);
  ASSERT_TRUE(b_again);
  EXPECT_EQ(*b, *b_again);
}

}  // namespace
}  // namespace varnhold
