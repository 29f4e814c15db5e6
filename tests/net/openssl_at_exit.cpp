// The WebRTC engine's GStreamer threads (its DTLS among them) can still be inside libcrypto when a test
// program of the direct path leaves main; OpenSSL's clean-up at exit would free what they use under them.
// Asked for before anything else starts OpenSSL, so the clean-up is never registered.
#include <openssl/crypto.h>

namespace {
const int kOpensslWithoutExitCleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}  // namespace
