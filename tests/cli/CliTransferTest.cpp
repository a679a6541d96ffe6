// Labels: clitransfer
// Fixtures: fakecloud s3
// The engine's transfer commands (cp, cloudfs, selftest, share), each run as the engine program
// itself against a tenant of the stand-in cloud service whose content storage is moto.
#include "tests/support/CliTenant.h"
#include "tests/support/EngineCli.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"
#include "utils/Base64.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/TimeUtil.h"
#include "utils/UUID.h"
#include "utils/UrlEncode.h"
#include "utils/Vstring.h"

#include <chrono>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using nlohmann::json;
using qs::test::EngineCliResult;
using qs::test::readFile;
using qs::test::writeFile;

namespace {

// The engine receives this value as a setting and credentialLink() builds its links with it. Both
// must use the same one, or the links of the download tests would not be accepted.
const char* const linkSecret = "testlink42!";

bool hasText(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A final newline makes the split yield one empty piece at the end, which is dropped: "a\nb\n"
// gives two lines and an empty text gives none. Empty lines further up are kept, so a stray one
// still shows.
std::vector<std::string> outputLines(const std::string& text) {
    std::vector<std::string> lines;
    boost::split(lines, text, [](char c) { return c == '\n'; });
    if (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

// One account "u" with password "p" in a fresh tenant with S3 storage; the engine keeps its
// folders (and its temporary files) in folders of the test.
struct TransferTenant {
    // The members are built in this order and the later ones use the earlier: the storage and the
    // account need the cloud, and the engine's settings need the cloud's address and the path of
    // appRoot. Moving the engine above them would read members that don't exist yet.
    qs::test::FakeCloud cloud;
    qs::test::S3Storage storage = qs::test::attachS3Storage(cloud);
    json account = cloud.addAccount("u", "p");
    qs::test::TempDir appRoot;
    qs::test::TempDir tmp;
    qs::test::TempDir work;
    // Holds no user name or password. Tests that hand the credentials over in a link or on
    // standard input run this engine directly; the others go through run(), which adds them.
    qs::test::EngineCli engine{{"ServiceBaseUrl=" + cloud.baseUrl(), "AppRoot=" + appRoot.path().string(),
                                "S3Endpoint=" + qs::test::s3ServerUrl(),
                                "UploadConnectionTestUrl=" + qs::test::s3ServerUrl(),
                                std::string("CloudLinkSecret=") + linkSecret}};
    const std::vector<std::string> credentials = {"UserName=u", "Password=p"};

    // The engine's temporary folder is one that nothing else uses, so a test can demand that it is
    // empty after a run.
    TransferTenant() { engine.environment() = {"TMP=" + tmp.path().string()}; }

    // A run signed in with the account's credentials on the command line.
    EngineCliResult run(std::vector<std::string> words) const {
        // Works on a copy: credentials added to the shared engine would stay there and sign in the
        // later runs that must get theirs from a link or from standard input.
        qs::test::EngineCli signedIn = engine;
        signedIn.settings().insert(signedIn.settings().end(), credentials.begin(), credentials.end());
        return signedIn.run(words);
    }

    // The account's objects in the service's state.
    json objects() const {
        // The state is fetched anew with each call, so a result kept by a test doesn't follow
        // later changes. Without an account "u" the answer is an empty array, not null, and
        // callers can loop over it.
        const json state = cloud.state();
        for (const auto& acc : state["accounts"]) {
            if (acc["userName"] == "u") {
                return acc["objects"];
            }
        }
        return json::array();
    }
    json objectNamed(const std::string& name) const {
        // The first object of that name is taken, whatever folder it is in, so a test must use
        // names that occur once in the account. Null means that there is none.
        for (const auto& o : objects()) {
            if (o["name"] == name) {
                return o;
            }
        }
        return nullptr;
    }
    qs::CfsId idOf(const std::string& name) const {
        const json found = objectNamed(name);
        // Ends the test for a missing object, because there is no id to convert from null.
        BOOST_TEST_REQUIRE(!found.is_null(), "no object " << name);
        return found["objectId"].get<qs::CfsId>();
    }
    std::string baseLink(qs::CfsId object, const std::string& direction) const {
        // The direction is passed on as text and not checked, which lets the refusal tests ask for
        // one that doesn't exist. The tests here use "0" to download and "1" to upload.
        return "cloudfs://transfer?objid=" + qs::UUID(static_cast<uint64_t>(object)).str() + "&direction=" + direction;
    }
    // A link that carries the account's credentials, issued to expire at that time.
    std::string credentialLink(qs::CfsId object, const std::string& direction, std::time_t expires) const {
        // The link is made from the password hash that the service returned for the account, not
        // from the password itself.
        return qs::test::credentialLink(static_cast<uint64_t>(object), direction, "u", account["passwordHash"].get<std::string>(),
                                        expires, linkSecret);
    }
};

} // namespace

// Each case builds a TransferTenant of its own, so objects, logs and recorded requests never carry
// over from one case to the next.
BOOST_AUTO_TEST_SUITE(CliTransferTest)

BOOST_AUTO_TEST_CASE(copyUpAndDownWithVersions) {
    TransferTenant tenant;
    const fs::path file = tenant.work / "up" / "f";
    // The place in this list tells the age after the three uploads: contents[2] is the current
    // file and contents[0] the oldest version. Sizes and bytes differ, so a mix-up of versions
    // can't pass unnoticed.
    const std::vector<std::string> contents = {qs::test::randomBytes(3000, 1), qs::test::looseText(70000, 2),
                                               qs::test::randomBytes(10, 3)};
    for (const auto& content : contents) {
        writeFile(file, content);
        // The target ends with a slash and so names the folder; the file keeps its own name there
        // and each round uploads to the same object "f".
        const EngineCliResult up = tenant.run({"cp", file.string(), "qsfs:///My Computers/h/"});
        BOOST_TEST_REQUIRE(up.exitCode == 0, up.out << up.err);
        // Even a small file's speed is measured: its own bytes over its own time.
        BOOST_TEST(hasText(up.out, "Average upload speed "), up.out);
        BOOST_TEST(!hasText(up.out, "Average upload speed 0b/s"), up.out);
    }
    // Three uploads make one current file and two older versions. A count of 0 would mean that
    // each upload replaced the object together with its history.
    BOOST_TEST(tenant.objectNamed("f")["versions"].size() == 2u);

    const fs::path into = tenant.work / "down";
    fs::create_directories(into);
    const EngineCliResult down = tenant.run({"cp", "qsfs:///My Computers/h/f", into.string() + "/"});
    BOOST_TEST_REQUIRE(down.exitCode == 0, down.out << down.err);
    BOOST_TEST(readFile(into / "f") == contents[2]);

    // Verbose copies show the object's status lines.
    qs::test::EngineCli verbose = tenant.engine;
    // A run with a further setting needs its own copy of the engine, and because it doesn't go
    // through run(), it has to bring the credentials itself.
    verbose.settings().insert(verbose.settings().end(), {"UserName=u", "Password=p", "VerboseMode=yes"});
    const EngineCliResult shown = verbose.run({"cp", "qsfs:///My Computers/h/f", (into / "shown").string()});
    BOOST_TEST_REQUIRE(shown.exitCode == 0, shown.out << shown.err);
    BOOST_TEST(hasText(shown.out, "Cloud path:              /My Computers/h/f\n"), shown.out);
    BOOST_TEST(readFile(into / "shown") == contents[2]);

    // Versions count from the newest older one; the target names a file that doesn't exist yet.
    const struct {
        const char* option;
        size_t content;
    } versions[] = {{"-v0", 2}, {"-v1", 1}, {"-v2", 0}};
    // "-v0" is the current file, so it must give contents[2]; "-v1" is the upload before it,
    // contents[1], and "-v2" the first, contents[0]. The options -p and -r are given as well and
    // must not change which content arrives.
    for (const auto& row : versions) {
        const fs::path target = into / (std::string("f") + row.option);
        const EngineCliResult got = tenant.run({"cp", row.option, "-p", "-r", "qsfs:///My Computers/h/f", target.string()});
        BOOST_TEST_REQUIRE(got.exitCode == 0, row.option << got.out << got.err);
        BOOST_TEST(readFile(target) == contents[row.content], row.option);
    }
    // A point in time goes with the lookup.
    tenant.cloud.clearRequests();
    const EngineCliResult timed =
        tenant.run({"cp", "-t", "2099-01-02T03:04:05Z", "qsfs:///My Computers/h/f", (into / "timed").string()});
    BOOST_TEST_REQUIRE(timed.exitCode == 0, timed.out << timed.err);
    bool timedLookup = false;
    // The recorded requests were cleared just before the run, so a matching header can only come
    // from it. The time lies far in the future, which is why the current file is still found; what
    // counts here is that the time reached the service unchanged.
    for (const auto& request : tenant.cloud.requests("/files/metadata/ids", "GET")) {
        // Lookups without the header count as an empty text instead of throwing; one lookup that
        // carries the time is enough.
        timedLookup = timedLookup || request["headers"].value("x-last-modified-iso", "") == "2099-01-02T03:04:05Z";
    }
    BOOST_TEST(timedLookup);

    // One past the end: two older versions exist, so 3 is the first number that must fail. It also
    // shows that the number may stand as a word of its own after -v.
    const EngineCliResult tooFar = tenant.run({"cp", "-v", "3", "qsfs:///My Computers/h/f", into.string()});
    BOOST_TEST(tooFar.exitCode == 1);
    BOOST_TEST(tooFar.err == "qsfs:///My Computers/h/f has no version 3: it has 2 (-v1 to -v2)\n");

    // A whole folder tree goes up and comes back under its own name, with every name as it was,
    // also those the cloud spells otherwise.
    writeFile(tenant.work / "tree" / "a.txt", "alpha");
    writeFile(tenant.work / "tree" / "sub" / "b.txt", "beta");
    // Each name has its own content, so two names that fell together in the cloud, such as
    // "(dot)x" and ".x", would show as a missing or a wrong entry. Characters such as the
    // backslash and the colon are part of a single file name here, which needs a POSIX file
    // system.
    const std::map<std::string, std::string> odd = {
        {".hidden", "h"},         {"...three-dots", "d"}, {"quote\"x.txt", "q"}, {"a:b*c?d<e>f|g^h", "r"},
        {"back\\slash.txt", "b"}, {"slash.txt", "s"},     {"trailing.", "t"},     {"a.b.", "ab"},
        {"(dot)x", "l"},          {".x", "x"},            {"Дом ü€.txt", "u"},
    };
    for (const auto& [name, content] : odd) {
        writeFile(tenant.work / "tree" / "odd" / name, content);
    }
    BOOST_TEST_REQUIRE(tenant.run({"cp", "-r", (tenant.work / "tree").string(), "qsfs:///My Computers/h"}).exitCode == 0);
    const EngineCliResult tree = tenant.run({"cp", "-r", "qsfs:///My Computers/h/tree", into.string()});
    BOOST_TEST_REQUIRE(tree.exitCode == 0, tree.out << tree.err);
    BOOST_TEST(readFile(into / "tree" / "sub" / "b.txt") == "beta");
    // Filled from what lies on the disk and not by asking for the expected names, so that one
    // comparison finds missing, surplus and renamed files as well as swapped contents.
    std::map<std::string, std::string> back;
    for (fs::directory_iterator it(into / "tree" / "odd"), end; it != end; ++it) {
        back[it->path().filename().string()] = readFile(it->path());
    }
    BOOST_TEST((back == odd));

    // Inside the cloud: a plain copy prints nothing; versions and times are refused.
    EngineCliResult copied = tenant.run({"cp", "qsfs:///My Computers/h/f", "qsfs:///My Computers/h/g"});
    BOOST_TEST(copied.exitCode == 0, copied.out << copied.err);
    BOOST_TEST(copied.out.empty());
    BOOST_TEST(!tenant.objectNamed("g").is_null());
    // An option that doesn't fit the kind of copy ends with exit 2, unlike a copy that was
    // understood but can't be done, such as the missing version above, which ends with 1.
    copied = tenant.run({"cp", "-v1", "qsfs:///My Computers/h/f", "qsfs:///My Computers/h/k"});
    BOOST_TEST(copied.exitCode == 2);
    BOOST_TEST(hasText(copied.err, "-v applies only to a download"), copied.err);
}

BOOST_AUTO_TEST_CASE(largeCopyReportsItsOwnSpeedAndNoOutputShowsAKey) {
    TransferTenant tenant;
    const fs::path file = tenant.work / "big";
    // 20 << 20 is 20,971,520 bytes. Both bounds for the speed are worked out from this number.
    const size_t size = 20u << 20;
    writeFile(file, qs::test::randomBytes(size, 11));
    // A steady clock, since a correction of the system time during the run would falsify the
    // bound. The span also covers the start of the process and its sign-in, so it is longer than
    // the copy and gives the lowest speed that can be right.
    const auto started = std::chrono::steady_clock::now();
    const EngineCliResult up = tenant.run({"cp", file.string(), "qsfs:///My Computers/h/"});
    const std::chrono::duration<double> lifetime = std::chrono::steady_clock::now() - started;
    BOOST_TEST_REQUIRE(up.exitCode == 0, up.out << up.err);

    // The printed speed lies between the file's bytes over the whole command's lifetime and over
    // the upload's own time, as its log line gives it ("Uploaded new file ... in <seconds>s"):
    // the copy took at least the upload and at most the process's life. (The share of the
    // content preparation in between depends on the machine's load: no closer bound holds.)
    const std::string marker = "Average upload speed ";
    // Searches from the end, so the last speed printed is the one that is checked.
    const auto at = up.out.rfind(marker);
    BOOST_TEST_REQUIRE(at != std::string::npos, up.out);
    // Takes what stands between the marker and the end of its line. With the marker's 21
    // characters at position 0 and the newline at 26, that is 26 - 0 - 21 = 5 characters, as in
    // "5MB/s".
    const std::string shown = up.out.substr(at + marker.size(), up.out.find('\n', at) - at - marker.size());
    size_t unitAt = 0;
    // stod() stops at the first character that is not part of the number and stores its position:
    // "5MB/s" gives 5 and position 1, so the rest, "MB/s", is the unit.
    const double value = std::stod(shown, &unitAt);
    const std::string unit = shown.substr(unitAt);
    // A small b stands for bits, hence the eighth; the larger units go in steps of 1024. "5MB/s"
    // thus becomes 5 * 1024 * 1024 = 5,242,880 bytes per second.
    const std::vector<std::pair<std::string, double>> factors = {
        {"b/s", 1.0 / 8}, {"B/s", 1}, {"kB/s", 1024}, {"MB/s", 1024.0 * 1024}, {"GB/s", 1024.0 * 1024 * 1024}};
    // Stays negative when the unit is not in the table, so the requirement below also fails for an
    // unknown unit instead of comparing a number of the wrong scale.
    double bytesPerSecond = -1;
    for (const auto& [name, factor] : factors) {
        if (unit == name) {
            bytesPerSecond = value * factor;
        }
    }
    BOOST_TEST_REQUIRE(bytesPerSecond > 0, shown);
    const std::string log = readFile(tenant.appRoot / "log" / "Quillstone-Core.batchlog");
    const auto logged = log.find("Uploaded new file \"" + file.string() + "\"");
    BOOST_TEST_REQUIRE(logged != std::string::npos, file.string() << " not in " << log);
    // The search begins at the line of this file, so an " in " from an earlier log entry is not
    // taken for it.
    const auto in = log.find(" in ", logged);
    BOOST_TEST_REQUIRE(in != std::string::npos);
    // Skips the four characters of " in "; stod() reads the number and ignores the "s" and
    // everything after it.
    const double seconds = std::stod(log.substr(in + 4));
    BOOST_TEST_REQUIRE(seconds > 0);
    // Its temporary files went to a folder of its own in the shared temporary folder (TMP), not
    // to names in that folder, and went with it.
    const std::string tmpMarker = "Tmp location: ";
    const auto tmpAt = log.find(tmpMarker);
    BOOST_TEST_REQUIRE(tmpAt != std::string::npos, log);
    const fs::path used = log.substr(tmpAt + tmpMarker.size(), log.find('\n', tmpAt) - tmpAt - tmpMarker.size());
    // The folder must lie directly in TMP, so this comparison also fails for one that is nested
    // deeper or placed elsewhere.
    BOOST_TEST(used.parent_path() == tenant.tmp.path(), used);
    // rfind() with position 0 looks at the start of the name only, which makes this a test for the
    // prefix.
    BOOST_TEST(used.filename().string().rfind("Quillstone_", 0) == 0, used);
    BOOST_TEST(fs::is_empty(tenant.tmp.path()));
    // The upload's own time is the shorter of the two and gives the upper bound. If it took 2 s of
    // a command that ran 4 s, the shown speed must lie between 5 and 10 MB/s, or 4.75 and 10.5
    // MB/s with the allowance for rounding.
    const double own = static_cast<double>(size) / seconds;
    const double slowest = static_cast<double>(size) / lifetime.count();
    // Both figures are shown rounded: a twentieth either way.
    BOOST_TEST(bytesPerSecond >= slowest * 0.95, shown << " against " << slowest << " B/s over the command's life");
    BOOST_TEST(bytesPerSecond <= own * 1.05, shown << " against " << own << " B/s of the upload's own time");

    // Its status names the content's place, never the signed address that gives the content away.
    const EngineCliResult status = tenant.run({"stat", "qsfs:///My Computers/h/big"});
    BOOST_TEST(hasText(status.out, "URL:"), status.out);
    // A line that ends in an ellipsis shows that a value was printed in shortened form. The search
    // for secrets below would pass just as well if no address were printed.
    BOOST_TEST(hasText(status.out, "\u2026\n"), status.out);
    const EngineCliResult listed = tenant.run({"ls", "-d", "-r", "qsfs:///My Computers"});
    for (const EngineCliResult* result : {&up, &status, &listed}) {
        // Both streams are searched, since a secret in an error message is given away just the
        // same. The password was part of each command line, so this also covers an engine that
        // repeats its own arguments.
        const std::string all = result->out + result->err;
        for (const char* secret : {"X-Amz-Signature", "Signature=", "X-Amz-Credential", "X-Amz-Security-Token", "Password=p"}) {
            BOOST_TEST(!hasText(all, secret), secret << " in " << all);
        }
    }
}

BOOST_AUTO_TEST_CASE(copyRefusals) {
    TransferTenant tenant;
    // Neither the file nor its folder exists. One row uses the path as the target of a download,
    // where the missing folder is reported, and another as the source of an upload, where the path
    // itself is.
    const std::string missingFolder = (tenant.work / "none" / "x").string();
    const struct {
        std::vector<std::string> words;
        // The text expected on standard error, in spite of the field's name. It is compared whole,
        // with its newline, so an additional message fails the test too.
        std::string out;
    } rows[] = {
        {{"cp", "qsfs:///My Computers/h/nothing", tenant.work.path().string()}, "Object not found: qsfs:///My Computers/h/nothing\n"},
        {{"cp", "qsfs:///My Computers", missingFolder}, "Target directory " + (tenant.work / "none").string() + " is not found\n"},
        {{"cp", "/a", "/b"}, "Local to local copy is not implemented yet\n"},
        {{"cp", missingFolder, "qsfs:///h"}, missingFolder + " does not exist\n"},
        {{"cp", "qsfs://h", tenant.work.path().string()},
         "'qsfs://h' is not a cloud path: a cloud path starts at the account's root, as in qsfs:///Everywhere\n"},
    };
    for (const auto& row : rows) {
        const EngineCliResult result = tenant.run(row.words);
        BOOST_TEST(result.exitCode == 1, row.out);
        // Errors go to standard error; standard output stays empty.
        BOOST_TEST(result.err == row.out);
        BOOST_TEST(result.out.empty());
    }
}

BOOST_AUTO_TEST_CASE(cloudLinkUploadAndDownload) {
    TransferTenant tenant;
    BOOST_TEST_REQUIRE(tenant.run({"mkdir", "qsfs:///Shared"}).exitCode == 0);
    // A link names its object by id and not by path, so the folder has to be in the cloud before
    // the link can be made.
    const qs::CfsId folder = tenant.idOf("Shared");
    const std::string content = qs::test::randomBytes(5000, 7);
    writeFile(tenant.work / "pick" / "report.bin", content);

    // The credentials come on standard input.
    const EngineCliResult up = tenant.engine.run(
        {"cloudfs", tenant.baseLink(folder, "1"), (tenant.work / "pick" / "report.bin").string()},
        "UserName=u Password=p\n", true);
    BOOST_TEST_REQUIRE(up.exitCode == 0, up.out << up.err);
    const auto lines = outputLines(up.out);
    // The last line is the result and those before it are progress messages. At least one message
    // is needed, or states would be empty when its last entry is read below.
    BOOST_TEST_REQUIRE(lines.size() >= 2u, up.out);
    BOOST_TEST(lines.back() == R"({"result":"success"})");
    std::vector<std::string> states;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const json message = json::parse(lines[i]);
        BOOST_TEST(message.size() == 7u, lines[i]);
        // Writing the parsed message out again must give the same text: the line is compact JSON
        // with its members sorted by name. Added spaces or another order of the members would
        // fail.
        BOOST_TEST(message.dump() == lines[i]);
        states.push_back(message.at("state").get<std::string>());
    }
    BOOST_TEST(hasText(up.out, R"("isFile":true)"), up.out);
    BOOST_TEST(states.back() == "uploaded", up.out);
    const qs::CfsId uploaded = tenant.idOf("report.bin");

    // The download link carries the credentials itself; the file lands in the chosen folder.
    const fs::path into = tenant.work / "into";
    fs::create_directories(into);
    // This engine has no credentials in its settings and gets none on standard input, so the
    // sign-in can only come from the link. The link expires at the moment it is made; the grace
    // period tested further down covers the time until the engine reads it.
    const EngineCliResult down =
        tenant.engine.run({"cloudfs", tenant.credentialLink(uploaded, "0", std::time(nullptr)), into.string()});
    BOOST_TEST_REQUIRE(down.exitCode == 0, down.out << down.err);
    BOOST_TEST(readFile(into / "report.bin") == content);
    BOOST_TEST(hasText(down.out, R"("state":"downloaded")"), down.out);
    BOOST_TEST(boost::ends_with(down.out, "\n{\"result\":\"success\"}\n"), down.out);

    // A session handed over from an earlier run is taken as it is: no new sign-in.
    const json sessions = tenant.cloud.seed({{"accounts", {{{"userName", "u"}, {"sessions", 1}}}}})["accounts"]["u"]["sessions"];
    // The token is the session encrypted under the user name and the password hash, then written
    // as Base64 so that it can be a word of the command line. The engine gets the same user and
    // password on standard input and can work out the same key.
    const qs::crypto::EncProps tokenKey(true, "AES256", qs::crypto::toVstring("u"),
                                        qs::crypto::toVstring(tenant.account["passwordHash"].get<std::string>()));
    const std::string token = qs::util::base64Encode(qs::crypto::toString(
        qs::crypto::cryptBuffer(qs::crypto::toVstring(sessions[0].get<std::string>()), tokenKey)));
    // The runs above signed in and left requests to the session address, which would spoil the
    // check for none of them.
    tenant.cloud.clearRequests();
    const EngineCliResult reentered = tenant.engine.run(
        {"cloudfs", "-t", token, tenant.baseLink(uploaded, "0"), (into / "again").string()}, "UserName=u Password=p\n", true);
    BOOST_TEST(reentered.exitCode == 0, reentered.out << reentered.err);
    BOOST_TEST(readFile(into / "again") == content);
    // That the download worked is not enough, as it would also work after a new sign-in. The
    // missing session request and the log line together show that the token was used.
    BOOST_TEST(tenant.cloud.requests("/account/session").empty());
    const std::string log = readFile(tenant.appRoot.path() / "log" / "Quillstone-Core.batchlog");
    BOOST_TEST(hasText(log, "Reentrant token accepted"));
    // The log may say that a token was accepted, but the token itself must appear neither there
    // nor in the output.
    BOOST_TEST(!hasText(log + reentered.out + reentered.err, token));

    // Twelve hours of grace after the expiry, not more.
    const struct {
        long age;
        int exitCode;
    } expiries[] = {{11 * 3600, 0}, {13 * 3600, 1}};
    // The ages are seconds: 11 hours are 39,600 and 13 hours 46,800, an hour to either side of the
    // limit, so the time that the run itself takes can't tip the outcome.
    for (const auto& row : expiries) {
        const fs::path target = into / ("aged" + std::to_string(row.age));
        const EngineCliResult aged =
            tenant.engine.run({"cloudfs", tenant.credentialLink(uploaded, "0", std::time(nullptr) - row.age), target.string()});
        BOOST_TEST(aged.exitCode == row.exitCode, row.age << aged.out);
        if (row.exitCode == 1) {
            // The whole output is this one object: an expired link is refused before any progress
            // message, and no file is left at the target.
            BOOST_TEST(aged.out == "{\"errorMessage\":\"Download failed. Link expired\",\"result\":\"error\"}\n");
            BOOST_TEST(!fs::exists(target));
        } else {
            BOOST_TEST(readFile(target) == content);
        }
    }

    // A folder goes up with messages about the folder as a whole besides those of its files.
    const EngineCliResult folderUp = tenant.engine.run(
        {"cloudfs", tenant.baseLink(folder, "1"), (tenant.work / "pick").string()}, "UserName=u Password=p\n", true);
    BOOST_TEST_REQUIRE(folderUp.exitCode == 0, folderUp.out << folderUp.err);
    // The folder "pick" holds one file, so messages of both kinds must appear in the same run.
    BOOST_TEST(hasText(folderUp.out, R"("isFile":false)"), folderUp.out);
    BOOST_TEST(hasText(folderUp.out, R"("isFile":true)"), folderUp.out);
    BOOST_TEST(boost::ends_with(folderUp.out, "\n{\"result\":\"success\"}\n"), folderUp.out);
}

BOOST_AUTO_TEST_CASE(cloudLinkRefusals) {
    TransferTenant tenant;
    const std::string dest = tenant.work.path().string();
    // Each "ref" is a label under which the answer returns the object's id. The object named ".."
    // is put straight into the service's records, so that a download meets such a name.
    const auto seeded = tenant.cloud.seed(
        {{"accounts",
          {{{"userName", "u"},
            {"objects", {{{"parent", "root"}, {"name", "x.txt"}, {"size", 3}, {"ref", "x"}},
                         {{"parent", "root"}, {"name", ".."}, {"size", 3}, {"ref", "up"}}}}}}}});
    const qs::CfsId file = seeded["accounts"]["u"]["refs"]["x"].get<qs::CfsId>();
    const qs::CfsId escaping = seeded["accounts"]["u"]["refs"]["up"].get<qs::CfsId>();
    const std::string goodLine = "UserName=u Password=p\n";

    const struct {
        std::string name;
        std::vector<std::string> words;
        std::string input;
        int exitCode;
        std::string out;
        // Tells how far the engine got before it refused. A missing user name, an unknown back end
        // and a missing local path are found before any session request; an unknown direction and
        // a missing parent come up only after one.
        bool signsIn;
    } rows[] = {
        {"wrong password", {"cloudfs", tenant.baseLink(file, "0"), dest}, "UserName=u Password=wrong\n", 2,
         R"({"errorMessage":"Download failed. Authentication failed","result":"error"})", true},
        {"no credentials", {"cloudfs", tenant.baseLink(file, "0"), dest}, "ServiceWaitTimeout=5\n", 2,
         R"({"errorMessage":"Download failed. Empty username","result":"error"})", false},
        {"unknown direction", {"cloudfs", tenant.baseLink(file, "2"), dest}, goodLine, 1,
         R"({"errorMessage":"Transfer failed. The cloud link says neither download nor upload: it is no cloud link, or it was cut short","result":"error"})",
         true},
        // A link may not send the engine to a service outside the known ones.
        {"unknown back end", {"cloudfs", tenant.baseLink(file, "0") + "&backend=elsewhere", dest}, goodLine, 1,
         R"({"errorMessage":"Download failed. Unknown service back end","result":"error"})", false},
        {"no local path", {"cloudfs", tenant.baseLink(file, "0")}, goodLine, 1, "Local path required", false},
        {"missing parent", {"cloudfs", tenant.baseLink(999999, "1"), dest}, goodLine, 1,
         R"({"errorMessage":"Upload failed. Parent object not found","result":"error"})", true},
    };
    // Clearing the requests for each row ties the check for a sign-in to that row's run alone.
    for (const auto& row : rows) {
        tenant.cloud.clearRequests();
        const EngineCliResult result = tenant.engine.run(row.words, row.input, true);
        BOOST_TEST(result.exitCode == row.exitCode, row.name << ": " << result.out << result.err);
        // The transfer's messages are JSON lines on standard output; a command line without the
        // local path is refused in plain text on standard error.
        BOOST_TEST((row.name == std::string("no local path") ? result.err : result.out) == row.out + "\n", row.name);
        BOOST_TEST(tenant.cloud.requests("/account/session").empty() == !row.signsIn, row.name);
    }

    // A malformed object id is reported like every other failure of a link, as an error object.
    const EngineCliResult malformed =
        tenant.engine.run({"cloudfs", "cloudfs://transfer?objid=nonsense&direction=0", dest}, goodLine, true);
    BOOST_TEST(malformed.exitCode == 1);
    // Only the start and the end are compared; the reason in between is left open. The link's
    // direction 0 decides that the message speaks of a download.
    BOOST_TEST(boost::starts_with(malformed.out, R"({"errorMessage":"Download failed. )"), malformed.out);
    BOOST_TEST(boost::ends_with(malformed.out, "\"result\":\"error\"}\n"), malformed.out);

    // A cloud name that is no plain file name never becomes a path outside the chosen folder.
    const fs::path chosen = tenant.work / "chosen";
    // With an existing folder as the target, the file would take its cloud name inside it. For the
    // name ".." that would be the parent, the work folder, which is outside the chosen one.
    fs::create_directories(chosen);
    const EngineCliResult escaped =
        tenant.engine.run({"cloudfs", tenant.baseLink(escaping, "0"), chosen.string()}, goodLine, true);
    BOOST_TEST(escaped.exitCode == 1);
    BOOST_TEST(boost::starts_with(escaped.out, R"({"errorMessage":"Download failed. Refused cloud name)"), escaped.out);
    BOOST_TEST(fs::is_empty(tenant.work.path() / "chosen"));

    // A token that can't be used falls back to the sign-in; no token reaches the output or the log.
    tenant.cloud.clearRequests();
    const EngineCliResult withToken =
        tenant.engine.run({"cloudfs", "-t", "bm63NDCkaZ0fFC1=", tenant.baseLink(file, "7"), dest}, goodLine, true);
    // The failure comes from direction 7, which is neither download nor upload, and not from the
    // token. As with the unknown direction in the table, it is reported after the sign-in.
    BOOST_TEST(withToken.exitCode == 1);
    // Exactly one session request: the unusable token led to an ordinary sign-in, and that was not
    // repeated.
    BOOST_TEST(tenant.cloud.requests("/account/session").size() == 1u);
    const std::string log = readFile(tenant.appRoot.path() / "log" / "Quillstone-Core.batchlog");
    for (const char* secret : {"bm63NDCkaZ0fFC1=", "Password=p", "Reentrant run token"}) {
        BOOST_TEST(!hasText(log + withToken.out + withToken.err, secret), secret);
    }
}

BOOST_AUTO_TEST_CASE(selftestLeavesNothingBehind) {
    TransferTenant tenant;
    const EngineCliResult passed = tenant.run({"selftest"});
    BOOST_TEST_REQUIRE(passed.exitCode == 0, passed.out << passed.err);
    BOOST_TEST(passed.out.empty());
    // Looks at the entries directly in the engine's folder, not at those in its subfolders.
    for (const auto& entry : fs::directory_iterator(tenant.appRoot.path())) {
        BOOST_TEST(!hasText(entry.path().filename().string(), "autoupgrade"), entry.path());
    }
    // The uploaded object went in the cloud, too.
    int testObjects = 0;
    // The service still lists the record of a removed object, so the test checks its state instead
    // of expecting it to be absent.
    for (const auto& o : tenant.objects()) {
        if (boost::starts_with(o["name"].get<std::string>(), "autoupgrade")) {
            ++testObjects;
            BOOST_TEST(o["state"] == 850);
        }
    }
    // Without this count the loop would pass even if the self-test had uploaded nothing, as it
    // would have no object to check. It also rules out a second one.
    BOOST_TEST(testObjects == 1);
    BOOST_TEST(fs::is_empty(tenant.tmp.path()));

    // Built from the plain engine, since run() would add the right password as well.
    qs::test::EngineCli wrong = tenant.engine;
    wrong.settings().insert(wrong.settings().end(), {"UserName=u", "Password=wrong"});
    const EngineCliResult refused = wrong.run({"selftest"});
    BOOST_TEST(refused.exitCode == 1);
    // The cause comes first, then the step that failed. The exit code is 1 here, whereas a cloud
    // link with a wrong password ends with 2.
    BOOST_TEST(refused.err == "Authentication failed\nTest init failed\n");
    BOOST_TEST(refused.out.empty());
}

BOOST_AUTO_TEST_CASE(scanBacksUpEveryJobOnceAndEnds) {
    TransferTenant tenant;
    qs::test::TempDir tree;
    writeFile(tree / "a.txt", "alpha");
    writeFile(tree / "sub" / "b.txt", "beta");
    // The job's single rule names the folder of the tree, so the file in "sub" is reached only if
    // the scan goes down into subfolders.
    const json job = {{"jobId", "33333333-3333-3333-3333-333333333333"},
                      {"name", "Tree"},
                      {"enabled", true},
                      {"scheduleType", 0},
                      {"brs", json::array({{{"verb", 1}, {"predicate", 5}, {"path", tree.path().string()}}})}};
    // The host name "scan-pc" has to be the same in this document, in the device, in the key of
    // the configuration and in the ForceHostname setting below. That setting makes the test
    // independent of the name of the machine it runs on.
    const json document = {{"generation", 1}, {"settingsMap", {{"Host", "scan-pc"}}}, {"backupRuleSets", json::array({job})}};
    tenant.cloud.seed({{"accounts",
                        {{{"userName", "u"},
                          {"devices", json::array({{{"deviceName", "scan-pc"}}})},
                          {"backupConfigurations", {{"scan-pc", document}}}}}}});
    qs::test::EngineCli scanner = tenant.engine;
    scanner.settings().insert(scanner.settings().end(), {"UserName=u", "Password=p", "ForceHostname=scan-pc"});
    // The command names no path: what goes up is decided by the configuration in the service. The
    // run also has to end by itself, since the test waits for its exit code.
    const EngineCliResult scanned = scanner.run({"scan"});
    BOOST_TEST_REQUIRE(scanned.exitCode == 0, scanned.out << scanned.err);
    const json a = tenant.objectNamed("a.txt");
    const json b = tenant.objectNamed("b.txt");
    BOOST_TEST(!a.is_null());
    BOOST_TEST(!b.is_null());
}

BOOST_AUTO_TEST_CASE(shareLinks) {
    TransferTenant tenant;
    tenant.cloud.seed({{"accounts", {{{"userName", "u"}, {"objects", {{{"parent", "root"}, {"name", "f.txt"}, {"size", 3}}}}}}}});
    // A share prints this address followed by the link's id and a newline.
    const std::string prefix = tenant.cloud.baseUrl() + "/links?t=";

    const EngineCliResult open = tenant.run({"share", "qsfs:///f.txt"});
    BOOST_TEST_REQUIRE(open.exitCode == 0, open.out << open.err);
    BOOST_TEST(boost::starts_with(open.out, prefix), open.out);
    const EngineCliResult again = tenant.run({"share", "qsfs:///f.txt"});
    BOOST_TEST(again.exitCode == 0);
    // Sharing the same file again makes a new link and doesn't repeat the first one.
    BOOST_TEST(again.out != open.out);

    const EngineCliResult protectedLink = tenant.run({"share", "-p", "secret", "qsfs:///f.txt"});
    BOOST_TEST_REQUIRE(protectedLink.exitCode == 0, protectedLink.out << protectedLink.err);
    // Cuts the id out of the printed line; the 1 is the newline. With a prefix of 30 characters
    // and an output of 41, the id has 41 - 30 - 1 = 10.
    const std::string linkId = protectedLink.out.substr(prefix.size(), protectedLink.out.size() - prefix.size() - 1);
    const json state = tenant.cloud.state();
    const json links = state["accounts"][0]["links"];
    BOOST_TEST(links[linkId]["password"] == "secret");
    const auto posted = tenant.cloud.requests("/links", "POST");
    // The three shares in their order: the open one, its repetition and the one with a password.
    // The number is required first because the checks below read entries 0 and 2.
    BOOST_TEST_REQUIRE(posted.size() == 3u);
    BOOST_TEST(posted[0]["body"]["passwordProtected"] == false);
    BOOST_TEST(posted[2]["body"]["passwordProtected"] == true);
    // The search is case-sensitive, so the setting name CloudLinkSecret, with its capital S, would
    // not count as a find. The password given on the command line would.
    BOOST_TEST(!hasText(readFile(tenant.appRoot.path() / "log" / "Quillstone-Core.batchlog"), "secret"));

    // Errors go to standard error.
    const struct {
        std::vector<std::string> words;
        std::string err;
    } rows[] = {
        {{"share", "qsfs:///nothing"}, "Object not found: qsfs:///nothing\n"},
        {{"share", "qsfs://f.txt"},
         "'qsfs://f.txt' is not a cloud path: a cloud path starts at the account's root, as in qsfs:///Everywhere\n"},
    };
    for (const auto& row : rows) {
        const EngineCliResult result = tenant.run(row.words);
        BOOST_TEST(result.exitCode == 1, row.err);
        BOOST_TEST(result.err == row.err);
        BOOST_TEST(result.out.empty());
    }
}

BOOST_AUTO_TEST_SUITE_END()
