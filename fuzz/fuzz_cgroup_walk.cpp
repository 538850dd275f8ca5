// The host scan's cgroup walk: directory names and cgroup.procs texts as any
// process allowed to make cgroups can write them. Each input line is one step:
//   d<path>  make the directories of path ("/"-separated) below the tree, and
//            make the last one current
//   p<text>  write text as the current directory's cgroup.procs
//   f<name>  a regular file, l<name> a link out of the tree, in the current one
//   other    <type byte><name>: one directory entry as readdir would give it
// The tree is walked for real and its ids compared with what the entry rules
// say; a link leading out of it must never be followed.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "container/runtime/DockerContainerParser_Scan.h"

namespace {

const size_t kMaxTreeSteps = 64;
std::string g_shm;
std::string g_tree;
std::string g_outside;
const std::string kOutsideId(64, 'e');

int RemoveOne(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

void RemoveTree()
{
    nftw(g_tree.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

// The id pattern is matched without regard to case.
bool IsIdText(const std::string& id)
{
    if (id.size() != 64) {
        return false;
    }
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            return false;
        }
    }
    return true;
}

// Path components as the file system will hold them: cut at a NUL, no empty
// or dot segments.
std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string c = path.substr(start, end - start);
        c = c.substr(0, c.find('\0'));
        if (!c.empty() && c != "." && c != "..") {
            out.push_back(c);
        }
        start = end + 1;
    }
    return out;
}

std::string Name(const std::string& text)
{
    std::string n = text.substr(0, text.find('\0'));
    return n.find('/') == std::string::npos && n != "." && n != ".." ? n : std::string();
}

void CheckEntry(const std::string& line)
{
    const unsigned char type = static_cast<unsigned char>(line[0]);
    const std::string name = line.substr(1);
    std::string id;
    const dcp::ScanEntryKind kind = dcp::ClassifyScanEntry(name.c_str(), type, id);
    const bool dir = type == DT_DIR || type == DT_UNKNOWN;
    if (name.c_str()[0] == '.' && kind != dcp::ScanEntryKind::kSkip) {
        __builtin_trap();  // a dot entry is never walked
    }
    if ((type == DT_REG || type == DT_LNK) && kind != dcp::ScanEntryKind::kSkip) {
        __builtin_trap();  // nor a file or a link
    }
    if (kind == dcp::ScanEntryKind::kSkip && dir && name.c_str()[0] != '.') {
        __builtin_trap();
    }
    if (kind == dcp::ScanEntryKind::kContainer &&
        (!IsIdText(id) || std::string(name.c_str()).find(id) == std::string::npos)) {
        __builtin_trap();
    }
    const uint32_t pid = dcp::FirstProcsPid(line);
    if (pid != 0 && line.substr(0, line.find('\n')).find(std::to_string(pid)) == std::string::npos) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    DockerMng::InitRegPCRE();
    // The tree is made and removed for every input: on tmpfs where there is one.
    char shm[] = "/dev/shm/procmng-fuzz-walk-XXXXXX";
    if (mkdtemp(shm) != nullptr) {
        g_shm = shm;
        atexit([] { rmdir(g_shm.c_str()); });
        g_tree = g_shm + "/tree";
        atexit(RemoveTree);
    } else {
        g_tree = fuzz::ScratchDir() + "/tree";
    }
    g_outside = fuzz::ScratchDir() + "/outside";
    mkdir(g_outside.c_str(), 0755);
    mkdir((g_outside + "/" + kOutsideId).c_str(), 0755);
    std::ofstream(g_outside + "/" + kOutsideId + "/cgroup.procs") << "4242\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::Text(data, size);
    RemoveTree();
    mkdir(g_tree.c_str(), 0755);

    // The container ids the walk must find: directories named for a
    // container below directories that are not, with the procs texts written
    // for each.
    std::set<std::string> expected;
    std::map<std::string, std::set<uint32_t>> pids;
    std::string current = g_tree;
    bool currentIsContainer = false;
    std::string currentId;
    size_t steps = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        const char op = line[0];
        const std::string rest = line.substr(1);
        if (op != 'd' && op != 'p' && op != 'f' && op != 'l') {
            CheckEntry(line);
            continue;
        }
        if (++steps > kMaxTreeSteps) {
            continue;
        }
        if (op == 'd') {
            // Below a container, a dot directory or a name that is no
            // directory, nothing is walked.
            std::string path = g_tree;
            bool walked = true;
            bool made = true;
            currentIsContainer = false;
            for (const std::string& c : Components(rest)) {
                path += "/" + c;
                struct stat st;
                if ((mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) || lstat(path.c_str(), &st) != 0 ||
                    !S_ISDIR(st.st_mode)) {
                    made = false;
                    break;
                }
                std::string id;
                const dcp::ScanEntryKind kind = dcp::ClassifyScanEntry(c.c_str(), DT_DIR, id);
                currentIsContainer = walked && kind == dcp::ScanEntryKind::kContainer;
                if (currentIsContainer) {
                    expected.insert(id);
                    pids[id].insert(0);
                    currentId = id;
                }
                walked = walked && kind == dcp::ScanEntryKind::kDescend;
            }
            current = made ? path : g_tree;
            currentIsContainer = made && currentIsContainer;
        } else if (op == 'p') {
            std::ofstream(current + "/cgroup.procs") << rest;
            if (currentIsContainer) {
                std::string procs;
                std::ifstream in(current + "/cgroup.procs");
                procs.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                pids[currentId].insert(dcp::FirstProcsPid(procs.substr(0, 64)));
            }
        } else if (!Name(rest).empty()) {
            const std::string path = current + "/" + Name(rest);
            if (op == 'f') {
                std::ofstream(path) << "file";
            } else if (symlink(g_outside.c_str(), path.c_str()) != 0) {
                // an existing name stays what it is
            }
        }
    }

    static DockerContainerParser parser;
    std::map<std::string, uint32_t> ids;
    std::string dir = g_tree;
    std::string sep = "/";
    if (!parser.ListDirectories(dir, sep, ids)) {
        __builtin_trap();
    }
    std::set<std::string> found;
    for (const auto& e : ids) {
        found.insert(e.first);
        if (pids[e.first].count(e.second) == 0) {
            __builtin_trap();  // a pid from no procs text of that id
        }
    }
    if (found != expected) {
        __builtin_trap();  // a link followed (the outside id), or a directory missed or walked wrongly
    }
    return 0;
}
