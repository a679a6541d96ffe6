#pragma once
// Peers that fail the engine on purpose: a port that refuses every connection, and a relay that
// resets chosen requests on their way to a local server.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qs::test {

// A port of 127.0.0.1 bound and never listened on: every connection to it is refused, and no
// other program can take the port while the test holds it.
struct RefusingPort {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket{io};
    RefusingPort() {
        socket.open(boost::asio::ip::tcp::v4());
        socket.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(socket.local_endpoint().port()); }
};

// A relay to a port of 127.0.0.1 that reads the requests passing through (a head, then the body
// its Content-Length announces) and resets the client's connection, instead of passing it on,
// at the head of every request that `resets` picks (given the request's number, from 1, and its
// head): none of such a request reaches the target.
class ResettingRelay {
    using tcp = boost::asio::ip::tcp;

public:
    using Pick = std::function<bool(size_t number, const std::string& head)>;
    ResettingRelay(uint16_t targetPort, Pick resets) : targetPort_(targetPort), picks_(std::move(resets)) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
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
        target->connect({boost::asio::ip::make_address("127.0.0.1"), targetPort_}, error);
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
                const size_t n = target->read_some(boost::asio::buffer(data), failed);
                if (failed || boost::asio::write(*client, boost::asio::buffer(data.data(), n), failed) != n || failed) {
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
            client->set_option(boost::asio::socket_base::linger(true, 0), error);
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
            const size_t n = from.read_some(boost::asio::buffer(data), error);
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
                if (picks_(++requests_, head)) {
                    ++resets_;
                    boost::asio::write(to, boost::asio::buffer(out), error);
                    return true;
                }
                std::smatch match;
                bodyLeft = std::regex_search(head, match, lengthField) ? std::stoull(match.str(1)) : 0;
                out += head;
                head.clear();
            }
            if (boost::asio::write(to, boost::asio::buffer(out), error) != out.size() || error) {
                return false;
            }
        }
    }

    uint16_t targetPort_;
    Pick picks_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<Socket> sockets_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> requests_{0};
    std::atomic<size_t> resets_{0};
};

} // namespace qs::test
