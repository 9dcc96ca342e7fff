// GKCrypt key stream and packet MAC beside their anchors from OpenSSL in the same run.
// Goals: the key stream of a packet as the receive thread gets it, made in place without the ring
// (BM_GKCryptXorPacket/0, the stream connection's way), within 1.5 x of AES-128-CTR keyed once
// (BM_RawAesCtr/1408); the MAC of a 1400-byte packet (BM_GKCryptGmacPacket) within 1.2 x of an
// AES-GCM tag over the same bytes with a keyed context reused (BM_GcmTagReusedContext). The ring
// reads (BM_GKCryptRingRead*) show why the stream connection does not use the ring.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "kestrin/gkcrypt.h"

namespace {

constexpr size_t kPacketSize = 1400;
const uint8_t kHandshakeKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kSecret[32] = {7};

struct Context {
    explicit Context(size_t chunks) {
        kestrin_log_init(&log, KESTRIN_LOG_ERROR, nullptr, nullptr);
        kestrin_gkcrypt_init(&g, &log, chunks, KESTRIN_GKCRYPT_INDEX_LOCAL, kHandshakeKey, kSecret);
    }
    ~Context() { kestrin_gkcrypt_fini(&g); }
    KestrinLog log;
    KestrinGKCrypt g{};
};

// The baseline: OpenSSL's own counter mode, keyed once, producing key stream from zeros.
void BM_RawAesCtr(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> in(size, 0), out(size);
    uint8_t key[16] = {1}, iv[16] = {2};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
    for (auto _ : state) {
        int len = 0;
        EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(size));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
// The goal cases run five times: on a loaded machine single runs move by 10-30 %, the median of
// five by a few per cent.
BENCHMARK(BM_RawAesCtr)->Arg(4096)->Arg(1408)->Repetitions(5);

// The MAC's anchor: OpenSSL's GCM tag of a packet, keyed once, only the IV set per packet.
void BM_GcmTagReusedContext(benchmark::State &state) {
    std::vector<uint8_t> packet(kPacketSize, 0xa5);
    uint8_t key[16] = {3}, iv[16] = {4}, tag[16];
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
    EVP_EncryptInit_ex2(ctx, nullptr, key, nullptr, nullptr);
    for (auto _ : state) {
        int len = 0;
        iv[0]++;
        EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
        EVP_EncryptUpdate(ctx, nullptr, &len, packet.data(), static_cast<int>(packet.size()));
        EVP_EncryptFinal_ex(ctx, tag, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof(tag), tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_GcmTagReusedContext)->Repetitions(5);

// Direct generation: what the ring thread does per chunk, and the readers' fallback.
void BM_GKCryptGenKeyStream(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    Context ctx(0);
    std::vector<uint8_t> out(size);
    uint64_t pos = 0;
    for (auto _ : state) {
        kestrin_gkcrypt_gen_key_stream(&ctx.g, pos, out.data(), size);
        benchmark::DoNotOptimize(out.data());
        pos += size;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_GKCryptGenKeyStream)->Arg(4096)->Arg(262144);

// The ring thread's own rate: a reader jumps far ahead, the thread restarts the ring there and fills
// all 64 chunks (wake-up latency and a few microseconds of polling included).
void BM_GKCryptRingFill(benchmark::State &state) {
    Context ctx(64);
    KestrinGKCrypt &g = ctx.g;
    uint8_t probe[16];
    uint64_t pos = 0;
    for (auto _ : state) {
        pos += 1ULL << 30;
        kestrin_gkcrypt_get_key_stream(&g, pos, probe, sizeof(probe));
        const uint64_t restart = (pos + sizeof(probe)) & ~uint64_t{KESTRIN_GKCRYPT_CHUNK_SIZE - 1};
        while (true) {
            kestrin_mutex_lock(&g.key_buf_mutex);
            bool full = g.key_buf_key_pos_min == restart && g.key_buf_populated == g.key_buf_size;
            kestrin_mutex_unlock(&g.key_buf_mutex);
            if (full)
                break;
            // Leave the lock to the thread between looks.
            std::this_thread::sleep_for(std::chrono::microseconds(5));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.key_buf_size));
}
BENCHMARK(BM_GKCryptRingFill)->UseRealTime();

// A reader pulling packets of key stream through the ring (64 chunks, as the stream connection asks)
// as fast as it can: it outruns the thread's AES, so most reads are generated directly.
void BM_GKCryptRingRead(benchmark::State &state) {
    Context ctx(64);
    std::vector<uint8_t> out(1408);
    uint64_t pos = 0;
    for (auto _ : state) {
        kestrin_gkcrypt_get_key_stream(&ctx.g, pos, out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        pos += out.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_GKCryptRingRead)->UseRealTime();

// The same reads at the pace of a stream (one 1408-byte packet every 11 us, about 1 Gbit/s), as
// the receive thread makes them: only the read itself is timed, the wait between reads is not.
void BM_GKCryptRingReadPaced(benchmark::State &state) {
    using Clock = std::chrono::steady_clock;
    Context ctx(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out(1408);
    uint64_t pos = 0;
    Clock::time_point next = Clock::now();
    for (auto _ : state) {
        while (Clock::now() < next) {
        }
        next += std::chrono::microseconds(11);
        Clock::time_point start = Clock::now();
        kestrin_gkcrypt_get_key_stream(&ctx.g, pos, out.data(), out.size());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        benchmark::DoNotOptimize(out.data());
        pos += out.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_GKCryptRingReadPaced)->Arg(64)->Arg(0)->UseManualTime()->Iterations(100000);

// Decrypting one AV packet's payload in place, the receiver's per-packet work.
void BM_GKCryptXorPacket(benchmark::State &state) {
    Context ctx(state.range(0));
    std::vector<uint8_t> packet(kPacketSize, 0x5a);
    uint64_t pos = 0;
    for (auto _ : state) {
        kestrin_gkcrypt_xor(&ctx.g, pos + 16, packet.data(), packet.size());
        benchmark::DoNotOptimize(packet.data());
        pos += kPacketSize + kPacketSize % 16;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
}
BENCHMARK(BM_GKCryptXorPacket)->Arg(0)->Arg(64)->UseRealTime()->Repetitions(5);

// The 4-byte MAC of one packet; the key changes every 45000 positions as in a real stream.
void BM_GKCryptGmacPacket(benchmark::State &state) {
    Context ctx(0);
    std::vector<uint8_t> packet(kPacketSize, 0xa5);
    uint8_t tag[4];
    uint64_t pos = 0;
    for (auto _ : state) {
        kestrin_gkcrypt_gmac(&ctx.g, pos, packet.data(), packet.size(), tag);
        benchmark::DoNotOptimize(tag);
        pos += kPacketSize + kPacketSize % 16;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_GKCryptGmacPacket)->Repetitions(5);

}  // namespace
