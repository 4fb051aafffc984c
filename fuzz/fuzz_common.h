// Helpers shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "utils.h"

namespace tessaly::fuzz {

// What a call of the engine came to: its value, or the message of the
// internal failure that stopped it.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::string failure;
};

template <typename Call>
auto outcome_of(Call&& call) -> Outcome<decltype(call())> {
    try {
        return {call(), {}};
    } catch (const InternalFailure& failure) {
        return {std::nullopt, failure.message()};
    }
}

// A finding: says what differs and stops the run, so that libFuzzer keeps
// the input. Run the target on that input alone to see the message.
[[noreturn]] inline void finding(const std::string& what) {
    std::fprintf(stderr, "\nFUZZ FINDING: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void expect(bool holds, const char* what) {
    if (!holds) finding(what);
}

}  // namespace tessaly::fuzz
