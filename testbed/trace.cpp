// The probe target: HTTPS on loopback with the testbed CA's leaf; GET /trace answers 200 with a
// few lines about the caller, anything else 404.
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "testbed/components.hpp"

namespace ravik::testbed {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Awaited operations return their error code in a tuple instead of throwing, so Serve and Accept
// test errors directly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kIdle = std::chrono::seconds(30);

// Only GET with the exact target "/trace" gets 200; a query string or another method gives 404.
// The body has fixed h and visit_scheme lines plus the caller's address and the Unix time in
// seconds. Version and keep-alive mirror the request.
http::response<http::string_body> Answer(const http::request<http::string_body>& req,
                                         const tcp::endpoint& peer) {
  http::response<http::string_body> res;
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  res.set(http::field::server, "ravik-testbed");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (req.target() == "/trace" && req.method() == http::verb::get) {
    res.result(http::status::ok);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    res.body() = fmt::format("h=ravik-testbed\nip={}\nts={}\nvisit_scheme=https\n",
                             peer.address().to_string(), now.count());
  } else {
    res.result(http::status::not_found);
    res.body() = "404 page not found\n";
  }
  res.prepare_payload();
  return res;
}

asio::awaitable<void> Serve(beast::ssl_stream<beast::tcp_stream> stream) {
  beast::error_code ec;
  // The peer is read before the handshake with the error-code overload, so a failure leaves a
  // default endpoint instead of throwing.
  const tcp::endpoint peer = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
  // Each of the handshake and every request read gets 30 seconds; a failed handshake ends the
  // session with nothing sent.
  beast::get_lowest_layer(stream).expires_after(kIdle);
  auto [hs] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (hs) co_return;
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    beast::get_lowest_layer(stream).expires_after(kIdle);
    auto [rerr, rn] = co_await http::async_read(stream, buf, req, kTuple);
    // A read error, including the idle timeout or the client closing, ends the loop and goes on to
    // the TLS shutdown.
    if (rerr) break;
    auto res = Answer(req, peer);
    auto [werr, wn] = co_await http::async_write(stream, res, kTuple);
    if (werr || !res.keep_alive()) break;
  }
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(kTuple);
}

asio::awaitable<void> Accept(tcp::acceptor acceptor, std::shared_ptr<ssl::context> ctx) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    // operation_aborted or a closed acceptor ends the loop; other accept errors skip that
    // connection.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(
        acceptor.get_executor(),
        Serve(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *ctx)),
        // The session holds the context alive through this lambda's copy.
        [ctx](std::exception_ptr) {});
  }
}

}  // namespace

Result<void> StartTraceServer(asio::io_context& io, Testbed& tb) {
  if (tb.serverCertPEM.empty() || tb.serverKeyPEM.empty()) {
    return Error::New("trace: no server certificate (InitPKI first)");
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  beast::error_code ec;
  ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                   ssl::context::no_tlsv1_1);
  ctx->use_certificate_chain(asio::buffer(tb.serverCertPEM), ec);
  if (!ec) ctx->use_private_key(asio::buffer(tb.serverKeyPEM), ssl::context::pem, ec);
  if (ec) return Errorf("trace: server certificate: {}", ec.message());

  tcp::acceptor acceptor(io);
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), tb.opts.tracePort);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("trace: listen on 127.0.0.1:{}: {}", tb.opts.tracePort, ec.message());
  tb.tracePort = acceptor.local_endpoint().port();
  asio::co_spawn(io, Accept(std::move(acceptor), std::move(ctx)), asio::detached);
  return {};
}

}  // namespace ravik::testbed
