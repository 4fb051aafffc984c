// Fill kernels: the choice of kernel at first use, the choice of lane width
// per fill, the border rows, the end cells the vector kernels report and the
// checkpoint rows they keep.
//
// A vector kernel fills rows below the border rows (row 0, and row 1 where
// that row may not extend the Vertical border) in 8-bit lanes first when it
// writes no traceback bytes, in 16-bit lanes first otherwise. Lane values are
// exact while they stay inside a range the lane type holds (the kernel checks
// every value it keeps); when one leaves it, the fill goes on in the next
// wider lanes (16, then 32 bits) from the stripe where that happened, and
// then with 64-bit values, which also take any fill whose scores or border
// values do not fit the lanes at all (huge scores that wrap in 64 bits
// included). A local score pass that left the 8-bit lanes on a high-scoring
// stretch comes back to them below it, once a row's scores are low again:
// with the running maximum above their range, those lanes report no end
// cells and only watch for values that leave it. The score passes of the
// unfloored flavours hold their 8- and 16-bit lanes relative to the row
// above each stripe, so that the lanes they need do not grow with the length
// of the sequences, and each part of such a pass runs in the narrowest lanes
// that hold it: after wider lanes have taken a stripe, the narrower ones try
// again some rows further down. A local score pass whose scores leave the
// 16-bit range goes on in relative lanes too. Every result equals
// fill_scalar's.
#include "gotoh_local_kernels.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "gotoh_local_kernels_simd.h"
#include "gotoh_local_rows.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSALY_X86_DISPATCH 1
#endif

#if defined(TESSALY_HAVE_NEON_KERNEL) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace tessaly {

namespace {

// Below this many cells the set-up of a vector fill costs more than it saves.
constexpr std::uint64_t kVectorMinCells = 4096;

// How often a score pass in 16-bit lanes looks whether its rows fit 8-bit
// ones again: a multiple of every kernel's stripe in 16-bit lanes, so that
// each look comes at the end of a complete stripe.
constexpr std::size_t kNarrowAgainRows = 64;
// A local score pass whose scores have left the 16-bit lanes goes on in
// relative lanes, looking at its row again every kNarrowCheckRows rows (a
// multiple of the tallest stripe).
constexpr std::size_t kNarrowCheckRows = 1024;

// Room for `more` end cells in `cells`, doubling. Each end cell becomes an
// alignment of the result, so the list is checked together with what the
// end cells found so far (these, and `elsewhere` in another list) will take
// as alignments at least: a table full of end cells fails here, early,
// rather than once the list alone has taken the memory. The doubled capacity
// counts as the list's bytes only: cells not found make no alignment.
void reserve_end_cells(std::vector<Cell>& cells, std::size_t more, std::size_t elsewhere = 0) {
    if (cells.capacity() - cells.size() >= more) return;
    const std::uint64_t found = sat_add(sat_add(cells.size(), more), elsewhere);
    const std::uint64_t wanted = std::max<std::uint64_t>(sat_add(cells.size(), more), sat_mul(2, cells.capacity()));
    require_memory(sat_add(sat_mul(wanted, sizeof(Cell)), estimated_result_bytes({.alignments = found})),
                   "the list of end cells and their alignments");
    cells.reserve(static_cast<std::size_t>(wanted));
}

// The cells that hold the running maximum, as the kernels report them: in a
// stripe the kernel meets cells diagonal by diagonal, so each stripe's cells
// are put in row-major order before they join the list. A larger maximum met
// in a stripe drops the earlier cells only when the stripe completes, so that
// a stripe given up for wider lanes leaves the list as it was. Without a
// list (a fill that only fills rows again) the cells are dropped.
class EndCellList final : public simd::MaxCellSink {
public:
    EndCellList(std::vector<Cell>* cells, bool first_only) : cells_(cells), first_only_(first_only) {}

    void raise() override {
        if (cells_ == nullptr) return;
        stripe_.clear();
        raised_ = true;
    }
    void add(std::size_t row, std::size_t col) override {
        if (cells_ == nullptr) return;
        if (first_only_ && !stripe_.empty()) {
            // Only the row-major first cell of the stripe can survive.
            const Cell& kept = stripe_.front();
            if (row < kept.row || (row == kept.row && col < kept.col)) stripe_.front() = {row, col};
            return;
        }
        reserve_end_cells(stripe_, 1, cells_->size());
        stripe_.push_back({row, col});
    }
    void end_stripe() override {
        if (cells_ == nullptr) return;
        if (raised_) cells_->clear();
        raised_ = false;
        // Within a row the cells already come in column order. A stripe
        // rarely holds more than a few: they are sorted in place, stably,
        // without the buffer std::stable_sort asks for.
        auto before = [](const Cell& a, const Cell& b) { return a.row < b.row; };
        if (stripe_.size() <= 32) {
            for (std::size_t k = 1; k < stripe_.size(); ++k)
                for (std::size_t j = k; j > 0 && before(stripe_[j], stripe_[j - 1]); --j)
                    std::swap(stripe_[j], stripe_[j - 1]);
        } else {
            std::stable_sort(stripe_.begin(), stripe_.end(), before);
        }
        if (first_only_ && !cells_->empty()) stripe_.clear();
        reserve_end_cells(*cells_, stripe_.size());
        cells_->insert(cells_->end(), stripe_.begin(), stripe_.end());
        stripe_.clear();
    }
    void drop_stripe() noexcept {
        stripe_.clear();
        raised_ = false;
    }

private:
    std::vector<Cell>* cells_;
    std::vector<Cell> stripe_;
    bool raised_ = false;
    bool first_only_ = false;
};

// Bytes between the traceback rows of a fill, and row `i` from the fill's
// first column, range.left.col (null when it writes none).
std::size_t trace_stride(const FillRange& range) noexcept {
    return range.trace_stride != 0 ? range.trace_stride : range.cols + 1;
}
std::uint8_t* trace_row(const FillRange& range, std::size_t i) noexcept {
    return range.trace == nullptr ? nullptr
                                  : range.trace + (i - range.trace_first_row) * trace_stride(range) +
                                        (range.left.col - range.trace_first_col);
}

// Hands the rows a kernel completes to the checkpoint rows that want them.
template <class T>
class KeepRows final : public simd::RowSink<T> {
public:
    KeepRows(CheckpointRows& keep, std::size_t first_col, std::size_t cols, unsigned lane_bits)
        : keep_(keep), first_col_(first_col), cols_(cols), lane_bits_(lane_bits) {}
    void row_done(std::size_t row, const T* score, const T* vertical) override {
        if (keep_.wants(row)) keep_.keep(row, first_col_, score, vertical, -1, cols_, lane_bits_);
    }
    void row_done_wide(std::size_t row, const std::int32_t* score, const std::int32_t* vertical) override {
        if (keep_.wants(row)) keep_.keep(row, first_col_, score, vertical, 1, cols_, 32, lane_bits_);
    }

private:
    CheckpointRows& keep_;
    std::size_t first_col_;
    std::size_t cols_;
    unsigned lane_bits_;
};

// Hands the columns a kernel passes to the checkpoint columns.
template <class T>
class KeepColumns final : public simd::ColumnSink<T> {
public:
    // `base`: a fill in relative lanes, whose values are relative to
    // base[col] (the lanes' base of the column, StripeJob::lane_base) plus
    // the offset of their lane, offset[r] for row first_row + 1 + r.
    explicit KeepColumns(CheckpointColumns& keep, const std::int32_t* base = nullptr,
                         const std::int32_t* offset = nullptr)
        : keep_(keep), base_(base), offset_(offset) {}
    void column_done(std::size_t col, std::size_t first_row, std::size_t rows, const T* score,
                     const T* horizontal) override {
        const std::size_t k = col / keep_.spacing() - 1;
        if (k >= keep_.count()) return;  // the last column: nothing lies right of it
        if (base_ == nullptr) {
            keep_.set_rows(k, first_row + 1, rows, score, horizontal);
            return;
        }
        // Relative lanes: plain values fit 32 bits (relative_pass).
        keep_.set_rows_relative(k, first_row + 1, rows, score, horizontal, base_[col], offset_);
    }

private:
    CheckpointColumns& keep_;
    const std::int32_t* base_;
    const std::int32_t* offset_;
};

// The kept columns a fill of columns up to `cols` passes.
std::size_t columns_passed(const CheckpointColumns& columns, std::size_t cols) noexcept {
    std::size_t k = 0;
    while (k < columns.count() && columns.column(k) <= cols) ++k;
    return k;
}

template <class T>
simd::StripeOutcome run_kernel(Kernel kernel, [[maybe_unused]] simd::StripeJob<T>& job) {
    switch (kernel) {
#if defined(TESSALY_HAVE_AVX2_KERNEL)
        case Kernel::Avx2: return simd::fill_stripes_avx2(job);
#endif
#if defined(TESSALY_HAVE_AVX512_KERNEL)
        case Kernel::Avx512: return simd::fill_stripes_avx512(job);
#endif
#if defined(TESSALY_HAVE_AVX512VBMI_KERNEL)
        case Kernel::Avx512Vbmi:
            if constexpr (std::is_same_v<T, std::int8_t>) return simd::fill_stripes_avx512vbmi(job);
            else return simd::fill_stripes_avx512(job);
#endif
#if defined(TESSALY_HAVE_NEON_KERNEL)
        case Kernel::Neon: return simd::fill_stripes_neon(job);
#endif
        default: break;
    }
    fail(std::string("the ") + kernel_name(kernel) + " fill kernel is not part of this build");
}

// Hands the rows a kernel completes on (to the checkpoint rows, if any) and
// remembers where the last one is: it stays in the fill's row buffers until
// the fill returns.
template <class T>
class LastRow final : public simd::RowSink<T> {
public:
    explicit LastRow(simd::RowSink<T>* next) : next_(next) {}
    void row_done(std::size_t row, const T* score, const T* vertical) override {
        row_ = row;
        score_ = score;
        vertical_ = vertical;
        if (next_ != nullptr) next_->row_done(row, score, vertical);
    }
    // Fills in relative lanes hand over plain rows: they are kept, and give
    // no last row.
    void row_done_wide(std::size_t row, const std::int32_t* score, const std::int32_t* vertical) override {
        if (next_ != nullptr) next_->row_done_wide(row, score, vertical);
    }
    std::size_t row() const noexcept { return row_; }
    const T* score() const noexcept { return score_; }
    // The largest Score of the last row, the lanes' columns 0 .. cols.
    std::int64_t max_score(std::size_t cols) const noexcept {
        // Front to back through memory, so that the compiler makes it a
        // vector reduction: it runs on every kNarrowAgainRows-th row.
        const T* p = score_ - cols;
        T most = *p;
        for (++p; p <= score_; ++p) most = std::max(most, *p);
        return most;
    }
    // The last row, the lanes' columns 0 .. cols (from first_col of the table).
    void copy_to(RowState& out, std::size_t first_col, std::size_t cols) const {
        out.row = row_;
        out.first_col = first_col;
        out.score.resize(cols + 1);
        out.vertical.resize(cols + 1);
        for (std::size_t c = 0; c <= cols; ++c) {
            out.score[c] = score_[-static_cast<std::ptrdiff_t>(c)];
            out.vertical[c] = vertical_[-static_cast<std::ptrdiff_t>(c)];
        }
    }

private:
    simd::RowSink<T>* next_;
    std::size_t row_ = 0;
    const T* score_ = nullptr;
    const T* vertical_ = nullptr;
};

// Goes on with 64-bit values from the row `rows` holds down to row `until`.
void scalar_rows(const FillPlan& plan, const FillRange& range, ScalarRows& rows, std::size_t until) {
    FillSummary* const ends = range.ends;
    const bool interior = plan.traits.end_cells == EndCells::InteriorMaximum;
    const bool first_only = plan.traits.first_end_cell_only;
    std::int64_t best = ends != nullptr ? ends->max_score : INT64_MIN;
    const std::size_t kept_columns = range.columns != nullptr ? columns_passed(*range.columns, range.cols) : 0;
    while (rows.row() < until) {
        const std::size_t i = rows.row() + 1;
        if (ends != nullptr && interior) {
            std::vector<Cell>& cells = ends->max_cells;
            rows.next_row(trace_row(range, i), [&](std::size_t j, std::int64_t score) {
                if (score < best) return;
                if (score > best) {
                    best = score;
                    cells.clear();
                }
                if (first_only && !cells.empty()) return;
                reserve_end_cells(cells, 1);
                cells.push_back({i, j});
            });
        } else {
            rows.next_row(trace_row(range, i), [](std::size_t, std::int64_t) {});
            if (ends != nullptr) ends->last_col[i] = rows.score()[plan.m];
        }
        if (range.keep != nullptr && range.keep->wants(i))
            range.keep->keep(i, rows.first_col(), rows.score().data(), rows.vertical().data(), 1, range.cols, 64);
        if (range.columns != nullptr)
            for (std::size_t k = 0; k < kept_columns; ++k) {
                const std::size_t col = range.columns->column(k);
                range.columns->set(k, i, rows.score()[col], rows.horizontal()[col]);
            }
    }
    if (ends == nullptr) return;
    if (interior) ends->max_score = best;
    if (plan.traits.end_cells == EndCells::LastColumnThenLastRow && rows.row() == plan.n) ends->last_row = rows.score();
}

// Whether a fill may hold its lanes relative to the row above each stripe:
// score passes of whole rows whose gap scores are not above 0.
// Every value of the table is a path's score from a border value, of n + m
// steps at most, so the rows between stripes fit 32 bits when (n + m + 2)
// times the largest score does.
bool relative_pass(const FillPlan& plan, const FillRange& range) {
    const ScoringParams& sc = plan.sc;
    if (range.trace != nullptr || range.left.col != 0 || range.left.score != nullptr ||
        sc.gap_open > 0 || sc.gap_extend > 0)
        return false;
    constexpr std::int64_t kSmall = std::int64_t{1} << 20;
    if (sc.chr_match >= kSmall || sc.chr_mismatch <= -kSmall || sc.gap_open <= -kSmall || sc.gap_extend <= -kSmall)
        return false;
    const std::int64_t largest = std::max({sc.chr_match, -sc.chr_mismatch, -(sc.gap_open + sc.gap_extend)});
    return static_cast<std::uint64_t>(largest) * (plan.n + plan.m + 2) < (std::uint64_t{1} << 30);
}

// The largest Score of a row.
std::int64_t row_max(const RowState& row) { return *std::max_element(row.score.begin(), row.score.end()); }

// What a fill in relative lanes carries in and out: it may stop, Exact, at
// `stop_row` (whole stripes below its start row), with that row in `resume`
// and `stopped` set; `slope` goes from one fill to the next (see the kernels).
struct RelativeLanes {
    std::size_t stop_row = SIZE_MAX;
    std::int32_t slope = 0;
    std::vector<std::int32_t> rates;  // StripeJob::rates, columns 0..m
    bool stopped = false;
    bool half_width = false;  // 8-bit lanes at half the kernel's width (StripeJob::half_width)
};

// The rows below `start` down to range.last_row, in lanes of type T whose
// exact range is the open interval (low, high). Exact, or OutOfRange with
// `resume` (which may be `start`), the end cells and the last column at the
// place where wider lanes can go on: `start` when a score or a value of the
// start row does not fit at all, the row above the stripe that left the
// range otherwise.
//
// With `above_best`, a local fill whose running maximum is already above the
// lanes' range goes on all the same: no value the lanes hold can equal that
// maximum, so the fill reports no end cells and only watches for values that
// leave the range. With `narrow_from`, the fill looks at its row every
// kNarrowAgainRows rows: once a row's scores are all below `narrow_below`,
// it stops there, Exact, with that row in `narrow_from`. With
// `relative_lanes`, a fill that relative_pass() allows holds its lanes
// relative to the row above each stripe (see the kernels); others ignore it.
template <class T>
simd::StripeOutcome fill_lanes(Kernel kernel, const FillPlan& plan, const FillRange& range, const RowState& start,
                               RowState& resume, EndCellList& sink, unsigned lane_bits, std::int64_t low,
                               std::int64_t high, bool above_best = false,
                               std::optional<RowState>* narrow_from = nullptr, std::int64_t narrow_below = 0,
                               RelativeLanes* relative_lanes = nullptr) {
    if (relative_lanes != nullptr) relative_lanes->stopped = false;
    auto fits = [&](std::int64_t x) { return low < x && x < high; };
    const ScoringParams& sc = plan.sc;
    // Columns first_col .. range.cols, the lanes' columns 0 .. cols.
    const std::size_t first_col = range.left.col;
    const std::size_t cols = range.cols - first_col;
    const bool inner_left = range.left.score != nullptr;
    const std::int64_t open_extend = wadd(sc.gap_open, sc.gap_extend);
    // In the local flavour every Score is at least 0, so a gap opened from
    // any cell scores at least open + extend: a Horizontal or Vertical value
    // whose extension scores less than that never wins a maximum or an
    // equality, and may stand in the lanes as their lowest value, which
    // loses them too. The border values (extend times a length, plus open)
    // of long sequences are such values, and then fit narrow lanes.
    auto never_extended = [&](std::int64_t gap_value) {
        return plan.traits.floor_diagonal && sc.gap_extend < 0 && fits(open_extend) &&
               wadd(gap_value, sc.gap_extend) < open_extend;
    };
    auto lane_value = [&](std::int64_t gap_value) { return never_extended(gap_value) ? low : gap_value; };
    auto lanes_hold = [&](std::int64_t gap_value) { return fits(gap_value) || never_extended(gap_value); };
    const std::int64_t column_border = wadd(wmul(sc.gap_extend, plan.m), sc.gap_open);
    const bool interior = plan.traits.end_cells == EndCells::InteriorMaximum;
    FillSummary* const ends = range.ends;
    const bool track = ends != nullptr && interior;
    auto out_of_range = [&] {
        if (&resume != &start) resume = start;
        return simd::StripeOutcome::OutOfRange;
    };
    // In relative lanes the rows between stripes are plain values, and a
    // Horizontal value of column 0 that cannot be extended (Score[i][0] = 0)
    // stands as the lanes' lowest.
    const bool relative = relative_lanes != nullptr && sizeof(T) < 4 && narrow_from == nullptr &&
                          relative_pass(plan, range) && fits(sc.gap_open) && start.first_col == 0 &&
                          start.score[0] == 0;
    const bool column_border_dead = relative && wadd(column_border, sc.gap_extend) < open_extend;
    if (!(fits(sc.chr_match) && fits(sc.chr_mismatch) && fits(sc.gap_extend) && fits(open_extend) &&
          (lanes_hold(column_border) || column_border_dead)))
        return out_of_range();
    // The start row's values from column first_col on (its Vertical there is
    // never read when that column is kept).
    const std::int64_t* const start_score = start.score.data() + (first_col - start.first_col);
    const std::int64_t* const start_vertical = start.vertical.data() + (first_col - start.first_col);
    constexpr std::size_t P = simd::kPadLanes;
    // Row buffers: column c at [-c] from cols + 2P on.
    std::vector<T> rows(4 * (cols + 3 * P), 0);
    auto row_buffer = [&](int k) { return rows.data() + k * (cols + 3 * P) + cols + 2 * P; };
    if (!relative) {
        // Every fill checks its start row as it takes it in (a walk's
        // refills too): one pass without branches, the values as
        // lane_value() gives them.
        const bool drop_dead = plan.traits.floor_diagonal && sc.gap_extend < 0 && fits(open_extend);
        T* const score_row = row_buffer(0);
        T* const vertical_row = row_buffer(1);
        bool start_fits = true;
        for (std::size_t c = 0; c <= cols; ++c) {
            const std::int64_t s = start_score[c], v = start_vertical[c];
            const bool dead = drop_dead & (wadd(v, sc.gap_extend) < open_extend);
            start_fits &= (low < s) & (s < high) & (((low < v) & (v < high)) | dead | (inner_left & (c == 0)));
            score_row[-static_cast<std::ptrdiff_t>(c)] = static_cast<T>(s);
            vertical_row[-static_cast<std::ptrdiff_t>(c)] = static_cast<T>(dead ? low : v);
        }
        if (!start_fits) return out_of_range();
        if (inner_left) vertical_row[0] = 0;
    }
    const bool above = above_best && track && ends->max_score != INT64_MIN && ends->max_score >= high;
    if (track && ends->max_score != INT64_MIN && !fits(ends->max_score) && !above && !relative)
        return out_of_range();

    // The kept column's values for the rows below the start row.
    const std::size_t below = range.last_row - start.row;
    std::vector<T> left(inner_left ? 2 * (below + P) : 0, 0);
    for (std::size_t r = 0; inner_left && r < below; ++r) {
        const std::size_t i = start.row + 1 + r;
        if (!fits(range.left.score[i]) || !lanes_hold(range.left.horizontal[i])) return out_of_range();
        left[r] = static_cast<T>(range.left.score[i]);
        left[below + P + r] = static_cast<T>(lane_value(range.left.horizontal[i]));
    }
    std::vector<T> col_sets_rev(cols + 2 * P, 0);
    for (std::size_t x = 0; x < cols; ++x) col_sets_rev[cols + P - 1 - x] = plan.sets2[first_col + x];
    std::vector<std::int32_t> base_score, base_vertical, shifted_base;
    std::vector<T> deltas_rev, floors_rev, thresholds_rev;
    std::int32_t lane_offset[P] = {};
    std::int32_t* lane_base = nullptr;
    if (relative) {
        // The kernel writes the row buffers: the row above, relative to
        // the lanes' base.
        base_score.assign(start_score, start_score + cols + 1);
        base_vertical.assign(start_vertical, start_vertical + cols + 1);
        deltas_rev.assign(cols + 2 * P, 0);
        if (plan.traits.floor_diagonal) {
            floors_rev.assign(cols + 2 * P, 0);
            thresholds_rev.assign(cols + 2 * P, 0);
        }
        shifted_base.assign(cols + 1, 0);
        lane_base = shifted_base.data();
        if (relative_lanes->rates.size() != cols + 1) relative_lanes->rates.assign(cols + 1, 0);
    }
    std::optional<KeepRows<T>> keeper;
    if (range.keep != nullptr) keeper.emplace(*range.keep, first_col, range.cols, lane_bits);
    std::optional<KeepColumns<T>> column_keeper;
    if (range.columns != nullptr && columns_passed(*range.columns, cols) != 0)
        column_keeper.emplace(*range.columns, lane_base, lane_offset);
    std::optional<LastRow<T>> last_row;
    if (narrow_from != nullptr) last_row.emplace(keeper ? &*keeper : nullptr);
    EndCellList no_cells(nullptr, false);

    simd::StripeJob<T> job;
    job.row_sets = plan.sets1;
    job.col_sets_rev = col_sets_rev.data();
    job.n = range.last_row;
    job.m = cols;
    job.first_row = start.row;
    job.match = static_cast<T>(sc.chr_match);
    job.mismatch = static_cast<T>(sc.chr_mismatch);
    job.extend = static_cast<T>(sc.gap_extend);
    job.open_extend = static_cast<T>(open_extend);
    job.column_border = column_border_dead ? static_cast<T>(low) : static_cast<T>(lane_value(column_border));
    job.relative = relative;
    job.half_width = relative_lanes != nullptr && relative_lanes->half_width;
    job.base_score = relative ? base_score.data() : nullptr;
    job.base_vertical = relative ? base_vertical.data() : nullptr;
    job.lane_base = lane_base;
    job.rates = relative ? relative_lanes->rates.data() : nullptr;
    job.deltas_rev = relative ? deltas_rev.data() : nullptr;
    job.lane_offset = lane_offset;
    job.floors_rev = floors_rev.data();
    job.thresholds_rev = thresholds_rev.data();
    job.floor_diagonal = plan.traits.floor_diagonal;
    job.score_row = row_buffer(0);
    job.vertical_row = row_buffer(1);
    job.score_spare = row_buffer(2);
    job.vertical_spare = row_buffer(3);
    if (inner_left) {
        job.left_score = left.data();
        job.left_horizontal = left.data() + below + P;
        job.left_row = start.row;
    }
    job.trace = range.trace != nullptr ? range.trace + (first_col - range.trace_first_col) : nullptr;
    job.trace_first_row = range.trace_first_row;
    job.trace_stride = trace_stride(range);
    job.trace_from_col = range.trace_from_col > first_col ? range.trace_from_col - first_col : 0;
    job.last_col = ends != nullptr && !ends->last_col.empty() ? ends->last_col.data() : nullptr;
    job.last_row = ends != nullptr && !ends->last_row.empty() ? ends->last_row.data() : nullptr;
    // The local kernels' edge steps report end cells only.
    if (job.floor_diagonal && (job.last_col != nullptr || job.last_row != nullptr))
        fail("a local fill reports no last column or row");
    job.sink = above ? &no_cells : &sink;
    // Without end cells to report, the local kernel watches only for values
    // that leave the lanes' range.
    // In relative lanes the running maximum is a plain value.
    job.best = relative ? (track ? ends->max_score : INT64_MAX) : track && !above ? ends->max_score : high - 1;
    job.rows = last_row ? static_cast<simd::RowSink<T>*>(&*last_row) : keeper ? &*keeper : nullptr;
    job.rows_interval = keeper ? range.keep->interval() : 0;
    if (column_keeper) {
        job.columns = &*column_keeper;
        job.keep_first = job.keep_step = range.columns->spacing();
    }

    if (relative) {
        job.slope = relative_lanes->slope;
        if (relative_lanes->stop_row < range.last_row) {
            // The last row's values come from the fill that reaches it.
            job.n = relative_lanes->stop_row;
            job.last_row = nullptr;
        }
    }
    simd::StripeOutcome outcome;
    for (;;) {
        // Parts of kNarrowAgainRows rows end on complete stripes.
        if (narrow_from != nullptr) job.n = std::min(range.last_row, job.first_row + kNarrowAgainRows);
        outcome = run_kernel(kernel, job);
        if (narrow_from == nullptr || !last_row || outcome == simd::StripeOutcome::OutOfRange ||
            job.n == range.last_row)
            break;
        if (last_row->row() != job.n) fail("a fill in lanes stopped off the last row of a stripe");
        if (last_row->max_score(cols) < narrow_below) {
            last_row->copy_to(narrow_from->emplace(), first_col, cols);
            break;
        }
        // Go on below that row, which the last stripe left in one of the two
        // pairs of row buffers.
        job.first_row = job.n;
        if (last_row->score() == job.score_spare) {
            std::swap(job.score_row, job.score_spare);
            std::swap(job.vertical_row, job.vertical_spare);
        }
    }
    if (track && !above) ends->max_score = job.best;
    if (relative) {
        relative_lanes->slope = job.slope;
        if (outcome == simd::StripeOutcome::Exact && job.n < range.last_row) {
            relative_lanes->stopped = true;
            resume.row = job.n;
            resume.first_col = first_col;
            resume.score.assign(base_score.begin(), base_score.end());
            resume.vertical.assign(base_vertical.begin(), base_vertical.end());
            return outcome;
        }
    }
    if (outcome == simd::StripeOutcome::OutOfRange) {
        (above ? no_cells : sink).drop_stripe();
        resume.row = job.first_row;
        resume.first_col = first_col;
        if (relative) {
            resume.score.assign(base_score.begin(), base_score.end());
            resume.vertical.assign(base_vertical.begin(), base_vertical.end());
            return outcome;
        }
        resume.score.resize(cols + 1);
        resume.vertical.resize(cols + 1);
        for (std::size_t c = 0; c <= cols; ++c) {
            resume.score[c] = job.score_row[-static_cast<std::ptrdiff_t>(c)];
            resume.vertical[c] = job.vertical_row[-static_cast<std::ptrdiff_t>(c)];
        }
    }
    return outcome;
}

// The flavour shapes the vector kernels take. Their lane-range checks rest on
// lower bounds that hold for these shapes (the kernels watch only the largest
// Score while they run):
//  - floored diagonal with a zero border row (local): Score >= 0, so
//    Vertical and Horizontal >= open + extend;
//  - zero border row, unfloored (semi-global): by the gap paths from the
//    border, Vertical >= min(open + extend, Vertical border) and Horizontal
//    >= min(open + extend, Horizontal border);
//  - gap-cost border row with row 1 unable to extend the Vertical border
//    (local-global): Vertical[i][j] >= Vertical[1][j], a row the scalar fill
//    computes and the dispatcher checks, and Horizontal as above.
// Everything on the right-hand sides is checked before a vector fill starts
// (a fill that goes on below a row checks that row instead).
bool vector_traits(const FillTraits& traits) {
    const bool interior = traits.end_cells == EndCells::InteriorMaximum;
    if (traits.floor_diagonal != interior) return false;  // the kernels tie the two together
    if (traits.floor_diagonal && traits.gap_cost_border_row) return false;
    if (traits.gap_cost_border_row && traits.vertical_border_reachable) return false;
    if (interior && !traits.vertical_border_reachable) return false;
    return true;
}

// The kernels with 8-bit lanes that write traceback bytes, and the fills
// they take: those of the local flavour. Its Score is at least 0, so every
// Vertical and Horizontal value a traceback bit compares is at least open +
// extend (or the lanes' lowest value, for one that can never be extended,
// which no compared value equals): the bits are exact while the Score stays
// below the top of the lanes, where the kernel gives up as in a score pass.
// The unfloored flavours' border values fit 8 bits in tables of a few dozen
// rows only.
bool has_traced_8bit_lanes(Kernel kernel, const FillTraits& traits) {
    return kernel != Kernel::Scalar && traits.floor_diagonal;
}

// The kernels with 8-bit lanes (for fills without traceback bytes).
bool has_8bit_lanes(Kernel kernel) {
    switch (kernel) {
        case Kernel::Avx2:
        case Kernel::Avx512:
        case Kernel::Avx512Vbmi:
        case Kernel::Neon: return true;
        default: return false;
    }
}

bool kernel_supported(Kernel kernel) {
    static const std::vector<Kernel> all = supported_kernels();
    return std::find(all.begin(), all.end(), kernel) != all.end();
}

// A score pass in relative lanes, from `start` on: each part of it in the
// narrowest rung that holds it (8-bit lanes in the kernel's vectors, in
// vectors half as wide where the kernel is AVX-512 (AVX2's, or AVX-512VL's
// with VBMI), then 16-bit lanes). A rung
// that leaves its range hands the stripe to the next wider one, which goes on
// for a while before the narrower one tries again, twice as long each time
// that one fails again soon. Exact, or false with `start` pointing at
// `resume`, the row where 16-bit lanes left their range. With `narrow_from`
// (a local score pass), it looks at its row every kNarrowCheckRows rows or
// so, and stops, Exact, with that row in `narrow_from` once its scores are
// all below `narrow_below`.
bool fill_relative(Kernel kernel, const FillPlan& plan, const FillRange& range, const RowState*& start,
                   RowState& resume, EndCellList& sink, RelativeLanes& lanes,
                   std::optional<RowState>* narrow_from = nullptr, std::int64_t narrow_below = 0) {
    struct Rung {
        Kernel kernel;
        unsigned bits;
        bool half_width = false;     // 8-bit lanes at half the kernel's width
        std::size_t not_before = 0;  // the first row it may try again
        std::size_t wait = 0;        // how far below its last failure that is
    };
    // A wasted try costs a stripe, a rung given up too early all the rows
    // in wider lanes: the waits start at two stripes of 64 rows.
    constexpr std::size_t kFirstWait = 128, kLongestWait = 4096, kWhole = 64;
    std::vector<Rung> rungs{{kernel, 8}};
    if (kernel == Kernel::Avx512Vbmi) rungs.push_back({kernel, 8, true});
    else if (kernel == Kernel::Avx512 && kernel_supported(Kernel::Avx2)) rungs.push_back({Kernel::Avx2, 8});
    rungs.push_back({kernel, 16});
    for (Rung& r : rungs) r.wait = kFirstWait;
    for (;;) {
        const std::size_t row = start->row;
        std::size_t at = 0;
        while (rungs[at].not_before > row) ++at;  // the widest rung never waits
        // Go on down to the first row a narrower rung may try again, in
        // whole stripes of any width.
        lanes.stop_row = SIZE_MAX;
        for (std::size_t k = 0; k < at; ++k)
            lanes.stop_row = std::min(lanes.stop_row, row + (rungs[k].not_before - row + kWhole - 1) / kWhole * kWhole);
        if (narrow_from != nullptr) lanes.stop_row = std::min(lanes.stop_row, row + kNarrowCheckRows);
        Rung& rung = rungs[at];
        lanes.half_width = rung.half_width;
        const simd::StripeOutcome outcome =
            rung.bits == 8 ? fill_lanes<std::int8_t>(rung.kernel, plan, range, *start, resume, sink, 8, simd::kLow8,
                                                     simd::kHigh8, false, nullptr, 0, &lanes)
                           : fill_lanes<std::int16_t>(rung.kernel, plan, range, *start, resume, sink, 16,
                                                      simd::kLow16, simd::kHigh16, false, nullptr, 0, &lanes);
        if (outcome == simd::StripeOutcome::Exact && !lanes.stopped) return true;
        start = &resume;
        if (outcome == simd::StripeOutcome::Exact) {
            rung.wait = kFirstWait;
            if (narrow_from != nullptr && row_max(resume) < narrow_below) {
                narrow_from->emplace(resume);
                return true;
            }
            continue;
        }
        if (at + 1 == rungs.size()) return false;
        const std::size_t failed = resume.row;
        rung.wait = failed - row >= rung.wait ? kFirstWait : std::min(2 * rung.wait, kLongestWait);
        rung.not_before = failed + rung.wait;
        if (range.keep != nullptr) range.keep->widen_after(failed, rungs[at + 1].bits);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Kernels

const char* kernel_name(Kernel kernel) noexcept {
    switch (kernel) {
        case Kernel::Scalar: return "scalar";
        case Kernel::Avx2: return "avx2";
        case Kernel::Avx512: return "avx512bw";
        case Kernel::Avx512Vbmi: return "avx512vbmi";
        case Kernel::Neon: return "neon";
    }
    return "scalar";
}

std::vector<Kernel> supported_kernels() {
    std::vector<Kernel> out{Kernel::Scalar};
#if defined(TESSALY_X86_DISPATCH) && (defined(TESSALY_HAVE_AVX2_KERNEL) || defined(TESSALY_HAVE_AVX512_KERNEL))
    __builtin_cpu_init();
    const bool base = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#if defined(TESSALY_HAVE_AVX2_KERNEL)
    if (base) out.push_back(Kernel::Avx2);
#endif
#if defined(TESSALY_HAVE_AVX512_KERNEL)
    [[maybe_unused]] const bool bw = base && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    if (bw) out.push_back(Kernel::Avx512);
#endif
#if defined(TESSALY_HAVE_AVX512VBMI_KERNEL)
    if (bw && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi"))
        out.push_back(Kernel::Avx512Vbmi);
#endif
#endif
#if defined(TESSALY_HAVE_NEON_KERNEL)
    // Advanced SIMD is part of every AArch64 processor that runs a
    // general-purpose system; Linux still says so in the hardware capabilities.
#if defined(__linux__)
    if ((getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0) out.push_back(Kernel::Neon);
#else
    out.push_back(Kernel::Neon);
#endif
#endif
    return out;
}

namespace {

struct KernelChoice {
    Kernel kernel = Kernel::Scalar;
    std::optional<std::string> refusal;
};

std::string kernel_list(const std::vector<Kernel>& kernels) {
    std::string text;
    for (const Kernel k : kernels) {
        if (!text.empty()) text += ", ";
        text += kernel_name(k);
    }
    return text;
}

KernelChoice choose_kernel() {
    const std::vector<Kernel> supported = supported_kernels();
    const char* const value = std::getenv(kKernelVariable);
    if (value == nullptr || *value == '\0') return {supported.back(), std::nullopt};
    std::string wanted(value);
    for (char& ch : wanted)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    for (const Kernel k : supported)
        if (wanted == kernel_name(k)) return {k, std::nullopt};
    const std::string runs = "; this processor runs " + kernel_list(supported) + " (unset " + kKernelVariable +
                             " for the fastest)";
    const std::string head = std::string(kKernelVariable) + "=" + value;
    for (const Kernel k : {Kernel::Scalar, Kernel::Avx2, Kernel::Avx512, Kernel::Avx512Vbmi, Kernel::Neon})
        if (wanted == kernel_name(k))
            return {supported.back(), head + ": the " + kernel_name(k) +
                                          " fill kernel is not part of this build or does not run on this processor" + runs};
    return {supported.back(), head + ": no fill kernel has that name" + runs};
}

const KernelChoice& kernel_choice() {
    static const KernelChoice choice = choose_kernel();
    return choice;
}

}  // namespace

std::optional<std::string> kernel_choice_refusal() { return kernel_choice().refusal; }

Kernel fastest_kernel() {
    const KernelChoice& choice = kernel_choice();
    if (choice.refusal) fail(*choice.refusal);
    return choice.kernel;
}

unsigned fill_rows(Kernel kernel, const FillPlan& plan, const FillRange& range) {
    const FillTraits& traits = plan.traits;
    const bool interior = traits.end_cells == EndCells::InteriorMaximum;
    if (range.ends != nullptr && !interior) {
        range.ends->last_col.assign(plan.n + 1, 0);
        if (traits.end_cells == EndCells::LastColumnThenLastRow) range.ends->last_row.assign(plan.m + 1, 0);
    }
    // 64-bit rows: the border rows, and whatever the lanes cannot hold.
    std::optional<ScalarRows> rows;
    auto scalar_from = [&](const RowState* from) -> ScalarRows& {
        rows.emplace(plan.sets1, plan.n, plan.sets2, plan.m, plan.sc, traits, range.cols, range.left);
        if (from != nullptr) {
            rows->restart(*from);
        } else {
            rows->first_row(trace_row(range, 0));
            if (range.ends != nullptr && !interior) range.ends->last_col[0] = rows->score()[plan.m];
        }
        return *rows;
    };
    if (range.columns != nullptr &&
        (range.trace != nullptr || range.left.col != 0 || range.columns->spacing() < simd::kVectorLanes))
        fail("checkpoint columns are kept by fills of whole rows without traceback bytes, at least a vector apart");
    const bool vector =
        kernel != Kernel::Scalar && range.lane_bits < 64 && range.cols > range.left.col && vector_traits(traits);
    if (!vector) {
        scalar_rows(plan, range, scalar_from(range.from), range.last_row);
        return 64;
    }
    if (!kernel_supported(kernel))
        fail(std::string("the ") + kernel_name(kernel) + " fill kernel does not run on this processor");

    // The row the lanes start below: the one given, or row 0, made straight
    // into it, or the border rows in 64-bit rows where row 1 may not extend
    // the Vertical border (or no row is below row 0).
    RowState top;
    const RowState* start = range.from;
    if (start == nullptr && traits.vertical_border_reachable && range.last_row > 0) {
        const std::size_t width = range.cols - range.left.col;
        top.first_col = range.left.col;
        top.score.resize(width + 1);
        top.vertical.resize(width + 1);
        border_row(plan.sc, traits, plan.n, top.first_col, width, top.score.data(), top.vertical.data(),
                   trace_row(range, 0));
        if (range.ends != nullptr && !interior) range.ends->last_col[0] = top.score[plan.m];
        start = &top;
    } else if (start == nullptr) {
        ScalarRows& border = scalar_from(nullptr);
        if (!traits.vertical_border_reachable) scalar_rows(plan, range, border, std::min<std::size_t>(range.last_row, 1));
        if (border.row() >= range.last_row) {
            scalar_rows(plan, range, border, range.last_row);
            return 64;
        }
        top = border.state();
        start = &top;
    }

    // Narrow lanes first, then wider ones from the stripe where the values
    // left the narrower range, then 64-bit values.
    const std::size_t vector_from = start->row;
    EndCellList sink(range.ends != nullptr && interior ? &range.ends->max_cells : nullptr,
                     traits.first_end_cell_only);
    RowState resume;
    unsigned lane_bits = range.lane_bits;
    auto widen = [&](unsigned bits) {
        start = &resume;
        lane_bits = bits;
        if (range.keep != nullptr) range.keep->widen_after(resume.row, bits);
    };
    // The 8-bit lanes, with the kernels that have them (with traceback
    // bytes, fewer of them, and for the local flavour only).
    const bool narrow_lanes =
        range.trace != nullptr ? has_traced_8bit_lanes(kernel, traits) : has_8bit_lanes(kernel);
    if (!narrow_lanes && lane_bits < 16) lane_bits = 16;
    // A local score pass whose scores left the 8-bit lanes has usually met
    // one high-scoring stretch: the rows below it fit those lanes again. It
    // goes on in 16-bit lanes kNarrowAgainRows rows at a time, and back in
    // 8-bit ones, above the running maximum, from the first such row whose
    // values fit them.
    const bool narrow_again = lane_bits <= 8 && interior && range.trace == nullptr;
    bool exact = false;
    // Relative lanes (score passes of the unfloored flavours) hold how far
    // the rows of a stripe move from the row above it, which grows with the
    // stripe's height: where 64 lanes of 8 bits do not hold it, 32 may
    // (fill_relative). A pass that starts in 16-bit lanes tries plain values
    // first, which cost less to update, and relative ones where plain values
    // do not fit. A local score pass holds plain values over a high-scoring
    // stretch (its floor and end cells, and the steps at its stripes' edges,
    // cost more in relative lanes, and its plain 16-bit lanes run two vectors
    // a step where the kernel has them). Where the stretch leaves the 16-bit
    // lanes, it goes on in relative lanes, the narrowest that hold them, and
    // back in plain 8-bit ones once a row falls low.
    const bool relative = relative_pass(plan, range);
    RelativeLanes relative_state;
    if (lane_bits <= 8 && relative && !interior) {
        exact = fill_relative(kernel, plan, range, start, resume, sink, relative_state);
        if (!exact) widen(32);
    } else if (lane_bits <= 8) {
        exact = fill_lanes<std::int8_t>(kernel, plan, range, *start, resume, sink, 8, simd::kLow8, simd::kHigh8) ==
                simd::StripeOutcome::Exact;
        if (!exact) widen(16);
    }
    std::optional<RowState> low_row;
    constexpr std::int64_t kLowRow = simd::kHigh8 / 2;
    auto relative_from_here = [&] {
        start = &resume;
        return narrow_again ? fill_relative(kernel, plan, range, start, resume, sink, relative_state, &low_row,
                                            kLowRow)
                            : fill_lanes<std::int16_t>(kernel, plan, range, *start, resume, sink, 16, simd::kLow16,
                                                       simd::kHigh16, false, nullptr, 0, &relative_state) ==
                                  simd::StripeOutcome::Exact;
    };
    while (!exact && lane_bits <= 16) {
        // A row whose scores are still half-way up the 8-bit range is most
        // likely still on the stretch: the next rows stay in 16-bit lanes.
        low_row.reset();
        exact = fill_lanes<std::int16_t>(kernel, plan, range, *start, resume, sink, 16, simd::kLow16, simd::kHigh16,
                                         false, narrow_again ? &low_row : nullptr, kLowRow) ==
                simd::StripeOutcome::Exact;
        if (!exact && relative) exact = relative_from_here();
        if (!exact) {
            widen(32);
            break;
        }
        if (!low_row) break;
        exact = fill_lanes<std::int8_t>(kernel, plan, range, *low_row, resume, sink, 8, simd::kLow8, simd::kHigh8,
                                        true) == simd::StripeOutcome::Exact;
        if (!exact) widen(16);
    }
    if (!exact) {
        exact = fill_lanes<std::int32_t>(kernel, plan, range, *start, resume, sink, 32, simd::kLow32,
                                         simd::kHigh32) == simd::StripeOutcome::Exact;
        if (!exact) widen(64);
    }
    if (!exact) scalar_rows(plan, range, scalar_from(start), range.last_row);

    // Column 0 below the border rows: Score and Vertical are 0 there, so the
    // byte depends on the gap scores alone.
    if (range.trace != nullptr && range.left.score == nullptr) {
        std::uint8_t column0 = trace_bit::ScoreIsVertical | trace_bit::ScoreZero;
        if (plan.sc.gap_extend == 0) column0 |= trace_bit::VerticalExtend;
        if (wadd(plan.sc.gap_open, plan.sc.gap_extend) == 0) column0 |= trace_bit::VerticalOpen;
        for (std::size_t i = vector_from + 1; i <= range.last_row; ++i) trace_row(range, i)[0] = column0;
    }
    return lane_bits;
}

KernelRun fill_with(Kernel kernel, const std::uint8_t* sets1, std::size_t n, const std::uint8_t* sets2,
                    std::size_t m, const ScoringParams& sc, const FillTraits& traits, std::uint8_t* trace) {
    KernelRun run;
    FillRange range;
    range.last_row = n;
    range.cols = m;
    range.trace = trace;
    range.ends = &run.summary;
    run.lane_bits = fill_rows(kernel, FillPlan{sets1, n, sets2, m, sc, traits}, range);
    return run;
}

FillSummary fill_scalar(const std::uint8_t* sets1, std::size_t n, const std::uint8_t* sets2, std::size_t m,
                        const ScoringParams& sc, const FillTraits& traits, std::uint8_t* trace) {
    return fill_with(Kernel::Scalar, sets1, n, sets2, m, sc, traits, trace).summary;
}

FillSummary fill_table(const std::uint8_t* sets1, std::size_t n, const std::uint8_t* sets2, std::size_t m,
                       const ScoringParams& sc, const FillTraits& traits, std::uint8_t* trace) {
    const Kernel kernel = sat_mul(n, m) < kVectorMinCells ? Kernel::Scalar : fastest_kernel();
    return fill_with(kernel, sets1, n, sets2, m, sc, traits, trace).summary;
}

}  // namespace tessaly
