// The shim's runtime read from /proc of real processes, and the text-level
// rules: command lines, stat pairs, source classes and pod identities.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "SandboxTestEnv.h"
#include "container/sandbox/VexdNative.h"

namespace {

using vexdnative::Runtime;

// Lays arguments out as /proc/<pid>/cmdline does, with a NUL after each, so an empty argument is a
// lone NUL and still takes its place.
std::string Nul(std::initializer_list<const char*> args)
{
    std::string s;
    for (const char* a : args) {
        s += a;
        s += '\0';
    }
    return s;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Success needs address, namespace and id to be non-empty. The failing rows check the values too:
// ParseCommandLine keeps what it could read.
TEST(VexdCommandLine, Table)
{
    struct Case {
        const char* name;
        std::string cmdline;
        bool ok;
        const char* address;
        const char* ns;
        const char* id;
    };
    // In the program name row, reading the first text as an option would give the id "-namespace";
    // skipping it leaves the id empty. Where -id is really followed by -namespace, that text
    // becomes the id, "n" is then skipped as an unknown argument, and the namespace stays empty.
    const Case cases[] = {
        {"shim arguments", Nul({"shim", "-namespace", "k8s.io", "-address", "/run/c.sock", "-id",
                                "abc"}),
         true, "/run/c.sock", "k8s.io", "abc"},
        {"without the trailing NUL",
         Nul({"shim", "-namespace", "n", "-address", "/a", "-id"}) + "x", true, "/a", "n", "x"},
        {"other arguments skipped alone",
         Nul({"shim", "-publish-binary", "/bin/c", "-debug", "-id", "i", "-namespace", "n",
              "-address", "/a", "start"}),
         true, "/a", "n", "i"},
        {"a later occurrence wins",
         Nul({"shim", "-id", "old", "-namespace", "n", "-address", "/a", "-id", "new"}), true, "/a",
         "n", "new"},
        {"the program name is never an option",
         Nul({"-id", "-namespace", "n", "-address", "/a"}), false, "/a", "n", ""},
        {"-id as the last argument", Nul({"shim", "-namespace", "n", "-address", "/a", "-id"}),
         false, "/a", "n", ""},
        {"an option's value is taken even when it looks like an option",
         Nul({"shim", "-id", "-namespace", "n", "-address", "/a"}), false, "/a", "", "-namespace"},
        {"an empty value", Nul({"shim", "-namespace", "n", "-address", "/a", "-id", ""}), false,
         "/a", "n", ""},
        {"options only match exactly",
         Nul({"shim", "--id", "x", "-namespace", "n", "-address", "/a"}), false, "/a", "n", ""},
        {"empty text", std::string(), false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime rt;
        // A left-over id shows that the parser clears its output first; the row with empty text
        // expects "" here.
        rt.m_strId = "stale";
        EXPECT_EQ(vexdnative::ParseCommandLine(c.cmdline, rt), c.ok);
        EXPECT_EQ(rt.m_strAddress, c.address);
        EXPECT_EQ(rt.m_strNamespace, c.ns);
        EXPECT_EQ(rt.m_strId, c.id);
    }
}

// The start time has to be counted from the last closing parenthesis, as the command name may
// itself hold blanks and parentheses. In the tail, S is field 3 and the numbers 1 to 18 are fields
// 4 to 21, which puts 4242 in field 22.
TEST(VexdStatPair, StartTimeMustMatch)
{
    const std::string self = ReadAll("/proc/self/stat");
    ASSERT_FALSE(self.empty());
    // 52 fields; field 22 is the start time.
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 20 21\n";
    struct Case {
        const char* name;
        std::string a;
        std::string b;
        bool same;
    };
    // The last two rows compare equal texts and still expect false: a start time that cannot be
    // found never matches, not even itself. The short text in the row before them ends at field
    // 14.
    const Case cases[] = {
        {"the same live process", self, self, true},
        {"a command name with \") (\" in it", "7 (a) (b c) d)" + tail, "7 (x)" + tail, true},
        {"another start time", "7 (s)" + tail,
         "7 (s) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4243 20 21\n", false},
        {"field 22 missing on one side", "7 (s)" + tail, "7 (s) S 1 2 3 4 5 6 7 8 9 10 11\n",
         false},
        {"no closing parenthesis", "7 (s" + tail, "7 (s" + tail, false},
        {"empty", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vexdnative::SameStartTime(c.a, c.b), c.same);
    }
}

// One shim that meets all the conditions is read first; the later ones break a single condition
// each, so a wrong result points at that check. The accepted shim keeps uid 0, meaning no change
// of user, so the test has to run as root.
TEST(VexdRuntime, ReadFromLiveShims)
{
    const std::string shim = sbtest::InstallShim();
    ASSERT_FALSE(shim.empty());
    sbtest::ShimArgs args;
    args.address = "/run/" + sbtest::UniqueName("c") + ".sock";
    args.ns = "k8s.io";
    args.id = sbtest::UniqueName("id");

    auto good = sbtest::StartShim(shim, args);
    ASSERT_NE(good, nullptr);
    Runtime rt;
    ASSERT_TRUE(vexdnative::ReadRuntime(good->Pid(), rt));
    EXPECT_EQ(rt.m_strAddress, args.address);
    EXPECT_EQ(rt.m_strNamespace, "k8s.io");
    EXPECT_EQ(rt.m_strId, args.id);

    struct Case {
        const char* name;
        std::string exe;
        sbtest::ShimArgs args;
    };
    sbtest::ShimArgs nobody = args;
    nobody.uid = 65534;
    sbtest::ShimArgs noAddress = args;
    noAddress.withAddress = false;
    // The two renamed copies test the file name from both ends: v2x would pass a check for the
    // name anywhere in the path, and the my- copy one that compares only the ending.
    const Case cases[] = {
        {"not owned by root", shim, nobody},
        {"another executable name", sbtest::InstallShim("containerd-shim-vexd-v2x"), args},
        {"an executable named like the shim without the slash",
         sbtest::InstallShim("my-containerd-shim-vexd-v2"), args},
        {"no -address", shim, noAddress},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = sbtest::StartShim(c.exe, c.args);
        ASSERT_NE(p, nullptr);
        rt = Runtime();
        EXPECT_FALSE(vexdnative::ReadRuntime(p->Pid(), rt));
    }

    // The executable removed while it runs: the link reads "... (deleted)".
    const std::string doomed = sbtest::InstallShim();
    auto deleted = sbtest::StartShim(doomed, args);
    ASSERT_NE(deleted, nullptr);
    ASSERT_EQ(::unlink(doomed.c_str()), 0);
    EXPECT_FALSE(vexdnative::ReadRuntime(deleted->Pid(), rt));

    const pid_t gone = good->Pid();
    good->Kill();
    // 0 and -1 name no single process, and the third pid was readable until Kill. Failure must
    // also leave the id empty, so that a reused rt shows nothing of an earlier read.
    for (int pid : {0, -1, static_cast<int>(gone)}) {
        EXPECT_FALSE(vexdnative::ReadRuntime(pid, rt)) << pid;
        EXPECT_TRUE(rt.m_strId.empty()) << pid;
    }
}

// The limit itself is allowed and one byte more is refused. The refused read must also empty out,
// which still holds the small file's text at that point.
TEST(VexdRuntime, BoundedRead)
{
    const std::string dir = sbtest::MakeTempDir("read");
    const std::string small = dir + "/small";
    const std::string big = dir + "/big";
    // Each stream is a temporary that closes at the end of its statement, so both files are fully
    // written before the first read.
    std::ofstream(small) << std::string(vexdnative::kMaxProcFileBytes, 'x');
    std::ofstream(big) << std::string(vexdnative::kMaxProcFileBytes + 1, 'x');
    std::string out;
    EXPECT_TRUE(vexdnative::ReadBoundedFile(small, out));
    EXPECT_EQ(out.size(), vexdnative::kMaxProcFileBytes);
    EXPECT_FALSE(vexdnative::ReadBoundedFile(big, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(vexdnative::ReadBoundedFile(dir + "/missing", out));
}

ContainerdNativeInfo Record(const std::string& runtime, std::map<std::string, std::string> labels,
                            std::set<std::string> ext = {})
{
    ContainerdNativeInfo i;
    i.m_strId = "c1";
    i.m_strRuntime = runtime;
    i.m_mapLabels = std::move(labels);
    i.m_setExtensions = std::move(ext);
    return i;
}

// Source 1 is CRI, 2 is FaaS and 0 is neither. Another runtime gives 0 despite a FaaS label, and
// marks of both kinds together also give 0. The asset label counts even when empty, while the
// group label depends on its value: eeagent gives 2, other gives 0.
TEST(VexdSource, Table)
{
    const std::string vexd = "io.containerd.vexd.v2";
    struct Case {
        const char* name;
        ContainerdNativeInfo info;
        int source;
    };
    const Case cases[] = {
        {"another runtime", Record("io.containerd.runc.v2", {{"io.faas-containerd.asset-id", "a"}}),
         0},
        {"no marks", Record(vexd, {{"app", "x"}}), 0},
        {"CRI kind label", Record(vexd, {{"io.cri-containerd.kind", "sandbox"}}), 1},
        {"CRI sandbox extension", Record(vexd, {}, {"io.cri-containerd.sandbox.metadata"}), 1},
        {"CRI container extension", Record(vexd, {}, {"io.cri-containerd.container.metadata"}), 1},
        {"FaaS asset label", Record(vexd, {{"io.faas-containerd.asset-id", ""}}), 2},
        {"FaaS agent group", Record(vexd, {{"io.faas-containerd.group", "eeagent"}}), 2},
        {"another FaaS group", Record(vexd, {{"io.faas-containerd.group", "other"}}), 0},
        {"FaaS config extension", Record(vexd, {}, {"io.faas-containerd.container.config"}), 2},
        {"both CRI and FaaS",
         Record(vexd, {{"io.cri-containerd.kind", "sandbox"}, {"io.faas-containerd.asset-id", "a"}}),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vexdnative::GetSource(c.info), c.source);
    }
}

// FaaS records get a hashed id: the first 16 bytes of the SHA-256 digest of the asset text, or of
// the container id when there is no asset, in groups of 8, 4, 4, 4 and 12 hex digits. Two
// containers with the same asset therefore share one id. The CRI-marked records keep their text as
// it is after "vexd-".
TEST(VexdIdentity, Table)
{
    const std::string vexd = "io.containerd.vexd.v2";
    auto faas = [&](const std::string& asset, const std::string& id = "c1") {
        ContainerdNativeInfo i = Record(vexd, {{"io.faas-containerd.asset-id", asset}});
        i.m_strId = id;
        return i;
    };
    // An asset here puts both kinds of mark on the record, so GetSource gives 0 and the asset text
    // is used unhashed: cri("x", "team#fn") becomes vexd-team#fn, not vexd-x.
    auto cri = [&](const std::string& id, const std::string& asset = "") {
        ContainerdNativeInfo i = Record(vexd, {{"io.cri-containerd.kind", "sandbox"}});
        if (!asset.empty()) {
            i.m_mapLabels["io.faas-containerd.asset-id"] = asset;
        }
        i.m_strId = id;
        return i;
    };
    // This record and the next share the id abc, so a missing label and an empty one must lead to
    // the same digest.
    ContainerdNativeInfo noAsset = Record(vexd, {}, {"io.faas-containerd.container.config"});
    noAsset.m_strId = "abc";
    ContainerdNativeInfo emptyAsset = faas("");
    emptyAsset.m_strId = "abc";
    // A null objId means the id text is not compared, as in the 4096-byte row; outcome and asset
    // still are. For FaaS the asset is the part between two #, checkout in fn-orders#checkout#v3,
    // and empty with a single #. For a CRI-marked record it is the part before the #.
    struct Case {
        const char* name;
        ContainerdNativeInfo info;
        bool ok;
        const char* objId;
        const char* asset;
    };
    // Digests from sha256sum: "fn-orders#checkout#v3" and "abc".
    const Case cases[] = {
        {"FaaS asset", faas("fn-orders#checkout#v3"), true,
         "vexd-437c9610-899e-e1d8-073d-6e82a990c529", "checkout"},
        {"same asset, other container", faas("fn-orders#checkout#v3", "other"), true,
         "vexd-437c9610-899e-e1d8-073d-6e82a990c529", "checkout"},
        {"FaaS without asset label: the container id", noAsset, true,
         "vexd-ba7816bf-8f01-cfea-4141-40de5dae2223", ""},
        {"an empty asset label counts as none", emptyAsset, true,
         "vexd-ba7816bf-8f01-cfea-4141-40de5dae2223", ""},
        {"FaaS asset with one #", faas("abc#def"), true, nullptr, ""},
        {"CRI record: the id as it is", cri("0123abcd"), true, "vexd-0123abcd", ""},
        {"a CRI-marked record with an asset: the name before #", cri("x", "team#fn"), true,
         "vexd-team#fn", "team"},
        {"asset starting with #", cri("x", "#fn"), true, "vexd-#fn", ""},
        {"a blank", faas("a b"), false, "", ""},
        {"a control byte", faas(std::string("a\x01", 2)), false, "", ""},
        {"DEL", faas("a\x7f"), false, "", ""},
        {"empty id", cri(""), false, "", ""},
        {"4096 bytes", cri(std::string(4096, 'a')), true, nullptr, ""},
        {"4097 bytes", cri(std::string(4097, 'a')), false, "", ""},
        {"bytes above 0x7f pass", cri("caf\xc3\xa9"), true, "vexd-caf\xc3\xa9", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stale texts show that a refused record empties both outputs.
        std::string obj = "stale";
        std::string asset = "stale";
        EXPECT_EQ(vexdnative::GetIdentity(c.info, obj, asset), c.ok);
        if (c.objId != nullptr) {
            EXPECT_EQ(obj, c.objId);
        }
        // 5 characters for "vexd-", 32 hex digits and 4 dashes make 41, whatever the length of the
        // hashed text.
        if (c.ok && vexdnative::GetSource(c.info) == 2) {
            EXPECT_EQ(obj.size(), 41u);
        }
        EXPECT_EQ(asset, c.asset);
    }
}

}  // namespace
