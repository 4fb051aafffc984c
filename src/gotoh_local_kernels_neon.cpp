// Vector fill kernels for NEON (AArch64 Advanced SIMD): sixteen 8-bit lanes
// (score passes, and fills of the local flavour with traceback bytes), eight
// 16-bit lanes or four 32-bit lanes in 128-bit vectors.
//
// Advanced SIMD is in every AArch64 processor that runs a general-purpose
// system, and compilers for AArch64 enable it by default, so this source
// needs no target of its own; the dispatcher still asks the system whether
// the processor has it before it calls these functions.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "gotoh_local_kernels_simd.h"
#include "gotoh_local_kernels_impl.h"

namespace tessaly::simd {
namespace {

// NEON has no movemask. A compare gives lanes of all ones or zero; narrowing
// byte pairs to nibbles (a shift right by four) puts four bits per 8-bit lane
// in a 64-bit value, narrowing 16-bit lanes to bytes and then to nibbles four
// bits per lane in a 32-bit value, and narrowing 32-bit lanes twice a byte
// per lane. The masks keep the lowest bit of each lane.
TESSALY_ALWAYS_INLINE std::uint64_t nibble_mask(uint8x16_t m) {
    const uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(m), 4);
    return vget_lane_u64(vreinterpret_u64_u8(nibbles), 0) & 0x1111111111111111u;
}
TESSALY_ALWAYS_INLINE std::uint32_t nibble_mask(uint16x8_t m) {
    const uint8x8_t bytes = vmovn_u16(m);
    const uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(vcombine_u8(bytes, bytes)), 4);
    return vget_lane_u32(vreinterpret_u32_u8(nibbles), 0) & 0x11111111u;
}
TESSALY_ALWAYS_INLINE std::uint32_t byte_mask(uint32x4_t m) {
    const uint16x4_t halves = vmovn_u32(m);
    const uint8x8_t bytes = vmovn_u16(vcombine_u16(halves, halves));
    return vget_lane_u32(vreinterpret_u32_u8(bytes), 0) & 0x01010101u;
}

// The traceback byte of every lane, in the top byte of the lane. Each
// equality is a lane of all ones or zero; starting from the first, each next
// one goes on top while what is there moves down a bit (shift right and
// insert), so that bit b of the top byte ends up holding equality b.
template <class V, class U, class CmpEq, class Insert>
TESSALY_ALWAYS_INLINE U neon_trace_bits(V s, V raw, V v, V h, V v_ext, V v_open, V h_ext, V h_open, V zero,
                                        CmpEq eq, Insert insert) {
    U bits = eq(s, raw);
    bits = insert(eq(s, v), bits);
    bits = insert(eq(s, h), bits);
    bits = insert(eq(v, v_ext), bits);
    bits = insert(eq(v, v_open), bits);
    bits = insert(eq(h, h_ext), bits);
    bits = insert(eq(h, h_open), bits);
    bits = insert(eq(s, zero), bits);
    return bits;
}

// Eight rows of eight bytes (steps; `src` rows `src_stride` apart) into
// eight rows of `dst`, `stride` apart (lanes): three rounds of transposes of
// pairs (bytes, then halfwords, then words) turn columns into rows.
TESSALY_ALWAYS_INLINE void transpose8x8(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst,
                                        std::size_t stride) {
    uint8x8_t r[8];
    for (int i = 0; i < 8; ++i) r[i] = vld1_u8(src + src_stride * i);
    const uint8x8x2_t a0 = vtrn_u8(r[0], r[1]), a1 = vtrn_u8(r[2], r[3]);
    const uint8x8x2_t a2 = vtrn_u8(r[4], r[5]), a3 = vtrn_u8(r[6], r[7]);
    // b0: steps 0-3 of lanes 0, 4 | 2, 6; b1: of lanes 1, 5 | 3, 7; b2, b3: steps 4-7.
    const uint16x4x2_t b0 = vtrn_u16(vreinterpret_u16_u8(a0.val[0]), vreinterpret_u16_u8(a1.val[0]));
    const uint16x4x2_t b1 = vtrn_u16(vreinterpret_u16_u8(a0.val[1]), vreinterpret_u16_u8(a1.val[1]));
    const uint16x4x2_t b2 = vtrn_u16(vreinterpret_u16_u8(a2.val[0]), vreinterpret_u16_u8(a3.val[0]));
    const uint16x4x2_t b3 = vtrn_u16(vreinterpret_u16_u8(a2.val[1]), vreinterpret_u16_u8(a3.val[1]));
    const uint32x2x2_t c[4] = {
        vtrn_u32(vreinterpret_u32_u16(b0.val[0]), vreinterpret_u32_u16(b2.val[0])),  // lanes 0, 4
        vtrn_u32(vreinterpret_u32_u16(b1.val[0]), vreinterpret_u32_u16(b3.val[0])),  // lanes 1, 5
        vtrn_u32(vreinterpret_u32_u16(b0.val[1]), vreinterpret_u32_u16(b2.val[1])),  // lanes 2, 6
        vtrn_u32(vreinterpret_u32_u16(b1.val[1]), vreinterpret_u32_u16(b3.val[1])),  // lanes 3, 7
    };
    for (int q = 0; q < 4; ++q) {
        vst1_u8(dst + q * stride, vreinterpret_u8_u32(c[q].val[0]));
        vst1_u8(dst + (q + 4) * stride, vreinterpret_u8_u32(c[q].val[1]));
    }
}

// Traceback bytes for fills of the local flavour only (see
// has_traced_8bit_lanes).
struct NeonI8 {
    using T = std::int8_t;
    using V = int8x16_t;
    using M = uint8x16_t;
    static constexpr std::size_t kLanes = 16;
    static constexpr int kLaneShift = 2;  // a lane owns four bits of a mask
    static constexpr std::uint64_t kAllLanes = 0x1111111111111111u;
    static constexpr T kMin = INT8_MIN;
    static constexpr std::int64_t kHigh = kHigh8;

    static V zero() { return vdupq_n_s8(0); }
    static V set1(T x) { return vdupq_n_s8(x); }
    static V load(const T* p) { return vld1q_s8(p); }
    static V load_sets(const std::uint8_t* p) { return vreinterpretq_s8_u8(vld1q_u8(p)); }
    static void store(T* p, V v) { vst1q_s8(p, v); }
    static V add(V a, V b) { return vqaddq_s8(a, b); }
    static V max(V a, V b) { return vmaxq_s8(a, b); }
    static V min(V a, V b) { return vminq_s8(a, b); }
    static V iota() {
        static constexpr T lanes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        return vld1q_s8(lanes);
    }

    static V shift_up(V prev, V in) { return vextq_s8(in, prev, 15); }
    static V score(V a, V b, V cm, V cx) { return vbslq_s8(vtstq_s8(a, b), cm, cx); }

    struct BitConsts {};  // the bits are built without constants
    static BitConsts bit_consts() { return {}; }
    static uint8x16_t trace_bits(V s, V raw, V v, V h, V v_ext, V v_open, V h_ext, V h_open, V z,
                                 const BitConsts&) {
        return neon_trace_bits<V, uint8x16_t>(
            s, raw, v, h, v_ext, v_open, h_ext, h_open, z, [](V a, V b) { return vceqq_s8(a, b); },
            [](uint8x16_t top, uint8x16_t below) { return vsriq_n_u8(top, below, 1); });
    }

    // The bytes of a block of 8 steps, 16 to a step; each half of the lanes
    // goes through the 8 x 8 transpose.
    static constexpr std::size_t kBlockSteps = 8;
    struct BitBlock {
        alignas(16) std::uint8_t bytes[8 * 16];
    };
    static void put_bits(BitBlock& block, std::size_t slot, uint8x16_t bits) { vst1q_u8(block.bytes + 16 * slot, bits); }
    static void transpose(const BitBlock& block, std::uint8_t* dst, std::size_t stride) {
        transpose8x8(block.bytes, 16, dst, stride);
        transpose8x8(block.bytes + 8, 16, dst + 8 * stride, stride);
    }

    static std::uint64_t lane_bits(M m) { return nibble_mask(m); }
    static std::uint64_t ge_mask(V s, V best) { return lane_bits(vcgeq_s8(s, best)); }
    static M lanes_from(std::size_t t) { return vcgtq_s8(iota(), set1(static_cast<T>(t - 1))); }
    static M lanes_between(int lo, int hi) {
        return vandq_u8(vcgtq_s8(iota(), set1(static_cast<T>(lo - 1))), vcgtq_s8(set1(static_cast<T>(hi + 1)), iota()));
    }
    static V select(M m, V a, V b) { return vbslq_s8(m, a, b); }
};

struct NeonI16 {
    using T = std::int16_t;
    using V = int16x8_t;
    using M = uint16x8_t;
    static constexpr std::size_t kLanes = 8;
    static constexpr int kLaneShift = 2;  // a lane owns four bits of a mask
    static constexpr std::uint32_t kAllLanes = 0x11111111u;
    static constexpr T kMin = INT16_MIN;
    static constexpr std::int64_t kHigh = kHigh16;
    static constexpr bool kTraces = true;

    static V zero() { return vdupq_n_s16(0); }
    static V set1(T x) { return vdupq_n_s16(x); }
    static V load(const T* p) { return vld1q_s16(p); }
    static V load_sets(const std::uint8_t* p) { return vreinterpretq_s16_u16(vmovl_u8(vld1_u8(p))); }
    static void store(T* p, V v) { vst1q_s16(p, v); }
    static V add(V a, V b) { return vqaddq_s16(a, b); }
    static V max(V a, V b) { return vmaxq_s16(a, b); }
    static V min(V a, V b) { return vminq_s16(a, b); }
    static V iota() {
        static constexpr T lanes[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        return vld1q_s16(lanes);
    }

    // `prev` moved up one lane; lane 0 takes the top lane of `in`.
    static V shift_up(V prev, V in) { return vextq_s16(in, prev, 7); }
    static V score(V a, V b, V cm, V cx) { return vbslq_s16(vtstq_s16(a, b), cm, cx); }

    struct BitConsts {};  // the bits are built without constants
    static BitConsts bit_consts() { return {}; }
    static uint16x8_t trace_bits(V s, V raw, V v, V h, V v_ext, V v_open, V h_ext, V h_open, V z,
                                 const BitConsts&) {
        return neon_trace_bits<V, uint16x8_t>(
            s, raw, v, h, v_ext, v_open, h_ext, h_open, z, [](V a, V b) { return vceqq_s16(a, b); },
            [](uint16x8_t top, uint16x8_t below) { return vsriq_n_u16(top, below, 1); });
    }

    // The bytes of a block of 8 steps, 8 to a step (one per lane).
    static constexpr std::size_t kBlockSteps = 8;
    struct BitBlock {
        alignas(16) std::uint8_t bytes[8 * 8];
    };
    static void put_bits(BitBlock& block, std::size_t slot, uint16x8_t bits) {
        vst1_u8(block.bytes + 8 * slot, vshrn_n_u16(bits, 8));
    }
    static void transpose(const BitBlock& block, std::uint8_t* dst, std::size_t stride) {
        transpose8x8(block.bytes, 8, dst, stride);
    }
    static std::uint32_t lane_bits(M m) { return nibble_mask(m); }
    static std::uint32_t ge_mask(V s, V best) { return lane_bits(vcgeq_s16(s, best)); }
    static M lanes_from(std::size_t t) { return vcgtq_s16(iota(), set1(static_cast<T>(t - 1))); }
    static M lanes_between(int lo, int hi) {
        return vandq_u16(vcgtq_s16(iota(), set1(static_cast<T>(lo - 1))), vcgtq_s16(set1(static_cast<T>(hi + 1)), iota()));
    }
    static V select(M m, V a, V b) { return vbslq_s16(m, a, b); }
};

struct NeonI32 {
    using T = std::int32_t;
    using V = int32x4_t;
    using M = uint32x4_t;
    static constexpr std::size_t kLanes = 4;
    static constexpr int kLaneShift = 3;  // a lane owns a byte of a mask
    static constexpr std::uint32_t kAllLanes = 0x01010101u;
    static constexpr T kMin = INT32_MIN;
    static constexpr std::int64_t kHigh = kHigh32;
    static constexpr bool kTraces = true;

    static V zero() { return vdupq_n_s32(0); }
    static V set1(T x) { return vdupq_n_s32(x); }
    static V load(const T* p) { return vld1q_s32(p); }
    static V load_sets(const std::uint8_t* p) {
        std::uint32_t four;
        std::memcpy(&four, p, sizeof four);
        const uint16x8_t wide = vmovl_u8(vreinterpret_u8_u32(vdup_n_u32(four)));
        return vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(wide)));
    }
    static void store(T* p, V v) { vst1q_s32(p, v); }
    static V add(V a, V b) { return vaddq_s32(a, b); }
    static V max(V a, V b) { return vmaxq_s32(a, b); }
    static V min(V a, V b) { return vminq_s32(a, b); }
    static V iota() {
        static constexpr T lanes[4] = {0, 1, 2, 3};
        return vld1q_s32(lanes);
    }

    static V shift_up(V prev, V in) { return vextq_s32(in, prev, 3); }
    static V score(V a, V b, V cm, V cx) { return vbslq_s32(vtstq_s32(a, b), cm, cx); }

    struct BitConsts {};
    static BitConsts bit_consts() { return {}; }
    static uint32x4_t trace_bits(V s, V raw, V v, V h, V v_ext, V v_open, V h_ext, V h_open, V z,
                                 const BitConsts&) {
        return neon_trace_bits<V, uint32x4_t>(
            s, raw, v, h, v_ext, v_open, h_ext, h_open, z, [](V a, V b) { return vceqq_s32(a, b); },
            [](uint32x4_t top, uint32x4_t below) { return vsriq_n_u32(top, below, 1); });
    }

    // The bytes of a block of 8 steps, 4 to a step; the de-interleaving load
    // of four byte streams is the transpose.
    static constexpr std::size_t kBlockSteps = 8;
    struct BitBlock {
        alignas(16) std::uint8_t bytes[8 * 4];
    };
    static void put_bits(BitBlock& block, std::size_t slot, uint32x4_t bits) {
        const uint16x4_t halves = vshrn_n_u32(bits, 16);
        const std::uint32_t word = vget_lane_u32(vreinterpret_u32_u8(vshrn_n_u16(vcombine_u16(halves, halves), 8)), 0);
        std::memcpy(block.bytes + 4 * slot, &word, sizeof word);
    }
    static void transpose(const BitBlock& block, std::uint8_t* dst, std::size_t stride) {
        const uint8x8x4_t lanes = vld4_u8(block.bytes);
        for (int k = 0; k < 4; ++k) vst1_u8(dst + k * stride, lanes.val[k]);
    }
    static std::uint32_t lane_bits(M m) { return byte_mask(m); }
    static std::uint32_t ge_mask(V s, V best) { return lane_bits(vcgeq_s32(s, best)); }
    static M lanes_from(std::size_t t) { return vcgtq_s32(iota(), set1(static_cast<T>(t - 1))); }
    static M lanes_between(int lo, int hi) {
        return vandq_u32(vcgtq_s32(iota(), set1(lo - 1)), vcgtq_s32(set1(hi + 1), iota()));
    }
    static V select(M m, V a, V b) { return vbslq_s32(m, a, b); }
};

}  // namespace

StripeOutcome fill_stripes_neon(StripeJob<std::int8_t>& job) { return run_job<NeonI8>(job); }
StripeOutcome fill_stripes_neon(StripeJob<std::int16_t>& job) { return run_job<NeonI16>(job); }
StripeOutcome fill_stripes_neon(StripeJob<std::int32_t>& job) { return run_job<NeonI32>(job); }

}  // namespace tessaly::simd
