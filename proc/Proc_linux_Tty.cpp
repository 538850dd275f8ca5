// CProcOs: terminals, from the driver list, well-known majors and the
// process's own descriptors, each confirmed against /dev.
#include "proc/Proc_linux.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/HlxLog.h"
#include "host/HlxUtil.h"
#include "proc/Proc_linux_Read.h"

using procos::ProcPath;
using procos::ReadSidAndTtyNr;

namespace {

// Turns a tty device number into a path under /dev. GetTty is the centre: it looks in a cache,
// then asks the driver list, descriptor 2 of the process, the table of well-known majors and last
// descriptor 255, and takes the first candidate whose node carries the same major and minor. The
// driver step finds nothing until LoadTTyDriver has filled the list. Cache and driver list share
// m_mtxTtyCache, and GetTty still holds it when ParseTTyDriverName locks it again, so that mutex
// has to be recursive.
constexpr size_t kTtyCacheMax = 256;  // emptied when it holds more than this
constexpr uint64_t kTtyDriversMax = 104857600;

// Compares st_rdev, the device a node stands for, not st_dev, the filesystem it lies on. A caller
// that already has the stat result passes it as known and saves a second call.
bool ConfirmsTty(const std::string& path, int deviceNumber, const struct stat* known = nullptr)
{
    struct stat st;
    if (known != nullptr) {
        st = *known;
    } else if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    return major(st.st_rdev) == CProcOs::TtyMajor(deviceNumber) &&
           minor(st.st_rdev) == CProcOs::TtyMinor(deviceNumber);
}

// Writes path only on success, so GetTty can try the next source with the same variable. lstat
// looks at the link itself; stat would follow it and S_ISLNK could not hold.
bool FdLinkConfirmsTty(uint32_t pid, int fd, int deviceNumber, std::string& path)
{
    char leaf[16];
    snprintf(leaf, sizeof(leaf), "fd/%d", fd);
    std::string link = ProcPath(pid, leaf);
    struct stat lst;
    if (lstat(link.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) {
        return false;
    }
    std::string target;
    if (!CProcOs::ReadLink(link, target) || target.empty() || !ConfirmsTty(target, deviceNumber)) {
        return false;
    }
    path = target;
    return true;
}

// Names of major 204 by minor: {prefix, first number, count}, in minor order.
struct LowDensityRun {
    const char* prefix;
    int first;
    int count;
};
// Only the order and the counts tie a row to its minors, so a row added or resized in the middle
// renames all that follow. The counts add up to 212, which is why WellKnownTtyName stops at minor
// 211.
constexpr LowDensityRun kLowDensitySerial[] = {
    {"LU", 0, 4},    {"FB", 0, 1},    {"SA", 0, 3},   {"SC", 0, 4},  {"FW", 0, 4},  {"AM", 0, 16},
    {"DB", 0, 8},    {"SG", 0, 1},    {"SMX", 0, 3},  {"MM", 0, 2},  {"CPM", 0, 4}, {"IOC", 0, 32},
    {"VR", 0, 2},    {"IOC", 84, 32}, {"SIOC", 0, 32}, {"PSC", 0, 6}, {"AT", 0, 16}, {"NX", 0, 16},
    {"J", 0, 1},     {"UL", 0, 4},    {"xvc", 0, 1},  {"PZ", 0, 4},  {"TX", 0, 8},  {"SC", 0, 4},
    {"MAX", 0, 4},
};

// base is the first minor of the current run. For minor 55 the ten runs before the first IOC cover
// 50 minors, so the result is "IOC" plus 0 + (55 - 50), "IOC5".
bool LowDensitySerialName(uint32_t minorNo, std::string& name)
{
    uint32_t base = 0;
    for (const LowDensityRun& run : kLowDensitySerial) {
        if (minorNo < base + static_cast<uint32_t>(run.count)) {
            name = run.prefix + std::to_string(run.first + static_cast<int>(minorNo - base));
            return true;
        }
        base += static_cast<uint32_t>(run.count);
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- terminals

uint32_t CProcOs::TtyMajor(int deviceNumber)
{
    // The major sits in bits 8 to 19. 34817 is 0x8801, which gives major 0x88 = 136 and minor 1.
    return (static_cast<uint32_t>(deviceNumber) >> 8) & 0xFFF;
}

// The minor is split: its low byte is in bits 0 to 7, the rest starts at bit 20. 0x108801 gives 1
// | (1 << 8) = 257 with major 136.
uint32_t CProcOs::TtyMinor(int deviceNumber)
{
    uint32_t n = static_cast<uint32_t>(deviceNumber);
    return (n & 0xFF) | ((n >> 20) << 8);
}

// A line such as "serial /dev/ttyS 4 64-111 serial" gives name "ttyS", major 4 and minors 64 to
// 111. info is written only once the whole line has parsed.
bool CProcOs::ParseTTyDriverLine(const std::string& line, tty_info& info)
{
    // A name with %d in it can't be completed by appending the minor, as ParseTTyDriverName does.
    if (line.empty() || line.find("%d") != std::string::npos) {
        return false;
    }
    size_t dev = line.find(" /dev/");
    if (dev == std::string::npos) {
        return false;
    }
    size_t nameStart = dev + 6;
    size_t nameEnd = line.find(' ', nameStart);
    if (nameEnd == std::string::npos) {
        return false;
    }
    const char* p = line.c_str() + nameEnd;
    while (*p == ' ') {
        ++p;
    }
    if (!isdigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    char* end = nullptr;
    unsigned long maj = strtoul(p, &end, 10);
    // The major is stored in 16 bits; a larger one would be cut to a different, valid-looking
    // number.
    if (maj > 0xFFFF) {
        return false;
    }
    p = end;
    while (*p == ' ') {
        ++p;
    }
    unsigned first = 0, last = 0;
    int got = sscanf(p, "%u-%u", &first, &last);
    // A driver with one device has a single minor and no range, as in "5 0", so first and last are
    // the same.
    if (got == 1) {
        last = first;
    } else if (got != 2) {
        return false;
    }
    info.name = line.substr(nameStart, nameEnd - nameStart);
    info.major = static_cast<uint16_t>(maj);
    info.minorFirst = first;
    info.minorLast = last;
    return true;
}

void CProcOs::LoadTTyDriver()
{
    std::list<tty_info> drivers;
    std::string text;
    if (hlx::CFileUtil::ReadFullFile(procos::ProcFile("tty/drivers"), text, kTtyDriversMax)) {
        for (const std::string& line : hlx::CStringUtil::stringSplit(text, "\n", false)) {
            tty_info info;
            if (ParseTTyDriverLine(line, info)) {
                drivers.push_back(info);
            }
        }
    }
    // Readers walk the list under the terminal cache lock.
    hlx::CMutexLockUtil lock(m_mtxTtyCache);
    // Parsing is done before the lock is taken, so readers wait only for the swap. If the file
    // can't be read, the empty list replaces the old one.
    m_listTtyDriver.swap(drivers);
}

bool CProcOs::ParseTTyDriverName(int deviceNumber, std::string& path)
{
    uint32_t maj = TtyMajor(deviceNumber);
    uint32_t min = TtyMinor(deviceNumber);
    hlx::CMutexLockUtil lock(m_mtxTtyCache);
    for (const tty_info& drv : m_listTtyDriver) {
        if (drv.major != maj || min < drv.minorFirst || min > drv.minorLast) {
            continue;
        }
        // The full minor is appended, which is wrong for drivers that count from another base:
        // 4:64 gives "/dev/ttyS64". ConfirmsTty refuses that node, and WellKnownTtyName later
        // offers "/dev/ttyS0".
        std::string cand = "/dev/" + drv.name + std::to_string(min);
        struct stat st;
        if (stat(cand.c_str(), &st) != 0) {
            cand = "/dev/" + drv.name;
            if (stat(cand.c_str(), &st) != 0) {
                continue;
            }
        }
        if (ConfirmsTty(cand, deviceNumber, &st)) {
            path = cand;
            return true;
        }
    }
    return false;
}

// Builds a name from the numbers alone, without looking at /dev; GetTty must confirm it before
// use.
bool CProcOs::WellKnownTtyName(int deviceNumber, std::string& path)
{
    uint32_t maj = TtyMajor(deviceNumber);
    uint32_t m = TtyMinor(deviceNumber);
    const char* fmt = nullptr;
    uint32_t num = m;
    switch (maj) {
    case 3: {
        if (m > 255) {
            return false;
        }
        // The high four bits of the minor choose the letter, the low four the hex digit: 0x1b
        // gives "/dev/ttyqb". The check above keeps both indexes within 15.
        static const char kFirst[] = "pqrstuvwxyzabcde";
        static const char kHex[] = "0123456789abcdef";
        path = std::string("/dev/tty") + kFirst[m >> 4] + kHex[m & 15];
        return true;
    }
    case 4:
        if (m > 63) {
            fmt = "/dev/ttyS%u";
            num = m - 64;
        } else {
            fmt = "/dev/tty%u";
        }
        break;
    case 11: fmt = "/dev/ttyB%u"; break;
    case 17: fmt = "/dev/ttyH%u"; break;
    case 19: fmt = "/dev/ttyC%u"; break;
    case 22:
    case 23: fmt = "/dev/ttyD%u"; break;
    case 24: fmt = "/dev/ttyE%u"; break;
    case 32: fmt = "/dev/ttyX%u"; break;
    case 43: fmt = "/dev/ttyI%u"; break;
    case 46: fmt = "/dev/ttyR%u"; break;
    case 48: fmt = "/dev/ttyL%u"; break;
    case 57: fmt = "/dev/ttyP%u"; break;
    case 71: fmt = "/dev/ttyF%u"; break;
    case 75: fmt = "/dev/ttyW%u"; break;
    case 78:
    case 112: fmt = "/dev/ttyM%u"; break;
    case 105: fmt = "/dev/ttyV%u"; break;
    case 136: case 137: case 138: case 139:
    case 140: case 141: case 142: case 143:
        fmt = "/dev/pts/%u";
        // Each of the eight majors covers 256 terminals, so 137 with minor 5 is /dev/pts/261.
        num = (maj - 136) * 256 + m;
        break;
    case 148: fmt = "/dev/ttyT%u"; break;
    case 154: fmt = "/dev/ttySR%u"; break;
    case 156:
        fmt = "/dev/ttySR%u";
        num = m + 256;
        break;
    case 164: fmt = "/dev/ttyCH%u"; break;
    case 166: fmt = "/dev/ttyACM%u"; break;
    case 172: fmt = "/dev/ttyMX%u"; break;
    case 174: fmt = "/dev/ttySI%u"; break;
    case 188: fmt = "/dev/ttyUSB%u"; break;
    case 204: {
        std::string name;
        if (m > 211 || !LowDensitySerialName(m, name)) {
            return false;
        }
        path = "/dev/tty" + name;
        return true;
    }
    case 208: fmt = "/dev/ttyU%u"; break;
    case 216: fmt = "/dev/ttyUB%u"; break;
    case 224: fmt = "/dev/ttyY%u"; break;
    case 227: fmt = "/dev/3270/tty%u"; break;
    case 229: fmt = "/dev/iseries/vtty%u"; break;
    case 256: fmt = "/dev/ttyEQ%u"; break;
    default: return false;
    }
    char buf[64];
    snprintf(buf, sizeof(buf), fmt, num);
    path = buf;
    return true;
}

// name stays as it was when there is no terminal or none is confirmed. Only successes are cached,
// by device number alone, so a hit ignores pid and makes no new stat call.
void CProcOs::GetTty(int deviceNumber, uint32_t pid, std::string& name)
{
    if (deviceNumber <= 0) {
        return;
    }
    hlx::CMutexLockUtil lock(m_mtxTtyCache);
    auto it = m_mapTtyCache.find(deviceNumber);
    if (it != m_mapTtyCache.end()) {
        name = it->second;
        return;
    }
    std::string path;
    std::string known;
    bool found = ParseTTyDriverName(deviceNumber, path) || FdLinkConfirmsTty(pid, 2, deviceNumber, path);
    if (!found && WellKnownTtyName(deviceNumber, known) && ConfirmsTty(known, deviceNumber)) {
        path = known;
        found = true;
    }
    if (!found) {
        // Bash keeps its terminal on descriptor 255, which helps when its standard error is
        // redirected.
        found = FdLinkConfirmsTty(pid, 255, deviceNumber, path);
    }
    if (!found) {
        return;
    }
    // The check comes before the insert, so the map can reach 257 entries; the next new terminal
    // empties it and starts again at one.
    if (m_mapTtyCache.size() > kTtyCacheMax) {
        m_mapTtyCache.clear();
    }
    m_mapTtyCache[deviceNumber] = path;
    name = path;
}

void CProcOs::GetTty(int deviceNumber, uint32_t pid, CProcExtInfo* ext)
{
    if (ext != nullptr) {
        GetTty(deviceNumber, pid, ext->m_strTty);
    }
}

// True means the stat file was read; tty may still be empty. On failure tty is cleared but sid is
// untouched.
bool CProcOs::GetProcSidAndTty(uint32_t pid, int& sid, std::string& tty)
{
    tty.clear();
    int s = 0, ttyNr = 0;
    if (!ReadSidAndTtyNr(pid, s, ttyNr)) {
        return false;
    }
    sid = s;
    GetTty(ttyNr, pid, tty);
    return true;
}

size_t CProcOs::GetTtyCacheSize()
{
    hlx::CMutexLockUtil lock(m_mtxTtyCache);
    return m_mapTtyCache.size();
}
