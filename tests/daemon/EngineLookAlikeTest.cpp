// Labels: cliservice2 backup engine
// Fixtures: fakecloud s3
// Local names that the cloud can't hold apart (they differ only in case, or are two spellings of
// one name): a backup run (-e) and a folder upload (cli cp) send the first of each pair, report
// the other with both names, and never make one a version of the other; a restore gives back
// exactly what was sent.
#include "tests/daemon/EngineBackupSite.h"

using namespace engine_backup_test;

namespace engine_look_alike_test {

// "Ärger.txt" composed (NFC) and decomposed (NFD): one name to the cloud, two to the file system.
const std::string kComposed = "\xc3\x84rger.txt";
const std::string kDecomposed = "A\xcc\x88rger.txt";

// The pairs, the first of each in byte order ("P" < "p", "A" < "\xc3") being the one that goes.
const Tree lookAlikeTree() {
    return {{"Photos/same.txt", "upper folder"}, {"photos/same.txt", "lower folder"},  {"Note.txt", "upper"},
            {"note.txt", "lower"},                {kDecomposed, "decomposed"},         {kComposed, "composed"},
            {"plain.txt", "no twin"}};
}
const Tree sentOfTree() {
    return {{"Photos/same.txt", "upper folder"}, {"Note.txt", "upper"}, {kDecomposed, "decomposed"}, {"plain.txt", "no twin"}};
}
const std::vector<std::pair<std::string, std::string>> leftOutPairs() {
    return {{"photos", "Photos"}, {"note.txt", "Note.txt"}, {kComposed, kDecomposed}};
}

std::map<std::string, std::string> contentsBelow(const Path& top) {
    std::map<std::string, std::string> found;
    for (fs::recursive_directory_iterator it(top), end; it != end; ++it) {
        if (fs::is_regular_file(it->status())) {
            found[it->path().lexically_relative(top).string()] = qs::test::readFile(it->path());
        }
    }
    return found;
}

} // namespace engine_look_alike_test

using namespace engine_look_alike_test;

BOOST_AUTO_TEST_SUITE(EngineLookAlikeTest)

BOOST_AUTO_TEST_CASE(backupSendsOneOfEachLookAlikePairAndRestoresExactlyThat) {
    BackupSite site;
    site.write(lookAlikeTree());
    // Names left out are job errors: every run over the tree ends with code 1.
    BOOST_TEST_REQUIRE(site.run() == 1);

    // One file per pair reached the cloud, each under its own name and with its own content.
    site.checkStored(sentOfTree());
    const auto objects = site.treeObjects();
    for (const auto& [leftOut, kept] : leftOutPairs()) {
        BOOST_TEST(objects.count(leftOut) == 0u, leftOut);
    }
    auto sent = site.sentFiles();
    BOOST_TEST(std::count(sent.begin(), sent.end(), "same.txt") == 1);
    BOOST_TEST(sent.size() == sentOfTree().size());

    // Each left-out name is a job error that names both.
    const auto errors = site.jobErrors();
    for (const auto& [leftOut, kept] : leftOutPairs()) {
        const auto named = std::count_if(errors.begin(), errors.end(), [&](const json& e) {
            const std::string text = e.dump();
            return e["localPath"] == (site.tree / leftOut).string() && text.find((site.tree / kept).string()) != std::string::npos;
        });
        BOOST_TEST(named >= 1, leftOut << " reported with " << kept);
    }

    // A second run sends nothing: neither name became a version of the other.
    BOOST_TEST_REQUIRE(site.run() == 1);
    BOOST_TEST(site.sentFiles().size() == sentOfTree().size());

    const Path target = site.dir / "restored";
    fs::create_directories(target);
    site.addRestoreJob(target);
    BOOST_TEST_REQUIRE(site.run() == 1);
    const auto restored = contentsBelow(target / site.tree.filename());
    const Tree expected = sentOfTree();
    BOOST_TEST((restored == std::map<std::string, std::string>(expected.begin(), expected.end())));
}

BOOST_AUTO_TEST_CASE(folderUploadSendsOneOfEachPairAndFails) {
    BackupSite site;
    const Path folder = site.dir / "upload" / "pairs";
    for (const auto& [name, content] : lookAlikeTree()) {
        qs::test::writeFile(folder / name, content);
    }
    qs::test::EngineCli cli({"-c", (site.dir / "config").string(), "VarDir=" + (site.dir / "var").string(),
                             "LogDir=" + (site.dir / "log").string(), "TmpDir=" + (site.dir / "tmp").string(),
                             "ServiceBaseUrl=" + site.cloud.baseUrl(), "Auth=hmac", "ForceHostname=" + kHost,
                             "UserName=" + kUser, "Password=pw", "S3Endpoint=" + qs::test::s3ServerUrl()});
    const auto upload = cli.run({"cp", "-r", folder.string(), "qsfs:///Everywhere/"});
    BOOST_TEST(upload.exitCode != 0, upload.out << upload.err);
    for (const auto& [leftOut, kept] : leftOutPairs()) {
        // Where the command's errors go is the command line's own matter: either stream will do.
        BOOST_TEST((upload.out + upload.err).find((folder / leftOut).string() + " is not uploaded: the cloud can't hold it apart from " +
                                   (folder / kept).string()) != std::string::npos,
                   leftOut << ": " << upload.out << upload.err);
    }
    auto sent = site.sentFiles();
    std::sort(sent.begin(), sent.end());
    std::string sentText;
    for (const auto& name : sent) {
        sentText += name + "|";
    }
    BOOST_TEST((sent == std::vector<std::string>{kDecomposed, "Note.txt", "plain.txt", "same.txt"}), sentText);

    // Down again: exactly what went up.
    const Path back = site.dir / "back";
    fs::create_directories(back);
    const auto download = cli.run({"cp", "-r", "qsfs:///Everywhere/pairs", back.string() + "/"});
    BOOST_TEST_REQUIRE(download.exitCode == 0, download.out << download.err);
    const Tree expected = sentOfTree();
    BOOST_TEST((contentsBelow(back / "pairs") == std::map<std::string, std::string>(expected.begin(), expected.end())));

    // With the state database kept on disk, as the service keeps it, a command learns its device
    // before it opens the database.
    cli.settings().push_back("PersistentCache=yes");
    const auto listed = cli.run({"ls", "qsfs:///Everywhere/pairs"});
    BOOST_TEST(listed.exitCode == 0, listed.out << listed.err);
    BOOST_TEST(listed.out.find("plain.txt") != std::string::npos, listed.out << listed.err);
    BOOST_TEST(fs::exists(site.dir / "var" / (kUser + ".db")));
}

BOOST_AUTO_TEST_SUITE_END()
