// The feature file reader and the gene feature detector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Fills `buffer` with up to `size` bytes of the file and returns how many it
// put there, 0 at the end of the file.
using ReadSome = std::function<std::size_t(char* buffer, std::size_t size)>;

// The features of the bytes that `read_some` hands over, in any pieces; fails
// as read_features does on a faulty file.
std::vector<Feature> parse_features(const ReadSome& read_some);

// Reads the features, aligns them on `thread` workers and returns the hits.
std::vector<FeatureHit> gene_feature_detector(std::string seq, std::string feature_file,
                                              std::uint64_t thread, const ScoringParams& sc,
                                              float min_similarity);

}  // namespace tessaly
