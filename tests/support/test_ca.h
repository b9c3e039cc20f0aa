// The tests' own certificate authority and the server certificates it issues.
#pragma once

#include <string>
#include <vector>

namespace tovaki::testing {

// A server certificate and its private key as PEM files in a folder of their own, removed with
// the object.
class ServerCertificate {
 public:
  ServerCertificate(std::string folder, std::vector<std::string> names);
  ~ServerCertificate();
  ServerCertificate(ServerCertificate&& other) noexcept;
  ServerCertificate& operator=(ServerCertificate&&) = delete;
  ServerCertificate(const ServerCertificate&) = delete;
  ServerCertificate& operator=(const ServerCertificate&) = delete;

  std::string cert_file() const { return folder_ + "/cert.pem"; }
  std::string key_file() const { return folder_ + "/key.pem"; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::string folder_;
  std::vector<std::string> names_;
};

// The authority whose certificate the test set of service values trusts: it lives at
// qiro::settings::CaBundle() (<build>/test-ca/ca.pem) with its key in ca.key beside it. Test
// processes of one build run side by side, so the first one creates the pair under a file lock and
// the others load it; all of them then trust and issue under the same authority.
class TestCa {
 public:
  // The authority, loaded or created on first use. Thread-safe. Throws std::runtime_error when
  // the folder or the files cannot be written.
  static const TestCa& Get();

  // Issues a certificate for `names`: DNS names ("games.qiro.invalid", "*.qiro.invalid") and IP
  // literals ("127.0.0.1"); the first name is also the subject's common name. Thread-safe.
  ServerCertificate Issue(const std::vector<std::string>& names) const;

  // The authority's certificate file (the path the clients under test trust).
  const std::string& ca_file() const { return ca_file_; }

  ~TestCa();

 private:
  TestCa();
  std::string ca_file_;
  void* ca_key_ = nullptr;   // EVP_PKEY*
  void* ca_cert_ = nullptr;  // X509*
};

// The names a fake of the comic service answers for: every host under the three service domains,
// the domains themselves, the game host, "localhost" and 127.0.0.1.
std::vector<std::string> ServiceNames();

}  // namespace tovaki::testing
