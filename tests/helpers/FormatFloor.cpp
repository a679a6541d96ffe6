// The floor of the upload format's work, for scripts/bench.sh: one in-process pass of the
// project's own compression, cipher and digest chain over a list of files, spread over all cores,
// as the upload does it (first pass: .lzma compression when asked, MD5; second pass: AES-256
// tokens of 512000 bytes with MD5 and SHA-1 of what S3 would hold). Nothing is written anywhere.
//
// Standard input: one file per line, "c <path>" for a file the engine compressed, "p <path>" for
// one it did not. Standard output: "files <n> bytes <n> wall <seconds> cpu <seconds>".
#include "utils/CryptoAlgorithms.h"
#include "utils/CryptoFilter.h"
#include "utils/HashInterface.h"
#include "utils/LzmaFilter.h"

#include <boost/iostreams/filtering_stream.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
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

uint64_t processFile(const Job& job) {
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
    in.push(qs::crypto::CryptoFilter(qs::crypto::EncProps(true, "AES256", key, key), 512000));
    in.push(source);
    uint64_t size = 0;
    drainStream(in, [&](const char* data, std::streamsize n) {
        md5.update(data, static_cast<size_t>(n));
        sha1.update(data, static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
    });
    md5.digest();
    sha1.digest();
    return size;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main() {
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
    const auto start = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
        workers.emplace_back([&] {
            for (size_t at; (at = next++) < jobs.size();) {
                try {
                    bytes += processFile(jobs[at]);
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
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    std::printf("files %zu bytes %llu wall %.3f cpu %.3f\n", jobs.size(), static_cast<unsigned long long>(bytes.load()),
                wall.count(), cpuSeconds());
    return failed ? 1 : 0;
}
