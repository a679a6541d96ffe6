#pragma once
// POST:restorejob and DELETE:restorejob/{1}: the desktop program adds a restore job to the device
// configuration or deletes one. Both answer 204 at once; the change happens on the main loop
// (qs::ioContext) and its outcome reaches the client only as an "addRestoreJob" or
// "deleteRestoreJob" UI event. The restore service sends the changed configuration at its next
// check.

namespace qs::http {

class RestRequestHandler;

void registerRestoreJobRoutes(RestRequestHandler& router);

} // namespace qs::http
