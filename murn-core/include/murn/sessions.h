// Saved chat threads, kept by the service in the project's .murn/sessions folder: list, load, save,
// rename and delete through /projects/{project_id}/sessions, 10 seconds per call. The shell keeps
// nothing; every answer is read into the records below and written again in their key order.
//
// Failures are single texts, in the order a call meets them: "Invalid project_id", "Invalid
// session_id", "Invalid {messages|blueprint|result|cycles} JSON: {}", "Failed to serialize {rename|
// session} request: {}", "Failed to build HTTP client: {}", "Failed to reach daemon at {}: {}",
// "Daemon returned HTTP {} for {path}", "Failed to parse daemon response: {}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murn/command.h"
#include "murn/json.h"
#include "murn/result.h"
#include "murn/state.h"

namespace murn {

// 1 to 128 ASCII letters, digits, "-" or "_"; otherwise "Invalid project_id".
Status validate_project_id(std::string_view id);

namespace sessions {

// The same rule for a thread's id; otherwise "Invalid session_id".
Status validate_session_id(std::string_view id);

struct SessionMessage {
  std::string role;
  std::string content;
  std::string timestamp;
  std::optional<std::string> sent_at;
  std::optional<bool> is_error;
  std::optional<bool> send_failed;
  std::optional<bool> send_stopped;
  std::optional<std::string> looked_at;
};

struct SessionListItem {
  std::string id;
  std::string created_at;
  std::string updated_at;
  std::string provider;
  std::string model;
  std::uint32_t message_count = 0;
  std::string preview;
  std::string title;
};

struct SessionDocument {
  std::string id;
  std::string created_at;
  std::string updated_at;
  std::string provider;
  std::string model;
  std::vector<SessionMessage> messages;
  std::string title;
  json blueprint;  // untyped, null when absent
  json result;
  json cycles;
  std::optional<std::string> builder_provider;
  std::optional<std::string> builder_model;
};

// The answer to a save, a rename and a delete.
struct SessionStatusResponse {
  std::string session_id;
  std::string status;  // passed on unread
};

Result<SessionMessage> read_session_message(const json& value);
Result<SessionListItem> read_session_list_item(const json& value);
Result<SessionDocument> read_session_document(const json& value);
Result<SessionStatusResponse> read_session_status(const json& value);

// Optional keys without a value are left out.
ordered_json to_json(const SessionMessage& message);
ordered_json to_json(const SessionListItem& item);
ordered_json to_json(const SessionDocument& document);
ordered_json to_json(const SessionStatusResponse& response);

// The builder's provider and model, sent only as a pair.
using BuilderPair = std::pair<std::string, std::string>;

struct SaveRequest {
  std::string project_id;
  std::string session_id;
  std::string provider;
  std::string model;
  std::string title;
  std::string messages_json;
  std::string blueprint_json;
  std::string result_json;
  std::string cycles_json;
  std::optional<BuilderPair> builder;
};

// The save body with keys in byte order at every level; fails with "Invalid {} JSON: {}".
Result<json> save_body(const SaveRequest& request);

Result<std::vector<SessionListItem>> list_sessions(const DaemonState& state, const std::string& project_id);
Result<SessionDocument> load_session(const DaemonState& state, const std::string& project_id,
                                     const std::string& session_id);
Result<SessionStatusResponse> delete_session(const DaemonState& state, const std::string& project_id,
                                             const std::string& session_id);
Result<SessionStatusResponse> rename_session(const DaemonState& state, const std::string& project_id,
                                             const std::string& session_id, const std::string& title);
Result<SessionStatusResponse> save_session_with_builder(const DaemonState& state, const SaveRequest& request);

}  // namespace sessions

// Command bodies. session_save passes the builder pair only when both halves are given.
Reply session_list(const DaemonState& state, const std::string& project_id);
Reply session_load(const DaemonState& state, const std::string& project_id, const std::string& session_id);
Reply session_save(const DaemonState& state, sessions::SaveRequest request,
                   const std::optional<std::string>& builder_provider, const std::optional<std::string>& builder_model);
Reply session_delete(const DaemonState& state, const std::string& project_id, const std::string& session_id);
Reply session_rename(const DaemonState& state, const std::string& project_id, const std::string& session_id,
                     const std::string& title);

}  // namespace murn
