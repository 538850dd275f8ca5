/*
 * Judges ids by length and an ASCII character set, with a stricter check layered on top for path
 * use.
 */
#include "container/common/ContainerId.h"

namespace dcp {

bool IsContainerIdText(const std::string& id)
{
    if (id.empty() || id.size() > kMaxContainerIdLength) {
        return false;
    }
    for (char c : id) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool IsSafePathId(const std::string& id)
{
    // Only the exact names are refused: "..." and "a..b" pass.
    return IsContainerIdText(id) && id != "." && id != "..";
}

}  // namespace dcp
