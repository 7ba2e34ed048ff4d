#include "murn/waits.h"

#include "murn/sentences.h"

namespace murn {

std::optional<std::string> wait_failed(WaitKind kind, TransportKind failure) {
  namespace s = sentences::waits;
  switch (failure) {
    case TransportKind::Timeout:
      switch (kind) {
        case WaitKind::Chat: return std::string(s::chat_timeout);
        case WaitKind::Plan: return std::string(s::plan_timeout);
        case WaitKind::Build: return std::string(s::build_timeout);
        case WaitKind::Transcription: return std::string(s::transcription_timeout);
      }
      break;
    case TransportKind::Connect:
    case TransportKind::Send: return std::string(s::no_connection);
    case TransportKind::Body: break;
  }
  return std::nullopt;
}

}  // namespace murn
