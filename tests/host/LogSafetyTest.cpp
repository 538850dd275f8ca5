// Log lines carry outside text: what the logger writes never holds a byte that
// steers a terminal or splits the line, and a line has a bounded length.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "host/HlxLog.h"
#include "host/HlxUtil.h"
#include "host/standin/Standin.h"

namespace {

// Gives each test a log file of its own, named by process id so that test programs running side by
// side do not write into one another's file. A leftover file is unlinked first, because
// WrittenText expects exactly one line.
class LogSafety : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = "/tmp/procmng_hostile20_log_" + std::to_string(getpid()) + ".txt";
        unlink(m_path.c_str());
        ASSERT_TRUE(standin::SetLogFile(m_path));
    }
    void TearDown() override
    {
        standin::SetLogFile("");
        unlink(m_path.c_str());
    }
    // The text of the one line written, without the header and the line end.
    std::string WrittenText(const std::string& marker)
    {
        std::string s;
        hlx::CFileUtil::ReadFullFile(m_path, s, 0);
        size_t at = s.find(marker);
        EXPECT_NE(at, std::string::npos) << s;
        EXPECT_EQ(s.back(), '\n');
        EXPECT_EQ(s.find('\n'), s.size() - 1) << "one line only";
        // The length leaves out the header, the marker and the final newline. For "H <<ab>>\n" the
        // size is 9 and the marker sits at 2, so 9 - 1 - 2 - 2 = 4 bytes remain: "ab>>".
        return at == std::string::npos ? s : s.substr(at + marker.size(), s.size() - 1 - at - marker.size());
    }
    std::string m_path;
};

TEST_F(LogSafety, ControlsAndMalformedUtf8AreEscaped)
{
    struct Case {
        const char* name;
        // A std::string rather than a char pointer, so that the NUL case keeps all 3 of its bytes
        // instead of ending at the x.
        std::string in;
        std::string out;
    } cases[] = {
        {"ESC sequence", "a\x1b[31mb", "a\\x1b[31mb"},
        {"carriage return", "x\ry", "x\\x0dy"},
        {"newline inside", "x\nforged line", "x\\x0aforged line"},
        {"NUL", std::string("x\0y", 3), "x\\x00y"},
        {"DEL", "\x7f", "\\x7f"},
        {"C1 CSI as UTF-8", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
        {"C1 OSC as UTF-8", "\xc2\x9d", "\\xc2\\x9d"},
        {"raw C1 byte", "\x9b", "\\x9b"},
        {"overlong ESC", "\xc0\x9b", "\\xc0\\x9b"},
        {"overlong slash", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"cut sequence", "\xe2\x82", "\\xe2\\x82"},
        {"stray continuation", "\x80" "a", "\\x80a"},
        {"tab stays", "a\tb", "a\tb"},
        {"UTF-8 stays", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0 \xf4\x8f\xbf\xbf",
         "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0 \xf4\x8f\xbf\xbf"},
    };
    for (const Case& c : cases) {
        // The log is pointed elsewhere before the unlink and reopened after it, so each case reads
        // a new file that holds only its own line.
        ASSERT_TRUE(standin::SetLogFile(""));
        unlink(m_path.c_str());
        ASSERT_TRUE(standin::SetLogFile(m_path));
        standin::LogCapture capture;
        hlx::CLogMessage::GetInstance()->WriteLogMessage("<<" + c.in + ">>", hlx::HLX_LOG_ERROR);
        EXPECT_EQ(WrittenText("<<"), c.out + ">>") << c.name;
        ASSERT_EQ(capture.Lines().size(), 1u);
        // The capture must hold the same escaped text as the file, but without the header.
        EXPECT_EQ(capture.Lines()[0], "<<" + c.out + ">>") << c.name;
    }
}

// The 4096 limit applies to the escaped text, and the note is added beyond it. The number in the
// note is the unescaped message size with the "<<" included: 4095 + 2 = 4097. For ESC bytes, 4094
// bytes are left after the "<<"; at 4 bytes per escape 1023 fit whole, and the last 2 bytes stay
// unused because an escape is not split.
TEST_F(LogSafety, LongLinesAreCutWithTheCutNoted)
{
    struct Case {
        size_t bytes;
        char fill;
        size_t keptBytes;  // of the text written before the note
        const char* note;  // "" = no cut
    } cases[] = {
        {4096 - 2, 'a', 4096, ""},  // with the "<<" the line is exactly at the limit
        {4096 - 1, 'a', 4096, " [line cut, 4097 bytes]"},
        {50u << 20, 'a', 4096, " [line cut, 52428802 bytes]"},
        {2000, '\x1b', 2 + 1023 * 4, " [line cut, 2002 bytes]"},  // escapes count against it
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(standin::SetLogFile(""));
        unlink(m_path.c_str());
        ASSERT_TRUE(standin::SetLogFile(m_path));
        const std::string arg(c.bytes, c.fill);
        HLX_LOG(hlx::HLX_LOG_ERROR, "<<%s", arg.c_str());
        // WrittenText strips the marker, yet its 2 bytes count towards the limit, so they are put
        // back before the sizes are compared.
        std::string text = "<<" + WrittenText("<<");
        const std::string note = c.note;
        ASSERT_GE(text.size(), note.size());
        EXPECT_EQ(text.substr(text.size() - note.size()), note) << c.bytes;
        EXPECT_EQ(text.size() - note.size(), c.keptBytes) << c.bytes;
    }
}

}  // namespace
