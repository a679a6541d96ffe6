// The floor of the transfer format's work, for scripts/bench.sh: one in-process pass of the
// project's own compression, cipher and digest chain over a list of files, spread over all cores.
// Nothing is written anywhere.
//
// Without arguments it measures the upload's chain (first pass: .lzma compression when asked,
// MD5; second pass: AES-256 tokens of 512000 bytes with MD5 and SHA-1 of what S3 would hold).
// With "decode" it first encodes every file that way into memory (not measured) and then measures
// the download's chain over the result, as the restore runs it: decipher, MD5 of the plain
// stream checked against the key, LZMA decoding.
//
// Standard input: one file per line, "c <path>" for a file the engine compressed, "p <path>" for
// one it did not. Standard output: "files <n> bytes <n> wall <seconds> cpu <seconds>" (bytes
// enciphered, the measured phase's wall and CPU time).
#include "utils/CryptoAlgorithms.h"
#include "utils/CryptoFilter.h"
#include "utils/HashFilter.h"
#include "utils/HashInterface.h"
#include "utils/LzmaFilter.h"

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::streamsize blockSize = 16 * 1024;

struct Job {
    bool compress = false;
    std::string path;
};

template <typename Consumer>
void drainStream(std::istream& in, Consumer&& consumer) {
    std::vector<char> buffer(blockSize);
    while (in) {
        in.read(buffer.data(), blockSize);
        if (in.gcount() > 0) {
            consumer(buffer.data(), in.gcount());
        }
    }
}

constexpr size_t tokenSize = 512000;

// What the upload would store for a file: the enciphered bytes and the key they open with.
struct Encoded {
    qs::crypto::Vstring key;
    std::string bytes;
    bool compressed = false;
};

// The upload's two passes; `keep` receives the enciphered bytes when given.
uint64_t encodeFile(const Job& job, Encoded* keep) {
    std::string staged;
    qs::crypto::HashInterface firstMd5("MD5");
    {
        std::ifstream file(job.path, std::ios::binary);
        if (!file) {
            throw std::runtime_error("Can't open " + job.path);
        }
        boost::iostreams::filtering_istream in;
        if (job.compress) {
            in.push(qs::iostreams::lzma_compressor(qs::iostreams::lzma_params(0, false), blockSize));
        }
        in.push(file);
        drainStream(in, [&](const char* data, std::streamsize n) {
            firstMd5.update(data, static_cast<size_t>(n));
            staged.append(data, static_cast<size_t>(n));
        });
    }
    const qs::crypto::Vstring key = firstMd5.digest();
    qs::crypto::HashInterface md5("MD5");
    qs::crypto::HashInterface sha1("SHA1");
    std::istringstream source(staged);
    boost::iostreams::filtering_istream in;
    in.push(qs::crypto::CryptoFilter(qs::crypto::EncProps(true, "AES256", key, key), tokenSize));
    in.push(source);
    uint64_t size = 0;
    drainStream(in, [&](const char* data, std::streamsize n) {
        md5.update(data, static_cast<size_t>(n));
        sha1.update(data, static_cast<size_t>(n));
        if (keep) {
            keep->bytes.append(data, static_cast<size_t>(n));
        }
        size += static_cast<uint64_t>(n);
    });
    md5.digest();
    sha1.digest();
    if (keep) {
        keep->key = key;
        keep->compressed = job.compress;
    }
    return size;
}

// The download's chain over stored bytes, as the restore runs it (every stage in pieces of a
// block); throws when the digest of the plain stream does not match the key.
uint64_t decodeFile(const Encoded& stored) {
    qs::crypto::HashFilter digest("MD5");
    {
        boost::iostreams::filtering_istream in;
        if (stored.compressed) {
            in.push(qs::iostreams::lzma_decompressor(16384), blockSize);
        }
        in.push(boost::ref(digest), blockSize);
        in.push(qs::crypto::CryptoFilter(qs::crypto::EncProps(false, "AES256", stored.key, stored.key), tokenSize),
                blockSize);
        in.push(boost::iostreams::array_source(stored.bytes.data(), stored.bytes.size()), blockSize);
        drainStream(in, [](const char*, std::streamsize) {});
    }
    if (digest.digest() != stored.key) {
        throw std::runtime_error("digest does not match");
    }
    return stored.bytes.size();
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs work(i) for every index on all cores; false when one of them threw.
bool onAllCores(size_t count, const std::function<void(size_t)>& work) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
        workers.emplace_back([&] {
            for (size_t at; (at = next++) < count;) {
                try {
                    work(at);
                } catch (const std::exception& error) {
                    std::cerr << error.what() << std::endl;
                    failed = true;
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    return !failed;
}

} // namespace

int main(int argc, char** argv) {
    // The chain's large buffers (the LZMA coder's above all) stay on the heap between files, as
    // the engine's allocator (tcmalloc) keeps them. Left to the C library's defaults, a list of
    // small files alone (nothing large freed early) had every coder mapped afresh and trimmed
    // away again: page faults ten times the chain's own work. The floor keeps the C library's
    // allocator: with tcmalloc its chain took as long or a little longer.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    const bool decode = argc > 1 && std::strcmp(argv[1], "decode") == 0;
    std::vector<Job> jobs;
    for (std::string line; std::getline(std::cin, line);) {
        if (line.size() > 2) {
            jobs.push_back({line[0] == 'c', line.substr(2)});
        }
    }
    // Large files first, so that no core is left with one at the end.
    std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
        std::error_code ea, eb;
        return std::filesystem::file_size(a.path, ea) > std::filesystem::file_size(b.path, eb);
    });
    std::vector<Encoded> stored(decode ? jobs.size() : 0);
    bool ok = true;
    if (decode) {
        ok = onAllCores(jobs.size(), [&](size_t i) { encodeFile(jobs[i], &stored[i]); });
    }
    std::atomic<uint64_t> bytes{0};
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    ok = onAllCores(jobs.size(), [&](size_t i) { bytes += decode ? decodeFile(stored[i]) : encodeFile(jobs[i], nullptr); }) && ok;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    std::printf("files %zu bytes %llu wall %.3f cpu %.3f\n", jobs.size(), static_cast<unsigned long long>(bytes.load()),
                wall.count(), cpuSeconds() - cpuBefore);
    return ok ? 0 : 1;
}
