/*
 * Gives the local-global flavour its two entry points, each passing both sequences and the scores
 * unchanged to the shared aligner with Flavour::LocalGlobal.
 */
#include "gotoh_local_global.h"

namespace tessaly {

AlignResult local_global_align_best(std::string_view seq1, std::string_view seq2, const ScoringParams& sc) {
    return align_best(Flavour::LocalGlobal, seq1, seq2, sc);
}

AlignResult local_global_align_all(std::string_view seq1, std::string_view seq2, const ScoringParams& sc) {
    return align_all(Flavour::LocalGlobal, seq1, seq2, sc);
}

}  // namespace tessaly
