// The score pass of a best-alignment call: how it keeps what its walks need
// (its memory strategy and shape), what that takes, and the pass itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gotoh_local_fill.h"
#include "gotoh_local_kernels.h"
#include "gotoh_local_letters.h"

namespace tessaly {

// How a pass keeps what its walks need.
enum class PassMemory : std::uint8_t {
    WholeTable,   // one fill writes the whole traceback table
    Checkpoints,  // checkpoint rows about a block apart; the walks fill blocks again
    Segments,     // checkpoint rows several blocks apart; a walk fills its segment again
                  // without traceback bytes first, keeping a checkpoint every block
};

// The strategy and its sizes: the walks fill again `block_rows` rows at a
// time, from checkpoint rows kept at least `interval` rows apart and, when
// `column_spacing` is not 0, from checkpoint columns that far apart.
struct PassShape {
    PassMemory memory = PassMemory::WholeTable;
    std::size_t block_rows = 0;
    std::size_t interval = 0;
    std::size_t column_spacing = 0;

    bool whole_table() const noexcept { return memory == PassMemory::WholeTable; }
};

// The shape the aligners use for n x m cells, and the shape they use when
// they keep checkpoints.
PassShape pass_shape(std::size_t n, std::size_t m);
PassShape checkpoint_shape(std::size_t n, std::size_t m);
// Blocks of `block_rows` rows with checkpoints `blocks_per_segment` blocks
// apart (Checkpoints for one, Segments for more), and checkpoint columns
// `column_spacing` apart (none for 0; otherwise at least kMinColumnSpacing).
PassShape block_shape(std::size_t block_rows, std::size_t blocks_per_segment, std::size_t column_spacing = 0);
inline constexpr std::size_t kMinColumnSpacing = 64;

// The most a pass of some shape holds at once besides the sequences, part by
// part: each is the bound of one allocation of the pass and its walks.
struct PassBytes {
    std::uint64_t table = 0;        // the whole traceback table
    std::uint64_t checkpoints = 0;  // the pass's checkpoint rows (64-bit values at worst)
    std::uint64_t columns = 0;      // the pass's checkpoint columns
    std::uint64_t segment = 0;      // the checkpoint rows of one segment filled again
    std::uint64_t block = 0;        // the traceback bytes of one block

    std::uint64_t total() const noexcept {
        return sat_add(sat_add(sat_add(table, checkpoints), columns), sat_add(segment, block));
    }
};
PassBytes pass_memory(std::size_t n, std::size_t m, const PassShape& shape);

// The most rows a block of a walk spans, with blocks of `block_rows`.
std::size_t max_block_rows(std::size_t block_rows) noexcept;

// What a score pass leaves for the walks: the best score, the end cells, and
// either the whole traceback table or checkpoint rows from which the rows a
// walk needs are filled again.
struct ScorePass {
    std::int64_t max_score = INT64_MIN;
    std::vector<Cell> ends;
    TraceTable table;            // (n + 1) x (m + 1), when kept whole
    ByteBlock kept;              // otherwise: the memory of the checkpoints and columns
    CheckpointRows checkpoints;
    CheckpointColumns columns;   // with them, when the shape keeps columns
    std::size_t block_rows = 0;  // rows between the checkpoints of a segment's blocks
    Kernel kernel = Kernel::Scalar;  // the kernel that fills the blocks again
};

// The fill of `seq1` against `seq2` as the kernels take it.
FillPlan fill_plan(const Letters& seq1, const Letters& seq2, const ScoringParams& sc, const FillTraits& traits);

// The fill of one call with its end cells, in the flavour's order.
ScorePass score_pass(const Letters& seq1, const Letters& seq2, const ScoringParams& sc, const FillTraits& traits,
                     Kernel kernel, const PassShape& shape);

}  // namespace tessaly
