// The client frame every call to the background service goes through: its address and port, the
// headers, the per-call timeout and the failure texts. The service's launch is in daemon_launch.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murn/json.h"
#include "murn/result.h"
#include "murn/state.h"
#include "murn/waits.h"

namespace murn {

// ---- the port ----

// Sets the process-wide port once; a second call keeps the first and logs a warning.
void set_port(std::uint16_t port);
// The process-wide port; none until set_port.
std::optional<std::uint16_t> daemon_port();

// ---- the client frame ----

// "200 OK", "404 Not Found", "500 Internal Server Error"; "299 <unknown status code>" for codes without a phrase.
std::string status_text(long status);
// Percent-encoding of a query value as a form value (space as "+").
std::string form_encode(std::string_view value);

struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;      // a file part when set
  std::optional<std::string> content_type;  // for a file part
};

struct DaemonRequest {
  std::string method = "GET";         // GET, POST, PATCH, DELETE
  std::string path;                   // "/projects/abc/sessions", query included
  std::optional<std::string> body;    // JSON text, sent with Content-Type: application/json
  std::vector<FormPart> form;         // a multipart body instead, when not empty
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // the whole call, answer included
  std::optional<WaitKind> wait;       // a long AI call: transport failures become wait sentences
};

// The address and credentials of one call.
struct DaemonTarget {
  std::optional<std::uint16_t> port;  // none: the port was never set
  std::string token;
};
// state.port when set (tests), else the process-wide port; with state.token.
DaemonTarget daemon_target(const DaemonState& state);

struct DaemonAnswer {
  long status = 0;
  std::string body;
  std::string path;  // the request's path, for the status failure
};

// "http://127.0.0.1:{port}".
std::string base_url(std::uint16_t port);

// Sends one request on a fresh client. Fails only when no answer arrived: the wait sentence for a
// long call when wait_failed gives one, else "Failed to reach daemon at {url}: error sending request
// for url ({url})" (also when the port was never set), "Failed to build HTTP client: {}", or "Failed to
// parse daemon response: error decoding response body" when the body could not be read.
Result<DaemonAnswer> daemon_call(const DaemonTarget& target, const DaemonRequest& request);
Result<DaemonAnswer> daemon_call(const DaemonState& state, const DaemonRequest& request);

Result<DaemonAnswer> daemon_get(const DaemonState& state, std::string path, std::chrono::milliseconds timeout,
                                std::optional<WaitKind> wait = std::nullopt);
// Serialises `body` compactly; fails with "Failed to serialize {what} request: {}".
Result<DaemonAnswer> daemon_send_json(const DaemonState& state, std::string method, std::string path,
                                      const json& body, std::string_view what, std::chrono::milliseconds timeout,
                                      std::optional<WaitKind> wait = std::nullopt);
Result<DaemonAnswer> daemon_post_json(const DaemonState& state, std::string path, const json& body,
                                      std::string_view what, std::chrono::milliseconds timeout,
                                      std::optional<WaitKind> wait = std::nullopt);
Result<DaemonAnswer> daemon_post_form(const DaemonState& state, std::string path, std::vector<FormPart> form,
                                      std::chrono::milliseconds timeout, std::optional<WaitKind> wait = std::nullopt);

// Fails with "Daemon returned HTTP {} for {}" when the status is outside 200 to 299.
Status check_daemon_status(const DaemonAnswer& answer);
// check_daemon_status, then the body read strictly; "Failed to parse daemon response: {}".
Result<json> daemon_json(const DaemonAnswer& answer);

}  // namespace murn
