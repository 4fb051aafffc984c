// Fuzz target: the text the alignment map printer builds. Random columns of
// any code points and positions; the text must be the three lines of the
// format (start, letters, end, the score on the first line; the relations
// between six blanks), or the failure for an empty map or positions that go
// backwards.
#include <fuzzer/FuzzedDataProvider.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "utils.h"

namespace {

using namespace tessaly;
using tessaly::fuzz::finding;

// Half the draws are ASCII, a quarter stay below 0x800 (two-byte UTF-8), and a quarter may be any
// value up to 0x10FFFF, surrogates included.
char32_t random_code_point(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return static_cast<char32_t>(in.ConsumeIntegralInRange<std::uint32_t>(0, 0x10FFFF));
        case 1: return static_cast<char32_t>(in.ConsumeIntegralInRange<std::uint32_t>(0, 0x7FF));
        default: return static_cast<char32_t>(in.ConsumeIntegralInRange<std::uint32_t>(0, 127));
    }
}

// One draw in eight jumps to any 64-bit value and one steps back by one (0 stays 0). The rest
// advance by 0 to 2, so most maps run forwards, but some end below where they started.
std::uint64_t random_position(FuzzedDataProvider& in, std::uint64_t previous) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return in.ConsumeIntegral<std::uint64_t>();
        case 1: return previous > 0 ? previous - 1 : 0;
        default: return previous + in.ConsumeIntegralInRange<std::uint64_t>(0, 2);
    }
}

// UTF-8 as the printer writes it: surrogates too get their three-byte form.
void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
        return;
    }
    // The number of continuation bytes. For example, U+00E9 has tail 1, so the lead is
    // 0xC0|(0xE9>>6) = 0xC3 and the one continuation byte is 0x80|0x29 = 0xA9.
    const int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    static constexpr unsigned char lead[] = {0, 0xC0, 0xE0, 0xF0};
    out += static_cast<char>(lead[tail] | (c >> (6 * tail)));
    for (int t = tail - 1; t >= 0; --t) out += static_cast<char>(0x80 | ((c >> (6 * t)) & 0x3F));
}

// Only the first and last columns give the positions. Every column adds its three letters, one to
// each line.
std::string expected_block(std::int64_t score, const std::vector<PrintColumn>& map) {
    std::string seq1, relation, seq2;
    for (const PrintColumn& c : map) {
        put_utf8(seq1, c.seq1_char);
        put_utf8(relation, c.relation);
        put_utf8(seq2, c.seq2_char);
    }
    char start1[32], end1[32], start2[32], end2[32], score_text[32];
    // Starts are left-aligned and ends right-aligned in five characters, so row 7 prints as "7
    // " and "    7"; wider numbers print in full.
    std::snprintf(start1, sizeof start1, "%-5" PRIu64, map.front().row);
    std::snprintf(end1, sizeof end1, "%5" PRIu64, map.back().row);
    std::snprintf(start2, sizeof start2, "%-5" PRIu64, map.front().col);
    std::snprintf(end2, sizeof end2, "%5" PRIu64, map.back().col);
    std::snprintf(score_text, sizeof score_text, "%" PRId64, score);
    return std::string(start1) + " " + seq1 + " " + end1 + "\tScore:" + score_text + "\n" +  //
           "      " + relation + "      \n" +                                               //
           start2 + " " + seq2 + " " + end2 + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::int64_t score = in.ConsumeIntegral<std::int64_t>();
    // A length of zero gives the empty map, which must fail.
    std::vector<PrintColumn> map(in.ConsumeIntegralInRange<std::size_t>(0, 64));
    std::uint64_t row = in.ConsumeIntegralInRange<std::uint64_t>(0, 100000);
    std::uint64_t col = in.ConsumeIntegralInRange<std::uint64_t>(0, 100000);
    for (PrintColumn& c : map) {
        c.row = row = random_position(in, row);
        c.col = col = random_position(in, col);
        c.seq1_char = random_code_point(in);
        c.seq2_char = random_code_point(in);
        c.relation = random_code_point(in);
    }

    const auto got = fuzz::outcome_of([&] { return format_align_map(score, map); });
    std::string failure;
    // The expected failure is chosen in this order: empty map, then seq1 positions, then seq2
    // positions. Only the first and last columns are compared, so a step backwards in the middle
    // of the map still has to print.
    if (map.empty())
        failure = "called `Option::unwrap()` on a `None` value";
    else if (map.front().row > map.back().row)
        failure = "assertion failed: seq1_start <= seq1_end";
    else if (map.front().col > map.back().col)
        failure = "assertion failed: (seq2_start <= seq2_end)";
    if (!failure.empty()) {
        if (got.failure != failure) finding("failed with '" + got.failure + "', not '" + failure + "'");
        return 0;
    }
    if (!got.value) finding("a valid map failed: " + got.failure);
    // The printed text must match the model byte for byte.
    if (*got.value != expected_block(score, map)) finding("the printed block differs from the format");
    return 0;
}
