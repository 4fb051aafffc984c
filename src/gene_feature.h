// The feature file reader and the gene feature detector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gotoh_local.h"
#include "multi_thread.h"

namespace tessaly {

struct Feature {
    std::string name;         // data-row index in decimal, from 0
    std::string feature_seq;  // the "seq" field, unquoted, as stored
};

// Reads the comma-separated feature file at `path`; fails with the reader's
// messages on any fault.
std::vector<Feature> read_features(const std::string& path);

// Reads the features, aligns them on `thread` workers and returns the hits.
std::vector<FeatureHit> gene_feature_detector(std::string seq, std::string feature_file,
                                              std::uint64_t thread, const ScoringParams& sc,
                                              float min_similarity);

}  // namespace tessaly
