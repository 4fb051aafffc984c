// Vector fill kernels for AVX2: sixteen 16-bit lanes or eight 32-bit lanes.
//
// Only the functions below are built for AVX2 (by the target pragma, placed
// after every include); the dispatcher calls them only on processors that
// have it.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "gotoh_local_kernels_simd.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,popcnt"))), apply_to = function)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,popcnt")
#endif

#include "gotoh_local_kernels_impl.h"

namespace tessaly::simd {
namespace {

// The traceback byte of every lane, in its low byte.
template <__m256i (*CmpEq)(__m256i, __m256i), __m256i (*Set1)(int)>
TESSALY_ALWAYS_INLINE __m256i avx2_trace_bits(__m256i s, __m256i raw, __m256i v, __m256i h, __m256i v_ext,
                                              __m256i v_open, __m256i h_ext, __m256i h_open, __m256i zero) {
    __m256i bits = _mm256_and_si256(CmpEq(s, raw), Set1(0x01));
    bits = _mm256_or_si256(bits, _mm256_and_si256(CmpEq(s, v), Set1(0x02)));
    bits = _mm256_or_si256(bits, _mm256_and_si256(CmpEq(s, h), Set1(0x04)));
    bits = _mm256_or_si256(bits, _mm256_and_si256(CmpEq(v, v_ext), Set1(0x08)));
    bits = _mm256_or_si256(bits, _mm256_and_si256(CmpEq(v, v_open), Set1(0x10)));
    bits = _mm256_or_si256(bits, _mm256_and_si256(CmpEq(h, h_ext), Set1(0x20)));
    bits = _mm256_or_si256(bits, _mm256_and_si256(CmpEq(h, h_open), Set1(0x40)));
    bits = _mm256_or_si256(bits, _mm256_and_si256(CmpEq(s, zero), Set1(0x80)));
    return bits;
}

TESSALY_ALWAYS_INLINE __m256i cmpeq16(__m256i a, __m256i b) { return _mm256_cmpeq_epi16(a, b); }
TESSALY_ALWAYS_INLINE __m256i cmpeq32(__m256i a, __m256i b) { return _mm256_cmpeq_epi32(a, b); }
TESSALY_ALWAYS_INLINE __m256i set16(int x) { return _mm256_set1_epi16(static_cast<short>(x)); }
TESSALY_ALWAYS_INLINE __m256i set32(int x) { return _mm256_set1_epi32(x); }

struct Avx2I16 {
    using T = std::int16_t;
    using V = __m256i;
    using M = __m256i;
    static constexpr std::size_t kLanes = 16;
    static constexpr int kLaneShift = 1;  // a lane owns two bits of a byte mask
    static constexpr std::uint64_t kAllLanes = 0x55555555u;
    static constexpr T kMin = INT16_MIN, kMax = INT16_MAX;
    static constexpr std::int64_t kLow = kLow16, kHigh = kHigh16;

    static V zero() { return _mm256_setzero_si256(); }
    static V set1(T x) { return _mm256_set1_epi16(x); }
    static V load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(T* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static V add(V a, V b) { return _mm256_adds_epi16(a, b); }
    static V max(V a, V b) { return _mm256_max_epi16(a, b); }
    static V min(V a, V b) { return _mm256_min_epi16(a, b); }
    static V iota() { return _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }

    // `prev` moved up one lane; lane 0 takes *top (the top lane of the load
    // that ends there, so the load never overlaps a recent store).
    static V shift_in(V prev, const T* top) {
        const V in = load(top - 15);
        return _mm256_alignr_epi8(prev, _mm256_permute2x128_si256(prev, in, 0x03), 14);
    }
    static V score(V a, V b, V cm, V cx) {
        const V none = _mm256_cmpeq_epi16(_mm256_and_si256(a, b), zero());
        return _mm256_blendv_epi8(cm, cx, none);
    }
    static V trace_bits(V s, V raw, V v, V h, V v_ext, V v_open, V h_ext, V h_open, V z) {
        return avx2_trace_bits<cmpeq16, set16>(s, raw, v, h, v_ext, v_open, h_ext, h_open, z);
    }
    static void store_bits(std::uint8_t* dst, V bits) {
        const V packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(bits, bits), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(packed));
    }
    static std::uint64_t ge_mask(V s, V best) {
        const unsigned below = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(best, s)));
        return ~below & 0x55555555u;
    }
    static M lanes_from(std::size_t t) { return _mm256_cmpgt_epi16(iota(), set1(static_cast<T>(t - 1))); }
    static M lanes_between(int lo, int hi) {
        return _mm256_and_si256(_mm256_cmpgt_epi16(iota(), set1(static_cast<T>(lo - 1))),
                                _mm256_cmpgt_epi16(set1(static_cast<T>(hi + 1)), iota()));
    }
    static std::uint64_t lane_bits(M m) { return static_cast<unsigned>(_mm256_movemask_epi8(m)) & 0x55555555u; }
    static V select(M m, V a, V b) { return _mm256_blendv_epi8(b, a, m); }
    static void transpose(const std::uint8_t* block, std::uint8_t* dst, std::size_t stride) {
        transpose16(block, 16, dst, stride);
    }
};

struct Avx2I32 {
    using T = std::int32_t;
    using V = __m256i;
    using M = __m256i;
    static constexpr std::size_t kLanes = 8;
    static constexpr int kLaneShift = 0;
    static constexpr std::uint64_t kAllLanes = 0xFFu;
    static constexpr T kMin = INT32_MIN, kMax = INT32_MAX;
    static constexpr std::int64_t kLow = kLow32, kHigh = kHigh32;

    static V zero() { return _mm256_setzero_si256(); }
    static V set1(T x) { return _mm256_set1_epi32(x); }
    static V load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(T* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static V add(V a, V b) { return _mm256_add_epi32(a, b); }
    static V max(V a, V b) { return _mm256_max_epi32(a, b); }
    static V min(V a, V b) { return _mm256_min_epi32(a, b); }
    static V iota() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }

    static V shift_in(V prev, const T* top) {
        const V in = load(top - 7);
        return _mm256_alignr_epi8(prev, _mm256_permute2x128_si256(prev, in, 0x03), 12);
    }
    static V score(V a, V b, V cm, V cx) {
        const V none = _mm256_cmpeq_epi32(_mm256_and_si256(a, b), zero());
        return _mm256_blendv_epi8(cm, cx, none);
    }
    static V trace_bits(V s, V raw, V v, V h, V v_ext, V v_open, V h_ext, V h_open, V z) {
        return avx2_trace_bits<cmpeq32, set32>(s, raw, v, h, v_ext, v_open, h_ext, h_open, z);
    }
    static void store_bits(std::uint8_t* dst, V bits) {
        // Byte 0 of each dword to the front of its half, then the halves together.
        const V gather = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                          0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
        const V bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bits, gather), _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
    }
    static std::uint64_t ge_mask(V s, V best) {
        const unsigned below = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(best, s))));
        return ~below & 0xFFu;
    }
    static M lanes_from(std::size_t t) { return _mm256_cmpgt_epi32(iota(), set1(static_cast<T>(t - 1))); }
    static M lanes_between(int lo, int hi) {
        return _mm256_and_si256(_mm256_cmpgt_epi32(iota(), set1(lo - 1)), _mm256_cmpgt_epi32(set1(hi + 1), iota()));
    }
    static std::uint64_t lane_bits(M m) {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m)));
    }
    static V select(M m, V a, V b) { return _mm256_blendv_epi8(b, a, m); }
    static void transpose(const std::uint8_t* block, std::uint8_t* dst, std::size_t stride) {
        transpose8(block, 8, dst, stride);
    }
};

}  // namespace

StripeOutcome fill_stripes_avx2(StripeJob<std::int16_t>& job) { return run_job<Avx2I16>(job); }
StripeOutcome fill_stripes_avx2(StripeJob<std::int32_t>& job) { return run_job<Avx2I32>(job); }

}  // namespace tessaly::simd

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif
