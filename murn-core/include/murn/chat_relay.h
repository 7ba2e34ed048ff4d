// The chat relay: the answer of one chat turn (POST /chat/send, 660 seconds), its client, and the
// chat command, which reads the provider's key, refuses a message or history that holds a stored
// key, finds the project's folder and lets the reading rounds send one to three requests.
//
// Failures are single texts: the missing-key sentence, the held-key sentences, the chat wait
// sentences, "Failed to reach daemon at {}: {}", "Daemon returned HTTP {} for /chat/send" and
// "Failed to parse daemon response: {}".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "murn/chat.h"
#include "murn/command.h"
#include "murn/json.h"
#include "murn/project_read.h"
#include "murn/result.h"
#include "murn/state.h"

namespace murn {

using ChatCall = project_read::ChatCall;

struct ChatUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

struct ChatError {
  std::string type;
  std::string message;
  std::optional<std::uint32_t> provider_code;
};

struct DecisionProposal {
  std::string title;
  std::string decision;
  std::string rationale;
  std::vector<std::string> consequences;
  std::vector<std::string> tags;
  std::string node_id;
  std::vector<DesignValue> design_values;
};

struct ProposalRejection {
  std::string message;
};

struct ChatResponse {
  std::optional<std::string> content;
  std::optional<std::string> model;
  std::string provider;
  std::optional<std::string> finish_reason;
  std::optional<ChatUsage> usage;
  std::optional<ChatError> error;
  std::optional<DecisionProposal> proposal;
  std::optional<ProposalRejection> proposal_rejected;
  bool plan_requested = false;
  std::vector<std::string> read_request;
  std::vector<std::string> files_read;
  std::vector<project_read::RefusedFile> files_refused;
};

Result<ChatResponse> read_chat_response(const json& value);
// Every key in order; the three lists only when not empty.
ordered_json to_json(const ChatResponse& response);

// The body of one POST /chat/send, in its fixed key order.
ordered_json chat_request_body(const ChatCall& call);

inline constexpr std::chrono::milliseconds chat_timeout = std::chrono::seconds(660);

// One POST /chat/send; the answer as the service sent it. `limit` bounds the whole call (tests
// shorten it).
Result<ChatResponse> send_chat_call(const DaemonState& state, const ChatCall& call,
                                    std::chrono::milliseconds limit = chat_timeout);

// Command body; run it on a worker.
Reply chat_send(const DaemonState& state, const std::string& provider, const std::string& model,
                const std::string& message, const std::vector<HistoryMessage>& history,
                const std::optional<std::string>& project_id, const std::optional<std::string>& thread_id);

}  // namespace murn
