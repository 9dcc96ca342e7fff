// Certificates made at test time for loopback TLS servers: a CA, or a server certificate for the
// test's own loopback address.
#pragma once

#include <openssl/evp.h>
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

}  // namespace testsupport
