// The plain driver of a fuzz target, built with any compiler: feeds every file named on the command
// line, and every file inside each folder named there (sorted by name), to the target once.
//
//     <name>_fuzz_replay fuzz/corpus/<name> fuzz/regressions/<name>
//
// A folder that does not exist counts as empty, so a target without regression inputs needs no
// placeholder. A defect ends the process (sanitizer report, abort), which fails the test.

#include "FuzzSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace {

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            std::vector<std::filesystem::path> inside;
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file())
                    inside.push_back(entry.path());
            }
            std::sort(inside.begin(), inside.end());
            files.insert(files.end(), inside.begin(), inside.end());
        } else if (std::filesystem::is_regular_file(path, error)) {
            files.push_back(path);
        }
    }

    for (const std::filesystem::path& path : files) {
        const std::vector<std::uint8_t> input = ReadFile(path);
        // A copy of its own, exactly as long as the input, so that a read past its end shows.
        std::vector<std::uint8_t> exact(input);
        static const std::uint8_t kNothing = 0;
        LLVMFuzzerTestOneInput(exact.empty() ? &kNothing : exact.data(), exact.size());
    }
    std::printf("%zu inputs replayed\n", files.size());
    if (files.empty()) {
        std::fprintf(stderr, "no inputs found\n");
        return 1;
    }
    return 0;
}
