// The operations of the AVX-512BW fill kernels: sixty-four 8-bit lanes
// (score passes only), thirty-two 16-bit lanes or sixteen 32-bit lanes, with
// compares into mask registers.
//
// Included only by the kernel sources that build them, after their target
// pragma and the stripe fill, so that every function here is built for the
// instruction sets of the source that includes it.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "gotoh_local_kernels_impl.h"

namespace tessaly::simd {
namespace {

// A mask register as a plain integer. GCC 12 has been seen to spill a mask
// register with a 16- or 32-bit store and read a wider integer back from the
// slot; an explicit kmov into a general register (which zero-extends) leaves
// the compiler nothing to widen.
TESSALY_ALWAYS_INLINE std::uint32_t mask_bits(__mmask32 m) {
    std::uint32_t r;
    asm("kmovd %1, %0" : "=r"(r) : "k"(m));
    return r;
}
TESSALY_ALWAYS_INLINE std::uint64_t mask_bits(__mmask64 m) {
    std::uint64_t r;
    asm("kmovq %1, %0" : "=r"(r) : "k"(m));
    return r;
}
TESSALY_ALWAYS_INLINE std::uint32_t mask_bits(__mmask16 m) {
    std::uint32_t r;
    asm("kmovw %1, %0" : "=r"(r) : "k"(m));
    return r;
}

// The traceback bytes of a block of 32 steps of 32 lanes, as 16 vectors:
// 128-bit part j of r[t] holds lanes 8j .. 8j + 7 of step t, then of step
// t + 16. Four rounds of unpacks make rows of them, written `stride` apart.
TESSALY_ALWAYS_INLINE void write_step_block(__m512i (&r)[16], std::uint8_t* dst, std::size_t stride) {
    using V = __m512i;
    butterfly(r, 16, 1, [](V& a, V& b) { const V lo = _mm512_unpacklo_epi8(a, b); b = _mm512_unpackhi_epi8(a, b); a = lo; });
    butterfly(r, 16, 2, [](V& a, V& b) { const V lo = _mm512_unpacklo_epi16(a, b); b = _mm512_unpackhi_epi16(a, b); a = lo; });
    butterfly(r, 16, 4, [](V& a, V& b) { const V lo = _mm512_unpacklo_epi32(a, b); b = _mm512_unpackhi_epi32(a, b); a = lo; });
    butterfly(r, 16, 8, [](V& a, V& b) { const V lo = _mm512_unpacklo_epi64(a, b); b = _mm512_unpackhi_epi64(a, b); a = lo; });
    // r[x], part p: row 8p + 4 * bit1 + 2 * bit2 + bit3 of x, steps from 16 * bit0 of x.
    for (int x = 0; x < 16; ++x) {
        std::uint8_t* out = dst + (4 * ((x >> 1) & 1) + 2 * ((x >> 2) & 1) + ((x >> 3) & 1)) * stride + 16 * (x & 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm512_castsi512_si128(r[x]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * stride), _mm512_extracti32x4_epi32(r[x], 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * stride), _mm512_extracti32x4_epi32(r[x], 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24 * stride), _mm512_extracti32x4_epi32(r[x], 3));
    }
}

// Score passes only: no traceback operations.
struct Avx512I8 {
    using T = std::int8_t;
    using V = __m512i;
    using M = __mmask64;
    static constexpr std::size_t kLanes = 64;
    static constexpr int kLaneShift = 0;
    static constexpr std::uint64_t kAllLanes = ~std::uint64_t{0};
    static constexpr T kMin = INT8_MIN;
    static constexpr std::int64_t kHigh = kHigh8;
    static constexpr bool kTraces = false;

    static V zero() { return _mm512_setzero_si512(); }
    static V set1(T x) { return _mm512_set1_epi8(x); }
    static V load(const T* p) { return _mm512_loadu_si512(p); }
    static V load_sets(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
    static void store(T* p, V v) { _mm512_storeu_si512(p, v); }
    static V add(V a, V b) { return _mm512_adds_epi8(a, b); }
    static V max(V a, V b) { return _mm512_max_epi8(a, b); }
    static V min(V a, V b) { return _mm512_min_epi8(a, b); }

    // `prev` moved up one lane; lane 0 takes the top lane of `in`. A byte
    // permute across the whole vector needs VBMI (see
    // gotoh_local_kernels_avx512vbmi.cpp), so: each 128-bit part of `prev`
    // next to the part below it (`in`'s top part below part 0), then one byte
    // across.
    static V shift_up(V prev, V in) { return _mm512_alignr_epi8(prev, _mm512_alignr_epi64(prev, in, 6), 15); }
    static V score(V a, V b, V cm, V cx) { return _mm512_mask_blend_epi8(_mm512_test_epi8_mask(a, b), cx, cm); }
    struct BitConsts {};
    static constexpr std::size_t kBlockSteps = 16;
    struct BitBlock {};

    static std::uint64_t ge_mask(V s, V best) { return mask_bits(_mm512_cmpge_epi8_mask(s, best)); }
    static M lanes_from(std::size_t t) { return t >= 64 ? 0u : static_cast<M>(~std::uint64_t{0} << t); }
    static M lanes_between(int lo, int hi) {
        if (lo > hi) return 0;
        const std::uint64_t upto = hi >= 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << hi) - 1;
        return static_cast<M>(upto & ~((std::uint64_t{1} << lo) - 1));
    }
    static std::uint64_t lane_bits(M m) { return mask_bits(m); }
    static V select(M m, V a, V b) { return _mm512_mask_blend_epi8(m, b, a); }
};

struct Avx512I16 {
    using T = std::int16_t;
    using V = __m512i;
    using M = __mmask32;
    static constexpr std::size_t kLanes = 32;
    static constexpr int kLaneShift = 0;
    static constexpr std::uint32_t kAllLanes = 0xFFFFFFFFu;
    static constexpr T kMin = INT16_MIN;
    static constexpr std::int64_t kHigh = kHigh16;

    static V zero() { return _mm512_setzero_si512(); }
    static V set1(T x) { return _mm512_set1_epi16(x); }
    static V load(const T* p) { return _mm512_loadu_si512(p); }
    static V load_sets(const std::uint8_t* p) { return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
    static void store(T* p, V v) { _mm512_storeu_si512(p, v); }
    static V add(V a, V b) { return _mm512_adds_epi16(a, b); }
    static V max(V a, V b) { return _mm512_max_epi16(a, b); }
    static V min(V a, V b) { return _mm512_min_epi16(a, b); }

    // `prev` moved up one lane; lane 0 takes the top lane of `in`.
    static V shift_up(V prev, V in) {
        const V idx = _mm512_set_epi16(30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,  //
                                       14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 63);
        return _mm512_permutex2var_epi16(prev, idx, in);
    }
    static V score(V a, V b, V cm, V cx) { return _mm512_mask_blend_epi16(_mm512_test_epi16_mask(a, b), cx, cm); }
    struct BitConsts {
        V bit[8];
    };
    static BitConsts bit_consts() {
        BitConsts k;
        for (int b = 0; b < 8; ++b) k.bit[b] = _mm512_set1_epi16(static_cast<short>(1 << b));
        hide(k.bit);
        return k;
    }
    static V trace_bits(V s, V raw, V v, V h, V v_ext, V v_open, V h_ext, V h_open, V z, const BitConsts& k) {
        V bits = _mm512_maskz_mov_epi16(_mm512_cmpeq_epi16_mask(s, raw), k.bit[0]);
        bits = _mm512_mask_add_epi16(bits, _mm512_cmpeq_epi16_mask(s, v), bits, k.bit[1]);
        bits = _mm512_mask_add_epi16(bits, _mm512_cmpeq_epi16_mask(s, h), bits, k.bit[2]);
        bits = _mm512_mask_add_epi16(bits, _mm512_cmpeq_epi16_mask(v, v_ext), bits, k.bit[3]);
        bits = _mm512_mask_add_epi16(bits, _mm512_cmpeq_epi16_mask(v, v_open), bits, k.bit[4]);
        bits = _mm512_mask_add_epi16(bits, _mm512_cmpeq_epi16_mask(h, h_ext), bits, k.bit[5]);
        bits = _mm512_mask_add_epi16(bits, _mm512_cmpeq_epi16_mask(h, h_open), bits, k.bit[6]);
        bits = _mm512_mask_add_epi16(bits, _mm512_cmpeq_epi16_mask(s, z), bits, k.bit[7]);
        return bits;
    }

    // The bytes of a block of 32 steps, kept as words until the transpose.
    static constexpr std::size_t kBlockSteps = 32;
    struct BitBlock {
        alignas(64) T words[32][32];
    };
    static void put_bits(BitBlock& block, std::size_t slot, V bits) { store(block.words[slot], bits); }
    static void transpose(const BitBlock& block, std::uint8_t* dst, std::size_t stride) {
        V r[16];
        for (int t = 0; t < 16; ++t) r[t] = _mm512_packus_epi16(load(block.words[t]), load(block.words[t + 16]));
        write_step_block(r, dst, stride);
    }
    static std::uint32_t ge_mask(V s, V best) { return mask_bits(_mm512_cmpge_epi16_mask(s, best)); }
    static M lanes_from(std::size_t t) { return t >= 32 ? 0u : static_cast<M>(~0u << t); }
    static M lanes_between(int lo, int hi) {
        if (lo > hi) return 0;
        const std::uint64_t upto = (std::uint64_t{2} << hi) - 1;
        return static_cast<M>(upto & ~((std::uint64_t{1} << lo) - 1));
    }
    static std::uint32_t lane_bits(M m) { return mask_bits(m); }
    static V select(M m, V a, V b) { return _mm512_mask_blend_epi16(m, b, a); }
};

struct Avx512I32 {
    using T = std::int32_t;
    using V = __m512i;
    using M = __mmask16;
    static constexpr std::size_t kLanes = 16;
    static constexpr int kLaneShift = 0;
    static constexpr std::uint32_t kAllLanes = 0xFFFFu;
    static constexpr T kMin = INT32_MIN;
    static constexpr std::int64_t kHigh = kHigh32;

    static V zero() { return _mm512_setzero_si512(); }
    static V set1(T x) { return _mm512_set1_epi32(x); }
    static V load(const T* p) { return _mm512_loadu_si512(p); }
    static V load_sets(const std::uint8_t* p) { return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
    static void store(T* p, V v) { _mm512_storeu_si512(p, v); }
    static V add(V a, V b) { return _mm512_add_epi32(a, b); }
    static V max(V a, V b) { return _mm512_max_epi32(a, b); }
    static V min(V a, V b) { return _mm512_min_epi32(a, b); }

    static V shift_up(V prev, V in) { return _mm512_alignr_epi32(prev, in, 15); }
    static V score(V a, V b, V cm, V cx) { return _mm512_mask_blend_epi32(_mm512_test_epi32_mask(a, b), cx, cm); }
    struct BitConsts {
        V bit[8];
    };
    static BitConsts bit_consts() {
        BitConsts k;
        for (int b = 0; b < 8; ++b) k.bit[b] = _mm512_set1_epi32(1 << b);
        hide(k.bit);
        return k;
    }
    static V trace_bits(V s, V raw, V v, V h, V v_ext, V v_open, V h_ext, V h_open, V z, const BitConsts& k) {
        V bits = _mm512_maskz_mov_epi32(_mm512_cmpeq_epi32_mask(s, raw), k.bit[0]);
        bits = _mm512_mask_add_epi32(bits, _mm512_cmpeq_epi32_mask(s, v), bits, k.bit[1]);
        bits = _mm512_mask_add_epi32(bits, _mm512_cmpeq_epi32_mask(s, h), bits, k.bit[2]);
        bits = _mm512_mask_add_epi32(bits, _mm512_cmpeq_epi32_mask(v, v_ext), bits, k.bit[3]);
        bits = _mm512_mask_add_epi32(bits, _mm512_cmpeq_epi32_mask(v, v_open), bits, k.bit[4]);
        bits = _mm512_mask_add_epi32(bits, _mm512_cmpeq_epi32_mask(h, h_ext), bits, k.bit[5]);
        bits = _mm512_mask_add_epi32(bits, _mm512_cmpeq_epi32_mask(h, h_open), bits, k.bit[6]);
        bits = _mm512_mask_add_epi32(bits, _mm512_cmpeq_epi32_mask(s, z), bits, k.bit[7]);
        return bits;
    }

    // The bytes of a block of 16 steps, 16 to a step.
    static constexpr std::size_t kBlockSteps = 16;
    struct BitBlock {
        alignas(64) std::uint8_t bytes[16 * 16];
    };
    static void put_bits(BitBlock& block, std::size_t slot, V bits) { store_bits(block.bytes + 16 * slot, bits); }
    static void transpose(const BitBlock& block, std::uint8_t* dst, std::size_t stride) {
        transpose16(block.bytes, 16, dst, stride);
    }
    static void store_bits(std::uint8_t* dst, V bits) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm512_cvtepi32_epi8(bits));
    }
    static std::uint32_t ge_mask(V s, V best) { return mask_bits(_mm512_cmpge_epi32_mask(s, best)); }
    static M lanes_from(std::size_t t) { return t >= 16 ? 0u : static_cast<M>(0xFFFFu << t); }
    static M lanes_between(int lo, int hi) {
        if (lo > hi) return 0;
        const std::uint64_t upto = (std::uint64_t{2} << hi) - 1;
        return static_cast<M>(upto & ~((std::uint64_t{1} << lo) - 1));
    }
    static std::uint32_t lane_bits(M m) { return mask_bits(m); }
    static V select(M m, V a, V b) { return _mm512_mask_blend_epi32(m, b, a); }
};

}  // namespace
}  // namespace tessaly::simd
