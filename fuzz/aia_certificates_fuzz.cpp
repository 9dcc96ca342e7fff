// Certificate-chain recovery as a server and the hosts its certificates link to can drive it: the
// certificate the server served, then each body fetched through the "CA Issuers" links, walked and
// verified against a trust store. The input holds, separated by "#cert#": the trusted root
// (DER, may be empty), the served certificate (DER), then the fetched bodies in order (DER or PEM).
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/kestrin_fuzz_support.h"
#include "services/aia_openssl.h"

namespace {

struct Fetches {
  std::vector<std::string_view> bodies;
  std::size_t next = 0;
};

// Hands out the next body the way the real fetcher does once the transfer is done.
bool FetchNext(const char* url, std::uint8_t** der_out, std::size_t* len_out, void* user) {
  auto* fetches = static_cast<Fetches*>(user);
  fuzz::Check(url != nullptr && (std::strncmp(url, "http://", 7) == 0 || std::strncmp(url, "https://", 8) == 0));
  if (fetches->next >= fetches->bodies.size()) return false;
  const std::string_view body = fetches->bodies[fetches->next++];
  if (body.empty()) return false;
  auto* copy = static_cast<std::uint8_t*>(std::malloc(body.size()));
  if (!copy) return false;
  std::memcpy(copy, body.data(), body.size());
  return kestrin_aia_issuer_from_body(copy, body.size(), der_out, len_out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KestrinLog* log = fuzz::QuietLibraryLog();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t at = input.find("#cert#", start);
    fields.push_back(input.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 6;
  }
  if (fields.size() < 2 || fields[1].empty()) return 0;

  X509_STORE* store = X509_STORE_new();
  if (!store) return 0;
  if (X509* root = kestrin_aia_der_to_x509(reinterpret_cast<const std::uint8_t*>(fields[0].data()), fields[0].size())) {
    X509_STORE_add_cert(store, root);
    X509_free(root);
  }
  Fetches fetches;
  fetches.bodies.assign(fields.begin() + 2, fields.end());
  // The served certificate in a buffer of its own size, so reads past it are seen.
  std::vector<std::uint8_t> leaf(fields[1].begin(), fields[1].end());
  char* bundle = nullptr;
  std::size_t bundle_len = 0;
  const KestrinErrorCode err = kestrin_aia_recover_chain_with_store(leaf.data(), leaf.size(), FetchNext, &fetches,
                                                                    nullptr, 0, &bundle, &bundle_len, log, store);
  fuzz::Check(err == KESTRIN_ERR_SUCCESS || bundle == nullptr);
  if (bundle) fuzz::Check(std::strlen(bundle) == bundle_len);
  std::free(bundle);
  X509_STORE_free(store);
  return 0;
}
