// Tag lists and collection rules as the agent receives them: exact texts.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "container/runtime/DockerContainerParser.h"
#include "host/standin/Standin.h"

namespace {

// The host services are installed once for the suite, while recorded exception reports are cleared
// before each test. Each test gets a new parser, so rules set in one do not reach another.
class TagsAndRules : public ::testing::Test {
protected:
    static void SetUpTestSuite() { standin::InstallHostServices(); }
    void SetUp() override { standin::ClearExceptionReports(); }
    DockerContainerParser parser;
};

// A container outside any pod: the pod fields stay at their defaults, so its tag list can come
// only from the image name. The name and the id of 64 'a' turn up again in the expected warnings.
DockerInfo Plain(const std::string& image)
{
    DockerInfo info;
    info.m_strId = std::string(64, 'a');
    info.m_strName = "web";
    info.m_strImage = image;
    return info;
}

// A container in a pod. Images and labels are each one comma-separated text, and the images
// already carry their "image:" prefix, unlike the bare image name given to Plain. The sandbox id
// differs from the container id, since equal ids mark the sandbox container itself.
DockerInfo Pod(const std::string& images, const std::string& ns, const std::string& labels)
{
    DockerInfo info;
    info.m_strId = std::string(64, 'b');
    info.m_strSandboxId = std::string(64, 'c');
    info.m_strPodName = "web-0";
    info.m_bK8s = true;
    info.m_strPodImages = images;
    info.m_strNamespace = ns;
    info.m_strPodLabels = labels;
    return info;
}

}  // namespace

// One input record and everything GenerateTagList is expected to leave behind. Empty warnings or
// codes mean that none may appear, not that they go unchecked.
struct TagCase {
    const char* name;
    DockerInfo info;
    std::string tagList;
    std::string truncInfo;
    std::vector<std::string> warnings;
    std::vector<int64_t> codes;  // "docker_proc_failed" codes reported
};

TEST_F(TagsAndRules, TagListTable)
{
    // These lengths sit around the element limit: an element of 127 characters is accepted and one
    // of 128 is refused. The prefix counts, so an image name of 121 characters gives 6 + 121 = 127
    // and still fits.
    const std::string label120 = "team:" + std::string(115, 'x');   // 120 characters
    const std::string label128 = "team:" + std::string(123, 'x');   // 128 characters
    const std::string image127 = "image:" + std::string(121, 'i');  // 127 characters
    // Its label is 2 + 126 = 128 characters, one too many. The preset "cap" shows that a new
    // truncation mark is joined with "|" instead of replacing the earlier one.
    DockerInfo preTrunc = Pod("image:a", "prod", "k:" + std::string(126, 'v'));
    preTrunc.m_strTruncInfo = "cap";
    // The preset tag list tells "left alone" apart from "cleared": with an empty one the two
    // outcomes would look the same.
    DockerInfo sandbox = Pod("image:a", "prod", "");
    sandbox.m_strId = sandbox.m_strSandboxId;
    sandbox.m_strTagList = "kept";
    DockerInfo kubeSystem = Pod("image:a", "kube-system", "app:dns");
    kubeSystem.m_nSystemNamespace = 1;

    // Namespaces are measured with their 10-character prefix, so 117 passes as 127 and 118 fails
    // as 128, although that warning prints the bare 118. For the whole list,
    // "image:a,namespace:prod," is 23 characters; two labels of 120 with their commas bring it to
    // 265, so a last label of 118 gives 383, which is kept, and one of 119 gives 384, which is
    // refused. A pod without labels keeps the comma after its namespace.
    const std::vector<TagCase> cases = {
        {"image with registry path", Plain("library/redis:7"), "image:redis:7", "", {}, {}},
        {"image with host and port", Plain("reg.local:5000/team/nginx:1.21"), "image:nginx:1.21", "", {}, {}},
        {"bare image", Plain("busybox"), "image:busybox", "", {}, {}},
        {"image of 121 characters", Plain(std::string(121, 'i')), image127, "", {}, {}},
        {"image of 122 characters", Plain(std::string(122, 'i')), "", "tag",
         {"Container image name image:" + std::string(122, 'i') +
          " size was 128, exceed MAX_TAG_LIST_ELEM_SIZE, tag_list remain empty"},
         {15}},
        {"no image", Plain(""), "", "", {"container web has 0 image, container id: " + std::string(64, 'a')}, {16}},
        {"pod with ignored label", Pod("image:a,image:b", "prod", "app:web,pod-template-hash:5f7"),
         "image:a,image:b,namespace:prod,app:web", "", {}, {}},
        {"pod without labels", Pod("image:a,image:b", "prod", ""), "image:a,image:b,namespace:prod,", "", {}, {}},
        {"every ignored key",
         Pod("image:a", "prod",
             "pod-template-generation:1,controller-revision-hash:2,pod-template-hash:3,"
             "statefulset.kubernetes.io/pod-name:web-0,tier:db"),
         "image:a,namespace:prod,tier:db", "", {}, {}},
        {"a key that only starts like an ignored one", Pod("image:a", "prod", "pod-template-hashx:1"),
         "image:a,namespace:prod,pod-template-hashx:1", "", {}, {}},
        {"label of 120 characters", Pod("image:a", "prod", label120), "image:a,namespace:prod," + label120, "", {}, {}},
        {"label of 128 characters", Pod("image:a", "prod", label128), "", "tag",
         {"k8s pod label " + label128 + " size was 128, exceed MAX_TAG_LIST_ELEM_SIZE, tag_list remain empty"},
         {15}},
        {"second truncation appends", preTrunc, "", "cap|tag",
         {"k8s pod label k:" + std::string(126, 'v') +
          " size was 128, exceed MAX_TAG_LIST_ELEM_SIZE, tag_list remain empty"},
         {15}},
        {"image element too long", Pod("image:a," + image127 + "x", "prod", ""), "", "tag",
         {"k8s pod image name " + image127 + "x size was 128, exceed MAX_TAG_LIST_ELEM_SIZE, tag_list remain empty"},
         {15}},
        {"namespace of 118 characters", Pod("image:a", std::string(118, 'n'), ""), "", "tag",
         {"k8sNameSpace " + std::string(118, 'n') +
          " size was 118, exceed MAX_TAG_LIST_ELEM_SIZE, tag_list remain empty"},
         {15}},
        {"namespace of 117 characters", Pod("image:a", std::string(117, 'n'), ""),
         "image:a,namespace:" + std::string(117, 'n') + ",", "", {}, {}},
        {"no namespace", Pod("image:a", "", "app:web"), "", "",
         {"pod web-0 namespace is empty, pod id: " + std::string(64, 'c')}, {17}},
        {"no pod image", Pod(",", "prod", "app:web"), "", "",
         {"pod web-0 has 0 image, pod id: " + std::string(64, 'c')}, {16}},
        {"list of 384 characters",
         Pod("image:a", "prod", label120 + "," + label120 + "," + std::string(119, 'z')), "", "tag",
         {"tag_list size was 384, exceed MAX_TAG_LIST_SIZE, tag_list remain empty"}, {15}},
        {"list of 383 characters", Pod("image:a", "prod", label120 + "," + label120 + "," + std::string(118, 'z')),
         "image:a,namespace:prod," + label120 + "," + label120 + "," + std::string(118, 'z'), "", {}, {}},
        {"system namespace: silently empty", kubeSystem, "", "", {}, {}},
        {"sandbox container: untouched", sandbox, "kept", "", {}, {}},
    };
    for (const TagCase& c : cases) {
        // GenerateTagList writes its results into the record, so it works on a copy of the table's
        // entry.
        DockerInfo info = c.info;
        // A capture and a cleared report list for each case keep the output of one case out of the
        // next one's comparison.
        standin::LogCapture cap;
        standin::ClearExceptionReports();
        parser.GenerateTagList(info);
        EXPECT_EQ(info.m_strTagList, c.tagList) << c.name;
        EXPECT_EQ(info.m_strTruncInfo, c.truncInfo) << c.name;
        // The full list of lines is compared, so an unexpected extra warning fails the case as
        // well as a missing one.
        EXPECT_EQ(cap.Lines(), c.warnings) << c.name;
        std::vector<int64_t> codes;
        for (const standin::ExceptionReport& r : standin::ExceptionReports()) {
            // Every report must carry the same name and flags; only the code tells the causes
            // apart. In this table 15 goes with a size limit, 16 with a missing image and 17 with
            // an empty namespace.
            EXPECT_EQ(r.name, "docker_proc_failed") << c.name;
            EXPECT_FALSE(r.flag1) << c.name;
            EXPECT_TRUE(r.flag2) << c.name;
            codes.push_back(r.code);
        }
        EXPECT_EQ(codes, c.codes) << c.name;
    }
}

// ---------------------------------------------------------------- rules

namespace {

// Builds a rule from the fields the matching and the JSON text depend on. An empty matchValue
// accepts any value of matchKey, and an empty objIdKey leaves the object id out of the JSON.
_CollectRule Rule(const std::string& product, const std::string& checkKey, const std::string& matchKey,
                  const std::string& matchValue, const std::string& objIdKey, bool heart = false)
{
    _CollectRule r;
    r.m_bHeartObj = heart;
    r.m_strProduct = product;
    r.m_strCheckKey = checkKey;
    r.m_strMatchKey = matchKey;
    r.m_strMatchValue = matchValue;
    r.m_strObjIdKey = objIdKey;
    return r;
}

using Map = std::map<std::string, std::string>;

}  // namespace

// The flag serves twice: as the expected result of the matching and as that of the JSON
// conversion, which returns false and leaves the text empty when no rule matched.
struct RuleCase {
    const char* name;
    Map labels, annotations;
    bool matched;
    std::string json;
};

TEST_F(TagsAndRules, RuleMatchingAndJsonTable)
{
    std::vector<_CollectRule> rules = {
        Rule("P", "K", "team", "", "app-id"),            // any value of "team"
        Rule("", "logs", "tier", "db", "svc"),           // only tier=db
        Rule("Q", "", "collect", "yes", "", true),       // no object id key
        Rule("R", "say \"hi\"", "quote", "", "na\\me"),  // text needing escapes
    };
    // The call exchanges the caller's vector with the set the parser holds, so the four rules now
    // live in the parser alone and stay there for all cases below.
    ASSERT_TRUE(parser.SetPodCollectRules(rules));
    EXPECT_TRUE(rules.empty());  // the previous, empty set comes back

    // An empty product is left out of the JSON, but check_key is written even when empty, as rule
    // "Q" shows. The object id is looked up in the labels first and then in the annotations.
    // Objects follow the order of the rules, not of the maps: "collect" sorts before "team", yet
    // "P" comes before "Q".
    const RuleCase cases[] = {
        {"label match with object id", {{"team", "a"}, {"app-id", "42"}}, {}, true,
         "[{\"product\":\"P\",\"check_key\":\"K\",\"app-id\":\"42\"}]"},
        {"object id from the annotations", {{"team", "a"}}, {{"app-id", "43"}}, true,
         "[{\"product\":\"P\",\"check_key\":\"K\",\"app-id\":\"43\"}]"},
        {"labels before annotations", {{"team", "a"}, {"app-id", "l"}}, {{"app-id", "a"}}, true,
         "[{\"product\":\"P\",\"check_key\":\"K\",\"app-id\":\"l\"}]"},
        {"no object id: member left out", {{"team", "a"}}, {}, true, "[{\"product\":\"P\",\"check_key\":\"K\"}]"},
        {"match value differs", {{"tier", "web"}}, {}, false, ""},
        {"match value equal, no product", {}, {{"tier", "db"}, {"svc", "pg"}}, true,
         "[{\"check_key\":\"logs\",\"svc\":\"pg\"}]"},
        {"several rules in rule order", {{"collect", "yes"}, {"team", "x"}}, {}, true,
         "[{\"product\":\"P\",\"check_key\":\"K\"},{\"product\":\"Q\",\"check_key\":\"\"}]"},
        {"escaped texts", {{"quote", "1"}, {"na\\me", "\"v\""}}, {}, true,
         "[{\"product\":\"R\",\"check_key\":\"say \\\"hi\\\"\",\"na\\\\me\":\"\\\"v\\\"\"}]"},
        {"no key matches", {{"other", "1"}}, {}, false, ""},
        {"nothing to match on", {}, {}, false, ""},
    };
    for (const RuleCase& c : cases) {
        // Both maps are copied because the table is const; the list of matches starts empty for
        // each case.
        Map labels = c.labels, annotations = c.annotations;
        std::vector<_CollectRule> matched;
        EXPECT_EQ(parser.GetPodRuleInfos(labels, annotations, matched), c.matched) << c.name;
        std::string json;
        EXPECT_EQ(parser.GetRuleInfoJsonStr(matched, json), c.matched) << c.name;
        EXPECT_EQ(json, c.json) << c.name;
    }
}

// A second set takes the place of the first instead of being added to it. This is checked from
// both sides: what the caller gets back, and which labels still match.
TEST_F(TagsAndRules, NewRuleSetReplacesTheOld)
{
    std::vector<_CollectRule> first = {Rule("P", "K", "team", "", "")};
    parser.SetPodCollectRules(first);
    std::vector<_CollectRule> second = {Rule("S", "K2", "tier", "", "")};
    parser.SetPodCollectRules(second);
    ASSERT_EQ(second.size(), 1u);
    // The caller's vector now holds the first set, handed back by the exchange.
    EXPECT_EQ(second[0].m_strProduct, "P");

    Map labels = {{"team", "a"}}, none;
    std::vector<_CollectRule> matched;
    // "team" belonged only to the first set, so a match here would mean that old rules survived.
    EXPECT_FALSE(parser.GetPodRuleInfos(labels, none, matched));
    labels = {{"tier", "a"}};
    EXPECT_TRUE(parser.GetPodRuleInfos(labels, none, matched));
    // The vector is the one used for the failed lookup above, so a size of one also shows that the
    // failed lookup added nothing.
    ASSERT_EQ(matched.size(), 1u);
    EXPECT_EQ(matched[0].m_strProduct, "S");
}
