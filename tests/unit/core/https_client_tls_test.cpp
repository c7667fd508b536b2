// The HTTPS client trusts the system's store or only a given CA file, and
// refuses any other certificate before a request goes out.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/https_client.hpp"
#include "unit/core/https_client_fixture.hpp"

namespace varnhold {
namespace {
using test::RecordedRequest;

TEST_F(HttpsClientTest, UntrustedCertificateIsRefused) {
  test::TestCa other;
  server_.on("GET", "/", [](const RecordedRequest&) { return answer(200); });
  for (const auto& ca_file :
       {std::optional<std::filesystem::path>{}, std::optional{other.certificate_file()}}) {
    HttpsClientOptions options;
    options.ca_file = ca_file;
    auto created = HttpsClient::create(options);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    auto response = send(**created, get("/"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, HttpsErrc::transport);
    EXPECT_NE(response.error().message.find("certificate"), std::string::npos)
        << response.error().message;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST(HttpsClientCreate, MissingCaFileIsAnError) {
  HttpsClientOptions options;
  options.ca_file = "/nonexistent/ca.pem";
  auto client = HttpsClient::create(options);
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().message.find("/nonexistent/ca.pem"), std::string::npos);
}

}  // namespace
}  // namespace varnhold
