// Labels: backup engine fidelity5
// Fixtures: fakecloud s3
// Timeout: 900
// A storage the engine can't reach or that breaks connections, as a run meets it:
//   - a storage whose port refuses connections: a cli copy up and a run with -e say on standard
//     error which storage they wait for and why, and give up after ServiceWaitTimeout with exit
//     code 1 (they used to wait in silence and without end);
//   - a storage behind a relay that resets every 20th request: the backup ends with every file,
//     and no retry waits longer than one request's own second repeat (the pace of the connection
//     test was shared by every request and never started again while failures came, so that a few
//     resets stalled the whole run for minutes).
#include "tests/daemon/EngineBackupSite.h"
#include "tests/support/CliTenant.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace peer_wait_test {

using namespace engine_backup_test;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A port of 127.0.0.1 bound and never listened on: every connection to it is refused, and no
// other program can take the port while the test holds it.
struct RefusingPort {
    asio::io_context io;
    tcp::socket socket{io};
    RefusingPort() {
        socket.open(tcp::v4());
        socket.bind({asio::ip::make_address("127.0.0.1"), 0});
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(socket.local_endpoint().port()); }
};

// A relay to a port of 127.0.0.1 that reads the requests passing through (a head, then the body
// its Content-Length announces) and resets the client's connection, instead of passing it on,
// at the head of every `every`-th request: none of such a request reaches the target.
class ResettingRelay {
public:
    ResettingRelay(uint16_t targetPort, size_t every) : targetPort_(targetPort), every_(every) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        thread_ = std::thread([this] { acceptAll(); });
    }
    ~ResettingRelay() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
            for (const auto& socket : sockets_) {
                ::shutdown(socket->native_handle(), SHUT_RDWR);
            }
        }
        thread_.join();
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    ResettingRelay(const ResettingRelay&) = delete;
    ResettingRelay& operator=(const ResettingRelay&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    size_t requests() const { return requests_; }
    size_t resets() const { return resets_; }

private:
    using Socket = std::shared_ptr<tcp::socket>;

    void acceptAll() {
        for (;;) {
            auto client = std::make_shared<tcp::socket>(io_);
            boost::system::error_code error;
            acceptor_.accept(*client, error);
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            if (!error) {
                sockets_.push_back(client);
                threads_.emplace_back([this, client] { serve(client); });
            }
        }
    }

    void serve(const Socket& client) {
        auto target = std::make_shared<tcp::socket>(io_);
        boost::system::error_code error;
        target->connect({asio::ip::make_address("127.0.0.1"), targetPort_}, error);
        {
            const std::lock_guard lock(mutex_);
            if (error || stopping_) {
                return;
            }
            sockets_.push_back(target);
        }
        std::atomic<bool> resetting{false};
        std::thread back([&] {
            std::array<char, 65536> data;
            boost::system::error_code failed;
            for (;;) {
                const size_t n = target->read_some(asio::buffer(data), failed);
                if (failed || asio::write(*client, asio::buffer(data.data(), n), failed) != n || failed) {
                    break;
                }
            }
            if (!resetting) {
                client->shutdown(tcp::socket::shutdown_send, failed);
            }
        });
        const bool reset = forward(*client, *target);
        if (reset) {
            resetting = true;
            client->set_option(asio::socket_base::linger(true, 0), error);
        }
        ::shutdown(target->native_handle(), SHUT_RDWR);
        back.join();
        if (reset) {
            // With a zero linger the close sends a reset, not an orderly end. Under the lock: the
            // relay's end reads the socket's descriptor to shut it down.
            const std::lock_guard lock(mutex_);
            ::close(client->release());
        }
    }

    // Passes the client's requests on; true when one was to be reset.
    bool forward(tcp::socket& from, tcp::socket& to) {
        static const std::regex lengthField(R"(\r\ncontent-length:[ \t]*(\d+))", std::regex::icase);
        std::array<char, 65536> data;
        std::string head;
        uint64_t bodyLeft = 0;
        boost::system::error_code error;
        for (;;) {
            const size_t n = from.read_some(asio::buffer(data), error);
            if (error) {
                return false;
            }
            std::string out;
            for (size_t at = 0; at < n;) {
                if (bodyLeft > 0) {
                    const size_t take = static_cast<size_t>(std::min<uint64_t>(bodyLeft, n - at));
                    out.append(data.data() + at, take);
                    bodyLeft -= take;
                    at += take;
                    continue;
                }
                head.push_back(data[at++]);
                if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
                    continue;
                }
                if (++requests_ % every_ == 0) {
                    ++resets_;
                    asio::write(to, asio::buffer(out), error);
                    return true;
                }
                std::smatch match;
                bodyLeft = std::regex_search(head, match, lengthField) ? std::stoull(match.str(1)) : 0;
                out += head;
                head.clear();
            }
            if (asio::write(to, asio::buffer(out), error) != out.size() || error) {
                return false;
            }
        }
    }

    uint16_t targetPort_;
    size_t every_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<Socket> sockets_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> requests_{0};
    std::atomic<size_t> resets_{0};
};

// Only a limit for a run that hangs; nothing waits for it to pass.
constexpr std::chrono::seconds kWaitLimit{120};

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace peer_wait_test

BOOST_AUTO_TEST_SUITE(EnginePeerWaitTest)

using namespace peer_wait_test;

// With ServiceWaitTimeout 4 the waiting line is said after 3 s of refusals, before the giving up:
// both name the storage's address and the refusal, and the run ends with exit code 1.
BOOST_AUTO_TEST_CASE(refusingStorageIsNamedAndGivenUp) {
    const RefusingPort refusing;
    const std::string storage = "the storage at " + refusing.url();
    const std::vector<std::string> refused{"S3Endpoint=" + refusing.url(), "UploadConnectionTestUrl=" + refusing.url(),
                                           "ServiceWaitTimeout=4"};
    const qs::test::CliS3Tenant tenant;
    qs::test::writeFile(tenant.work / "up.bin", qs::test::randomBytes(300000, 5));
    BackupSite site;
    site.write(smallTree());
    struct Case {
        const char* name;
        std::unique_ptr<qs::test::ChildProcess> child;
    };
    Case cases[] = {{"cli cp up", tenant.start({"cp", (tenant.work / "up.bin").string(), "qsfs:///up/"}, refused)},
                    {"-e", std::make_unique<qs::test::ChildProcess>(site.arguments(refused))}};
    for (Case& c : cases) {
        BOOST_TEST_CONTEXT(c.name) {
            const std::string waiting = "Waiting for " + storage + " to take a connection (connect: Connection refused); "
                                        "giving up after 4 s (ServiceWaitTimeout)\n";
            const std::string gaveUp = "Gave up: " + storage + " refused connections for 4 s (connect: Connection refused)\n";
            BOOST_TEST(c.child->waitForErrors(gaveUp, kWaitLimit), c.child->errors());
            BOOST_TEST(c.child->wait(kWaitLimit) == 1);
            const std::string err = c.child->errors();
            BOOST_TEST(holds(err, waiting), err);
            BOOST_TEST((holds(err, waiting) && err.find(waiting) < err.find(gaveUp)), err);
        }
    }
}

// Every 20th request to S3 is reset before it reaches S3: each costs that request a repeat, and
// the run stores every file without any wait longer than a request's second repeat (10 s).
BOOST_AUTO_TEST_CASE(resetConnectionsCostOneRequestEach) {
    BackupSite site;
    Tree files;
    for (int i = 0; i < 120; ++i) {
        files["d" + std::to_string(i % 6) + "/f" + std::to_string(i) + ".txt"] = qs::test::looseText(2000 + 37 * i, i);
    }
    files["big.bin"] = qs::test::fastRandomBytes(12 * kMiB, 3);
    site.write(files);
    ResettingRelay relay(s3Port(), 20);
    qs::test::ChildProcess child(site.arguments({"S3Endpoint=" + relay.url(), "LogLevel=TRACE"}));
    const auto started = std::chrono::steady_clock::now();
    const int code = child.wait(kLimit);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string err = child.errors();
    BOOST_TEST_MESSAGE("the run took " << took << " s for " << relay.requests() << " requests, " << relay.resets()
                                       << " of them reset");
    BOOST_TEST_REQUIRE(relay.resets() >= 3u, relay.requests() << " requests");
    BOOST_TEST_REQUIRE(code == 0, err.substr(err.size() > 20000 ? err.size() - 20000 : 0));
    site.checkStored(files);
    static const std::regex sleep(R"(Sleep before next attempt (\d+)s)");
    int longest = 0;
    int sleeps = 0;
    for (std::sregex_iterator it(err.begin(), err.end(), sleep), end; it != end; ++it) {
        longest = std::max(longest, std::stoi((*it)[1].str()));
        ++sleeps;
    }
    BOOST_TEST_MESSAGE(sleeps << " retry waits, the longest " << longest << " s");
    BOOST_TEST(longest <= 10, "a retry waited " << longest << " s");
}

BOOST_AUTO_TEST_SUITE_END()
