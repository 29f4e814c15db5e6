// The shared foundation's hot paths: message encoding, record sealing (beside a bare OpenSSL
// AES-256-GCM loop over the same data, so the ratio shows our overhead) and one password login.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include "common/e2e.hpp"
#include "common/e2e_record.hpp"
#include "common/random.hpp"
#include "common/wire.hpp"

namespace {

using namespace qv::common;

// Shared input of the encode and decode benchmarks. The payload size must match the 100 * 1024
// bytes per iteration that both report, or their throughput figures are wrong.
WireMsg video_message() {
    VideoFrame frame;
    frame.seq = 42;
    frame.width = 1920;
    frame.height = 1080;
    frame.codec = VideoCodec::H264;
    frame.data = random_bytes(100 * 1024);
    frame.ts = 1'700'000'000'000;
    return WireMsg{frame};
}

void BM_EncodeVideo100K(benchmark::State& state) {
    // Built once before the loop, so filling the payload with random bytes is not timed.
    WireMsg msg = video_message();
    for (auto _ : state) benchmark::DoNotOptimize(encode_message(msg));
    state.SetBytesProcessed(state.iterations() * 100 * 1024);
}
BENCHMARK(BM_EncodeVideo100K);

void BM_DecodeVideo100K(benchmark::State& state) {
    Bytes encoded = encode_message(video_message());
    for (auto _ : state) benchmark::DoNotOptimize(decode_message(encoded));
    state.SetBytesProcessed(state.iterations() * 100 * 1024);
}
BENCHMARK(BM_DecodeVideo100K);

// kTotal must stay a multiple of kRecord: 1 MiB / 64 KiB gives 16 records per iteration, while a
// remainder would process more bytes than are reported.
constexpr std::size_t kRecord = 64 * 1024;
constexpr std::size_t kTotal = 1024 * 1024;

void BM_SealOpen1MBIn64KRecords(benchmark::State& state) {
    std::array<std::uint8_t, 32> key{};
    // One cipher per direction from the same key, both kept across iterations; each record is
    // opened right after it is sealed, so the two advance in step.
    RecordCipher send = new_record_cipher(key);
    RecordCipher receive = new_record_cipher(key);
    Bytes chunk = random_bytes(kRecord);
    for (auto _ : state) {
        for (std::size_t done = 0; done < kTotal; done += kRecord) {
            auto sealed = e2e_seal(send, chunk);
            auto opened = e2e_open(receive, *sealed);
            benchmark::DoNotOptimize(opened);
        }
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_SealOpen1MBIn64KRecords);

// The same work with OpenSSL alone: one keyed context per direction, a nonce per record.
void BM_BareOpenSslGcm1MBIn64KRecords(benchmark::State& state) {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 12> iv{};
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    // The key is set once per context, with no nonce yet, so the loop does not pay for key setup.
    EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    Bytes chunk = random_bytes(kRecord);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        for (std::size_t done = 0; done < kTotal; done += kRecord) {
            // Writes the counter big-endian into bytes 4 to 11, leaving the first four zero:
            // counter 258 gives iv[10] = 1 and iv[11] = 2. It runs on across iterations because
            // GCM must not repeat a nonce under one key.
            for (int b = 0; b < 8; ++b) iv[4 + b] = static_cast<std::uint8_t>(counter >> (56 - 8 * b));
            ++counter;
            // Room for the ciphertext, which in GCM is as long as the plaintext, and the 16-byte
            // tag behind it.
            Bytes sealed(kRecord + 16);
            int len = 0;
            // Null cipher and key keep those already set; only the nonce changes.
            EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv.data());
            EVP_EncryptUpdate(enc, sealed.data(), &len, chunk.data(), static_cast<int>(chunk.size()));
            EVP_EncryptFinal_ex(enc, sealed.data() + len, &len);
            // The tag exists only after the final call, which itself adds no ciphertext in GCM.
            EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + kRecord);
            Bytes opened(kRecord);
            EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv.data());
            EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), static_cast<int>(kRecord));
            // The expected tag has to be set before the final call, which compares it and returns
            // a positive value only on a match.
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + kRecord);
            benchmark::DoNotOptimize(EVP_DecryptFinal_ex(dec, opened.data() + len, &len));
        }
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
}
BENCHMARK(BM_BareOpenSslGcm1MBIn64KRecords);

// Both halves of one password login: the host's offer, the viewer's step, the host's step and the
// viewer's check of the host proof.
void BM_PasswordHandshakeBothHalves(benchmark::State& state) {
    for (auto _ : state) {
        HandshakeOffer offer = make_e2e_password_offer(true);
        Bytes hello = encode_e2e_hello(offer);
        // Both halves must use the same password, or the proofs do not match.
        auto client = run_client_handshake(hello, "abcde-fghjk");
        auto reply = parse_e2e_reply(client->reply);
        auto host = e2e_password_handshake(offer, "abcde-fghjk", *reply);
        auto keys = verify_host_proof(client->host_proof_key.span(), client->transcript, std::move(client->keys),
                                      host->host_proof);
        benchmark::DoNotOptimize(keys);
    }
}
// A fixed count of 10 replaces the library's own choice of iterations.
BENCHMARK(BM_PasswordHandshakeBothHalves)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
