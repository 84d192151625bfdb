#pragma once

namespace orvane::http {
class Response;
struct Request;
}  // namespace orvane::http

namespace orvane::service {

// The liveness answer: the two bytes "OK".
void healthHandler(http::Response& w, const http::Request& r);

}  // namespace orvane::service
