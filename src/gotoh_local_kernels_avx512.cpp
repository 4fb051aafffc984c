// Vector fill kernels for AVX-512BW: sixty-four 8-bit lanes (score passes;
// fills with traceback bytes run AVX2's thirty-two), thirty-two 16-bit lanes
// or sixteen 32-bit lanes, with compares into mask registers (the operations
// are in gotoh_local_kernels_avx512_ops.h).
//
// Only the functions below are built for AVX-512 (by the target pragma,
// placed after every include); the dispatcher calls them only on processors
// that have it.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
// GCC 12's AVX-512 headers start some intrinsics from a self-initialised
// "undefined" vector, which -Wmaybe-uninitialized (or -Wuninitialized, for
// the widening loads) reports once inlined.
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
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx2,bmi,bmi2,popcnt"))), apply_to = function)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx2,bmi,bmi2,popcnt")
#endif

#include "gotoh_local_kernels_avx2_ops.h"
#include "gotoh_local_kernels_avx512_ops.h"

namespace tessaly::simd {

// With traceback bytes, 8-bit lanes run AVX2's thirty-two.
StripeOutcome fill_stripes_avx512(StripeJob<std::int8_t>& job) {
    if (job.trace != nullptr) return run_job<Avx2I8>(job);
    return run_job<Avx512I8, TwoVectors<Avx512I8>>(job);
}
StripeOutcome fill_stripes_avx512(StripeJob<std::int16_t>& job) { return run_job<Avx512I16, TwoVectors<Avx512I16>>(job); }
StripeOutcome fill_stripes_avx512(StripeJob<std::int32_t>& job) { return run_job<Avx512I32>(job); }

}  // namespace tessaly::simd

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif
