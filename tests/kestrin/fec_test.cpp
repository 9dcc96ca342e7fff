// The erasure code: the Cauchy matrix, repair of up to m lost units in a strided buffer, and that
// coding over the padded stride agrees with the console coding over the plain unit size.
#include <gtest/gtest.h>

#include <jerasure.h>
#include <jerasure/galois.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "kestrin/fec.h"
#include "kestrin/lib.h"
#include "tests/support/video_fixtures.h"

namespace {

class Fec : public ::testing::Test {
protected:
    // Each test starts with kestrin_lib_init succeeding.
    void SetUp() override { ASSERT_EQ(kestrin_lib_init(), KESTRIN_ERR_SUCCESS); }
};

size_t Stride(size_t unit_size) {
    // Rounds up to a multiple of 16: 13 gives 16, 1001 gives 1008, 1401 gives 1408, 16 stays 16.
    return (unit_size + 15) / 16 * 16;
}

// k random data units, zero-padded to the stride, with m coding slots after them.
std::vector<uint8_t> RandomUnits(std::mt19937 *rng, size_t unit_size, uint32_t k, uint32_t m) {
    size_t stride = Stride(unit_size);
    // Units sit stride bytes apart: k data units, then m coding slots. The padding after each
    // unit_size and all the coding slots start zeroed.
    std::vector<uint8_t> buf(stride * (k + m), 0);
    for (uint32_t i = 0; i < k; i++) {
        for (size_t b = 0; b < unit_size; b++)
            buf[i * stride + b] = (uint8_t)(*rng)();
    }
    return buf;
}

TEST_F(Fec, CodingMatrixIsTheCauchyMatrix) {
    for (auto [k, m] : {std::pair{1u, 1u}, {10u, 3u}, {200u, 56u}}) {
        // The matrix is m rows by k columns, row-major, and released with free.
        std::unique_ptr<int, void (*)(void *)> matrix(kestrin_fec_coding_matrix(k, m), free);
        ASSERT_TRUE(matrix);
        for (uint32_t i = 0; i < m; i++) {
            for (uint32_t j = 0; j < k; j++)
                ASSERT_EQ(matrix.get()[i * k + j], galois_single_divide(1, (int)(i ^ (m + j)), 8)) << i << "," << j;
        }
    }
    // k + m may reach 256 but not pass it, and k = 0 is refused.
    EXPECT_EQ(kestrin_fec_coding_matrix(200, 57), nullptr);
    EXPECT_EQ(kestrin_fec_coding_matrix(0, 1), nullptr);
}

TEST_F(Fec, RepairsUpToMLostUnits) {
    struct Case {
        size_t unit_size;
        uint32_t k;
        uint32_t m;
    };
    // From one-byte units with 1+1, through odd sizes, to shapes with k + m of exactly 256.
    const Case cases[] = {{1, 1, 1}, {13, 4, 2}, {1401, 60, 6}, {998, 200, 56}, {64, 255, 1}};
    std::mt19937 rng(31);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.k) + "+" + std::to_string(c.m) + " units of " + std::to_string(c.unit_size));
        size_t stride = Stride(c.unit_size);
        std::vector<uint8_t> sent = RandomUnits(&rng, c.unit_size, c.k, c.m);
        ASSERT_EQ(kestrin_fec_encode(sent.data(), c.unit_size, stride, c.k, c.m), KESTRIN_ERR_SUCCESS);
        for (int round = 0; round < 20; round++) {
            // Losing m units must be repaired exactly; losing m + 1 must fail with
            // KESTRIN_ERR_FEC_FAILED.
            for (uint32_t lost : {c.m, c.m + 1}) {
                std::vector<uint32_t> all(c.k + c.m);
                for (uint32_t i = 0; i < all.size(); i++)
                    all[i] = i;
                std::shuffle(all.begin(), all.end(), rng);
                std::vector<uint32_t> erasures(all.begin(), all.begin() + std::min<size_t>(lost, all.size()));
                std::sort(erasures.begin(), erasures.end());
                std::vector<uint8_t> received = sent;
                for (uint32_t e : erasures)
                    std::fill_n(received.begin() + e * stride, stride, 0);
                KestrinErrorCode err =
                    kestrin_fec_decode(received.data(), c.unit_size, stride, c.k, c.m, erasures.data(), erasures.size());
                if (lost <= c.m) {
                    ASSERT_EQ(err, KESTRIN_ERR_SUCCESS);
                    ASSERT_EQ(received, sent);
                } else {
                    ASSERT_EQ(err, KESTRIN_ERR_FEC_FAILED);
                }
            }
        }
    }
}

// The repair solves only for the lost units; it must give exactly what jerasure's full decoder gives,
// also for units that are no codeword at all (random bytes everywhere), where any other choice of
// coding rows would show. Shapes alternate among more than the matrix cache holds.
TEST_F(Fec, RepairIsByteForByteTheFullDecoders) {
    std::mt19937 rng(77);
    const std::pair<uint32_t, uint32_t> shapes[] = {{232, 24}, {60, 6}, {3, 9}, {1, 1},  {17, 4},
                                                    {100, 20}, {5, 5},  {9, 2}, {40, 8}, {255, 1}};
    // unit_size equals the stride here, so there is no padding to keep zero.
    const size_t stride = 96;
    for (int round = 0; round < 60; round++) {
        auto [k, m] = shapes[round % std::size(shapes)];
        SCOPED_TRACE(std::to_string(k) + "+" + std::to_string(m));
        std::vector<uint8_t> units(stride * (k + m));
        for (uint8_t &b : units)
            b = (uint8_t)rng();
        std::vector<uint32_t> all(k + m);
        for (uint32_t i = 0; i < all.size(); i++)
            all[i] = i;
        std::shuffle(all.begin(), all.end(), rng);
        // Between 1 and m erasures, never more, so both decoders must succeed.
        std::vector<uint32_t> erasures(all.begin(), all.begin() + 1 + rng() % m);
        std::sort(erasures.begin(), erasures.end());

        std::vector<uint8_t> ours = units;
        ASSERT_EQ(kestrin_fec_decode(ours.data(), stride, stride, k, m, erasures.data(), erasures.size()),
                  KESTRIN_ERR_SUCCESS);

        std::vector<uint8_t> theirs = units;
        std::unique_ptr<int, void (*)(void *)> matrix(kestrin_fec_coding_matrix(k, m), free);
        std::vector<int> list(erasures.begin(), erasures.end());
        // jerasure reads the erasure list up to a -1 terminator.
        list.push_back(-1);
        std::vector<char *> ptrs(k + m);
        // Data pointers first, then the m coding pointers from ptrs.data() + k, as
        // jerasure_matrix_decode takes them.
        for (uint32_t i = 0; i < k + m; i++)
            ptrs[i] = (char *)theirs.data() + i * stride;
        ASSERT_EQ(jerasure_matrix_decode((int)k, (int)m, 8, matrix.get(), 0, list.data(), ptrs.data(),
                                         ptrs.data() + k, (int)stride),
                  0);
        ASSERT_EQ(ours, theirs);
    }
}

TEST_F(Fec, StrideCodingMatchesCodingOverTheUnitSize) {
    std::mt19937 rng(5);
    const size_t unit_size = 1001;  // not a multiple of the machine word
    const uint32_t k = 12, m = 3;
    std::vector<uint8_t> buf = RandomUnits(&rng, unit_size, k, m);
    // 1001 bytes coded over a stride of 1008.
    ASSERT_EQ(kestrin_fec_encode(buf.data(), unit_size, Stride(unit_size), k, m), KESTRIN_ERR_SUCCESS);
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t i = 0; i < k; i++)
        blocks.emplace_back(buf.begin() + i * Stride(unit_size), buf.begin() + i * Stride(unit_size) + unit_size);
    std::vector<std::vector<uint8_t>> coding = video_fixtures::EncodeFecUnits(blocks, m);
    for (uint32_t j = 0; j < m; j++) {
        auto slot = buf.begin() + (k + j) * Stride(unit_size);
        // Each coding unit matches the encoder run over the bare 1001-byte units, and the seven
        // padding bytes after it stay zero.
        EXPECT_TRUE(std::equal(coding[j].begin(), coding[j].end(), slot)) << j;
        EXPECT_TRUE(std::all_of(slot + unit_size, slot + Stride(unit_size), [](uint8_t b) { return b == 0; }));
    }
}

TEST_F(Fec, RefusesBadLayouts) {
    std::vector<uint8_t> buf(64 * 4, 0);
    const uint32_t lost[] = {0};
    const uint32_t outside[] = {4};
    // unit_size 33 above a stride of 32; next, a stride of 24, not the multiple of 16 that Stride
    // gives for 20 bytes; then, erasure index 4 with only units 0 to 3.
    EXPECT_EQ(kestrin_fec_decode(buf.data(), 33, 32, 2, 2, lost, 1), KESTRIN_ERR_INVALID_DATA);
    EXPECT_EQ(kestrin_fec_decode(buf.data(), 20, 24, 2, 2, lost, 1), KESTRIN_ERR_INVALID_DATA);
    EXPECT_EQ(kestrin_fec_decode(buf.data(), 20, 32, 2, 2, outside, 1), KESTRIN_ERR_INVALID_DATA);
    EXPECT_EQ(kestrin_fec_encode(buf.data(), 33, 32, 2, 2), KESTRIN_ERR_INVALID_DATA);
    // No GF(2^8) Cauchy matrix has more than 256 rows and columns together.
    std::vector<uint8_t> big(16 * 300, 0);
    // 290 + 10 is above 256, so this fails as KESTRIN_ERR_FEC_FAILED rather than as a bad layout.
    EXPECT_EQ(kestrin_fec_decode(big.data(), 16, 16, 290, 10, lost, 1), KESTRIN_ERR_FEC_FAILED);
}

}  // namespace
