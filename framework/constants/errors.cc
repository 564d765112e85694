/*
 * Builds the shared error objects, each from its own message text through Error::New, and holds no
 * other logic. Callers get at them through the extern declarations in errors.h, so a new error
 * needs a line in both places.
 */
#include "framework/constants/errors.h"

namespace constants {

// A const object at namespace scope is private to its source file unless an earlier declaration
// says extern. The header included above supplies that declaration; without it, other files that
// use these names would not link.
const Error ErrUnknownDataType = Error::New("unknown data type");
const Error ErrNotFound = Error::New("not found");
const Error ErrInvalidMessage = Error::New("invalid message");
const Error ErrAlreadyExists = Error::New("already exists");
const Error ErrWrongVersion = Error::New("wrong version");
const Error ErrNotSupported = Error::New("not supported");
const Error ErrNotConfigured = Error::New("not configured");
const Error ErrInvalidAddress = Error::New("invalid endpoint address");
const Error ErrInvalidValue = Error::New("invalid value");
const Error ErrTimedOut = Error::New("took too long");
// With comparison by identity, a test for ErrNotFound matches neither this error nor
// ErrIdNotFound, however alike the texts are.
const Error ErrConfigNotFound = Error::New("configuration not found");
const Error ErrConfigEmpty = Error::New("empty configuration");
const Error ErrDeviceNotCreated = Error::New("device was not created first");
const Error ErrDeviceNotConnected = Error::New("device is not connected");
const Error ErrIdNotFound = Error::New("identifier/s not found");
const Error ErrPropDoesNotExist = Error::New("property does not exist");
const Error ErrPropDeleteNotAllowed = Error::New("property deletion is not allowed for this device");
const Error ErrCacheAlreadyInitialized = Error::New("cache was already initialized");
const Error ErrMissingId = Error::New("missing agent id");
const Error ErrMissingToken = Error::New("missing agent token");
const Error ErrMissingType = Error::New("missing agent type");
const Error ErrMissingGateway = Error::New("missing gateway address");
const Error ErrMissingCA = Error::New("missing CA certificate");
const Error ErrInvalidCertificates = Error::New("invalid certificate/s");
const Error ErrAppendingCertificate = Error::New("impossible to append the provided certificate");
const Error ErrMissingCommunicationStatus = Error::New("missing communication status");

}  // namespace constants
