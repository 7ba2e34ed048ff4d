// The four long AI calls and the sentence the founder sees when one of them times out or cannot
// reach the background service.
#pragma once

#include <optional>
#include <string>

namespace murn {

enum class WaitKind { Chat = 0, Plan = 1, Build = 2, Transcription = 3 };

// How a call to the service failed before a usable answer arrived.
enum class TransportKind {
  Timeout,  // the call's total time ran out (before or while the answer came)
  Connect,  // nothing answered at the address, or the port was never set
  Send,     // the request could not be sent
  Body,     // an answer came but its body could not be read
};

// The time-out sentence of `kind` for a time-out; the "Something inside me" sentence for a connection
// or send failure; nothing for a body that could not be read.
std::optional<std::string> wait_failed(WaitKind kind, TransportKind failure);

}  // namespace murn
