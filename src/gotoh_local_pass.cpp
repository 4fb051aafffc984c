#include "gotoh_local_pass.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tessaly {

// ---------------------------------------------------------------------------
// How a pass keeps what the walks need
//
// Up to kWholeTableCells cells (measured: below it one pass is faster on
// related pairs), one fill writes the whole traceback table. Above that, a
// score pass writes no traceback bytes and keeps checkpoint rows instead; the
// walks, bottom up, then fill again only the blocks of rows they pass
// through, each at most once and only up to the largest column among the
// walks in it. Traceback bytes are written for a band left of where the walks
// enter the block; the columns left of the band are filled without them (at
// the speed of the score pass), and with them only if a walk gets there.
//
// The score pass also keeps the Score and Horizontal values of every row in
// columns kColumnSpacing apart (checkpoint columns; further apart when they
// would take more than kColumnBytes). A block is then filled from the kept
// column left of its band, not from column 0, so that a walk of L rows fills
// about L times the band again, whatever the width of the table.
//
// A block spans about kBlockBytes of traceback bytes (block_rows rows of the
// whole width), or a sixteenth of the rows of a table of up to
// kSmallTableCells cells (at least kMinBlockRows rows). When checkpoints
// every block_rows rows would take more than kCheckpointBytes, the pass keeps
// them sqrt(n / block_rows) blocks apart instead (segments), and the walks
// fill such a segment again without traceback bytes first, keeping a
// checkpoint every block_rows rows of it.

namespace {

constexpr std::uint64_t kWholeTableCells = std::uint64_t{1} << 16;
constexpr std::uint64_t kSmallTableCells = std::uint64_t{1} << 21;
constexpr std::uint64_t kBlockBytes = std::uint64_t{2} << 20;
constexpr std::uint64_t kCheckpointBytes = std::uint64_t{8} << 20;
constexpr std::size_t kMinBlockRows = 64;
// Below this the checkpoint rows a pass keeps cost more than the narrower
// bands of the walks save.
constexpr std::size_t kWideBlockRows = 256;
constexpr std::size_t kMaxBlockRows = 16384;
// A fill keeps its rows at stripe ends: a kept row may lie this many rows
// past where it was wanted (the tallest stripe, minus one, rounded up).
constexpr std::size_t kStripeSlack = 128;
// Checkpoint columns: this far apart, or further when they would take more.
constexpr std::size_t kColumnSpacing = 512;
constexpr std::uint64_t kColumnBytes = std::uint64_t{8} << 20;

}  // namespace

PassShape pass_shape(std::size_t n, std::size_t m) {
    if (n == 0 || m == 0 || sat_mul(n, m) <= kWholeTableCells) return PassShape{};
    return checkpoint_shape(n, m);
}

PassShape checkpoint_shape(std::size_t n, std::size_t m) {
    std::uint64_t rows = kBlockBytes / (m + 1);
    // A table is cut into sixteen blocks or so (of kWideBlockRows rows at
    // least, above kSmallTableCells cells), so that a short walk fills few
    // rows again and a walk's band stays narrow.
    const std::uint64_t least = sat_mul(n, m) <= kSmallTableCells ? kMinBlockRows : kWideBlockRows;
    rows = std::min<std::uint64_t>(rows, std::max<std::uint64_t>(n / 16, least));
    const auto block_rows = static_cast<std::size_t>(std::clamp<std::uint64_t>(rows, kMinBlockRows, kMaxBlockRows));
    const std::uint64_t blocks = n / block_rows + 1;
    const std::uint64_t row_bytes = CheckpointRows::row_bytes(m, 16);
    // Checkpoint columns kColumnSpacing apart, or further apart when those
    // would take more than kColumnBytes; none when a single one would (a tall,
    // narrow table such as a feature worker's, whose refills from column 0
    // are short anyway).
    const std::uint64_t column_bytes = sat_mul(sat_add(n, 1), 2 * sizeof(std::int32_t));
    const std::uint64_t most_columns = kColumnBytes / column_bytes;
    const std::size_t spacing =
        most_columns == 0
            ? 0
            : static_cast<std::size_t>(std::max<std::uint64_t>(kColumnSpacing, m / (most_columns + 1) + 1));
    if (sat_mul(blocks, row_bytes) <= kCheckpointBytes) return block_shape(block_rows, 1, spacing);
    return block_shape(block_rows, static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(blocks)))),
                       spacing);
}

PassShape block_shape(std::size_t block_rows, std::size_t blocks_per_segment, std::size_t column_spacing) {
    return {blocks_per_segment > 1 ? PassMemory::Segments : PassMemory::Checkpoints, block_rows,
            block_rows * blocks_per_segment, column_spacing == 0 ? 0 : std::max(column_spacing, kMinColumnSpacing)};
}

std::size_t max_block_rows(std::size_t block_rows) noexcept { return 2 * block_rows + kStripeSlack; }

PassBytes pass_memory(std::size_t n, std::size_t m, const PassShape& shape) {
    PassBytes bytes;
    if (shape.whole_table()) {
        bytes.table = TraceTable::bytes_for(n, m);
        return bytes;
    }
    const std::uint64_t row_bytes = CheckpointRows::row_bytes(m, 64);
    bytes.checkpoints = CheckpointRows::room_for(n, m, shape.interval);
    bytes.columns = CheckpointColumns::bytes_for(n, m, shape.column_spacing);
    // A segment spans at most interval + kStripeSlack rows; its rows are kept
    // block_rows apart, the last one above its last row.
    bytes.segment = sat_mul((shape.interval + kStripeSlack) / shape.block_rows + 1, row_bytes);
    bytes.block = sat_mul(max_block_rows(shape.block_rows), sat_add(m, 1));
    return bytes;
}

// ---------------------------------------------------------------------------
// The score pass

FillPlan fill_plan(const Letters& seq1, const Letters& seq2, const ScoringParams& sc, const FillTraits& traits) {
    return {seq1.sets.data(), seq1.size, seq2.sets.data(), seq2.size, sc, traits};
}

namespace {

// The end cells of a flavour, in their order, from what its fill reported.
void collect_end_cells(const FillSummary& sum, const FillTraits& traits, std::size_t n, std::size_t m,
                       ScorePass& pass) {
    auto visit = [&](std::int64_t v, Cell c) {
        if (v > pass.max_score) {
            pass.max_score = v;
            pass.ends.clear();
        }
        if (v == pass.max_score) pass.ends.push_back(c);
    };
    switch (traits.end_cells) {
        case EndCells::InteriorMaximum: break;
        case EndCells::LastColumnThenLastRow:
        case EndCells::LastColumn:
            for (std::size_t i = 0; i <= n; ++i) visit(sum.last_col[i], {i, m});
            if (traits.end_cells == EndCells::LastColumnThenLastRow)
                for (std::size_t j = 0; j <= m; ++j) visit(sum.last_row[j], {n, j});
            break;
    }
}

}  // namespace

ScorePass score_pass(const Letters& seq1, const Letters& seq2, const ScoringParams& sc, const FillTraits& traits,
                     Kernel kernel, const PassShape& shape) {
    const std::size_t n = seq1.size, m = seq2.size;
    const FillPlan plan = fill_plan(seq1, seq2, sc, traits);
    ScorePass pass;
    pass.kernel = kernel;
    FillSummary sum;
    if (shape.whole_table()) {
        pass.table = allocate_trace_table(n, m);
        sum = kernel == fastest_kernel() ? fill_table(plan.sets1, n, plan.sets2, m, sc, traits, pass.table.data())
                                         : fill_with(kernel, plan.sets1, n, plan.sets2, m, sc, traits,
                                                     pass.table.data()).summary;
    } else {
        // The kept columns, then the kept rows, in one block sized up front.
        const PassBytes bytes = pass_memory(n, m, shape);
        const std::uint64_t size = sat_add(bytes.columns, bytes.checkpoints);
        require_memory(size, "the checkpoint rows and columns");
        pass.kept = ByteBlock(static_cast<std::size_t>(size));
        pass.columns =
            CheckpointColumns(n, m, shape.column_spacing, reinterpret_cast<std::int32_t*>(pass.kept.data()));
        pass.checkpoints = CheckpointRows(shape.interval, pass.kept.data() + bytes.columns, bytes.checkpoints);
        pass.block_rows = shape.block_rows;
        FillRange range;
        range.last_row = n;
        range.cols = m;
        range.ends = &sum;
        range.keep = &pass.checkpoints;
        if (pass.columns.count() != 0) range.columns = &pass.columns;
        fill_rows(kernel, plan, range);
    }
    if (traits.end_cells == EndCells::InteriorMaximum) {
        pass.max_score = sum.max_score;
        pass.ends = std::move(sum.max_cells);
    } else {
        collect_end_cells(sum, traits, n, m, pass);
    }
    return pass;
}

}  // namespace tessaly
