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

// A letter's set as the fill and the walks hold it: the gap-like set 0
// becomes bit 4, so that two letters match exactly when their fill sets share
// a bit (as sets_match says). 0 is no letter at all and matches nothing.
constexpr std::uint8_t fill_set(IupacSet set) noexcept { return set == 0 ? 16 : set; }
constexpr bool fill_sets_match(std::uint8_t a, std::uint8_t b) noexcept { return (a & b) != 0; }

}  // namespace tessaly
