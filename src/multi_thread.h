// The job queue and the worker pool of the gene feature detector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gotoh_local.h"

namespace tessaly {

struct Feature;

// One feature that passed the similarity test, with its first best alignment.
struct FeatureHit {
    std::string name;
    std::uint64_t feature_len = 0;
    bool forward = true;
    std::int64_t max_score = 0;
    std::vector<AlignmentColumn> align_map;
    std::string cigar;
};

// Aligns every feature and its reverse complement against `seq` on `thread`
// named workers and keeps the features whose similarity exceeds `min_similarity`.
std::vector<FeatureHit> align_features(std::string seq, std::vector<Feature> features,
                                       std::uint64_t thread, const ScoringParams& sc,
                                       float min_similarity);

}  // namespace tessaly
