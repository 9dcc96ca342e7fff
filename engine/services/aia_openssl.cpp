/*
 * Repairs an incomplete server certificate chain with OpenSSL and libcurl. Recovery first checks
 * whether the leaf verifies on its own. If it does not, each hop reads the CA Issuers URI of the
 * current certificate, fetches that issuer through the caller's fetcher, adds it to a growing list
 * of untrusted certificates and verifies again, then moves on to the fetched certificate. Once a
 * path verifies, the intermediates of the verified chain come back as a PEM bundle. DER buffers
 * and returned text are malloc'd; OpenSSL objects are freed by the function that makes them, and a
 * store passed in stays with the caller.
 */
#include "services/aia_openssl.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Per recovery at most four issuer fetches; per fetch at most 64 KiB of body and three HTTP
// redirects.
const size_t kMaxHops = 4;
const size_t kMaxIssuerBody = 65536;
const long kMaxIssuerRedirects = 3;

// Filled by the curl write callback: data grows by realloc with each chunk, len counts the bytes
// kept, and overflow marks a body over kMaxIssuerBody so the fetch is rejected afterwards.
struct FetchBody {
    uint8_t *data;
    size_t len;
    bool overflow;
};

// Returns a malloc'd copy of len bytes, or null when malloc returns null.
uint8_t *CopyBytes(const uint8_t *src, size_t len) {
    auto *copy = static_cast<uint8_t *>(malloc(len));
    if (copy) memcpy(copy, src, len);
    return copy;
}

// The copy lets callers release the encoding with free() instead of OPENSSL_free; the OpenSSL
// buffer is released here on both paths. On false the outputs are left untouched.
bool X509ToDer(X509 *cert, uint8_t **der_out, size_t *len_out) {
    unsigned char *der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) return false;
    uint8_t *copy = CopyBytes(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    if (!copy) return false;
    *der_out = copy;
    *len_out = static_cast<size_t>(len);
    return true;
}

// A heap copy of the memory BIO's content, NUL-terminated.
char *BioToText(BIO *bio, size_t *len_out) {
    char *data = nullptr;
    // data points into the BIO's own buffer, which the caller's BIO_free releases, hence the copy.
    // Example: 1200 bytes of PEM give a 1201-byte buffer with text[1200] set to NUL, and len_out
    // gets 1200.
    long len = BIO_get_mem_data(bio, &data);
    if (len < 0) return nullptr;
    auto *text = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (!text) return nullptr;
    if (len > 0) memcpy(text, data, static_cast<size_t>(len));
    text[len] = '\0';
    if (len_out) *len_out = static_cast<size_t>(len);
    return text;
}

bool IsHttpUrl(const char *url) { return strncmp(url, "http://", 7) == 0 || strncmp(url, "https://", 8) == 0; }

// Adds every certificate of the list that parses; the number added.
size_t AddTrusted(X509_STORE *store, const KestrinAiaDer *list, size_t count) {
    size_t added = 0;
    for (size_t i = 0; i < count; i++) {
        X509 *cert = kestrin_aia_der_to_x509(list[i].der, list[i].len);
        if (!cert) continue;
        // The count matters to kestrin_aia_verify_chain: when none of the extra certificates is
        // added, verification fails instead of falling back to the default paths. The local
        // reference is freed whether or not the add succeeded.
        if (X509_STORE_add_cert(store, cert) == 1) added++;
        X509_free(cert);
    }
    return added;
}

// Grows the list by one slot and stores der in it; der belongs to the list only when true comes
// back, so on false the caller still frees it, and the old list stays valid.
bool AppendToList(KestrinAiaDer **list, size_t *count, uint8_t *der, size_t len) {
    auto *grown = static_cast<KestrinAiaDer *>(realloc(*list, (*count + 1) * sizeof(KestrinAiaDer)));
    if (!grown) return false;
    grown[*count] = {der, len};
    *list = grown;
    (*count)++;
    return true;
}


}  // namespace

// Lengths above LONG_MAX are refused because d2i_X509 takes a long. Only one certificate is
// parsed, and where p ends up afterwards is not checked.
X509 *kestrin_aia_der_to_x509(const uint8_t *der, size_t len) {
    if (!der || len == 0 || len > static_cast<size_t>(LONG_MAX)) return nullptr;
    const unsigned char *p = der;
    X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(len));
    return cert;
}

// The INT_MAX cap matches the int length of BIO_new_mem_buf. Only the first PEM certificate in the
// text is read; the result goes through X509ToDer, so it is malloc'd.
bool kestrin_aia_pem_to_der(const char *text, size_t len, uint8_t **der_out, size_t *len_out) {
    if (!text || len == 0 || len > static_cast<size_t>(INT_MAX) || !der_out || !len_out) return false;
    BIO *bio = BIO_new_mem_buf(text, static_cast<int>(len));
    if (!bio) return false;
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return false;
    bool ok = X509ToDer(cert, der_out, len_out);
    X509_free(cert);
    return ok;
}

// pem_out is written only on success; len_out may be null because BioToText checks it.
bool kestrin_aia_der_to_pem(const uint8_t *der, size_t len, char **pem_out, size_t *len_out) {
    if (!pem_out) return false;
    X509 *cert = kestrin_aia_der_to_x509(der, len);
    if (!cert) return false;
    BIO *bio = BIO_new(BIO_s_mem());
    bool ok = bio && PEM_write_bio_X509(bio, cert) == 1;
    char *pem = ok ? BioToText(bio, len_out) : nullptr;
    BIO_free(bio);
    X509_free(cert);
    if (!pem) return false;
    *pem_out = pem;
    return true;
}

// X509_NAME_oneline writes into the 256-byte buffers, so a longer name comes back shortened. The
// size: sizeof counts the literal's NUL, so a 20-character subject and a 30-character issuer give
// 20 + 30 + 14 = 64 bytes, exactly the formatted text plus its terminator.
char *kestrin_aia_describe(const uint8_t *der, size_t len) {
    X509 *cert = kestrin_aia_der_to_x509(der, len);
    if (!cert) return nullptr;
    char subject[256];
    char issuer[256];
    bool ok = X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject)) &&
              X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof(issuer));
    X509_free(cert);
    if (!ok) return nullptr;
    size_t size = strlen(subject) + strlen(issuer) + sizeof(" (issued by )");
    auto *text = static_cast<char *>(malloc(size));
    if (text) snprintf(text, size, "%s (issued by %s)", subject, issuer);
    return text;
}

// The extension is decoded into its own structure, so the certificate is freed right after. The
// loop stops at the first CA Issuers entry that is a URI; if malloc fails, url stays null and the
// caller sees no issuer.
char *kestrin_aia_issuer_url(const uint8_t *der, size_t len) {
    X509 *cert = kestrin_aia_der_to_x509(der, len);
    if (!cert) return nullptr;
    auto *aia = static_cast<AUTHORITY_INFO_ACCESS *>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
    X509_free(cert);
    if (!aia) return nullptr;
    char *url = nullptr;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia) && !url; i++) {
        ACCESS_DESCRIPTION *ad = sk_ACCESS_DESCRIPTION_value(aia, i);
        if (OBJ_obj2nid(ad->method) != NID_ad_ca_issuers || ad->location->type != GEN_URI) continue;
        const ASN1_IA5STRING *uri = ad->location->d.uniformResourceIdentifier;
        int uri_len = ASN1_STRING_length(uri);
        const unsigned char *data = ASN1_STRING_get0_data(uri);
        // A NUL inside the name would make the text we fetch differ from the one that was signed.
        if (uri_len <= 0 || !data || memchr(data, 0, static_cast<size_t>(uri_len))) continue;
        url = static_cast<char *>(malloc(static_cast<size_t>(uri_len) + 1));
        if (!url) break;
        memcpy(url, data, static_cast<size_t>(uri_len));
        url[uri_len] = '\0';
    }
    AUTHORITY_INFO_ACCESS_free(aia);
    return url;
}

// A null list is a no-op whatever the count.
void kestrin_aia_free_list(KestrinAiaDer *list, size_t count) {
    if (!list) return;
    for (size_t i = 0; i < count; i++) free(list[i].der);
    free(list);
}

bool kestrin_aia_verify_chain(const uint8_t *leaf, size_t leaf_len, const KestrinAiaDer *fetched, size_t fetched_count,
                              const KestrinAiaDer *extra_trusted, size_t extra_count, KestrinLog *log,
                              char **bundle_out, size_t *bundle_len_out, X509_STORE *store) {
    // Cleared first so every false return leaves no bundle behind.
    if (bundle_out) *bundle_out = nullptr;
    if (bundle_len_out) *bundle_len_out = 0;
    X509 *leaf_cert = kestrin_aia_der_to_x509(leaf, leaf_len);
    if (!leaf_cert) return false;

    // With a caller's store it is used as is and never freed here; own_store then stays null, so
    // the X509_STORE_free at the end does nothing. Otherwise a private store is built from
    // extra_trusted when given, or from OpenSSL's default paths.
    X509_STORE *own_store = nullptr;
    if (!store) {
        own_store = X509_STORE_new();
        if (!own_store) {
            X509_free(leaf_cert);
            return false;
        }
        if (extra_trusted && extra_count > 0) {
            if (AddTrusted(own_store, extra_trusted, extra_count) == 0) {
                X509_STORE_free(own_store);
                X509_free(leaf_cert);
                return false;
            }
        } else if (X509_STORE_set_default_paths(own_store) != 1) {
            KESTRIN_LOGW(log, "aia: could not load the system trust store");
            X509_STORE_free(own_store);
            X509_free(leaf_cert);
            return false;
        }
        store = own_store;
    }

    // untrusted owns the fetched certificates it holds; a push that fails frees its certificate at
    // once. If the stack or context cannot be allocated, ok stays false and the cleanup below
    // takes null for each.
    bool ok = false;
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    if (untrusted && ctx) {
        // A fetched body that does not parse cannot help the path; it is left out.
        for (size_t i = 0; i < fetched_count; i++) {
            X509 *cert = kestrin_aia_der_to_x509(fetched[i].der, fetched[i].len);
            if (cert && !sk_X509_push(untrusted, cert)) X509_free(cert);
        }
        if (X509_STORE_CTX_init(ctx, store, leaf_cert, untrusted) == 1) {
            if (X509_verify_cert(ctx) == 1) {
                ok = true;
            } else {
                int err = X509_STORE_CTX_get_error(ctx);
                // Logged at info level: during recovery an incomplete path is the usual result
                // until the last hop.
                KESTRIN_LOGI(log, "aia: path incomplete (x509 err %d): %s", err, X509_verify_cert_error_string(err));
            }
        }
    }

    // Chain index 0 is the leaf and the last entry is the trust anchor, so indices 1 to chain_len
    // - 2 are written. A chain of four (leaf, two intermediates, root) writes indices 1 and 2; a
    // chain of two writes nothing and gives an empty bundle of length 0, which still counts as
    // success.
    if (ok && bundle_out) {
        // The intermediates only: the server has the leaf and the trust store has the root.
        STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
        BIO *bio = BIO_new(BIO_s_mem());
        int chain_len = chain ? sk_X509_num(chain) : 0;
        bool written = bio != nullptr;
        for (int i = 1; written && i + 1 < chain_len; i++) {
            written = PEM_write_bio_X509(bio, sk_X509_value(chain, i)) == 1;
        }
        char *bundle = written ? BioToText(bio, bundle_len_out) : nullptr;
        BIO_free(bio);
        if (bundle) {
            *bundle_out = bundle;
        } else {
            ok = false;
        }
    }

    // The context refers to the store and the untrusted stack, so it is freed before them.
    X509_STORE_CTX_free(ctx);
    sk_X509_pop_free(untrusted, X509_free);
    X509_STORE_free(own_store);
    X509_free(leaf_cert);
    return ok;
}

// Passes a null store, so a private store is always built.
bool kestrin_aia_verify_chain_simple(const uint8_t *leaf, size_t leaf_len, const KestrinAiaDer *fetched,
                                     size_t fetched_count, const KestrinAiaDer *extra_trusted, size_t extra_count,
                                     KestrinLog *log) {
    return kestrin_aia_verify_chain(leaf, leaf_len, fetched, fetched_count, extra_trusted, extra_count, log, nullptr,
                                    nullptr, nullptr);
}

bool kestrin_aia_verify_chain_bundle(const uint8_t *leaf, size_t leaf_len, const KestrinAiaDer *fetched,
                                     size_t fetched_count, const KestrinAiaDer *extra_trusted, size_t extra_count,
                                     KestrinLog *log, char **bundle_out, size_t *bundle_len_out) {
    return kestrin_aia_verify_chain(leaf, leaf_len, fetched, fetched_count, extra_trusted, extra_count, log,
                                    bundle_out, bundle_len_out, nullptr);
}

KestrinErrorCode kestrin_aia_recover_chain_with_store(const uint8_t *leaf, size_t leaf_len, KestrinAiaFetcher fetcher,
                                                      void *fetcher_user, const KestrinAiaDer *extra_trusted,
                                                      size_t extra_count, char **bundle_out, size_t *bundle_len_out,
                                                      KestrinLog *log, X509_STORE *store) {
    // Checked before any output is written; bundle_len_out may be null.
    if (!leaf || leaf_len == 0 || !fetcher || !bundle_out) return KESTRIN_ERR_INVALID_DATA;
    *bundle_out = nullptr;
    if (bundle_len_out) *bundle_len_out = 0;

    char *leaf_desc = kestrin_aia_describe(leaf, leaf_len);
    KESTRIN_LOGI(log, "aia: walking from %s", leaf_desc ? leaf_desc : "(unreadable certificate)");
    free(leaf_desc);

    // A leaf that already verifies returns success with bundle_out still null, meaning nothing
    // needs adding.
    if (kestrin_aia_verify_chain(leaf, leaf_len, nullptr, 0, extra_trusted, extra_count, log, nullptr, nullptr,
                                 store)) {
        KESTRIN_LOGI(log, "aia: chain already complete, nothing to recover");
        return KESTRIN_ERR_SUCCESS;
    }

    KestrinAiaDer *fetched = nullptr;
    size_t fetched_count = 0;
    // current points at the fetched DER buffer itself, not at a list slot, so a realloc of the
    // list does not move it.
    const uint8_t *current = leaf;
    size_t current_len = leaf_len;
    // The walk stops on a certificate without an issuer URI, a non-http URI, a failed fetch, or
    // after four fetches without a complete path.
    for (size_t hop = 1; hop <= kMaxHops; hop++) {
        char *url = kestrin_aia_issuer_url(current, current_len);
        if (!url) {
            KESTRIN_LOGW(log, "aia: certificate names no issuer to fetch, cannot continue");
            break;
        }
        if (!IsHttpUrl(url)) {
            KESTRIN_LOGW(log, "aia: refusing non-http issuer URL");
            free(url);
            break;
        }
        KESTRIN_LOGI(log, "aia: fetching issuer %zu from %s", hop, url);
        uint8_t *der = nullptr;
        size_t der_len = 0;
        bool got = fetcher(url, &der, &der_len, fetcher_user);
        free(url);
        if (!got || !der || der_len == 0) {
            KESTRIN_LOGW(log, "aia: issuer fetch failed");
            // The fetcher may hand back a buffer along with a failure, so it is freed here.
            free(der);
            break;
        }
        if (!AppendToList(&fetched, &fetched_count, der, der_len)) {
            free(der);
            kestrin_aia_free_list(fetched, fetched_count);
            return KESTRIN_ERR_MEMORY;
        }
        char *desc = kestrin_aia_describe(der, der_len);
        KESTRIN_LOGI(log, "aia:   hop %zu -> %s", hop, desc ? desc : "(unreadable certificate)");
        free(desc);
        current = der;
        current_len = der_len;

        // Verification runs once to test the path and again to write the bundle; if the second
        // call fails after the first succeeded, the code returns KESTRIN_ERR_MEMORY.
        if (kestrin_aia_verify_chain(leaf, leaf_len, fetched, fetched_count, extra_trusted, extra_count, log, nullptr,
                                     nullptr, store)) {
            size_t bundle_len = 0;
            bool bundled = kestrin_aia_verify_chain(leaf, leaf_len, fetched, fetched_count, extra_trusted,
                                                    extra_count, log, bundle_out, &bundle_len, store);
            kestrin_aia_free_list(fetched, fetched_count);
            if (!bundled) return KESTRIN_ERR_MEMORY;
            if (bundle_len_out) *bundle_len_out = bundle_len;
            KESTRIN_LOGI(log, "aia: path complete after %zu hop(s), %zu byte bundle", hop, bundle_len);
            return KESTRIN_ERR_SUCCESS;
        }
    }

    // Reached with between zero and four fetched certificates, all freed here.
    KESTRIN_LOGW(log, "aia: could not complete the chain after %zu fetch(es)", fetched_count);
    kestrin_aia_free_list(fetched, fetched_count);
    return KESTRIN_ERR_INVALID_DATA;
}

KestrinErrorCode kestrin_aia_recover_chain(const uint8_t *leaf, size_t leaf_len, KestrinAiaFetcher fetcher,
                                           void *fetcher_user, const KestrinAiaDer *extra_trusted, size_t extra_count,
                                           char **bundle_out, size_t *bundle_len_out, KestrinLog *log) {
    return kestrin_aia_recover_chain_with_store(leaf, leaf_len, fetcher, fetcher_user, extra_trusted, extra_count,
                                                bundle_out, bundle_len_out, log, nullptr);
}

// Caller paths win; otherwise the handle's CAINFO and CAPATH values are used. An empty string
// counts as unset, and with neither set no store is returned.
X509_STORE *kestrin_aia_connection_store(CURL *curl, const char *ca_file, const char *ca_path) {
    if (!curl) return nullptr;
    // What the handle falls back to when nothing was set: libcurl's built-in locations.
    char *default_file = nullptr;
    char *default_path = nullptr;
    if (!ca_file && curl_easy_getinfo(curl, CURLINFO_CAINFO, &default_file) == CURLE_OK) ca_file = default_file;
    if (!ca_path && curl_easy_getinfo(curl, CURLINFO_CAPATH, &default_path) == CURLE_OK) ca_path = default_path;
    if ((!ca_file || !*ca_file) && (!ca_path || !*ca_path)) return nullptr;
    // libcurl here runs on OpenSSL, whose trust comes from the CA file and path; the Windows ROOT
    // store that a Schannel build reads has no counterpart.
    X509_STORE *store = X509_STORE_new();
    if (!store) return nullptr;
    // Empty strings become null so X509_STORE_load_locations skips them.
    const char *file = ca_file && *ca_file ? ca_file : nullptr;
    const char *path = ca_path && *ca_path ? ca_path : nullptr;
    if (X509_STORE_load_locations(store, file, path) != 1) {
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

KestrinErrorCode kestrin_aia_recover_chain_for_connection(const uint8_t *leaf, size_t leaf_len, char **bundle_out,
                                                          size_t *bundle_len_out, KestrinLog *log,
                                                          KestrinCurlGuard *guard) {
    // Without a guard or a loadable store the call fails before any fetch. Recovery then trusts
    // only this store, with no extra certificates, and fetches through kestrin_aia_fetch_issuer
    // with the guard as user data.
    X509_STORE *store = guard ? kestrin_aia_connection_store(guard->curl, guard->ca_file, guard->ca_path) : nullptr;
    if (!store) {
        KESTRIN_LOGW(log, "aia: could not load the connection trust store");
        return KESTRIN_ERR_INVALID_DATA;
    }
    KestrinErrorCode err = kestrin_aia_recover_chain_with_store(leaf, leaf_len, kestrin_aia_fetch_issuer, guard,
                                                                nullptr, 0, bundle_out, bundle_len_out, log, store);
    X509_STORE_free(store);
    return err;
}

// Returning anything but n makes libcurl end the transfer with a write error, so an oversized body
// and a failed realloc both stop the download. Example: with 60000 bytes kept, an 8192-byte chunk
// makes 68192 > 65536, so overflow is set.
size_t kestrin_aia_fetch_write_cb(char *data, size_t size, size_t nmemb, void *user) {
    auto *body = static_cast<FetchBody *>(user);
    size_t n = size * nmemb;
    if (n == 0) return 0;
    // An issuer certificate is a few kilobytes; a larger body is not one and is not kept.
    if (body->len + n > kMaxIssuerBody) {
        body->overflow = true;
        return 0;
    }
    auto *grown = static_cast<uint8_t *>(realloc(body->data, body->len + n));
    if (!grown) return 0;
    memcpy(grown + body->len, data, n);
    body->data = grown;
    body->len += n;
    return n;
}

bool kestrin_aia_fetch_issuer(const char *url, uint8_t **der_out, size_t *len_out, void *user) {
    auto *guard = static_cast<KestrinCurlGuard *>(user);
    if (!url || !der_out || !len_out) return false;
    // The guard is checked before and after the transfer, so an abort requested during the fetch
    // also discards the body.
    if (kestrin_curl_guard_should_abort(guard)) return false;
    CURL *curl = curl_easy_init();
    if (!curl) return false;
    FetchBody body = {nullptr, 0, false};
    // FAILONERROR turns an HTTP error status into a failed perform, so an error page is never
    // taken as a certificate.
    bool ok = kestrin_curl_guard_apply(curl, guard) && curl_easy_setopt(curl, CURLOPT_URL, url) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxIssuerRedirects) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, kestrin_aia_fetch_write_cb) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body) == CURLE_OK;
    ok = ok && curl_easy_perform(curl) == CURLE_OK;
    curl_easy_cleanup(curl);
    ok = ok && !kestrin_curl_guard_should_abort(guard) && !body.overflow && body.len > 0;
    if (!ok) {
        free(body.data);
        return false;
    }
    // Ownership of body.data passes on; kestrin_aia_issuer_from_body either returns it or frees
    // it.
    return kestrin_aia_issuer_from_body(body.data, body.len, der_out, len_out);
}

bool kestrin_aia_issuer_from_body(uint8_t *body, size_t len, uint8_t **der_out, size_t *len_out) {
    // Only the first byte is checked here; a body that starts like DER but does not parse is
    // dropped later by verification.
    if (body && len > 0 && body[0] == 0x30) {
        // An ASN.1 SEQUENCE: the certificate in DER, as RFC 5280 asks servers to send it.
        *der_out = body;
        *len_out = len;
        return true;
    }
    // On this path the body is converted and then freed.
    bool ok = body && len > 0 && kestrin_aia_pem_to_der(reinterpret_cast<const char *>(body), len, der_out, len_out);
    free(body);
    return ok;
}

bool kestrin_aia_read_served_certificate(const char *host, uint8_t **der_out, size_t *len_out, KestrinLog *log,
                                         KestrinCurlGuard *guard) {
    if (!host || !der_out || !len_out) return false;
    CURL *curl = curl_easy_init();
    if (!curl) return false;
    size_t url_size = strlen(host) + sizeof("https:///");
    auto *url = static_cast<char *>(malloc(url_size));
    if (!url) {
        curl_easy_cleanup(curl);
        return false;
    }
    snprintf(url, url_size, "https://%s/", host);

    CURLcode res = CURLE_OK;
    bool ok = false;
    // CONNECT_ONLY ends the transfer once the connection and TLS handshake are done, and CERTINFO
    // records the peer's certificates as text lines.
    if (curl_easy_setopt(curl, CURLOPT_URL, url) != CURLE_OK || curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L) != CURLE_OK || !kestrin_curl_guard_apply(curl, guard)) {
        free(url);
        curl_easy_cleanup(curl);
        return false;
    }
    free(url);
    // Only the served certificate is wanted here, exactly because it does not verify.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    res = curl_easy_perform(curl);

    if (res == CURLE_OK && !kestrin_curl_guard_should_abort(guard)) {
        struct curl_certinfo *info = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) == CURLE_OK && info && info->num_of_certs > 0) {
            // certinfo[0] describes the first certificate the peer sent; its "Cert:" line carries
            // the PEM text, and only the first such line is used.
            for (curl_slist *line = info->certinfo[0]; line; line = line->next) {
                if (strncmp(line->data, "Cert:", 5) != 0) continue;
                const char *pem = line->data + 5;
                ok = kestrin_aia_pem_to_der(pem, strlen(pem), der_out, len_out);
                break;
            }
        }
    }
    curl_easy_cleanup(curl);
    if (!ok) {
        // res stays CURLE_OK when the failure came from an abort or from parsing, so the message
        // reflects curl's status only.
        KESTRIN_LOGW(log, "aia: could not read the certificate served by %s: %s", host, curl_easy_strerror(res));
    }
    return ok;
}
