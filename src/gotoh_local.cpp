#include "gotoh_local.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "char_compare.h"
#include "gotoh_local_kernels.h"
#include "gotoh_local_rows.h"

namespace tessaly {

const char* matrix_name(MatrixKind kind) noexcept {
    switch (kind) {
        case MatrixKind::Vertical: return "Vertical";
        case MatrixKind::Horizontal: return "Horizontal";
        case MatrixKind::Score: return "Score";
    }
    return "Score";
}

// ---------------------------------------------------------------------------
// Letters

Letters read_letters(std::string_view text) {
    Letters out;
    out.text = text;
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Text with other characters holds an invalid letter anyway; decode it
    // only to count its letters and name the first invalid one.
    const std::u32string decoded = ascii ? std::u32string() : decode_utf8(text);
    out.size = ascii ? text.size() : decoded.size();
    out.first_invalid = out.size;
    out.sets.assign(out.size + kSetPad, 0);
    for (std::size_t k = 0; k < out.size; ++k) {
        const char32_t c = ascii ? static_cast<unsigned char>(text[k]) : decoded[k];
        const std::uint8_t set = iupac_code(c);
        if (set == kNoIupacSet) {
            if (out.first_invalid == out.size) {
                out.first_invalid = k;
                out.invalid_letter = c;
            }
            continue;
        }
        out.sets[k] = fill_set(set);
    }
    return out;
}

void check_letters(const Letters& seq1, const Letters& seq2) {
    if (seq1.size == 0 || seq2.size == 0) return;  // nothing is ever compared
    if (seq1.first_invalid == 0) fail(invalid_letter_message(seq1.invalid_letter));
    if (!seq2.valid()) fail(invalid_letter_message(seq2.invalid_letter));
    if (!seq1.valid()) fail(invalid_letter_message(seq1.invalid_letter));
}

SequencePair prepare_sequences(std::string_view seq1, std::string_view seq2) {
    SequencePair p{read_letters(seq1), read_letters(seq2)};
    check_letters(p.seq1, p.seq2);
    return p;
}

TraceTable allocate_trace_table(std::size_t n, std::size_t m) {
    const std::uint64_t cells = sat_mul(sat_add(n, 1), sat_add(m, 1));
    require_memory(cells, "the traceback table");
    return TraceTable(static_cast<std::size_t>(cells));
}

namespace {

// ---------------------------------------------------------------------------
// How a pass keeps what the walks need
//
// Up to kWholeTableCells cells (measured: below it one pass is faster), one
// fill writes the whole traceback table. Above that, a score pass writes no
// traceback bytes and keeps checkpoint rows instead; the walks, bottom up,
// then fill again only the blocks of rows they pass through, each at most
// once and only up to the largest column among the walks in it. Traceback
// bytes are written for a band left of where the walks enter the block; the
// columns left of the band are filled without them (at the speed of the
// score pass), and with them only if a walk gets there.
//
// A block spans about kBlockBytes of traceback bytes (block_rows rows of the
// whole width). When checkpoints every block_rows rows would take more than
// kCheckpointBytes, the pass keeps them sqrt(n / block_rows) blocks apart
// instead, and the walks fill such a segment again without traceback bytes
// first, keeping a checkpoint every block_rows rows of it.

constexpr std::uint64_t kWholeTableCells = std::uint64_t{1} << 21;
constexpr std::uint64_t kBlockBytes = std::uint64_t{2} << 20;
constexpr std::uint64_t kCheckpointBytes = std::uint64_t{8} << 20;
constexpr std::size_t kMinBlockRows = 64;
constexpr std::size_t kMaxBlockRows = 16384;

}  // namespace

PassShape pass_shape(std::size_t n, std::size_t m) {
    if (n == 0 || m == 0 || sat_mul(n, m) <= kWholeTableCells) return PassShape{};
    return checkpoint_shape(n, m);
}

PassShape checkpoint_shape(std::size_t n, std::size_t m) {
    PassShape shape;
    shape.whole_table = false;
    shape.block_rows = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(kBlockBytes / (m + 1), kMinBlockRows, kMaxBlockRows));
    const std::uint64_t blocks = n / shape.block_rows + 1;
    const std::uint64_t row_bytes = sat_mul(4, m + 1);  // Score and Vertical in 16-bit lanes
    if (sat_mul(blocks, row_bytes) <= kCheckpointBytes) {
        shape.interval = shape.block_rows;
    } else {
        const auto per_segment = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(blocks))));
        shape.interval = shape.block_rows * per_segment;
    }
    return shape;
}

namespace {

// The most a pass of this shape may hold at once besides the sequences: its
// table, or its checkpoints (in 64-bit values, at worst), the checkpoints of
// one segment and one block of traceback bytes.
std::uint64_t pass_memory(std::size_t n, std::size_t m, const PassShape& shape) {
    if (shape.whole_table) return sat_mul(sat_add(n, 1), sat_add(m, 1));
    const std::uint64_t row_bytes = sat_mul(16, m + 1);
    const std::uint64_t kept = sat_mul(n / shape.interval + 1, row_bytes);
    const std::uint64_t dense = sat_mul(shape.interval / shape.block_rows + 1, row_bytes);
    const std::uint64_t block = sat_mul(2 * shape.block_rows + 64, m + 1);
    return sat_add(sat_add(kept, dense), block);
}

// ---------------------------------------------------------------------------
// Flavour policies

// Traceback bytes of the rows first_row .. of a table, `width` apart, for
// the columns first_col .. of each row.
struct TraceView {
    const std::uint8_t* cells = nullptr;
    std::size_t first_row = 0;
    std::size_t width = 0;
    std::size_t first_col = 0;
    std::uint8_t at(std::size_t i, std::size_t j) const noexcept { return cells[(i - first_row) * width + j]; }
};

struct LocalPolicy {
    static constexpr FillTraits traits{true, false, true, EndCells::InteriorMaximum};
    // A walk ends at (0, 0) or at a cell whose Score is 0, whatever matrix it is in.
    static bool stop(const TraceView& t, std::size_t i, std::size_t j) noexcept {
        return (i == 0 && j == 0) || (t.at(i, j) & trace_bit::ScoreZero);
    }
    // A cell without candidates contributes no path to the enumeration.
    static constexpr bool enumeration_fails_without_candidates = false;
};

struct LocalGlobalPolicy {
    static constexpr FillTraits traits{false, true, false, EndCells::LastColumn};
    static bool stop(const TraceView&, std::size_t, std::size_t j) noexcept { return j == 0; }
    static constexpr bool enumeration_fails_without_candidates = true;
};

struct SemiGlobalPolicy {
    static constexpr FillTraits traits{false, false, true, EndCells::LastColumnThenLastRow};
    static bool stop(const TraceView&, std::size_t i, std::size_t j) noexcept { return i == 0 || j == 0; }
    static constexpr bool enumeration_fails_without_candidates = true;
};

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

void vertical_candidates(std::uint8_t bits, std::size_t i, std::size_t j, Candidates& out) {
    if (bits & trace_bit::VerticalExtend)
        out.push({i - 1, j, i, j, MatrixKind::Vertical, StepDirection::Up, EditOp::Deletion});
    if (bits & trace_bit::VerticalOpen)
        out.push({i - 1, j, i, j, MatrixKind::Score, StepDirection::Up, EditOp::Deletion});
}

void horizontal_candidates(std::uint8_t bits, std::size_t i, std::size_t j, Candidates& out) {
    if (bits & trace_bit::HorizontalExtend)
        out.push({i, j - 1, i, j, MatrixKind::Horizontal, StepDirection::Left, EditOp::Insertion});
    if (bits & trace_bit::HorizontalOpen)
        out.push({i, j - 1, i, j, MatrixKind::Score, StepDirection::Left, EditOp::Insertion});
}

// The steps that lead into (i, j) in `kind`, in the fixed order: diagonal, then
// Vertical extension and opening, then Horizontal extension and opening. The
// bits are only ever set where their predecessor exists.
Candidates trace_candidates(const TraceView& table, const Letters& seq1, const Letters& seq2, std::size_t i,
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

// What the walks of one call read besides the traceback bytes.
std::string count_text(std::uint64_t count) {
    return count == UINT64_MAX ? std::string("more than 2^64") : std::to_string(count);
}

// The steps of all walks of a call, counted while they are taken when their
// result might not fit: every step becomes a column of the result, so the
// walks stop with MemoryError once the columns so far would not fit, long
// before their own steps (a byte each) take much memory.
class StepBudget {
public:
    explicit StepBudget(std::uint64_t alignments) : alignments_(alignments) {}
    void take() {
        if (++steps_ < next_check_) return;
        next_check_ = sat_add(steps_, steps_ / 8 + (std::uint64_t{1} << 20));
        require_memory(sat_add(estimated_result_bytes(alignments_, steps_), steps_),
                       "the result of " + count_text(alignments_) + " alignments");
    }

private:
    std::uint64_t alignments_;
    std::uint64_t steps_ = 0;
    std::uint64_t next_check_ = 0;
};

struct WalkContext {
    const Letters& seq1;
    const Letters& seq2;
    ScoringParams sc;
    FillTraits traits;
    StepBudget* budget = nullptr;  // or null when the result fits whatever the walks do
};

std::string letter_option(const Letters& seq, std::size_t pos) {
    if (pos == 0 || pos > seq.size) return "None";
    std::string s = "Some('";
    append_utf8(s, seq.letter(pos));
    return s + "')";
}

// The message for a cell that has no predecessor in the best walk. The values
// are not kept after the fill, so the rows around the cell are computed again.
[[noreturn]] void fail_without_candidates(const WalkContext& ctx, std::size_t i, std::size_t j, MatrixKind kind) {
    const std::size_t n = ctx.seq1.size, m = ctx.seq2.size;
    ScalarRows rows(ctx.seq1.sets.data(), n, ctx.seq2.sets.data(), m, ctx.sc, ctx.traits);
    rows.first_row(nullptr);
    std::vector<std::int64_t> prev_s = rows.score(), prev_v = rows.vertical();
    while (rows.row() < i) {
        prev_s = rows.score();
        prev_v = rows.vertical();
        rows.next_row(nullptr, [](std::size_t, std::int64_t) {});
    }
    const auto& s = rows.score();
    const auto& h = rows.horizontal();
    auto text = [](std::int64_t v) { return std::to_string(v); };
    std::array<std::string, 6> values;
    values.fill("None");
    values[0] = text(s[j]);
    if (i >= 1) values[1] = text(prev_s[j]);
    if (j >= 1) values[2] = text(s[j - 1]);
    if (i >= 1 && j >= 1) values[3] = text(prev_s[j - 1]);
    if (i >= 1) values[4] = text(prev_v[j]);
    if (j >= 1) values[5] = text(h[j - 1]);
    std::string message = "Can't get neighboured i:" + std::to_string(i) + ' ' + std::to_string(j) + ' ' +
                          matrix_name(kind) + ' ' + letter_option(ctx.seq1, i) + ' ' + letter_option(ctx.seq2, j);
    for (const std::string& v : values) message += ' ' + v;
    fail(std::move(message));
}

// Builds the alignment of a path whose steps come as `step(k)`, k = 0 .. count - 1,
// last step first.
template <class StepAt>
Alignment build_alignment(const Letters& seq1, const Letters& seq2, std::size_t count, StepAt step_at) {
    Alignment out;
    out.align_map.reserve(count);
    CigarBuilder cigar;
    for (std::size_t k = count; k-- > 0;) {
        const auto [direction, op, row, col] = step_at(k);
        cigar.push(op);
        AlignmentColumn c;
        c.direction = direction;
        c.row = row;
        c.col = col;
        c.seq1_char = direction == StepDirection::Left ? U'-' : seq1.letter(row);
        c.seq2_char = direction == StepDirection::Up ? U'-' : seq2.letter(col);
        c.relation = relation_of(op);
        out.align_map.push_back(c);
    }
    out.cigar = cigar.finish();
    return out;
}

struct StepFacts {
    StepDirection direction;
    EditOp op;
    std::size_t row, col;
};

Alignment build_alignment(const Letters& seq1, const Letters& seq2, const TraceStep* last_first, std::size_t count) {
    return build_alignment(seq1, seq2, count, [&](std::size_t k) {
        const TraceStep& s = last_first[k];
        return StepFacts{s.direction, s.op, s.row, s.col};
    });
}

// ---------------------------------------------------------------------------
// Best walks
//
// A walk goes back from its end cell, taking the first candidate at every
// cell. It reads traceback bytes only, so it can move through the table one
// block of rows at a time: it stops at the first row above the block and goes
// on once the block above has been filled.

struct Walk {
    Cell at;                            // the cell reached
    MatrixKind kind = MatrixKind::Score;
    bool done = false;
    bool failed = false;                // at a cell without candidates
    std::vector<std::uint8_t> steps;    // last step first: direction | op << 2

    explicit Walk(Cell end) : at(end) {}
};

// Moves `walk` through the rows lo .. of `table`, which holds the cell it is
// at, until the walk ends, leaves the block upwards or reaches a column
// whose bytes the table does not hold.
template <class Policy>
void advance(Walk& walk, const TraceView& table, std::size_t lo, const WalkContext& ctx) {
    std::size_t i = walk.at.row, j = walk.at.col;
    MatrixKind kind = walk.kind;
    while (i >= lo && j >= table.first_col) {
        if (Policy::stop(table, i, j)) {
            walk.done = true;
            break;
        }
        const Candidates c = trace_candidates(table, ctx.seq1, ctx.seq2, i, j, kind);
        if (c.empty()) {
            walk.done = walk.failed = true;
            break;
        }
        const TraceStep& step = c.steps[0];
        if (ctx.budget != nullptr) ctx.budget->take();
        walk.steps.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(step.direction) |
                                                       (static_cast<unsigned>(step.op) << 2)));
        i = step.from_row;
        j = step.from_col;
        kind = step.from_matrix;
    }
    walk.at = {i, j};
    walk.kind = kind;
}

Alignment walk_alignment(const WalkContext& ctx, const Walk& walk) {
    // The walk stopped at walk.at; its steps lead forward from there.
    std::vector<StepFacts> facts(walk.steps.size());
    std::size_t i = walk.at.row, j = walk.at.col;
    for (std::size_t k = walk.steps.size(); k-- > 0;) {
        const auto direction = static_cast<StepDirection>(walk.steps[k] & 3);
        const auto op = static_cast<EditOp>(walk.steps[k] >> 2);
        if (direction != StepDirection::Left) ++i;
        if (direction != StepDirection::Up) ++j;
        facts[k] = {direction, op, i, j};
    }
    return build_alignment(ctx.seq1, ctx.seq2, facts.size(), [&](std::size_t k) { return facts[k]; });
}

// The rows of the whole table filled again for the walks, block by block.
class BlockWalker {
public:
    BlockWalker(const WalkContext& ctx, const FillPlan& plan, const ScorePass& pass, std::vector<Walk>& walks,
                WalkStats* stats)
        : ctx_(ctx), plan_(plan), pass_(pass), walks_(walks), stats_(stats) {}

    template <class Policy>
    void run() {
        const CheckpointRows& kept = pass_.checkpoints;
        // Segment s: rows (row of checkpoint s - 1) + 1 .. row of checkpoint s,
        // the first from row 0, the last down to row n.
        std::vector<std::vector<std::size_t>> segments(kept.size() + 1);
        for (std::size_t w = 0; w < walks_.size(); ++w)
            if (!walks_[w].done) segments[segment_of(kept, walks_[w].at.row)].push_back(w);
        for (std::size_t s = segments.size(); s-- > 0;) {
            std::vector<std::size_t>& in = segments[s];
            if (in.empty()) continue;
            const std::size_t first = s == 0 ? 0 : kept.row(s - 1) + 1;
            const std::size_t last = s == kept.size() ? plan_.n : kept.row(s);
            std::optional<RowState> from;
            if (s > 0) from = kept.restore(s - 1, max_column(in));
            const unsigned bits = s == 0 ? kept.lane_bits_at_top() : kept.lane_bits_after(s - 1);
            walk_segment<Policy>(in, first, last, from ? &*from : nullptr, bits);
            if (s > 0)
                for (std::size_t w : in)
                    if (!walks_[w].done) segments[s - 1].push_back(w);
            in = {};
        }
    }

private:
    static std::size_t segment_of(const CheckpointRows& kept, std::size_t row) {
        std::size_t lo = 0, hi = kept.size();  // the first checkpoint at or below `row`
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (kept.row(mid) < row) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }

    std::size_t max_column(const std::vector<std::size_t>& in) const {
        std::size_t cols = 0;
        for (std::size_t w : in)
            if (!walks_[w].done) cols = std::max(cols, walks_[w].at.col);
        return cols;
    }

    // The walks in rows first .. last, which start below `from` (or at the
    // top). A long segment is filled once without traceback bytes to keep a
    // checkpoint every block_rows rows, then walked block by block.
    template <class Policy>
    void walk_segment(const std::vector<std::size_t>& in, std::size_t first, std::size_t last,
                      const RowState* from, unsigned bits) {
        const std::size_t cols = max_column(in);
        const std::size_t block_rows = pass_.block_rows;
        CheckpointRows dense(block_rows);
        if (last - first + 1 > 2 * block_rows) {
            FillRange range;
            range.from = from;
            range.last_row = last - 1;
            range.cols = cols;
            range.lane_bits = bits;
            range.keep = &dense;
            fill_rows(pass_.kernel, plan_, range);
            if (stats_ != nullptr) ++stats_->segments_filled;
        }
        for (std::size_t b = dense.size() + 1; b-- > 0;) {
            const std::size_t lo = b == 0 ? first : dense.row(b - 1) + 1;
            const std::size_t hi = b == dense.size() ? last : dense.row(b);
            auto in_block = [&](const Walk& walk) { return !walk.done && walk.at.row >= lo && walk.at.row <= hi; };
            std::size_t block_cols = 0, entry_col = SIZE_MAX;
            for (std::size_t w : in) {
                if (!in_block(walks_[w])) continue;
                block_cols = std::max(block_cols, walks_[w].at.col);
                entry_col = std::min(entry_col, walks_[w].at.col);
            }
            if (entry_col == SIZE_MAX) continue;
            std::optional<RowState> block_from;
            if (b > 0) block_from = dense.restore(b - 1, block_cols);
            const RowState* above = b > 0 ? &*block_from : from;
            const unsigned block_bits = b > 0 ? dense.lane_bits_after(b - 1) : bits;
            // The walks in a block of R rows rarely go more than R columns to
            // the left of where they enter it: the columns left of that are
            // filled without traceback bytes, and with them only if a walk
            // gets there.
            const std::size_t band = 2 * (hi - lo + 1) + 64;
            TraceView table = fill_block(lo, hi, block_cols, above, block_bits, entry_col > band ? entry_col - band : 0);
            for (std::size_t w : in) {
                Walk& walk = walks_[w];
                if (!in_block(walk)) continue;
                if (stats_ != nullptr && walk.steps.empty() && walk.at == pass_.ends[w]) {
                    stats_->ends_on_first_row += walk.at.row == lo;
                    stats_->ends_on_last_row += walk.at.row == hi;
                }
                advance<Policy>(walk, table, lo, ctx_);
            }
            if (table.first_col == 0) continue;
            bool left = false;
            for (std::size_t w : in) left = left || (in_block(walks_[w]) && walks_[w].at.col < table.first_col);
            if (!left) continue;
            fill_left(lo, hi, table, above, block_bits);
            for (std::size_t w : in)
                if (in_block(walks_[w])) advance<Policy>(walks_[w], table, lo, ctx_);
        }
    }

    // Rows lo .. hi, columns 0 .. cols, with the traceback bytes of the
    // columns from `traced` on.
    TraceView fill_block(std::size_t lo, std::size_t hi, std::size_t cols, const RowState* from, unsigned bits,
                         std::size_t traced) {
        const std::uint64_t bytes = sat_mul(hi - lo + 1, cols + 1);
        if (bytes > block_.size()) {
            require_memory(bytes, "the traceback rows of a walk");
            block_.resize(static_cast<std::size_t>(bytes));
        }
        FillRange range;
        range.from = from;
        range.last_row = hi;
        range.cols = cols;
        range.lane_bits = bits;
        range.trace = block_.data();
        range.trace_first_row = lo;
        range.trace_from_col = traced;
        fill_rows(pass_.kernel, plan_, range);
        if (stats_ != nullptr) ++stats_->blocks_filled;
        return {block_.data(), lo, cols + 1, traced};
    }

    // The traceback bytes of the columns left of those `table` holds.
    void fill_left(std::size_t lo, std::size_t hi, TraceView& table, const RowState* from, unsigned bits) {
        FillRange range;
        range.from = from;
        range.last_row = hi;
        range.cols = table.first_col - 1;
        range.lane_bits = bits;
        range.trace = block_.data();
        range.trace_first_row = lo;
        range.trace_stride = table.width;
        fill_rows(pass_.kernel, plan_, range);
        table.first_col = 0;
        if (stats_ != nullptr) ++stats_->left_parts_filled;
    }

    const WalkContext& ctx_;
    const FillPlan& plan_;
    const ScorePass& pass_;
    std::vector<Walk>& walks_;
    WalkStats* stats_;
    std::vector<std::uint8_t> block_;
};

FillPlan fill_plan(const Letters& seq1, const Letters& seq2, const ScoringParams& sc, const FillTraits& traits) {
    return {seq1.sets.data(), seq1.size, seq2.sets.data(), seq2.size, sc, traits};
}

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

// The fill of one call with its end cells; see "How a pass keeps what the
// walks need".
ScorePass score_pass(const Letters& seq1, const Letters& seq2, const ScoringParams& sc, const FillTraits& traits,
                     Kernel kernel, const PassShape& shape) {
    const std::size_t n = seq1.size, m = seq2.size;
    const FillPlan plan = fill_plan(seq1, seq2, sc, traits);
    ScorePass pass;
    pass.kernel = kernel;
    FillSummary sum;
    if (shape.whole_table) {
        pass.table = allocate_trace_table(n, m);
        sum = kernel == fastest_kernel() ? fill_table(plan.sets1, n, plan.sets2, m, sc, traits, pass.table.data())
                                         : fill_with(kernel, plan.sets1, n, plan.sets2, m, sc, traits,
                                                     pass.table.data()).summary;
    } else {
        pass.checkpoints = CheckpointRows(shape.interval);
        pass.block_rows = shape.block_rows;
        FillRange range;
        range.last_row = n;
        range.cols = m;
        range.ends = &sum;
        range.keep = &pass.checkpoints;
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

// Walks back from every end cell of the pass.
template <class Policy>
std::vector<Walk> walk_back(const WalkContext& ctx, const ScorePass& pass, WalkStats* stats = nullptr) {
    require_memory(sat_mul(pass.ends.size(), sizeof(Walk)), "the walks from the end cells");
    std::vector<Walk> walks(pass.ends.begin(), pass.ends.end());
    if (pass.table.data() != nullptr) {
        const TraceView table{pass.table.data(), 0, ctx.seq2.size + 1};
        for (Walk& walk : walks) advance<Policy>(walk, table, 0, ctx);
    } else {
        const FillPlan plan = fill_plan(ctx.seq1, ctx.seq2, ctx.sc, ctx.traits);
        BlockWalker(ctx, plan, pass, walks, stats).template run<Policy>();
    }
    return walks;
}

template <class Policy>
AlignResult run_best(std::string_view seq1, std::string_view seq2, const ScoringParams& sc, Kernel kernel,
                     const PassShape* shape, WalkStats* stats) {
    const SequencePair seqs = prepare_sequences(seq1, seq2);
    const ScorePass pass = score_pass(seqs.seq1, seqs.seq2, sc, Policy::traits, kernel,
                                      shape != nullptr ? *shape : pass_shape(seqs.seq1.size, seqs.seq2.size));
    const std::uint64_t ends = pass.ends.size();
    // A walk has at most n + m steps; only when that bound does not fit are
    // the steps counted, as the walks take them.
    const std::uint64_t bound = estimated_result_bytes(ends, sat_mul(ends, sat_add(seqs.seq1.size, seqs.seq2.size)));
    std::optional<StepBudget> budget;
    if (bound > (std::uint64_t{64} << 20) && bound > usable_memory_bytes()) budget.emplace(ends);
    const WalkContext ctx{seqs.seq1, seqs.seq2, sc, Policy::traits, budget ? &*budget : nullptr};
    std::vector<Walk> walks = walk_back<Policy>(ctx, pass, stats);
    // Of several walks that fail, the first in the order of the end cells is reported.
    for (const Walk& walk : walks)
        if (walk.failed) fail_without_candidates(ctx, walk.at.row, walk.at.col, walk.kind);
    AlignResult result;
    result.max_score = pass.max_score;
    result.alignments.reserve(walks.size());
    for (Walk& walk : walks) {
        result.alignments.push_back(walk_alignment(ctx, walk));
        walk.steps = {};
    }
    return result;
}

// ---------------------------------------------------------------------------
// All optimal alignments, over the whole table

struct AlignerState {
    SequencePair seqs;
    ScoringParams sc;
    std::size_t n = 0, m = 0;
    ScorePass pass;
    TraceView table;
};

// Every path into `end`, depth first in candidate order, on an explicit stack
// so that paths of any length work on any thread. The steps on the stack are
// shared by all the paths that pass through them.
template <class Policy>
void enumerate_paths(const AlignerState& st, Cell end, std::vector<Alignment>& out) {
    struct Frame {
        Candidates candidates;
        std::uint8_t next = 0;
    };
    if (Policy::stop(st.table, end.row, end.col)) {
        out.push_back(Alignment{});
        return;
    }
    auto candidates_of = [&](std::size_t i, std::size_t j, MatrixKind kind) {
        Candidates c = trace_candidates(st.table, st.seqs.seq1, st.seqs.seq2, i, j, kind);
        if (c.empty() && Policy::enumeration_fails_without_candidates)
            fail("Neighboureds is zero: " + std::to_string(i) + ' ' + std::to_string(j) + ' ' + matrix_name(kind));
        return c;
    };
    std::vector<Frame> frames;
    std::vector<TraceStep> path;  // path[k] led into frames[k]'s parent; last step first
    frames.push_back({candidates_of(end.row, end.col, MatrixKind::Score), 0});
    while (!frames.empty()) {
        Frame& top = frames.back();
        if (top.next == top.candidates.size) {
            frames.pop_back();
            if (!path.empty()) path.pop_back();
            continue;
        }
        const TraceStep step = top.candidates.steps[top.next++];
        path.push_back(step);
        if (Policy::stop(st.table, step.from_row, step.from_col)) {
            out.push_back(build_alignment(st.seqs.seq1, st.seqs.seq2, path.data(), path.size()));
            path.pop_back();
            continue;
        }
        Candidates next = candidates_of(step.from_row, step.from_col, step.from_matrix);
        if (next.empty()) {
            path.pop_back();
            continue;
        }
        frames.push_back({next, 0});
    }
}

// Counts the optimal alignments of all end cells and their columns, in one
// forward pass over the table with saturating counts: paths(cell, matrix) is
// 1 where a walk stops, otherwise the sum over the cell's candidates.
template <class Policy>
std::pair<std::uint64_t, std::uint64_t> count_result(const AlignerState& st) {
    struct Tally {
        std::uint64_t paths = 0, columns = 0;
    };
    const std::size_t width = st.m + 1;
    std::vector<Cell> ends = st.pass.ends;
    std::sort(ends.begin(), ends.end(),
              [](const Cell& a, const Cell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
    // rows[r][j * 3 + kind]
    std::array<std::vector<Tally>, 2> rows{std::vector<Tally>(3 * width), std::vector<Tally>(3 * width)};
    std::uint64_t paths = 0, columns = 0;
    std::size_t next_end = 0;
    for (std::size_t i = 0; i <= st.n; ++i) {
        std::vector<Tally>& cur = rows[i & 1];
        const std::vector<Tally>& prev = rows[(i + 1) & 1];
        for (std::size_t j = 0; j <= st.m; ++j) {
            for (int k = 0; k < 3; ++k) {
                Tally t;
                if (Policy::stop(st.table, i, j)) {
                    t.paths = 1;
                } else {
                    const Candidates c =
                        trace_candidates(st.table, st.seqs.seq1, st.seqs.seq2, i, j, static_cast<MatrixKind>(k));
                    for (std::size_t q = 0; q < c.size; ++q) {
                        const TraceStep& s = c.steps[q];
                        const Tally& from = (s.from_row == i ? cur : prev)[s.from_col * 3 + static_cast<int>(s.from_matrix)];
                        t.paths = sat_add(t.paths, from.paths);
                        t.columns = sat_add(t.columns, sat_add(from.columns, from.paths));
                    }
                }
                cur[j * 3 + k] = t;
            }
            while (next_end < ends.size() && ends[next_end].row == i && ends[next_end].col == j) {
                const Tally& t = cur[j * 3 + static_cast<int>(MatrixKind::Score)];
                paths = sat_add(paths, t.paths);
                columns = sat_add(columns, t.columns);
                ++next_end;
            }
        }
    }
    return {paths, columns};
}

template <class Policy>
AlignResult run_all(std::string_view seq1, std::string_view seq2, const ScoringParams& sc) {
    AlignerState st;
    st.seqs = prepare_sequences(seq1, seq2);
    st.sc = sc;
    st.n = st.seqs.seq1.size;
    st.m = st.seqs.seq2.size;
    // The enumeration reads the table anywhere: it is kept whole.
    st.pass = score_pass(st.seqs.seq1, st.seqs.seq2, sc, Policy::traits, fastest_kernel(), PassShape{});
    st.table = {st.pass.table.data(), 0, st.m + 1};
    const auto [alignments, columns] = count_result<Policy>(st);
    require_memory(estimated_result_bytes(alignments, columns),
                   "the result of " + count_text(alignments) + " optimal alignments");
    AlignResult result;
    result.max_score = st.pass.max_score;
    result.alignments.reserve(alignments);
    for (const Cell& end : st.pass.ends) enumerate_paths<Policy>(st, end, result.alignments);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points

FillTraits fill_traits(Flavour flavour) noexcept {
    switch (flavour) {
        case Flavour::Local: return LocalPolicy::traits;
        case Flavour::LocalGlobal: return LocalGlobalPolicy::traits;
        case Flavour::SemiGlobal: return SemiGlobalPolicy::traits;
    }
    return LocalPolicy::traits;
}

namespace {

template <class... Args>
AlignResult best_of(Flavour flavour, Args&&... args) {
    switch (flavour) {
        case Flavour::Local: return run_best<LocalPolicy>(std::forward<Args>(args)...);
        case Flavour::LocalGlobal: return run_best<LocalGlobalPolicy>(std::forward<Args>(args)...);
        case Flavour::SemiGlobal: return run_best<SemiGlobalPolicy>(std::forward<Args>(args)...);
    }
    fail("unknown alignment flavour");
}

}  // namespace

AlignResult align_best(Flavour flavour, std::string_view seq1, std::string_view seq2, const ScoringParams& sc) {
    return best_of(flavour, seq1, seq2, sc, fastest_kernel(), nullptr, nullptr);
}

AlignResult align_best_reference(Flavour flavour, std::string_view seq1, std::string_view seq2,
                                 const ScoringParams& sc) {
    const PassShape whole;
    return best_of(flavour, seq1, seq2, sc, Kernel::Scalar, &whole, nullptr);
}

AlignResult align_best_with(Flavour flavour, std::string_view seq1, std::string_view seq2, const ScoringParams& sc,
                            Kernel kernel, const PassShape& shape, WalkStats* stats) {
    return best_of(flavour, seq1, seq2, sc, kernel, &shape, stats);
}

AlignResult align_all(Flavour flavour, std::string_view seq1, std::string_view seq2, const ScoringParams& sc) {
    switch (flavour) {
        case Flavour::Local: return run_all<LocalPolicy>(seq1, seq2, sc);
        case Flavour::LocalGlobal: return run_all<LocalGlobalPolicy>(seq1, seq2, sc);
        case Flavour::SemiGlobal: return run_all<SemiGlobalPolicy>(seq1, seq2, sc);
    }
    fail("unknown alignment flavour");
}

AlignResult local_align_best(std::string_view seq1, std::string_view seq2, const ScoringParams& sc) {
    return align_best(Flavour::Local, seq1, seq2, sc);
}

AlignResult local_align_all(std::string_view seq1, std::string_view seq2, const ScoringParams& sc) {
    return align_all(Flavour::Local, seq1, seq2, sc);
}

namespace {

FillTraits first_end_cell_traits() {
    FillTraits traits = LocalPolicy::traits;
    traits.first_end_cell_only = true;
    return traits;
}

}  // namespace

ScorePass local_first_score(const Letters& seq1, const Letters& seq2, const ScoringParams& sc) {
    return score_pass(seq1, seq2, sc, first_end_cell_traits(), fastest_kernel(), pass_shape(seq1.size, seq2.size));
}

namespace {

// The walk from the first end cell of a local pass, for the workers.
Alignment first_walk(const Letters& seq1, const Letters& seq2, const ScoringParams& sc, const ScorePass& pass,
                     WalkStats* stats) {
    const WalkContext ctx{seq1, seq2, sc, first_end_cell_traits()};
    const std::vector<Walk> walks = walk_back<LocalPolicy>(ctx, pass, stats);
    const Walk& walk = walks.front();
    if (walk.failed) fail_without_candidates(ctx, walk.at.row, walk.at.col, walk.kind);
    return walk_alignment(ctx, walk);
}

}  // namespace

Alignment local_first_alignment(const Letters& seq1, const Letters& seq2, const ScoringParams& sc,
                                const ScorePass& pass) {
    return first_walk(seq1, seq2, sc, pass, nullptr);
}

FirstAlignment local_first_with(std::string_view seq1, std::string_view seq2, const ScoringParams& sc, Kernel kernel,
                                const PassShape& shape, WalkStats* stats) {
    const SequencePair seqs = prepare_sequences(seq1, seq2);
    const ScorePass pass = score_pass(seqs.seq1, seqs.seq2, sc, first_end_cell_traits(), kernel, shape);
    FirstAlignment out;
    out.max_score = pass.max_score;
    if (!pass.ends.empty()) out.first = first_walk(seqs.seq1, seqs.seq2, sc, pass, stats);
    return out;
}

std::uint64_t local_pass_memory(std::size_t n, std::size_t m) { return pass_memory(n, m, pass_shape(n, m)); }

}  // namespace tessaly
