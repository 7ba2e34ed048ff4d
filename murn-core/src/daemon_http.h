// The one HTTP exchange with the background service, shared by the client frame and the readiness
// waits of the launch.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "murn/daemon.h"
#include "murn/result.h"

namespace murn::daemon_http {

struct Raw {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string url;
  std::string detail;  // curl's own words, for nothing but debugging
};

// libcurl's global set-up, once per process.
void curl_once();

// Sends `request` on a fresh client with the service's headers. Fails only when no client could be
// made; a transport failure is in Raw::code.
Result<Raw> perform(std::uint16_t port, const std::string& token, const DaemonRequest& request);

}  // namespace murn::daemon_http
