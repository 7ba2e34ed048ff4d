// Every sentence the native side can show the founder, in one place. The interface's allow-list is
// checked against the string literals of this file, so keep founder sentences here and nowhere else
// (technical lines and log lines stay with their code). "{}" marks where a value is inserted.
// Each area keeps its own section.
#pragma once

#include <string>
#include <initializer_list>
#include <string_view>

namespace murn::sentences {

// Fills the "{}" slots of `pattern` in order.
std::string format(std::string_view pattern, std::initializer_list<std::string_view> values);

// ---- shell, service, start-up and help ----
namespace shell {
}  // namespace shell

// ---- waits for the long AI calls ----
namespace waits {
}  // namespace waits

// ---- provider keys and key checks ----
namespace keys {
}  // namespace keys

// ---- projects and reading ----
namespace projects {
}  // namespace projects

// ---- chat, plans, threads, dictation ----
namespace chat {
}  // namespace chat

// ---- dashboard, update notice, tab icons ----
namespace dashboard {
}  // namespace dashboard

// ---- check engines ----
namespace checks {
}  // namespace checks

// ---- records: founder, signing key, receipts ----
namespace records {
}  // namespace records

}  // namespace murn::sentences
