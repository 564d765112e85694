#include "framework/ops/endpoint.h"

#include <civetweb.h>

#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace ops {

namespace {

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

void Send(::mg_connection* conn, const Response& r) {
  auto head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n",
      r.status, Reason(r.status), r.contentType, r.body.size());
  for (const auto& h : r.headers) head += h + "\r\n";
  head += "\r\n";
  mg_write(conn, head.data(), head.size());
  mg_write(conn, r.body.data(), r.body.size());
}

}  // namespace

std::optional<std::string> Request::Param(std::string_view name) const {
  const std::string key(name);
  // Big enough for any identifier a device may have; longer values are treated as absent.
  std::string value(64 * 1024, '\0');
  const int n = mg_get_var(query_.data(), query_.size(), key.c_str(), value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<size_t>(n));
  return value;
}

int Endpoint::Serve(::mg_connection* conn, void* self) {
  const auto* info = mg_get_request_info(conn);
  const auto& routes = static_cast<const Endpoint*>(self)->routes_;
  const auto route = routes.find(info->local_uri ? info->local_uri : "");
  if (route == routes.end()) {
    Send(conn, {404, "text/plain; charset=utf-8", "not found\n"});
    return 404;
  }
  const bool head = std::strcmp(info->request_method, "HEAD") == 0;
  if (std::strcmp(info->request_method, "GET") != 0 && !head) {
    Send(conn, {405, "text/plain; charset=utf-8", "only GET\n", {"Allow: GET, HEAD"}});
    return 405;
  }
  Response r = route->second(Request(info->query_string ? info->query_string : ""));
  if (head) r.body.clear();
  Send(conn, r);
  return r.status;
}

utils::Result<std::unique_ptr<Endpoint>> Endpoint::Start(const std::string& address,
                                                         std::map<std::string, Handler> routes) {
  static std::once_flag once;
  std::call_once(once, [] { mg_init_library(0); });

  std::unique_ptr<Endpoint> e(new Endpoint());
  e->routes_ = std::move(routes);
  // No files are served, two workers answer scrapes and probes, and a client that stalls is let
  // go after a few seconds.
  const char* options[] = {"listening_ports", address.c_str(), "num_threads", "2", "request_timeout_ms", "5000",
                           "enable_keep_alive", "no", nullptr};
  mg_callbacks callbacks{};
  // The server's own complaints (a client that went away) are not the operator's business.
  callbacks.log_message = [](const ::mg_connection*, const char*) { return 1; };
  mg_init_data init{};
  init.callbacks = &callbacks;
  init.configuration_options = options;
  char text[256] = {};
  unsigned code = 0;
  mg_error_data error{};
  error.code = &code;
  error.text = text;
  error.text_buffer_size = sizeof text;
  e->ctx_ = mg_start2(&init, &error);
  if (!e->ctx_) {
    return utils::Fail(utils::Errorf("cannot listen on {}: {}", address, text[0] ? text : "unknown failure"));
  }
  // Every path comes to Serve, which answers those it does not know.
  mg_set_request_handler(e->ctx_, "/", &Endpoint::Serve, e.get());
  mg_server_port ports[4] = {};
  if (mg_get_server_ports(e->ctx_, 4, ports) > 0) e->port_ = ports[0].port;
  return e;
}

Endpoint::~Endpoint() {
  // Null when Start failed and drops the object it had begun.
  if (ctx_) mg_stop(ctx_);
}

}  // namespace ops
