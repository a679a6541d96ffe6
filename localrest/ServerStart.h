#pragma once
// How the local server comes to life: its settings, the session GUID of the run and its file, and
// the factory behind qs::svc<qs::http::server3::server>. The engine makes the service create the
// server once, early in start-up; the desktop program learns the port from the "PORT={}" line on
// standard output.
//
// newHTTPServer: no server (an empty pointer, nothing printed) when WebUIPort has no usable value;
// up to nine attempts to start it, each failure logged at WARNING; after nine failures a FATAL log
// record and the end of the process with exit code 11. On success: the session file is written
// (writeSessionFile), the UI events clean-up is started and the
// listeners connected, "PORT=<port>" printed and flushed.
//
// The server listens on loopback addresses only: a WebUIAddress that is not one fails to start.

#include "localrest/Server.h"
#include "utils/InjectPtr.h"
#include "utils/Types.h"

#include <memory>
#include <string>

namespace qs {

std::shared_ptr<http::server3::server> newHTTPServer();

template <>
const InjectPtr<http::server3::server>& svc<http::server3::server>();

namespace http {

// The run's session GUID: 36 lower-case characters of a random UUID, new at every start.
const std::string& sessionGuid();
// WebUIUseAuthorization, read once per process.
bool webUIUseAuthorization();
// "webUISession" in the variable folder.
Path sessionFilePath();
// With WebUIUseAuthorization: the session GUID into the session file, owner-only, or 0640 for the
// group WebUISessionGroup names (so the desktop program of that group's users can reach an engine
// that runs as a service). Without: a WARNING that the local API is open, and no file. Failures
// are logged; the server runs all the same.
void writeSessionFile();
// Once per process: with RichUI, the file history records every file event and folder removal
// (it is kept while the server exists: wireLocalRestLayer installs that probe). newHTTPServer
// calls it when the server started.
void connectFileHistory();

} // namespace http
} // namespace qs
