#pragma once

#include <functional>

namespace orvane::http {

class Response;
struct Request;

// What the server, the cross-origin layer and the router have in common.
using Handler = std::function<void(Response&, const Request&)>;

}  // namespace orvane::http
