// The inputs kept under tests/fuzz/regressions/<target>/: every input a fuzz
// target once failed on, replayed by the normal suites with the same checks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace fuzzregressions {

typedef std::vector<std::uint8_t> Bytes;

// (file name, bytes) of every kept input of `target`, in name order; none
// when the target has no directory.
inline std::vector<std::pair<std::string, Bytes>> kept(const std::string& target) {
    std::vector<std::pair<std::string, Bytes>> out;
    const std::filesystem::path dir = std::filesystem::path(NORLDB_FUZZ_REGRESSIONS) / target;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        out.emplace_back(entry.path().filename().string(),
                         Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace fuzzregressions
