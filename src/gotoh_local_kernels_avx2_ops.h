// The operations of the AVX2 fill kernels: thirty-two 8-bit lanes (score
// passes only), sixteen 16-bit lanes or eight 32-bit lanes.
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

// The traceback byte of every lane, in its low byte.
template <__m256i (*CmpEq)(__m256i, __m256i)>
TESSALY_ALWAYS_INLINE __m256i avx2_trace_bits(__m256i s, __m256i raw, __m256i v, __m256i h, __m256i v_ext,
                                              __m256i v_open, __m256i h_ext, __m256i h_open, __m256i zero,
                                              const __m256i (&bit)[8]) {
    // Each compare gives all-ones in the lanes where its two values are equal, so ANDing with
    // bit[k] keeps just that bit and the ORs collect them. Ties set several bits: s equal to both
    // v and h gives 0b110 = 6 from the first three tests. Since bit[k] is 1 << k in every lane,
    // only a lane's low byte is ever nonzero.
    __m256i bits = _mm256_and_si256(CmpEq(s, raw), bit[0]);
    bits = _mm256_or_si256(bits, _mm256_and_si256(CmpEq(s, v), bit[1]));
    bits = _mm256_or_si256(bits, _mm256_and_si256(CmpEq(s, h), bit[2]));
    bits = _mm256_or_si256(bits, _mm256_and_si256(CmpEq(v, v_ext), bit[3]));
    bits = _mm256_or_si256(bits, _mm256_and_si256(CmpEq(v, v_open), bit[4]));
    bits = _mm256_or_si256(bits, _mm256_and_si256(CmpEq(h, h_ext), bit[5]));
    bits = _mm256_or_si256(bits, _mm256_and_si256(CmpEq(h, h_open), bit[6]));
    bits = _mm256_or_si256(bits, _mm256_and_si256(CmpEq(s, zero), bit[7]));
    return bits;
}

// The three compares as plain functions, so that each can be given as the CmpEq argument of
// avx2_trace_bits.
TESSALY_ALWAYS_INLINE __m256i cmpeq8(__m256i a, __m256i b) { return _mm256_cmpeq_epi8(a, b); }
TESSALY_ALWAYS_INLINE __m256i cmpeq16(__m256i a, __m256i b) { return _mm256_cmpeq_epi16(a, b); }
TESSALY_ALWAYS_INLINE __m256i cmpeq32(__m256i a, __m256i b) { return _mm256_cmpeq_epi32(a, b); }

// The traceback bytes of a block of 16 steps of 16 lanes, as 8 vectors:
// 128-bit half j of r[t] holds lanes 8j .. 8j + 7 of step t, then of step
// t + 8. Four rounds of unpacks make rows of them, written `stride` apart.
TESSALY_ALWAYS_INLINE void write_step_block(__m256i (&r)[8], std::uint8_t* dst, std::size_t stride) {
    using V = __m256i;
    // AVX2 unpacks interleave only within each 128-bit half. Through all four rounds, half j keeps
    // lanes 8j .. 8j + 7, and the two halves are stored to separate groups of rows below.
    butterfly(r, 8, 1, [](V& a, V& b) { const V lo = _mm256_unpacklo_epi8(a, b); b = _mm256_unpackhi_epi8(a, b); a = lo; });
    butterfly(r, 8, 2, [](V& a, V& b) { const V lo = _mm256_unpacklo_epi16(a, b); b = _mm256_unpackhi_epi16(a, b); a = lo; });
    butterfly(r, 8, 4, [](V& a, V& b) { const V lo = _mm256_unpacklo_epi32(a, b); b = _mm256_unpackhi_epi32(a, b); a = lo; });
    butterfly(r, 8, 1, [](V& a, V& b) { const V lo = _mm256_unpacklo_epi64(a, b); b = _mm256_unpackhi_epi64(a, b); a = lo; });
    // r[x], half h: row 8h + 4 * bit1 + 2 * bit2 + bit0 of x, all 16 steps.
    for (int x = 0; x < 8; ++x) {
        // For example, x = 3 (bits 0 and 1 set) gives row 4 + 1 = 5, and row 13 from its high
        // half; x = 4 gives rows 2 and 10. Each 16-byte store is one row's 16 steps, so every row
        // needs 16 writable bytes from dst.
        std::uint8_t* out = dst + (4 * ((x >> 1) & 1) + 2 * ((x >> 2) & 1) + (x & 1)) * stride;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(r[x]));
        // The high half holds lanes 8 .. 15, so its rows lie 8 below those of the low half.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * stride), _mm256_extracti128_si256(r[x], 1));
    }
}

// One set1 vector per traceback bit. Each lane width fills bit[b] with 1 << b at its own lane
// size, so the same struct serves all three.
struct Avx2BitConsts {
    __m256i bit[8];
};

// Traceback bytes for fills of the local flavour only (see
// has_traced_8bit_lanes).
struct Avx2I8 {
    using T = std::int8_t;
    using V = __m256i;
    using M = __m256i;
    // movemask_epi8 gives one bit per byte, so lane k is bit k with no shift, and all 32 bits are
    // lanes.
    static constexpr std::size_t kLanes = 32;
    static constexpr int kLaneShift = 0;
    static constexpr std::uint32_t kAllLanes = 0xFFFFFFFFu;
    static constexpr T kMin = INT8_MIN;
    static constexpr std::int64_t kHigh = kHigh8;

    static V zero() { return _mm256_setzero_si256(); }
    static V set1(T x) { return _mm256_set1_epi8(x); }
    static V load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static V load_sets(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(T* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    // adds_epi8 saturates at -128 and 127 instead of wrapping, so a value past the range stays
    // pinned at its bound.
    static V add(V a, V b) { return _mm256_adds_epi8(a, b); }
    static V max(V a, V b) { return _mm256_max_epi8(a, b); }
    static V min(V a, V b) { return _mm256_min_epi8(a, b); }
    // The lane indices, which lanes_from and lanes_between compare against.
    static V iota() {
        return _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                24, 25, 26, 27, 28, 29, 30, 31);
    }

    // The permute places in's high half below prev's low half. An alignr by 15 bytes in each half
    // then gives lane k prev's lane k - 1. Lane 16 takes lane 15 across the halves, and lane 0
    // takes in's lane 31.
    static V shift_up(V prev, V in) {
        return _mm256_alignr_epi8(prev, _mm256_permute2x128_si256(prev, in, 0x03), 15);
    }
    // Lanes whose fill sets share no bit (a & b is zero) take cx, and all others take cm, so a set
    // matches another through any common bit.
    static V score(V a, V b, V cm, V cx) {
        const V none = _mm256_cmpeq_epi8(_mm256_and_si256(a, b), zero());
        return _mm256_blendv_epi8(cm, cx, none);
    }
    using BitConsts = Avx2BitConsts;
    static BitConsts bit_consts() {
        BitConsts k;
        // Casting to char keeps 1 << 7 = 128 as the byte 0x80.
        for (int b = 0; b < 8; ++b) k.bit[b] = _mm256_set1_epi8(static_cast<char>(1 << b));
        hide(k.bit);
        return k;
    }
    static V trace_bits(V s, V raw, V v, V h, V v_ext, V v_open, V h_ext, V h_open, V z, const BitConsts& k) {
        return avx2_trace_bits<cmpeq8>(s, raw, v, h, v_ext, v_open, h_ext, h_open, z, k.bit);
    }

    // The bytes of a block of 16 steps: each half of the lanes is written as
    // Avx2I16 writes its block (write_step_block), steps t and t + 8 laid out
    // as its pack of words would lay them.
    static constexpr std::size_t kBlockSteps = 16;
    // 16 steps of 32 bytes, aligned to 32 because put_bits uses the aligned store.
    struct BitBlock {
        alignas(32) std::uint8_t bytes[16][32];
    };
    static void put_bits(BitBlock& block, std::size_t slot, V bits) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(block.bytes[slot]), bits);
    }
    // For each half of the lanes, step t's 16 bytes go low and step t + 8's go high. The 0xD8
    // permute reorders the 64-bit quarters, so 128-bit part j holds lanes 8j .. 8j + 7 of step t,
    // then of step t + 8, as write_step_block expects. Lanes 16 .. 31 become rows 16 .. 31, hence
    // the 16 * stride offset.
    static void transpose(const BitBlock& block, std::uint8_t* dst, std::size_t stride) {
        for (int half = 0; half < 2; ++half) {
            V r[8];
            for (int t = 0; t < 8; ++t) {
                const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(block.bytes[t] + 16 * half));
                const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(block.bytes[t + 8] + 16 * half));
                r[t] = _mm256_permute4x64_epi64(_mm256_set_m128i(b, a), 0xD8);
            }
            write_step_block(r, dst + 16 * half * stride, stride);
        }
    }

    // cmpgt marks the lanes where s < best. Its complement is the lanes where s >= best, one bit
    // per lane.
    static std::uint32_t ge_mask(V s, V best) {
        return ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(best, s)));
    }
    // Lanes with index t or above: t = 5 gives lanes 5 .. 31. For t = 0, t - 1 wraps to all-ones,
    // which as an 8-bit -1 selects every lane; t = 32 selects none.
    static M lanes_from(std::size_t t) { return _mm256_cmpgt_epi8(iota(), set1(static_cast<T>(t - 1))); }
    // Lanes lo .. hi inclusive: lo = 2, hi = 4 gives lanes 2, 3 and 4. lo > hi gives no lane.
    static M lanes_between(int lo, int hi) {
        return _mm256_and_si256(_mm256_cmpgt_epi8(iota(), set1(static_cast<T>(lo - 1))),
                                _mm256_cmpgt_epi8(set1(static_cast<T>(hi + 1)), iota()));
    }
    // movemask takes the top bit of each byte, one bit per 8-bit lane.
    static std::uint32_t lane_bits(M m) { return static_cast<unsigned>(_mm256_movemask_epi8(m)); }
    // blendv takes a wherever a mask byte's top bit is set. Compare masks fill whole lanes, so
    // this byte blend serves every lane width.
    static V select(M m, V a, V b) { return _mm256_blendv_epi8(b, a, m); }
};

struct Avx2I16 {
    using T = std::int16_t;
    using V = __m256i;
    using M = __m256i;
    static constexpr std::size_t kLanes = 16;
    // movemask_epi8 gives two equal bits per 16-bit lane. kAllLanes keeps the low one, so lane k
    // is bit 2k; lane 3, for example, is bit 6.
    static constexpr int kLaneShift = 1;  // a lane owns two bits of a byte mask
    static constexpr std::uint32_t kAllLanes = 0x55555555u;
    static constexpr T kMin = INT16_MIN;
    static constexpr std::int64_t kHigh = kHigh16;

    static V zero() { return _mm256_setzero_si256(); }
    static V set1(T x) { return _mm256_set1_epi16(x); }
    static V load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    // Sixteen set bytes, each zero-extended to a 16-bit lane.
    static V load_sets(const std::uint8_t* p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
    static void store(T* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    // Saturating, as in the 8-bit add: a value past the 16-bit range stays pinned at its bound.
    static V add(V a, V b) { return _mm256_adds_epi16(a, b); }
    static V max(V a, V b) { return _mm256_max_epi16(a, b); }
    static V min(V a, V b) { return _mm256_min_epi16(a, b); }
    static V iota() { return _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }

    // `prev` moved up one lane; lane 0 takes the top lane of `in`.
    static V shift_up(V prev, V in) {
        // 14 bytes is one 16-bit lane; the permute works as in Avx2I8.
        return _mm256_alignr_epi8(prev, _mm256_permute2x128_si256(prev, in, 0x03), 14);
    }
    static V score(V a, V b, V cm, V cx) {
        const V none = _mm256_cmpeq_epi16(_mm256_and_si256(a, b), zero());
        return _mm256_blendv_epi8(cm, cx, none);
    }
    using BitConsts = Avx2BitConsts;
    static BitConsts bit_consts() {
        BitConsts k;
        for (int b = 0; b < 8; ++b) k.bit[b] = _mm256_set1_epi16(static_cast<short>(1 << b));
        hide(k.bit);
        return k;
    }
    static V trace_bits(V s, V raw, V v, V h, V v_ext, V v_open, V h_ext, V h_open, V z, const BitConsts& k) {
        return avx2_trace_bits<cmpeq16>(s, raw, v, h, v_ext, v_open, h_ext, h_open, z, k.bit);
    }

    // The bytes of a block of 16 steps, kept as words until the transpose.
    static constexpr std::size_t kBlockSteps = 16;
    struct BitBlock {
        alignas(32) T words[16][16];
    };
    static void put_bits(BitBlock& block, std::size_t slot, V bits) { store(block.words[slot], bits); }
    static void transpose(const BitBlock& block, std::uint8_t* dst, std::size_t stride) {
        V r[8];
        // packus_epi16 packs within 128-bit halves. The low half gets lanes 0 .. 7 of step t, then
        // of step t + 8, and the high half gets lanes 8 .. 15, the layout write_step_block takes.
        // The words hold at most 0xFF, so the unsigned saturation leaves them unchanged.
        for (int t = 0; t < 8; ++t) r[t] = _mm256_packus_epi16(load(block.words[t]), load(block.words[t + 8]));
        write_step_block(r, dst, stride);
    }
    static std::uint32_t ge_mask(V s, V best) {
        const unsigned below = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(best, s)));
        // Keeps one bit per lane, the even one, matching kAllLanes.
        return ~below & 0x55555555u;
    }
    // The same rule as the 8-bit form: t = 0 gives all 16 lanes, and t = 16 gives none.
    static M lanes_from(std::size_t t) { return _mm256_cmpgt_epi16(iota(), set1(static_cast<T>(t - 1))); }
    static M lanes_between(int lo, int hi) {
        return _mm256_and_si256(_mm256_cmpgt_epi16(iota(), set1(static_cast<T>(lo - 1))),
                                _mm256_cmpgt_epi16(set1(static_cast<T>(hi + 1)), iota()));
    }
    // One bit per lane, lane k at bit 2k.
    static std::uint32_t lane_bits(M m) { return static_cast<unsigned>(_mm256_movemask_epi8(m)) & 0x55555555u; }
    static V select(M m, V a, V b) { return _mm256_blendv_epi8(b, a, m); }
};

struct Avx2I32 {
    using T = std::int32_t;
    using V = __m256i;
    using M = __m256i;
    static constexpr std::size_t kLanes = 8;
    static constexpr int kLaneShift = 0;
    // movemask_ps reads one sign bit per 32-bit lane: eight bits, with no shift.
    static constexpr std::uint32_t kAllLanes = 0xFFu;
    static constexpr T kMin = INT32_MIN;
    static constexpr std::int64_t kHigh = kHigh32;

    static V zero() { return _mm256_setzero_si256(); }
    static V set1(T x) { return _mm256_set1_epi32(x); }
    static V load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    // Only eight set bytes are read (the low 64 bits), each zero-extended to a 32-bit lane.
    static V load_sets(const std::uint8_t* p) { return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }
    static void store(T* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    // add_epi32 wraps on overflow; AVX2 has no saturating 32-bit add, unlike the 8- and 16-bit
    // adds above.
    static V add(V a, V b) { return _mm256_add_epi32(a, b); }
    static V max(V a, V b) { return _mm256_max_epi32(a, b); }
    static V min(V a, V b) { return _mm256_min_epi32(a, b); }
    static V iota() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }

    static V shift_up(V prev, V in) {
        // 12 bytes is one 32-bit lane.
        return _mm256_alignr_epi8(prev, _mm256_permute2x128_si256(prev, in, 0x03), 12);
    }
    static V score(V a, V b, V cm, V cx) {
        const V none = _mm256_cmpeq_epi32(_mm256_and_si256(a, b), zero());
        return _mm256_blendv_epi8(cm, cx, none);
    }
    using BitConsts = Avx2BitConsts;
    static BitConsts bit_consts() {
        BitConsts k;
        for (int b = 0; b < 8; ++b) k.bit[b] = _mm256_set1_epi32(1 << b);
        hide(k.bit);
        return k;
    }
    static V trace_bits(V s, V raw, V v, V h, V v_ext, V v_open, V h_ext, V h_open, V z, const BitConsts& k) {
        return avx2_trace_bits<cmpeq32>(s, raw, v, h, v_ext, v_open, h_ext, h_open, z, k.bit);
    }

    // The bytes of a block of 8 steps, 8 to a step.
    static constexpr std::size_t kBlockSteps = 8;
    struct BitBlock {
        // 8 steps of 8 lanes, one byte each.
        alignas(32) std::uint8_t bytes[8 * 8];
    };
    // Step slot's 8 bytes start at byte 8 * slot.
    static void put_bits(BitBlock& block, std::size_t slot, V bits) { store_bits(block.bytes + 8 * slot, bits); }
    static void transpose(const BitBlock& block, std::uint8_t* dst, std::size_t stride) {
        // The source rows are 8 bytes apart, one per step.
        transpose8(block.bytes, 8, dst, stride);
    }
    static void store_bits(std::uint8_t* dst, V bits) {
        // Byte 0 of each dword to the front of its half, then the halves together.
        const V gather = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                          0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
        // The shuffle leaves the bytes of lanes 0 .. 3 in dword 0 and those of lanes 4 .. 7 in
        // dword 4 (index -1 zeroes a byte). The dword permute moves those two into dwords 0 and 1,
        // so the 8 low bytes are lanes 0 .. 7 in order.
        const V bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bits, gather), _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
    }
    static std::uint32_t ge_mask(V s, V best) {
        // Each compare lane is all-ones or zero, so its float sign bit is the lane's mask bit.
        const unsigned below = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(best, s))));
        return ~below & 0xFFu;
    }
    static M lanes_from(std::size_t t) { return _mm256_cmpgt_epi32(iota(), set1(static_cast<T>(t - 1))); }
    static M lanes_between(int lo, int hi) {
        // T is int here, so lo - 1 and hi + 1 need no cast.
        return _mm256_and_si256(_mm256_cmpgt_epi32(iota(), set1(lo - 1)), _mm256_cmpgt_epi32(set1(hi + 1), iota()));
    }
    static std::uint32_t lane_bits(M m) {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m)));
    }
    static V select(M m, V a, V b) { return _mm256_blendv_epi8(b, a, m); }
};

}  // namespace
}  // namespace tessaly::simd
