#include "murn/project_lock.h"

#include <string>
#include <system_error>
#include <unordered_map>

namespace murn::project_lock {

std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& folder) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  std::string key = ec ? folder.string() : canonical.string();

  static std::mutex table_mu;
  static auto* table = new std::unordered_map<std::string, std::shared_ptr<std::mutex>>();
  std::lock_guard guard(table_mu);
  auto& entry = (*table)[key];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

}  // namespace murn::project_lock
