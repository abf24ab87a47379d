// Replays inputs through a fuzz target without libFuzzer: every file named, and every file
// of every folder named (sorted by name), is given to LLVMFuzzerTestOneInput once. A crash,
// a sanitizer report or a leak ends the run with the name of the file on standard error.
//
//   qel_fuzz_replay_wire fuzz/wire/corpus [more folders or files]

#include "fuzz/QelFuzz.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

// A target without an initialiser leaves this NULL.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

std::vector<uint8_t> readFile(const std::filesystem::path &path, bool &ok)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ok = !file.bad();
    return bytes;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FOLDER-OR-FILE...\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);

    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        std::filesystem::path named = argv[i];
        if (std::filesystem::is_directory(named, error)) {
            std::vector<std::filesystem::path> inFolder;
            for (const auto &entry : std::filesystem::directory_iterator(named, error))
                if (entry.is_regular_file())
                    inFolder.push_back(entry.path());
            std::sort(inFolder.begin(), inFolder.end());
            files.insert(files.end(), inFolder.begin(), inFolder.end());
        } else if (std::filesystem::is_regular_file(named, error)) {
            files.push_back(named);
        } else {
            fprintf(stderr, "%s: no such file or folder\n", argv[i]);
            return 2;
        }
    }
    if (files.empty()) {
        fprintf(stderr, "no inputs in the folders given\n");
        return 2;
    }

    using Clock = std::chrono::steady_clock;
    double slowest = 0;
    std::filesystem::path slowestFile;
    for (const std::filesystem::path &file : files) {
        bool ok = false;
        std::vector<uint8_t> bytes = readFile(file, ok);
        if (!ok) {
            fprintf(stderr, "%s: can't be read\n", file.c_str());
            return 2;
        }
        fprintf(stderr, "%s (%zu bytes)\n", file.c_str(), bytes.size());
        // A copy of exactly the input's size, so that reading past its end is caught.
        std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.size() ? bytes.size() : 1]);
        std::copy(bytes.begin(), bytes.end(), input.get());
        Clock::time_point start = Clock::now();
        LLVMFuzzerTestOneInput(input.get(), bytes.size());
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (seconds > slowest) {
            slowest = seconds;
            slowestFile = file;
        }
    }
    printf("%zu inputs replayed; the slowest took %.3f s (%s)\n", files.size(), slowest, slowestFile.c_str());
    return 0;
}
