// Library start-up, random numbers and aligned allocation.
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "kestrin/lib.h"
#include "kestrin/random.h"

TEST(LibInit, SucceedsAndMayRunAgain) {
    // Both calls must report success; the second shows start-up can run again without an error.
    EXPECT_EQ(kestrin_lib_init(), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(kestrin_lib_init(), KESTRIN_ERR_SUCCESS);
}

TEST(Random, FillsTheWholeBuffer) {
    // 64 random bytes that are all zero, or two equal draws, would mean the generator is not used.
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_EQ(kestrin_random_bytes(a, sizeof(a)), KESTRIN_ERR_SUCCESS);
    ASSERT_EQ(kestrin_random_bytes(b, sizeof(b)), KESTRIN_ERR_SUCCESS);
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    const uint8_t zeros[64] = {};
    EXPECT_NE(memcmp(a, zeros, sizeof(a)), 0);
    // An empty request with a null buffer must still report success.
    EXPECT_EQ(kestrin_random_bytes(nullptr, 0), KESTRIN_ERR_SUCCESS);
    uint32_t first = kestrin_random_u32();
    bool differs = false;
    // Up to eight more draws are compared with the first; nine equal random 32-bit values would be
    // vanishingly rare, so any difference passes.
    for (int i = 0; i < 8 && !differs; i++) differs = kestrin_random_u32() != first;
    EXPECT_TRUE(differs);
}

TEST(AlignedAlloc, HonoursTheAlignment) {
    // Each alignment gets a 100-byte request, which is not a multiple of any of them.
    for (size_t alignment : {size_t{16}, size_t{32}, size_t{64}, size_t{4096}}) {
        void *p = kestrin_aligned_alloc(alignment, 100);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
        // Writing all 100 bytes checks that the whole requested size is usable before the block
        // goes to the matching free.
        memset(p, 0xaa, 100);
        kestrin_aligned_free(p);
    }
}
