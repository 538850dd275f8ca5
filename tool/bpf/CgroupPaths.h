#pragma once
// Paths of cgroup v2 cgroups by id (what bpf_get_current_cgroup_id gives):
// the id is the cgroup directory's file handle in the cgroup2 file system,
// so one open_by_handle_at finds it; answers are cached.
#include <cstdint>
#include <string>
#include <unordered_map>

class CgroupPaths {
public:
    CgroupPaths() = default;
    ~CgroupPaths();
    CgroupPaths(const CgroupPaths&) = delete;
    CgroupPaths& operator=(const CgroupPaths&) = delete;

    // Finds the cgroup2 mount in mountinfo text; false without one (a host
    // with cgroup v1 only: every id then stays unknown).
    bool Open(const std::string& mountInfo);
    // The path below the hierarchy's root ("/docker/<id>", "/" for the root);
    // false when the cgroup is gone or not known.
    bool PathOf(uint64_t id, std::string& path);
    const std::string& Root() const { return m_strRoot; }
    size_t CacheSize() const { return m_map.size(); }

    // The mount point of the first cgroup2 line of a mountinfo text.
    static bool Cgroup2Mount(const std::string& mountInfo, std::string& mountPoint);

private:
    static constexpr size_t kMaxCached = 16384;
    int m_fdRoot = -1;
    int m_nHandleType = 0;
    std::string m_strRoot;
    std::unordered_map<uint64_t, std::string> m_map;
};
