// The one comparator of sequence letters: IUPAC sets that overlap match.
#pragma once

#include <cstdint>

#include "utils.h"

namespace tessaly {

// Whether two valid IUPAC sets match: two gap-like letters match each other,
// otherwise the sets must share a base.
constexpr bool sets_match(IupacSet a, IupacSet b) noexcept {
    return (a | b) == 0 || (a & b) != 0;
}

// The comparator on letters: `a` is the seq1 letter, `b` the seq2 letter.
// An invalid letter (seq1's checked first) fails the call.
bool bases_match(char32_t a, char32_t b);

// The 16 x 16 verdicts of sets_match, for table-driven kernels.
struct MatchTable {
    bool match[16][16];
    constexpr MatchTable() : match{} {
        for (int a = 0; a < 16; ++a)
            for (int b = 0; b < 16; ++b) match[a][b] = sets_match(static_cast<IupacSet>(a), static_cast<IupacSet>(b));
    }
};
inline constexpr MatchTable kMatchTable{};

}  // namespace tessaly
