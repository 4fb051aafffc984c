#include "gotoh_local_walks.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "gotoh_local_kernels.h"
#include "gotoh_local_rows.h"

namespace tessaly {

std::string count_text(std::uint64_t count) {
    return count == UINT64_MAX ? std::string("more than 2^64") : std::to_string(count);
}

namespace {

std::string letter_option(const Letters& seq, std::size_t pos) {
    if (pos == 0 || pos > seq.size) return "None";
    std::string s = "Some('";
    append_utf8(s, seq.letter(pos));
    return s + "')";
}

// Builds the alignment of a path whose steps come as `step(k)`, k = 0 .. count - 1,
// last step first; each is asked for once, from k = count - 1 down to 0.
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

}  // namespace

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

Alignment build_alignment(const Letters& seq1, const Letters& seq2, const TraceStep* last_first, std::size_t count) {
    return build_alignment(seq1, seq2, count, [&](std::size_t k) {
        const TraceStep& s = last_first[k];
        return StepFacts{s.direction, s.op, s.row, s.col};
    });
}

// ---------------------------------------------------------------------------
// Best walks
//
// A walk reads traceback bytes only, so it can move through the table one
// block of rows at a time: it stops at the first row above the block and goes
// on once the block above has been filled.

namespace {

// The first of the steps trace_candidates() gives into (i, j) in `kind`, the
// one a best walk takes, without the others: the walk moves to its
// predecessor and `step` records it (direction | op << 2). False when the
// cell has no candidates.
bool take_first_step(const TraceView& table, const WalkContext& ctx, std::size_t& i, std::size_t& j,
                     MatrixKind& kind, std::uint8_t& step) {
    using namespace trace_bit;
    auto record = [&](StepDirection direction, EditOp op) {
        step = static_cast<std::uint8_t>(static_cast<unsigned>(direction) | (static_cast<unsigned>(op) << 2));
    };
    const std::uint8_t bits = table.at(i, j);
    std::uint8_t vertical = 0, horizontal = 0;  // the gap bits that may lead in, in that order
    switch (kind) {
        case MatrixKind::Vertical: vertical = bits; break;
        case MatrixKind::Horizontal: horizontal = bits; break;
        case MatrixKind::Score:
            if (bits & Diagonal) {
                const bool match = fill_sets_match(ctx.seq1.sets[i - 1], ctx.seq2.sets[j - 1]);
                record(StepDirection::Diagonal, match ? EditOp::Match : EditOp::Mismatch);
                --i;
                --j;
                return true;
            }
            if (bits & ScoreIsVertical) vertical = bits;
            if (bits & ScoreIsHorizontal) horizontal = bits;
            break;
    }
    if (vertical & (VerticalExtend | VerticalOpen)) {
        record(StepDirection::Up, EditOp::Deletion);
        kind = (vertical & VerticalExtend) ? MatrixKind::Vertical : MatrixKind::Score;
        --i;
        return true;
    }
    if (horizontal & (HorizontalExtend | HorizontalOpen)) {
        record(StepDirection::Left, EditOp::Insertion);
        kind = (horizontal & HorizontalExtend) ? MatrixKind::Horizontal : MatrixKind::Score;
        --j;
        return true;
    }
    return false;
}

// Moves `walk` through the rows lo .. of `table`, which holds the cell it is
// at, until the walk ends, leaves the block upwards or reaches a column
// whose bytes the table does not hold.
void advance(Walk& walk, const TraceView& table, std::size_t lo, const WalkContext& ctx) {
    std::size_t i = walk.at.row, j = walk.at.col;
    MatrixKind kind = walk.kind;
    while (i >= lo && j >= table.first_col) {
        if (walk_stops(ctx.stop, table, i, j)) {
            walk.done = true;
            break;
        }
        std::uint8_t step = 0;
        if (!take_first_step(table, ctx, i, j, kind, step)) {
            walk.done = walk.failed = true;
            break;
        }
        if (ctx.budget != nullptr) ctx.budget->take();
        walk.steps.push_back(step);
    }
    walk.at = {i, j};
    walk.kind = kind;
}

}  // namespace

Alignment walk_alignment(const WalkContext& ctx, const Walk& walk) {
    // The walk stopped at walk.at; its steps lead forward from there, in the
    // order the columns are built, so each cell is found as its column is.
    std::size_t i = walk.at.row, j = walk.at.col;
    return build_alignment(ctx.seq1, ctx.seq2, walk.steps.size(), [&](std::size_t k) {
        const auto direction = static_cast<StepDirection>(walk.steps[k] & 3);
        const auto op = static_cast<EditOp>(walk.steps[k] >> 2);
        if (direction != StepDirection::Left) ++i;
        if (direction != StepDirection::Up) ++j;
        return StepFacts{direction, op, i, j};
    });
}

namespace {

// The rows of the whole table filled again for the walks, block by block.
class BlockWalker {
public:
    BlockWalker(const WalkContext& ctx, const FillPlan& plan, const ScorePass& pass, std::vector<Walk>& walks,
                WalkStats* stats)
        : ctx_(ctx), plan_(plan), pass_(pass), walks_(walks), stats_(stats) {}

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
            walk_segment(in, first, last, s);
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

    // A walk through R rows of a related pair goes about R columns to the
    // left: a block's traceback bytes are written for half as many again,
    // and a few more for the short walks of a block of few rows (an
    // unrelated read's), whose columns left of that are cheaper untraced.
    static std::size_t block_band(std::size_t rows) noexcept { return rows + rows / 2 + 16; }

    // The kept column to start from when the columns from `col` on are
    // wanted: the nearest left of it, no further left than `floor` (a kept
    // column too, or 0), or column 0.
    LeftColumn start_column(std::size_t col, const LeftColumn& floor) const {
        const LeftColumn kept = pass_.columns.left_of(col);
        return kept.col > floor.col ? kept : floor;
    }

    // The pass's checkpoint row above segment s, columns from.col .. cols
    // (none above the first segment).
    std::optional<RowState> segment_top(std::size_t s, const LeftColumn& from, std::size_t cols) const {
        if (s == 0) return std::nullopt;
        return pass_.checkpoints.restore(s - 1, from.col, cols);
    }

    // The walks in rows first .. last of segment s. A long segment is filled
    // once without traceback bytes to keep a checkpoint every block_rows
    // rows, then walked block by block. The segment is filled from the kept
    // column left of a band of its rows and a quarter more, and a block's
    // band, to the left of its walks; a walk that leaves that band has the
    // segment's rows above it filled again further left.
    // `before`: a segment filled again further left starts left of this
    // column, so that every such fill moves left and the walks end.
    void walk_segment(const std::vector<std::size_t>& in, std::size_t first, std::size_t last, std::size_t s,
                      std::size_t before = SIZE_MAX) {
        const std::size_t cols = max_column(in);
        std::size_t entry = SIZE_MAX;
        for (std::size_t w : in)
            if (!walks_[w].done) entry = std::min(entry, walks_[w].at.col);
        if (entry == SIZE_MAX) return;
        const std::size_t margin = (last - first + 1) + (last - first + 1) / 4 + block_band(pass_.block_rows);
        const std::size_t reach = std::min(entry > margin ? entry - margin : 0, before == 0 ? 0 : before - 1);
        const LeftColumn left = start_column(reach, {});
        const unsigned bits = s == 0 ? pass_.checkpoints.lane_bits_at_top() : pass_.checkpoints.lane_bits_after(s - 1);
        const std::size_t block_rows = pass_.block_rows;
        CheckpointRows dense(block_rows);
        if (last - first + 1 > 2 * block_rows) {
            const std::optional<RowState> from = segment_top(s, left, cols);
            FillRange range;
            range.from = from ? &*from : nullptr;
            range.last_row = last - 1;
            range.cols = cols;
            range.left = left;
            range.lane_bits = bits;
            range.keep = &dense;
            fill_rows(pass_.kernel, plan_, range);
            if (stats_ != nullptr) {
                ++stats_->segments_filled;
                stats_->held.segment = std::max(stats_->held.segment, dense.bytes());
            }
        }
        for (std::size_t b = dense.size() + 1; b-- > 0;) {
            const std::size_t lo = b == 0 ? first : dense.row(b - 1) + 1;
            const std::size_t hi = b == dense.size() ? last : dense.row(b);
            auto in_block = [&](const Walk& walk) { return !walk.done && walk.at.row >= lo && walk.at.row <= hi; };
            // The walks need the rows from lo down to the lowest one they
            // are in, no further.
            std::size_t block_cols = 0, entry_col = SIZE_MAX, bottom = lo;
            for (std::size_t w : in) {
                if (!in_block(walks_[w])) continue;
                block_cols = std::max(block_cols, walks_[w].at.col);
                entry_col = std::min(entry_col, walks_[w].at.col);
                bottom = std::max(bottom, walks_[w].at.row);
            }
            if (entry_col == SIZE_MAX) continue;
            if (stats_ != nullptr)
                for (std::size_t w : in)
                    if (in_block(walks_[w]) && walks_[w].steps.empty() && walks_[w].at == pass_.ends[w]) {
                        stats_->ends_on_first_row += walks_[w].at.row == lo;
                        stats_->ends_on_last_row += walks_[w].at.row == hi;
                    }
            // The rows above the block: the segment's own checkpoints start
            // at `left`, the pass's anywhere.
            const LeftColumn floor = b > 0 ? left : LeftColumn{};
            const unsigned block_bits = b > 0 ? dense.lane_bits_after(b - 1) : bits;
            // The bytes are written for a block's band left of where the
            // walks enter it, from the kept column left of that on, and
            // further left only if a walk gets there.
            const std::size_t band = block_band(bottom - lo + 1);
            std::size_t wanted = entry_col > band ? entry_col - band : 0;
            TraceView table{nullptr, lo, 0, block_cols + 1};
            for (;;) {
                if (floor.col != 0 && wanted <= floor.col) {
                    // Left of where the segment was filled: fill its rows
                    // down to this block again, further left.
                    if (stats_ != nullptr) ++stats_->segments_widened;
                    walk_segment(in, first, bottom, s, floor.col);
                    return;
                }
                const LeftColumn from_col = start_column(wanted, floor);
                std::optional<RowState> above;
                if (b > 0) above = dense.restore(b - 1, from_col.col, table.first_col - 1);
                else above = segment_top(s, from_col, table.first_col - 1);
                fill_block(lo, bottom, table, from_col, above ? &*above : nullptr, block_bits,
                           std::max(wanted, from_col.col + (from_col.col != 0)));
                for (std::size_t w : in)
                    if (in_block(walks_[w])) advance(walks_[w], table, lo, ctx_);
                std::size_t left_most = SIZE_MAX;
                for (std::size_t w : in)
                    if (in_block(walks_[w])) left_most = std::min(left_most, walks_[w].at.col);
                if (left_most == SIZE_MAX || left_most >= table.first_col) break;
                wanted = left_most > band ? left_most - band : 0;
            }
        }
    }

    // Rows lo .. hi, the columns right of `from_col` up to table.first_col - 1
    // (all of them up to the block's last column on the first fill), with the
    // traceback bytes of the columns from `traced` on; the table then holds
    // the bytes from `traced` on.
    //
    // The table's rows hold only the columns this fill computes, from
    // `from_col` (usually a kept column a band or so left of the walks), not
    // from column 0: a block of a wide table then fits the blocks a thread
    // keeps between calls, and its rows lie close together. A fill further
    // left lays the rows out afresh: the walks in the block have all left
    // the columns filled before, and never go right.
    void fill_block(std::size_t lo, std::size_t hi, TraceView& table, const LeftColumn& from_col,
                    const RowState* above, unsigned bits, std::size_t traced) {
        const bool first_fill = table.cells == nullptr;
        table.origin = from_col.col;
        table.width = table.first_col - from_col.col;
        reserve_block(sat_mul(hi - lo + 1, table.width));
        table.cells = block_cells();
        FillRange range;
        range.from = above;
        range.last_row = hi;
        range.cols = table.first_col - 1;
        range.left = from_col;
        range.lane_bits = bits;
        range.trace = block_cells();
        range.trace_first_row = lo;
        range.trace_first_col = table.origin;
        range.trace_stride = table.width;
        range.trace_from_col = traced;
        fill_rows(pass_.kernel, plan_, range);
        table.first_col = traced;
        if (stats_ != nullptr) {
            ++(first_fill ? stats_->blocks_filled : stats_->left_parts_filled);
            stats_->blocks_from_kept_columns += from_col.col != 0;
        }
    }

    // The block holds at least `bytes`; what it held is lost.
    void reserve_block(std::uint64_t bytes) {
        if (bytes <= block_size_) return;
        require_memory(bytes, "the traceback rows of a walk");
        block_ = ByteBlock();
        block_ = ByteBlock(static_cast<std::size_t>(bytes));
        block_size_ = static_cast<std::size_t>(bytes);
        if (stats_ != nullptr) stats_->held.block = std::max(stats_->held.block, std::uint64_t{block_size_});
    }

    const WalkContext& ctx_;
    const FillPlan& plan_;
    const ScorePass& pass_;
    std::vector<Walk>& walks_;
    WalkStats* stats_;
    std::uint8_t* block_cells() const noexcept { return reinterpret_cast<std::uint8_t*>(block_.data()); }

    // Left uninitialised: a walk reads only the bytes its fills wrote.
    ByteBlock block_;
    std::size_t block_size_ = 0;
};

}  // namespace

// Walks back from every end cell of the pass.
std::vector<Walk> walk_back(const WalkContext& ctx, const ScorePass& pass, WalkStats* stats) {
    require_memory(sat_mul(pass.ends.size(), sizeof(Walk)), "the walks from the end cells");
    std::vector<Walk> walks(pass.ends.begin(), pass.ends.end());
    if (stats != nullptr) {
        stats->held.table = pass.table.size();
        stats->held.checkpoints = pass.checkpoints.bytes();
        stats->held.columns = pass.columns.bytes();
    }
    if (pass.table.data() != nullptr) {
        const TraceView table{pass.table.data(), 0, ctx.seq2.size + 1};
        for (Walk& walk : walks) advance(walk, table, 0, ctx);
    } else {
        const FillPlan plan = fill_plan(ctx.seq1, ctx.seq2, ctx.sc, ctx.traits);
        BlockWalker(ctx, plan, pass, walks, stats).run();
    }
    return walks;
}

}  // namespace tessaly
