#pragma once
// Serves what the local server has besides REST routes: the web user interface's files, the
// engine's log at "/log" and a ZIP of diagnostics at "/diagnostics.zip". The web files come from
// one source chosen once from WebUIWWWRoot: a local folder, a PAK bundle (one file holding all
// web files, see below), or, when the setting is empty, the service's NAS web endpoint, to which
// requests are forwarded. The last member of the server's handler chain before the stock 400.
//
// A target must start with "/" and contain no ".." (raw, query included, or decoded): the files
// served never lie outside the configured folder or bundle. "/log" and "/diagnostics.zip" need
// the web authentication hook's approval when it exists and, with WebUIUseAuthorization, the
// session GUID in "Authorization" (401 otherwise).
//
// PAK bundle: index lines "<size in decimal> <name>" ended by a line feed, then one empty line,
// then the entries' contents back to back in index order. An entry named "<name>.gz" holds the
// gzip form of <name> and is served only to clients whose "Accept-Encoding" names gzip.
//
// Files and entries are read whole into the reply (no streaming); byte ranges ("Range: bytes=")
// are honoured for files, with offsets below 2 GiB. Fields are read-only after construction, so
// handleRequest may run on several listener threads at once; reads and the forwarded call block
// the calling thread.

#include "http/HttpMessage.h"
#include "utils/Types.h"

#include <optional>
#include <string>

namespace qs::http::server3 {

class FileRequestHandler {
public:
    enum Mode { LocalFolder = 0, Proxy = 1, PakBundle = 2 };

    // root: the value of WebUIWWWRoot. Decides the mode and logs it.
    explicit FileRequestHandler(const std::string& root);

    // Always leaves a non-zero status in the reply.
    void handleRequest(const request& req, reply& rep, const std::optional<Path>& hook) const;

    Mode mode() const { return mode_; }
    // The content type of a file extension (compared exactly); "text/plain" for others.
    static std::string mimeType(const std::string& extension);

    // One local file, with byte ranges.
    static void getFromFile(Path_cref file, const request& req, reply& rep);
    // One bundle entry; throws the number 404 when it can't.
    static void getFromPak(Path_cref bundle, const std::string& name, const request& req, reply& rep);

private:
    void proxyRequest(const std::string& path, const request& req, reply& rep) const;

    std::string root_;
    Mode mode_ = LocalFolder;
};

} // namespace qs::http::server3
