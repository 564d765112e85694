#pragma once
// gRPC statuses as error values, so that a status can travel through utils::Error and its code
// can still be read where it decides something (the runner ends on FAILED_PRECONDITION and
// NOT_FOUND).

#include <string_view>

#include <grpcpp/support/status.h>

#include "framework/utils/error.h"

namespace rpc {

// "UNKNOWN", "NOT_FOUND", ...
std::string_view CodeName(grpc::StatusCode code);

// An error carrying `status`; none for an OK status.
utils::Error StatusError(const grpc::Status& status);

// The status an error carries (looking down its wrapped chain); UNKNOWN with the error's text
// when it carries none; OK for no error.
grpc::Status ToStatus(const utils::Error& err);

}  // namespace rpc
