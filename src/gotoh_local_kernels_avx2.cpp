// Vector fill kernels for AVX2: thirty-two 8-bit lanes (score passes, and
// fills of the local flavour with traceback bytes), sixteen 16-bit lanes or
// eight 32-bit lanes (the operations are in
// gotoh_local_kernels_avx2_ops.h).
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

#include "gotoh_local_kernels_avx2_ops.h"

namespace tessaly::simd {

StripeOutcome fill_stripes_avx2(StripeJob<std::int8_t>& job) { return run_job<Avx2I8>(job); }
StripeOutcome fill_stripes_avx2(StripeJob<std::int16_t>& job) { return run_job<Avx2I16>(job); }
StripeOutcome fill_stripes_avx2(StripeJob<std::int32_t>& job) { return run_job<Avx2I32>(job); }

}  // namespace tessaly::simd

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif
