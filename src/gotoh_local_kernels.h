// The fill kernels and their choice at run time. Internal to the engine
// (the module only asks, at import, whether the choice can be followed); the
// kernel test program uses the entry points below to run every kernel the
// processor supports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gotoh_local_fill.h"

namespace tessaly {

// The fill kernels.
enum class Kernel : std::uint8_t {
    Scalar,      // 64-bit values, one cell at a time
    Avx2,        // 32 x 8-bit (score passes), 16 x 16-bit or 8 x 32-bit lanes
    Avx512,      // 64 x 8-bit (score passes), 32 x 16-bit or 16 x 32-bit lanes (AVX-512BW)
    Neon,        // 16 x 8-bit (score passes), 8 x 16-bit or 4 x 32-bit lanes (AArch64 Advanced SIMD)
    Avx512Vbmi,  // Avx512, its 8-bit lanes moved by VBMI's byte permute
};

const char* kernel_name(Kernel kernel) noexcept;

// The kernels built into this module that this processor can run, the
// scalar one first and the fastest last.
std::vector<Kernel> supported_kernels();

// The environment variable that chooses a slower kernel for the whole
// process ("scalar", "avx2", "neon", ...; any case), so that the aligners can be
// tested with each kernel the processor runs. Unset or empty: the fastest.
inline constexpr const char* kKernelVariable = "TESSALY_KERNEL";

// Why the kernel the variable names cannot be used (a name no kernel has, a
// kernel left out of this build or one this processor cannot run), or
// nothing when it can. The variable is read once, at the first call of this
// function or of fastest_kernel().
std::optional<std::string> kernel_choice_refusal();

// The kernel the aligners use: the fastest of the supported ones, or the one
// the variable names. Fails (InternalFailure) when the variable's choice is
// refused; the module refuses to load in that case, so its calls never get here.
Kernel fastest_kernel();

// What is filled: the whole table's sequences (fill sets; `sets1` followed by
// kSetPad zeros), scores and flavour.
struct FillPlan {
    const std::uint8_t* sets1 = nullptr;
    std::size_t n = 0;
    const std::uint8_t* sets2 = nullptr;
    std::size_t m = 0;
    ScoringParams sc;
    FillTraits traits;
};

// Which part of the table one fill computes and what it gives back. A fill
// starts at the border row 0, or goes on below a row computed before, and
// computes rows up to `last_row` in columns 0 .. `cols`, or in the columns
// right of a kept column up to `cols`; those cells are the same as in the
// whole table. It may write their traceback bytes (rows from column
// trace_first_col, the kept column's own byte left unwritten), report the
// end cells (a fill of the whole table only), keep checkpoint rows, and keep
// checkpoint columns (a fill of whole rows without traceback bytes only).
struct FillRange {
    const RowState* from = nullptr;  // go on below this row; null: start at row 0
    std::size_t last_row = 0;
    std::size_t cols = 0;
    LeftColumn left;  // start right of this column (column 0: the border)
    unsigned lane_bits = 8;  // the narrowest lanes worth trying (8, 16, 32 or 64; 16 at least with bytes)
    std::uint8_t* trace = nullptr;  // rows trace_first_row .. last_row, trace_stride bytes apart; or null
    std::size_t trace_first_row = 0;
    std::size_t trace_first_col = 0;  // the column of a row's first byte (left.col at most)
    std::size_t trace_stride = 0;     // 0: cols + 1
    std::size_t trace_from_col = 0;  // the bytes of columns below it may be left unwritten
    FillSummary* ends = nullptr;     // or null
    CheckpointRows* keep = nullptr;  // or null
    CheckpointColumns* columns = nullptr;  // or null
};

// One fill with the given kernel, which must be supported. A vector kernel
// starts with the narrowest lanes asked for and goes on in 32-bit lanes, then
// with 64-bit values, from the stripe where a value left the range its lanes
// hold exactly; every result equals the scalar fill's, byte for byte.
// Returns the widest lanes used (64 for the scalar fill).
unsigned fill_rows(Kernel kernel, const FillPlan& plan, const FillRange& range);

// The whole table in one fill, and the lanes that gave it.
struct KernelRun {
    FillSummary summary;
    unsigned lane_bits = 64;
};
KernelRun fill_with(Kernel kernel, const std::uint8_t* sets1, std::size_t n, const std::uint8_t* sets2,
                    std::size_t m, const ScoringParams& sc, const FillTraits& traits, std::uint8_t* trace);

// The plain scalar 64-bit fill of the whole table: the reference every fast
// kernel and every way of filling must equal. `sets1` and `sets2` hold fill
// sets (char_compare.h); `trace` must hold (n + 1) x (m + 1) bytes.
FillSummary fill_scalar(const std::uint8_t* sets1, std::size_t n, const std::uint8_t* sets2,
                        std::size_t m, const ScoringParams& sc, const FillTraits& traits,
                        std::uint8_t* trace);

// The whole table with the fastest kernel (the scalar one for tiny tables).
FillSummary fill_table(const std::uint8_t* sets1, std::size_t n, const std::uint8_t* sets2, std::size_t m,
                       const ScoringParams& sc, const FillTraits& traits, std::uint8_t* trace);

}  // namespace tessaly
