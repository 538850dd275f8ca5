/*
 * Turns 64-bit cgroup ids into paths relative to the cgroup2 mount. Open finds the mount point in
 * mountinfo text and keeps a descriptor on it, along with the file handle type. PathOf then builds
 * a file handle from an id, opens it and reads the directory's name back through /proc, caching
 * each result. Until Open has succeeded, uncached ids fail.
 */
#include "tool/bpf/CgroupPaths.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace {

// mountinfo escapes blanks and backslashes in paths as \ooo.
std::string Unescape(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Three more characters must remain, so a cut-off escape is copied as is. "\040" gives
        // 0*64 + 4*8 + 0 = 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

CgroupPaths::~CgroupPaths()
{
    if (m_fdRoot >= 0) {
        close(m_fdRoot);
    }
}

bool CgroupPaths::Cgroup2Mount(const std::string& mountInfo, std::string& mountPoint)
{
    std::istringstream in(mountInfo);
    std::string line;
    while (std::getline(in, line)) {
        size_t sep = line.find(" - ");
        // The file system type follows the separator; the trailing blank in the comparison makes
        // it match the whole word.
        if (sep == std::string::npos || line.compare(sep + 3, 8, "cgroup2 ") != 0) {
            continue;
        }
        std::istringstream fields(line.substr(0, sep));
        std::string id, parent, dev, root, point;
        if (fields >> id >> parent >> dev >> root >> point) {
            mountPoint = Unescape(point);
            return true;
        }
    }
    return false;
}

bool CgroupPaths::Open(const std::string& mountInfo)
{
    if (!Cgroup2Mount(mountInfo, m_strRoot)) {
        return false;
    }
    m_fdRoot = open(m_strRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fdRoot < 0) {
        return false;
    }
    // The root's own handle tells the handle type this file system uses.
    struct {
        struct file_handle fh;
        unsigned char bytes[64];
    } h;
    h.fh.handle_bytes = sizeof(h.bytes);
    int mountId = 0;
    // handle_bytes goes in as the buffer's capacity and comes back as the real size, which must be
    // 8 because PathOf stores a bare 64-bit id there.
    if (name_to_handle_at(m_fdRoot, "", &h.fh, &mountId, AT_EMPTY_PATH) != 0 ||
        h.fh.handle_bytes != sizeof(uint64_t)) {
        close(m_fdRoot);
        m_fdRoot = -1;
        return false;
    }
    m_nHandleType = h.fh.handle_type;
    return true;
}

bool CgroupPaths::PathOf(uint64_t id, std::string& path)
{
    // A cached id is answered without touching the file system, so it still resolves after its
    // cgroup is removed.
    auto it = m_map.find(id);
    if (it != m_map.end()) {
        path = it->second;
        return true;
    }
    if (m_fdRoot < 0) {
        return false;
    }
    struct {
        struct file_handle fh;
        uint64_t id;
    } h;
    h.fh.handle_bytes = sizeof(uint64_t);
    h.fh.handle_type = m_nHandleType;
    h.id = id;
    int fd = open_by_handle_at(m_fdRoot, &h.fh, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;  // gone already (ESTALE), or not a cgroup of this hierarchy
    }
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char buf[4096];
    ssize_t n = readlink(link, buf, sizeof(buf));
    close(fd);
    // readlink adds no terminator, and a completely filled buffer may mean a truncated path.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) {
        return false;
    }
    std::string full(buf, static_cast<size_t>(n));
    // The slash check stops a root of /a/b from matching /a/bc; /a/b/c yields /c.
    if (full.compare(0, m_strRoot.size(), m_strRoot) != 0 ||
        (full.size() > m_strRoot.size() && full[m_strRoot.size()] != '/')) {
        return false;
    }
    path = full.size() == m_strRoot.size() ? "/" : full.substr(m_strRoot.size());
    if (m_map.size() >= kMaxCached) {
        m_map.clear();  // ids of removed cgroups pile up on a busy host
    }
    m_map.emplace(id, path);
    return true;
}
