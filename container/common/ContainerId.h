#pragma once
// The one rule for a container or sandbox id taken from outside (an engine or
// CRI answer, a cgroup path, a bus message) before it keys a table or goes
// into a request. Internal; not part of the interface.
#include <cstddef>
#include <string>

namespace dcp {

// Real ids are 64 hex digits; names and pod sandbox ids stay well below this.
constexpr size_t kMaxContainerIdLength = 256;

// 1 to kMaxContainerIdLength characters of [0-9A-Za-z_.-].
bool IsContainerIdText(const std::string& id);

// An id or name the engine API takes as a path component: the rule above, and
// no dot segment ("." or "..") that would move the request's path.
bool IsSafePathId(const std::string& id);

}  // namespace dcp
