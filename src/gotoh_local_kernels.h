// The fill kernels and their choice at run time. Internal to the engine (the
// aligners reach them through fill_table); the kernel test program uses the
// entry points below to run every kernel the processor supports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gotoh_local.h"

namespace tessaly {

enum class Kernel : std::uint8_t {
    Scalar,     // fill_scalar: 64-bit values, one cell at a time
    Avx2,       // 16 x 16-bit or 8 x 32-bit lanes
    Avx512,     // 32 x 16-bit or 16 x 32-bit lanes (AVX-512BW)
};

const char* kernel_name(Kernel kernel) noexcept;

// The kernels built into this module that this processor can run, the
// scalar one first and the fastest last.
std::vector<Kernel> supported_kernels();

// What a fill did besides the table: its summary, and the width of the lanes
// that gave the exact values (16, 32, or 64 for the scalar fill).
struct KernelRun {
    FillSummary summary;
    unsigned lane_bits = 64;
};

// One fill with the given kernel, which must be supported. A vector kernel
// starts with 16-bit lanes and runs again with 32-bit lanes, then with the
// scalar fill, whenever a value leaves the range its lanes hold exactly; every
// result equals fill_scalar's, byte for byte.
KernelRun fill_with(Kernel kernel, const std::uint8_t* codes1, std::size_t n, const std::uint8_t* codes2,
                    std::size_t m, const ScoringParams& sc, const FillTraits& traits, std::uint8_t* trace);

}  // namespace tessaly
