// The local-global flavour: all of seq2 against the best-fitting stretch of seq1.
#pragma once

#include <string_view>

#include "gotoh_local.h"

namespace tessaly {

AlignResult local_global_align_best(std::string_view seq1, std::string_view seq2, const ScoringParams& sc);
AlignResult local_global_align_all(std::string_view seq1, std::string_view seq2, const ScoringParams& sc);

}  // namespace tessaly
