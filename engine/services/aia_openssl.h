// Certificate-chain recovery: a server that serves an incomplete chain is repaired by following
// the Authority Information Access "CA Issuers" links of its certificates (RFC 5280) to the
// missing issuers, checking the result against the connection's trust store, and handing the
// intermediates back as a PEM bundle.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/log.h"
#include "services/https_guard.h"

// One DER certificate (malloc'd when it belongs to a list).
struct KestrinAiaDer {
    uint8_t *der;
    size_t len;
};

// Fetches the certificate at url as DER (malloc'd); false on any failure.
typedef bool (*KestrinAiaFetcher)(const char *url, uint8_t **der_out, size_t *len_out, void *user);

// Connects to https://<host>/ without verification and returns the leaf certificate the server
// served, as DER (malloc'd). The host may carry a port ("name:port").
bool kestrin_aia_read_served_certificate(const char *host, uint8_t **der_out, size_t *len_out, KestrinLog *log,
                                         KestrinCurlGuard *guard);

// The fetcher of real recoveries; user is the KestrinCurlGuard (or null).
bool kestrin_aia_fetch_issuer(const char *url, uint8_t **der_out, size_t *len_out, void *user);
size_t kestrin_aia_fetch_write_cb(char *data, size_t size, size_t nmemb, void *user);
// The certificate of a fetched issuer body (malloc'd, taken over): DER as it stands, else the first
// PEM certificate in it converted to DER. False when it holds neither.
bool kestrin_aia_issuer_from_body(uint8_t *body, size_t len, uint8_t **der_out, size_t *len_out);

// Recovers against the trust store of the guard's connection: KESTRIN_ERR_SUCCESS with the bundle
// (malloc'd, null when the chain was complete already), KESTRIN_ERR_INVALID_DATA when no store or
// no complete chain, KESTRIN_ERR_MEMORY out of memory.
KestrinErrorCode kestrin_aia_recover_chain_for_connection(const uint8_t *leaf, size_t leaf_len, char **bundle_out,
                                                          size_t *bundle_len_out, KestrinLog *log,
                                                          KestrinCurlGuard *guard);
KestrinErrorCode kestrin_aia_recover_chain_with_store(const uint8_t *leaf, size_t leaf_len, KestrinAiaFetcher fetcher,
                                                      void *fetcher_user, const KestrinAiaDer *extra_trusted,
                                                      size_t extra_count, char **bundle_out, size_t *bundle_len_out,
                                                      KestrinLog *log, X509_STORE *store);
KestrinErrorCode kestrin_aia_recover_chain(const uint8_t *leaf, size_t leaf_len, KestrinAiaFetcher fetcher,
                                           void *fetcher_user, const KestrinAiaDer *extra_trusted, size_t extra_count,
                                           char **bundle_out, size_t *bundle_len_out, KestrinLog *log);

// Verifies the leaf with the fetched certificates as the untrusted chain, against the store, or
// without one against the extra trusted certificates or else OpenSSL's default paths. With a
// bundle requested, the verified chain's intermediates come back as PEM (malloc'd).
bool kestrin_aia_verify_chain(const uint8_t *leaf, size_t leaf_len, const KestrinAiaDer *fetched, size_t fetched_count,
                              const KestrinAiaDer *extra_trusted, size_t extra_count, KestrinLog *log,
                              char **bundle_out, size_t *bundle_len_out, X509_STORE *store);
bool kestrin_aia_verify_chain_simple(const uint8_t *leaf, size_t leaf_len, const KestrinAiaDer *fetched,
                                     size_t fetched_count, const KestrinAiaDer *extra_trusted, size_t extra_count,
                                     KestrinLog *log);
bool kestrin_aia_verify_chain_bundle(const uint8_t *leaf, size_t leaf_len, const KestrinAiaDer *fetched,
                                     size_t fetched_count, const KestrinAiaDer *extra_trusted, size_t extra_count,
                                     KestrinLog *log, char **bundle_out, size_t *bundle_len_out);

// The handle's trust settings as a store (X509_STORE_free); null when there are none or they
// cannot be loaded.
X509_STORE *kestrin_aia_connection_store(CURL *curl, const char *ca_file, const char *ca_path);

// The first CA Issuers URI of the certificate (malloc'd), or null.
char *kestrin_aia_issuer_url(const uint8_t *der, size_t len);
X509 *kestrin_aia_der_to_x509(const uint8_t *der, size_t len);
bool kestrin_aia_pem_to_der(const char *text, size_t len, uint8_t **der_out, size_t *len_out);
bool kestrin_aia_der_to_pem(const uint8_t *der, size_t len, char **pem_out, size_t *len_out);
// "<subject> (issued by <issuer>)" in OpenSSL's one-line form (malloc'd); null when unreadable.
char *kestrin_aia_describe(const uint8_t *der, size_t len);
// Frees every certificate of the list and the list itself.
void kestrin_aia_free_list(KestrinAiaDer *list, size_t count);
