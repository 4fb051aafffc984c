/*
 * Matches a seq1 letter against a seq2 letter by their IUPAC sets, failing on an invalid letter,
 * seq1's first.
 */
#include "char_compare.h"

namespace tessaly {

bool bases_match(char32_t a, char32_t b) {
    const std::uint8_t sa = iupac_code(a);
    if (sa == kNoIupacSet) fail(invalid_letter_message(a));
    const std::uint8_t sb = iupac_code(b);
    if (sb == kNoIupacSet) fail(invalid_letter_message(b));
    return sets_match(sa, sb);
}

}  // namespace tessaly
