// The semi-global flavour: end to end, with free overhangs at both ends.
#pragma once

#include <string_view>

#include "gotoh_local.h"

namespace tessaly {

AlignResult semi_global_align_best(std::string_view seq1, std::string_view seq2, const ScoringParams& sc);
AlignResult semi_global_align_all(std::string_view seq1, std::string_view seq2, const ScoringParams& sc);

}  // namespace tessaly
