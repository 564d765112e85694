/*
 * Carries gRPC statuses inside the program's error values and gets them back out. StatusError
 * wraps a failed status whole in an error type private to this file, and ToStatus finds that type
 * by cast in a wrapped chain, so the code survives further wrapping. CodeName supplies the code's
 * text for messages.
 */
#include "framework/rpc/status.h"

#include <fmt/format.h>

namespace rpc {
namespace {

class statusError final : public utils::ErrorImpl {
 public:
  explicit statusError(grpc::Status s) : status(std::move(s)) {}
  std::string Message() const override {
    // A text that is empty or only repeats the code's name is left out: NOT_FOUND with "NOT_FOUND"
    // gives "gateway status NOT_FOUND", with "no such thing" it gives "no such thing (gateway
    // status NOT_FOUND)".
    if (status.error_message().empty() || status.error_message() == CodeName(status.error_code())) return fmt::format("gateway status {}", CodeName(status.error_code()));
    return fmt::format("{} (gateway status {})", status.error_message(), CodeName(status.error_code()));
  }
  grpc::Status status;
};

}  // namespace

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    // A value not named above reads as "UNKNOWN", though the status keeps its own code.
    default: return "UNKNOWN";
  }
}

utils::Error StatusError(const grpc::Status& status) {
  if (status.ok()) return nullptr;
  return utils::Error(std::make_shared<statusError>(status));
}

grpc::Status ToStatus(const utils::Error& err) {
  if (!err) return grpc::Status::OK;
  // The outermost carried status wins; without one, the fallback uses the text of the whole error,
  // not of its innermost cause.
  for (utils::Error e = err; e; e = e.Unwrap()) {
    if (auto s = std::dynamic_pointer_cast<const statusError>(e.impl())) return s->status;
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

}  // namespace rpc
