#pragma once

#include <string>

#include "platform/web/controller.h"

namespace platform::web {

// Appends the bytes of an answer with res's status, headers and body to out, exactly as Beast's
// serializer writes a response<string_body> given those headers, a Content-Length of the body's
// size and the keep-alive choice (HEAD: the same head, no body), so that an answer goes out in
// one buffer and one system call. False, out untouched, when Beast would change the headers
// given (Content-Length, Connection or Transfer-Encoding among them, blanks around a value) or
// refuse the status: the caller then lets Beast write it.
bool AppendAnswer(std::string& out, unsigned version, const Response& res, bool is_head,
                  bool keep_alive);

}  // namespace platform::web
