/*
 * Runs a civetweb server that answers each path with the complete response of its handler. Start
 * keeps the routes in the object, starts the server and registers Serve for each path with a
 * pointer to the stored handler; the server's workers then call Serve, which checks the method,
 * runs the handler and sends the result. The handlers must outlive the server, so the destructor
 * stops it while routes_ still exists.
 */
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
      "Connection: close\r\n\r\n",
      r.status, Reason(r.status), r.contentType, r.body.size());
  mg_write(conn, head.data(), head.size());
  mg_write(conn, r.body.data(), r.body.size());
}

}  // namespace

int Endpoint::Serve(::mg_connection* conn, void* route) {
  const auto* info = mg_get_request_info(conn);
  // The address that Start registered. Map elements do not move, so it stays valid as long as the
  // entry is in routes_.
  const auto& handler = *static_cast<const Handler*>(route);
  if (std::strcmp(info->request_method, "GET") != 0 && std::strcmp(info->request_method, "HEAD") != 0) {
    Send(conn, {405, "text/plain; charset=utf-8", "only GET\n"});
    return 405;
  }
  Response r = handler();
  if (std::strcmp(info->request_method, "HEAD") == 0) r.body.clear();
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
  for (auto& [path, handler] : e->routes_) {
    // The $ ties the pattern to the end of the path; without it civetweb would also give
    // /healthz/x to the handler of /healthz.
    mg_set_request_handler(e->ctx_, (path + "$").c_str(), &Endpoint::Serve, &handler);
  }
  mg_server_port ports[4] = {};
  // Asked of the server, because with port 0 the real number is known only after binding.
  if (mg_get_server_ports(e->ctx_, 4, ports) > 0) e->port_ = ports[0].port;
  return e;
}

Endpoint::~Endpoint() {
  // Null when Start failed and drops the object it had begun.
  if (ctx_) mg_stop(ctx_);
}

}  // namespace ops
