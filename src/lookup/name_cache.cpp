#include "lookup/resolver.h"

namespace marlowkest::lookup {

Result<std::string> NameCache::ResolveFirst(std::string_view name) {
  std::string key(name);
  if (auto known = answers_.find(key); known != answers_.end()) return known->second;
  if (answers_.size() >= kMaxNames) answers_.clear();
  auto answer = lookup::ResolveFirst(name);
  answers_.emplace(std::move(key), answer);
  return answer;
}

}  // namespace marlowkest::lookup
