/*
 * Keeps a certificate authority for tests on disk and issues server certificates signed by it. The
 * authority is read from the folder of the CA file that the settings name, or made anew there
 * under a file lock, so that test processes running side by side share one. Issue() builds a key
 * and a signed certificate in memory and writes both to a temporary folder owned by the returned
 * ServerCertificate, whose destructor removes it.
 */
#include "tests/support/test_ca.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "qiro/settings.h"

namespace tovaki::testing {
namespace {

namespace fs = std::filesystem;

constexpr long kValiditySeconds = 10L * 365 * 24 * 3600;

[[noreturn]] void Throw(const std::string& what) { throw std::runtime_error("test CA: " + what); }

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Throw("cannot generate a key");
  return key;
}

// A "hash" value is computed from the public key of cert and a "keyid" value is taken from issuer,
// so both must be filled in that far before this call. X509_add_ext stores a copy, hence the free
// below.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) Throw("bad extension " + value);
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, valid from a day ago; self-signed when `issuer` is
// null. Extensions are added by the caller before Sign.
X509* NewCertificate(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the sign bit, so that 0xff becomes 0x7f and the serial stays a positive integer of at
  // most 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), kValiditySeconds);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tovaki tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // name points into cert itself, so a self-signed certificate gets its own subject, already
  // complete at this point, as issuer.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert, key);
  return cert;
}

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // data points into the buffer of the BIO, so the text is copied before the BIO is freed.
  std::string text(data, size);
  BIO_free(bio);
  return text;
}

std::string Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, size);
  BIO_free(bio);
  return text;
}

// Writes through a temporary file and a rename, so that a reader never sees half a file.
void WriteWhole(const fs::path& path, const std::string& content) {
  fs::path temporary = path;
  // Same folder, so the rename stays within one file system and replaces the target in one step;
  // the process number keeps two processes from writing to one temporary file.
  temporary += ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) Throw("cannot write " + temporary.string());
  }
  // Done before the rename, so the key never appears under its final name readable by others.
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(temporary, path);
}

X509* ReadCertificate(const fs::path& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* ReadKey(const fs::path& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

bool IsIpLiteral(const std::string& name) {
  return name.find_first_not_of("0123456789.") == std::string::npos ||
         name.find(':') != std::string::npos;
}

// Holds an exclusive lock on a file while it lives.
class FileLock {
 public:
  explicit FileLock(const fs::path& path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) Throw("cannot lock " + path.string());
  }
  ~FileLock() {
    flock(fd_, LOCK_UN);
    close(fd_);
  }

 private:
  int fd_;
};

}  // namespace

ServerCertificate::ServerCertificate(std::string folder, std::vector<std::string> names)
    : folder_(std::move(folder)), names_(std::move(names)) {}

ServerCertificate::ServerCertificate(ServerCertificate&& other) noexcept
    : folder_(std::move(other.folder_)), names_(std::move(other.names_)) {
  // An empty folder marks an object that owns nothing; without this the destructor of the
  // moved-from object could delete the folder in use.
  other.folder_.clear();
}

ServerCertificate::~ServerCertificate() {
  if (folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

TestCa::TestCa() : ca_file_(qiro::settings::CaBundle()) {
  if (ca_file_.empty()) Throw("the test settings name no CA file");
  const fs::path cert_path = ca_file_;
  const fs::path key_path = cert_path.parent_path() / "ca.key";
  std::error_code error;
  fs::create_directories(cert_path.parent_path(), error);
  if (error) Throw("cannot create " + cert_path.parent_path().string() + ": " + error.message());

  // Covers reading and writing: of two processes that start without an authority, the second waits
  // and then reads what the first wrote.
  FileLock lock(cert_path.parent_path() / "ca.lock");
  auto* cert = ReadCertificate(cert_path);
  auto* key = ReadKey(key_path);
  // The null tests come first, so the pair is compared only when both were read. The free
  // functions accept null.
  if (cert == nullptr || key == nullptr || X509_check_private_key(cert, key) != 1) {
    X509_free(cert);
    EVP_PKEY_free(key);
    key = NewKey();
    cert = NewCertificate(key, "tovaki test authority", nullptr);
    AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Issue() needs this identifier: its "keyid" extension copies it from the authority.
    AddExtension(cert, cert, NID_subject_key_identifier, "hash");
    if (X509_sign(cert, key, EVP_sha256()) == 0) Throw("cannot sign the authority");
    // The key first: a process that finds the certificate finds its key too.
    WriteWhole(key_path, Pem(key));
    WriteWhole(cert_path, Pem(cert));
  }
  ca_cert_ = cert;
  ca_key_ = key;
}

TestCa::~TestCa() {
  X509_free(static_cast<X509*>(ca_cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(ca_key_));
}

const TestCa& TestCa::Get() {
  static const TestCa* ca = new TestCa();  // never destroyed: servers may outlive static teardown
  return *ca;
}

ServerCertificate TestCa::Issue(const std::vector<std::string>& names) const {
  if (names.empty()) Throw("a certificate needs a name");
  auto* issuer = static_cast<X509*>(ca_cert_);
  EVP_PKEY* key = NewKey();
  X509* cert = NewCertificate(key, names.front(), issuer);
  std::string alternatives;
  for (const auto& name : names) {
    if (!alternatives.empty()) alternatives += ",";
    alternatives += (IsIpLiteral(name) ? "IP:" : "DNS:") + name;
  }
  AddExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(cert, issuer, NID_ext_key_usage, "serverAuth");
  AddExtension(cert, issuer, NID_subject_alt_name, alternatives);
  AddExtension(cert, issuer, NID_authority_key_identifier, "keyid");
  if (X509_sign(cert, static_cast<EVP_PKEY*>(ca_key_), EVP_sha256()) == 0) Throw("cannot sign");

  std::string pattern = (fs::temp_directory_path() / "tovaki_cert_XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) Throw("cannot create a certificate folder");
  // Owns the folder from here on, so it is also removed when a write below throws.
  ServerCertificate issued(pattern, names);
  WriteWhole(issued.cert_file(), Pem(cert));
  WriteWhole(issued.key_file(), Pem(key));
  X509_free(cert);
  EVP_PKEY_free(key);
  return issued;
}

std::vector<std::string> ServiceNames() {
  std::vector<std::string> names;
  for (std::string_view domain : qiro::settings::Domains()) {
    // A wildcard stands for one label: "*.a.test" covers "img.a.test" but not "a.test", so the
    // bare domain is added too.
    names.push_back("*." + std::string(domain));
    names.push_back(std::string(domain));
  }
  names.emplace_back(qiro::settings::GameHost());
  names.emplace_back("localhost");
  names.emplace_back("127.0.0.1");
  return names;
}

}  // namespace tovaki::testing
