#pragma once
// Scanning helpers of the engine's command line: the option scanner shared by the start
// arguments and the cli tail, the path check of argument values, and the splitter of the extra
// argument line that slave mode reads from standard input.

#include "utils/Types.h"

#include <functional>
#include <string>
#include <vector>

namespace qs {

using OptionHandler = std::function<void(char letter, const char* argument)>;

// Scans options of argv from index 1 on, calling handler once per recognised option (argument
// null for an option without one), and returns the index of the first argument it did not
// consume. Scanning stops at the first argument that is not an option, after a lone "--" (which
// it consumes), in front of any other argument beginning with "--" (the caller tells a setting
// from an unknown long option), and at an unknown option or a missing option argument; with
// report non-zero those two faults print "illegal option -- <c>" / "option requires an argument
// -- <c>" on standard error. With `fault` given, the fault's text goes there in place of standard
// error (it stays empty when the scan met none), so that the caller can refuse the command line.
int getopt(int argc, const char* const* argv, const char* options, const OptionHandler& handler, int report,
           std::string* fault = nullptr);

// "Invalid <name>: ..." (the name as the usage says it: "path", "source path", "path of -c")
// when the value is no valid UTF-8 path text, else empty: the caller refuses the command line
// with it.
std::string pathArgumentFault(const std::string& value, const std::string& name);

// Splits a line at blanks; double quotes group blanks into one token and a backslash escapes a
// blank, a quote or itself; an unclosed quote runs to the end of the line. Empty tokens (runs of
// blanks) are dropped. Throws std::invalid_argument for a malformed escape.
std::vector<std::string> splitCommandLine(const std::string& line);

} // namespace qs
