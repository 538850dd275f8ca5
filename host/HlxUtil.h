#pragma once
#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <vector>

namespace hlx {

class CStringUtil {
public:
    // Fields in order; with keepEmpty false, empty fields are dropped.
    static std::vector<std::string> stringSplit(const std::string& text, const std::string& sep,
                                                bool keepEmpty);
    static std::string stringTrimmed(const std::string& text);
    // caseSensitive true compares exactly.
    static bool stringStartWith(const std::string& text, const std::string& prefix,
                                bool caseSensitive = true);
    static bool stringEndWith(const std::string& text, const std::string& suffix,
                              bool caseSensitive = true);
    static bool stringEqual(const std::string& a, const std::string& b, bool caseSensitive = true);
    static bool stringContains(const std::string& text, const std::string& needle);
    // Position of the first occurrence, -1 when absent.
    static int stringIndexOf(const std::string& text, const std::string& needle);
    // Replaces every occurrence in place; returns the number replaced.
    static int stringReplace(std::string& text, const std::string& from, const std::string& to);
    static void strprintf(std::string& out, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static std::string IntToString(int64_t v);
    static std::string UIntToString(uint64_t v);
    static int64_t StringToInt(const std::string& text, bool* ok = nullptr, int base = 10);
    static uint64_t StringToUInt(const std::string& text, bool* ok = nullptr, int base = 10);
};

class CFileUtil {
public:
    static bool IsFile(const std::string& path);  // regular file (follows links)
    static bool IsExists(const std::string& path);
    static bool IsSymLink(const std::string& path);
    // Reads at most maxBytes (0: the whole file); false when the file cannot be read.
    static bool ReadFullFile(const std::string& path, std::string& out, uint64_t maxBytes);
    // Lines without their newline, at most maxLines (0: all); lines is replaced.
    static bool ReadFileLineToList(const std::string& path, std::list<std::string>& lines,
                                   uint64_t maxLines);
    // The first line, without its newline; trim removes surrounding white space.
    static bool ReadLine(const std::string& path, std::string& out, bool trim);
    // size: in, the most bytes to read; out, the bytes read.
    static bool ReadOffsetFile(const std::string& path, uint64_t offset, uint64_t& size,
                               std::string& out, bool binary);
};

class CFileInfo {
public:
    explicit CFileInfo(const std::string& path);
    bool exists() const;
    bool isSymLink() const;
    std::string symLinkTarget() const;

private:
    std::string m_strPath;
};

class CDirUtil {
public:
    static bool IsDir(const std::string& path);
};

class CFileOperatorLinux {
public:
    // Reads the whole file (at most size bytes when size > 0); size receives the bytes read.
    static bool ReadFileAllOperator(const std::string& path, std::string& out, uint64_t& size);
};

class CToolUtil {
public:
    static std::string GetApplicationDirPath();
    static std::string GetAbsolutePath(const std::string& path);
    // Folds ".", ".." and repeated "/" without touching the file system; drops a
    // trailing "/". "" stays "", a relative path that folds to nothing is ".".
    static std::string NormalizePath(const std::string& path);
    // The host's sleep; the stand-in scales it for tests.
    static void msleep(uint64_t ms);
};

class CTimeUtil {
public:
    explicit CTimeUtil(time_t seconds);
    std::string ToString(const std::string& strftimeFormat) const;
    static std::string QuickToString(time_t seconds);

private:
    time_t m_tTime;
};

class CAlgorithmUtil {
public:
    // 16 raw digest bytes, empty on failure.
    static std::string GetBufferMD5(const std::string& bytes);
    // 64 hexadecimal characters, empty on failure.
    static std::string GetBufferSha256(const std::string& bytes);
    static std::string toHex(const std::string& bytes);
};

class CLibLoader {
public:
    explicit CLibLoader(const std::string& path);
    ~CLibLoader();
    CLibLoader(const CLibLoader&) = delete;
    CLibLoader& operator=(const CLibLoader&) = delete;

    bool load();
    bool isload() const;
    void* resolve(const std::string& symbol);
    std::string error() const;
    // The destructor leaves the library loaded (what it handed out may outlive
    // the loader); unload closes it explicitly.
    bool unload();

private:
    std::string m_strPath;
    void* m_pHandle;
    std::string m_strError;
};

}  // namespace hlx
