#pragma once
// A small HTTP endpoint on the embedded server of the distribution (civetweb): fixed paths, each
// answered by a handler that returns the whole response; other paths get 404, and methods other
// than GET and HEAD 405. Handlers run on the server's own worker threads, one request at a time
// each, and must not block: a client that is slow to send or to read holds one worker for at
// most the request time limit, never the caller of a handler's sources.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/utils/error.h"

struct mg_context;
struct mg_connection;

namespace ops {

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  // More header lines, each "Name: value".
  std::vector<std::string> headers = {};
};

// The request as a handler sees it.
class Request {
 public:
  explicit Request(std::string query) : query_(std::move(query)) {}
  // The decoded value of the query parameter `name` (the first, when repeated); none when absent.
  std::optional<std::string> Param(std::string_view name) const;

 private:
  std::string query_;
};

class Endpoint {
 public:
  using Handler = std::function<Response(const Request&)>;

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
  static int Serve(::mg_connection* conn, void* self);

  std::map<std::string, Handler> routes_;
  ::mg_context* ctx_ = nullptr;
  int port_ = 0;
};

}  // namespace ops
