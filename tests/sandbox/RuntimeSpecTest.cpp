// The stored runtime document ("runtimeSpec") of a sandbox record into its pod record: each limit
// at its edge, as texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/sandbox/VexdNative.h"

namespace {

const char* kSpecType = "types.containerd.io/opencontainers/runtime-spec/1/Spec";

// Nothing is escaped, so s must hold no quote, backslash or control character, or the text is no
// longer the JSON the case means to test.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

std::string Array(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i ? "," : "") + items[i];
    }
    return out + "]";
}

std::string Mount(const std::string& src, const std::string& dst)
{
    return "{\"source\":" + Quoted(src) + ",\"destination\":" + Quoted(dst) + "}";
}

struct Result {
    bool ok = false;
    DockerInfo info;
};

// Each call starts with a new DockerInfo, so a field that is still empty afterwards was not set by
// this read.
Result Read(const std::string& spec, const std::string& type = kSpecType)
{
    ContainerdNativeInfo n;
    n.m_strSpecTypeUrl = type;
    n.m_strSpecValue = spec;
    Result r;
    r.ok = vexdnative::ReadRuntimeSpec(n, r.info);
    return r;
}

// Flattens the list so that one comparison checks content, order and count. An empty list gives an
// empty text, which the tables expect where nothing may be stored.
std::string Joined(const std::vector<std::string>& v)
{
    std::string out;
    for (const auto& s : v) {
        out += (out.empty() ? "" : "|") + s;
    }
    return out;
}

std::string Volumes(const DockerInfo& info)
{
    std::string out;
    for (const auto& v : info.m_vecVolumes) {
        out += (out.empty() ? "" : "|") + v.m_strSource + ">" + v.m_strDestination;
    }
    return out;
}

// A false result has to come with an empty host name. The rows carry the good host name where they
// can, so a text that was read anyway shows up as "h".
TEST(VexdRuntimeSpec, UnusableSpecsSetNothing)
{
    const std::string good = "{\"hostname\":\"h\"}";
    struct Case {
        const char* name;
        std::string spec;
        std::string type;
    };
    // The explicit length 17 is the 16 characters of the document plus the NUL; without it the
    // string would end before the NUL and equal the good one. The oversized row adds 262129
    // blanks, which JSON allows after the value, so only its size is wrong.
    const Case cases[] = {
        {"no spec", "", kSpecType},
        {"another type", good, "types.containerd.io/other/Spec"},
        {"a NUL byte", std::string("{\"hostname\":\"h\"}\0", 17), kSpecType},
        {"262145 bytes", good + std::string(262145 - good.size(), ' '), kSpecType},
        {"not JSON", "{\"hostname\":", kSpecType},
        {"an array", "[{\"hostname\":\"h\"}]", kSpecType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Read(c.spec, c.type);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.info.m_strHostName, "");
    }
    // The limit is inclusive: 16 characters and 262128 blanks make 262144 bytes, which still have
    // to be read.
    Result edge = Read(good + std::string(262144 - good.size(), ' '));
    EXPECT_TRUE(edge.ok);
    EXPECT_EQ(edge.info.m_strHostName, "h");
}

// Reading succeeds in all of these rows: a host name or argument list that is unusable or too long
// affects its own field and does not fail the document.
TEST(VexdRuntimeSpec, HostNameAndArguments)
{
    std::vector<std::string> seventy;
    for (int i = 0; i < 70; ++i) {
        seventy.push_back(Quoted("a" + std::to_string(i)));
    }
    std::string sixtyFour;
    for (int i = 0; i < 64; ++i) {
        sixtyFour += (i ? "|a" : "a") + std::to_string(i);
    }
    // Two of these make exactly 16384 bytes, so separators are not counted; a further "x" makes
    // 16385 and is left out. After a first argument of 16385 bytes the short "z" is missing too,
    // because the list stops there instead of skipping on.
    const std::string k8 = std::string(8192, 'x');
    struct Case {
        const char* name;
        std::string spec;
        std::string host;
        std::string args;
    };
    const Case cases[] = {
        {"1024-character host name", "{\"hostname\":" + Quoted(std::string(1024, 'h')) + "}",
         std::string(1024, 'h'), ""},
        {"1025-character host name", "{\"hostname\":" + Quoted(std::string(1025, 'h')) + "}", "",
         ""},
        {"host name not a string", "{\"hostname\":7}", "", ""},
        {"at most 64 arguments", "{\"process\":{\"args\":" + Array(seventy) + "}}", "", sixtyFour},
        {"a non-string argument ends the list",
         "{\"process\":{\"args\":[\"sh\",1,\"-c\"]}}", "", "sh"},
        {"exactly 16384 bytes of arguments",
         "{\"process\":{\"args\":[" + Quoted(k8) + "," + Quoted(k8) + "]}}", "", k8 + "|" + k8},
        {"stop before the argument that passes 16384",
         "{\"process\":{\"args\":[" + Quoted(k8) + "," + Quoted(k8) + ",\"x\"]}}", "",
         k8 + "|" + k8},
        {"a first argument alone too long",
         "{\"process\":{\"args\":[" + Quoted(std::string(16385, 'y')) + ",\"z\"]}}", "", ""},
        {"process not an object", "{\"process\":[\"sh\"]}", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Read(c.spec);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.info.m_strHostName, c.host);
        EXPECT_EQ(Joined(r.info.m_vecArgs), c.args);
    }
}

TEST(VexdRuntimeSpec, PermittedCapabilities)
{
    auto spec = [](const std::string& permitted) {
        return "{\"process\":{\"capabilities\":{\"permitted\":" + permitted + "}}}";
    };
    // Entries of 20 characters: six make 125 characters, a seventh would pass 127.
    const std::string e20 = std::string(16, 'C') + "_ABC";
    std::string six;
    for (int i = 0; i < 6; ++i) {
        six += (i ? "," : "") + e20;
    }
    struct Case {
        const char* name;
        std::string spec;
        std::string caps;
        std::string trunc;
    };
    // A lone entry of 126 characters is kept and one of 127 is not. Once an entry does not fit,
    // later ones are dropped even if they are short, and the truncation text becomes "cap".
    // Entries that are no strings leave it empty, as nothing was cut for length.
    const Case cases[] = {
        {"a list that fits", spec("[\"CAP_CHOWN\",\"CAP_KILL\"]"), "CAP_CHOWN,CAP_KILL", ""},
        {"a first entry of 127 characters",
         spec("[" + Quoted(std::string(127, 'C')) + ",\"CAP_KILL\"]"), "", "cap"},
        {"a first entry of 126 characters", spec("[" + Quoted(std::string(126, 'C')) + "]"),
         std::string(126, 'C'), ""},
        {"the entry that would pass 127 stops the list",
         spec(Array(std::vector<std::string>(7, Quoted(e20)))), six, "cap"},
        {"entries that are no strings are skipped", spec("[1,\"CAP_KILL\",null]"), "CAP_KILL", ""},
        {"permitted not an array", spec("\"CAP_KILL\""), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Read(c.spec);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.info.m_strCapAdd, c.caps);
        EXPECT_EQ(r.info.m_strTruncInfo, c.trunc);
    }
}

TEST(VexdRuntimeSpec, Mounts)
{
    auto spec = [](const std::vector<std::string>& mounts) {
        return "{\"mounts\":" + Array(mounts) + "}";
    };
    std::vector<std::string> many;
    std::string first32;
    for (int i = 0; i < 33; ++i) {
        many.push_back(Mount("/s" + std::to_string(i), "/d"));
        if (i < 32) {
            first32 += (i ? "|/s" : "/s") + std::to_string(i) + ">/d";
        }
    }
    // Three unusable elements and 29 good ones fill the 32 places, so /late is element 33 and must
    // not appear. If the unusable ones were not counted, it would be the thirtieth volume.
    std::vector<std::string> skippedCount = {"1", "{\"source\":\"/a\"}",
                                             "{\"source\":\"/a\",\"destination\":2}"};
    for (int i = 0; i < 29; ++i) {
        skippedCount.push_back(Mount("/m", "/d"));
    }
    skippedCount.push_back(Mount("/late", "/d"));
    std::string twentyNine;
    for (int i = 0; i < 29; ++i) {
        twentyNine += (i ? "|" : "") + std::string("/m>/d");
    }
    // Source and destination together make 8192 bytes, the largest pair accepted. Four such pairs
    // make exactly 32768, so the fifth stops the list. The ">" and "|" of the expected text are
    // not part of these sums.
    const std::string s4096(4096, 's');
    const std::string d4096(4096, 'd');
    const std::string big = s4096 + ">" + d4096;
    std::string fourBig;
    for (int i = 0; i < 4; ++i) {
        fourBig += (i ? "|" : "") + big;
    }
    struct Case {
        const char* name;
        std::string spec;
        std::string volumes;
    };
    // The 8193-byte row has a short mount on either side of the long one: /a is kept, while /c is
    // lost although it would fit, which tells stopping from skipping.
    const Case cases[] = {
        {"at most the first 32 elements", spec(many), first32},
        {"elements without both strings are skipped but counted", spec(skippedCount), twentyNine},
        {"a pair of 8192 bytes fits", spec({Mount(s4096, d4096)}), big},
        {"a pair of 8193 bytes stops the list",
         spec({Mount("/a", "/b"), Mount(s4096 + "s", d4096), Mount("/c", "/d")}), "/a>/b"},
        {"the pair that passes 32768 in all stops the list",
         spec(std::vector<std::string>(5, Mount(s4096, d4096))), fourBig},
        {"mounts not an array", "{\"mounts\":{\"source\":\"/a\",\"destination\":\"/b\"}}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Read(c.spec);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(Volumes(r.info), c.volumes);
    }
}

}  // namespace
