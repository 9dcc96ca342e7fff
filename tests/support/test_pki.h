// Certificates made at test time for loopback TLS servers: a CA, or a server certificate for the
// test's own loopback address.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct TestCert {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    std::vector<uint8_t> der;
    std::string pem;

    ~TestCert() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// A CA or a server certificate; self-signed without an issuer. aia is the CA Issuers URI or "".
std::unique_ptr<TestCert> MakeCert(const std::string &name, const TestCert *issuer, bool ca, const std::string &aia);

// A root CA and a server certificate it signs, a TLS server context that serves them, and the root
// in a CA file for the clients under test. Made once per test program and shared by its tests.
class TestServerPki {
public:
    TestServerPki(const std::string &root_name, const std::string &server_name);
    ~TestServerPki();
    TestServerPki(const TestServerPki &) = delete;
    TestServerPki &operator=(const TestServerPki &) = delete;

    SSL_CTX *tls() const { return tls_; }
    const std::string &ca_file() const { return ca_file_; }

private:
    std::unique_ptr<TestCert> root_, leaf_;
    SSL_CTX *tls_ = nullptr;
    std::string ca_file_;
};

}  // namespace testsupport
