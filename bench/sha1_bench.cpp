// Throughput of sha1Update and sha1OfFile beside OpenSSL's SHA-1.
//
// The time does not depend on the bytes, so the buffer benchmarks hash the
// same buffer on every iteration.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "digest/sha1.h"

namespace {

constexpr size_t kReadChunk = 65536;
constexpr size_t kFileSize = 64u << 20;

std::vector<unsigned char> randomBuffer(size_t size) {
    std::mt19937 generator(1);
    std::vector<unsigned char> bytes(size);
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(generator());
    return bytes;
}

void ourUpdate(benchmark::State& state) {
    std::vector<unsigned char> buffer = randomBuffer(static_cast<size_t>(state.range(0)));
    unsigned char digest[20];
    for (auto _ : state) {
        Sha1Context context;
        sha1Init(&context);
        sha1Update(&context, buffer.data(), static_cast<uint32_t>(buffer.size()));
        sha1Final(digest, &context);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void opensslUpdate(benchmark::State& state) {
    std::vector<unsigned char> buffer = randomBuffer(static_cast<size_t>(state.range(0)));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
        EVP_DigestUpdate(context, buffer.data(), buffer.size());
        EVP_DigestFinal_ex(context, digest, &digestSize);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A 64 MiB file of random bytes in the temporary directory, made once and
// removed at exit. After the first pass it is served from the page cache, so
// the file benchmarks measure reading plus hashing, not the disk.
const std::string& benchFile() {
    static std::string path;
    if (!path.empty()) return path;
    std::random_device seed;
    path = (std::filesystem::temp_directory_path() / ("sha1_bench-" + std::to_string(seed())))
               .string();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::vector<unsigned char> chunk = randomBuffer(1u << 20);
    for (size_t written = 0; written < kFileSize; written += chunk.size()) {
        std::fwrite(chunk.data(), 1, chunk.size(), file);
    }
    std::fclose(file);
    std::atexit([] { std::filesystem::remove(path); });
    return path;
}

void ourFile(benchmark::State& state) {
    const std::string& path = benchFile();
    for (auto _ : state) {
        std::string hex = sha1OfFile(path.c_str());
        if (hex.empty()) state.SkipWithError("sha1OfFile failed");
        benchmark::DoNotOptimize(hex);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// The same read loop as sha1OfFile: end-of-file and error test before each
// 64 KiB read into one buffer.
void opensslFile(benchmark::State& state) {
    const std::string& path = benchFile();
    unsigned char chunk[kReadChunk];
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    for (auto _ : state) {
        FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            state.SkipWithError("cannot open the bench file");
            break;
        }
        EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
        while (!std::feof(file) && !std::ferror(file)) {
            size_t got = std::fread(chunk, 1, sizeof chunk, file);
            EVP_DigestUpdate(context, chunk, got);
        }
        EVP_DigestFinal_ex(context, digest, &digestSize);
        std::fclose(file);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(ourUpdate)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(opensslUpdate)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(ourFile)->Unit(benchmark::kMillisecond);
BENCHMARK(opensslFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
