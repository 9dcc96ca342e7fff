/*
 * Builds short-lived EC P-256 certificates with OpenSSL for loopback TLS tests. MakeCert makes a
 * key and fills an X.509 v3 certificate valid from an hour ago to a day ahead. It adds extensions
 * through AddExt, signs with the issuer's key or, lacking an issuer, its own, and keeps the result
 * as DER and PEM. TestServerPki makes a root CA and a leaf it signs, loads the leaf into a server
 * SSL_CTX, and writes the root's PEM to a temporary CA file that its destructor deletes.
 */
#include "test_pki.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "loopback.h"

namespace testsupport {

namespace {

// X509V3_set_ctx hands the extension parser the issuer and subject certificates; a failing
// ASSERT_NE returns from AddExt only, and the caller carries on.
void AddExt(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace

std::unique_ptr<TestCert> MakeCert(const std::string &name, const TestCert *issuer, bool ca, const std::string &aia) {
    // Serial numbers count up across all calls in the process, so certificates made by one test
    // program differ in serial.
    static long serial = 1;
    auto out = std::make_unique<TestCert>();
    out->key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    // Version value 2 denotes X.509 v3, the version that carries extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Back-dated by an hour so a client whose clock runs a little behind still finds the
    // certificate valid.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, out->key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(name.c_str()), -1, -1, 0);
    // Without an issuer the certificate names itself as issuer and is signed with its own key,
    // making it self-signed.
    X509 *issuer_cert = issuer ? issuer->cert : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
    AddExt(x, issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    AddExt(x, issuer_cert, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    // Only non-CA certificates get a subject alternative name, the test's loopback IP, which TLS
    // clients check the server address against.
    if (!ca) AddExt(x, issuer_cert, NID_subject_alt_name, "IP:" + TestLoopbackAddress());
    if (!aia.empty()) AddExt(x, issuer_cert, NID_info_access, "caIssuers;URI:" + aia);
    X509_sign(x, issuer ? issuer->key : out->key, EVP_sha256());
    out->cert = x;

    unsigned char *der = nullptr;
    int len = i2d_X509(x, &der);
    out->der.assign(der, der + len);
    OPENSSL_free(der);
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char *data = nullptr;
    long pem_len = BIO_get_mem_data(bio, &data);
    out->pem.assign(data, static_cast<size_t>(pem_len));
    BIO_free(bio);
    return out;
}

TestServerPki::TestServerPki(const std::string &root_name, const std::string &server_name) {
    // The servers write to clients that may have gone.
    signal(SIGPIPE, SIG_IGN);
    root_ = MakeCert(root_name, nullptr, true, "");
    leaf_ = MakeCert(server_name, root_.get(), false, "");
    tls_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls_, leaf_->cert);
    SSL_CTX_use_PrivateKey(tls_, leaf_->key);
    // mkstemp replaces the XXXXXX in place, so path then holds the created file's name, which
    // ca_file_ keeps for the destructor.
    char path[] = "/tmp/quillon_test_ca_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, root_->pem.data(), root_->pem.size()), static_cast<ssize_t>(root_->pem.size()));
    close(fd);
    ca_file_ = path;
}

TestServerPki::~TestServerPki() {
    SSL_CTX_free(tls_);
    unlink(ca_file_.c_str());
}

}  // namespace testsupport
