/*
 * Defines the device error objects once for the whole program. The include is needed: a
 * namespace-scope const is private to its file unless an extern declaration comes first.
 */
#include "device/defaults.h"

namespace device {

const utils::Error ErrEmptySyncResponse = utils::Error::New("empty sync response");
// Also the answer when the entry exists but is empty or not a string.
const utils::Error ErrFormatNotFound = utils::Error::New("format not found");
const utils::Error ErrInvalidFormat = utils::Error::New("invalid format (valid: json, proto)");
const utils::Error ErrNoIdentifier = utils::Error::New("identifier not found");
const utils::Error ErrNoMatchIdentifiers = utils::Error::New("identifiers do not match");
// The missing closing parenthesis is part of the established message.
const utils::Error ErrIllegalProperty = utils::Error::New("illegal property name (prefix _ is not allowed");
const utils::Error ErrIllegalIdentifier =
    utils::Error::New("identifier must be a single topic level (no /, +, # or NUL)");
const utils::Error ErrTooManyNewProperties = utils::Error::New("too many new properties");

}  // namespace device
