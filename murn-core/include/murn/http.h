// A plain blocking HTTPS client for the few outside requests the core makes (the update feed).
// One easy handle per call, one total timeout, redirects not followed, the body capped while read.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "murn/result.h"

namespace murn {

struct HttpRequest {
  std::string url;
  std::chrono::milliseconds timeout{10000};
  std::size_t max_body = 1u << 20;  // a longer body fails the call
  std::vector<std::string> headers;  // "Name: value"
  std::string ca_file;               // extra trust anchor (test builds only)
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Fails on a transport error, a time-out or a body over the cap; any status is an answer.
Result<HttpResponse> http_get(const HttpRequest& request);

}  // namespace murn
