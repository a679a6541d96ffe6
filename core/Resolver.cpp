/*
 * Resolves a host name to IPv4 endpoints by sending DNS queries over UDP to a list of servers, one
 * at a time, until one gives an answer. resolve puts a FallbackResolver on the stack; its run
 * encodes the name, sends the first query and drives a private I/O context until finish has ended
 * the work. For each server a receive and a timer compete, and the attempt counter and done flag
 * decide whose handler still counts. readReply sorts a datagram into a kind, which decides between
 * waiting on, trying the next server and succeeding.
 */
#include "core/Resolver.h"

#include "core/Setting.h"
#include "utils/LogEntry.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>

namespace qs {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr const char* defaultDnsServers = "1.1.1.1 1.0.0.1 8.8.8.8 8.8.4.4";

Setting fallbackDnsServers{"FallbackDnsServers", defaultDnsServers,
                           "DNS servers asked, in order, when the system resolver fails or InternalDns is on: "
                           "IPv4 address[:port] items separated by blanks, commas or semicolons"};

constexpr std::size_t bufferSize = 0x4000;
constexpr std::size_t headerSize = 12;
// Counts the wire form: each label with its length byte, plus the closing zero byte.
constexpr std::size_t maxNameBytes = 255;
constexpr std::size_t maxLabelBytes = 63;
// Each hop of a well-formed name passes at least one label of two or more bytes, so a longer
// chain can only be a loop.
constexpr int maxPointerHops = static_cast<int>(maxNameBytes / 2) + 1;
constexpr std::uint16_t typeA = 1;
constexpr std::uint16_t classIn = 1;
constexpr std::uint16_t flagRecursionDesired = 0x0100;
constexpr std::uint16_t flagResponse = 0x8000;

// The query's question name in wire form; nullopt for a name that cannot be sent.
std::optional<std::string> encodeName(const std::string& host) {
    std::string name = host;
    // A trailing dot left in place would split into an empty last label, and the name would be
    // refused. A lone "." becomes empty here and is refused below.
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    if (name.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> labels;
    boost::algorithm::split(labels, name, [](char c) { return c == '.'; });
    std::string wire;
    // Each label follows its length byte, so "example.com" becomes 7, example, 3, com and a
    // closing 0: 13 bytes. An empty label, as in "a..b", is refused because its length 0 would end
    // the name early; the limit of 63 keeps clear the two top bits that mark a compression
    // pointer.
    for (const std::string& label : labels) {
        if (label.empty() || label.size() > maxLabelBytes) {
            return std::nullopt;
        }
        wire += static_cast<char>(label.size());
        wire += label;
    }
    wire += '\0';
    if (wire.size() > maxNameBytes) {
        return std::nullopt;
    }
    return wire;
}

// DNS numbers go high byte first, whatever the machine's own order: 0x0100 is written as 1, then
// 0.
void putUint16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

// A 12-byte header, then one question. The four counts announce that question and no records in
// the other sections. For "example.com" the message has 12 + 13 + 4 = 29 bytes.
std::string encodeQuery(std::uint16_t id, const std::string& wireName) {
    std::string message;
    putUint16(message, id);
    putUint16(message, flagRecursionDesired);
    putUint16(message, 1);
    putUint16(message, 0);
    putUint16(message, 0);
    putUint16(message, 0);
    message += wireName;
    putUint16(message, typeA);
    putUint16(message, classIn);
    return message;
}

// Reads a received datagram; every read is checked against its length.
class MessageReader {
public:
    MessageReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Compares by subtraction because pos_ + bytes could wrap round for a large count; the first
    // test keeps the difference from going below zero.
    bool has(std::size_t bytes) const { return pos_ <= size_ && size_ - pos_ >= bytes; }
    std::size_t position() const { return pos_; }

    std::optional<std::uint16_t> uint16() {
        if (!has(2)) {
            return std::nullopt;
        }
        const std::uint16_t value = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        return value;
    }

    bool skip(std::size_t bytes) {
        if (!has(bytes)) {
            return false;
        }
        pos_ += bytes;
        return true;
    }

    // Checks nothing itself: the caller must first ask has() for the bytes it is going to read.
    const std::uint8_t* here() const { return data_ + pos_; }

    // A name, following compression pointers, as its labels joined with ".". Reading goes on
    // after the name's end, or after its first pointer. nullopt when it runs outside the
    // message, grows beyond 255 bytes, or its pointers loop.
    std::optional<std::string> name() {
        std::string text;
        std::size_t copied = 0;
        std::size_t at = pos_;
        std::optional<std::size_t> resumeAt;
        int hops = 0;
        for (;;) {
            if (at >= size_) {
                return std::nullopt;
            }
            const std::uint8_t length = data_[at];
            // Both top bits set mark a pointer, whose other 14 bits are an offset from the start
            // of the message. The bytes 0xc0 0x0c give 0 << 8 | 12 = 12, the first byte after the
            // header, where the question's name begins.
            if (length >= 0xc0) {
                if (at + 1 >= size_ || ++hops > maxPointerHops) {
                    return std::nullopt;
                }
                if (!resumeAt) {
                    resumeAt = at + 2;
                }
                at = static_cast<std::size_t>(length & 0x3f) << 8 | data_[at + 1];
                continue;
            }
            if (length == 0) {
                if (!resumeAt) {
                    resumeAt = at + 1;
                }
                break;
            }
            // 64..191 are label kinds that were never put to use.
            if (length > maxLabelBytes || at + 1 + length > size_) {
                return std::nullopt;
            }
            copied += 1 + length;
            // The added 1 is the closing zero byte, not read yet. The count covers the expanded
            // name, so pointers cannot make a short message yield an overlong text.
            if (copied + 1 > maxNameBytes) {
                return std::nullopt;
            }
            if (!text.empty()) {
                text += '.';
            }
            text.append(reinterpret_cast<const char*>(data_ + at + 1), length);
            at += 1 + length;
        }
        // The loop breaks only at a zero length byte, and by then resumeAt is set, there or at an
        // earlier pointer. A failed read never gets here and leaves pos_ unchanged.
        pos_ = *resumeAt;
        return text;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Decides what onDatagram does next: NotOurs stays with the same server and its running timer,
// Unreadable and NoRecords go to the next server at once, Answer ends the resolution.
enum class ReplyKind {
    NotOurs,     // some other datagram: keep waiting
    Unreadable,  // our reply, but broken
    NoRecords,
    Answer,
};

struct Reply {
    ReplyKind kind = ReplyKind::NotOurs;
    std::vector<asio::ip::address_v4> addresses;
};

std::string withoutTrailingDot(std::string name) {
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    return name;
}

// Until header and question have matched, every failure gives NotOurs and the wait goes on. After
// that, a broken record gives Unreadable and the server is given up.
Reply readReply(const std::uint8_t* data, std::size_t size, std::uint16_t id, const std::string& host) {
    MessageReader reader(data, size);
    if (!reader.has(headerSize)) {
        return {};
    }
    // The length check above covers these four reads and the skip of the last two counts, so the
    // optionals need no test.
    const std::uint16_t replyId = *reader.uint16();
    const std::uint16_t flags = *reader.uint16();
    const std::uint16_t questions = *reader.uint16();
    const std::uint16_t answers = *reader.uint16();
    reader.skip(4);
    if (replyId != id || !(flags & flagResponse) || questions != 1) {
        return {};
    }
    // The question tells our reply from a forged one: one that cannot be read is not ours.
    const auto questionName = reader.name();
    const auto questionType = reader.uint16();
    const auto questionClass = reader.uint16();
    // DNS names ignore case. The reader returns names without a closing dot, so a host given as
    // "example.com." has to lose its own before the comparison.
    if (!questionName || !questionType || !questionClass || *questionType != typeA || *questionClass != classIn ||
        !boost::algorithm::iequals(*questionName, withoutTrailingDot(host), std::locale::classic())) {
        return {};
    }
    if (answers == 0) {
        return {ReplyKind::NoRecords, {}};
    }
    // Stays an Answer even when no A record turns up, as in a reply holding only aliases; the
    // address list is then empty.
    Reply reply{ReplyKind::Answer, {}};
    for (std::uint16_t i = 0; i < answers; ++i) {
        const auto name = reader.name();
        const auto type = reader.uint16();
        // Passes over the class and the time to live, which are not used.
        if (!name || !type || !reader.skip(2 + 4)) {
            return {ReplyKind::Unreadable, {}};
        }
        const auto dataLength = reader.uint16();
        if (!dataLength || !reader.has(*dataLength)) {
            return {ReplyKind::Unreadable, {}};
        }
        if (*type == typeA) {
            if (*dataLength < 4) {
                return {ReplyKind::Unreadable, {}};
            }
            const std::uint8_t* d = reader.here();
            reply.addresses.emplace_back(asio::ip::address_v4::bytes_type{d[0], d[1], d[2], d[3]});
        }
        // Moves on by the stated length for A records too, since here() did not advance. It cannot
        // fail: has() has just confirmed the bytes.
        reader.skip(*dataLength);
    }
    return reply;
}

std::uint16_t randomId() {
    // Fresh for every query: a reply has to carry it, which an off-path sender cannot guess.
    static thread_local std::random_device source;
    return static_cast<std::uint16_t>(source() & 0xffff);
}

// The state of one resolution; lives on the stack of resolve.
class FallbackResolver {
public:
    FallbackResolver(const TcpResolverQuery& query, const FallbackResolverOptions& options)
        : socket_(io_), timer_(io_), servers_(options.servers), timeout_(options.timeout),
          host_(query.host_name()), service_(query.service_name()) {
        boost::system::error_code error;
        socket_.open(udp::v4(), error);
        if (error) {
            throw boost::system::system_error(error, "open");
        }
    }

    TcpResolverResults run(boost::system::error_code& error) {
        const std::optional<std::string> wireName = encodeName(host_);
        if (!wireName) {
            error = asio::error::invalid_argument;
            return {};
        }
        wireName_ = *wireName;
        // With an empty server list, or when every send fails, this call has already reached
        // finish, and io_.run() below returns at once for want of work.
        askCurrentServer();
        try {
            io_.run();
        } catch (const boost::system::system_error& e) {
            // A code set by finish is kept; otherwise the exception's code is taken, so that the
            // failure is not returned as success.
            if (!error_) {
                error_ = e.code();
            }
        }
        error = error_;
        return error ? TcpResolverResults() : results_;
    }

private:
    void askCurrentServer() {
        if (current_ >= servers_.size()) {
            finish(asio::error::host_not_found);
            return;
        }
        // Raised before the handlers below copy it, so that handlers of earlier attempts no longer
        // match. If the first server times out, the count goes from 1 to 2 in the timer's handler
        // and to 3 for the second server.
        ++attempt_;
        id_ = randomId();
        const std::string query = encodeQuery(id_, wireName_);
        boost::system::error_code error;
        socket_.send_to(asio::buffer(query), servers_[current_], 0, error);
        if (error) {
            QS_LOG_TRACE("DNS query to {} failed: {}", servers_[current_].address().to_string(), error.message());
            moveOn();
            return;
        }
        timer_.expires_after(timeout_);
        timer_.async_wait([this, attempt = attempt_](const boost::system::error_code& error) {
            // Cancelling the timer cannot recall a handler already queued with a clear error, so
            // the attempt and done tests are needed besides the error test.
            if (error || attempt != attempt_ || done_) {
                return;
            }
            // Ends the pending receive; its handler sees an old attempt and does nothing.
            ++attempt_;
            socket_.cancel();
            moveOn();
        });
        receive();
    }

    // Waits for one datagram under the current attempt. buffer_ and sender_ are members because
    // they must outlive this call, which returns before they are filled.
    void receive() {
        socket_.async_receive_from(asio::buffer(buffer_), sender_,
                                   [this, attempt = attempt_](const boost::system::error_code& error, std::size_t size) {
                                       if (attempt != attempt_ || done_) {
                                           return;
                                       }
                                       onDatagram(error, size);
                                   });
    }

    void onDatagram(const boost::system::error_code& error, std::size_t size) {
        if (error) {
            timer_.cancel();
            moveOn();
            return;
        }
        // A datagram from elsewhere is dropped and the receive started again. The timer is not
        // restarted, so stray traffic cannot stretch the server's time.
        if (sender_ != servers_[current_]) {
            receive();
            return;
        }
        Reply reply = readReply(buffer_.data(), size, id_, host_);
        switch (reply.kind) {
        case ReplyKind::NotOurs:
            receive();
            return;
        case ReplyKind::Unreadable:
        case ReplyKind::NoRecords:
            timer_.cancel();
            moveOn();
            return;
        case ReplyKind::Answer:
            timer_.cancel();
            succeed(reply.addresses);
            return;
        }
    }

    void moveOn() {
        ++current_;
        askCurrentServer();
    }

    void succeed(const std::vector<asio::ip::address_v4>& addresses) {
        const auto port = static_cast<unsigned short>(std::atoi(service_.c_str()));
        std::vector<asio::ip::tcp::endpoint> endpoints;
        for (const auto& address : addresses) {
            endpoints.emplace_back(address, port);
        }
        results_ = TcpResolverResults::create(endpoints.begin(), endpoints.end(), host_, service_);
        finish({});
    }

    // Cancelling the timer and closing the socket leaves only handlers that see done_ and return,
    // so io_.run() runs out of work and gives control back to run.
    void finish(const boost::system::error_code& error) {
        done_ = true;
        error_ = error;
        timer_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    // Must stay declared before the socket and the timer: they are built on it and have to be
    // destroyed before it.
    asio::io_context io_;
    udp::socket socket_;
    asio::steady_timer timer_;
    std::vector<udp::endpoint> servers_;
    std::chrono::milliseconds timeout_;
    std::size_t current_ = 0;
    // Counts queries and time-outs, so handlers of an attempt that is over do nothing.
    std::uint64_t attempt_ = 0;
    bool done_ = false;
    std::string host_;
    std::string service_;
    std::string wireName_;
    std::uint16_t id_ = 0;
    std::array<std::uint8_t, bufferSize> buffer_{};
    udp::endpoint sender_;
    boost::system::error_code error_;
    TcpResolverResults results_;
};

} // namespace

std::vector<udp::endpoint> parseDnsServers(const std::string& text) {
    std::vector<std::string> items;
    boost::algorithm::split(items, text, boost::algorithm::is_any_of(" \t,;"), boost::algorithm::token_compress_on);
    std::vector<udp::endpoint> servers;
    for (const std::string& item : items) {
        // Adjacent separators are merged, but one at the start or end of the text still yields an
        // empty item.
        if (item.empty()) {
            continue;
        }
        const std::size_t colon = item.find(':');
        const std::string address = item.substr(0, colon);
        unsigned long port = 53;
        bool readable = true;
        if (colon != std::string::npos) {
            const std::string portText = item.substr(colon + 1);
            char* end = nullptr;
            port = std::strtoul(portText.c_str(), &end, 10);
            // The port text must be a number from 1 to 65535 to its last character: "5353" passes,
            // while "", "0", "70000" and "53x" make the item unreadable.
            readable = !portText.empty() && *end == '\0' && port >= 1 && port <= 65535;
        }
        boost::system::error_code error;
        const auto ip = asio::ip::make_address_v4(address, error);
        if (!readable || error) {
            QS_LOG_WARNING("Ignoring DNS server '{}': expected an IPv4 address with an optional :port", item);
            continue;
        }
        servers.emplace_back(ip, static_cast<unsigned short>(port));
    }
    return servers;
}

TcpResolverResults resolve(const TcpResolverQuery& query, boost::system::error_code& error,
                           const FallbackResolverOptions& options) {
    error.clear();
    FallbackResolver resolver(query, options);
    return resolver.run(error);
}

TcpResolverResults resolve(asio::io_context&, const TcpResolverQuery& query, boost::system::error_code& error) {
    std::string servers;
    try {
        servers = fallbackDnsServers.value();
    } catch (const std::exception& e) {
        // Resolving reports failures through the error code; a settings service that is not up
        // yet is no reason to fail it.
        QS_LOG_TRACE("Using the built-in DNS servers: {}", e.what());
        servers = defaultDnsServers;
    }
    FallbackResolverOptions options;
    // The time-out keeps its default of 1000 ms, so with the four built-in servers a call takes
    // about 4 s to fail when none replies. A list without a readable item fails at once with
    // host_not_found.
    options.servers = parseDnsServers(servers);
    return resolve(query, error, options);
}

} // namespace qs
