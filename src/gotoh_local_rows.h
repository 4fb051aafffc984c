// Row-by-row evaluation of the Gotoh recurrences with full 64-bit values: the
// plain reference fill and the border rows of the vector kernels.
// Internal to the engine; not part of the module's interface.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "char_compare.h"
#include "gotoh_local_fill.h"

namespace tessaly {

// Row 0 in columns first .. first + width: its Score values (which its
// Horizontal ones copy) at score[0 .. width], its Vertical values at
// vertical[0 .. width], and, when `trace` (the row's bytes from column
// first) is not null, the bytes of those columns (column first's only when it
// is 0).
inline void border_row(const ScoringParams& sc, const FillTraits& traits, std::size_t n, std::size_t first,
                       std::size_t width, std::int64_t* score, std::int64_t* vertical, std::uint8_t* trace) {
    using namespace trace_bit;
    const std::int64_t ge = sc.gap_extend;
    const std::int64_t open_extend = wadd(sc.gap_open, sc.gap_extend);
    const std::int64_t vertical_border = wadd(wmul(ge, n), sc.gap_open);
    std::fill_n(vertical, width + 1, vertical_border);
    if (first == 0) vertical[0] = 0;
    if (trace && first == 0) trace[0] = ScoreZero;
    if (!traits.gap_cost_border_row) {
        // Every Score is 0, so every byte right of column first is the same.
        std::fill_n(score, width + 1, 0);
        std::uint8_t bits = ScoreIsHorizontal | ScoreZero;
        if (wadd(0, ge) == 0) bits |= HorizontalExtend;
        if (wadd(0, open_extend) == 0) bits |= HorizontalOpen;
        if (trace) std::fill_n(trace + 1, width, bits);
        return;
    }
    auto border = [&](std::size_t j) { return j != 0 ? wadd(wmul(ge, j), sc.gap_open) : 0; };
    score[0] = border(first);
    for (std::size_t x = 1; x <= width; ++x) {
        const std::int64_t s = border(first + x);
        std::uint8_t bits = ScoreIsHorizontal;
        if (s == wadd(score[x - 1], ge)) bits |= HorizontalExtend;
        if (s == wadd(score[x - 1], open_extend)) bits |= HorizontalOpen;
        if (s == 0) bits |= ScoreZero;
        score[x] = s;
        if (trace) trace[x] = bits;
    }
}

// Row-by-row evaluation of the recurrences with full 64-bit values:
//
//   Vertical(i,j)   = max(Score(i-1,j) + open + extend, Vertical(i-1,j) + extend)
//   Horizontal(i,j) = max(Score(i,j-1) + open + extend, Horizontal(i,j-1) + extend)
//   Score(i,j)      = max(Vertical(i,j), Horizontal(i,j), d)
//   d               = Score(i-1,j-1) + s(i,j), floored at 0 in the local flavour
//
// Row 0: Score is 0 (extend * j + open where the border row holds gap costs),
// Horizontal copies Score, Vertical is extend * n + open. Column 0: Score and
// Vertical are 0, Horizontal is extend * m + open. The borders always belong
// to the whole n x m table; the rows may be computed for columns 0 .. cols
// only (cols <= m), which gives those columns exactly as the whole rows would,
// or for the columns right of a kept column, from its values.
class ScalarRows {
public:
    ScalarRows(const std::uint8_t* sets1, std::size_t n, const std::uint8_t* sets2, std::size_t m,
               const ScoringParams& sc, const FillTraits& traits, std::size_t cols, LeftColumn left = {})
        : sets1_(sets1), sets2_(sets2), n_(n), m_(m), first_(left.col), left_(left), sc_(sc),
          traits_(traits), S_(cols - left.col + 1), V_(cols - left.col + 1), H_(cols - left.col + 1) {}
    ScalarRows(const std::uint8_t* sets1, std::size_t n, const std::uint8_t* sets2, std::size_t m,
               const ScoringParams& sc, const FillTraits& traits)
        : ScalarRows(sets1, n, sets2, m, sc, traits, m) {}

    // Computes row 0; `trace` (the row's bytes from column first_col())
    // receives those of columns first_col() .. cols when not null.
    void first_row(std::uint8_t* trace) {
        border_row(sc_, traits_, n_, first_, S_.size() - 1, S_.data(), V_.data(), trace);
        std::copy(S_.begin(), S_.end(), H_.begin());
        row_ = 0;
    }

    // Goes on from a row computed before (its Score and Vertical values, at
    // least from first_col() to cols).
    void restart(const RowState& from) {
        std::copy_n(from.score.begin() + static_cast<std::ptrdiff_t>(first_ - from.first_col), S_.size(), S_.begin());
        std::copy_n(from.vertical.begin() + static_cast<std::ptrdiff_t>(first_ - from.first_col), V_.size(),
                    V_.begin());
        row_ = from.row;
    }

    // Computes row i = row() + 1 from the previous one. `visit(j, score)` sees
    // every interior cell in order; `trace` is the row's bytes from column
    // first_col().
    template <class Visit>
    void next_row(std::uint8_t* trace, Visit&& visit) {
        using namespace trace_bit;
        const std::size_t i = ++row_;
        const std::int64_t ge = sc_.gap_extend;
        const std::int64_t open_extend = wadd(sc_.gap_open, sc_.gap_extend);
        const std::int64_t cm = sc_.chr_match, cx = sc_.chr_mismatch;
        const bool extend_border = i > 1 || traits_.vertical_border_reachable;
        const bool floor = traits_.floor_diagonal;
        const std::size_t width = S_.size() - 1;
        const std::uint8_t a = width != 0 ? sets1_[i - 1] : 0;
        const std::uint8_t* const sets2 = sets2_ + first_;

        std::int64_t diag = S_[0];
        std::int64_t h;
        if (left_.score != nullptr) {
            // A kept column: its values are given, its byte is not needed.
            S_[0] = left_.score[i];
            h = H_[0] = left_.horizontal[i];
            V_[0] = 0;
        } else {
            // Column 0.
            std::uint8_t bits = ScoreIsVertical | ScoreZero;
            if (extend_border && wadd(V_[0], ge) == 0) bits |= VerticalExtend;
            if (wadd(S_[0], open_extend) == 0) bits |= VerticalOpen;
            if (trace) trace[0] = bits;
            S_[0] = V_[0] = 0;
            h = H_[0] = wadd(wmul(ge, m_), sc_.gap_open);
        }

        for (std::size_t x = 1; x <= width; ++x) {
            const std::int64_t up_s = S_[x];
            const std::int64_t v_open = wadd(up_s, open_extend);
            const std::int64_t v_ext = wadd(V_[x], ge);
            const std::int64_t v = extend_border ? std::max(v_open, v_ext) : v_open;
            const std::int64_t h_open = wadd(S_[x - 1], open_extend);
            const std::int64_t h_ext = wadd(h, ge);
            h = std::max(h_open, h_ext);
            const std::int64_t raw = wadd(diag, fill_sets_match(a, sets2[x - 1]) ? cm : cx);
            const std::int64_t d = floor && raw < 0 ? 0 : raw;
            const std::int64_t score = std::max(std::max(v, h), d);

            std::uint8_t bits = 0;
            if (score == raw) bits |= Diagonal;
            if (score == v) bits |= ScoreIsVertical;
            if (score == h) bits |= ScoreIsHorizontal;
            if (extend_border && v == v_ext) bits |= VerticalExtend;
            if (v == v_open) bits |= VerticalOpen;
            if (h == h_ext) bits |= HorizontalExtend;
            if (h == h_open) bits |= HorizontalOpen;
            if (score == 0) bits |= ScoreZero;
            if (trace) trace[x] = bits;

            diag = up_s;
            S_[x] = score;
            V_[x] = v;
            H_[x] = h;
            visit(first_ + x, score);
        }
    }

    std::size_t row() const noexcept { return row_; }
    std::size_t first_col() const noexcept { return first_; }
    // Values of columns first_col() .. cols (column j at [j - first_col()]).
    const std::vector<std::int64_t>& score() const noexcept { return S_; }
    const std::vector<std::int64_t>& vertical() const noexcept { return V_; }
    const std::vector<std::int64_t>& horizontal() const noexcept { return H_; }
    RowState state() const { return {row_, S_, V_, first_}; }

private:
    const std::uint8_t* sets1_;
    const std::uint8_t* sets2_;
    std::size_t n_, m_, first_;
    LeftColumn left_;
    ScoringParams sc_;
    FillTraits traits_;
    std::vector<std::int64_t> S_, V_, H_;
    std::size_t row_ = 0;
};

}  // namespace tessaly
