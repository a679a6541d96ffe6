#pragma once
// Vocabulary types used in the signatures of every subsystem.

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <string>

namespace qs {

// Narrow text given to or taken from a path is UTF-8.
using Path = boost::filesystem::path;
using Path_cref = const Path&;
using string_cref = const std::string&;

using TimePoint = std::chrono::system_clock::time_point;

} // namespace qs
