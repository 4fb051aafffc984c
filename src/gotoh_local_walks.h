// Walks back through traceback bytes: the best walks, over a whole table or
// block by block over the rows a pass's checkpoints let them fill again, and
// the steps the enumeration of all alignments shares with them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "char_compare.h"
#include "gotoh_local_fill.h"
#include "gotoh_local_letters.h"
#include "gotoh_local_pass.h"
#include "utils.h"

namespace tessaly {

// Traceback bytes of the rows first_row .. of a table, `width` apart, for
// the columns first_col .. of each row; a row's first byte is column
// `origin`'s.
struct TraceView {
    const std::uint8_t* cells = nullptr;
    std::size_t first_row = 0;
    std::size_t width = 0;
    std::size_t first_col = 0;
    std::size_t origin = 0;
    std::uint8_t at(std::size_t i, std::size_t j) const noexcept {
        return cells[(i - first_row) * width + (j - origin)];
    }
};

// Where a flavour's walks end, besides at a cell without candidates.
enum class WalkStop : std::uint8_t {
    ZeroScore,         // at (0, 0) or at a cell whose Score is 0, whatever matrix the walk is in
    FirstColumn,       // in column 0
    FirstRowOrColumn,  // in row 0 or column 0
};

inline bool walk_stops(WalkStop stop, const TraceView& t, std::size_t i, std::size_t j) noexcept {
    switch (stop) {
        case WalkStop::ZeroScore: return (i == 0 && j == 0) || (t.at(i, j) & trace_bit::ScoreZero);
        case WalkStop::FirstColumn: return j == 0;
        case WalkStop::FirstRowOrColumn: return i == 0 || j == 0;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Candidates

// One move of a walk, from a predecessor cell into (row, col).
struct TraceStep {
    std::size_t from_row, from_col, row, col;
    MatrixKind from_matrix;
    StepDirection direction;
    EditOp op;
};

struct Candidates {
    std::array<TraceStep, 5> steps;
    std::uint8_t size = 0;
    void push(const TraceStep& s) noexcept { steps[size++] = s; }
    bool empty() const noexcept { return size == 0; }
};

inline void vertical_candidates(std::uint8_t bits, std::size_t i, std::size_t j, Candidates& out) {
    if (bits & trace_bit::VerticalExtend)
        out.push({i - 1, j, i, j, MatrixKind::Vertical, StepDirection::Up, EditOp::Deletion});
    if (bits & trace_bit::VerticalOpen)
        out.push({i - 1, j, i, j, MatrixKind::Score, StepDirection::Up, EditOp::Deletion});
}

inline void horizontal_candidates(std::uint8_t bits, std::size_t i, std::size_t j, Candidates& out) {
    if (bits & trace_bit::HorizontalExtend)
        out.push({i, j - 1, i, j, MatrixKind::Horizontal, StepDirection::Left, EditOp::Insertion});
    if (bits & trace_bit::HorizontalOpen)
        out.push({i, j - 1, i, j, MatrixKind::Score, StepDirection::Left, EditOp::Insertion});
}

// The steps that lead into (i, j) in `kind`, in the fixed order: diagonal, then
// Vertical extension and opening, then Horizontal extension and opening. The
// bits are only ever set where their predecessor exists.
inline Candidates trace_candidates(const TraceView& table, const Letters& seq1, const Letters& seq2, std::size_t i,
                            std::size_t j, MatrixKind kind) {
    Candidates out;
    const std::uint8_t bits = table.at(i, j);
    switch (kind) {
        case MatrixKind::Vertical: vertical_candidates(bits, i, j, out); break;
        case MatrixKind::Horizontal: horizontal_candidates(bits, i, j, out); break;
        case MatrixKind::Score:
            if (bits & trace_bit::Diagonal) {
                const bool match = fill_sets_match(seq1.sets[i - 1], seq2.sets[j - 1]);
                out.push({i - 1, j - 1, i, j, MatrixKind::Score, StepDirection::Diagonal,
                          match ? EditOp::Match : EditOp::Mismatch});
            }
            if (bits & trace_bit::ScoreIsVertical) vertical_candidates(bits, i, j, out);
            if (bits & trace_bit::ScoreIsHorizontal) horizontal_candidates(bits, i, j, out);
            break;
    }
    return out;
}

// Builds the alignment of a path whose steps are given last step first.
Alignment build_alignment(const Letters& seq1, const Letters& seq2, const TraceStep* last_first, std::size_t count);

// A count for a message; "more than 2^64" when it saturated.
std::string count_text(std::uint64_t count);

// ---------------------------------------------------------------------------
// Best walks

// The steps of all walks of a call, counted while they are taken when their
// result might not fit: every step becomes a column of the result, so the
// walks stop with MemoryError once the columns so far would not fit, long
// before their own steps (a byte each) take much memory.
class StepBudget {
public:
    StepBudget(std::uint64_t alignments, std::uint64_t large_numbers_per_column)
        : alignments_(alignments), large_numbers_per_column_(large_numbers_per_column) {}
    void take() {
        if (++steps_ < next_check_) return;
        next_check_ = sat_add(steps_, steps_ / 8 + (std::uint64_t{1} << 20));
        require_memory(estimated_result_bytes({alignments_, steps_, sat_mul(steps_, large_numbers_per_column_)}),
                       "the result of " + count_text(alignments_) + " alignments");
    }

private:
    std::uint64_t alignments_;
    std::uint64_t large_numbers_per_column_;
    std::uint64_t steps_ = 0;
    std::uint64_t next_check_ = 0;
};

// What the walks of one call read besides the traceback bytes.
struct WalkContext {
    const Letters& seq1;
    const Letters& seq2;
    ScoringParams sc;
    FillTraits traits;
    WalkStop stop = WalkStop::ZeroScore;
    StepBudget* budget = nullptr;  // or null when the result fits whatever the walks do
};

// One best walk: it goes back from its end cell, taking the first candidate
// at every cell.
struct Walk {
    Cell at;                            // the cell reached
    MatrixKind kind = MatrixKind::Score;
    bool done = false;
    bool failed = false;                // at a cell without candidates
    std::vector<std::uint8_t> steps;    // last step first: direction | op << 2

    explicit Walk(Cell end) : at(end) {}
};

// What the block walks of one call did, for the kernel test program, and the
// most each part of the pass and its walks held at once.
struct WalkStats {
    std::size_t blocks_filled = 0;
    std::size_t segments_filled = 0;  // segments filled again to keep their checkpoints
    std::size_t ends_on_first_row = 0;  // end cells on the first row of their block
    std::size_t ends_on_last_row = 0;   // ... and on its last row
    std::size_t left_parts_filled = 0;  // blocks whose columns left of the band were needed
    std::size_t blocks_from_kept_columns = 0;  // block fills that started right of a kept column
    std::size_t segments_widened = 0;  // segments filled again left of where they were first filled
    PassBytes held;
};

// Walks back from every end cell of the pass: through its table, or block by
// block through the rows its checkpoints fill again.
std::vector<Walk> walk_back(const WalkContext& ctx, const ScorePass& pass, WalkStats* stats = nullptr);

// The alignment of a walk that ended without failing.
Alignment walk_alignment(const WalkContext& ctx, const Walk& walk);

// The message for a cell that has no predecessor in the best walk.
[[noreturn]] void fail_without_candidates(const WalkContext& ctx, std::size_t i, std::size_t j, MatrixKind kind);

}  // namespace tessaly
