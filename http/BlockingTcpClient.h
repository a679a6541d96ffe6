#pragma once
// One outgoing TCP connection, optionally wrapped in TLS, whose every operation blocks the calling
// thread and gives up after a fixed time limit. Resolve and connect are each bounded as a whole;
// after the connection opened, the limit bounds every wait for the peer (each system call that
// sends or receives: no byte moving for that long ends the step). A peer that moves a byte now
// and then never lets that limit run out: the low-speed rule (setLowSpeedRule) bounds a whole
// exchange instead, ending it when it moved fewer bytes than a floor over a window. A time-out
// of either kind closes the socket and the operation throws
// boost::system::system_error with timed_out; every failure is thrown through
// boost::throw_exception, so callers can attach error info, and its text starts with the
// operation's name ("connect", "write", "handshake", "read_until", "read", "resolve").
//
// Resolve and connect run on a private I/O context that runs only inside them, so they need no
// shared event loop; one thread at a time may use the object. The contexts (each with its epoll
// set, event and timer descriptors) are lent from a process-wide store and go back to it, emptied,
// when the connection goes: a server that closes every connection costs a socket per request,
// not a new event loop. Once connected, the socket blocks and carries the time limit itself
// (SO_RCVTIMEO, SO_SNDTIMEO): a read is one recv that waits in the kernel, with no poll before it
// and no event loop around it, and both pieces of a write go out in one sendmsg. The TLS stream
// runs over the same blocking calls. Reads and writes go through the TLS stream only after a
// successful handshake, so a proxy tunnel can be opened in clear first.
//
// Internal to the HTTP client: include it only from http/*.cpp.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

class BlockingTcpClient {
public:
    using tcp = boost::asio::ip::tcp;

    // The connected socket as the TLS stream's lower layer: blocking reads and writes of the
    // socket's descriptor, each wait bounded by the socket's own time limit.
    // The low-speed rule of an exchange: fewer than `floorBytes` moved (sent and received
    // together) over a window of `window` ends it. Windows follow each other from the start of
    // the exchange; the rule is checked whenever a send or receive returns, so a window that
    // ended is judged at the next byte that moves (a silent peer meets the step's time limit).
    struct SpeedFloor {
        using Clock = std::chrono::steady_clock;
        uint64_t floorBytes = 0; // 0: no rule
        Clock::duration window{};
        Clock::time_point windowStart = Clock::now();
        uint64_t moved = 0;
        // A window passed with too few bytes: the exchange ended by this rule.
        bool breached = false;

        void restart() {
            windowStart = Clock::now();
            moved = 0;
            breached = false;
        }
        // Counts `count` bytes that moved; false when a window passed with too few.
        bool record(size_t count);
    };

    class BlockingSocket {
    public:
        using lowest_layer_type = tcp::socket;
        using executor_type = tcp::socket::executor_type;

        BlockingSocket(tcp::socket& socket, SpeedFloor& floor) : socket_(socket), floor_(floor) {}
        lowest_layer_type& lowest_layer() { return socket_; }
        const lowest_layer_type& lowest_layer() const { return socket_; }
        executor_type get_executor() { return socket_.get_executor(); }

        // One recv into the first buffer; 0 bytes with eof at the end of the stream, timed_out
        // when the peer sent nothing within the limit.
        template <typename MutableBuffers>
        size_t read_some(const MutableBuffers& buffers, boost::system::error_code& error) {
            const boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
            return receive(first.data(), first.size(), error);
        }
        // One sendmsg of the buffers (up to 16 of them).
        template <typename ConstBuffers>
        size_t write_some(const ConstBuffers& buffers, boost::system::error_code& error) {
            std::array<boost::asio::const_buffer, 16> pieces;
            size_t count = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
                if (boost::asio::const_buffer(*it).size() != 0) {
                    pieces[count++] = *it;
                }
            }
            return send(pieces.data(), count, error);
        }

        size_t receive(void* data, size_t size, boost::system::error_code& error);
        size_t send(const boost::asio::const_buffer* pieces, size_t count, boost::system::error_code& error);

    private:
        tcp::socket& socket_;
        SpeedFloor& floor_;
    };
    using TlsStream = boost::asio::ssl::stream<BlockingSocket&>;

    explicit BlockingTcpClient(std::chrono::seconds timeLimit);
    ~BlockingTcpClient();
    BlockingTcpClient(const BlockingTcpClient&) = delete;
    BlockingTcpClient& operator=(const BlockingTcpClient&) = delete;

    // The addresses of host and port. The system resolver is asked first and the engine's own DNS
    // client when it fails; with `internalDns` only the latter.
    std::vector<tcp::endpoint> resolve(const std::string& host, const std::string& port, bool internalDns);
    // Connects to the first endpoint that accepts; throws the last endpoint's error. Afterwards the
    // endpoint list holds the connected endpoint, or the tried ones after a failure.
    void connect(const std::vector<tcp::endpoint>& endpoints);
    // Puts a TLS stream over the socket; `serverName` goes into the SNI extension when not empty
    // and not an address literal (which SNI cannot carry). The connection keeps the context.
    void createTlsStream(std::shared_ptr<boost::asio::ssl::context> context, const std::string& serverName);
    void handshake();
    void write(const char* data, size_t size);
    // Both pieces, in order, in as few sends as the stream allows.
    void write(const char* first, size_t firstSize, const char* second, size_t secondSize);
    // Reads until `delimiter` is in the buffer; returns the count up to and including it.
    size_t readUntil(boost::asio::streambuf& buffer, const std::string& delimiter);
    size_t readExactly(boost::asio::streambuf& buffer, size_t count);
    size_t readAtLeast(boost::asio::streambuf& buffer, size_t count);

    void setKeepAlive(bool on);
    // Sets the low-speed rule for the exchanges from now on (0 bytes: none).
    void setLowSpeedRule(uint64_t floorBytes, std::chrono::seconds window);
    // The last exchange's time-out came from the low-speed rule.
    bool lowSpeedBreached() const { return speedFloor_.breached; }
    // Whether an idle connection can carry another request: false when the peer closed its end,
    // reset it, or sent something nobody asked for (a server's parting reply, a TLS alert).
    // Never blocks.
    bool usableAfterIdle();

    // The connection's receive buffer, for the caller's reads: its room is made once and serves
    // every request on the connection. Emptied at the start of each exchange, by startExchange(),
    // which also lets go of the room a large chunked reply left behind and starts the low-speed
    // rule's first window.
    boost::asio::streambuf& received() { return *received_; }
    void startExchange();

    tcp::socket& socket() { return socket_; }
    TlsStream* tlsStream() { return tls_.get(); }
    // The resolved endpoints before connecting, the connected endpoint after.
    const std::vector<tcp::endpoint>& endpoints() const { return endpoints_; }

    // "{}:{}" of the bound address, empty when unknown.
    std::string localEndpointText() const;
    // "{}:{}" of the first endpoint of the list, empty when the list is empty.
    std::string remoteEndpointText() const;
    // "{local} -> {remote}".
    std::string endpointsText() const;

private:
    template <typename Start>
    size_t run(const char* context, Start&& start);
    // One read of at most `room` bytes into the buffer, through TLS after the handshake; throws
    // the step's error.
    size_t readOnce(boost::asio::streambuf& buffer, size_t room, const char* context);
    // After a failed step: a time-out or a failure leaves the socket closed.
    [[noreturn]] void failStep(boost::system::error_code error, const char* context);
    // The connected socket blocks, each send and receive bounded by the time limit.
    void makeBlocking();
    void watchDeadline();
    void closeOnDeadline();

    // Lends an I/O context from the store and takes it back.
    struct ContextLease {
        ContextLease();
        ~ContextLease();
        ContextLease(const ContextLease&) = delete;
        ContextLease& operator=(const ContextLease&) = delete;
        std::unique_ptr<boost::asio::io_context> context;
        // False when work the object cannot see may still come (a resolve left running).
        bool reusable = true;
    };

    std::chrono::seconds timeLimit_;
    // Declared before everything that uses the context, so it goes back last.
    ContextLease lease_;
    boost::asio::io_context& io_;
    // Set by the destructor: the deadline watch stops re-arming itself.
    bool closing_ = false;
    // An asynchronous resolve is under way (its lookup runs on the resolver's own thread).
    bool resolving_ = false;
    tcp::socket socket_;
    SpeedFloor speedFloor_;
    BlockingSocket blocking_{socket_, speedFloor_};
    std::unique_ptr<tcp::resolver> resolver_;
    std::shared_ptr<boost::asio::ssl::context> tlsContext_;
    std::unique_ptr<TlsStream> tls_;
    // Armed at the earliest step deadline and moved on only when it fires before the running
    // step's own: resetting a timer per step costs a system call and a handler run each time.
    boost::asio::steady_timer deadline_;
    boost::asio::steady_timer::time_point stepDeadline_ = boost::asio::steady_timer::time_point::max();
    boost::system::error_code lastError_;
    std::vector<tcp::endpoint> endpoints_;
    bool tlsReady_ = false;
    std::unique_ptr<boost::asio::streambuf> received_ = std::make_unique<boost::asio::streambuf>();
};
