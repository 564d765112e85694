/*
 * Names the errors that callers return and test for, and brings utils::Error into this namespace
 * so that the declarations can use it unqualified.
 */
#pragma once
// The framework's catalog of fixed errors: single instances, compared by identity.

#include "framework/utils/error.h"

namespace constants {

using utils::Error;

// extern makes each name refer to the one object built in errors.cc. A const defined here instead
// would give every including source file its own copy, and a comparison by identity could then
// fail between two files.
extern const Error ErrUnknownDataType;
extern const Error ErrNotFound;
extern const Error ErrInvalidMessage;
extern const Error ErrAlreadyExists;
extern const Error ErrWrongVersion;
extern const Error ErrNotSupported;
extern const Error ErrNotConfigured;
extern const Error ErrInvalidAddress;
extern const Error ErrInvalidValue;
extern const Error ErrTimedOut;
extern const Error ErrConfigNotFound;
extern const Error ErrConfigEmpty;
extern const Error ErrDeviceNotCreated;
extern const Error ErrDeviceNotConnected;
extern const Error ErrIdNotFound;
extern const Error ErrPropDoesNotExist;
extern const Error ErrPropDeleteNotAllowed;
extern const Error ErrCacheAlreadyInitialized;
extern const Error ErrMissingId;
extern const Error ErrMissingToken;
extern const Error ErrMissingType;
extern const Error ErrMissingGateway;
extern const Error ErrMissingCA;
extern const Error ErrInvalidCertificates;
extern const Error ErrAppendingCertificate;
extern const Error ErrMissingCommunicationStatus;

}  // namespace constants
