// A certificate authority made at run time for tests, so TLS verification runs for real: a CA, a
// leaf for "localhost", 127.0.0.1 and ::1, and a leaf for a name no test dials ("wrong.example"),
// all with P-256 keys, written as PEM files into a folder of their own (removed again by the
// destructor). A test process has one, testCa(), trusted through SSL_CERT_FILE from its first use
// on (before any TLS context that must trust it is made); a child process gets caFile() in its
// environment instead.
#pragma once

#include <filesystem>
#include <string>

namespace velnor::test {

class TestCa {
 public:
  // Makes the CA and both leaves in a fresh temporary folder. Aborts the test program on failure.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path caFile() const { return folder_ / "ca.pem"; }
  std::filesystem::path leafCert() const { return folder_ / "localhost.pem"; }  // leaf, then the CA
  std::filesystem::path leafKey() const { return folder_ / "localhost.key"; }
  std::filesystem::path wrongCert() const { return folder_ / "wrong.pem"; }
  std::filesystem::path wrongKey() const { return folder_ / "wrong.key"; }

  // Sets SSL_CERT_FILE to caFile() for this process.
  void trustInThisProcess() const;

  // A registry file (for `reg import`) that adds the CA to the Windows machine's trusted roots,
  // or with `remove`, takes it out again: the key Windows keeps a root under, named by its SHA-1
  // thumbprint, with the certificate as the store's serialized property.
  std::string rootStoreRegFile(bool remove) const;

 private:
  std::filesystem::path folder_;
  std::string caDer_;
};

// The test process's CA: made on first use and trusted in this process at once; its folder is
// removed when the process ends.
const TestCa& testCa();

}  // namespace velnor::test
