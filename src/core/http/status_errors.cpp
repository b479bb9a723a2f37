/*
 * Maps HTTP statuses of 400 and above to Error values, so a failed answer carries a named error
 * whose code is its status. Each listed status has one Error made of the status, a dotted key and
 * the reason phrase. kTable gathers them in ascending status order. FindStatusError scans that
 * table, and StatusError turns a match into an Err at the caller's source location, building an
 * error on the spot for a status the table does not list.
 */
#include "core/http/status_errors.h"

#include <array>
#include <string>

namespace tarn::http {

namespace errors {
// Of all the messages here, only this one has a %s placeholder for detail text.
const Error BadRequest{400, "error.http.request", "Bad Request. %s"};
const Error Unauthorized{401, "error.http.unauthorized", "Unauthorized"};
const Error PaymentRequired{402, "error.http.payment.required", "Payment Required"};
const Error Forbidden{403, "error.http.forbidden", "Forbidden"};
const Error NotFound{404, "error.http.notfound", "Not Found"};
const Error MethodNotAllowed{405, "error.http.notallowed", "Method Not Allowed"};
const Error NotAcceptable{406, "error.http.notacceptable", "Not Acceptable"};
const Error ProxyAuthRequired{407, "error.http.proxy.authentication.required", "Proxy Authentication Required"};
const Error RequestTimeout{408, "error.http.request.timeout", "Request Timeout"};
const Error Conflict{409, "error.http.conflict", "Conflict"};
const Error Gone{410, "error.http.gone", "Gone"};
const Error LengthRequired{411, "error.http.length.required", "Length Required"};
const Error PreconditionFailed{412, "error.http.precondition.failed", "Precondition Failed"};
const Error EntityTooLarge{413, "error.http.request.entity.toolarge", "Request Entity Too Large"};
const Error URITooLong{414, "error.http.request.uri.toolong", "Request URI Too Long"};
const Error UnsupportedMediaType{415, "error.http.mediatype.unsupported", "Unsupported Media Type"};
const Error RangeNotSatisfiable{416, "error.http.request.range.notstatisfiable", "Requested Range Not Satisfiable"};
const Error ExpectationFailed{417, "error.http.expectation.failed", "Expectation Failed"};
const Error Teapot{418, "error.http.teapot", "I'm a teapot"};
const Error MisdirectedRequest{421, "error.http.misdirect.request", "Misdirected Request"};
const Error UnprocessableEntity{422, "error.http.entity.unprocessable", "Unprocessable Entity"};
const Error Locked{423, "error.http.locked", "Locked"};
const Error FailedDependency{424, "error.http.failed.dependency", "Failed Dependency"};
const Error TooEarly{425, "error.http.tooearly", "Too Early"};
const Error UpgradeRequired{426, "error.http.upgrade.required", "Upgrade Required"};
const Error PreconditionRequired{428, "error.precondition.required", "Precondition Required"};
const Error TooManyRequests{429, "error.http.request.toomany", "Too Many Requests"};
const Error HeaderFieldsTooLarge{431, "error.http.request.fields.toolarge", "Request Header Fields Too Large"};
const Error UnavailableForLegal{451, "error.http.unavailable", "Unavailable For Legal Reasons"};
const Error InternalServerError{500, "error.http.server", "Internal Server Error"};
const Error NotImplemented{501, "error.http.notimplemented", "Not Implemented"};
const Error BadGateway{502, "error.http.gateway", "Bad Gateway"};
const Error ServiceUnavailable{503, "error.http.unavailable", "Service Unavailable"};
const Error GatewayTimeout{504, "error.http.gateway.timeout", "Gateway Timeout"};
const Error VersionNotSupported{505, "error.http.unsupported.version", "HTTP Version Not Supported"};
const Error VariantAlsoNegotiates{506, "error.http.variant.alsonegotiate", "Variant Also Negotiates"};
const Error InsufficientStorage{507, "error.http.storage.insufficient", "Insufficient Storage"};
const Error LoopDetected{508, "error.http.loop.detected", "Loop Detected"};
const Error NotExtended{510, "error.http.notextended", "Not Extended"};
const Error NetworkAuthRequired{511, "error.http.network.authentication.required", "Network Authentication Required"};
}  // namespace errors

namespace {
// The table holds pointers to the named Error objects above rather than copies, so each status
// keeps one Error value. The declared size must equal the number of entries, 40 here. With fewer
// entries the remaining slots would be null pointers, and FindStatusError would dereference them.
const std::array<const Error*, 40> kTable = {
    &errors::BadRequest,
    &errors::Unauthorized,
    &errors::PaymentRequired,
    &errors::Forbidden,
    &errors::NotFound,
    &errors::MethodNotAllowed,
    &errors::NotAcceptable,
    &errors::ProxyAuthRequired,
    &errors::RequestTimeout,
    &errors::Conflict,
    &errors::Gone,
    &errors::LengthRequired,
    &errors::PreconditionFailed,
    &errors::EntityTooLarge,
    &errors::URITooLong,
    &errors::UnsupportedMediaType,
    &errors::RangeNotSatisfiable,
    &errors::ExpectationFailed,
    &errors::Teapot,
    &errors::MisdirectedRequest,
    &errors::UnprocessableEntity,
    &errors::Locked,
    &errors::FailedDependency,
    &errors::TooEarly,
    &errors::UpgradeRequired,
    &errors::PreconditionRequired,
    &errors::TooManyRequests,
    &errors::HeaderFieldsTooLarge,
    &errors::UnavailableForLegal,
    &errors::InternalServerError,
    &errors::NotImplemented,
    &errors::BadGateway,
    &errors::ServiceUnavailable,
    &errors::GatewayTimeout,
    &errors::VersionNotSupported,
    &errors::VariantAlsoNegotiates,
    &errors::InsufficientStorage,
    &errors::LoopDetected,
    &errors::NotExtended,
    &errors::NetworkAuthRequired,
};
}  // namespace

// Scans the table in order and returns the first entry whose code equals the status. With 40
// entries a linear scan is cheap. A status that is not listed gets nullptr, for example 200, 304,
// 427 or 599. Looking up 451 returns UnavailableForLegal.
const Error* FindStatusError(int status) {
  for (const Error* e : kTable) {
    if (e->code == status) return e;
  }
  return nullptr;
}

// A listed status reuses its Error. Any other status gets an Error built on the spot: 599 gives
// code 599, key "error.http.599" and text "HTTP Status 599". In both cases New receives loc, so
// the Err records the caller's position and not this function's.
[[nodiscard]] Err StatusError(int status, std::source_location loc) {
  if (const Error* e = FindStatusError(status)) return e->New(loc);
  std::string s = std::to_string(status);
  return Error(status, "error.http." + s, "HTTP Status " + s).New(loc);
}

}  // namespace tarn::http
