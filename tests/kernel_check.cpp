// Runs every fill kernel this processor supports against the scalar 64-bit
// fill and requires identical results: every byte of the traceback table (and
// none outside it), the maximum and its cells in order, the last column and
// the last row. Then the best alignments of every kernel, through score
// passes that keep checkpoint rows and walks that fill blocks of rows again
// (several block shapes, the workers' first-end-cell walk included), against
// the scalar fill with its whole table: the same scores, end cells, walks and
// failures.
//
// Inputs: a few thousand seeded random cases per flavour over mixed IUPAC
// sets and small scores (positive gap extension and mismatch, zero gap
// opening included), lengths 0 to 300 and a few large ones; cases scaled so
// that their values sit just inside or just outside the exact range of 16-bit
// and 32-bit lanes, and (local-global and semi-global) so that the rows of a
// stripe sit at the bounds of the relative lanes their score passes use,
// with the offsets those lanes take (at the bounds of 64, 32 and 16 lanes of
// 8 bits and 32 and 16 lanes of 16 bits, as the kernels' rungs hold them); and
// scores near the limits of 64-bit integers, where the
// sums wrap. The program prints the lane widths each kernel used, then
// "N passed, M failed", and exits non-zero on any difference.
//
// Timing modes instead of the checks (thread CPU time, random DNA unless
// said otherwise):
//   --time [n m]    the fill alone with every kernel and flavour, with the
//                   whole table, as a score pass, and in walk-sized blocks
//                   (default 10,000 x 10,000; best of five);
//   --calls [n m]   whole best-alignment calls with each vector kernel, on
//                   random and related DNA (default 10,000 x 10,000);
//   --reads [n m]   best local alignments of an m-letter read against n
//                   letters, random and related (default 1,000 x 150);
//   --thresholds    one pass with the whole table against a score pass and
//                   block walks, around the size where the aligners switch.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "char_compare.h"
#include "gotoh_local.h"
#include "gotoh_local_kernels.h"
#include "gotoh_local_pass.h"
#include "gotoh_local_rows.h"
#include "gotoh_local_walks.h"

using namespace tessaly;

namespace {

struct Case {
    std::vector<std::uint8_t> a;  // seq1 sets (rows)
    std::vector<std::uint8_t> b;  // seq2 sets (columns)
    ScoringParams sc;
    Flavour flavour = Flavour::Local;
    const char* kind = "";
    std::size_t keep_interval = 0;  // rows between a score pass's kept rows (0: drawn)
};

const char* flavour_name(Flavour f) {
    switch (f) {
        case Flavour::Local: return "local";
        case Flavour::LocalGlobal: return "local-global";
        case Flavour::SemiGlobal: return "semi-global";
    }
    return "?";
}

std::string describe(const Case& c) {
    char text[256];
    std::snprintf(text, sizeof text, "%s %s n=%zu m=%zu scores=(%" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRId64 ")",
                  flavour_name(c.flavour), c.kind, c.a.size(), c.b.size(), c.sc.chr_match, c.sc.chr_mismatch,
                  c.sc.gap_open, c.sc.gap_extend);
    return text;
}

// ---------------------------------------------------------------------------
// Inputs

using Rng = std::mt19937_64;

std::int64_t uniform(Rng& rng, std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}

std::size_t random_length(Rng& rng) {
    static const std::size_t near_lanes[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 96, 97};
    const std::int64_t roll = uniform(rng, 0, 99);
    if (roll < 5) return 0;
    if (roll < 30) return near_lanes[uniform(rng, 0, std::size(near_lanes) - 1)];
    if (roll < 70) return static_cast<std::size_t>(uniform(rng, 1, 40));
    return static_cast<std::size_t>(uniform(rng, 41, 300));
}

// Letters from one of a few alphabets: plain DNA, every IUPAC set (the
// gap-like set 0 included), two bases only (many ties), or one base.
void random_letters(Rng& rng, Case& c, std::size_t n, std::size_t m) {
    static const std::uint8_t dna[] = {1, 2, 4, 8};
    const std::int64_t alphabet = uniform(rng, 0, 9);
    const std::uint8_t single = static_cast<std::uint8_t>(uniform(rng, 0, 15));
    auto letter = [&]() -> std::uint8_t {
        if (alphabet < 4) return dna[uniform(rng, 0, 3)];
        if (alphabet < 8) return static_cast<std::uint8_t>(uniform(rng, 0, 15));
        if (alphabet < 9) return dna[uniform(rng, 0, 1)];
        return single;
    };
    c.a.resize(n);
    c.b.resize(m);
    for (auto& x : c.a) x = letter();
    for (auto& x : c.b) x = letter();
}

// The fill sets of a case's letters, with the padding the kernels read.
std::vector<std::uint8_t> sets_of(const std::vector<std::uint8_t>& codes) {
    std::vector<std::uint8_t> sets(codes.size() + kSetPad, 0);
    for (std::size_t k = 0; k < codes.size(); ++k) sets[k] = fill_set(codes[k]);
    return sets;
}

// The letters of a case's sets, in either case.
std::string text_of(const std::vector<std::uint8_t>& codes, Rng& rng) {
    static const char upper[] = "-AGRCMSVTWKDYHBN";
    std::string text(codes.size(), ' ');
    for (std::size_t k = 0; k < codes.size(); ++k) {
        const char c = upper[codes[k]];
        text[k] = c != '-' && uniform(rng, 0, 3) == 0 ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return text;
}

ScoringParams small_scores(Rng& rng) {
    ScoringParams sc;
    sc.chr_match = uniform(rng, -2, 6);
    sc.chr_mismatch = uniform(rng, -6, 2);
    sc.gap_open = uniform(rng, 0, 3) == 0 ? 0 : uniform(rng, -8, 2);
    sc.gap_extend = uniform(rng, 0, 5) == 0 ? uniform(rng, 0, 2) : uniform(rng, -4, 0);
    return sc;
}

Case random_case(Rng& rng, Flavour flavour) {
    Case c;
    c.flavour = flavour;
    c.kind = "random";
    random_letters(rng, c, random_length(rng), random_length(rng));
    c.sc = small_scores(rng);
    return c;
}

// The smallest and largest value of Score, Vertical and Horizontal over the
// whole matrix, or over the interior cells only (the border values are
// checked before a vector fill starts; interior ones only while it runs).
std::pair<std::int64_t, std::int64_t> value_extremes(const Case& c, bool interior_only) {
    const FillTraits traits = fill_traits(c.flavour);
    const std::vector<std::uint8_t> a = sets_of(c.a), b = sets_of(c.b);
    ScalarRows rows(a.data(), c.a.size(), b.data(), c.b.size(), c.sc, traits);
    std::int64_t lo = INT64_MAX, hi = INT64_MIN;
    auto take = [&]() {
        if (interior_only && rows.row() == 0) return;
        for (const auto* row : {&rows.score(), &rows.vertical(), &rows.horizontal()})
            for (std::size_t j = interior_only ? 1 : 0; j < row->size(); ++j) {
                lo = std::min(lo, (*row)[j]);
                hi = std::max(hi, (*row)[j]);
            }
    };
    rows.first_row(nullptr);
    take();
    while (rows.row() < c.a.size()) {
        rows.next_row(nullptr, [](std::size_t, std::int64_t) {});
        take();
    }
    return {lo, hi};
}

// The case with its four scores multiplied by k (every value of the fill
// scales with them).
Case scaled_by(Case c, std::int64_t k) {
    c.sc.chr_match *= k;
    c.sc.chr_mismatch *= k;
    c.sc.gap_open *= k;
    c.sc.gap_extend *= k;
    return c;
}

// A random case with its scores multiplied by a factor that puts its most
// extreme value just inside, at or just outside `limit` in magnitude (every
// value of the fill scales with the scores). The extreme is taken over the
// whole matrix or over the interior only, on the low or the high side,
// whichever side is the larger in magnitude.
Case scaled_case(Rng& rng, Flavour flavour, std::int64_t limit) {
    for (;;) {
        Case c = random_case(rng, flavour);
        c.kind = "scaled";
        if (c.a.empty() || c.b.empty()) continue;
        const bool low_side = uniform(rng, 0, 1) == 0;
        const auto [lo, hi] = value_extremes(c, uniform(rng, 0, 2) != 0);
        const std::int64_t extreme = low_side ? -lo : hi;
        if (extreme <= 0 || extreme < (low_side ? hi : -lo)) continue;
        const std::int64_t k = limit / extreme + uniform(rng, -1, 1);
        if (k < 1) continue;
        return scaled_by(std::move(c), k);
    }
}

// A random case of an unfloored flavour with gap scores not above 0, scaled
// so that its rows, taken relative to the row above their stripe of `lanes`
// rows, sit just inside, at or just outside the bounds relative lanes keep:
// on the high side the largest relative Score, on the low side the smallest
// less open + extend.
Case relative_case(Rng& rng, Flavour flavour, std::size_t lanes, std::int64_t limit) {
    for (;;) {
        Case c = random_case(rng, flavour);
        c.kind = "relative lanes at a limit";
        if (c.a.size() < 2 || c.b.empty() || c.sc.gap_open > 0 || c.sc.gap_extend > 0) continue;
        const FillTraits traits = fill_traits(flavour);
        const std::vector<std::uint8_t> a = sets_of(c.a), b = sets_of(c.b);
        ScalarRows rows(a.data(), c.a.size(), b.data(), c.b.size(), c.sc, traits);
        rows.first_row(nullptr);
        const std::size_t top = traits.vertical_border_reachable ? 0 : 1;
        if (top == 1) rows.next_row(nullptr, [](std::size_t, std::int64_t) {});
        std::vector<std::int64_t> above = rows.score();
        std::int64_t high_side = 0, low_side = 0;
        while (rows.row() < c.a.size()) {
            rows.next_row(nullptr, [](std::size_t, std::int64_t) {});
            for (std::size_t j = 0; j < above.size(); ++j) {
                const std::int64_t rel = rows.score()[j] - above[j];
                high_side = std::max(high_side, rel);
                low_side = std::max(low_side, -rel - (c.sc.gap_open + c.sc.gap_extend));
            }
            if ((rows.row() - top) % lanes == 0) above = rows.score();
        }
        const std::int64_t side = uniform(rng, 0, 1) == 0 ? high_side : low_side;
        if (side <= 0) continue;
        const std::int64_t k = limit / side + uniform(rng, -1, 1);
        if (k < 1) continue;
        return scaled_by(std::move(c), k);
    }
}

// The offset cases by how far they pass the bounds: below -1, -1, 0, 1,
// above 1; and their stripes whose lanes take offsets.
std::size_t offset_cases[5] = {};
std::size_t offset_stripes = 0;

// How far the score pass of a case in relative lanes of `lanes` lanes of
// `bits` bits comes to leaving them: the most any stripe's values pass the
// bounds those lanes keep (0: one sits at a bound; negative: all inside),
// with the lanes' offsets chosen as the kernels choose them, each stripe
// after the one before it held.
std::int64_t relative_excess(const Case& c, std::size_t lanes, unsigned bits, std::size_t* offset_stripes = nullptr) {
    const FillTraits traits = fill_traits(c.flavour);
    const std::vector<std::uint8_t> a = sets_of(c.a), b = sets_of(c.b);
    const std::size_t m = c.b.size();
    const std::int64_t high = bits == 8 ? 127 : 32767, low = -high - 1;
    const ScoringParams& sc = c.sc;
    const std::int64_t oe = sc.gap_open + sc.gap_extend;
    const std::int64_t column_border = sc.gap_extend * static_cast<std::int64_t>(m) + sc.gap_open;
    const bool border_dead = column_border + sc.gap_extend < oe;
    const std::int64_t largest = std::max(sc.chr_match, -sc.chr_mismatch);
    auto fits = [&](std::int64_t x) { return low < x && x < high; };
    ScalarRows rows(a.data(), c.a.size(), b.data(), m, sc, traits);
    rows.first_row(nullptr);
    if (!traits.vertical_border_reachable) rows.next_row(nullptr, [](std::size_t, std::int64_t) {});
    std::int64_t slope = 0, worst = INT64_MIN;
    std::vector<std::int64_t> rates(m + 1, 0);
    while (rows.row() < c.a.size()) {
        const std::vector<std::int64_t> above = rows.score(), above_v = rows.vertical();
        // The lanes' base: the row above, each column shifted to the middle
        // of the moves its column W to the left made in the stripe above,
        // less the last lane's offset.
        const std::int64_t last_offset = (static_cast<std::int64_t>(lanes) * slope + 128) >> 8;
        const std::int64_t most = (high + 1) * 3 / 8;
        std::vector<std::int64_t> base(m + 1), shift(m + 1, 0);
        for (std::size_t j = 0; j <= m; ++j) {
            const std::int64_t rate = j > lanes ? rates[j - lanes] : 0;
            const std::int64_t e = ((rate * static_cast<std::int64_t>(lanes)) >> 8) - last_offset;
            if (j > 0) shift[j] = std::clamp(e >> 1, -most, most);
            base[j] = above[j] + shift[j];
        }
        std::int64_t excess = INT64_MIN, dmax = 0;
        for (std::size_t j = 1; j <= m; ++j) dmax = std::max(dmax, std::abs(base[j - 1] - base[j]));
        for (std::size_t j = 0; j <= m; ++j) {
            const std::int64_t v = above_v[j] - base[j];
            if (above_v[j] + sc.gap_extend >= above[j] + oe) excess = std::max({excess, v - (high - 1), low + 1 - v});
        }
        // The offsets the kernels take: about k + 1 times the slope, or none.
        std::vector<std::int64_t> offset(lanes);
        std::int64_t lo = 0;
        auto try_offsets = [&](std::int64_t s) {
            std::int64_t before = 0, cmax = 0;
            for (std::size_t k = 0; k < lanes; ++k) {
                offset[k] = (static_cast<std::int64_t>(k + 1) * s + 128) >> 8;
                cmax = std::max(cmax, std::abs(before - offset[k]));
                before = offset[k];
            }
            lo = low - oe + dmax + cmax + 1;
            if (dmax + largest + cmax >= high || lo > 0) return false;
            before = 0;
            for (std::size_t k = 0; k < lanes; ++k) {
                const std::int64_t o = offset[k], step = before - o;
                before = o;
                if (!(fits(oe + step) && fits(sc.gap_extend + step) && fits(sc.chr_match + step) &&
                      fits(sc.chr_mismatch + step) && -o >= lo && -o <= high - 1 &&
                      (border_dead || fits(column_border - o))))
                    return false;
            }
            return true;
        };
        if (try_offsets(slope)) {
            if (offset_stripes != nullptr && offset[lanes - 1] != 0) ++*offset_stripes;
        } else if (!try_offsets(0)) {
            excess = std::max(excess, std::int64_t{1});
        }
        for (std::size_t j = 0; j <= m; ++j) excess = std::max({excess, -shift[j] - (high - 1), lo + shift[j]});
        std::size_t k = 0;
        for (; k < lanes && rows.row() < c.a.size(); ++k) {
            rows.next_row(nullptr, [](std::size_t, std::int64_t) {});
            for (std::size_t j = 1; j <= m; ++j) {
                const std::int64_t rel = rows.score()[j] - base[j] - offset[k];
                excess = std::max({excess, rel - (high - 1), lo - rel});
            }
        }
        worst = std::max(worst, excess);
        if (k == lanes) {
            // How far each column moved, held as the kernels hold it, and
            // the middle of those moves.
            constexpr std::int64_t kMove = 1 << 16;
            std::int64_t move_min = kMove, move_max = -kMove;
            for (std::size_t j = 0; j <= m; ++j) {
                const std::int64_t move = std::clamp(rows.score()[j] - above[j], -kMove, kMove);
                rates[j] = move * static_cast<std::int64_t>(256 / lanes);
                move_min = std::min(move_min, move);
                move_max = std::max(move_max, move);
            }
            slope = (move_min + move_max) * 128 / static_cast<std::int64_t>(lanes);
        }
    }
    return worst;
}

// A random case of an unfloored flavour with gap scores not above 0 whose
// scores are scaled so that its score pass in relative lanes of `lanes`
// lanes of `bits` bits, offsets included, sits just inside, at or just
// outside the bounds of those lanes (as near as a scale gets).
Case offset_case(Rng& rng, Flavour flavour, std::size_t lanes, unsigned bits) {
    for (;;) {
        Case c = random_case(rng, flavour);
        c.kind = "relative lanes with offsets at a limit";
        if (c.a.size() < lanes || c.b.empty() || c.sc.gap_open > 0 || c.sc.gap_extend > 0) continue;
        auto scaled = [&](std::int64_t k) { return scaled_by(c, k); };
        // The values, and so the excess, grow about in proportion to the scale.
        const std::int64_t bound = bits == 8 ? 126 : 32766;
        // A case whose values do not grow with the scale (all scores 0 on
        // its path) would scale without end: past 2^31 no lane's bound is
        // any nearer, and scores and values stay far inside 64 bits.
        constexpr std::int64_t kMostScale = std::int64_t{1} << 31;
        auto next_scale = [&](std::int64_t k, std::int64_t e) {
            const std::int64_t next = std::min(kMostScale, k * bound / std::max<std::int64_t>(1, e + bound));
            return std::max<std::int64_t>(1, next != k ? next : e > 0 ? k - 1 : k + 1);
        };
        std::int64_t k = next_scale(1, relative_excess(c, lanes, bits));
        std::int64_t best_k = k, best = INT64_MAX;
        for (int tries = 0; tries < 12; ++tries) {
            const std::int64_t e = relative_excess(scaled(k), lanes, bits);
            if (std::abs(e) < best) {
                best = std::abs(e);
                best_k = k;
            }
            if (std::abs(e) <= 1) break;
            k = next_scale(k, e);
        }
        if (best > 8 * best_k) continue;
        const Case out = scaled(std::max<std::int64_t>(1, best_k + uniform(rng, -1, 1)));
        const std::int64_t e = relative_excess(out, lanes, bits, &offset_stripes);
        ++offset_cases[e < -1 ? 0 : e > 1 ? 4 : e + 2];
        return out;
    }
}

// Scores near the limits of 64-bit integers and of the lanes, mixed with
// small ones: sums that wrap must wrap exactly as in the scalar fill.
Case huge_case(Rng& rng, Flavour flavour) {
    static const std::int64_t special[] = {
        INT64_MAX, INT64_MIN, INT64_MAX - 3, INT64_MIN + 5, std::int64_t{1} << 62, -(std::int64_t{1} << 62),
        std::int64_t{1} << 31, -(std::int64_t{1} << 31), (std::int64_t{1} << 30) - 1, -(std::int64_t{1} << 30) + 1,
        32767, -32768, 32766, -32767, 0, 1, -1};
    Case c = random_case(rng, flavour);
    c.kind = "huge";
    std::int64_t* fields[] = {&c.sc.chr_match, &c.sc.chr_mismatch, &c.sc.gap_open, &c.sc.gap_extend};
    for (std::int64_t* f : fields)
        if (uniform(rng, 0, 1) == 0) *f = special[uniform(rng, 0, std::size(special) - 1)];
    return c;
}

// A mutated copy of a random stretch: long runs of matches and real gaps.
Case related_case(Rng& rng, Flavour flavour, std::size_t n, std::size_t m) {
    static const std::uint8_t dna[] = {1, 2, 4, 8};
    Case c;
    c.flavour = flavour;
    c.kind = "related";
    c.a.resize(n);
    for (auto& x : c.a) x = dna[uniform(rng, 0, 3)];
    const std::size_t start = n > m ? static_cast<std::size_t>(uniform(rng, 0, n - m)) : 0;
    for (std::size_t i = start; c.b.size() < m; ++i) {
        const std::int64_t roll = uniform(rng, 0, 99);
        const std::uint8_t base = i < n ? c.a[i] : dna[uniform(rng, 0, 3)];
        if (roll < 2) continue;  // deletion
        if (roll < 4) c.b.push_back(dna[uniform(rng, 0, 3)]);  // insertion
        c.b.push_back(roll < 12 ? dna[uniform(rng, 0, 3)] : base);
    }
    c.b.resize(m);
    c.sc = {2, -3, -5, -2};
    return c;
}

// A short random unit repeated along both sequences, more often along the
// first: many end cells with the same score, and many ties in the walks.
Case repeats_case(Rng& rng, Flavour flavour) {
    static const std::uint8_t dna[] = {1, 2, 4, 8};
    Case c;
    c.flavour = flavour;
    c.kind = "repeats";
    std::vector<std::uint8_t> unit(static_cast<std::size_t>(uniform(rng, 2, 6)));
    for (auto& x : unit) x = dna[uniform(rng, 0, 3)];
    for (std::size_t k = 0; k < 240; ++k) c.a.push_back(unit[k % unit.size()]);
    for (std::size_t k = 0; k < 5 * unit.size(); ++k) c.b.push_back(unit[k % unit.size()]);
    c.sc = {2, -3, -5, -2};
    return c;
}

// Two equal random sequences of length `length` with match score `match`:
// no alignment has more than `length` matches, so the best score is
// length * match, on the main diagonal in the last stripe. With that at a
// lane limit (and small gap costs, so that the borders fit), the fill leaves
// the narrow lanes only there, with end cells met in the stripes above.
Case exact_limit_case(Rng& rng, Flavour flavour, std::size_t length, std::int64_t match) {
    static const std::uint8_t dna[] = {1, 2, 4, 8};
    Case c;
    c.flavour = flavour;
    c.kind = "diagonal at a lane limit";
    c.a.resize(length);
    for (auto& x : c.a) x = dna[uniform(rng, 0, 3)];
    c.b = c.a;
    c.sc = {match, -match, -1, -1};
    return c;
}

// ---------------------------------------------------------------------------
// Comparison

struct Reference {
    FillSummary summary;
    std::vector<std::uint8_t> trace;
};

Reference reference_fill(const Case& c) {
    Reference ref;
    ref.trace.assign((c.a.size() + 1) * (c.b.size() + 1), 0);
    ref.summary = fill_scalar(sets_of(c.a).data(), c.a.size(), sets_of(c.b).data(), c.b.size(), c.sc,
                              fill_traits(c.flavour), ref.trace.data());
    return ref;
}

template <class T>
std::string first_difference(const char* what, const std::vector<T>& want, const std::vector<T>& got) {
    if (want.size() != got.size())
        return std::string(what) + ": " + std::to_string(got.size()) + " entries, want " + std::to_string(want.size());
    for (std::size_t k = 0; k < want.size(); ++k)
        if (!(want[k] == got[k])) return std::string(what) + ": entry " + std::to_string(k) + " differs";
    return {};
}

// Fills with `kernel` into a table surrounded by guard bytes, all set to a
// random poison byte first, and returns what differs from the reference.
std::string check_kernel(Kernel kernel, const Case& c, const Reference& ref, Rng& rng, unsigned& lane_bits) {
    constexpr std::size_t kGuard = 64;
    const std::size_t n = c.a.size(), m = c.b.size(), cells = (n + 1) * (m + 1);
    const std::uint8_t poison = static_cast<std::uint8_t>(uniform(rng, 0, 255));
    std::vector<std::uint8_t> buf(cells + 2 * kGuard, poison);
    const KernelRun run = fill_with(kernel, sets_of(c.a).data(), n, sets_of(c.b).data(), m, c.sc, fill_traits(c.flavour),
                                    buf.data() + kGuard);
    lane_bits = run.lane_bits;

    for (std::size_t k = 0; k < kGuard; ++k)
        if (buf[k] != poison || buf[kGuard + cells + k] != poison) return "wrote outside the table";
    for (std::size_t k = 0; k < cells; ++k)
        if (buf[kGuard + k] != ref.trace[k]) {
            char text[96];
            std::snprintf(text, sizeof text, "table byte at (%zu, %zu): 0x%02x, want 0x%02x", k / (m + 1), k % (m + 1),
                          buf[kGuard + k], ref.trace[k]);
            return text;
        }
    if (run.summary.max_score != ref.summary.max_score)
        return "max_score " + std::to_string(run.summary.max_score) + ", want " + std::to_string(ref.summary.max_score);
    for (auto diff : {first_difference("max_cells", ref.summary.max_cells, run.summary.max_cells),
                      first_difference("last_col", ref.summary.last_col, run.summary.last_col),
                      first_difference("last_row", ref.summary.last_row, run.summary.last_row)})
        if (!diff.empty()) return diff;
    return {};
}

// Copies of the second sequence planted in a long first one, each a
// high-scoring stretch with unrelated rows between them: a local score pass
// leaves the 8-bit lanes on each stretch and comes back to them below it.
// The copies are exact (equal maxima: end cells on both sides of a return to
// 8-bit lanes) or mutated, so that the maximum rises or falls from one to
// the next.
Case stretches_case(Rng& rng, Flavour flavour, std::size_t n, std::size_t m, std::size_t copies, bool mutated) {
    static const std::uint8_t dna[] = {1, 2, 4, 8};
    Case c;
    c.flavour = flavour;
    c.kind = mutated ? "mutated stretches" : "equal stretches";
    c.a.resize(n);
    for (auto& x : c.a) x = dna[uniform(rng, 0, 3)];
    c.b.resize(m);
    for (auto& x : c.b) x = dna[uniform(rng, 0, 3)];
    for (std::size_t k = 0; k < copies; ++k) {
        const std::size_t at = (k + 1) * n / (copies + 1) - m / 2;
        for (std::size_t x = 0; x < m; ++x)
            c.a[at + x] = mutated && uniform(rng, 0, 19) == 0 ? dna[uniform(rng, 0, 3)] : c.b[x];
    }
    c.sc = {2, -3, -5, -2};
    return c;
}

// A score pass (no traceback bytes, checkpoint rows kept) gives
// the reference's end cells and, at every kept row, the reference's Score
// values. It starts in 8-bit lanes; `widest` is the widest lanes it needed
// and `handed_over` says whether rows kept in 8-bit lanes came before rows
// kept in wider ones, `narrowed` whether rows kept in wider lanes came before
// rows kept in 8-bit ones again.
std::string check_score_pass(Kernel kernel, const Case& c, const Reference& ref, Rng& rng, unsigned& widest,
                             bool& handed_over, bool& narrowed) {
    const std::size_t n = c.a.size(), m = c.b.size();
    const std::vector<std::uint8_t> a = sets_of(c.a), b = sets_of(c.b);
    const FillTraits traits = fill_traits(c.flavour);
    FillSummary sum;
    // Rows kept a few rows apart, or as far apart as the tallest stripes
    // (kernels keep stripes no taller than that where they can), unless the
    // case says.
    const auto drawn =
        static_cast<std::size_t>(uniform(rng, 0, 3) == 0 ? uniform(rng, 128, 200) : uniform(rng, 1, 40));
    CheckpointRows keep(c.keep_interval != 0 ? c.keep_interval : drawn);
    FillRange range;
    range.last_row = n;
    range.cols = m;
    range.ends = &sum;
    range.keep = &keep;
    widest = fill_rows(kernel, FillPlan{a.data(), n, b.data(), m, c.sc, traits}, range);
    if (sum.max_score != ref.summary.max_score)
        return "score pass: max_score " + std::to_string(sum.max_score) + ", want " +
               std::to_string(ref.summary.max_score);
    for (auto diff : {first_difference("score pass: max_cells", ref.summary.max_cells, sum.max_cells),
                      first_difference("score pass: last_col", ref.summary.last_col, sum.last_col),
                      first_difference("score pass: last_row", ref.summary.last_row, sum.last_row)})
        if (!diff.empty()) return diff;
    handed_over = narrowed = false;
    bool wider = false;
    ScalarRows rows(a.data(), n, b.data(), m, c.sc, traits);
    rows.first_row(nullptr);
    for (std::size_t k = 0; k < keep.size(); ++k) {
        while (rows.row() < keep.row(k)) rows.next_row(nullptr, [](std::size_t, std::int64_t) {});
        if (keep.restore(k, m).score != rows.score())
            return "score pass: checkpoint row " + std::to_string(keep.row(k)) + " differs";
        handed_over = handed_over || (keep.lane_bits_of(k) > 8 && keep.lane_bits_of(0) == 8);
        narrowed = narrowed || (wider && keep.lane_bits_of(k) == 8);
        wider = wider || keep.lane_bits_of(k) > 8;
    }
    return {};
}

// A score pass that keeps columns (64 to 160 apart, around the 128 lanes of
// the widest score passes) gives the reference's Score and Horizontal
// values in them; rows filled again below a checkpoint row, starting right
// of a kept column, give the reference's traceback bytes there. `refilled`
// says whether a refill started right of a kept column.
std::string check_kept_columns(Kernel kernel, const Case& c, const Reference& ref, Rng& rng, bool& refilled) {
    refilled = false;
    const std::size_t n = c.a.size(), m = c.b.size();
    const std::size_t spacing = static_cast<std::size_t>(uniform(rng, 64, 160));
    if (n == 0 || m <= spacing) return {};
    const std::vector<std::uint8_t> a = sets_of(c.a), b = sets_of(c.b);
    const FillTraits traits = fill_traits(c.flavour);
    const FillPlan plan{a.data(), n, b.data(), m, c.sc, traits};
    CheckpointRows keep(static_cast<std::size_t>(uniform(rng, 1, 40)));
    CheckpointColumns columns(n, m, spacing);
    FillRange pass;
    pass.last_row = n;
    pass.cols = m;
    pass.keep = &keep;
    pass.columns = &columns;
    fill_rows(kernel, plan, pass);

    ScalarRows rows(a.data(), n, b.data(), m, c.sc, traits);
    rows.first_row(nullptr);
    while (rows.row() < n) {
        rows.next_row(nullptr, [](std::size_t, std::int64_t) {});
        const std::size_t i = rows.row();
        for (std::size_t k = 0; k < columns.count(); ++k) {
            const LeftColumn col = columns.left_of(columns.column(k) + 1);
            if (col.col == 0) continue;  // values beyond 32 bits
            if (col.score[i] != rows.score()[col.col] || col.horizontal[i] != rows.horizontal()[col.col])
                return "kept column " + std::to_string(col.col) + ", row " + std::to_string(i) + " differs";
        }
    }

    // Below a random checkpoint row (or from row 0), right of a random kept
    // column, with the bytes from a random column on.
    const std::size_t k = static_cast<std::size_t>(uniform(rng, 0, static_cast<std::int64_t>(keep.size())));
    const std::size_t from_row = k == 0 ? 0 : keep.row(k - 1);
    if (from_row >= n) return {};
    const LeftColumn left = columns.left_of(static_cast<std::size_t>(uniform(rng, 1, static_cast<std::int64_t>(m))));
    const std::size_t cols = static_cast<std::size_t>(uniform(rng, static_cast<std::int64_t>(left.col) + 1,
                                                              static_cast<std::int64_t>(m)));
    const std::size_t traced = static_cast<std::size_t>(uniform(rng, static_cast<std::int64_t>(left.col) + 1,
                                                                static_cast<std::int64_t>(cols)));
    std::optional<RowState> above;
    if (k > 0) above = keep.restore(k - 1, left.col, cols);
    // Rows of the whole width, or (as a walk's blocks hold them) of the
    // filled columns alone, each followed by guard bytes that no write may
    // reach, with more before the first row. (The choice takes nothing from
    // `rng`, whose later draws make the cases that cover every hand-over.)
    const bool compact = (from_row + traced) % 2 == 1;
    const std::size_t origin = compact ? left.col : 0;
    const std::size_t guard = compact ? 64 : 0;
    const std::size_t stride = (compact ? cols - left.col + 1 : m + 1) + guard;
    constexpr std::uint8_t kGuardByte = 0xA5;
    std::vector<std::uint8_t> trace(guard + (n - from_row + 1) * stride, kGuardByte);
    auto byte_at = [&](std::size_t i, std::size_t j) { return trace[guard + (i - from_row) * stride + (j - origin)]; };
    FillRange range;
    range.from = above ? &*above : nullptr;
    range.last_row = n;
    range.cols = cols;
    range.left = left;
    range.lane_bits = k == 0 ? keep.lane_bits_at_top() : keep.lane_bits_after(k - 1);
    range.trace = trace.data() + guard;
    range.trace_first_row = from_row;
    range.trace_first_col = origin;
    range.trace_stride = stride;
    range.trace_from_col = traced;
    fill_rows(kernel, plan, range);
    refilled = left.col != 0;
    const std::string where = "rows from " + std::to_string(from_row) + " right of column " + std::to_string(left.col);
    for (std::size_t i = from_row + 1; i <= n; ++i)
        for (std::size_t j = traced; j <= cols; ++j)
            if (byte_at(i, j) != ref.trace[i * (m + 1) + j])
                return where + ": byte at (" + std::to_string(i) + ", " + std::to_string(j) + ") differs";
    for (std::size_t b = 0; b < guard; ++b)
        if (trace[b] != kGuardByte) return where + ": a byte was written before the first row";
    if (compact)
        for (std::size_t i = from_row; i <= n; ++i)
            for (std::size_t b = stride - guard; b < stride; ++b)
                if (trace[guard + (i - from_row) * stride + b] != kGuardByte)
                    return where + ": a byte was written past column " + std::to_string(cols) + " of row " +
                           std::to_string(i);
    return {};
}

struct Totals {
    std::size_t passed = 0, failed = 0;
    std::map<std::tuple<Kernel, Flavour, unsigned>, std::size_t> widths;
    std::map<std::tuple<Kernel, Flavour, unsigned>, std::size_t> pass_widths;  // score passes
    std::map<Kernel, std::size_t> column_refills;  // fills right of a kept column
    std::map<std::pair<Kernel, Flavour>, std::size_t> handovers;  // 8-bit rows, then wider ones
    std::map<Kernel, std::size_t> narrowings;  // local: wider rows, then 8-bit ones again
};

void check_case(const Case& c, const std::vector<Kernel>& kernels, Rng& rng, Totals& totals) {
    const Reference ref = reference_fill(c);
    for (Kernel kernel : kernels) {
        unsigned lane_bits = 0;
        const std::string diff = check_kernel(kernel, c, ref, rng, lane_bits);
        ++totals.widths[{kernel, c.flavour, lane_bits}];
        if (diff.empty()) {
            ++totals.passed;
            continue;
        }
        if (++totals.failed <= 20)
            std::printf("FAIL %s: %s: %s\n", kernel_name(kernel), describe(c).c_str(), diff.c_str());
    }
    for (Kernel kernel : kernels) {
        unsigned widest = 0;
        bool handed_over = false, narrowed = false;
        const std::string diff = check_score_pass(kernel, c, ref, rng, widest, handed_over, narrowed);
        ++totals.pass_widths[{kernel, c.flavour, widest}];
        totals.handovers[{kernel, c.flavour}] += handed_over;
        totals.narrowings[kernel] += narrowed;
        if (diff.empty()) {
            ++totals.passed;
            continue;
        }
        if (++totals.failed <= 20)
            std::printf("FAIL %s: %s: %s\n", kernel_name(kernel), describe(c).c_str(), diff.c_str());
    }
    std::vector<Kernel> all{Kernel::Scalar};
    all.insert(all.end(), kernels.begin(), kernels.end());
    for (Kernel kernel : all) {
        bool refilled = false;
        const std::string diff = check_kept_columns(kernel, c, ref, rng, refilled);
        totals.column_refills[kernel] += refilled;
        if (diff.empty()) {
            ++totals.passed;
            continue;
        }
        if (++totals.failed <= 20)
            std::printf("FAIL kept columns %s: %s: %s\n", kernel_name(kernel), describe(c).c_str(), diff.c_str());
    }
    if (c.flavour != Flavour::Local) return;

    // Asked for the first end cell only, every kernel keeps exactly the first
    // of the full list.
    FillTraits first_only = fill_traits(c.flavour);
    first_only.first_end_cell_only = true;
    std::vector<Cell> want;
    if (!ref.summary.max_cells.empty()) want.push_back(ref.summary.max_cells.front());
    std::vector<std::uint8_t> trace(ref.trace.size());
    for (Kernel kernel : kernels) {
        const KernelRun run = fill_with(kernel, sets_of(c.a).data(), c.a.size(), sets_of(c.b).data(), c.b.size(), c.sc,
                                        first_only, trace.data());
        std::string diff = first_difference("first end cell", want, run.summary.max_cells);
        if (diff.empty() && run.summary.max_score != ref.summary.max_score) diff = "max_score with the first end cell only";
        if (diff.empty() && trace != ref.trace) diff = "table with the first end cell only";
        if (diff.empty()) {
            ++totals.passed;
            continue;
        }
        if (++totals.failed <= 20)
            std::printf("FAIL %s: %s: %s\n", kernel_name(kernel), describe(c).c_str(), diff.c_str());
    }
}

// ---------------------------------------------------------------------------
// Best alignments through score passes and block walks

struct Outcome {
    AlignResult result;
    std::string failure;  // the message of an InternalFailure, if any
};

template <class Call>
Outcome outcome_of(Call&& call) {
    Outcome out;
    try {
        out.result = call();
    } catch (const InternalFailure& e) {
        out.failure = e.message();
    }
    return out;
}

bool same_alignment(const Alignment& x, const Alignment& y) {
    if (x.cigar != y.cigar || x.align_map.size() != y.align_map.size()) return false;
    for (std::size_t k = 0; k < x.align_map.size(); ++k) {
        const AlignmentColumn& a = x.align_map[k];
        const AlignmentColumn& b = y.align_map[k];
        if (a.row != b.row || a.col != b.col || a.seq1_char != b.seq1_char || a.seq2_char != b.seq2_char ||
            a.relation != b.relation || a.direction != b.direction)
            return false;
    }
    return true;
}

std::string outcome_difference(const Outcome& want, const Outcome& got) {
    if (want.failure != got.failure) return "failure '" + got.failure + "', want '" + want.failure + "'";
    if (!want.failure.empty()) return {};
    if (want.result.max_score != got.result.max_score)
        return "max_score " + std::to_string(got.result.max_score) + ", want " + std::to_string(want.result.max_score);
    if (want.result.alignments.size() != got.result.alignments.size())
        return std::to_string(got.result.alignments.size()) + " alignments, want " +
               std::to_string(want.result.alignments.size());
    for (std::size_t k = 0; k < want.result.alignments.size(); ++k)
        if (!same_alignment(want.result.alignments[k], got.result.alignments[k]))
            return "alignment " + std::to_string(k) + " differs";
    return {};
}

// A few shapes of block walks for a case: small blocks (one row at a time
// for the scalar fill, one stripe at a time for the vector kernels), with
// and without segments that are filled again, and the aligners' own shape.
std::vector<PassShape> walk_shapes(Rng& rng, std::size_t n, std::size_t m) {
    std::vector<PassShape> shapes;
    const std::size_t block = static_cast<std::size_t>(uniform(rng, 1, 40));
    const std::size_t spacing = uniform(rng, 0, 2) == 0 ? 0 : static_cast<std::size_t>(uniform(rng, 64, 160));
    shapes.push_back(block_shape(block, 1, spacing));
    shapes.push_back(block_shape(block, static_cast<std::size_t>(uniform(rng, 2, 8)), spacing));
    const PassShape own = pass_shape(n, m);
    if (!own.whole_table()) shapes.push_back(own);
    return shapes;
}

struct WalkTotals {
    std::map<Kernel, WalkStats> stats;
};

void add_stats(WalkStats& to, const WalkStats& from) {
    to.blocks_filled += from.blocks_filled;
    to.segments_filled += from.segments_filled;
    to.ends_on_first_row += from.ends_on_first_row;
    to.ends_on_last_row += from.ends_on_last_row;
    to.left_parts_filled += from.left_parts_filled;
    to.blocks_from_kept_columns += from.blocks_from_kept_columns;
    to.segments_widened += from.segments_widened;
}

// What the pass and its walks held against what pass_memory says they may
// hold: every part within its bound, and the whole table, or the block of
// the checkpoint rows and columns, exactly its size.
std::string memory_difference(const PassBytes& bound, const PassBytes& held) {
    const std::pair<const char*, std::uint64_t PassBytes::*> parts[] = {
        {"table", &PassBytes::table},
        {"checkpoints", &PassBytes::checkpoints},
        {"columns", &PassBytes::columns},
        {"segment", &PassBytes::segment},
        {"block", &PassBytes::block},
    };
    for (const auto& [name, part] : parts)
        if (held.*part > bound.*part)
            return std::string(name) + " held " + std::to_string(held.*part) + " bytes, more than its bound " +
                   std::to_string(bound.*part);
    if (held.table != 0 && held.table != bound.table)
        return "the table held " + std::to_string(held.table) + " bytes, not " + std::to_string(bound.table);
    if (held.checkpoints != 0 && (held.checkpoints != bound.checkpoints || held.columns != bound.columns))
        return "the checkpoints and columns held " + std::to_string(held.checkpoints) + " and " +
               std::to_string(held.columns) + " bytes, not " + std::to_string(bound.checkpoints) + " and " +
               std::to_string(bound.columns);
    return {};
}

// Every kernel, with every shape, gives the alignments of the scalar fill with
// its whole table: the same scores, end cells, walks, ties and failures. In
// the local flavour the workers' first end cell and its walk are checked too.
void check_walks(const Case& c, const std::vector<Kernel>& kernels, Rng& rng, Totals& totals, WalkTotals& walk_totals) {
    const std::string s1 = text_of(c.a, rng), s2 = text_of(c.b, rng);
    const Outcome want = outcome_of([&] { return align_best_reference(c.flavour, s1, s2, c.sc); });
    std::vector<Kernel> all{Kernel::Scalar};
    all.insert(all.end(), kernels.begin(), kernels.end());
    auto report = [&](Kernel kernel, const PassShape& shape, const std::string& diff) {
        if (diff.empty()) {
            ++totals.passed;
            return;
        }
        if (++totals.failed <= 20)
            std::printf("FAIL walks %s blocks %zu, checkpoints every %zu: %s: %s\n", kernel_name(kernel),
                        shape.block_rows, shape.interval, describe(c).c_str(), diff.c_str());
    };
    for (Kernel kernel : all) {
        std::vector<PassShape> shapes = walk_shapes(rng, c.a.size(), c.b.size());
        if (kernel == all.back()) shapes.push_back(PassShape{});
        for (const PassShape& shape : shapes) {
            WalkStats stats;
            const Outcome got =
                outcome_of([&] { return align_best_with(c.flavour, s1, s2, c.sc, kernel, shape, &stats); });
            add_stats(walk_totals.stats[kernel], stats);
            report(kernel, shape, outcome_difference(want, got));
            report(kernel, shape, memory_difference(pass_memory(c.a.size(), c.b.size(), shape), stats.held));

            if (c.flavour != Flavour::Local) continue;
            // The workers walk from the first end cell only: the reference's
            // first alignment, or its failure when that walk is the one that
            // failed (a later walk's failure leaves the first walk free to end).
            const Outcome first = outcome_of([&] {
                const FirstAlignment f = local_first_with(s1, s2, c.sc, kernel, shape);
                AlignResult r;
                r.max_score = f.max_score;
                if (f.first) r.alignments.push_back(*f.first);
                return r;
            });
            Outcome want_first = want;
            if (want_first.result.alignments.size() > 1) want_first.result.alignments.resize(1);
            if (!want.failure.empty() && first.failure.empty()) continue;
            report(kernel, shape, outcome_difference(want_first, first));
        }
    }
}

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

int time_kernels(std::size_t n, std::size_t m) {
    static const std::uint8_t dna[] = {1, 2, 4, 8};
    Rng rng(1);
    std::vector<std::uint8_t> a(n + kSetPad, 0), b(m), trace((n + 1) * (m + 1), 0);
    for (std::size_t k = 0; k < n; ++k) a[k] = dna[uniform(rng, 0, 3)];
    for (auto& x : b) x = dna[uniform(rng, 0, 3)];
    const ScoringParams sc{2, -3, -5, -2};
    std::printf("fill only, random DNA, %zu x %zu, scores 2, -3, -5, -2 (best of five, thread CPU time)\n", n, m);
    std::printf("%-13s %-9s %-28s %5s %10s %14s\n", "flavour", "kernel", "mode", "lanes", "seconds", "G cells/s");
    for (Flavour f : {Flavour::Local, Flavour::LocalGlobal, Flavour::SemiGlobal})
        for (Kernel kernel : supported_kernels())
            for (int mode = 0; mode < 4; ++mode) {
                static const char* const names[] = {"whole table", "score pass", "score pass with checkpoints",
                                                    "blocks into one buffer"};
                double best = 1e300;
                unsigned bits = 0;
                for (int r = 0; r < (kernel == Kernel::Scalar ? 1 : 5); ++r) {
                    FillSummary sum;
                    FillRange range;
                    range.last_row = n;
                    range.cols = m;
                    range.ends = &sum;
                    range.trace = mode == 0 || mode == 3 ? trace.data() : nullptr;
                    CheckpointRows keep(pass_shape(n, m).interval);
                    if (mode == 2) range.keep = &keep;
                    const FillPlan plan{a.data(), n, b.data(), m, sc, fill_traits(f)};
                    const double t0 = thread_seconds();
                    if (mode < 3) {
                        bits = fill_rows(kernel, plan, range);
                    } else {
                        // The rows of a walk's block (whole stripes, below a
                        // checkpoint row), again and again into one buffer.
                        const std::size_t rows = (pass_shape(n, m).block_rows + 31) / 32 * 32;
                        const RowState from{0, std::vector<std::int64_t>(m + 1), std::vector<std::int64_t>(m + 1)};
                        range.from = &from;
                        range.last_row = rows;
                        range.trace_first_row = 1;
                        range.ends = nullptr;
                        for (std::size_t done = 0; done < n; done += rows) bits = fill_rows(kernel, plan, range);
                    }
                    best = std::min(best, thread_seconds() - t0);
                }
                std::printf("%-13s %-9s %-28s %5u %10.4f %14.2f\n", flavour_name(f), kernel_name(kernel), names[mode],
                            bits, best, static_cast<double>(n) * static_cast<double>(m) / best / 1e9);
            }
    return 0;
}

// Random and related DNA for the timing modes (related: every tenth letter
// of a copy changed at random).
std::pair<std::string, std::string> dna_pair(Rng& rng, const char* kind, std::size_t n, std::size_t m) {
    static const char dna[] = "ACGT";
    std::string a(n, 'A'), b(m, 'A');
    for (char& c : a) c = dna[uniform(rng, 0, 3)];
    for (std::size_t k = 0; k < m; ++k)
        b[k] = kind[1] == 'e' && k < n && uniform(rng, 0, 9) != 0 ? a[k] : dna[uniform(rng, 0, 3)];
    return {a, b};
}

// Whole best-alignment calls (without the Python objects) with each kernel,
// in the shape the aligners choose.
int time_calls(std::size_t n, std::size_t m) {
    const ScoringParams sc{2, -3, -5, -2};
    std::printf("best alignments, %zu x %zu, scores 2, -3, -5, -2 (median of 9, thread CPU time)\n", n, m);
    std::printf("%-13s %-8s %-9s %10s %12s %12s %12s\n", "flavour", "kind", "kernel", "seconds", "G cells/s",
                "pass alone", "G cells/s");
    Rng rng(3);
    for (const char* kind : {"random", "related"}) {
        const auto [a, b] = dna_pair(rng, kind, n, m);
        for (Flavour f : {Flavour::Local, Flavour::LocalGlobal, Flavour::SemiGlobal})
            for (Kernel kernel : supported_kernels()) {
                if (kernel == Kernel::Scalar) continue;
                std::vector<double> runs, passes;
                const Letters la = read_letters(a), lb = read_letters(b);
                for (int r = 0; r < 9; ++r) {
                    double t0 = thread_seconds();
                    align_best_with(f, a, b, sc, kernel, pass_shape(n, m));
                    runs.push_back(thread_seconds() - t0);
                    t0 = thread_seconds();
                    score_pass(la, lb, sc, fill_traits(f), kernel, pass_shape(n, m));
                    passes.push_back(thread_seconds() - t0);
                }
                std::sort(runs.begin(), runs.end());
                std::sort(passes.begin(), passes.end());
                const double cells = static_cast<double>(n) * static_cast<double>(m);
                std::printf("%-13s %-8s %-9s %10.4f %12.2f %12.4f %12.2f\n", flavour_name(f), kind, kernel_name(kernel),
                            runs[4], cells / runs[4] / 1e9, passes[4], cells / passes[4] / 1e9);
            }
    }
    return 0;
}

// A short read against a reference: `kind` "related" copies the read from
// the middle of the reference with 3% substitutions.
std::pair<std::string, std::string> read_pair(Rng& rng, const char* kind, std::size_t n, std::size_t m) {
    static const char dna[] = "ACGT";
    std::string a(n, 'A'), b(m, 'A');
    for (char& c : a) c = dna[uniform(rng, 0, 3)];
    const std::size_t at = n > m ? (n - m) / 2 : 0;
    for (std::size_t k = 0; k < m; ++k)
        b[k] = kind[1] == 'e' && at + k < n && uniform(rng, 0, 32) != 0 ? a[at + k] : dna[uniform(rng, 0, 3)];
    return {a, b};
}

// Best local alignments of reads against a reference (read_pair) with each
// vector kernel: microseconds a call and a score pass alone, each the median
// of nine rounds of 200 calls.
int time_reads(std::size_t n, std::size_t m) {
    const ScoringParams sc{2, -3, -5, -2};
    std::printf("best local alignment of a %zu-letter read against %zu letters, scores 2, -3, -5, -2\n", m, n);
    std::printf("(median of 9 rounds of 200 calls, thread CPU time)\n");
    std::printf("%-8s %-11s %12s %12s\n", "kind", "kernel", "us a call", "pass alone");
    Rng rng(5);
    for (const char* kind : {"random", "related"}) {
        const auto [a, b] = read_pair(rng, kind, n, m);
        const Letters la = read_letters(a), lb = read_letters(b);
        for (Kernel kernel : supported_kernels()) {
            if (kernel == Kernel::Scalar) continue;
            std::vector<double> runs, passes;
            for (int r = 0; r < 9; ++r) {
                double t0 = thread_seconds();
                for (int k = 0; k < 200; ++k) align_best_with(Flavour::Local, a, b, sc, kernel, pass_shape(n, m));
                runs.push_back((thread_seconds() - t0) / 200);
                t0 = thread_seconds();
                for (int k = 0; k < 200; ++k) score_pass(la, lb, sc, fill_traits(Flavour::Local), kernel, pass_shape(n, m));
                passes.push_back((thread_seconds() - t0) / 200);
            }
            std::sort(runs.begin(), runs.end());
            std::sort(passes.begin(), passes.end());
            std::printf("%-8s %-11s %12.2f %12.2f\n", kind, kernel_name(kernel), runs[4] * 1e6, passes[4] * 1e6);
        }
    }
    return 0;
}

// Where one pass with the whole table beats a score pass and block walks: the
// best local alignment of random and of related DNA, square tables and
// reads (the second sequence) against a reference, with the fastest kernel,
// at sizes around the aligners' threshold.
int time_thresholds() {
    const ScoringParams sc{2, -3, -5, -2};
    const Kernel kernel = supported_kernels().back();
    std::printf("best local alignment, %s kernel (median of 15, thread CPU time), scores 2, -3, -5, -2\n",
                kernel_name(kernel));
    std::printf("%-8s %12s %10s %14s %14s %8s\n", "kind", "n x m", "cells", "whole table", "checkpoints", "ratio");
    Rng rng(2);
    struct Size {
        std::size_t n, m;
    };
    const Size sizes[] = {{128, 128},   {160, 160},   {200, 200},   {250, 250},   {300, 300},   {400, 400},
                          {500, 500},   {1000, 1000}, {2000, 2000}, {3000, 3000}, {200, 100},   {300, 100},
                          {500, 100},   {1000, 100},  {300, 150},   {500, 150},   {1000, 150},  {2000, 150},
                          {10000, 150}, {1000, 250},  {2000, 250},  {150, 1000},  {100, 500}};
    for (const char* kind : {"random", "related"})
        for (const Size& size : sizes) {
            const auto [a, b] = size.n == size.m ? dna_pair(rng, kind, size.n, size.m) : read_pair(rng, kind, size.n, size.m);
            double seconds[2];
            for (int way = 0; way < 2; ++way) {
                const PassShape shape = way == 0 ? PassShape{} : checkpoint_shape(size.n, size.m);
                std::vector<double> runs;
                for (int r = 0; r < 15; ++r) {
                    const double t0 = thread_seconds();
                    align_best_with(Flavour::Local, a, b, sc, kernel, shape);
                    runs.push_back(thread_seconds() - t0);
                }
                std::sort(runs.begin(), runs.end());
                seconds[way] = runs[runs.size() / 2];
            }
            char shape_text[32];
            std::snprintf(shape_text, sizeof shape_text, "%zu x %zu", size.n, size.m);
            std::printf("%-8s %12s %10zu %12.1f us %12.1f us %8.2f\n", kind, shape_text, size.n * size.m,
                        seconds[0] * 1e6, seconds[1] * 1e6, seconds[1] / seconds[0]);
        }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--thresholds") == 0) return time_thresholds();
    if (argc >= 2 && std::strcmp(argv[1], "--calls") == 0)
        return time_calls(argc >= 4 ? std::strtoul(argv[2], nullptr, 10) : 10000,
                          argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 10000);
    if (argc >= 2 && std::strcmp(argv[1], "--reads") == 0)
        return time_reads(argc >= 4 ? std::strtoul(argv[2], nullptr, 10) : 1000,
                          argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 150);
    if (argc >= 2 && std::strcmp(argv[1], "--time") == 0)
        return time_kernels(argc >= 4 ? std::strtoul(argv[2], nullptr, 10) : 10000,
                            argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 10000);

    std::vector<Kernel> kernels;
    const std::vector<Kernel> all_kernels = supported_kernels();
    std::printf("kernels on this processor:");
    for (Kernel k : all_kernels) {
        std::printf(" %s", kernel_name(k));
        if (k != Kernel::Scalar) kernels.push_back(k);
    }
    std::printf("\n");

    Rng rng(20240607);
    Totals totals;
    WalkTotals walk_totals;
    auto check = [&](const Case& c) {
        check_case(c, kernels, rng, totals);
        check_walks(c, kernels, rng, totals, walk_totals);
    };
    const Flavour flavours[] = {Flavour::Local, Flavour::LocalGlobal, Flavour::SemiGlobal};
    constexpr std::int64_t kLimits[] = {32767, 32768, std::int64_t{1} << 30};
    for (Flavour f : flavours) {
        for (int k = 0; k < 2000; ++k) check(random_case(rng, f));
        for (std::int64_t limit : kLimits)
            for (int k = 0; k < 300; ++k) check(scaled_case(rng, f, limit));
        for (int k = 0; k < 300; ++k) check(huge_case(rng, f));
        if (f != Flavour::Local)
            for (std::size_t lanes : {16, 32, 64})
                for (std::int64_t limit : {127, 32767})
                    for (int k = 0; k < 100; ++k) check(relative_case(rng, f, lanes, limit));
        // A local score pass goes on in relative lanes where its scores
        // leave the 16-bit range: the rows of these cases sit at the bounds
        // of the 16-bit relative lanes of each kernel's width.
        if (f == Flavour::Local)
            for (std::size_t lanes : {8, 16, 32})
                for (int k = 0; k < 100; ++k) check(relative_case(rng, f, lanes, 32767));
        // ... and with the offsets of their lanes, as each kernel's rungs
        // hold them (16 lanes: NEON's 8-bit and AVX2's 16-bit rung).
        if (f != Flavour::Local)
            for (auto [lanes, bits] : {std::pair<std::size_t, unsigned>{64, 8}, {32, 8}, {16, 8}, {32, 16}, {16, 16}})
                for (int k = 0; k < 100; ++k) check(offset_case(rng, f, lanes, bits));
        // 32767 = 7 * 31 * 151 and 2^30 = 2^8 * 2^22, one above and one below.
        for (auto [length, match] : {std::pair<std::size_t, std::int64_t>{217, 151}, {151, 217}, {151, 216},
                                     {256, std::int64_t{1} << 22}, {255, std::int64_t{1} << 22}})
            check(exact_limit_case(rng, f, length, match));

        // Large inputs, and one where every cell holds the maximum 0.
        check(related_case(rng, f, 2000, 1800));
        check(related_case(rng, f, 3000, 45));
        check(related_case(rng, f, 70, 2500));
        check(related_case(rng, f, 40, 17000));  // border values beyond the 16-bit range:
        check(related_case(rng, f, 17000, 40));  // of the first column, of the first row
        if (f == Flavour::Local) {
            // A related stretch whose scores leave the 16-bit lanes: the
            // score pass goes on in relative lanes, and back in plain 8-bit
            // ones where the scores have fallen, in rows of a letter that
            // matches nothing below it.
            Case stretch = related_case(rng, f, 600, 3000);
            stretch.sc = {120, -120, -60, -60};
            stretch.a.resize(stretch.a.size() + 2000, 0);
            check(stretch);
        }
        for (auto [n, m, copies] : {std::tuple<std::size_t, std::size_t, std::size_t>{1500, 90, 2}, {2600, 150, 3},
                                    {900, 70, 1}, {4000, 64, 4}})
            for (bool mutated : {false, true}) check(stretches_case(rng, f, n, m, copies, mutated));
        Case big = random_case(rng, f);
        random_letters(rng, big, 1200, 1500);
        big.kind = "large";
        check(big);
        Case ties;
        ties.flavour = f;
        ties.kind = "no shared letter";
        ties.a.assign(200, 1);
        ties.b.assign(300, 4);
        ties.sc = {1, -1, -2, -1};
        check(ties);
        check(repeats_case(rng, f));
    }
    // A local score pass that keeps rows in 8-bit lanes (rows of a letter no
    // column has), then leaves the 8- and the 16-bit range on a copy of the
    // columns: 8 -> 16 -> 32 bits in one pass.
    {
        static const std::uint8_t cgt[] = {2, 4, 8};
        Case rising;
        rising.kind = "8 to 32 bits";
        rising.b.resize(400);
        for (auto& x : rising.b) x = cgt[uniform(rng, 0, 2)];
        rising.a.assign(64, 1);
        rising.a.insert(rising.a.end(), rising.b.begin(), rising.b.end());
        rising.sc = {120, -120, -60, -60};
        check(rising);
    }
    // The other flavours' plain 8-bit score passes (a gap that opens at a
    // gain keeps them out of relative lanes) hand over mid-pass as well. In
    // the local-global flavour, rows of a letter no column has stay within a
    // few points of the border, then a copy of the columns climbs out of the
    // 8-bit range; in the semi-global one, whose Vertical border must fit the
    // lanes too, gaps that cost nothing to extend raise every row by one, out
    // of that range by row 127. Their score passes keep rows 16 apart, so
    // that rows in 8-bit lanes are kept before it. Made without `rng`, so
    // that the random cases above stay as they are.
    for (Flavour f : {Flavour::LocalGlobal, Flavour::SemiGlobal}) {
        static const std::uint8_t cgt[] = {2, 4, 8};
        Case climbing;
        climbing.flavour = f;
        climbing.kind = "8 to 16 bits, gaps that open at a gain";
        for (std::size_t j = 0; j < 50; ++j) climbing.b.push_back(cgt[(j * j + j / 3) % 3]);
        climbing.a.assign(200, 1);
        climbing.a.insert(climbing.a.end(), climbing.b.begin(), climbing.b.end());
        climbing.sc = {3, -3, 1, f == Flavour::SemiGlobal ? 0 : -2};
        climbing.keep_interval = 16;
        check(climbing);
    }

    // Checkpoint columns stay within their cap whatever the shape, and a
    // table too tall for a single one keeps none.
    for (auto [n, m] : {std::pair<std::size_t, std::size_t>{10000, 10000}, {30000, 30000}, {1000, 5000000},
                        {5000000, 3000}, {1048576, 1000000}}) {
        const std::uint64_t bytes = pass_memory(n, m, pass_shape(n, m)).columns;
        if (bytes > (std::uint64_t{8} << 20) || (n >= 1048576 && bytes != 0)) {
            std::printf("FAIL: checkpoint columns of %zu x %zu take %llu bytes\n", n, m,
                        static_cast<unsigned long long>(bytes));
            ++totals.failed;
        }
    }

    // Every vector kernel must have run on both sides of each lane-width
    // switch in every flavour, or the inputs above no longer test it.
    for (Kernel kernel : kernels)
        for (Flavour f : flavours) {
            std::printf("%-9s %-13s", kernel_name(kernel), flavour_name(f));
            for (unsigned bits : {16u, 32u, 64u}) {
                const std::size_t count = totals.widths[{kernel, f, bits}];
                std::printf("  %2u-bit: %5zu", bits, count);
                if (count == 0) ++totals.failed;
            }
            std::printf("\n");
        }

    // The score passes too, from 8-bit lanes on, and some of them must have
    // kept rows in 8-bit lanes before handing over to wider ones.
    for (Kernel kernel : kernels)
        for (Flavour f : flavours) {
            std::printf("%-9s %-13s score passes", kernel_name(kernel), flavour_name(f));
            for (unsigned bits : {8u, 16u, 32u, 64u}) {
                const std::size_t count = totals.pass_widths[{kernel, f, bits}];
                std::printf("  %2u-bit: %5zu", bits, count);
                if (count == 0) ++totals.failed;
            }
            const std::size_t handovers = totals.handovers[{kernel, f}];
            std::printf("  from 8 bits mid-pass: %zu", handovers);
            if (handovers == 0) ++totals.failed;
            if (f == Flavour::Local) {
                // ... and local ones back to 8-bit lanes below a stretch.
                std::printf("  back to 8 bits: %zu", totals.narrowings[kernel]);
                if (totals.narrowings[kernel] == 0) ++totals.failed;
            }
            std::printf("\n");
        }

    // The block walks must have met segments filled again, blocks filled
    // right of a kept column, walks that left the columns their segment was
    // filled in, and end cells on the first and last rows of their blocks
    // with every kernel.
    for (Kernel kernel : all_kernels) {
        const WalkStats& st = walk_totals.stats[kernel];
        std::printf("%-9s block walks: %zu blocks (%zu with their left columns, %zu right of a kept column), "
                    "%zu segments filled again (%zu further left), end cells on a first row %zu, on a last row %zu; "
                    "fills right of a kept column checked: %zu\n",
                    kernel_name(kernel), st.blocks_filled, st.left_parts_filled, st.blocks_from_kept_columns,
                    st.segments_filled, st.segments_widened, st.ends_on_first_row, st.ends_on_last_row,
                    totals.column_refills[kernel]);
        if (st.blocks_filled == 0 || st.left_parts_filled == 0 || st.segments_filled == 0 ||
            st.blocks_from_kept_columns == 0 || st.segments_widened == 0 || st.ends_on_first_row == 0 ||
            st.ends_on_last_row == 0 || totals.column_refills[kernel] == 0)
            ++totals.failed;
    }

    // The cases at the bounds of relative lanes with offsets must have come
    // to lie just inside, at and just outside them.
    std::printf("relative lanes with offsets: cases past their bounds by < -1: %zu, -1: %zu, 0: %zu, 1: %zu, > 1: %zu; "
                "stripes with offsets: %zu\n",
                offset_cases[0], offset_cases[1], offset_cases[2], offset_cases[3], offset_cases[4], offset_stripes);
    if (offset_cases[1] == 0 || offset_cases[2] == 0 || offset_cases[3] == 0 || offset_stripes == 0) ++totals.failed;
    std::printf("%zu passed, %zu failed\n", totals.passed, totals.failed);
    return totals.failed == 0 ? 0 : 1;
}
