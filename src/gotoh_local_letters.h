// The letters of one sequence as the engine reads them: the text as given and
// one fill set per letter, with the first invalid letter named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils.h"

namespace tessaly {

// The fill reads this many bytes past the last set of a sequence (the widest
// step's row letters: two vectors of 64); they are zero, which matches
// nothing.
inline constexpr std::size_t kSetPad = 128;

// One sequence as the engine reads it: the text as given, its letters as
// code points where the text is not all ASCII, its length in code points,
// and the fill set of each letter (char_compare.h) followed by kSetPad zeros.
// ASCII text is not copied: it must outlive the call.
struct Letters {
    std::string_view text;
    std::u32string wide;  // the code points of a text with other characters; empty for ASCII text
    std::size_t size = 0;
    std::vector<std::uint8_t> sets;  // size + kSetPad entries; 0 for an invalid letter
    std::size_t first_invalid = 0;   // position of the first letter with no IUPAC set, or size
    char32_t invalid_letter = 0;     // that letter

    bool valid() const noexcept { return first_invalid == size; }
    // Letter `pos` (counting from 1), as written, whether or not it was
    // validated: a sequence whose partner is empty is never compared, yet its
    // letters show in the result.
    char32_t letter(std::size_t pos) const noexcept {
        return wide.empty() ? static_cast<unsigned char>(text[pos - 1]) : wide[pos - 1];
    }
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

}  // namespace tessaly
