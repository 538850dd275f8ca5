/*
 * Checks the host utility layer, from strings, numbers, paths and digests to file readers, time
 * formatting and library loading, mainly by comparing calls with fixed results. The file tests
 * share a fixture that writes a 29-byte text and a symbolic link to it; the offsets and sizes they
 * expect count bytes of that text. The application directory is state of the whole process, so the
 * test that overrides it also withdraws the override.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "host/HlxUtil.h"
#include "host/standin/Standin.h"

namespace {

using S = hlx::CStringUtil;
using V = std::vector<std::string>;

TEST(HostString, SplitKeepsOrDropsEmptyFields)
{
    struct Case {
        const char* text;
        const char* sep;
        bool keep;
        V want;
    };
    // "a::b:" has three separators and so four fields: a, empty, b, empty. With keep off only a
    // and b remain. An empty text is one empty field, hence one entry or none, and an empty
    // separator leaves the text whole.
    const Case cases[] = {
        {"a:b:c", ":", true, {"a", "b", "c"}},
        {"a::b:", ":", true, {"a", "", "b", ""}},
        {"a::b:", ":", false, {"a", "b"}},
        {":", ":", true, {"", ""}},
        {":", ":", false, {}},
        {"", ":", true, {""}},
        {"", ":", false, {}},
        {"0::/docker/abc\n1:cpu:/x\n", "\n", false, {"0::/docker/abc", "1:cpu:/x"}},
        {"k=>v=>=>w", "=>", true, {"k", "v", "", "w"}},
        {"abc", "", true, {"abc"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(S::stringSplit(c.text, c.sep, c.keep), c.want) << "'" << c.text << "' keep=" << c.keep;
    }
}

TEST(HostString, ComparisonsSearchAndReplace)
{
    EXPECT_TRUE(S::stringStartWith("Docker", "Dock"));
    EXPECT_FALSE(S::stringStartWith("Docker", "dock", true));
    EXPECT_TRUE(S::stringStartWith("Docker", "dock", false));
    EXPECT_FALSE(S::stringStartWith("Do", "Dock"));
    EXPECT_TRUE(S::stringEndWith("exe (deleted)", " (deleted)"));
    EXPECT_FALSE(S::stringEndWith("a", "ba"));
    EXPECT_TRUE(S::stringEqual("proc", "proc", true));
    EXPECT_FALSE(S::stringEqual("Proc", "proc", true));
    EXPECT_TRUE(S::stringEqual("Proc", "proc", false));
    EXPECT_EQ(S::stringIndexOf("abcabc", "ca"), 2);
    EXPECT_EQ(S::stringIndexOf("abc", "x"), -1);
    EXPECT_EQ(S::stringIndexOf("abc", "a"), 0);
    EXPECT_TRUE(S::stringContains("abc", "bc"));
    EXPECT_EQ(S::stringTrimmed(" \t x y \r\n"), "x y");
    EXPECT_EQ(S::stringTrimmed(" \n "), "");

    std::string t = "/a/b/a/b";
    // The result is the number of replacements: "a/b" is found at 1 and 5, which leaves "/x/x".
    EXPECT_EQ(S::stringReplace(t, "a/b", "x"), 2);
    EXPECT_EQ(t, "/x/x");
    std::string grow = "aa";
    EXPECT_EQ(S::stringReplace(grow, "a", "aa"), 2);  // replaced text is not searched again
    EXPECT_EQ(grow, "aaaa");
    // std::string::find reports an empty text at each position, so this input needs a rule of its
    // own: nothing is replaced.
    EXPECT_EQ(S::stringReplace(grow, "", "x"), 0);

    std::string out = "old";
    // The result is 602 characters long, which a small fixed buffer would cut, and it replaces the
    // old content.
    S::strprintf(out, "%s-%d", std::string(600, 'y').c_str(), 5);
    EXPECT_EQ(out, std::string(600, 'y') + "-5");
}

TEST(HostString, NumberConversions)
{
    struct Case {
        const char* text;
        int base;
        bool ok;
        int64_t value;
    };
    // White space around a number is accepted. Trailing letters, an empty text and a value beyond
    // 64 bits are refused, and the result is then 0.
    const Case ints[] = {{"42", 10, true, 42},   {" -7\n", 10, true, -7}, {"12x", 10, false, 0},
                         {"", 10, false, 0},     {"ff", 16, true, 255},   {"99999999999999999999", 10, false, 0}};
    for (const Case& c : ints) {
        // Starts as the opposite of the expected flag, so a conversion that leaves it alone is
        // caught.
        bool ok = !c.ok;
        EXPECT_EQ(S::StringToInt(c.text, &ok, c.base), c.value) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
    bool ok = true;
    // A minus sign is refused; strtoull would wrap it to the largest value, the one tested next as
    // valid.
    EXPECT_EQ(S::StringToUInt("-1", &ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(S::StringToUInt("18446744073709551615", &ok), UINT64_MAX);
    EXPECT_TRUE(ok);
    EXPECT_EQ(S::IntToString(-12), "-12");
    EXPECT_EQ(S::UIntToString(UINT64_MAX), "18446744073709551615");
}

TEST(HostPath, NormalizePathFoldsWithoutTouchingTheDisk)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // In the first path the two ".." take away "root" and "12". At the top ".." is absorbed, while
    // a relative path keeps the surplus, as in "../b". On disk /proc/12/root is a link, so
    // resolving it there could end elsewhere.
    const Case cases[] = {
        {"/proc/12/root/../../1/root/etc", "/proc/1/root/etc"},
        {"//a///b/", "/a/b"},
        {"/a/./b/.", "/a/b"},
        {"/..", "/"},
        {"/../../x", "/x"},
        {"/", "/"},
        {"a/../../b", "../b"},
        {"a/..", "."},
        {"./a", "a"},
        {"", ""},
        {"/no/such/dir/../file", "/no/such/file"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hlx::CToolUtil::NormalizePath(c.in), c.out) << c.in;
    }
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(hlx::CToolUtil::GetAbsolutePath("x/../y"), hlx::CToolUtil::NormalizePath(std::string(cwd) + "/y"));
    // Two of the three ".." cancel b and a, and the third is absorbed at the root.
    EXPECT_EQ(hlx::CToolUtil::GetAbsolutePath("/a/b/../../../globalcfg/f.json"), "/globalcfg/f.json");
}

TEST(HostPath, ApplicationDirIsTheExecutablesAndCanBeSet)
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    // readlink writes no terminating null, so the length has to come from its result.
    std::string dir(exe, static_cast<size_t>(n));
    dir.resize(dir.rfind('/'));
    EXPECT_EQ(hlx::CToolUtil::GetApplicationDirPath(), dir);
    standin::SetApplicationDirPath("/opt/agent/bin");
    EXPECT_EQ(hlx::CToolUtil::GetApplicationDirPath(), "/opt/agent/bin");
    // The empty path withdraws the override; left in place, it would reach later tests of the same
    // process.
    standin::SetApplicationDirPath("");
    EXPECT_EQ(hlx::CToolUtil::GetApplicationDirPath(), dir);
}

TEST(HostDigest, KnownVectors)
{
    using A = hlx::CAlgorithmUtil;
    // GetBufferMD5 gives 16 raw bytes and needs toHex, whereas GetBufferSha256 gives hex text
    // already.
    EXPECT_EQ(A::toHex(A::GetBufferMD5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(A::toHex(A::GetBufferMD5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(A::toHex(A::GetBufferMD5("The quick brown fox jumps over the lazy dog")),
              "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(A::GetBufferMD5("abc").size(), 16u);  // raw bytes
    EXPECT_EQ(A::GetBufferSha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(A::GetBufferSha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The explicit length is needed because the first byte is null; built without it, the string
    // would be empty.
    EXPECT_EQ(A::toHex(std::string("\x00\xff\x10", 3)), "00ff10");
}

// Gives each test a new file and a link to it. The process id in the name keeps runs at the same
// time apart.
class HostFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = "/tmp/procmng_host_file_" + std::to_string(getpid());
        FILE* f = fopen(m_path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The lines start at offsets 0, 15, 22 and 23, and the last one has no newline.
        fputs("  first line  \nsecond\n\nfourth", f);
        fclose(f);
        m_link = m_path + ".lnk";
        // symlink fails if the name exists, for instance after a run that ended before TearDown.
        unlink(m_link.c_str());
        ASSERT_EQ(symlink(m_path.c_str(), m_link.c_str()), 0);
    }
    void TearDown() override
    {
        unlink(m_link.c_str());
        unlink(m_path.c_str());
    }
    std::string m_path;
    std::string m_link;
};

TEST_F(HostFile, ReadersHonourTheirLimits)
{
    using F = hlx::CFileUtil;
    std::string s;
    ASSERT_TRUE(F::ReadFullFile(m_path, s, 0));
    EXPECT_EQ(s, "  first line  \nsecond\n\nfourth");
    ASSERT_TRUE(F::ReadFullFile(m_path, s, 5));
    EXPECT_EQ(s, "  fir");
    EXPECT_FALSE(F::ReadFullFile(m_path + ".none", s, 0));

    // The stale entry shows that the list is replaced, not extended.
    std::list<std::string> lines{"stale"};
    ASSERT_TRUE(F::ReadFileLineToList(m_path, lines, 0));
    EXPECT_EQ(lines, (std::list<std::string>{"  first line  ", "second", "", "fourth"}));
    ASSERT_TRUE(F::ReadFileLineToList(m_path, lines, 2));
    EXPECT_EQ(lines.size(), 2u);

    ASSERT_TRUE(F::ReadLine(m_path, s, true));
    EXPECT_EQ(s, "first line");
    ASSERT_TRUE(F::ReadLine(m_path, s, false));
    EXPECT_EQ(s, "  first line  ");

    // size goes in as the most to read and comes back as the bytes read: from offset 23 of 29, a
    // request for 100 returns 6.
    uint64_t size = 6;
    ASSERT_TRUE(F::ReadOffsetFile(m_path, 15, size, s, false));
    EXPECT_EQ(s, "second");
    EXPECT_EQ(size, 6u);
    size = 100;
    ASSERT_TRUE(F::ReadOffsetFile(m_path, 23, size, s, true));
    EXPECT_EQ(s, "fourth");
    EXPECT_EQ(size, 6u);

    size = 0;  // no limit
    ASSERT_TRUE(hlx::CFileOperatorLinux::ReadFileAllOperator(m_path, s, size));
    EXPECT_EQ(size, 29u);
    // /proc files report size 0 but have content.
    ASSERT_TRUE(F::ReadFullFile("/proc/self/stat", s, 0));
    EXPECT_NE(s.find(std::to_string(getpid()) + " ("), std::string::npos);
}

TEST_F(HostFile, KindsOfPaths)
{
    using F = hlx::CFileUtil;
    EXPECT_TRUE(F::IsFile(m_path));
    EXPECT_TRUE(F::IsFile(m_link));  // follows the link
    EXPECT_FALSE(F::IsSymLink(m_path));
    EXPECT_TRUE(F::IsSymLink(m_link));
    EXPECT_FALSE(F::IsFile("/tmp"));
    EXPECT_TRUE(hlx::CDirUtil::IsDir("/tmp"));
    EXPECT_TRUE(F::IsExists("/tmp"));
    EXPECT_FALSE(F::IsExists(m_path + ".none"));
    hlx::CFileInfo info(m_link);
    EXPECT_TRUE(info.exists());
    EXPECT_TRUE(info.isSymLink());
    EXPECT_EQ(info.symLinkTarget(), m_path);
    EXPECT_EQ(hlx::CFileInfo(m_path).symLinkTarget(), "");
}

TEST(HostTime, FormatsWithStrftime)
{
    // Day 400 falls 35 days after 1 January 1971, on 5 February; a time zone shifts that by a day
    // at most.
    const time_t t = 400 * 86400;  // early February 1971 in every time zone
    EXPECT_EQ(hlx::CTimeUtil(t).ToString("%Y-%m"), "1971-02");
    const std::string q = hlx::CTimeUtil::QuickToString(t);
    ASSERT_EQ(q.size(), 19u) << q;
    EXPECT_EQ(q.substr(0, 8), "1971-02-");
    EXPECT_EQ(q[10], ' ');
}

TEST(HostLoader, LoadsResolvesAndReportsErrors)
{
    // A failed load leaves an object that can still be asked: resolve gives null and the error
    // names the path.
    hlx::CLibLoader missing("/nonexistent/libcri.so");
    EXPECT_FALSE(missing.isload());
    EXPECT_EQ(missing.resolve("GetModuleBase"), nullptr);
    EXPECT_FALSE(missing.load());
    EXPECT_NE(missing.error().find("/nonexistent/libcri.so"), std::string::npos) << missing.error();

    hlx::CLibLoader m("libm.so.6");
    ASSERT_TRUE(m.load()) << m.error();
    EXPECT_TRUE(m.isload());
    auto cosFn = reinterpret_cast<double (*)(double)>(m.resolve("cos"));
    ASSERT_NE(cosFn, nullptr);
    EXPECT_DOUBLE_EQ(cosFn(0.0), 1.0);
    // A missing symbol sets the error but leaves the library loaded, so unload still succeeds.
    EXPECT_EQ(m.resolve("no_such_symbol_here"), nullptr);
    EXPECT_FALSE(m.error().empty());
    EXPECT_TRUE(m.unload());
    EXPECT_FALSE(m.isload());
}

}  // namespace
