// A plain driver for the fuzz targets where libFuzzer is not at hand (another
// compiler, or a cross build run under emulation): the files and folders
// named on the command line first (a seed corpus, a finding), then seeded
// random inputs, each through the target once. A finding stops the run as it
// does under libFuzzer, with its message on standard error.
//
// Usage: TARGET_loop [--runs=N] [--seed=S] [--max-len=L] [file or folder ...]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::size_t run_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return 1;
}

std::uint64_t number_after(std::string_view arg, std::string_view prefix) {
    return std::strtoull(std::string(arg.substr(prefix.size())).c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t runs = 10000, seed = 1, max_len = 512;
    std::size_t files = 0;
    for (int a = 1; a < argc; ++a) {
        const std::string_view arg = argv[a];
        if (arg.starts_with("--runs=")) {
            runs = number_after(arg, "--runs=");
        } else if (arg.starts_with("--seed=")) {
            seed = number_after(arg, "--seed=");
        } else if (arg.starts_with("--max-len=")) {
            max_len = number_after(arg, "--max-len=");
        } else if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file()) files += run_file(entry.path());
        } else {
            files += run_file(arg);
        }
    }
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> input;
    for (std::uint64_t r = 0; r < runs; ++r) {
        input.resize(std::uniform_int_distribution<std::uint64_t>(0, max_len)(rng));
        for (std::uint8_t& byte : input) byte = static_cast<std::uint8_t>(rng());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%zu files and %llu random inputs (seed %llu), no finding\n", files,
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(seed));
    return 0;
}
