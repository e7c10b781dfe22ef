// The inputs kept under tests/fuzz/regressions/<target>/: every input a fuzz
// target once failed on, replayed by the normal suites with the same checks.
#pragma once

#include <gtest/gtest.h>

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

// Runs a fuzz target's check on each of its kept inputs, with what the
// library prints captured; returns "<file>: <fault>" lines for those that
// failed, or "" when all passed.
inline std::string faultsOf(const std::string& target, std::string (*check)(const std::uint8_t*, size_t)) {
    std::string faults;
    for (const auto& input : kept(target)) {
        testing::internal::CaptureStdout();
        const std::string fault = check(input.second.data(), input.second.size());
        testing::internal::GetCapturedStdout();
        if (!fault.empty()) faults += input.first + ": " + fault + "\n";
    }
    return faults;
}

} // namespace fuzzregressions
