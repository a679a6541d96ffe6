// Cipher round trips from 100 threads at once: set-ups, contexts and hex texts share nothing but
// OpenSSL's own tables.
#include "utils/CryptoAlgorithms.h"
#include "utils/Vstring.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/detail/openssl_init.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Enciphers and deciphers a short text with set-ups that differ only in the direction flag.
// Everything is local to the call, so tasks can run it side by side; a mismatch is thrown with
// both texts in hex.
void multiThreadRoundTrip(const std::string& cipherName) {
    using namespace qs::crypto;
    const Vstring password = toVstring("580719264830571962048375");
    const Vstring salt = toVstring("90316257");
    const Vstring plainBytes = toVstring("Hello World What the deuce");
    const Vstring encBytes = cryptBuffer(plainBytes, EncProps(true, cipherName, password, salt));
    const Vstring decodedBytes = cryptBuffer(encBytes, EncProps(false, cipherName, password, salt));
    if (decodedBytes != plainBytes) {
        throw std::runtime_error(fmt::format("Error: decodedBytes {} != plainBytes {}", decodedBytes.toHexString(),
                                             plainBytes.toHexString()));
    }
}

} // namespace

BOOST_AUTO_TEST_CASE(MultiThreadOpenSSLTest) {
    boost::asio::ssl::detail::openssl_init<> init;
    boost::asio::io_context ioContext;
    std::vector<std::thread> threads;
    // A task that fails leaves its worker's run loop; the failure is counted here so that it
    // reaches the report instead of ending the process.
    std::atomic<int> failures{0};
    std::mutex firstFailureMutex;
    std::string firstFailure;
    // All tasks are queued before a thread starts: io_context::run returns as soon as no work is
    // left, so threads started first could end at once. The 10000 tasks of two round trips each
    // make 20000.
    for (int i = 0; i < 10000; ++i) {
        boost::asio::post(ioContext, [&] {
            try {
                multiThreadRoundTrip("AES256");
                multiThreadRoundTrip("DES-EDE3");
            } catch (const std::exception& error) {
                // The increment returns the old value, so exactly one task sees 0 and stores its
                // message; later failures are only counted.
                if (failures++ == 0) {
                    std::lock_guard lock(firstFailureMutex);
                    firstFailure = error.what();
                }
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        threads.emplace_back([&ioContext] { ioContext.run(); });
    }
    auto x = [&threads] {
        for (auto& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    };
    // After the joins no task can touch firstFailure any more, which is why the next check reads
    // it without the mutex.
    BOOST_CHECK_NO_THROW(x());
    BOOST_CHECK_MESSAGE(failures.load() == 0, fmt::format("{} round trips failed, the first with: {}", failures.load(), firstFailure));
}
