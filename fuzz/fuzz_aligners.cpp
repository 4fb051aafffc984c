// Fuzz target: the best alignments of the three flavours, as the module
// computes them (the fastest fill this processor runs), against the reference
// (the plain scalar 64-bit fill with its whole traceback table): the same
// score, the same alignments column for column, the same CIGAR texts, or the
// same failure. With non-positive gap costs and scores too small to wrap,
// every alignment must also re-score to the reported score.
//
// The same again through a score pass that keeps checkpoint rows a few rows
// apart and walks that fill blocks of rows again (the way the module aligns
// long sequences), and, in the local flavour, the feature workers' walk from
// the first end cell. A score pass starts in 8-bit lanes and hands over to
// 16-, 32- and 64-bit values as its scores grow; the walks' blocks are
// filled again from the lanes their checkpoint rows were kept in. The score
// passes of the local-global and semi-global flavours hold their lanes
// relative to the row above each stripe; a large pair is sometimes a copy
// with a few changes, whose long runs of matches move a stripe's rows far
// from that row and make those lanes hand over too; a tall pair passes many
// stripes, whose lanes take offsets from the stripes above them and go back
// to narrower lanes some rows after they handed over.
//
// Sequences are short, with now and then a pair large enough (4096 cells or
// more) for the vector kernels; scores are mostly small, sometimes around the
// 8-bit lanes' limits or past the 16-bit and 32-bit lanes, sometimes anything
// at all.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "gotoh_local.h"
#include "gotoh_local_kernels.h"
#include "gotoh_local_pass.h"

namespace {

using namespace tessaly;
using tessaly::fuzz::expect;
using tessaly::fuzz::finding;

// Letters of the IUPAC table in both cases, U, the gap-like letters, and a
// few that are not IUPAC codes at all.
constexpr std::string_view kLetters = "ACGTACGTACGTRYSWKMBDHVNUXacgtrnu-.";
constexpr std::string_view kInvalid = "EZ* \xc3\xa9";  // E, Z, star, blank, e-acute

std::string random_sequence(FuzzedDataProvider& in, std::size_t min_len, std::size_t max_len) {
    const std::size_t len = in.ConsumeIntegralInRange<std::size_t>(min_len, max_len);
    // A narrow alphabet makes ties and long runs of equal scores common.
    const std::size_t alphabet = in.ConsumeIntegralInRange<std::size_t>(1, kLetters.size());
    const bool with_invalid = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    std::string s;
    for (std::size_t k = 0; k < len; ++k) {
        if (with_invalid && in.ConsumeIntegralInRange<int>(0, 31) == 0) {
            const std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, 4);
            s += pick < 4 ? kInvalid.substr(pick, 1) : kInvalid.substr(4);
            continue;
        }
        // Once the input runs out the letters repeat a short pattern.
        const std::size_t pick = in.remaining_bytes() > 0 ? in.ConsumeIntegralInRange<std::size_t>(0, alphabet - 1)
                                                          : (k * 7 + k / 3) % alphabet;
        s += kLetters[pick];
    }
    return s;
}

std::int64_t random_score(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: return in.ConsumeIntegral<std::int64_t>();  // anything, wrapping sums included
        case 1: return in.ConsumeIntegralInRange<std::int64_t>(-(1 << 20), 1 << 20);  // past 16-bit lanes
        case 2: return in.ConsumeIntegralInRange<std::int64_t>(-(std::int64_t{1} << 40), std::int64_t{1} << 40);
        case 3: return in.ConsumeIntegralInRange<std::int64_t>(-130, 130);  // around the 8-bit lanes' limits
        default: return in.ConsumeIntegralInRange<std::int64_t>(-8, 8);
    }
}

bool small_scores(const ScoringParams& sc) {
    constexpr std::int64_t bound = std::int64_t{1} << 40;
    for (const std::int64_t v : {sc.chr_match, sc.chr_mismatch, sc.gap_open, sc.gap_extend})
        if (v < -bound || v > bound) return false;
    return true;
}

// The score of one alignment, column by column: a match or mismatch each, and
// `gap_open` once for every run of up or left steps plus `gap_extend` per step.
std::int64_t rescored(const Alignment& a, const ScoringParams& sc) {
    std::int64_t total = 0;
    const AlignmentColumn* previous = nullptr;
    for (const AlignmentColumn& c : a.align_map) {
        if (c.relation == U'|') {
            total += sc.chr_match;
        } else if (c.relation == U'*') {
            total += sc.chr_mismatch;
        } else {
            if (previous == nullptr || previous->relation != U' ' || previous->direction != c.direction)
                total += sc.gap_open;
            total += sc.gap_extend;
        }
        previous = &c;
    }
    return total;
}

bool same_columns(const AlignmentColumn& a, const AlignmentColumn& b) {
    return a.row == b.row && a.col == b.col && a.seq1_char == b.seq1_char && a.seq2_char == b.seq2_char &&
           a.relation == b.relation && a.direction == b.direction;
}

void compare(const AlignResult& fast, const AlignResult& reference) {
    expect(fast.max_score == reference.max_score, "max_score differs from the reference");
    expect(fast.alignments.size() == reference.alignments.size(), "number of alignments differs from the reference");
    for (std::size_t k = 0; k < fast.alignments.size(); ++k) {
        const Alignment& a = fast.alignments[k];
        const Alignment& b = reference.alignments[k];
        if (a.cigar != b.cigar)
            finding("alignment " + std::to_string(k) + ": CIGAR " + a.cigar + " but the reference has " + b.cigar);
        expect(a.align_map.size() == b.align_map.size(), "alignment map length differs from the reference");
        for (std::size_t c = 0; c < a.align_map.size(); ++c)
            if (!same_columns(a.align_map[c], b.align_map[c]))
                finding("alignment " + std::to_string(k) + ", column " + std::to_string(c) + " differs from the reference");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto flavour = static_cast<Flavour>(in.ConsumeIntegralInRange<int>(0, 2));
    const ScoringParams sc{random_score(in), random_score(in), random_score(in), random_score(in)};
    const bool large = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    // Tall large pairs pass many stripes, whose lanes take offsets from the
    // stripes above them and go back to narrower lanes after wider ones.
    const std::string seq1 =
        large ? random_sequence(in, 64, in.ConsumeBool() ? 480 : 160) : random_sequence(in, 0, 24);
    std::string seq2 = large ? random_sequence(in, 64, 160) : random_sequence(in, 0, 24);
    if (large && in.ConsumeBool()) {
        // A copy of seq1 from some letter on, every letter kept or changed.
        seq2 = seq1.substr(in.ConsumeIntegralInRange<std::size_t>(0, seq1.size() / 2));
        for (char& c : seq2)
            if (in.ConsumeIntegralInRange<int>(0, 15) == 0) c = kLetters[in.ConsumeIntegralInRange<std::size_t>(0, 3)];
    }

    // Blocks of 1 to 40 rows (whole vector stripes for the vector kernels),
    // checkpoints one to six blocks apart, and checkpoint columns (from which
    // blocks are filled again) 64 to 160 columns apart (score passes keep
    // them in stripes of up to 128 lanes, where they are that far apart) or
    // none.
    const std::size_t block_rows = in.ConsumeIntegralInRange<std::size_t>(1, 40);
    const std::size_t blocks_per_segment = in.ConsumeIntegralInRange<std::size_t>(1, 6);
    const std::size_t column_spacing = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(64, 160) : 0;
    const PassShape blocks = block_shape(block_rows, blocks_per_segment, column_spacing);

    const auto reference = fuzz::outcome_of([&] { return align_best_reference(flavour, seq1, seq2, sc); });
    auto check = [&](const fuzz::Outcome<AlignResult>& fast, const char* how) {
        if (fast.value.has_value() != reference.value.has_value() || fast.failure != reference.failure)
            finding(std::string(how) + ": outcomes differ: '" + fast.failure + "' against the reference's '" +
                    reference.failure + "'");
        if (fast.value) compare(*fast.value, *reference.value);
    };
    const auto fast = fuzz::outcome_of([&] { return align_best(flavour, seq1, seq2, sc); });
    check(fast, "the module's fill");
    check(fuzz::outcome_of([&] { return align_best_with(flavour, seq1, seq2, sc, fastest_kernel(), blocks); }),
          "block walks");
    if (flavour == Flavour::Local) {
        // The workers walk from the first end cell only: the reference's
        // first alignment, or its failure when that walk is the one that
        // failed (a later walk's failure leaves the first walk free to end).
        const auto first = fuzz::outcome_of([&] { return local_first_with(seq1, seq2, sc, fastest_kernel(), blocks); });
        if (first.value) {
            if (reference.value) {
                AlignResult got{first.value->max_score, {}};
                if (first.value->first) got.alignments.push_back(*first.value->first);
                AlignResult want = *reference.value;
                if (want.alignments.size() > 1) want.alignments.resize(1);
                compare(got, want);
            }
        } else if (first.failure != reference.failure) {
            finding("the workers' first walk: failure '" + first.failure + "' against the reference's '" +
                    reference.failure + "'");
        }
    }
    if (!fast.value) return 0;

    if (sc.gap_open <= 0 && sc.gap_extend <= 0 && small_scores(sc)) {
        for (const Alignment& a : fast.value->alignments)
            if (rescored(a, sc) != fast.value->max_score)
                finding("alignment " + a.cigar + " re-scores to " + std::to_string(rescored(a, sc)) +
                        ", not to max_score " + std::to_string(fast.value->max_score));
    }
    return 0;
}
