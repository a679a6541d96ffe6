/*
 * Turns raw command-line text into options, checked values and tokens. The scanner walks argv and
 * passes recognised letters to a callback, leaving the remaining arguments to its caller through
 * the returned index. The other two helpers are independent of it: one checks a value's encoding
 * and reports by returned text, the other splits a line and reports by exception.
 */
#include "utils/StartArgs.h"

#include <boost/locale/encoding_utf.hpp>
#include <boost/tokenizer.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qs {

int getopt(int argc, const char* const* argv, const char* options, const OptionHandler& handler, int report,
           std::string* fault) {
    // A leading ":" in options silences printing only; a fault string is still filled.
    const bool print = report != 0 && options[0] != ':';
    const auto complain = [&](const std::string& text) {
        if (fault != nullptr) {
            *fault = text;
        } else if (print) {
            fmt::print(stderr, "{}\n", text);
        }
    };
    int index = 1;
    // Points at the letters of the current argument not yet read, so "-vc" is handled as two
    // options. With options "vc:" and arguments "-vc file x", v is handled first, c then takes
    // "file", and index goes from 1 to 3, the position of "x".
    const char* pending = "";
    while (true) {
        if (*pending == '\0') {
            if (index >= argc) {
                break;
            }
            const char* argument = argv[index];
            if (argument[0] != '-') {
                break;
            }
            if (argument[1] == '-') {
                // "--" alone ends the options and is taken; any other "--word" is no option
                // letter: the scan stops in front of it and the caller decides.
                if (argument[2] == '\0') {
                    ++index;
                }
                break;
            }
            // A lone "-" reads as the letter "-", which stops the scan on it.
            pending = argument[1] == '\0' ? argument : argument + 1;
        }
        const char letter = *pending++;
        // ":" marks options that take an argument, so it must not match as a letter itself.
        const char* declared = letter == ':' ? nullptr : std::strchr(options, letter);
        if (declared == nullptr) {
            if (letter == '-') {
                break;
            }
            // The argument counts as consumed only if the unknown letter was its last; otherwise
            // the returned index still points at it.
            if (*pending == '\0') {
                ++index;
            }
            complain(fmt::format("illegal option -- {}", letter));
            break;
        }
        if (declared[1] != ':') {
            handler(letter, nullptr);
            if (*pending == '\0') {
                ++index;
            }
            continue;
        }
        if (*pending != '\0') {
            handler(letter, pending);
            pending = "";
            ++index;
        } else if (index + 1 < argc) {
            // The next argument is taken as it stands, even when it begins with "-".
            handler(letter, argv[index + 1]);
            index += 2;
        } else {
            complain(fmt::format("option requires an argument -- {}", letter));
            ++index;
            break;
        }
    }
    std::fflush(stderr);
    return index;
}

// Converts UTF-8 to UTF-8 just for the check: with the stop policy the conversion throws at the
// first invalid sequence, and its result is discarded.
std::string pathArgumentFault(const std::string& value, const std::string& name) {
    try {
        (void)boost::locale::conv::utf_to_utf<char>(value, boost::locale::conv::stop);
        return {};
    } catch (...) {
        return fmt::format("Invalid {}: the text is not UTF-8", name);
    }
}

std::vector<std::string> splitCommandLine(const std::string& line) {
    using Separator = boost::escaped_list_separator<char>;
    std::vector<std::string> tokens;
    try {
        // Parsing happens while iterating, so the loop belongs inside the try. An unknown escape
        // throws: an unescaped "C:\temp" fails at "\t".
        boost::tokenizer<Separator> tokenizer(line, Separator('\\', ' ', '"'));
        for (const std::string& token : tokenizer) {
            // Two blanks in a row produce an empty token between them, and so does a quoted empty
            // string; both are dropped.
            if (!token.empty()) {
                tokens.push_back(token);
            }
        }
    } catch (const boost::escaped_list_error& error) {
        throw std::invalid_argument(fmt::format("Malformed argument line: {}", error.what()));
    }
    return tokens;
}

} // namespace qs
