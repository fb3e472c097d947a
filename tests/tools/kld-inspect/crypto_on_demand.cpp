// libcrypto, opened the first time a digest is taken (on_demand.h): loading
// and relocating it, with its start-up code, was about half a millisecond
// of every start, and most commands take no digest.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "tests/tools/kld-inspect/on_demand.h"

namespace {
void* libcrypto() {
  static void* const handle = kld::inspect::open_on_demand(KLD_LIBCRYPTO_SONAME);
  return handle;
}
}  // namespace

KLD_FORWARD_ON_DEMAND(libcrypto, OPENSSL_init_crypto, int,
                      (uint64_t a, const OPENSSL_INIT_SETTINGS* b), (a, b))
KLD_FORWARD_ON_DEMAND(libcrypto, EVP_MD_CTX_new, EVP_MD_CTX*, (), ())
KLD_FORWARD_ON_DEMAND(libcrypto, EVP_MD_CTX_free, void, (EVP_MD_CTX * a), (a))
KLD_FORWARD_ON_DEMAND(libcrypto, EVP_MD_CTX_copy_ex, int, (EVP_MD_CTX * a, const EVP_MD_CTX* b),
                      (a, b))
KLD_FORWARD_ON_DEMAND(libcrypto, EVP_DigestInit_ex, int,
                      (EVP_MD_CTX * a, const EVP_MD* b, ENGINE* c), (a, b, c))
KLD_FORWARD_ON_DEMAND(libcrypto, EVP_DigestInit_ex2, int,
                      (EVP_MD_CTX * a, const EVP_MD* b, const OSSL_PARAM* c), (a, b, c))
KLD_FORWARD_ON_DEMAND(libcrypto, EVP_DigestUpdate, int, (EVP_MD_CTX * a, const void* b, size_t c),
                      (a, b, c))
KLD_FORWARD_ON_DEMAND(libcrypto, EVP_DigestFinal_ex, int,
                      (EVP_MD_CTX * a, unsigned char* b, unsigned int* c), (a, b, c))
KLD_FORWARD_ON_DEMAND(libcrypto, EVP_sha1, const EVP_MD*, (), ())
KLD_FORWARD_ON_DEMAND(libcrypto, EVP_sha256, const EVP_MD*, (), ())
