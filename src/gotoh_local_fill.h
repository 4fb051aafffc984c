// What every fill of the Gotoh table gives, whoever computes it: the scores,
// the traceback facts of a cell, the flavour as the fill sees it, the end
// cells, the rows a fill can go on from and the tables it writes. The scalar
// rows, the kernels and the engine all stand on this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gotoh_local_letters.h"
#include "utils.h"

namespace tessaly {

struct ScoringParams {
    std::int64_t chr_match = 0;
    std::int64_t chr_mismatch = 0;
    std::int64_t gap_open = 0;
    std::int64_t gap_extend = 0;
};

// Scores are plain signed 64-bit sums; they wrap rather than overflow.
inline std::int64_t wadd(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wmul(std::int64_t a, std::uint64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * b);
}

enum class MatrixKind : std::uint8_t { Vertical, Horizontal, Score };
const char* matrix_name(MatrixKind kind) noexcept;

// Traceback facts of one cell. Each bit is an exact equality computed with the
// same wrapping 64-bit additions as the fill.
namespace trace_bit {
inline constexpr std::uint8_t Diagonal = 0x01;        // Score = Score[i-1][j-1] + s (raw)
inline constexpr std::uint8_t ScoreIsVertical = 0x02;  // Score = Vertical
inline constexpr std::uint8_t ScoreIsHorizontal = 0x04;  // Score = Horizontal
inline constexpr std::uint8_t VerticalExtend = 0x08;   // Vertical = Vertical[i-1][j] + extend
inline constexpr std::uint8_t VerticalOpen = 0x10;     // Vertical = Score[i-1][j] + open + extend
inline constexpr std::uint8_t HorizontalExtend = 0x20;  // Horizontal = Horizontal[i][j-1] + extend
inline constexpr std::uint8_t HorizontalOpen = 0x40;   // Horizontal = Score[i][j-1] + open + extend
inline constexpr std::uint8_t ScoreZero = 0x80;        // Score = 0
}  // namespace trace_bit

struct Cell {
    std::size_t row = 0;
    std::size_t col = 0;
    friend bool operator==(const Cell&, const Cell&) = default;
};

// Which cells a flavour ends its alignments in.
enum class EndCells : std::uint8_t {
    InteriorMaximum,        // every interior cell holding the maximum, row-major
    LastColumn,             // the last column, top to bottom
    LastColumnThenLastRow,  // the last column, then the last row
};

// What the fill needs to know of a flavour, as plain data (the vector kernels
// take it at run time).
struct FillTraits {
    bool floor_diagonal = true;             // local: the diagonal term is floored at 0
    bool gap_cost_border_row = false;       // Score[0][j] = extend * j + open
    bool vertical_border_reachable = true;  // row 1 may extend the Vertical border of row 0
    EndCells end_cells = EndCells::InteriorMaximum;
    // InteriorMaximum only: keep just the first end cell in row-major order
    // (for callers that walk one alignment and must not hold n x m cells).
    bool first_end_cell_only = false;
};

// What a fill produces besides its traceback bytes.
struct FillSummary {
    std::int64_t max_score = INT64_MIN;  // InteriorMaximum only
    std::vector<Cell> max_cells;         // InteriorMaximum only, row-major
    std::vector<std::int64_t> last_col;  // Score[i][m], i = 0..n (other end-cell kinds)
    std::vector<std::int64_t> last_row;  // Score[n][j], j = 0..m (LastColumnThenLastRow)
};

// The Score and Vertical values of one row, columns first_col .. (score[c -
// first_col]): everything a fill needs to go on exactly from the row below,
// in the columns right of first_col. The Vertical value of first_col itself
// is never read (a fill that starts there takes that column as given).
struct RowState {
    std::size_t row = 0;
    std::vector<std::int64_t> score;
    std::vector<std::int64_t> vertical;
    std::size_t first_col = 0;
};

// The Score and Horizontal values of one column for every row (indexed by
// row): with the row above, what a fill needs to start right of that column
// rather than at column 0.
struct LeftColumn {
    std::size_t col = 0;
    const std::int32_t* score = nullptr;
    const std::int32_t* horizontal = nullptr;
};

// Rows kept by a fill, at least `interval` rows apart, from which the fill
// can be restarted. Each is held in the narrowest lanes that held it, with
// the lane width that the rows after it needed.
class CheckpointRows {
public:
    CheckpointRows() = default;
    // Rows each in an allocation of their own.
    explicit CheckpointRows(std::size_t interval) : interval_(interval == 0 ? 1 : interval), next_(interval_) {}
    // Rows one after the other in `room` (room_bytes of it, 8-byte
    // aligned), which outlives them and must hold them all (room_for).
    CheckpointRows(std::size_t interval, std::byte* room, std::uint64_t room_bytes)
        : CheckpointRows(interval) {
        room_ = room;
        room_bytes_ = room_bytes;
    }

    std::size_t interval() const noexcept { return interval_; }

    // The bytes one kept row of columns 0 .. cols takes in lanes of `lane_bits`.
    static std::uint64_t row_bytes(std::size_t cols, unsigned lane_bits) noexcept {
        return sat_mul(2 * (lane_bits / 8), sat_add(cols, 1));
    }
    // The room that rows kept at least `interval` rows apart take, from row
    // `interval` down to row n, in any lanes: each takes at most the bytes of
    // 64-bit lanes (a narrower one, rounded up to 8 bytes, never more).
    static std::uint64_t room_for(std::size_t n, std::size_t cols, std::size_t interval) noexcept {
        return sat_mul(n / interval + 1, row_bytes(cols, 64));
    }

    bool wants(std::size_t row) const noexcept { return row >= next_; }
    // Keeps row `row`: column first_col + c at score[c * step] and
    // vertical[c * step], c = 0 .. cols - first_col (the vector kernels hold
    // rows back to front, step -1), held in lanes of `lane_bits`; the rows
    // after it need lanes of `bits_after` (0: the same).
    template <class T>
    void keep(std::size_t row, std::size_t first_col, const T* score, const T* vertical, std::ptrdiff_t step,
              std::size_t cols, unsigned lane_bits, unsigned bits_after = 0);
    // The rows after `row` needed lanes of `lane_bits`.
    void widen_after(std::size_t row, unsigned lane_bits) noexcept;

    std::size_t size() const noexcept { return kept_.size(); }
    std::size_t row(std::size_t k) const noexcept { return kept_[k].row; }
    unsigned lane_bits_after(std::size_t k) const noexcept { return kept_[k].bits_after; }
    // The lanes row k is held in.
    unsigned lane_bits_of(std::size_t k) const noexcept { return kept_[k].bits; }
    // The lanes the rows above the first kept row needed.
    unsigned lane_bits_at_top() const noexcept { return top_bits_after_; }
    // Row k, columns first_col .. cols (the row must hold them).
    RowState restore(std::size_t k, std::size_t first_col, std::size_t cols) const;
    RowState restore(std::size_t k, std::size_t cols) const { return restore(k, 0, cols); }
    // The bytes the rows take: their room, when they are kept in one.
    std::uint64_t bytes() const noexcept { return room_ != nullptr ? room_bytes_ : bytes_; }

private:
    struct Kept {
        std::size_t row;
        unsigned bits;        // lanes the row was filled in
        unsigned bits_after;  // lanes the rows below needed
        unsigned stored;      // bits of each stored value (16 where all fit, else the lanes')
        std::size_t first_col;
        std::size_t cols;
        std::byte* values;                   // score, then vertical
        std::unique_ptr<std::byte[]> owned;  // the values, when not in the room
    };
    std::vector<Kept> kept_;
    std::size_t interval_ = 1;
    std::size_t next_ = 1;
    std::uint64_t bytes_ = 0;  // taken by the rows (in the room: rounded up to 8 bytes each)
    std::byte* room_ = nullptr;
    std::uint64_t room_bytes_ = 0;
    unsigned top_bits_after_ = 8;
};

// Columns kept by a score pass for every row, `spacing` columns apart
// (columns spacing, 2 * spacing, ... below the last column): the Score and
// Horizontal values from which a walk's block can be filled again starting
// right of the kept column left of its band, not at column 0. A column
// holds 32-bit values; one whose values do not all fit is not used.
class CheckpointColumns {
public:
    CheckpointColumns() = default;
    // Columns for rows 0 .. n of a table of m columns (none when spacing is
    // 0), in an allocation of their own, or in `room` (bytes_for bytes, which
    // outlive them).
    CheckpointColumns(std::size_t n, std::size_t m, std::size_t spacing);
    CheckpointColumns(std::size_t n, std::size_t m, std::size_t spacing, std::int32_t* room) noexcept;

    static std::size_t count_for(std::size_t m, std::size_t spacing) noexcept {
        return spacing == 0 || m == 0 ? 0 : (m - 1) / spacing;
    }
    static std::uint64_t bytes_for(std::size_t n, std::size_t m, std::size_t spacing) noexcept {
        return sat_mul(sat_mul(count_for(m, spacing), sat_add(n, 1)), 2 * sizeof(std::int32_t));
    }

    std::size_t spacing() const noexcept { return spacing_; }
    std::size_t count() const noexcept { return count_; }
    std::size_t column(std::size_t k) const noexcept { return (k + 1) * spacing_; }
    std::uint64_t bytes() const noexcept { return std::uint64_t{2} * count_ * rows_ * sizeof(std::int32_t); }

    // Row `row` of kept column k.
    void set(std::size_t k, std::size_t row, std::int64_t score, std::int64_t horizontal) noexcept {
        if (score < INT32_MIN || score > INT32_MAX || horizontal < INT32_MIN || horizontal > INT32_MAX) {
            usable_[k] = false;
            return;
        }
        values_[(2 * k) * rows_ + row] = static_cast<std::int32_t>(score);
        values_[(2 * k + 1) * rows_ + row] = static_cast<std::int32_t>(horizontal);
    }
    // Rows first_row .. first_row + rows - 1 of kept column k, from lanes
    // narrow enough that every value fits.
    template <class T>
    void set_rows(std::size_t k, std::size_t first_row, std::size_t rows, const T* score,
                  const T* horizontal) noexcept {
        static_assert(sizeof(T) <= sizeof(std::int32_t));
        std::int32_t* const s = values_ + (2 * k) * rows_ + first_row;
        std::int32_t* const h = values_ + (2 * k + 1) * rows_ + first_row;
        for (std::size_t r = 0; r < rows; ++r) {
            s[r] = score[r];
            h[r] = horizontal[r];
        }
    }
    // The same from relative lanes: each value plus `base` and the offset of
    // its row, offset[r]. One pass without branches, the column's range
    // checked once at the end (a column that is not used is never read).
    template <class T>
    void set_rows_relative(std::size_t k, std::size_t first_row, std::size_t rows, const T* score,
                           const T* horizontal, std::int64_t base, const std::int32_t* offset) noexcept {
        std::int32_t* const s = values_ + (2 * k) * rows_ + first_row;
        std::int32_t* const h = values_ + (2 * k + 1) * rows_ + first_row;
        std::uint64_t outside = 0;  // bits above the low 32 of a value less INT32_MIN
        for (std::size_t r = 0; r < rows; ++r) {
            const std::int64_t shift = base + offset[r];
            const std::int64_t sv = score[r] + shift, hv = horizontal[r] + shift;
            outside |= static_cast<std::uint64_t>(sv - INT32_MIN) | static_cast<std::uint64_t>(hv - INT32_MIN);
            s[r] = static_cast<std::int32_t>(sv);
            h[r] = static_cast<std::int32_t>(hv);
        }
        if ((outside >> 32) != 0) usable_[k] = false;
    }
    // The rightmost usable kept column left of `col`, or column 0 (the
    // border, which needs nothing kept) when there is none.
    LeftColumn left_of(std::size_t col) const noexcept;

private:
    std::size_t spacing_ = 0;
    std::size_t count_ = 0;
    std::size_t rows_ = 0;
    // Column k: its scores, then its Horizontal values; left uninitialised,
    // since the score pass writes every row below row 0 (which no fill reads).
    std::int32_t* values_ = nullptr;
    std::unique_ptr<std::int32_t[]> owned_;  // the values, when not in a room
    std::vector<bool> usable_;
};

namespace detail {
// Gives a block's memory back the way it was obtained.
struct BlockRelease {
    std::size_t size = 0;
    std::size_t capacity = 0;  // the bytes behind a block from the heap (at least size)
    void* mapping = nullptr;   // the whole mapping, when the block was mapped
    std::size_t mapped = 0;
    void operator()(std::byte* p) const noexcept;
};
}  // namespace detail

// Bytes in one piece, left uninitialised. Blocks of up to kKeptBlockBytes
// come from the heap, and the thread keeps up to that many bytes of them
// when they are let go (two blocks at most), for the next ones it asks for:
// a batch of calls of that size then faults no pages in again call after
// call. Larger blocks are mapped straight from the system, aligned to and
// asking for huge pages, so that touching them first costs little, and
// unmapped when let go.
class ByteBlock {
public:
    static constexpr std::size_t kKeptBlockBytes = std::size_t{1} << 20;

    ByteBlock() = default;
    explicit ByteBlock(std::size_t bytes);  // throws std::bad_alloc

    std::byte* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return bytes_.get_deleter().size; }

private:
    std::unique_ptr<std::byte, detail::BlockRelease> bytes_;
};

// A traceback table of one byte per cell, left uninitialised: the fill writes
// every byte.
class TraceTable {
public:
    TraceTable() = default;
    explicit TraceTable(std::size_t bytes) : block_(bytes) {}  // throws std::bad_alloc

    std::uint8_t* data() const noexcept { return reinterpret_cast<std::uint8_t*>(block_.data()); }
    std::size_t size() const noexcept { return block_.size(); }

    // The bytes of the table of n x m cells (with its border row and column).
    static std::uint64_t bytes_for(std::size_t n, std::size_t m) noexcept {
        return sat_mul(sat_add(n, 1), sat_add(m, 1));
    }

private:
    ByteBlock block_;
};

// The table of n x m cells, checked against the memory the machine has.
TraceTable allocate_trace_table(std::size_t n, std::size_t m);

}  // namespace tessaly
