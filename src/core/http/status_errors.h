// The errors of HTTP answers with a status of 400 or above. Each is a shared
// `Error` whose code is the status; callers match them by ID.
//
// Two quirks are kept on purpose because other programs match these IDs:
// 451 and 503 share "error.http.unavailable" (so each matches the other),
// and 428 is "error.precondition.required", without the "http" part.
//
// Thread-safety: constants and a pure function.
#pragma once

#include "core/errors/errors.h"

namespace tarn::http {

namespace errors {
extern const Error BadRequest;             // 400 "error.http.request" "Bad Request. %s"
extern const Error Unauthorized;           // 401 "error.http.unauthorized"
extern const Error PaymentRequired;        // 402
extern const Error Forbidden;              // 403
extern const Error NotFound;               // 404 "error.http.notfound"
extern const Error MethodNotAllowed;       // 405 "error.http.notallowed"
extern const Error NotAcceptable;          // 406
extern const Error ProxyAuthRequired;      // 407
extern const Error RequestTimeout;         // 408 "error.http.request.timeout"
extern const Error Conflict;               // 409
extern const Error Gone;                   // 410
extern const Error LengthRequired;         // 411
extern const Error PreconditionFailed;     // 412
extern const Error EntityTooLarge;         // 413
extern const Error URITooLong;             // 414
extern const Error UnsupportedMediaType;   // 415
extern const Error RangeNotSatisfiable;    // 416
extern const Error ExpectationFailed;      // 417
extern const Error Teapot;                 // 418
extern const Error MisdirectedRequest;     // 421
extern const Error UnprocessableEntity;    // 422
extern const Error Locked;                 // 423
extern const Error FailedDependency;       // 424
extern const Error TooEarly;               // 425
extern const Error UpgradeRequired;        // 426
extern const Error PreconditionRequired;   // 428 "error.precondition.required"
extern const Error TooManyRequests;        // 429
extern const Error HeaderFieldsTooLarge;   // 431
extern const Error UnavailableForLegal;    // 451 "error.http.unavailable"
extern const Error InternalServerError;    // 500 "error.http.server"
extern const Error NotImplemented;         // 501
extern const Error BadGateway;             // 502
extern const Error ServiceUnavailable;     // 503 "error.http.unavailable"
extern const Error GatewayTimeout;         // 504
extern const Error VersionNotSupported;    // 505
extern const Error VariantAlsoNegotiates;  // 506
extern const Error InsufficientStorage;    // 507
extern const Error LoopDetected;           // 508
extern const Error NotExtended;            // 510
extern const Error NetworkAuthRequired;    // 511
}  // namespace errors

// The predefined error of `status` (400 or above), or null when the table
// has no entry for it.
const Error* FindStatusError(int status);

// A new error for an answer with `status`: the table's entry, or code =
// status, ID "error.http.<status>", text "HTTP Status <status>".
[[nodiscard]] Err StatusError(int status, std::source_location loc = std::source_location::current());

}  // namespace tarn::http
