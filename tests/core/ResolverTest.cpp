// Labels: periphery
#include "core/Resolver.h"
#include "core/SettingsManager.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/test/unit_test.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

using Bytes = std::string;

// The flag has a default, so a braced reply alone makes a datagram from the port that was asked.
struct Datagram {
    Bytes bytes;
    // Sent from a second socket of the responder: right address, wrong port.
    bool fromOtherPort = false;
};

// A DNS server on 127.0.0.1 that answers each query with what the test's function returns.
class Responder {
public:
    using Answer = std::function<std::vector<Datagram>(const Bytes& query)>;

    // Port 0 lets the system choose free ports, so several responders can live side by side. Both
    // sockets are bound before the constructor returns, and a query sent right afterwards waits in
    // the socket even if the thread hasn't run yet.
    explicit Responder(Answer answer)
        : answer_(std::move(answer)), socket_(io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
          otherSocket_(io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
        // The first receive must be pending before the thread starts: run() returns at once when
        // the context has no work.
        receive();
        thread_ = std::thread([this] { io_.run(); });
    }

    ~Responder() {
        // Stopped before the join, because the pending receive would keep run() going for ever.
        // The join comes before the members are destroyed, as the handler uses them on that
        // thread.
        io_.stop();
        thread_.join();
    }

    udp::endpoint endpoint() const { return socket_.local_endpoint(); }

    std::vector<Bytes> queries() const {
        // Returns a copy made under the lock, since the responder's thread may be adding a query
        // at the same moment.
        std::lock_guard lock(mutex_);
        return queries_;
    }

private:
    // One receive is pending at a time, and the handler asks for the next as its last step. The
    // buffer and sender_ are shared by all rounds, so they mustn't be handed out again while a
    // query is still being answered.
    void receive() {
        socket_.async_receive_from(asio::buffer(buffer_), sender_, [this](boost::system::error_code error, std::size_t size) {
            if (error) {
                return;
            }
            const Bytes query(buffer_.data(), size);
            {
                // Recorded before anything is sent, so a test that has got its answer is sure to
                // find the query in queries(). The lock is released before the test's function
                // runs.
                std::lock_guard lock(mutex_);
                queries_.push_back(query);
            }
            // The datagrams leave in the order of the list, which lets a test put a forged one
            // ahead of the real one. The function runs on the responder's thread.
            for (const Datagram& datagram : answer_(query)) {
                (datagram.fromOtherPort ? otherSocket_ : socket_).send_to(asio::buffer(datagram.bytes), sender_);
            }
            receive();
        });
    }

    Answer answer_;
    // Declared ahead of the sockets, which are constructed from it and must be destroyed before
    // it.
    asio::io_context io_;
    udp::socket socket_;
    udp::socket otherSocket_;
    std::array<char, 0x4000> buffer_{};
    udp::endpoint sender_;
    mutable std::mutex mutex_;
    std::vector<Bytes> queries_;
    std::thread thread_;
};

// High byte first, the order DNS uses on the wire: 0x8180 becomes 81 80.
void putUint16(Bytes& out, unsigned value) {
    out += static_cast<char>((value >> 8) & 0xff);
    out += static_cast<char>(value & 0xff);
}

Bytes uint16(unsigned value) {
    Bytes out;
    putUint16(out, value);
    return out;
}

// Puts each label behind its length and closes with a zero byte: "a.bc" becomes 01 'a' 02 'b' 'c'
// 00. Lengths aren't checked, and a final dot would add an empty label, so callers pass plain
// names without one.
Bytes wireName(const std::string& dotted) {
    Bytes out;
    std::size_t start = 0;
    while (start <= dotted.size()) {
        // Without a further dot, find gives npos and the minimum turns it into the end of the
        // text. After that last label start lies one past the size, which ends the loop.
        const std::size_t dot = std::min(dotted.find('.', start), dotted.size());
        out += static_cast<char>(dot - start);
        out += dotted.substr(start, dot - start);
        start = dot + 1;
    }
    return out + '\0';
}

// The question section of a query: everything behind its 12-byte header.
Bytes questionOf(const Bytes& query) {
    return query.substr(12);
}

// A record whose owner name points back at the question's name (offset 12).
Bytes record(unsigned type, const Bytes& data, const Bytes& owner = "\xc0\x0c") {
    // In order: owner, type, class 1 (internet), a life of 3600 seconds, data length, data. The
    // life is built with an explicit length because its leading zero bytes would end a C string.
    // With the two-byte pointer as owner, an address record takes 2+2+2+4+2+4 = 16 bytes.
    return owner + uint16(type) + uint16(1) + Bytes("\x00\x00\x0e\x10", 4) + uint16(static_cast<unsigned>(data.size())) + data;
}

Bytes aRecord(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    return record(1, Bytes{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
}

// A reply to the query: its id unless another is given, response flags, its question.
Bytes reply(const Bytes& query, const std::vector<Bytes>& answers, int idDelta = 0, unsigned flags = 0x8180) {
    // The bytes are made unsigned first; a plain char above 0x7f could otherwise extend its sign
    // over the whole id.
    const unsigned id = (static_cast<unsigned char>(query[0]) << 8 | static_cast<unsigned char>(query[1]));
    // The id wraps within 16 bits, so 0xffff with a delta of 1 gives 0 and still differs from the
    // query's. The header counts one question, the given answers and nothing in the other two
    // sections.
    Bytes out = uint16((id + static_cast<unsigned>(idDelta)) & 0xffff) + uint16(flags) + uint16(1) +
                uint16(static_cast<unsigned>(answers.size())) + uint16(0) + uint16(0) + questionOf(query);
    for (const Bytes& answer : answers) {
        out += answer;
    }
    return out;
}

// The records are captured by value, since the function outlives this call and runs later on the
// responder's thread.
Responder::Answer answering(std::vector<Bytes> records) {
    return [records](const Bytes& query) { return std::vector<Datagram>{{reply(query, records)}}; };
}

// The query is still recorded, so a test can tell a server that was asked and kept quiet from one
// never asked.
Responder::Answer silent() {
    return [](const Bytes&) { return std::vector<Datagram>{}; };
}

// The default time-out is waited out once for a silent server, and an answering one on a busy
// machine must still come within it.
qs::FallbackResolverOptions options(std::initializer_list<const Responder*> servers,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(1)) {
    qs::FallbackResolverOptions result;
    for (const Responder* server : servers) {
        // The order of the list is the order in which the resolver is expected to ask.
        result.servers.push_back(server->endpoint());
    }
    result.timeout = timeout;
    return result;
}

std::vector<std::string> endpointTexts(const qs::TcpResolverResults& results) {
    std::vector<std::string> texts;
    for (const auto& entry : results) {
        texts.push_back(entry.endpoint().address().to_string() + ":" + std::to_string(entry.endpoint().port()));
    }
    return texts;
}

struct Resolution {
    boost::system::error_code error;
    std::vector<std::string> endpoints;
};

Resolution resolveWith(const std::string& host, const std::string& service, const qs::FallbackResolverOptions& opts) {
    Resolution r;
    r.error = asio::error::timed_out;  // must be cleared on success
    r.endpoints = endpointTexts(qs::resolve(qs::TcpResolverQuery(host, service), r.error, opts));
    return r;
}

// For cases where no server should time out: long enough never to matter.
constexpr std::chrono::milliseconds patient{10'000};

} // namespace

BOOST_AUTO_TEST_SUITE(ResolverTest)

BOOST_AUTO_TEST_CASE(queryIsOneRecursiveQuestionForTheHost) {
    Responder server(answering({aRecord(10, 0, 0, 1)}));
    const auto opts = options({&server}, patient);
    // Three rounds, because two random 16-bit ids are equal once in 65536 runs, which would fail
    // the id check below now and then. All three being equal is about one in four thousand
    // million.
    for (int i = 0; i < 3; ++i) {
        resolveWith("a.bc.def", "443", opts);
    }
    const std::vector<Bytes> queries = server.queries();
    BOOST_TEST_REQUIRE(queries.size() == 3u);
    // All but the two id bytes: only the recursion flag set, one question, three empty sections,
    // then the name, type 1 (A) and class 1. The name's literals are split because "\x01a" would
    // be read as the single byte 0x1a.
    const Bytes expectedTail = uint16(0x0100) + uint16(1) + uint16(0) + uint16(0) + uint16(0) +
                               Bytes("\x01" "a" "\x02" "bc" "\x03" "def", 9) + '\0' + uint16(1) + uint16(1);
    for (const Bytes& query : queries) {
        BOOST_TEST(query.substr(2) == expectedTail);
    }
    // The transaction id is drawn afresh for every query.
    BOOST_TEST(!(queries[0].substr(0, 2) == queries[1].substr(0, 2) && queries[1].substr(0, 2) == queries[2].substr(0, 2)));
}

BOOST_AUTO_TEST_CASE(aRecordsBecomeEndpointsOnTheServicePort) {
    Responder server(answering({aRecord(192, 0, 2, 7), aRecord(192, 0, 2, 8)}));
    const Resolution r = resolveWith("files.example.net", "443", options({&server}, patient));
    BOOST_TEST(!r.error);
    BOOST_TEST(r.endpoints == (std::vector<std::string>{"192.0.2.7:443", "192.0.2.8:443"}));

    boost::system::error_code error;
    const auto results = qs::resolve(qs::TcpResolverQuery("files.example.net", "8080"), error, options({&server}, patient));
    // Stops the case here if the count is wrong, as begin() is read through below.
    BOOST_TEST_REQUIRE(results.size() == 2u);
    BOOST_TEST(results.begin()->host_name() == "files.example.net");
    BOOST_TEST(results.begin()->service_name() == "8080");
    BOOST_TEST(results.begin()->endpoint().port() == 8080);

    // A service that is no number gives port 0, as the HTTP client has always passed numbers.
    BOOST_TEST(resolveWith("files.example.net", "https", options({&server}, patient)).endpoints.front() == "192.0.2.7:0");
}

BOOST_AUTO_TEST_CASE(cnameRecordsAreSkipped) {
    // The address records carry this alias as their owner, written out in full, and not the name
    // that was asked. They must be taken all the same, as the real answer for an aliased host
    // looks like this.
    const Bytes alias = wireName("edge.cdn.example");
    Responder server(answering({record(5, alias), record(1, "\x0a\x01\x02\x03", alias), record(1, "\x0a\x01\x02\x04", alias)}));
    const Resolution r = resolveWith("www.example.net", "80", options({&server}, patient));
    BOOST_TEST(!r.error);
    BOOST_TEST(r.endpoints == (std::vector<std::string>{"10.1.2.3:80", "10.1.2.4:80"}));

    // Records, but none of type A: no endpoint and no error.
    Responder onlyAlias(answering({record(5, alias)}));
    const Resolution none = resolveWith("www.example.net", "80", options({&onlyAlias}, patient));
    BOOST_TEST(!none.error);
    BOOST_TEST(none.endpoints.empty());
}

BOOST_AUTO_TEST_CASE(silentServerIsLeftForTheNext) {
    Responder first(silent());
    Responder second(answering({aRecord(10, 9, 9, 9)}));
    // Uses the default time-out, since the first server's time has to run out before the second is
    // asked.
    const Resolution r = resolveWith("host.example", "443", options({&first, &second}));
    BOOST_TEST(!r.error);
    BOOST_TEST(r.endpoints == std::vector<std::string>{"10.9.9.9:443"});
    BOOST_TEST(first.queries().size() == 1u);
    BOOST_TEST(second.queries().size() == 1u);
}

BOOST_AUTO_TEST_CASE(everyServerWithoutRecordsGivesHostNotFound) {
    // The replies are well formed but hold no records. Such a reply doesn't end the search: all
    // four servers are asked, once each, before the host counts as not found.
    Responder a(answering({})), b(answering({})), c(answering({})), d(answering({}));
    const Resolution r = resolveWith("nowhere.example1", "443", options({&a, &b, &c, &d}, patient));
    BOOST_TEST(r.error == asio::error::host_not_found);
    BOOST_TEST(r.endpoints.empty());
    for (const Responder* server : {&a, &b, &c, &d}) {
        BOOST_TEST(server->queries().size() == 1u);
    }
}

BOOST_AUTO_TEST_CASE(noServersGivesHostNotFound) {
    // The error starts as timed_out in resolveWith, so this also shows that it is set when there
    // is nobody to ask.
    const Resolution r = resolveWith("host.example", "443", qs::FallbackResolverOptions{});
    BOOST_TEST(r.error == asio::error::host_not_found);
}

// Malformed answers from the server asked are given up at once and the next server is asked.
BOOST_AUTO_TEST_CASE(unreadableAnswersMoveOn) {
    struct Case {
        const char* what;
        std::function<Bytes(const Bytes& query)> make;
    };
    // Offsets count from the start of the message, and the first record begins behind the header
    // and question. For "host.example" that is 12 + 18 = 30, so the pointer to itself is c0 1e.
    // The truncated record keeps 12 of its 16 bytes and loses exactly the address. The last case
    // overwrites the answer count, at offset 6, with 2.
    const Case cases[] = {
        {"pointer to itself", [](const Bytes& q) { return reply(q, {record(1, "\x01\x02\x03\x04", Bytes("\xc0\x00", 2))}).replace(
                                                       12 + questionOf(q).size(), 2, uint16(0xc000 | (12 + questionOf(q).size()))); }},
        {"two pointers in a ring",
         [](const Bytes& q) {
             // Owner name at offset o points to o+2, which points back to o.
             const unsigned o = static_cast<unsigned>(12 + questionOf(q).size());
             // With o at 30, the owner at 30 points to 32, and the two bytes inserted at 32 point
             // back to 30. A reader that follows pointers without a limit would never come out.
             // The insertion moves the record's type and all behind it by two bytes.
             Bytes r = reply(q, {record(1, "\x01\x02\x03\x04", uint16(0xc000 | (o + 2)))});
             return r.insert(o + 2, uint16(0xc000 | o));
         }},
        {"pointer past the end", [](const Bytes& q) { return reply(q, {record(1, "\x01\x02\x03\x04", uint16(0xc000 | 0x3000))}); }},
        {"truncated record", [](const Bytes& q) { return reply(q, {aRecord(1, 2, 3, 4)}).substr(0, 12 + questionOf(q).size() + 12); }},
        {"short address", [](const Bytes& q) { return reply(q, {record(1, "\x01\x02")}); }},
        {"name beyond 255 bytes",
         [](const Bytes& q) {
             Bytes owner;
             // Five labels of 61 bytes each, length included, make 305 bytes before the closing
             // zero. Each label is within the allowed 63, so only the total is too long.
             for (int i = 0; i < 5; ++i) {
                 owner += static_cast<char>(60) + Bytes(60, 'x');
             }
             return reply(q, {record(1, "\x01\x02\x03\x04", owner + '\0')});
         }},
        {"more answers counted than sent", [](const Bytes& q) { return reply(q, {aRecord(1, 2, 3, 4)}).replace(6, 2, uint16(2)); }},
    };
    for (const Case& c : cases) {
        BOOST_TEST_CONTEXT(c.what) {
            Responder broken([&](const Bytes& q) { return std::vector<Datagram>{{c.make(q)}}; });
            Responder good(answering({aRecord(10, 0, 0, 2)}));
            const Resolution r = resolveWith("host.example", "443", options({&broken, &good}, patient));
            BOOST_TEST(!r.error);
            BOOST_TEST(r.endpoints == std::vector<std::string>{"10.0.0.2:443"});
            // One query here shows that the broken answer was not taken and that the search went
            // on to this server.
            BOOST_TEST(good.queries().size() == 1u);
        }
    }
}

// Datagrams that are not the asked server's reply to this query are ignored: the real reply that
// follows them is taken, and without one the server's time runs out.
BOOST_AUTO_TEST_CASE(forgedRepliesAreIgnored) {
    struct Case {
        const char* what;
        std::function<Datagram(const Bytes& query)> forge;
    };
    const Case cases[] = {
        {"wrong id", [](const Bytes& q) { return Datagram{reply(q, {aRecord(6, 6, 6, 6)}, 1)}; }},
        {"from another port", [](const Bytes& q) { return Datagram{reply(q, {aRecord(6, 6, 6, 6)}), true}; }},
        {"response flag missing", [](const Bytes& q) { return Datagram{reply(q, {aRecord(6, 6, 6, 6)}, 0, 0x0180)}; }},
        {"other question",
         [](const Bytes& q) {
             // Keeps the query's header, and with it the right id, so the question is the one
             // thing that differs.
             Bytes other = q.substr(0, 12) + wireName("evil.example") + uint16(1) + uint16(1);
             return Datagram{reply(other, {aRecord(6, 6, 6, 6)})};
         }},
        {"other question type", [](const Bytes& q) { return Datagram{reply(q.substr(0, q.size() - 4) + uint16(28) + uint16(1), {aRecord(6, 6, 6, 6)})}; }},
        {"empty reply with wrong id", [](const Bytes& q) { return Datagram{reply(q, {}, 7)}; }},
        {"runt", [](const Bytes& q) { return Datagram{q.substr(0, 5)}; }},
    };
    for (const Case& c : cases) {
        BOOST_TEST_CONTEXT(c.what) {
            // The forged datagram goes out first, so the resolver must go on listening to the same
            // server after dropping it.
            Responder honest([&](const Bytes& q) { return std::vector<Datagram>{c.forge(q), {reply(q, {aRecord(10, 0, 0, 1)})}}; });
            const Resolution taken = resolveWith("Host.Example", "443", options({&honest}, patient));
            BOOST_TEST(!taken.error);
            BOOST_TEST(taken.endpoints == std::vector<std::string>{"10.0.0.1:443"});

            Responder forger([&](const Bytes& q) { return std::vector<Datagram>{c.forge(q)}; });
            Responder next(answering({aRecord(10, 0, 0, 3)}));
            // Only forged datagrams come from the first server, so its default time has to run out
            // before the next one is asked.
            const Resolution skipped = resolveWith("Host.Example", "443", options({&forger, &next}));
            BOOST_TEST(!skipped.error);
            BOOST_TEST(skipped.endpoints == std::vector<std::string>{"10.0.0.3:443"});
        }
    }
}

BOOST_AUTO_TEST_CASE(questionNameMatchesWithoutRegardToCase) {
    Responder server([](const Bytes& q) {
        Bytes upper = q;
        // Runs over the whole message, but label lengths are at most 63 and lie below 'a' (97), so
        // the name's structure survives. The random id may hold bytes in the range, and its two
        // bytes are put back from the query below.
        for (char& ch : upper) {
            ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
        }
        return std::vector<Datagram>{{reply(upper.replace(0, 2, q.substr(0, 2)), {aRecord(10, 0, 0, 4)})}};
    });
    // The host ends in a dot, which is accepted here and does not count as an empty label.
    const Resolution r = resolveWith("mixed.example.", "443", options({&server}, patient));
    BOOST_TEST(!r.error);
    BOOST_TEST(r.endpoints == std::vector<std::string>{"10.0.0.4:443"});
}

BOOST_AUTO_TEST_CASE(unsendableNamesAreInvalid) {
    Responder server(answering({aRecord(10, 0, 0, 1)}));
    // The 64-character label is one over the limit of 63. In the last name the dots leave labels
    // of 50, 59, 59, 59 and 29 characters, each allowed, so it is refused for its total length
    // alone.
    for (const std::string& host : {std::string(), std::string("."), std::string("a..b"), std::string(64, 'x') + ".example",
                                    std::string(260, 'a').replace(50, 1, ".").replace(110, 1, ".").replace(170, 1, ".").replace(230, 1, ".")}) {
        BOOST_TEST_CONTEXT(host) {
            const Resolution r = resolveWith(host, "443", options({&server}, patient));
            BOOST_TEST(r.error == asio::error::invalid_argument);
            BOOST_TEST(r.endpoints.empty());
        }
    }
    // The names are turned down before anything is sent, not after a server's reply.
    BOOST_TEST(server.queries().empty());
}

BOOST_AUTO_TEST_CASE(settingNamesTheServers) {
    Responder silentOne(silent());
    Responder server(answering({aRecord(10, 0, 0, 5)}));
    auto& settings = *qs::svc<qs::SettingsManager>();
    // Cleared and given a command line of just the program's name, so the server list set below is
    // the only argument this case brings.
    settings.clear();
    const char* argv[] = {"tests_core"};
    settings.fillRunArgs(1, argv);
    const auto at = [](const Responder& r) { return "127.0.0.1:" + std::to_string(r.endpoint().port()); };
    // The setting's servers are asked in its order: the first answers, the second is never asked.
    settings.setRunArg("FallbackDnsServers", at(server) + ", " + at(silentOne));

    // Nothing runs this context, and the call still returns its results, so this overload does not
    // depend on the caller's loop.
    asio::io_context unused;
    boost::system::error_code error = asio::error::timed_out;
    const auto results = qs::resolve(unused, qs::TcpResolverQuery("files.example.net", "443"), error);
    BOOST_TEST(!error);
    BOOST_TEST(endpointTexts(results) == std::vector<std::string>{"10.0.0.5:443"});
    BOOST_TEST(server.queries().size() == 1u);
    BOOST_TEST(silentOne.queries().empty());
}

BOOST_AUTO_TEST_CASE(serverListText) {
    struct Case {
        const char* text;
        std::vector<std::string> servers;
    };
    const Case cases[] = {
        {"1.1.1.1 1.0.0.1 8.8.8.8 8.8.4.4", {"1.1.1.1:53", "1.0.0.1:53", "8.8.8.8:53", "8.8.4.4:53"}},
        {"127.0.0.1:5353,10.0.0.1; 10.0.0.2:53", {"127.0.0.1:5353", "10.0.0.1:53", "10.0.0.2:53"}},
        {"  ", {}},
        {"dns.example 1.2.3 1.2.3.4:0 1.2.3.4:70000 1.2.3.4: 1.2.3.4:x ::1 9.9.9.9", {"9.9.9.9:53"}},
    };
    for (const Case& c : cases) {
        BOOST_TEST_CONTEXT(c.text) {
            std::vector<std::string> texts;
            for (const udp::endpoint& server : qs::parseDnsServers(c.text)) {
                texts.push_back(server.address().to_string() + ":" + std::to_string(server.port()));
            }
            BOOST_TEST(texts == c.servers);
        }
    }
}

BOOST_AUTO_TEST_SUITE_END()
