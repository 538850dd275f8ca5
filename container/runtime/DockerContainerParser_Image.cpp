// Image names for container records: the engine's image list cached in the
// registry's image map, and the aufs writable layer from the engine root.
#include "container/common/ContainerId.h"
#include "container/common/JsonRead.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "container/runtime/DockerContainerParser_Engine.h"
#include "host/HlxLog.h"
#include "host/HlxUtil.h"
#include "host/Monitor.h"
#include "host/Singleton.h"

using hlx::CStringUtil;

namespace {

// Minimum gap between two log lines about slow image requests: after one logged at tick 1000000,
// the next needs a request that starts after tick 1900000.
const uint64_t kSlowLogGapMs = 900000;
const uint64_t kRootDirMemoryMs = 14400000;  // the engine root is asked at most every 4 hours

// Process-wide, apart from the container request's own slow-log time.
uint64_t g_ulLastSlowImageLog = 0;
// Tells "not logged yet" apart from a last log at tick 0. With the time alone, a slow request at
// tick 5000 would fail the test 5000 > 0 + 900000 and go unlogged.
bool g_bSlowImageLogged = false;
uint64_t g_ulLastRootDirRequest = 0;
bool g_bRootDirRequested = false;

// The last string element of an array member, as the engine lists newest last.
enum class LastString { NotArray, EmptyOrNotString, Found };

// The value must be a JSON object, which the caller checks first. For ["app:1", "app:2"] the
// result is "app:2"; out is written only when Found is returned.
LastString LastStringOf(const rapidjson::Value& obj, const char* name, std::string& out)
{
    auto it = obj.FindMember(name);
    if (it == obj.MemberEnd() || !it->value.IsArray()) {
        return LastString::NotArray;
    }
    const rapidjson::Value& arr = it->value;
    if (arr.Empty() || !arr[arr.Size() - 1].IsString()) {
        return LastString::EmptyOrNotString;
    }
    const rapidjson::Value& last = arr[arr.Size() - 1];
    out.assign(last.GetString(), last.GetStringLength());
    return LastString::Found;
}

}  // namespace

// Looks the local image id up in the registry's map and, on a miss, has the engine's list loaded
// once before looking again. On false, the image name and id in info stay as they were.
bool DockerContainerParser::CheckImageCacheAndTryToReplace(DockerInfo& info, uint32_t mode,
                                                          uint32_t& status)
{
    DockerMng* registry = CSingleton<DockerMng>::m_pInstance;
    if (registry == nullptr) {
        return false;
    }
    ImageInfo image;
    if (!registry->GetImageInfoByID(info.m_strLocalImageId, image)) {
        if (!CreateImageInfo(mode, status)) {
            HLX_LOG(hlx::HLX_LOG_WARN, "DockerContainerParser CheckImageCacheAndTryToReplace error");
            return false;
        }
        // The second lookup is needed although the load succeeded: CreateImageInfo also returns
        // true for modes it does not query, and ParseImageInspect skips images without a usable
        // tag.
        if (!registry->GetImageInfoByID(info.m_strLocalImageId, image)) {
            HLX_LOG(hlx::HLX_LOG_WARN, "imageid %s does not find within imageMap",
                    info.m_strLocalImageId.c_str());
            return false;
        }
    }
    info.m_strImage = image.m_strRepoTag;
    // ParseImageInspect stores an image without a usable digest under an empty one, and the local
    // id then stands in for it.
    info.m_strImageId = image.m_strRepoDigest.empty() ? info.m_strLocalImageId : image.m_strRepoDigest;
    return true;
}

// The mode is a parameter rather than read from m_nWorkMode, because an inspection that fell back
// from CRI to the docker socket passes kWorkModeDocker here.
bool DockerContainerParser::CreateImageInfo(uint32_t mode, uint32_t& status)
{
    std::string socket;
    if (mode == kWorkModeDocker) {
        socket = dockerAPISocket;
    } else if (mode == kWorkModeTarn) {
        socket = tarnAPISocket;
    } else {
        return true;  // CRI runtimes have no engine image list
    }
    dcp::EngineAnswer a = dcp::EngineGet("/images/json", socket, 10000, 10000);
    bool slow = a.Slow();
    if (slow) {
        if (!g_bSlowImageLogged || a.t0 > g_ulLastSlowImageLog + kSlowLogGapMs) {
            g_bSlowImageLogged = true;
            g_ulLastSlowImageLog = a.t0;
            HLX_LOG(hlx::HLX_LOG_WARN,
                    "unix socket [create image info] time too long bret: %d retcode: %d curlcode: %d",
                    a.ok ? 1 : 0, static_cast<int>(a.retcode), a.curlcode);
        }
        CMtIntf::AddExceptonInfo("docker_proc_failed", 10, false, true);
        // Slowness does not end the call: status tells the caller about it, and an answer that did
        // arrive is still parsed below.
        status = 2;
    }
    if (a.Success()) {
        bool result = ParseImageInspect(a.body);
        // A slow request has already reported code 10, so a parse failure adds code 18 only when
        // the request was not slow.
        if (!result && !slow) {
            CMtIntf::AddExceptonInfo("docker_proc_failed", 18, false, true);
        }
        return result;
    }
    CMtIntf::AddExceptonInfo("container_info_errno", a.retcode, false, true);
    CMtIntf::AddExceptonInfo("container_info_curlerr", a.curlcode, false, true);
    HLX_LOG(hlx::HLX_LOG_ERROR, "DockerContainerParser CreateImageInfo error");
    return false;
}

// Loads the engine's image list into the registry map. A body that is no array, or an empty one,
// is a failure; a bad entry is only skipped, so true does not promise that a given image was
// added.
bool DockerContainerParser::ParseImageInspect(const std::string& body)
{
    rapidjson::Document doc;
    if (!dcp::ParseJson(body, doc) || !doc.IsArray() || doc.Empty()) {
        HLX_LOG(hlx::HLX_LOG_ERROR, "DockerContainerParser ParseImageInspect,  failed to parse doc %s ",
                body.c_str());
        HLX_LOG(hlx::HLX_LOG_ERROR, "Failed to parse image inspect api reponse,\t %s ", body.c_str());
        return false;
    }
    DockerMng* registry = CSingleton<DockerMng>::m_pInstance;
    for (const rapidjson::Value& image : doc.GetArray()) {
        if (!image.IsObject()) {
            continue;
        }
        std::string tag, id, digest;
        LastString tags = LastStringOf(image, "RepoTags", tag);
        if (tags == LastString::NotArray) {
            HLX_LOG(hlx::HLX_LOG_WARN,
                    "DockerContainerParser ParseImageInspect, Failed to find RepoTags or RepoTags is NULL");
            continue;
        }
        if (tags == LastString::EmptyOrNotString) {
            HLX_LOG(hlx::HLX_LOG_WARN,
                    "DockerContainerParser ParseImageInspect, RepoTags was empty or RepoTags first tag "
                    "was NULL");
            continue;
        }
        auto idIt = image.FindMember("Id");
        if (idIt == image.MemberEnd() || !idIt->value.IsString()) {
            HLX_LOG(hlx::HLX_LOG_WARN,
                    "DockerContainerParser ParseImageInspect, Failed to find image id or image id was NULL");
            continue;
        }
        id.assign(idIt->value.GetString(), idIt->value.GetStringLength());
        LastString digests = LastStringOf(image, "RepoDigests", digest);
        // A missing digest does not drop the image: it is stored with an empty digest, and only
        // the tag and the id are required.
        if (digests == LastString::NotArray) {
            HLX_LOG(hlx::HLX_LOG_WARN,
                    "DockerContainerParser ParseImageInspect, Failed to find RepoDigests or RepoDigests "
                    "is not array");
        } else if (digests == LastString::EmptyOrNotString) {
            HLX_LOG(hlx::HLX_LOG_WARN,
                    "DockerContainerParser ParseImageInspect, RepoDigests was empty or RepoDigests first "
                    "tag was NULL");
        }
        if (!tag.empty() && !id.empty() && registry != nullptr) {
            ImageInfo info;
            info.m_strId = id;
            info.m_strRepoTag = tag;
            info.m_strRepoDigest = digest;
            // The key is the list's "Id", which must match the "Image" value that
            // ParseDockerInspect stores in m_strLocalImageId for the lookup to hit.
            registry->AddImageInfo(id, info);
        }
    }
    return true;
}

// Builds the writable layer path in two steps: the engine root from "/info", then the mount id
// from a file below that root. With root /r, container id c1 and mount id m1,
// /r/image/aufs/layerdb/mounts/c1/mount-id is read and the result is /r/aufs/diff/m1.
bool DockerContainerParser::GetAufsUpperDir(DockerInfo& info)
{
    // The id becomes a path component below the engine root.
    if (info.m_strId.empty() || m_nWorkMode != kWorkModeDocker || !dcp::IsSafePathId(info.m_strId)) {
        return false;
    }
    uint64_t t0 = dcp::TickNow();
    if (!g_bRootDirRequested || t0 >= g_ulLastRootDirRequest + kRootDirMemoryMs) {
        // Noted before the request goes out, so a failed or slow one counts too and the next is
        // due 14400000 ms after it.
        g_bRootDirRequested = true;
        g_ulLastRootDirRequest = t0;
        dcp::EngineAnswer a = dcp::EngineGet("/info", dockerAPISocket, 10000, 10000);
        // A slow answer is logged and not parsed, even if it is complete; m_strDockerRootDir then
        // keeps its earlier value.
        if (a.Slow()) {
            HLX_LOG(hlx::HLX_LOG_WARN,
                    "unix socket [aufs upperdir] time too long bret: %d retcode: %d curlcode: %d",
                    a.ok ? 1 : 0, static_cast<int>(a.retcode), a.curlcode);
        } else if (a.Success()) {
            rapidjson::Document doc;
            if (!dcp::ParseJson(a.body, doc) || doc.IsNull() || !doc.IsObject()) {
                HLX_LOG(hlx::HLX_LOG_ERROR, "GetAufsUpperDir failed to parse doc %s ", a.body.c_str());
            } else {
                if (dcp::GetString(doc, "DockerRootDir", m_strDockerRootDir)) {
                    HLX_LOG(hlx::HLX_LOG_INFO, "GetAufsUpperDir, docker root path: %s",
                            m_strDockerRootDir.c_str());
                }
            }
        }
    }
    // Between requests the root kept in m_strDockerRootDir serves, so the mount id is read from
    // disk on each call while the engine is asked rarely.
    if (!m_strDockerRootDir.empty()) {
        std::string mountIdFile = m_strDockerRootDir + "/image/aufs/layerdb/mounts/" + info.m_strId + "/mount-id";
        std::string line;
        if (hlx::CFileUtil::IsFile(mountIdFile) && hlx::CFileUtil::ReadLine(mountIdFile, line, true)) {
            line = CStringUtil::stringTrimmed(line);
            // The mount id names one directory below the layer store.
            if (!line.empty() && dcp::IsSafePathId(line)) {
                info.m_strUpperDir = m_strDockerRootDir + "/aufs/diff/" + line;
            }
        }
    }
    return !info.m_strUpperDir.empty();
}
