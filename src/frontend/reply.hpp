// Replies to the proxy client: the server's framing of a reply head (length, chunked or close,
// Connection and Date), the body writer, the plain error reply and the server's own refusals.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include "frontend/local_client.hpp"

namespace ravik::frontend {

// The Date field's value: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);

// Writes the head of the reply to the current request with the server's framing and Date;
// contentLength, when given, is set last. False when the client cannot be written to.
asio::awaitable<bool> writeHead(LocalClient& c, unsigned status, http::fields h, bool bodyAllowed,
                                std::optional<std::size_t> contentLength);

// A piece of the reply body, framed as writeHead decided.
asio::awaitable<bool> writeBody(LocalClient& c, std::string_view data);

// Ends the reply body (the last chunk of a chunked one).
asio::awaitable<bool> finishBody(LocalClient& c);

// The plain error reply: text/plain, nosniff, the message and a line feed; extra fields go out
// with it. An unread request body is skipped first when drain allows and it is small and all
// there; otherwise the reply closes the connection. Returns whether the connection can carry
// another request.
asio::awaitable<bool> plainError(LocalClient& c, unsigned status, std::string_view msg,
                                 const http::fields* extra = nullptr, bool drain = true);

// "HTTP/1.1 100 Continue" for a client that waits for it before sending its body.
asio::awaitable<bool> writeContinue(LocalClient& c);

// The server's own refusals of a request, after which the connection ends.
// 400 with "400 Bad Request" + why as the body; always false.
asio::awaitable<bool> badRequest(LocalClient& c, std::string_view why);
asio::awaitable<void> headerFieldsTooLarge(LocalClient& c);
asio::awaitable<void> expectationFailed(LocalClient& c);
// 501 for a request whose transfer coding the proxy does not understand.
asio::awaitable<void> notImplemented(LocalClient& c);

}  // namespace ravik::frontend
