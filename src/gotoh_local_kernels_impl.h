// The stripe fill, written once over a small set of vector operations.
//
// Each instruction-set source includes this after its target pragma and
// instantiates it with its own operations type. Everything here has internal
// linkage, so no code built for a wider instruction set is shared with
// another source; the standard headers below must already have been included
// before the pragma, and nothing here instantiates a standard template.
//
// Layout. The rows are taken W at a time (a stripe; W = lanes per step: a
// vector's, or two vectors' in score passes that run TwoVectors).
// Lane k holds row i0 + 1 + k and runs W - 1 - k columns behind lane 0, so at
// step t it computes cell (i0 + 1 + k, t - k): every cell of a step depends
// only on cells of the two steps before it, which are final. With
//
//   Vertical(i,j)   = max(Score(i-1,j) + open + extend, Vertical(i-1,j) + extend)
//   Horizontal(i,j) = max(Score(i,j-1) + open + extend, Horizontal(i,j-1) + extend)
//   Score(i,j)      = max(Vertical(i,j), Horizontal(i,j), d)
//   d               = Score(i-1,j-1) + s(i,j), floored at 0 in the local flavour
//
// the cell above is lane k - 1 of the previous step, the cell to the left is
// lane k of the previous step, and the diagonal one is lane k - 1 two steps
// back. Lane 0 reads the row above the stripe from a buffer that the last
// lane of the previous stripe wrote; the buffers are kept in reverse column
// order so that one unaligned store per step leaves the last lane's values in
// place, and there are two of them, read and written in turn, so that the row
// above a stripe is still there when the stripe has to be filled again in
// wider lanes. Every traceback bit is a plain equality of final values.
//
// Column 0 of a job is the border, or a column kept from an earlier fill:
// the lanes take its values there instead of the border's, which is all it
// takes to go on right of it exactly. A fill that keeps columns takes them
// as they pass, one lane a step: lane k is in column g at step g + k, so a
// blend a step over W steps gathers the column's W rows in one vector.
//
// The bytes of a step belong to W different rows; they are gathered for a
// block of steps and written row by row after a byte transpose. Without a
// traceback buffer (a score pass) none of that happens: the kernel computes
// the values, the end cells and the rows it hands to the row sink.
//
// Exactness. A stored value is exact while every stored value before it was
// inside the lane type's exact range (16-bit lanes saturate, so a sum that
// leaves the range sticks at its limit and cannot win a maximum or an
// equality unless the maximum itself sits at the limit; 32-bit lanes keep a
// margin so that no sum of two in-range terms wraps). From below, every
// Vertical and Horizontal value is bounded by values the dispatcher checks
// before the fill (open + extend, the border values, the row above the first
// stripe), and Score is at least both. From above, Vertical and Horizontal
// never exceed Score, so the kernel watches the largest Score it stores and
// gives up when it reaches the limit.
//
// Relative lanes (unfloored score passes in 8- and 16-bit lanes). Without
// the floor, Score moves with the column (by about extend a column away from
// the alignments, by their score a letter along them), so the values leave
// narrow lanes on long sequences whatever the pair, while a row differs from
// the rows just above it by little. These score passes hold instead, in
// each stripe, Score', Vertical' and Horizontal' = the value - B(j) - o_k,
// where B(j) is the Score of the row above the stripe in the same column and
// o_k an offset of lane k chosen for the stripe (o_-1 = 0 for the row above):
// across a stripe the scores also move by a roughly steady amount a row, and
// the offsets take that out. The row above is kept as plain values (32 bits;
// the dispatcher checks that they fit). With D(j) = B(j-1) - B(j) and
// c_k = o_{k-1} - o_k, a constant of each lane:
//
//   Vertical'(i,j)   = max(Score'(i-1,j) + (open + extend + c_k), Vertical'(i-1,j) + (extend + c_k))
//   Horizontal'(i,j) = max(Score'(i,j-1) + open + extend, Horizontal'(i,j-1) + extend) + D(j)
//   Score'(i,j)      = max(Vertical'(i,j), Horizontal'(i,j), Score'(i-1,j-1) + (s(i,j) + c_k + D(j)))
//
// (Score'(i0,j) = 0 for the row above; Score(i,0) = 0 and Vertical(i,0) = 0,
// so B(0) = 0 and column 0 holds -o_k, Horizontal there extend * m + open -
// o_k). The terms in parentheses are lane constants, so the offsets cost no
// step anything. With open, extend <= 0, |D| <= Dmax and |c_k| <= Cmax, the
// kernel requires every Score' of the stripe, column 0's included, to lie in
// [low - (open + extend) + Dmax + Cmax + 1, high - 1], the lane constants
// and column 0's living Horizontal' to lie inside (low, high), and Dmax +
// Cmax + |s| < high, and gives the stripe up otherwise (the offsets are all
// 0 where the chosen ones break the last conditions). Then:
//  - Score'(i-1,j) + open + extend + c_k and Score'(i,j-1) + open + extend
//    (+ D(j)) are exact and above low, so Vertical' and Horizontal' are
//    exact (a term that saturates low stands below them) and above low too,
//    which lets the kept columns take Horizontal' as it is; a term that
//    saturates high makes Score' reach high, which the check refuses;
//  - Score'(i-1,j-1) + (s + c_k + D(j)) either is exact, or saturates low and
//    then stands below Vertical' and loses the maximum as the exact value
//    would, or saturates high and makes Score' reach high;
// so every Score' the check accepts is exact. A Vertical of the row above
// that cannot be extended (Vertical + extend < Score + open + extend) enters
// as low: low + extend + c_k, saturated or not, stays below Score' + open +
// extend + c_k (Score' + open + extend > low >= low + extend), so it loses
// every maximum as it would have; a living one lies in [open, 0].
//
// The offsets follow the stripe above: o_k is k + 1 times a slope, the middle
// of how far that stripe's columns moved, over its rows. Any offsets would be
// exact; these keep the values of steadily rising or falling rows near 0.
//
// How far a column moves a row differs from column to column, though: on
// either side of the table's diagonal by 2 to 4 a row in local-global
// alignments of unrelated sequences. One slope then leaves a spread that 64
// lanes of 8 bits do not hold, so B(j) need not be the row above: it may be
// that row plus a shift a(j) of the column (a(0) = 0), with the row above
// entering the stripe as Score' = -a(j) and Vertical' = its Vertical - B(j).
// The recurrences above keep their form (D is that of B), the bounds the
// same (the row above's Score' held to them as well), and a Vertical of the
// row above still cannot be extended by the same comparison in plain values.
// The kernels take a(j) as half of how far the column W to the left moved
// in the stripe above, less the last lane's offset (at most 3/8 of the
// lanes' range): the columns' pattern follows the diagonal down, and half
// centres a column's values between its row above and its last lane.
//
// The local flavour holds relative lanes too (where its scores have left the
// 8-bit range for long), with shifts but without offsets (the last lane's
// offset is 0 above). Its floor 0 becomes -B(j), a value of each column
// loaded as D is: where -B(j) lies below low it stands as low, and still
// loses every maximum as 0 would, since Vertical' is above low (and where
// the floor wins, 0 - B(j) >= Vertical' > low, so it is exact). Its end
// cells are the cells whose plain value Score' + B(j) reaches the running
// maximum: the kernel compares Score' with best - B(j) as the stripe begins
// (a value of each column too, held at high above the lanes: no value the
// check accepts reaches it, and B(j) <= best + 3/8 of the range keeps it
// from below), which picks out every such cell and perhaps some below a
// maximum raised during the stripe; raise_best looks at each in plain
// values and keeps the order and the cells of plain lanes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "gotoh_local_kernels_simd.h"

#define TESSALY_ALWAYS_INLINE inline __attribute__((always_inline))

namespace tessaly::simd {
namespace {

// Makes constant vectors opaque to the compiler, which otherwise rebuilds
// them inside the loop (a broadcast each, on the busiest port) rather than
// keep them in registers or read them from memory.
template <class V, std::size_t N>
TESSALY_ALWAYS_INLINE void hide(V (&values)[N]) {
#if defined(__aarch64__)
    for (V& v : values) asm("" : "+w"(v));
#else
    for (V& v : values) asm("" : "+v"(v));
#endif
}

// Whether an operations type writes traceback bytes: those that say nothing
// do (kTraces false: score passes only).
template <class Ops>
constexpr bool traces() {
    if constexpr (requires { Ops::kTraces; }) return Ops::kTraces;
    else return true;
}

// A lane mask as a plain integer (one to eight bits a lane, as the operations
// type makes it; 64 bits at most).
template <class Ops>
using LaneBits = std::remove_cv_t<decltype(Ops::kAllLanes)>;

// The lowest set bit of a lane mask (not 0) of up to 128 bits.
template <class Bits>
TESSALY_ALWAYS_INLINE std::size_t lowest_bit(Bits bits) {
    if constexpr (sizeof(Bits) > 8) {
        const auto low = static_cast<std::uint64_t>(bits);
        return low != 0 ? static_cast<std::size_t>(__builtin_ctzll(low))
                        : 64 + static_cast<std::size_t>(__builtin_ctzll(static_cast<std::uint64_t>(bits >> 64)));
    } else {
        return static_cast<std::size_t>(__builtin_ctzll(bits));
    }
}

// What the steps of one stripe share: the job, the stripe's rows and
// buffers. The step loops copy it into locals, so that nothing they store
// can be taken to change it, and make their vector constants themselves (so
// that the compiler may make them again rather than keep them all).
template <class Ops>
struct StripeContext {
    using T = typename Ops::T;
    StripeJob<T>* job;
    std::size_t m, width, last;
    std::size_t i0, rows;  // the stripe: rows i0 + 1 .. i0 + rows
    std::size_t keep_col;  // the kept column whose steps are being run
    const T* deltas;           // relative lanes: D of step t's columns at deltas - t
    const std::int32_t* base;  // relative lanes: the row above, as plain values
    const std::int32_t* offset;  // relative lanes: the stripe's offset of each lane
    const T* lane_terms;  // relative lanes: open + extend, extend, match, mismatch
                          // of the lanes' Vertical and diagonal steps, W each
    const T* floors;      // relative lanes, local: the floor -B of step t's columns at floors - t
    const T* thresholds;  // relative lanes, local: the running maximum at the stripe's start
                          // less B, of step t's columns at thresholds - t
    bool partial;
    LaneBits<Ops> rows_bits;  // the lanes of the stripe's rows, as ge_mask gives them
    const T* cols;  // letters of step t: cols - t
    const T* s_in;
    const T* v_in;
    T* s_out;
    T* v_out;
    std::uint8_t* stripe_trace;
    typename Ops::BitBlock* block;
    std::uint8_t* rows_out;
    T* lanes;
};

// The values carried from step to step.
template <class Ops>
struct StripeLanes {
    using T = typename Ops::T;
    using V = typename Ops::V;
    V S, Vv, H, diag;
    V acc_max;  // largest Score stored
    V acc_min;  // smallest Score stored (relative lanes)
    V bestv;    // the running maximum (local flavour), in every lane
    T best;
    std::int64_t plain_best;  // relative lanes, local: the running maximum
    V left_s, left_h;  // column 0 of the stripe's rows
    V keep_s, keep_h;  // the kept column gathered so far
};

// Sends the kept column gathered over the last W steps.
template <class Ops>
__attribute__((noinline)) void keep_column(const StripeContext<Ops>& c, typename Ops::V s, typename Ops::V h) {
    alignas(64) typename Ops::T score[Ops::kLanes];
    alignas(64) typename Ops::T horizontal[Ops::kLanes];
    Ops::store(score, s);
    Ops::store(horizontal, h);
    c.job->columns->column_done(c.keep_col, c.i0, c.rows, score, horizontal);
}

// Copies 1 to 32 bytes between buffers apart with two copies of a fixed
// size, one from each end (they overlap unless len is twice that size): the
// rows of a block at a stripe's edges are this short, and there are many of
// them.
TESSALY_ALWAYS_INLINE void copy_short(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    auto copy = [&](auto size) {
        constexpr std::size_t k = decltype(size)::value;
        std::memcpy(dst, src, k);
        std::memcpy(dst + len - k, src + len - k, k);
    };
    if (len >= 16) copy(std::integral_constant<std::size_t, 16>{});
    else if (len >= 8) copy(std::integral_constant<std::size_t, 8>{});
    else if (len >= 4) copy(std::integral_constant<std::size_t, 4>{});
    else if (len >= 2) copy(std::integral_constant<std::size_t, 2>{});
    else *dst = *src;
}

// Writes the bytes of the block of steps that ends at step t.
template <class Ops>
TESSALY_ALWAYS_INLINE void flush_block(const StripeContext<Ops>& c, std::size_t t) {
    constexpr std::size_t W = Ops::kLanes;
    constexpr std::size_t B = Ops::kBlockSteps;
    static_assert(B <= 32, "copy_short copies at most 32 bytes");
    const std::size_t tb = t - (t - 1) % B;  // first step of the block
    if (!c.partial && tb >= W && tb + B - 1 <= c.m) {
        // Row k's bytes are columns tb - k .. tb - k + B - 1, all interior.
        Ops::transpose(*c.block, c.stripe_trace + tb, c.width - 1);
        // The W rows are W write streams, more than the hardware
        // prefetcher follows: ask for the lines a little ahead.
        for (std::size_t k = 0; k < W; ++k) __builtin_prefetch(c.stripe_trace + tb + k * (c.width - 1) + 128, 1, 3);
        return;
    }
    Ops::transpose(*c.block, c.rows_out, B);
    for (std::size_t k = 0; k < c.rows; ++k) {
        const std::ptrdiff_t first_col = static_cast<std::ptrdiff_t>(tb) - static_cast<std::ptrdiff_t>(k);
        const std::ptrdiff_t lo = first_col < 1 ? 1 : first_col;
        const std::ptrdiff_t end_col = static_cast<std::ptrdiff_t>(t) - static_cast<std::ptrdiff_t>(k);
        const std::ptrdiff_t hi = end_col < static_cast<std::ptrdiff_t>(c.m) ? end_col : static_cast<std::ptrdiff_t>(c.m);
        if (lo > hi) continue;
        copy_short(c.stripe_trace + k * c.width + lo, c.rows_out + k * B + (lo - first_col),
                   static_cast<std::size_t>(hi - lo + 1));
    }
}

// The running maximum met a lane: cells equal to it are end cells, a larger
// one starts the list afresh. Returns the new maximum. In relative lanes
// (Rel) a cell's plain value is its lane's value with the row above and the
// lane's offset added back, and `hit` may hold lanes below the maximum.
template <class Ops, bool Rel, class Best>
__attribute__((noinline)) Best raise_best(const StripeContext<Ops>& c, Best best, std::size_t t,
                                          LaneBits<Ops> hit, typename Ops::V s) {
    Ops::store(c.lanes, s);
    while (hit != 0) {
        const std::size_t k = lowest_bit(hit) >> Ops::kLaneShift;
        hit &= hit - 1;
        Best v = c.lanes[k];
        if constexpr (Rel) v = v + c.base[t - k] + c.offset[k];
        if (v < best) continue;
        if (v > best) {
            best = v;
            c.job->sink->raise();
        }
        c.job->sink->add(c.i0 + 1 + k, t - k);
    }
    return best;
}

// Stores a step's lanes where only its last lane's value is to stay (the
// row buffers: the last lane of a later step overwrites the others).
template <class Ops>
TESSALY_ALWAYS_INLINE void store_last(typename Ops::T* p, typename Ops::V v) {
    if constexpr (requires { Ops::store_top(p, v); }) Ops::store_top(p, v);
    else Ops::store(p, v);
}

// Which lanes of a step hold cells of the table. In a stripe of m columns or
// more, the first W - 1 steps (entry steps, those before column m) have lanes
// t .. W - 1 in column 0 or before it, and the steps from column m on (exit
// steps, from step W on) have lanes 0 .. t - m - 1 past column m; each needs
// one lane mask, and the local flavour reports no last column or row (the
// dispatcher checks). In a partial stripe of the local flavour the lanes
// past its last row are left out of those masks, and its interior steps
// (partial steps) leave out those lanes alone. Every other step near the
// edges (the partial stripe of the other flavours, whose steps report its
// last row, or those of a stripe narrower than W) takes the general path.
enum class Edge : std::uint8_t { Interior, Entry, Exit, Partial, Any };

// The bits of lanes 0 .. k - 1 in a mask of ge_mask's layout.
template <class Ops>
TESSALY_ALWAYS_INLINE LaneBits<Ops> lanes_below_bits(std::size_t k) {
    using Bits = LaneBits<Ops>;
    const std::size_t bits = k << Ops::kLaneShift;
    const Bits low = bits >= 8 * sizeof(Bits) ? ~Bits{0} : static_cast<Bits>((Bits{1} << bits) - 1);
    return static_cast<Bits>(Ops::kAllLanes & low);
}

// Steps from .. to - 1 of a stripe, of the kind kEdge says; traced steps
// write their traceback bytes; kept steps are those in which the lanes pass
// a column to keep.
template <class Ops, bool Local, Edge kEdge, bool kTrace, bool kKeep = false, bool Rel = false>
__attribute__((noinline)) void run_steps(const StripeContext<Ops>& shared, StripeLanes<Ops>& io, std::size_t from,
                                         std::size_t to) {
    using V = typename Ops::V;
    using M = typename Ops::M;
    constexpr std::size_t W = Ops::kLanes;
    constexpr std::size_t B = Ops::kBlockSteps;
    const StripeContext<Ops> c = shared;
    const StripeJob<typename Ops::T>& job = *c.job;
    const V zero = Ops::zero();
    const V cm = Ops::set1(job.match), cx = Ops::set1(job.mismatch);
    const V ge = Ops::set1(job.extend), oe = Ops::set1(job.open_extend);
    // Relative lanes: the steps into a lane from the lane before it carry
    // the difference of their offsets.
    V oe_in = oe, ge_in = ge, cm_in = cm, cx_in = cx;
    if constexpr (Rel) {
        oe_in = Ops::load(c.lane_terms);
        ge_in = Ops::load(c.lane_terms + W);
        cm_in = Ops::load(c.lane_terms + 2 * W);
        cx_in = Ops::load(c.lane_terms + 3 * W);
    }
    const V a = Ops::load_sets(job.row_sets + c.i0);
    V S = io.S, Vv = io.Vv, H = io.H, diag = io.diag, acc_max = io.acc_max, acc_min = io.acc_min, bestv = io.bestv;
    V keep_s = io.keep_s, keep_h = io.keep_h;
    typename Ops::T best = io.best;
    std::int64_t plain_best = io.plain_best;
    typename Ops::BitConsts bit_consts{};
    if constexpr (kTrace) bit_consts = Ops::bit_consts();

    for (std::size_t t = from; t < to; ++t) {
        // Lane 0 takes the row above from the top lane of a load that ends
        // there (a load that never overlaps a recent store).
        const V s_up = Ops::shift_up(S, Ops::load(c.s_in - t - (W - 1)));
        const V v_up = Ops::shift_up(Vv, Ops::load(c.v_in - t - (W - 1)));
        const V v_open = Ops::add(s_up, oe_in);
        const V v_ext = Ops::add(v_up, ge_in);
        V vv = Ops::max(v_open, v_ext);
        const V h_open = Ops::add(S, oe);
        const V h_ext = Ops::add(H, ge);
        V hh = Ops::max(h_open, h_ext);
        V sub = Ops::score(a, Ops::load(c.cols - t), cm_in, cx_in);
        if constexpr (Rel) {
            const V dv = Ops::load(c.deltas - t);
            hh = Ops::add(hh, dv);
            sub = Ops::add(sub, dv);
        }
        const V raw = Ops::add(diag, sub);
        V d = raw;
        if constexpr (Local) d = Ops::max(raw, Rel ? Ops::load(c.floors - t) : zero);
        // Vertical comes last: it waits on the shift of the Score before,
        // the longest chain of a step.
        V sc = Ops::max(vv, Ops::max(hh, d));
        if constexpr (kTrace)
            Ops::put_bits(*c.block, (t - 1) & (B - 1),
                          Ops::trace_bits(sc, raw, vv, hh, v_ext, v_open, h_ext, h_open, zero, bit_consts));
        diag = s_up;

        LaneBits<Ops> valid = Ops::kAllLanes;
        M valid_mask{};
        if constexpr (kEdge == Edge::Entry) {
            const M border = Ops::lanes_from(t);
            sc = Ops::select(border, io.left_s, sc);
            vv = Ops::select(border, Rel ? io.left_s : zero, vv);
            hh = Ops::select(border, io.left_h, hh);
            if constexpr (Local) valid = lanes_below_bits<Ops>(t) & c.rows_bits;
            else valid_mask = border;  // the lanes to leave out, here
        } else if constexpr (kEdge == Edge::Exit) {
            if constexpr (Local) {
                valid = static_cast<LaneBits<Ops>>(~lanes_below_bits<Ops>(t - c.m) & c.rows_bits);
            } else {
                valid_mask = Ops::lanes_from(t - c.m);
                if (job.last_col != nullptr && t - c.m < c.rows) {
                    Ops::store(c.lanes, sc);
                    job.last_col[c.i0 + 1 + (t - c.m)] = c.lanes[t - c.m] + (Rel ? c.base[c.m] + c.offset[t - c.m] : 0);
                }
            }
        } else if constexpr (kEdge == Edge::Partial) {
            static_assert(Local);
            valid = c.rows_bits;
        } else if constexpr (kEdge == Edge::Any) {
            if (t < W) {  // lanes k >= t are in column 0 or before it: the border
                const M border = Ops::lanes_from(t);
                sc = Ops::select(border, io.left_s, sc);
                vv = Ops::select(border, Rel ? io.left_s : zero, vv);
                hh = Ops::select(border, io.left_h, hh);
            }
            const int lo = t > c.m ? static_cast<int>(t - c.m) : 0;
            const int hi = static_cast<int>((t - 1 < c.rows - 1) ? t - 1 : c.rows - 1);
            valid_mask = Ops::lanes_between(lo, hi);
            valid = Ops::lane_bits(valid_mask);
            if (job.last_col != nullptr && t >= c.m && t - c.m < c.rows) {
                Ops::store(c.lanes, sc);
                job.last_col[c.i0 + 1 + (t - c.m)] = c.lanes[t - c.m] + (Rel ? c.base[c.m] + c.offset[t - c.m] : 0);
            }
            if (job.last_row != nullptr && c.partial && t >= c.rows && t - (c.rows - 1) <= c.m) {
                Ops::store(c.lanes, sc);
                job.last_row[t - (c.rows - 1)] =
                    c.lanes[c.rows - 1] + (Rel ? c.base[t - (c.rows - 1)] + c.offset[c.rows - 1] : 0);
            }
        }
        S = sc;
        Vv = vv;
        H = hh;
        store_last<Ops>(c.s_out - t, S);
        store_last<Ops>(c.v_out - t, Vv);
        if constexpr (kKeep) {
            const int k = static_cast<int>(t - c.keep_col);
            const M lane = Ops::lanes_between(k, k);
            keep_s = Ops::select(lane, S, keep_s);
            keep_h = Ops::select(lane, H, keep_h);
            if (k == static_cast<int>(W) - 1) keep_column(c, keep_s, keep_h);
        }

        if constexpr (Local && Rel) {
            const LaneBits<Ops> hit = Ops::ge_mask(S, Ops::load(c.thresholds - t)) & valid;
            if (hit != 0) [[unlikely]]
                plain_best = raise_best<Ops, true>(shared, plain_best, t, hit, S);
        } else if constexpr (Local) {
            const LaneBits<Ops> hit = Ops::ge_mask(S, bestv) & valid;
            if (hit != 0) [[unlikely]] {
                best = raise_best<Ops, false>(shared, best, t, hit, S);
                bestv = Ops::set1(best);
            }
        }
        if constexpr (Local && !Rel) {
        } else if constexpr (kEdge == Edge::Entry) {
            acc_max = Ops::max(acc_max, Ops::select(valid_mask, Ops::set1(Ops::kMin), S));
            if constexpr (Rel)
                acc_min = Ops::min(acc_min, Ops::select(valid_mask, Ops::set1(static_cast<typename Ops::T>(Ops::kHigh)), S));
        } else if constexpr (kEdge != Edge::Interior) {
            acc_max = Ops::max(acc_max, Ops::select(valid_mask, S, Ops::set1(Ops::kMin)));
            if constexpr (Rel)
                acc_min = Ops::min(acc_min, Ops::select(valid_mask, S, Ops::set1(static_cast<typename Ops::T>(Ops::kHigh))));
        } else {
            acc_max = Ops::max(acc_max, S);
            if constexpr (Rel) acc_min = Ops::min(acc_min, S);
        }
        if constexpr (kTrace)
            if ((t & (B - 1)) == 0 || t == c.last) flush_block(c, t);
    }
    io.S = S;
    io.Vv = Vv;
    io.H = H;
    io.diag = diag;
    io.acc_max = acc_max;
    io.acc_min = acc_min;
    io.bestv = bestv;
    io.best = best;
    io.plain_best = plain_best;
    io.keep_s = keep_s;
    io.keep_h = keep_h;
}

// Relative lanes: the lanes' base B (the row above the stripe, each column
// shifted) and that row's Score' as the stripe reads it, the differences D
// of B, the row above's Vertical' (low where it cannot be extended), the
// lanes' offsets and the terms that go with them (`terms`: open + extend,
// extend, match and mismatch of the steps into each lane from the lane
// before it, then column 0's Score and Horizontal in each lane, W each),
// and the bounds the stripe's Score' must keep, [lo, hi]. False when the
// row above does not allow them.
template <class Ops>
bool relative_row(const StripeJob<typename Ops::T>& job, typename Ops::T* v_in, typename Ops::T* terms,
                  std::int64_t best, std::int64_t& lo, std::int64_t& hi) {
    using T = typename Ops::T;
    constexpr std::size_t W = Ops::kLanes;
    const std::size_t m = job.m;
    const std::int32_t* const r = job.base_score;
    std::int32_t* const b = job.lane_base;
    const std::int32_t* const vb = job.base_vertical;
    const std::int32_t extend = job.extend, open_extend = job.open_extend;
    const std::int32_t high = static_cast<std::int32_t>(Ops::kHigh), low = Ops::kMin;
    // Plain loops without early exits, so that they run in vectors too.
    std::int32_t shift_min = 0, shift_max = 0;
    std::int32_t outside = 0;
    {
        // Each column's shift centres the values it is expected to take: if
        // it moves as the column W to its left did in the stripe above (the
        // pattern follows the table's diagonal down), its last lane ends
        // about e above its offset, and its lanes lie between 0 and e. The
        // local flavour's lanes take no offsets (see below).
        const std::int32_t last_offset =
            job.floor_diagonal ? 0 : static_cast<std::int32_t>((static_cast<std::int64_t>(W) * job.slope + 128) >> 8);
        const std::int32_t most = static_cast<std::int32_t>((Ops::kHigh + 1) * 3 / 8);
        auto shift_of = [&](std::int32_t rate) {
            const std::int32_t e = ((rate * static_cast<std::int32_t>(W)) >> 8) - last_offset;
            const std::int32_t shift = e >> 1;
            return shift < -most ? -most : shift > most ? most : shift;
        };
        const std::int32_t* const rates = job.rates;
        const std::size_t near = m < W ? m : W;
        const std::int32_t first = shift_of(0);
        b[0] = r[0];
        for (std::size_t j = 1; j <= near; ++j) b[j] = r[j] + first;
        for (std::size_t j = W + 1; j <= m; ++j) b[j] = r[j] + shift_of(rates[j - W]);
    }
    {
        // The row above as the stripe reads it: Score' = -shift, and
        // Vertical' (low where it cannot be extended, which plain values
        // tell).
        T* const s_in = job.score_row;
        for (std::size_t j = 0; j <= m; ++j) {
            const std::int32_t shift = b[j] - r[j];
            s_in[-static_cast<std::ptrdiff_t>(j)] = static_cast<T>(-shift);
            shift_min = shift < shift_min ? shift : shift_min;
            shift_max = shift > shift_max ? shift : shift_max;
            const std::int32_t v = vb[j] - b[j];
            const bool dead = vb[j] + extend < r[j] + open_extend;
            outside |= static_cast<std::int32_t>((!dead) & ((v <= low) | (v >= high)));
            v_in[-static_cast<std::ptrdiff_t>(j)] = static_cast<T>(dead ? low : v);
        }
    }
    std::int32_t dmax = 0;
    T* const deltas = job.deltas_rev + (m + kPadLanes);
    for (std::size_t j = 1; j <= m; ++j) {
        const std::int32_t d = b[j - 1] - b[j];
        const std::int32_t size = d < 0 ? -d : d;
        dmax = size > dmax ? size : dmax;
        deltas[-static_cast<std::ptrdiff_t>(j)] = static_cast<T>(d);
    }
    if (b[0] != 0 || outside != 0) return false;
    if (job.floor_diagonal) {
        // The floor 0 and the running maximum, relative to the lanes' base:
        // -B below the lanes stands as low, which loses every maximum as 0
        // would (Vertical' is above low), and the maximum above them as
        // high, which no value the check accepts reaches. Cells at or above
        // the maximum the stripe starts with are looked at one by one (a
        // threshold held to low only makes more of them).
        T* const floors = job.floors_rev + (m + kPadLanes);
        T* const thresholds = job.thresholds_rev + (m + kPadLanes);
        // Plain values fit 31 bits, so a maximum held to them changes no
        // comparison with high.
        constexpr std::int64_t kPlain = std::int64_t{1} << 30;
        const std::int32_t top = static_cast<std::int32_t>(best < low ? low : best > kPlain ? kPlain : best);
        for (std::size_t j = 0; j <= m; ++j) {
            const std::int32_t f = -b[j];
            const std::int32_t above = top - b[j];
            floors[-static_cast<std::ptrdiff_t>(j)] = static_cast<T>(f < low ? low : f);
            thresholds[-static_cast<std::ptrdiff_t>(j)] = static_cast<T>(above < low ? low : above > high ? high : above);
        }
    }

    // Lane k's offset is about k + 1 times the slope (in 1/256ths a row);
    // without one that fits, every offset is 0.
    const std::int32_t largest_score = job.match > -job.mismatch ? job.match : -job.mismatch;
    const bool border_dead = job.column_border == Ops::kMin;
    auto fits = [&](std::int64_t x) { return low < x && x < high; };
    auto offsets = [&](std::int64_t slope) {
        std::int64_t before = 0, cmax = 0;
        for (std::size_t k = 0; k < W; ++k) {
            const std::int64_t o = (static_cast<std::int64_t>(k + 1) * slope + 128) >> 8;
            const std::int64_t step = before - o;
            cmax = step < 0 ? (-step > cmax ? -step : cmax) : (step > cmax ? step : cmax);
            before = o;
            job.lane_offset[k] = static_cast<std::int32_t>(o);
        }
        lo = low - open_extend + dmax + cmax + 1;
        hi = high - 1;
        if (dmax + largest_score + cmax >= high || lo > 0) return false;
        before = 0;
        for (std::size_t k = 0; k < W; ++k) {
            const std::int64_t o = job.lane_offset[k], step = before - o;
            before = o;
            const std::int64_t h = border_dead ? low : job.column_border - o;
            if (!(fits(open_extend + step) && fits(extend + step) && fits(job.match + step) &&
                  fits(job.mismatch + step) && -o >= lo && -o <= hi && (border_dead || fits(h))))
                return false;
            terms[k] = static_cast<T>(open_extend + step);
            terms[W + k] = static_cast<T>(extend + step);
            terms[2 * W + k] = static_cast<T>(job.match + step);
            terms[3 * W + k] = static_cast<T>(job.mismatch + step);
            terms[4 * W + k] = static_cast<T>(-o);
            terms[5 * W + k] = static_cast<T>(h);
        }
        return true;
    };
    // The local flavour's floor and running maximum take no offsets. The
    // row above holds minus the shifts, which must keep the bounds too.
    return ((!job.floor_diagonal && offsets(job.slope)) || offsets(0)) && -shift_max >= lo && -shift_min <= hi;
}

// Relative lanes: the stripe's last row (`score` and `vertical`, column c
// at [-c], relative to `base` and the last lane's offset) as plain values
// into `row` and `vertical_row`, and how far each column moved from the row
// above (held to +-2^16, far beyond any shift) into `rates` in 1/256ths a
// row. Returns the next stripe's slope: the middle of those moves, over the
// W rows.
template <std::size_t W, class T>
std::int32_t next_base_row(std::size_t m, const T* __restrict score, const T* __restrict vertical,
                           const std::int32_t* __restrict base, std::int32_t last_offset, std::int32_t* __restrict row,
                           std::int32_t* __restrict vertical_row, std::int32_t* __restrict rates) {
    constexpr std::int32_t kMove = 1 << 16;
    std::int32_t move_min = kMove, move_max = -kMove;
    for (std::size_t col = 0; col <= m; ++col) {
        const std::ptrdiff_t at = -static_cast<std::ptrdiff_t>(col);
        const std::int32_t plain = base[col] + score[at] + last_offset;
        vertical_row[col] = base[col] + vertical[at] + last_offset;
        std::int32_t move = plain - row[col];
        move = move < -kMove ? -kMove : move > kMove ? kMove : move;
        rates[col] = move * static_cast<std::int32_t>(256 / W);
        move_min = move < move_min ? move : move_min;
        move_max = move > move_max ? move : move_max;
        row[col] = plain;
    }
    return (move_min + move_max) * 128 / static_cast<std::int32_t>(W);
}

// An operations type without traceback operations (traces<Ops>() false)
// fills score passes only: the job must have no traceback buffer.
template <class Ops, bool Local, bool Rel = false>
StripeOutcome fill_stripes(StripeJob<typename Ops::T>& job) {
    using T = typename Ops::T;
    constexpr std::size_t W = Ops::kLanes;
    constexpr std::size_t B = Ops::kBlockSteps;
    static_assert(W <= kPadLanes && (W & (W - 1)) == 0 && (B & (B - 1)) == 0);

    const std::size_t n = job.n, m = job.m;
    const bool trace = job.trace != nullptr;
    // Steps before trace_from (a first step of a block of B) write no bytes.
    const std::size_t trace_from = !trace ? SIZE_MAX : job.trace_from_col <= 1 ? 1 : (job.trace_from_col - 1) / B * B + 1;
    typename Ops::BitBlock block;
    alignas(64) std::uint8_t rows_out[W * B];
    alignas(64) T lanes[W];

    StripeContext<Ops> c;
    c.job = &job;
    c.m = m;
    c.width = job.trace_stride;
    c.last = m + W - 1;  // steps of a stripe: 1 .. last
    c.cols = job.col_sets_rev + (m + kPadLanes);
    c.block = &block;
    c.rows_out = rows_out;
    c.lanes = lanes;
    c.deltas = Rel ? job.deltas_rev + (m + kPadLanes) : nullptr;
    c.base = job.lane_base;
    alignas(64) T rel_terms[6 * W];
    c.offset = job.lane_offset;
    c.lane_terms = rel_terms;
    c.floors = Rel && Local ? job.floors_rev + (m + kPadLanes) : nullptr;
    c.thresholds = Rel && Local ? job.thresholds_rev + (m + kPadLanes) : nullptr;
    T* s_in = job.score_row;
    T* v_in = job.vertical_row;
    T* s_out = job.score_spare;
    T* v_out = job.vertical_spare;

    StripeLanes<Ops> x;
    x.best = Rel || job.best <= Ops::kMin ? Ops::kMin : static_cast<T>(job.best);
    x.plain_best = job.best;
    x.bestv = Ops::set1(x.best);
    x.acc_max = Ops::set1(Ops::kMin);
    x.keep_s = x.keep_h = Ops::zero();
    const bool inner_left = job.left_score != nullptr;
    const typename Ops::V border_h = Ops::set1(job.column_border);
    // A local fill from column 0 whose mismatch and gap scores are all below
    // 0 runs its entry and exit steps as interior ones, with every lane
    // computed. Lanes in column 0 or before it read a column of no
    // letter and the border's values: every Score there is 0, as column 0's
    // is, and every Horizontal at most open + extend, which column 1 takes
    // as it takes the border's (its Horizontal is open + extend either way).
    // Lanes past column m, to the right of every cell, hold less than a cell
    // of the table. So no lane outside the table reaches a running maximum
    // above 0 (stripes before the first such maximum keep their masks), and
    // every cell of the table gets the value the masked steps give it, and
    // the same traceback bits: column 1's Horizontal extends nothing either
    // way. A step block's bytes go to the table's columns alone.
    const bool open_edges =
        Local && !Rel && !inner_left && job.mismatch < 0 && job.open_extend < 0 && job.extend < 0;

    for (std::size_t i0 = job.first_row; i0 < n; i0 += W) {
        const T best_before = x.best;
        const std::int64_t plain_best_before = x.plain_best;
        c.i0 = i0;
        c.rows = n - i0 < W ? n - i0 : W;
        c.partial = c.rows < W;
        c.rows_bits = c.partial ? lanes_below_bits<Ops>(c.rows) : Ops::kAllLanes;
        const bool last_stripe = i0 + W >= n;
        c.stripe_trace = trace ? job.trace + (i0 + 1 - job.trace_first_row) * c.width : nullptr;
        c.s_in = s_in;
        c.v_in = v_in;
        c.s_out = s_out;
        c.v_out = v_out;
        if (inner_left) {
            x.left_s = Ops::load(job.left_score + (i0 - job.left_row));
            x.left_h = Ops::load(job.left_horizontal + (i0 - job.left_row));
        } else {
            x.left_s = Ops::zero();
            x.left_h = border_h;
        }
        // Lane 0's first diagonal neighbour is column 0 of the row above.
        x.diag = Ops::set1(s_in[0]);
        x.S = x.left_s;
        x.H = x.left_h;
        x.Vv = Ops::zero();
        std::int64_t rel_lo = 0, rel_hi = 0;
        if constexpr (Rel) {
            if (!relative_row<Ops>(job, v_in, rel_terms, x.plain_best, rel_lo, rel_hi)) {
                job.first_row = i0;
                if constexpr (Local) job.best = x.plain_best;
                return StripeOutcome::OutOfRange;
            }
            x.left_s = x.S = Ops::load(rel_terms + 4 * W);
            x.left_h = x.H = Ops::load(rel_terms + 5 * W);
            x.acc_max = Ops::set1(Ops::kMin);
            x.acc_min = Ops::set1(static_cast<T>(Ops::kHigh));
        }

        // Untraced steps from .. to - 1, those that pass a kept column apart.
        auto run_untraced = [&](std::size_t from, std::size_t to, auto edge_tag) {
            constexpr Edge kEdge = decltype(edge_tag)::value;
            std::size_t t = from;
            while (t < to) {
                std::size_t g = SIZE_MAX;  // the first kept column whose steps end at t or later
                if (job.columns != nullptr) {
                    g = job.keep_first;
                    if (t > g) g += (t - g) / job.keep_step * job.keep_step;
                    if (t >= g + W) g += job.keep_step;
                }
                if (g > m || g >= to) {
                    run_steps<Ops, Local, kEdge, false, false, Rel>(c, x, t, to);
                    return;
                }
                if (t < g) run_steps<Ops, Local, kEdge, false, false, Rel>(c, x, t, g);
                const std::size_t end = g + W < to ? g + W : to;
                c.keep_col = g;
                run_steps<Ops, Local, kEdge, false, true, Rel>(c, x, t > g ? t : g, end);
                t = end;
            }
        };
        // Steps from .. to - 1, untraced before trace_from.
        auto run = [&](std::size_t from, std::size_t to, auto edge_tag) {
            constexpr Edge kEdge = decltype(edge_tag)::value;
            if (from >= to) return;
            if constexpr (traces<Ops>()) {
                const std::size_t split = trace_from < from ? from : trace_from < to ? trace_from : to;
                if (from < split) run_untraced(from, split, edge_tag);
                if (split < to) run_steps<Ops, Local, kEdge, true>(c, x, split, to);
            } else {
                run_untraced(from, to, edge_tag);
            }
        };
        using AnyEdge = std::integral_constant<Edge, Edge::Any>;
        // The local flavour in relative lanes watches the range of its
        // values as the others do: its edge steps take the general path.
        using EntryEdge = std::integral_constant<Edge, Local && Rel ? Edge::Any : Edge::Entry>;
        using ExitEdge = std::integral_constant<Edge, Local && Rel ? Edge::Any : Edge::Exit>;
        // A local fill that needs no masks at its edges: see open_edges.
        const bool open = open_edges && !c.partial && m >= W && x.best > 0;
        if (open) {
            run(1, c.last + 1, std::integral_constant<Edge, Edge::Interior>{});
            // Column 0's Vertical as the border has it (no cell reads it).
            v_out[0] = 0;
        } else if (c.partial && (!Local || Rel)) {
            run(1, c.last + 1, AnyEdge{});
        } else {
            // Entry steps 1 .. min(W, m) - 1; then those of a stripe wider
            // than the table up to W - 1, or the interior up to m - 1; exit
            // steps from max(W, m) on.
            const std::size_t entry_end = m < W ? m : W;
            run(1, entry_end, EntryEdge{});
            if (m < W) run(entry_end, W, AnyEdge{});
            else if (!c.partial) run(W, m, std::integral_constant<Edge, Edge::Interior>{});
            else if constexpr (Local && !Rel) run(W, m, std::integral_constant<Edge, Edge::Partial>{});
            run(m < W ? W : m, c.last + 1, ExitEdge{});
        }

        bool in_range = x.best < Ops::kHigh;
        if constexpr (Rel) {
            Ops::store(lanes, x.acc_max);
            for (std::size_t k = 0; k < W; ++k) in_range = in_range && lanes[k] <= rel_hi;
            Ops::store(lanes, x.acc_min);
            for (std::size_t k = 0; k < W; ++k) in_range = in_range && lanes[k] >= rel_lo;
            if (!in_range) {
                job.first_row = i0;  // the base rows still hold the row above
                if constexpr (Local) job.best = plain_best_before;
                return StripeOutcome::OutOfRange;
            }
        } else if constexpr (!Local) {
            Ops::store(lanes, x.acc_max);
            for (std::size_t k = 0; k < W; ++k) in_range = in_range && lanes[k] < Ops::kHigh;
        }
        if (!in_range) {
            // Everything above this stripe is exact: hand back its row and
            // the running maximum as they were when the stripe began.
            job.first_row = i0;
            job.score_row = s_in;
            job.vertical_row = v_in;
            job.score_spare = s_out;
            job.vertical_spare = v_out;
            job.best = best_before == Ops::kMin ? INT64_MIN : best_before;
            return StripeOutcome::OutOfRange;
        }
        if constexpr (Local) job.sink->end_stripe();
        if constexpr (Rel) {
            // The stripe's last row becomes the row above the next one.
            if (c.partial) continue;  // the last stripe
            std::int32_t* const r = job.base_score;
            std::int32_t* const vb = job.base_vertical;
            // ... with how far each column moved a row (held to +-2^16 a
            // stripe, far beyond any shift), and the next stripe's slope:
            // the middle of those moves, over the rows.
            job.slope = next_base_row<W>(m, s_out, v_out, job.lane_base, job.lane_offset[W - 1], r, vb, job.rates);
            if (job.rows != nullptr) job.rows->row_done_wide(i0 + W, r, vb);
            if (last_stripe && job.last_row != nullptr)
                for (std::size_t col = 1; col <= m; ++col) job.last_row[col] = r[col];
            continue;
        }
        if (job.rows != nullptr && !c.partial) job.rows->row_done(i0 + W, s_out, v_out);
        if (last_stripe && !c.partial && job.last_row != nullptr)
            for (std::size_t col = 1; col <= m; ++col) job.last_row[col] = s_out[-static_cast<std::ptrdiff_t>(col)];
        T* const s_done = s_out;
        T* const v_done = v_out;
        s_out = s_in;
        v_out = v_in;
        s_in = s_done;
        v_in = v_done;
    }
    job.best = Rel ? x.plain_best : x.best;
    return StripeOutcome::Exact;
}

// Two vectors of an operations type H a step, for score passes (no
// traceback bytes): lanes 0 .. K - 1 in `lo` and K .. 2K - 1 in `hi` (K =
// H::kLanes). Lane K takes lane K - 1 of the step before, as any lane takes
// the one before it, so a stripe is twice as tall, and its steps are two
// chains that depend on each other only through that one lane of the step
// before.
// A step of one vector waits on its shift and the adds and maxima behind it
// and leaves the vector units idle for most of that time; two such chains
// side by side fill it, and the rows run through a stripe's entry and exit
// steps half as often.
template <class H>
struct TwoVectors {
    using T = typename H::T;
    struct V {
        typename H::V lo, hi;
    };
    struct M {
        typename H::M lo, hi;
    };
    static constexpr std::size_t kHalf = H::kLanes, kLanes = 2 * H::kLanes;
    static constexpr int kLaneShift = H::kLaneShift;
    // The halves' masks side by side, in the layout of H's.
    using HalfBits = LaneBits<H>;
    static constexpr std::size_t kHalfBits = kHalf << kLaneShift;
    static_assert(kHalfBits <= 64);
    using Bits = std::conditional_t<kHalfBits <= 32, std::uint64_t, unsigned __int128>;
    static constexpr Bits kAllLanes = Bits{H::kAllLanes} | Bits{H::kAllLanes} << kHalfBits;
    static constexpr T kMin = H::kMin;
    static constexpr std::int64_t kHigh = H::kHigh;
    static constexpr bool kTraces = false;
    static constexpr std::size_t kBlockSteps = H::kBlockSteps;
    struct BitConsts {};
    struct BitBlock {};

    static V zero() { return {H::zero(), H::zero()}; }
    static V set1(T x) { return {H::set1(x), H::set1(x)}; }
    static V load(const T* p) { return {H::load(p), H::load(p + kHalf)}; }
    static V load_sets(const std::uint8_t* p) { return {H::load_sets(p), H::load_sets(p + kHalf)}; }
    static void store(T* p, V v) {
        H::store(p, v.lo);
        H::store(p + kHalf, v.hi);
    }
    // The half with the last lane: the row buffers keep only that lane.
    static void store_top(T* p, V v) { H::store(p + kHalf, v.hi); }
    static V add(V a, V b) { return {H::add(a.lo, b.lo), H::add(a.hi, b.hi)}; }
    static V max(V a, V b) { return {H::max(a.lo, b.lo), H::max(a.hi, b.hi)}; }
    static V min(V a, V b) { return {H::min(a.lo, b.lo), H::min(a.hi, b.hi)}; }
    static V score(V a, V b, V cm, V cx) { return {H::score(a.lo, b.lo, cm.lo, cx.lo), H::score(a.hi, b.hi, cm.hi, cx.hi)}; }
    static V select(M m, V a, V b) { return {H::select(m.lo, a.lo, b.lo), H::select(m.hi, a.hi, b.hi)}; }
    // `in.lo` is never read: the compiler drops its load.
    static V shift_up(V prev, V in) { return {H::shift_up(prev.lo, in.hi), H::shift_up(prev.hi, prev.lo)}; }

    static Bits join(HalfBits lo, HalfBits hi) { return Bits{lo} | Bits{hi} << kHalfBits; }
    static Bits ge_mask(V s, V best) { return join(H::ge_mask(s.lo, best.lo), H::ge_mask(s.hi, best.hi)); }
    static Bits lane_bits(M m) { return join(H::lane_bits(m.lo), H::lane_bits(m.hi)); }
    static M lanes_from(std::size_t t) { return {H::lanes_from(t), H::lanes_from(t > kHalf ? t - kHalf : 0)}; }
    static M lanes_between(int lo, int hi) {
        constexpr int k = static_cast<int>(kHalf);
        return {H::lanes_between(lo, hi < k - 1 ? hi : k - 1), H::lanes_between(lo > k ? lo - k : 0, hi - k)};
    }
};

// A score pass in plain lanes runs in Wide (a type of more lanes, or Ops
// itself), unless its kept columns or rows are closer than Wide's lanes (a
// kept column gathers its rows over a stripe's lanes' steps; rows are kept
// at stripe ends, and a walk fills again from the one above its block). The
// unfloored flavours keep Ops in plain 8-bit lanes: those passes are rare (a
// gap that opens at a gain), and their border values fit 8 bits only in
// tables of about a hundred rows, too few for taller stripes.
template <class Ops, class Wide = Ops>
StripeOutcome run_job(StripeJob<typename Ops::T>& job) {
    if constexpr (sizeof(typename Ops::T) < 4)
        if (job.relative)
            return job.floor_diagonal ? fill_stripes<Ops, true, true>(job) : fill_stripes<Ops, false, true>(job);
    if constexpr (!std::is_same_v<Wide, Ops>)
        if (job.trace == nullptr && (job.columns == nullptr || job.keep_step >= Wide::kLanes) &&
            (job.rows_interval == 0 || job.rows_interval >= Wide::kLanes) &&
            (job.floor_diagonal || sizeof(typename Ops::T) > 1))
            return job.floor_diagonal ? fill_stripes<Wide, true>(job) : fill_stripes<Wide, false>(job);
    return job.floor_diagonal ? fill_stripes<Ops, true>(job) : fill_stripes<Ops, false>(job);
}

#if defined(__x86_64__)
// ---------------------------------------------------------------------------
// Byte transposes: `src` holds rows of `n` bytes at a stride of `src_stride`
// (one row per step); row k of the result (one per lane) goes to
// dst + k * dst_stride.

TESSALY_ALWAYS_INLINE void transpose8(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst,
                                      std::size_t dst_stride) {
    __m128i r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i * src_stride));
    const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
    const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2), _mm_unpacklo_epi32(b1, b3),
                          _mm_unpackhi_epi32(b1, b3)};
    for (int q = 0; q < 4; ++q) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (2 * q) * dst_stride), c[q]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (2 * q + 1) * dst_stride), _mm_unpackhi_epi64(c[q], c[q]));
    }
}

// Rows i and i + 8 travel together in one 256-bit register; three rounds of
// in-lane unpacks transpose each half, and a qword permute joins the halves.
TESSALY_ALWAYS_INLINE void transpose16(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst,
                                       std::size_t dst_stride) {
    __m256i y[8];
    for (int i = 0; i < 8; ++i) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * src_stride));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (i + 8) * src_stride));
        y[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    }
    __m256i a[8];  // a[2p + h]: rows 2p, 2p + 1; columns 8h .. 8h + 7
    for (int p = 0; p < 4; ++p) {
        a[2 * p] = _mm256_unpacklo_epi8(y[2 * p], y[2 * p + 1]);
        a[2 * p + 1] = _mm256_unpackhi_epi8(y[2 * p], y[2 * p + 1]);
    }
    __m256i b[8];  // b[4q + 2h + g]: rows 4q .. 4q + 3; columns 8h + 4g .. + 3
    for (int q = 0; q < 2; ++q)
        for (int h = 0; h < 2; ++h) {
            b[4 * q + 2 * h] = _mm256_unpacklo_epi16(a[4 * q + h], a[4 * q + 2 + h]);
            b[4 * q + 2 * h + 1] = _mm256_unpackhi_epi16(a[4 * q + h], a[4 * q + 2 + h]);
        }
    for (int hg = 0; hg < 4; ++hg) {  // columns 4 * hg .. 4 * hg + 3
        const __m256i c0 = _mm256_unpacklo_epi32(b[hg], b[4 + hg]);
        const __m256i c1 = _mm256_unpackhi_epi32(b[hg], b[4 + hg]);
        const __m256i z0 = _mm256_permute4x64_epi64(c0, 0xD8);
        const __m256i z1 = _mm256_permute4x64_epi64(c1, 0xD8);
        std::uint8_t* out = dst + (4 * hg) * dst_stride;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(z0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + dst_stride), _mm256_extracti128_si256(z0, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * dst_stride), _mm256_castsi256_si128(z1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * dst_stride), _mm256_extracti128_si256(z1, 1));
    }
}

// The in-lane butterfly for traceback bytes held as 16-bit words, one vector
// per step. Each 128-bit lane holds 8 rows; steps t and t + B/2 are packed
// into one register (16 bytes per lane: 8 rows of step t, then of t + B/2),
// after which every round of unpacks halves the rows a 16-byte unit holds and
// doubles its steps:
//   round 1 (bytes)  pairs registers differing in step bit 0,
//   round 2 (words)  in step bit 1,
//   round 3 (dwords) in step bit 2,
//   round 4 (qwords) in step bit 3 (B = 32), or in the packed step bit (B = 16).
// Each unit then holds B or 16 consecutive steps of one row.
template <class V, class Unpack>
TESSALY_ALWAYS_INLINE void butterfly(V* r, int count, int bit, Unpack unpack) {
    for (int x = 0; x < count; ++x)
        if ((x & bit) == 0) unpack(r[x], r[x | bit]);
}
#endif  // __x86_64__

}  // namespace
}  // namespace tessaly::simd
