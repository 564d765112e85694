#pragma once
// A small HTTP endpoint on the embedded server of the distribution (civetweb): fixed paths, each
// answered by a handler that returns the whole response. Handlers run on the server's own worker
// threads, one request at a time each, and must not block.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "framework/utils/error.h"

struct mg_context;
struct mg_connection;

namespace ops {

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

class Endpoint {
 public:
  using Handler = std::function<Response()>;

  // Listens on `address` (host:port; port 0 picks a free one) and serves `routes` (exact paths,
  // GET). Fails with the server's reason when it cannot listen.
  static utils::Result<std::unique_ptr<Endpoint>> Start(const std::string& address, std::map<std::string, Handler> routes);
  // Stops listening and waits for the requests being answered.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The port it listens on.
  int Port() const { return port_; }

 private:
  Endpoint() = default;
  static int Serve(::mg_connection* conn, void* route);

  std::map<std::string, Handler> routes_;
  ::mg_context* ctx_ = nullptr;
  int port_ = 0;
};

}  // namespace ops
