/*
 * Builds OpenSSL client contexts for a chosen kind of trust and keeps one for reuse. A new context
 * first gets its protocol floor, peer verification and session settings, then a visitor loads the
 * anchors. Standard exceptions thrown on the way and errors returned by the visitor both leave as
 * an error result. The shared variant puts a cache of one entry, keyed by the PEM text, in front
 * of this.
 */
#include "core/tls_client.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <mutex>

namespace varnhold {

namespace ssl = boost::asio::ssl;

namespace {

using RootStore = std::shared_ptr<X509_STORE>;

// Parses PEM trust anchors; none when the text holds no certificate or a
// broken one.
RootStore parse_roots(std::string_view pem) {
  RootStore store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!store || !bio || pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  // Empties this thread's OpenSSL error queue, so that the error examined after the loop comes
  // from this parse and not from an earlier call.
  ERR_clear_error();
  std::size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const bool added = X509_STORE_add_cert(store.get(), cert) == 1;
    // The store holds its own reference, so ours is released whether or not the certificate was
    // added.
    X509_free(cert);
    if (!added) return nullptr;
    ++count;
  }
  // The loop ends at the end of the text (no further start line) or at a broken block.
  const unsigned long last = ERR_peek_last_error();
  const bool at_end =
      ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  // Text without any certificate also ends with "no start line", so the count is needed too. Two
  // good blocks followed by a broken one give a count of 2 but a different error, and the whole
  // text is refused.
  if (count == 0 || !at_end) return nullptr;
  return store;
}

struct TrustLoader {
  ssl::context& context;

  Result<void> operator()(const SystemTrustStore&) const {
    context.set_default_verify_paths();
    return {};
  }
  Result<void> operator()(const CaFileTrust& trust) const {
    context.load_verify_file(trust.path);
    return {};
  }
  Result<void> operator()(const PemTrust& trust) const {
    RootStore roots = parse_roots(trust.pem);
    if (!roots) return fail("the trust anchors hold no readable certificate");
    // Takes its own reference; the store lives as long as the context.
    SSL_CTX_set1_cert_store(context.native_handle(), roots.get());
    return {};
  }
};

}  // namespace

Result<std::shared_ptr<ssl::context>> make_tls_client_context(const TlsTrust& trust) {
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    context->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    auto loaded = std::visit(TrustLoader{*context}, trust);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return context;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::shared_ptr<ssl::context>> shared_tls_client_context(std::string_view pem) {
  static std::mutex mutex;
  static std::string cached_pem;
  static std::shared_ptr<ssl::context> cached;
  // Held while the context is built, so callers that arrive together wait and then share one
  // instead of each parsing the list.
  std::lock_guard lock(mutex);
  if (cached && cached_pem == pem) return cached;
  auto context = make_tls_client_context(PemTrust{pem});
  if (!context) return context;
  cached_pem.assign(pem);
  // Replaces the only entry; connections still using the previous context keep it alive through
  // their own pointers. A failed build returns earlier and leaves the entry as it was.
  cached = *context;
  return context;
}

}  // namespace varnhold
