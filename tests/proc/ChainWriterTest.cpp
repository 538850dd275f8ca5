// The command-chain text is written directly; jsoncpp's FastWriter, which
// wrote it before, is the reference it must match byte for byte, so a jsoncpp
// upgrade that changes its output fails here too.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <iterator>
#include <list>
#include <random>
#include <string>

#include "proc/ProcInfo.h"

namespace {

// Checks that CProcInfo::ListToString and CProcInfo::ChainText turn a list of pid and command line
// entries into the expected JSON array text. FastWriterText builds the expected text from the same
// list, and the tests compare the two over a fixed table, literal strings, random chains and
// chains checked against a parent record. An empty list must give an empty string, not "[]", and
// the writer's closing newline is cut off. Hex makes mismatches in unprintable bytes readable.
std::string FastWriterText(const std::list<CProcTreeNode>& chain)
{
    if (chain.empty()) {
        return std::string();
    }
    Json::Value array(Json::arrayValue);
    for (const CProcTreeNode& node : chain) {
        // Each node gets an object of its own, so the list order and repeated pids survive. A
        // single object would sort its keys and merge equal pids.
        Json::Value& entry = array.append(Json::Value(Json::objectValue));
        entry[std::to_string(node.m_nPid)] = node.m_strCmdLine;
    }
    Json::FastWriter writer;
    std::string text = writer.write(array);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// Appends byte by byte, so NUL and values above 0x7f are kept as given.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes) {
        s += static_cast<char>(b);
    }
    return s;
}

// The loop variable has to be unsigned: a negative char would index before the digits table. Byte
// 0xe9 becomes "e9".
std::string Hex(const std::string& s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// cmdline is a std::string so that it can hold NUL bytes. A row with a NUL must pass an explicit
// length, because a plain literal would end at the first one.
struct HardCase {
    const char* name;
    std::string cmdline;
};

TEST(ChainWriterTest, HardCasesMatchFastWriter)
{
    // Besides the escapes, the rows cover malformed UTF-8: overlong forms, encoded surrogates,
    // stray continuation bytes, and sequences that end before their lead byte's length is reached.
    const HardCase cases[] = {
        {"empty", ""},
        {"plain", "/usr/sbin/sshd -D"},
        {"quotes_and_backslashes", "sh -c \"echo \\\\ \\\"hi\\\"\""},
        {"short_escapes", "a\bb\fc\nd\re\tf"},
        {"other_controls", Bytes({1, 2, 0x1b, 0x1f, 0x7f, 0x20})},
        {"nul_inside", std::string("a\0b\0", 4)},
        {"nul_only", std::string(1, '\0')},
        {"slash_not_escaped", "</script>/"},
        {"two_byte", "caf\xc3\xa9"},
        {"three_byte", "\xe2\x82\xac 5"},
        {"four_byte_pair", "\xf0\x9f\x98\x80!"},
        {"max_code_point", "\xf4\x8f\xbf\xbf"},
        {"above_max_code_point", "\xf7\xbf\xbf\xbf"},
        {"overlong_two", "\xc0\xaf"},
        {"overlong_three", "\xe0\x80\xaf"},
        {"overlong_four", "\xf0\x80\x80\xaf"},
        {"surrogate_encoded", "\xed\xa0\x80"},
        {"lone_continuation", "\x80"},
        {"lead_without_continuation", "\xc3x"},
        {"truncated_two_at_end", "ab\xc3"},
        {"truncated_three_at_end", "\xe2\x82"},
        {"truncated_four_at_end", "\xf0\x9f\x98"},
        {"five_byte_lead", "\xf8\x88\x80\x80\x80"},
        {"ff_fe", "\xff\xfe"},
        {"continuation_not_checked", "\xc3\x41\xe2\x28\xa1"},
        {"long_line", std::string(70000, 'x') + "\"" + std::string(3, '\xe9')},
    };
    for (const HardCase& c : cases) {
        // The hard line stands first and last around a plain one, so a sequence cut off at the end
        // of a command line would show if it swallowed what follows. The pids cover both ends of
        // the 32-bit range.
        std::list<CProcTreeNode> chain{{4294967295u, c.cmdline}, {0, "init"}, {1, c.cmdline}};
        std::string want = FastWriterText(chain);
        std::string got = CProcInfo::ListToString(chain);
        EXPECT_EQ(got, want) << c.name << ": ours " << Hex(got).substr(0, 400) << "\nfastwriter "
                             << Hex(want).substr(0, 400);
    }
}

TEST(ChainWriterTest, FixedShapes)
{
    // Literal texts pin the format itself, so a change shared by both writers is still noticed.
    // For example, f0 9f 98 80 is U+1F600, which is written as the surrogate pair d83d and de00.
    struct Case {
        std::list<CProcTreeNode> chain;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{{7, ""}}, "[{\"7\":\"\"}]"},
        {{{12, std::string("a\0\x01\xc3\xa9", 5)}, {1, "init"}},
         "[{\"12\":\"a\\u0000\\u0001\\u00e9\"},{\"1\":\"init\"}]"},
        {{{3, "\xf0\x9f\x98\x80"}}, "[{\"3\":\"\\ud83d\\ude00\"}]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CProcInfo::ListToString(c.chain), c.text);
        EXPECT_EQ(FastWriterText(c.chain), c.text) << "the reference itself moved";
    }
}

// Random chains biased towards the bytes that need care.
TEST(ChainWriterTest, RandomChainsMatchFastWriter)
{
    // The seed differs on every run and is printed on a mismatch; putting that value here replays
    // the failing chains.
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    // The literal holds nine bytes; the NUL is added separately as the tenth.
    const std::string special = std::string("\"\\/\b\f\n\r\t\x7f", 9) + std::string(1, '\0');
    // Two of the six outcomes fall to printable ASCII. Lead and continuation bytes are drawn
    // independently, so most multi-byte sequences come out broken and some valid.
    auto byte = [&]() -> char {
        switch (rng() % 6) {
        case 0: return special[rng() % special.size()];
        case 1: return static_cast<char>(rng() % 0x20);
        case 2: return static_cast<char>(0x80 + rng() % 0x40);   // continuation
        case 3: return static_cast<char>(0xc0 + rng() % 0x40);   // lead bytes
        default: return static_cast<char>(0x20 + rng() % 0x5f);  // printable ASCII
        }
    };
    for (int round = 0; round < 3000; ++round) {
        std::list<CProcTreeNode> chain;
        // Gives 0 to 32 entries, so the empty chain is drawn too.
        size_t entries = rng() % 33;
        for (size_t i = 0; i < entries; ++i) {
            CProcTreeNode node;
            node.m_nPid = (rng() % 4 == 0) ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng() % 100000);
            // About one line in fifty has 5000 to 9999 bytes; the others stay below 64, including
            // empty ones.
            size_t len = (rng() % 50 == 0) ? 5000 + rng() % 5000 : rng() % 64;
            for (size_t j = 0; j < len; ++j) {
                node.m_strCmdLine += byte();
            }
            chain.push_back(node);
        }
        std::string want = FastWriterText(chain);
        std::string got = CProcInfo::ListToString(chain);
        // Stops at the first mismatch, so one fault does not fill the log with thousands of
        // reports.
        if (got != want) {
            ADD_FAILURE() << "seed " << seed << " round " << round << ": ours " << Hex(got).substr(0, 400)
                          << "\nfastwriter " << Hex(want).substr(0, 400);
            return;
        }
    }
}

// A child's text reuses its parent's only where the child's chain is its own
// entry before exactly the parent's chain; every other shape is written whole.
TEST(ChainWriterTest, TextAfterTheParentsMatchesFastWriter)
{
    // Long enough that its text is worth reusing.
    const std::list<CProcTreeNode> parentChain = {
        {20, "bash -c \"x\""}, {10, std::string("sshd: \xc3\xa9\x01", 9) + std::string(300, 'a')}, {1, "/sbin/init"}};
    // Takes the list by value, so the chain passed in stays unchanged for the other cases.
    auto withSelf = [](const CProcTreeNode& self, std::list<CProcTreeNode> rest) {
        rest.push_front(self);
        return rest;
    };
    std::list<CProcTreeNode> longChain;
    for (uint32_t pid = 40; pid > 8; --pid) {
        longChain.push_back({pid, "level " + std::to_string(pid)});
    }
    // longChain holds pids 40 down to 9. cutChain is 41 followed by 40 down to 10, so it is also
    // 32 entries long but lacks pid 9, which the parent's text still contains.
    std::list<CProcTreeNode> cutChain(longChain.begin(), std::prev(longChain.end()));
    cutChain.push_front({41, "leaf"});
    // Same pids as the parent's chain and only the last command line differs, so comparing pids or
    // lengths alone would wrongly allow reuse.
    std::list<CProcTreeNode> otherText = parentChain;
    otherText.back().m_strCmdLine = "/sbin/init splash";
    std::list<CProcTreeNode> longerThanParent = withSelf({30, "ls"}, parentChain);
    longerThanParent.push_back({0, "above init"});
    std::list<CProcTreeNode> otherPid = parentChain;
    otherPid.front().m_nPid = 21;
    struct Case {
        const char* name;
        std::list<CProcTreeNode> parentList;
        bool parentText;  // the parent's text built from its list
        std::list<CProcTreeNode> chain;
    } cases[] = {
        {"extends the parent", parentChain, true, withSelf({30, "ls -l"}, parentChain)},
        {"own entry needs escapes", parentChain, true,
         withSelf({30, std::string("a\0\"\\\xf0\x9f\x98\x80\xff", 9)}, parentChain)},
        {"parent without text", parentChain, false, withSelf({30, "ls"}, parentChain)},
        {"parent's command line changed", otherText, true, withSelf({30, "ls"}, parentChain)},
        {"parent's pid changed", otherPid, true, withSelf({30, "ls"}, parentChain)},
        {"parent's chain one longer", withSelf({25, "sh"}, parentChain), true, withSelf({30, "ls"}, parentChain)},
        {"ours cut below the parent's", longChain, true, cutChain},
        {"ours longer than self and the parent's", parentChain, true, longerThanParent},
        {"parent is ours exactly", parentChain, true, parentChain},
        {"parent with an empty chain", {}, false, {{30, "ls"}}},
    };
    for (const Case& c : cases) {
        CProcInfo parent(20, 1);
        parent.m_listCmdChain = c.parentList;
        // Without this step the parent has a matching list but no text, and the child's chain must
        // still be written in full.
        if (c.parentText) {
            parent.m_strCmdChain = CProcInfo::ListToString(parent.m_listCmdChain);
        }
        EXPECT_EQ(Hex(CProcInfo::ChainText(c.chain, &parent)), Hex(FastWriterText(c.chain))) << c.name;
    }
    EXPECT_EQ(CProcInfo::ChainText(parentChain, nullptr), FastWriterText(parentChain));
    EXPECT_EQ(CProcInfo::ChainText({}, nullptr), "");
}

}  // namespace
