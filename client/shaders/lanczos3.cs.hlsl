// Lanczos-3 (6 x 6 taps) with the result held between the four nearest source texels, which
// removes the ringing that the negative lobes put next to hard edges.
//
// The filter is separable, so it runs as two programs with the same constants: the rows pass
// (LANCZOS_ROWS=1) filters each source row to the output width into a half-float texture; the
// columns pass (t0 that texture, t1 the source for the clamp) filters it to the output height and
// clamps. Each pass divides by its own weight sum; their product is the 2-D filter's sum.
//
// Written for CPU drivers as much as for GPUs: a CPU driver runs both sides of every branch that
// its lanes take apart, its group-memory barriers are dear, and texel reads and per-lane selects
// are what it spends its time on. So each thread makes four neighbouring outputs of one pass and
// reads the texels they share once. When enlarging (the stream's usual case) those are always the
// nine texels from the first output's first tap, and the k-th output's taps start 0..k texels
// later: a straight run of code with a few selects per weight. Shrinking, the span grows with the
// scale and a loop over it picks each weight.

#include "common.hlsli"

Texture2D<float4> InputTexture : register(t0);
#if LANCZOS_ROWS
// Half floats: the rows hold values outside 0..1 (the negative lobes) and more than ten bits.
[[spv::format_rgba16f]] RWTexture2D<float4> OutputTexture : register(u0);
#else
Texture2D<float4> SourceTexture : register(t1);
OUTPUT_UAV(OutputTexture);
#endif

[[vk::push_constant]] cbuffer Const {
  float2 scale;    // source size / destination size
  float2 srcSize;
  uint2 dstSize;
  float2 pad;
};

// Outputs per thread, along the pass's own axis: a rows-pass group covers 32 x 8 pixels of its
// texture, a columns-pass group 8 x 32 of the output.
static const uint kPerThread = 4;

static const float kPi = 3.14159265358979;

// Taps at base - 2 .. base + 3 of one axis for destination coordinate p, with their sum.
struct Taps {
  int base;
  float w[6];
  float sum;
};

// Sine and cosine of a in 0..pi/3 from their series to the 9th and 10th power: as exact as a float
// holds over that range, and without the range reduction that makes the general functions dear on
// a CPU driver.
void SinCosToThirdPi(float a, out float s, out float c) {
  float a2 = a * a;
  s = a * (1.0 + a2 * (-1.0 / 6.0 + a2 * (1.0 / 120.0 + a2 * (-1.0 / 5040.0 + a2 * (1.0 / 362880.0)))));
  c = 1.0 + a2 * (-0.5 + a2 * (1.0 / 24.0 + a2 * (-1.0 / 720.0 + a2 * (1.0 / 40320.0 + a2 * (-1.0 / 3628800.0)))));
}

// L(d) = 3 sin(pi d) sin(pi d / 3) / (pi d)^2, 1 near 0 and 0 from 3 on, for the six distances
// d = f - i, i = -2..3, from one sine and cosine: with a = pi f / 3, sin(pi d) is (-1)^i sin 3a
// and sin(pi d / 3) = sin(a - i pi / 3). The factor 3 sin 3a / pi^2 is the same for all six and
// positive, so the weights leave it out: the sum divides it away. The phase keeps a hair off the
// texels, where the kernel is 0 / 0 and its tap three away exactly 0; the shift it makes is far
// below one code value.
Taps TapsAt(uint p, float axisScale) {
  float s = (float(p) + 0.5) * axisScale - 0.5;
  float base = floor(s);
  float f = clamp(s - base, 1e-5, 1.0 - 1e-5);
  float a = f * (kPi / 3.0);
  float sa;
  float ca;
  SinCosToThirdPi(a, sa, ca);
  float half_sa = 0.5 * sa;
  float root3_ca = 0.86602540378 * ca;
  float third[6] = {root3_ca - half_sa, half_sa + root3_ca, sa, half_sa - root3_ca, -half_sa - root3_ca, -sa};
  Taps t;
  t.base = int(base);
  t.sum = 0.0;
  [unroll] for (int i = 0; i < 6; ++i) {
    float d = f - float(i - 2);
    float sign = (i & 1) == 0 ? 1.0 : -1.0;
    t.w[i] = sign * third[i] / (d * d);
    t.sum += t.w[i];
  }
  return t;
}

// Weight of tap i of t, 0 outside 0..5: selects, as i differs between threads.
float TapWeight(Taps t, int i) {
  float w = 0.0;
  [unroll] for (int n = 0; n < 6; ++n) w = i == n ? t.w[n] : w;
  return w;
}

// Enlarging, the texels four outputs read: the first output's six and three beyond.
static const int kSpan = 9;

// The four outputs' sums over the span of texels `texel`, when enlarging: output k's taps start
// `shift` texels after the first output's, shift 0..k. Every loop runs a fixed count (the driver
// unrolls only such loops; an array indexed in a loop it keeps goes to memory), and with j, k and s
// known the conditions fold away, leaving a select per possible shift.
void SumSpan(Taps t[kPerThread], float3 texel[kSpan], out float3 acc[kPerThread]) {
  [unroll] for (int k = 0; k < int(kPerThread); ++k) {
    int shift = t[k].base - t[0].base;
    float3 sum = 0.0;
    [unroll] for (int j = 0; j < kSpan; ++j) {
      float w = 0.0;
      [unroll] for (int s = 0; s < int(kPerThread); ++s) {
        int i = j - s;
        if (s <= k && i >= 0 && i < 6) w = shift == s ? t[k].w[i] : w;
      }
      sum += texel[j] * w;
    }
    acc[k] = sum;
  }
}

#if LANCZOS_ROWS
[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  int2 maxTexel = int2(srcSize) - 1;
  uint x0 = id.x * kPerThread;
  int y = min(int(id.y), maxTexel.y);
  Taps t[kPerThread];
  float3 acc[kPerThread];
  [unroll] for (uint k = 0; k < kPerThread; ++k) {
    t[k] = TapsAt(x0 + k, scale.x);
    acc[k] = 0.0;
  }
  int first = t[0].base - 2;
  if (scale.x <= 1.0) {
    float3 texel[kSpan];
    [unroll] for (int j = 0; j < kSpan; ++j) {
      texel[j] = InputTexture.Load(int3(clamp(first + j, 0, maxTexel.x), y, 0)).rgb;
    }
    SumSpan(t, texel, acc);
  } else {
    int span = t[kPerThread - 1].base - t[0].base + 6;
    for (int j = 0; j < span; ++j) {
      float3 texel = InputTexture.Load(int3(clamp(first + j, 0, maxTexel.x), y, 0)).rgb;
      [unroll] for (uint k = 0; k < kPerThread; ++k) acc[k] += texel * TapWeight(t[k], j - (t[k].base - t[0].base));
    }
  }
  [unroll] for (uint k = 0; k < kPerThread; ++k) {
    if (x0 + k < dstSize.x && id.y <= uint(maxTexel.y)) {
      OutputTexture[uint2(x0 + k, id.y)] = float4(acc[k] / t[k].sum, 1.0);
    }
  }
}
#else
[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  int2 maxTexel = int2(srcSize) - 1;
  uint y0 = id.y * kPerThread;
  int x = int(min(id.x, dstSize.x - 1));
  Taps t[kPerThread];
  float3 acc[kPerThread];
  float3 lo[kPerThread];
  float3 hi[kPerThread];
  [unroll] for (uint k = 0; k < kPerThread; ++k) {
    t[k] = TapsAt(y0 + k, scale.y);
    acc[k] = 0.0;
    lo[k] = 1e30;
    hi[k] = -1e30;
  }
  int first = t[0].base - 2;
  // The clamp: the two source columns beside the position, rows base and base + 1 of each output.
  int bx = int(floor((float(id.x) + 0.5) * scale.x - 0.5));
  int x0 = clamp(bx, 0, maxTexel.x);
  int x1 = clamp(bx + 1, 0, maxTexel.x);
  if (scale.y <= 1.0) {
    float3 texel[kSpan];
    [unroll] for (int j = 0; j < kSpan; ++j) {
      texel[j] = InputTexture.Load(int3(x, clamp(first + j, 0, maxTexel.y), 0)).rgb;
    }
    SumSpan(t, texel, acc);
    // Rows base .. base + 4 of the first output hold the pairs of all four; pair r is rows r, r + 1.
    float3 rowLo[kPerThread + 1];
    float3 rowHi[kPerThread + 1];
    [unroll] for (int r = 0; r <= int(kPerThread); ++r) {
      int sy = clamp(t[0].base + r, 0, maxTexel.y);
      float3 a = SourceTexture.Load(int3(x0, sy, 0)).rgb;
      float3 b = SourceTexture.Load(int3(x1, sy, 0)).rgb;
      rowLo[r] = min(a, b);
      rowHi[r] = max(a, b);
    }
    [unroll] for (int k = 0; k < int(kPerThread); ++k) {
      int shift = t[k].base - t[0].base;
      [unroll] for (int r = 0; r < int(kPerThread); ++r) {
        float3 pairLo = min(rowLo[r], rowLo[r + 1]);
        float3 pairHi = max(rowHi[r], rowHi[r + 1]);
        if (r <= k) {
          lo[k] = shift == r || r == 0 ? pairLo : lo[k];
          hi[k] = shift == r || r == 0 ? pairHi : hi[k];
        }
      }
    }
  } else {
    int span = t[kPerThread - 1].base - t[0].base + 6;
    for (int j = 0; j < span; ++j) {
      float3 texel = InputTexture.Load(int3(x, clamp(first + j, 0, maxTexel.y), 0)).rgb;
      [unroll] for (uint k = 0; k < kPerThread; ++k) acc[k] += texel * TapWeight(t[k], j - (t[k].base - t[0].base));
    }
    int rows = t[kPerThread - 1].base - t[0].base + 2;
    for (int r = 0; r < rows; ++r) {
      int sy = clamp(t[0].base + r, 0, maxTexel.y);
      float3 a = SourceTexture.Load(int3(x0, sy, 0)).rgb;
      float3 b = SourceTexture.Load(int3(x1, sy, 0)).rgb;
      float3 rowLo = min(a, b);
      float3 rowHi = max(a, b);
      [unroll] for (uint k = 0; k < kPerThread; ++k) {
        int n = r - (t[k].base - t[0].base);
        bool near = n == 0 || n == 1;
        lo[k] = near ? min(lo[k], rowLo) : lo[k];
        hi[k] = near ? max(hi[k], rowHi) : hi[k];
      }
    }
  }
  [unroll] for (uint k = 0; k < kPerThread; ++k) {
    if (id.x < dstSize.x && y0 + k < dstSize.y) {
      OutputTexture[uint2(id.x, y0 + k)] = float4(clamp(acc[k] / t[k].sum, lo[k], hi[k]), 1.0);
    }
  }
}
#endif
