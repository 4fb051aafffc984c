// The contract between the kernel dispatcher and the vector fill kernels.
//
// The vector kernels live in sources of their own, compiled for wider
// instruction sets than the rest of the engine. This header holds plain data
// and declarations only: nothing in it is compiled differently in those
// sources, so no inline code built for a wider set can be shared with
// (and run by) the generic code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaly::simd {

// The widest vector the kernels use has kVectorLanes lanes, and a score pass
// may run two of them a step; the buffers of a job carry kPadLanes of padding
// on each side, whatever the kernel's own width.
inline constexpr std::size_t kVectorLanes = 64;
inline constexpr std::size_t kPadLanes = 2 * kVectorLanes;

// Where a kernel sends the cells that hold the running maximum. The
// dispatcher implements it; the kernels call it only off their fast path.
class MaxCellSink {
public:
    // A score above every earlier one: the cells gathered so far no longer count.
    virtual void raise() = 0;
    // A cell holding the running maximum, in the order the kernel meets it.
    virtual void add(std::size_t row, std::size_t col) = 0;
    // A stripe of rows is complete; its cells go out in row-major order, and
    // a raise() during it takes effect on the cells before it.
    virtual void end_stripe() = 0;

protected:
    ~MaxCellSink() = default;
};

// Where a kernel sends the last row of every complete stripe (column c at
// score[-c] and vertical[-c], c = 0..m), once the stripe is known to be exact.
// A fill in relative lanes (StripeJob::relative) hands over its rows as plain
// values instead, column c at score[c] and vertical[c].
template <class T>
class RowSink {
public:
    virtual void row_done(std::size_t row, const T* score, const T* vertical) = 0;
    virtual void row_done_wide(std::size_t row, const std::int32_t* score, const std::int32_t* vertical) = 0;

protected:
    ~RowSink() = default;
};

// Where a kernel sends the columns it is asked to keep: column `col`, rows
// first_row + 1 .. first_row + rows (Score at score[k], Horizontal at
// horizontal[k] for row first_row + 1 + k), for every stripe, once the
// stripe's values are known to be exact or before it is filled again.
template <class T>
class ColumnSink {
public:
    virtual void column_done(std::size_t col, std::size_t first_row, std::size_t rows, const T* score,
                             const T* horizontal) = 0;

protected:
    ~ColumnSink() = default;
};

// One fill of rows first_row + 1 .. n, stripe by stripe, in lanes of type T.
//
// Letters are 5-bit sets (gap-like letters as bit 4, so two letters match
// exactly when their sets share a bit); 0 pads the ends and matches nothing.
// Values are exact while they stay strictly inside (low, high) of the lane
// type. A kernel that sees one leave that range in a stripe reports
// OutOfRange; the rows above that stripe, the last-column values of those
// rows and the end cells sent before the stripe began are exact, and the job
// then describes how to go on from there in wider lanes (first_row, the row
// buffers, best); the end cells the sink received during that stripe are to
// be dropped.
//
// A job may cover part of a table: rows up to n only, columns up to m only
// (the Horizontal border of column 0 still belongs to the whole table), and
// its traceback rows may go to a buffer that starts at any row, and it may
// write the traceback bytes of the columns from some column on only. Without
// a traceback buffer the kernel computes the values alone.
//
// Column 0 of a job may be a column inside the table rather than its border:
// then its Score and Horizontal values come from left_score and
// left_horizontal, and its Score in the row above from score_row[0].
template <class T>
struct StripeJob {
    const std::uint8_t* row_sets = nullptr;  // row_sets[i - 1]: letter of row i; kPadLanes zeros
                                             // (or further letters) after row n
    const T* col_sets_rev = nullptr;  // col_sets_rev[m + kPadLanes - 1 - x]: letter of column x + 1
                                      // (x in 0..m-1); m + 2 * kPadLanes entries
    std::size_t n = 0;
    std::size_t m = 0;
    std::size_t first_row = 0;  // the row held in score_row / vertical_row on entry

    T match = 0;
    T mismatch = 0;
    T extend = 0;
    T open_extend = 0;
    T column_border = 0;  // Horizontal of column 0: extend * (columns of the table) + open

    bool floor_diagonal = true;  // local: d = max(d, 0); the running maximum is tracked

    // Column 0 when it is not the border: rows first_row + 1 .. n at
    // [i - first_row - 1] on entry, kPadLanes more entries after them. Null:
    // the border (Score 0, Horizontal column_border).
    const T* left_score = nullptr;
    const T* left_horizontal = nullptr;
    std::size_t left_row = 0;  // first_row on entry

    // The row above the next stripe, column c at score_row[-c] (c = 0..m);
    // kPadLanes * 2 entries below column m and kPadLanes above column 0 are
    // scratch. The spares have the same layout; the kernel writes each
    // stripe's last row there and swaps the two.
    T* score_row = nullptr;
    T* vertical_row = nullptr;
    T* score_spare = nullptr;
    T* vertical_spare = nullptr;

    std::uint8_t* trace = nullptr;    // rows trace_first_row .. n, trace_stride bytes apart, or null
    std::size_t trace_first_row = 0;
    std::size_t trace_stride = 0;     // at least m + 1
    std::size_t trace_from_col = 0;   // columns below it may be left without traceback bytes

    std::int64_t* last_col = nullptr;  // Score[i][m] for i > first_row, or null
    std::int64_t* last_row = nullptr;  // Score[n][j] for j >= 1, or null

    // Relative lanes (score passes only: no traceback buffer; gap scores
    // not above 0; Score[i][0] = 0). Each stripe holds its
    // values minus the Score of the row above it in the same column, so that
    // the lanes hold how far the stripe's rows have moved from that row, not
    // the scores themselves. The row above each stripe is then kept as plain
    // values in `base_score` and `base_vertical` (columns 0..m, in order),
    // which hold the start row on entry and, on return, the row that the
    // job's first_row names; score_row, vertical_row and `deltas_rev` (laid
    // out as col_sets_rev) are scratch.
    bool relative = false;
    std::int32_t* base_score = nullptr;  // plain values fit: the dispatcher checks
    std::int32_t* base_vertical = nullptr;
    // Each column's values are held relative to the row above plus a shift
    // of that column: lane_base[j] (columns 0..m, scratch). The kernel
    // chooses the shifts from `rates` (columns 0..m, how far each column's
    // Score moved a row in the stripe before, in 1/256ths; zeros at first),
    // and keeps them up to date.
    std::int32_t* lane_base = nullptr;
    std::int32_t* rates = nullptr;
    T* deltas_rev = nullptr;
    T open = 0;
    // Lane k of a stripe holds its values less lane_offset[k] as well
    // (kPadLanes entries, set by the kernel for each stripe), about k + 1
    // times `slope` (in 1/256ths a row; the kernel updates it after each
    // stripe), so that rows whose scores move steadily with the row stay
    // near 0.
    std::int32_t* lane_offset = nullptr;
    std::int32_t slope = 0;
    // The local flavour in relative lanes (no offsets): the floor and the
    // running maximum of each column relative to the lanes' base, laid out as
    // col_sets_rev (scratch); `best` is then a plain value.
    T* floors_rev = nullptr;
    T* thresholds_rev = nullptr;
    // 8-bit lanes in vectors half as wide as the kernel's own (a narrower
    // rung of a relative score pass), where the kernel has such lanes
    // (avx512vbmi); the other kernels fill in their own lanes, as exactly.
    bool half_width = false;

    MaxCellSink* sink = nullptr;  // floor_diagonal only
    std::int64_t best = INT64_MIN;  // running maximum: on entry, of the rows above; on return, of all
    RowSink<T>* rows = nullptr;     // or null
    // How far apart the rows kept for a later fill are wanted (0: none are).
    // They come at stripe ends, so a kernel keeps its stripes no taller
    // where it can.
    std::size_t rows_interval = 0;

    // Columns keep_first, keep_first + keep_step, ... up to m (keep_step at
    // least the lanes of a vector), sent to `columns`; without a traceback
    // buffer only.
    ColumnSink<T>* columns = nullptr;
    std::size_t keep_first = 0;
    std::size_t keep_step = 0;
};

enum class StripeOutcome : std::uint8_t { Exact, OutOfRange };

// The open ranges in which lane values are exact: 8- and 16-bit lanes
// saturate, 32-bit lanes wrap (so their sums of two in-range terms must not).
inline constexpr std::int64_t kLow8 = -128;
inline constexpr std::int64_t kHigh8 = 127;
inline constexpr std::int64_t kLow16 = -32768;
inline constexpr std::int64_t kHigh16 = 32767;
inline constexpr std::int64_t kLow32 = -(std::int64_t{1} << 30);
inline constexpr std::int64_t kHigh32 = std::int64_t{1} << 30;

// The 8-bit kernels fill without traceback bytes only (job.trace is null).
StripeOutcome fill_stripes_avx2(StripeJob<std::int8_t>& job);
StripeOutcome fill_stripes_avx2(StripeJob<std::int16_t>& job);
StripeOutcome fill_stripes_avx2(StripeJob<std::int32_t>& job);
StripeOutcome fill_stripes_avx512(StripeJob<std::int8_t>& job);
StripeOutcome fill_stripes_avx512(StripeJob<std::int16_t>& job);
StripeOutcome fill_stripes_avx512(StripeJob<std::int32_t>& job);
StripeOutcome fill_stripes_avx512vbmi(StripeJob<std::int8_t>& job);  // wider lanes: fill_stripes_avx512
StripeOutcome fill_stripes_neon(StripeJob<std::int8_t>& job);
StripeOutcome fill_stripes_neon(StripeJob<std::int16_t>& job);
StripeOutcome fill_stripes_neon(StripeJob<std::int32_t>& job);

}  // namespace tessaly::simd
