/*
 * Quotes word lists into one shell line, runs the engine with it through runCommand and collects
 * the outcome. Input and standard error pass through files in a temporary folder.
 */
#include "tests/support/EngineCli.h"

#include "tests/support/ProcessSupport.h"

#include <boost/filesystem/operations.hpp>

#include <cstdlib>

namespace qs::test {

std::string shellWord(const std::string& word) {
    std::string text = "'";
    for (char c : word) {
        // The word it's becomes 'it'\''s', which the shell joins back into one word.
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

std::string enginePath() {
    return engineProgramPath();
}

std::vector<std::string> engineRunArguments(const std::string& mode, const Path& dir, const std::string& serviceUrl,
                                            const std::string& hostName) {
    // "-c" must name an existing folder (or file).
    boost::filesystem::create_directories(dir / "config");
    // These words are unquoted: pass each through shellWord() before putting them on a shell line.
    return {enginePath(),
            mode,
            "-v",
            "-c",
            (dir / "config").string(),
            "VarDir=" + (dir / "var").string(),
            "LogDir=" + (dir / "log").string(),
            "TmpDir=" + (dir / "tmp").string(),
            "WebUIPort=0",
            "ServiceBaseUrl=" + serviceUrl,
            "Auth=hmac",
            "ForceHostname=" + hostName};
}

EngineCliResult EngineCli::run(const std::vector<std::string>& words, const std::string& input, bool slave) const {
    TempDir folder;
    // Written even for empty input, so that the redirection below has a file to open.
    writeFile(folder / "stdin", input);
    // The shell takes a fully quoted 'NAME=value' as a plain word, not an assignment, so env has
    // to set it.
    std::string line = "env";
    for (const auto& variable : environment_) {
        line += " " + shellWord(variable);
    }
    line += " " + shellWord(enginePath());
    if (slave) {
        line += " -s";
    }
    for (const auto& setting : settings_) {
        line += " " + shellWord(setting);
    }
    line += " cli";
    for (const auto& word : words) {
        line += " " + shellWord(word);
    }
    line += " <" + shellWord((folder / "stdin").string()) + " 2>" + shellWord((folder / "stderr").string());
    EngineCliResult result;
    result.out = runCommand(line, &result.exitCode);
    result.err = readFile(folder / "stderr");
    return result;
}

} // namespace qs::test
