/*
 * Tests the orientation tracker, which turns gyro and accelerometer samples into a quaternion.
 * Feed pushes one sample together with a fresh KestrinAccelZero from NoOffset, so no zero state
 * carries over between samples. The checks read the tracker's orient, timestamp and console
 * orientation. The last test calls kestrin_orientation_update directly to probe how it filters
 * small moves.
 */
#include "kestrin/orientation.h"

#include <gtest/gtest.h>

namespace {

KestrinAccelZero NoOffset() {
    KestrinAccelZero z;
    kestrin_accel_zero_init(&z, false);
    return z;
}

void Feed(KestrinOrientationTracker &t, float gx, float gy, float gz, float ax, float ay, float az, uint32_t ts) {
    KestrinAccelZero zero = NoOffset();
    kestrin_orientation_tracker_update(&t, gx, gy, gz, ax, ay, az, &zero, false, ts);
}

TEST(OrientationTracker, FirstSampleOnlyStoresItsTime) {
    KestrinOrientationTracker t;
    kestrin_orientation_tracker_init(&t);
    Feed(t, 3.0f, -2.0f, 1.0f, 0.5f, 0.2f, 0.9f, 1234);
    EXPECT_FLOAT_EQ(t.orient.x, 0.70710677f);
    EXPECT_FLOAT_EQ(t.orient.w, 0.70710677f);
    EXPECT_EQ(t.orient.y, 0.0f);
    EXPECT_EQ(t.timestamp, 1234u);
    EXPECT_EQ(t.gyro_x, 3.0f);
}

TEST(OrientationTracker, AtRestTheConsoleSeesIdentity) {
    KestrinOrientationTracker t;
    kestrin_orientation_tracker_init(&t);
    // Gravity along +y with no rotation, every 4000 µs for 200 samples, should settle the console
    // view to the identity quaternion.
    for (uint32_t i = 0; i < 200; i++)
        Feed(t, 0, 0, 0, 0, 1, 0, 1000 + i * 4000);
    KestrinOrientation o = kestrin_orientation_tracker_console_orientation(&t);
    EXPECT_NEAR(o.x, 0.0f, 1e-6);
    EXPECT_NEAR(o.y, 0.0f, 1e-6);
    EXPECT_NEAR(o.z, 0.0f, 1e-6);
    EXPECT_NEAR(o.w, 1.0f, 1e-6);
}

TEST(OrientationTracker, TimeStampWrapGivesShortStep) {
    // A turn about one axis for 496 us: the step must be that, not about 71 minutes.
    KestrinOrientationTracker wrapped, plain;
    kestrin_orientation_tracker_init(&wrapped);
    kestrin_orientation_tracker_init(&plain);
    for (int i = 0; i < 40; i++) {  // past the fast-converging start
        Feed(wrapped, 0, 0, 0, 0, 1, 0, 4294000000u + i * 1000);
        Feed(plain, 0, 0, 0, 0, 1, 0, 1000000u + i * 1000);
    }
    // Both trackers saw identical samples, so only these timestamps differ: 2^32 − 4294967000 =
    // 296, plus 200 after the wrap, gives 496 µs, the same as 1000496 − 1000000.
    wrapped.timestamp = 4294967000u;
    plain.timestamp = 1000000u;
    Feed(wrapped, 0, 5.0f, 0, 0, 1, 0, 200);
    Feed(plain, 0, 5.0f, 0, 0, 1, 0, 1000496u);
    EXPECT_FLOAT_EQ(wrapped.orient.x, plain.orient.x);
    EXPECT_FLOAT_EQ(wrapped.orient.y, plain.orient.y);
    EXPECT_FLOAT_EQ(wrapped.orient.z, plain.orient.z);
    EXPECT_FLOAT_EQ(wrapped.orient.w, plain.orient.w);
}

TEST(Orientation, JitterFilterHoldsSmallMovesAndBlendsMidSizedOnes) {
    struct Case {
        float rate;  // gyro about z, rad/s, over 1 ms
        bool changes;
    } cases[] = {{0.0f, false}, {0.4f, false}, {3.0f, true}, {40.0f, true}};
    for (const Case &c : cases) {
        KestrinOrientation o{0.0f, 0.0f, 0.0f, 1.0f};
        // With dt 0.001 s, z moves by about half the angle: 0.4 rad/s gives ~0.0002, under
        // 0.00035, so it is held; 3.0 gives ~0.0015, past 0.0007, so it is taken.
        kestrin_orientation_update(&o, 0, 0, c.rate, 0, 0, 0, 0.0f, 0.001f);
        EXPECT_EQ(o.z != 0.0f, c.changes) << c.rate;
    }
    // A move of 0.0005 (between 0.00035 and 0.0007) is blended a quarter of the way.
    KestrinOrientation o{0.0f, 0.0f, 0.0f, 1.0f};
    kestrin_orientation_update(&o, 0, 0, 1.0f, 0, 0, 0, 0.0f, 0.001f);  // z moves by ~0.0005
    EXPECT_NEAR(o.z, 0.25f * 0.0005f, 1e-6);
}

}  // namespace
