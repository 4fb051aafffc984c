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
// where their kept rows may be that far apart; every other fill here runs
// sixty-four lanes as two of those 256-bit vectors a step (TwoVectors): the
// same stripes as one 512-bit vector, in two chains of steps that hide each
// other's latency, where one vector a step left the vector units waiting.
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
    static V shift_up(V prev, V in) {
        const V idx = _mm256_set_epi8(30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,  //
                                      14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 63);
        return _mm256_permutex2var_epi8(prev, idx, in);
    }
    static V score(V a, V b, V cm, V cx) { return _mm256_mask_blend_epi8(_mm256_test_epi8_mask(a, b), cx, cm); }
};

}  // namespace

StripeOutcome fill_stripes_avx512vbmi(StripeJob<std::int8_t>& job) {
    if (job.half_width) return run_job<Avx512VbmiHalfI8>(job);
    return run_job<TwoVectors<Avx512VbmiHalfI8>, TwoVectors<Avx512VbmiI8>>(job);
}

}  // namespace tessaly::simd

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif
