#pragma once
// How the local server puts a qs::http::reply on the wire: the status line of each code, the
// stock replies (a small HTML page per code) and the wire form as a list of byte ranges for one
// gather write.
//
// Status lines are constants that live for the whole program; the ranges of toBuffers point into
// them and into the reply, so the reply must stay unchanged until the write has finished.
// Pure functions, safe from any thread.

#include "http/HttpMessage.h"

#include <string_view>
#include <vector>

namespace qs::http {

// "HTTP/1.1 <code> <reason>\r\n" for the codes the server knows; "HTTP/1.1 501 Not
// Implemented\r\n" for any other code.
std::string_view statusLine(int32_t status);

// A complete reply: the status, the stock page of the code as the body, and exactly the headers
// "Content-Length" and "Content-Type: text/html". Assign it over a reply to replace everything.
reply stockReply(int32_t status);

// Status line, each header as "name: value\r\n", "\r\n", the body. Nothing is added.
std::vector<std::string_view> toBuffers(const reply& rep);

} // namespace qs::http
