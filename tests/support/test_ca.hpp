#pragma once
// A certification authority made at test time, for TLS servers that stand in
// for the outside services. Each TestCa has its own fresh EC P-256 key; its
// certificate is also written to a PEM file that HTTPS clients can trust.
// Failures of OpenSSL throw std::runtime_error (tests only).

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace varnhold::test {

// A certificate and its private key, both PEM.
struct CertifiedKey {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCa {
 public:
  TestCa();

  // The CA certificate (basicConstraints CA:TRUE), PEM.
  const std::string& certificate_pem() const { return ca_.certificate_pem; }
  // A file holding certificate_pem(), alive as long as this object.
  const std::filesystem::path& certificate_file() const { return certificate_file_; }

  // A server certificate signed by this CA whose subjectAltName lists the
  // DNS names and IP address literals given.
  CertifiedKey issue(const std::vector<std::string>& dns_names,
                     const std::vector<std::string>& ip_addresses) const;

 private:
  CertifiedKey ca_;
  TempDir dir_;
  std::filesystem::path certificate_file_;
};

// Names every fake server answers for unless told otherwise.
inline const std::vector<std::string> default_test_dns_names{"localhost", "sessionserver.test"};
inline const std::vector<std::string> default_test_ip_addresses{"127.0.0.1"};

}  // namespace varnhold::test
