// The 8-bit score-pass kernels of AVX-512BW, for processors that also have
// AVX-512 VBMI and VL: VBMI's byte permute across the whole vector moves the
// Score and Vertical lanes up by one in one instruction, where AVX-512BW
// alone takes two (a 64-bit align, then a byte align within each 128-bit
// part). The two shifts sit on every step's longest chain; everything else
// is the AVX-512BW kernel's, and wider lanes are its own.
//
// The rung of thirty-two 8-bit lanes that relative score passes try when
// sixty-four do not hold a stripe is AVX2's kernel, with the same permute
// at 256 bits and its letter test into a mask register (both from VL).
// Score passes in plain lanes run two 512-bit vectors a step (128 lanes)
// where their kept rows may be that far apart; every other score pass here
// runs sixty-four lanes as two of those 256-bit vectors a step (TwoVectors):
// the same stripes as one 512-bit vector, in two chains of steps that hide
// each other's latency, where one vector a step left the vector units
// waiting. Fills with traceback bytes (the local flavour's) run one of them.
//
// Only the function below is built for VBMI (by the target pragma, placed
// after every include); the dispatcher calls it only on processors that
// have it.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
// As in gotoh_local_kernels_avx512.cpp: GCC 12's AVX-512 headers set off
// these two on their own "undefined" vectors.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "gotoh_local_kernels_simd.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx2,bmi,bmi2,popcnt"))), \
                             apply_to = function)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512vbmi,avx2,bmi,bmi2,popcnt")
#endif

#include "gotoh_local_kernels_avx2_ops.h"
#include "gotoh_local_kernels_avx512_ops.h"

namespace tessaly::simd {
namespace {

struct Avx512VbmiI8 : Avx512I8 {
    // `prev` moved up one lane; lane 0 takes the top byte of `in` (index 127
    // of the pair).
    static V shift_up(V prev, V in) {
        const V idx = _mm512_set_epi8(62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,  //
                                      46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31,  //
                                      30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,  //
                                      14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 127);
        return _mm512_permutex2var_epi8(prev, idx, in);
    }
};

struct Avx512VbmiHalfI8 : Avx2I8 {
    static constexpr bool kTraces = false;  // score passes; Avx512VbmiTracedI8 writes bytes
    static V shift_up(V prev, V in) {
        const V idx = _mm256_set_epi8(30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,  //
                                      14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 63);
        return _mm256_permutex2var_epi8(prev, idx, in);
    }
    static V score(V a, V b, V cm, V cx) { return _mm256_mask_blend_epi8(_mm256_test_epi8_mask(a, b), cx, cm); }
};

// Thirty-two 8-bit lanes with traceback bytes (fills of the local flavour
// whose values fit them): a step's bits are its bytes as they stand, and a
// block of 32 steps is written as the 16-bit kernel writes its own
// (write_step_block), each pair of steps t and t + 16 laid out as its pack
// of words would lay them.
struct Avx512VbmiTracedI8 : Avx512VbmiHalfI8 {
    static constexpr bool kTraces = true;
    // Bits from compares into mask registers (AVX2's constants), in half the
    // operations of AVX2's.
    static V trace_bits(V s, V raw, V v, V h, V v_ext, V v_open, V h_ext, V h_open, V z, const BitConsts& k) {
        V bits = _mm256_maskz_mov_epi8(_mm256_cmpeq_epi8_mask(s, raw), k.bit[0]);
        bits = _mm256_mask_add_epi8(bits, _mm256_cmpeq_epi8_mask(s, v), bits, k.bit[1]);
        bits = _mm256_mask_add_epi8(bits, _mm256_cmpeq_epi8_mask(s, h), bits, k.bit[2]);
        bits = _mm256_mask_add_epi8(bits, _mm256_cmpeq_epi8_mask(v, v_ext), bits, k.bit[3]);
        bits = _mm256_mask_add_epi8(bits, _mm256_cmpeq_epi8_mask(v, v_open), bits, k.bit[4]);
        bits = _mm256_mask_add_epi8(bits, _mm256_cmpeq_epi8_mask(h, h_ext), bits, k.bit[5]);
        bits = _mm256_mask_add_epi8(bits, _mm256_cmpeq_epi8_mask(h, h_open), bits, k.bit[6]);
        bits = _mm256_mask_add_epi8(bits, _mm256_cmpeq_epi8_mask(s, z), bits, k.bit[7]);
        return bits;
    }

    static constexpr std::size_t kBlockSteps = 32;
    struct BitBlock {
        alignas(64) std::uint8_t bytes[32][32];
    };
    static void put_bits(BitBlock& block, std::size_t slot, V bits) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(block.bytes[slot]), bits);
    }
    static void transpose(const BitBlock& block, std::uint8_t* dst, std::size_t stride) {
        // Each 128-bit part j: lanes 8j .. 8j + 7 of step t, then of step t + 16.
        const __m512i pairs = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
        __m512i r[16];
        for (int t = 0; t < 16; ++t)
            r[t] = _mm512_permutex2var_epi64(
                _mm512_castsi256_si512(_mm256_load_si256(reinterpret_cast<const __m256i*>(block.bytes[t]))), pairs,
                _mm512_castsi256_si512(_mm256_load_si256(reinterpret_cast<const __m256i*>(block.bytes[t + 16]))));
        write_step_block(r, dst, stride);
    }
};

}  // namespace

StripeOutcome fill_stripes_avx512vbmi(StripeJob<std::int8_t>& job) {
    if (job.trace != nullptr) return run_job<Avx512VbmiTracedI8>(job);
    if (job.half_width) return run_job<Avx512VbmiHalfI8>(job);
    return run_job<TwoVectors<Avx512VbmiHalfI8>, TwoVectors<Avx512VbmiI8>>(job);
}

}  // namespace tessaly::simd

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif
