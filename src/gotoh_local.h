// The Gotoh affine-gap engine and its local flavour.
//
// One fill, one best walk and one enumeration serve all three flavours; a
// flavour is a small policy (border row, floor of the diagonal term, end
// cells, stop rule). The fill keeps rolling rows of values and records one
// byte of traceback facts per cell; the walks read only those bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils.h"

namespace tessaly {

struct ScoringParams {
    std::int64_t chr_match = 0;
    std::int64_t chr_mismatch = 0;
    std::int64_t gap_open = 0;
    std::int64_t gap_extend = 0;
};

enum class MatrixKind : std::uint8_t { Vertical, Horizontal, Score };

// The fill kernels (gotoh_local_kernels.h).
enum class Kernel : std::uint8_t {
    Scalar,  // 64-bit values, one cell at a time
    Avx2,    // 16 x 16-bit or 8 x 32-bit lanes
    Avx512,  // 32 x 16-bit or 16 x 32-bit lanes (AVX-512BW)
};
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

// The fill reads this many bytes past the last set of a sequence (the widest
// vector of row letters); they are zero, which matches nothing.
inline constexpr std::size_t kSetPad = 32;

// One sequence as the engine reads it: the text as given (every letter is
// ASCII wherever a fill compares it, since only IUPAC codes pass), its length
// in code points, and the fill set of each letter (char_compare.h) followed
// by kSetPad zeros. The text is not copied: it must outlive the call.
struct Letters {
    std::string_view text;
    std::size_t size = 0;
    std::vector<std::uint8_t> sets;  // size + kSetPad entries; 0 for an invalid letter
    std::size_t first_invalid = 0;   // position of the first letter with no IUPAC set, or size
    char32_t invalid_letter = 0;     // that letter

    bool valid() const noexcept { return first_invalid == size; }
    // Letter `pos` (counting from 1) of a validated sequence.
    char32_t letter(std::size_t pos) const noexcept { return static_cast<unsigned char>(text[pos - 1]); }
};

// Reads a text (valid UTF-8, as the interpreter hands it over).
Letters read_letters(std::string_view text);

// Fails with the comparator's message when the fill of `seq1` against `seq2`
// would meet an invalid letter: the first `seq1` letter, then every `seq2`
// letter, then the remaining `seq1` letters, as the row-by-row fill compares
// them. Nothing is compared when either sequence is empty.
void check_letters(const Letters& seq1, const Letters& seq2);

// The sequences of one call.
struct SequencePair {
    Letters seq1;
    Letters seq2;
};

// Reads both texts and checks their letters (check_letters).
SequencePair prepare_sequences(std::string_view seq1, std::string_view seq2);

namespace detail {
// Gives a traceback table's memory back the way it was obtained.
struct TraceRelease {
    std::size_t size = 0;
    void* mapping = nullptr;  // the whole mapping, when the table was mapped
    std::size_t mapped = 0;
    void operator()(std::uint8_t* p) const noexcept;
};
}  // namespace detail

// A traceback table of one byte per cell, left uninitialised: the fill writes
// every byte. Large tables are mapped straight from the system, aligned to
// and asking for huge pages, so that touching them first costs little.
class TraceTable {
public:
    TraceTable() = default;
    explicit TraceTable(std::size_t bytes);  // throws std::bad_alloc

    std::uint8_t* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return bytes_.get_deleter().size; }

private:
    std::unique_ptr<std::uint8_t, detail::TraceRelease> bytes_;
};

// What a fill kernel produces besides the table.
struct FillSummary {
    std::int64_t max_score = INT64_MIN;  // InteriorMaximum only
    std::vector<Cell> max_cells;         // InteriorMaximum only, row-major
    std::vector<std::int64_t> last_col;  // Score[i][m], i = 0..n (other end-cell kinds)
    std::vector<std::int64_t> last_row;  // Score[n][j], j = 0..m (LastColumnThenLastRow)
};

// The plain scalar 64-bit fill of the whole table: the reference every fast
// kernel and every way of filling must equal. `sets1` and `sets2` hold fill
// sets (char_compare.h); `trace` must hold (n + 1) x (m + 1) bytes.
FillSummary fill_scalar(const std::uint8_t* sets1, std::size_t n, const std::uint8_t* sets2,
                        std::size_t m, const ScoringParams& sc, const FillTraits& traits,
                        std::uint8_t* trace);

// The Score and Vertical values of one row (columns 0 .. cols): everything a
// fill needs to go on exactly from the row below.
struct RowState {
    std::size_t row = 0;
    std::vector<std::int64_t> score;
    std::vector<std::int64_t> vertical;
};

// Rows kept by a fill, at least `interval` rows apart, from which the fill
// can be restarted. Each is held in the narrowest lanes that held it, with
// the lane width that the rows after it needed.
class CheckpointRows {
public:
    CheckpointRows() = default;
    explicit CheckpointRows(std::size_t interval) : interval_(interval == 0 ? 1 : interval), next_(interval_) {}

    bool wants(std::size_t row) const noexcept { return row >= next_; }
    // Keeps row `row`: column c at score[c * step] and vertical[c * step],
    // c = 0 .. cols (the vector kernels hold rows back to front, step -1).
    template <class T>
    void keep(std::size_t row, const T* score, const T* vertical, std::ptrdiff_t step, std::size_t cols,
              unsigned lane_bits);
    // The rows after `row` needed lanes of `lane_bits`.
    void widen_after(std::size_t row, unsigned lane_bits) noexcept;

    std::size_t size() const noexcept { return kept_.size(); }
    std::size_t row(std::size_t k) const noexcept { return kept_[k].row; }
    unsigned lane_bits_after(std::size_t k) const noexcept { return kept_[k].bits_after; }
    // The lanes the rows above the first kept row needed.
    unsigned lane_bits_at_top() const noexcept { return top_bits_after_; }
    // Row k, columns 0 .. cols.
    RowState restore(std::size_t k, std::size_t cols) const;
    std::uint64_t bytes() const noexcept { return bytes_; }

private:
    struct Kept {
        std::size_t row;
        unsigned bits;        // lanes of the stored values
        unsigned bits_after;  // lanes the rows below needed
        std::size_t cols;
        std::unique_ptr<std::byte[]> values;  // score, then vertical
    };
    std::vector<Kept> kept_;
    std::size_t interval_ = 1;
    std::size_t next_ = 1;
    std::uint64_t bytes_ = 0;
    unsigned top_bits_after_ = 16;
};

// One byte per cell, checked against the memory the machine has.
TraceTable allocate_trace_table(std::size_t n, std::size_t m);

// ---------------------------------------------------------------------------
// Engine entry points, one pair per flavour.

enum class Flavour : std::uint8_t { Local, LocalGlobal, SemiGlobal };

// What the fill of each flavour is told about it.
FillTraits fill_traits(Flavour flavour) noexcept;

AlignResult align_best(Flavour flavour, std::string_view seq1, std::string_view seq2,
                       const ScoringParams& sc);
AlignResult align_all(Flavour flavour, std::string_view seq1, std::string_view seq2,
                      const ScoringParams& sc);
// The reference the fast paths are checked against (tests only): the plain
// scalar 64-bit fill with its whole traceback table, then the same walks.
AlignResult align_best_reference(Flavour flavour, std::string_view seq1, std::string_view seq2,
                                 const ScoringParams& sc);

AlignResult local_align_best(std::string_view seq1, std::string_view seq2, const ScoringParams& sc);
AlignResult local_align_all(std::string_view seq1, std::string_view seq2, const ScoringParams& sc);

// What a score pass leaves for the walks: the best score, the end cells, and
// either the whole traceback table (small inputs, where one pass with the
// table is faster) or checkpoint rows from which the rows a walk needs are
// filled again.
struct ScorePass {
    std::int64_t max_score = INT64_MIN;
    std::vector<Cell> ends;
    TraceTable table;            // (n + 1) x (m + 1), when kept whole
    CheckpointRows checkpoints;  // otherwise
    std::size_t block_rows = 0;  // rows between the checkpoints of a segment's blocks
    Kernel kernel = Kernel::Scalar;  // the kernel that fills the blocks again
};

// For the feature workers: the best local score of `seq1` against `seq2`
// (letters already checked), remembering the first end cell only.
ScorePass local_first_score(const Letters& seq1, const Letters& seq2, const ScoringParams& sc);
// The best walk from the first end cell of a pass (which must have one).
Alignment local_first_alignment(const Letters& seq1, const Letters& seq2, const ScoringParams& sc,
                                const ScorePass& pass);
// Bytes a worker may need at most for one pass of `n` x `m` cells besides
// the sequences: its table or checkpoints and its walk's rows.
std::uint64_t local_pass_memory(std::size_t n, std::size_t m);

}  // namespace tessaly
