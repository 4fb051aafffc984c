/*
 * Both semi-global entry points only forward their arguments, with Flavour::SemiGlobal, to the
 * shared align_best or align_all engine calls.
 */
#include "gotoh_semi_global.h"

namespace tessaly {

AlignResult semi_global_align_best(std::string_view seq1, std::string_view seq2, const ScoringParams& sc) {
    return align_best(Flavour::SemiGlobal, seq1, seq2, sc);
}

AlignResult semi_global_align_all(std::string_view seq1, std::string_view seq2, const ScoringParams& sc) {
    return align_all(Flavour::SemiGlobal, seq1, seq2, sc);
}

}  // namespace tessaly
