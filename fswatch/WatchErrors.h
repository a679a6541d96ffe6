#pragma once
// Refusal codes of the file watcher and the text of the last refusal.

#include <string>

namespace efsw {

// A watch's id: 1 and above for a watch, an Errors::Error (below zero) for a refusal.
using WatchID = long;

enum Action { Add = 1, Delete = 2, Modified = 3, Moved = 4 };

namespace Errors {

enum Error {
    NoError = 0,
    FileNotFound = -1,
    FileRepeated = -2,
    FileOutOfScope = -3,
    FileNotReadable = -4,
    FileRemote = -5,
    Unspecified = -6
};

// The text of the last refusal in this process, naming the folder and the reason. Safe from any
// thread; the last writer wins.
class Log {
public:
    static std::string getLastErrorLog();
    // Records a refusal and returns its code.
    static Error createLastError(Error error, const std::string& text);
};

} // namespace Errors

} // namespace efsw
