/*
 * Formats a whole HTTP/1.x answer into one string that grows only once. Every refusal comes first,
 * before out is touched. Then the exact byte count is summed, out is resized by it, and the pieces
 * are copied in through a moving raw pointer. The sum and the sequence of copies must agree byte
 * for byte, so a change to one needs the same change to the other.
 */
#include "platform/web/answer.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/text/ascii.h"

namespace platform::web {

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool AppendAnswer(std::string& out, unsigned version, const Response& res, bool is_head,
                  bool keep_alive) {
  using platform::text::EqualFold;
  // Three digits are all the status line below has room for, and version is 10 or 11, meaning 1.0
  // or 1.1.
  if (res.status < 100 || res.status > 999 || (version != 10 && version != 11)) return false;
  for (const Header& h : res.headers) {
    if (EqualFold(h.first, "Content-Length") || EqualFold(h.first, "Connection") ||
        EqualFold(h.first, "Transfer-Encoding")) {
      return false;
    }
    const std::string& v = h.second;
    if (!v.empty() && (Blank(v.front()) || Blank(v.back()))) return false;
  }
  const unsigned code = static_cast<unsigned>(res.status);
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  // Twenty characters hold the largest 64-bit size, 18446744073709551615, so to_chars cannot run
  // out of room.
  char length[20];
  const auto length_end = std::to_chars(length, length + sizeof length, res.body.size()).ptr;
  // What keep_alive() leaves in a head without a Connection header of its own.
  std::string_view connection;
  // HTTP/1.1 connections persist by default and 1.0 ones close, so only a departure from the
  // default is announced.
  if (version == 11 && !keep_alive) connection = "Connection: close\r\n";
  if (version == 10 && keep_alive) connection = "Connection: keep-alive\r\n";

  // 13 is the status line up to the reason, 16 is "Content-Length: ", and each 2 is a line end or
  // the ": " of a header. For HEAD the body adds nothing here, though the length digits still give
  // its size.
  std::size_t size = 13 + reason.size() + 2 + 16 + (length_end - length) + 2 + connection.size() +
                     2 + (is_head ? 0 : res.body.size());
  for (const Header& h : res.headers) size += h.first.size() + 2 + h.second.size() + 2;
  const std::size_t start = out.size();
  out.resize(start + size);
  // Taken after resize, which may move the buffer; start skips whatever out already held.
  char* p = out.data() + start;
  auto put = [&p](std::string_view s) {
    if (s.empty()) return;  // an empty view may hold no pointer, which memcpy must not get
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  const char status_line[13] = {'H',
                                'T',
                                'T',
                                'P',
                                '/',
                                '1',
                                '.',
                                static_cast<char>('0' + version % 10),
                                ' ',
                                static_cast<char>('0' + code / 100),
                                static_cast<char>('0' + code / 10 % 10),
                                static_cast<char>('0' + code % 10),
                                ' '};
  put(std::string_view(status_line, sizeof status_line));
  put(std::string_view(reason.data(), reason.size()));
  put("\r\n");
  for (const Header& h : res.headers) {
    put(h.first);
    put(": ");
    put(h.second);
    put("\r\n");
  }
  put("Content-Length: ");
  put(std::string_view(length, length_end - length));
  put("\r\n");
  put(connection);
  put("\r\n");
  if (!is_head) put(res.body);
  return true;
}

}  // namespace platform::web
