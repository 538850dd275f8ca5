/*
 * Runs a private containerd out of a temporary directory and drives it over the CRI gRPC services
 * to create pods and containers. Start prepares the cleanup script and watchdog first, then builds
 * two images locally, launches the daemon, waits until it is ready and imports the images; the pod
 * and container calls need the Rpc object it leaves behind. Stop goes the other way: pods, daemon,
 * cleanup script, watchdog. A non-empty m_dir marks that there is something to take down,
 * whichever step Start reached.
 */
#include "support/Containerd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <json/json.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime_v1.grpc.pb.h"

extern char** environ;

namespace fixture {

namespace rt = ::runtime::v1;

namespace {

constexpr int kRpcTimeoutSec = 30;

bool WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    // write may take only part of the text, so off tracks what has been accepted and the loop
    // resumes there.
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return ::close(fd) == 0;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The runtime answers once runc has started a task's init, which may not have
// exec'd the task's program yet; a test reading the process's /proc entry
// wants the program. Waits (up to 10 s) while pid is still runc's init.
void WaitPastRuncInit(uint32_t pid)
{
    const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    // Pid 0 means the pid is not known and skips the wait. A process that has gone reads as an
    // empty string, which also ends the loop. The kernel puts a newline after the name in comm, so
    // the comparison needs it.
    for (int i = 0; pid != 0 && i < 5000 && ReadFile(comm) == "runc:[2:INIT]\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Runs argv (searched on PATH) to completion; output receives stdout and
// stderr. Returns the exit status, -1 when it could not run.
int Run(const std::vector<std::string>& argv, std::string* output = nullptr)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The duplicates on 1 and 2 lose the close-on-exec flag while the pipe's own descriptors keep
    // it, so the tool holds the pipe only through its output.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    // The parent's write end is closed before reading starts; otherwise the loop below would wait
    // for an end of file that cannot come.
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // The output is drained before waitpid, since a tool that fills the pipe would block and never
    // exit. After a failed spawn nobody holds the write end and the loop ends at once.
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (output != nullptr) {
        *output = out;
    }
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal gives -1, the same as a tool that could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SocketAccepts(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // snprintf bounds the copy to the fixed sun_path field and terminates it, so the socket path
    // has to be short enough to fit.
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

bool ProcessAlive(pid_t pid)
{
    // A zombie child of ours still answers kill(0); reap it first.
    int status = 0;
    // This takes the exit status away from later waits on the same pid. The pid must be positive,
    // because zero and negative values address process groups in both calls.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        return false;
    }
    return ::kill(pid, 0) == 0;
}

// The sandbox: loops on pause(), leaves on SIGTERM or SIGINT, reaps children.
const char* kPauseSource = R"(#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
static void quit(int s) { (void)s; _exit(0); }
static void reap(int s) { (void)s; while (waitpid(-1, 0, WNOHANG) > 0) {} }
int main(void)
{
    struct sigaction a = {0};
    a.sa_handler = quit;
    sigaction(SIGTERM, &a, 0);
    sigaction(SIGINT, &a, 0);
    a.sa_handler = reap;
    sigaction(SIGCHLD, &a, 0);
    for (;;) pause();
}
)";

}  // namespace

// The sandbox configs are kept by pod id because CreateContainer wants the pod's config again
// along with the container's.
struct Containerd::Rpc {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<rt::RuntimeService::Stub> runtime;
    std::unique_ptr<rt::ImageService::Stub> image;
    std::map<std::string, rt::PodSandboxConfig> sandboxConfigs;

    explicit Rpc(const std::string& socket)
    {
        grpc::ChannelArguments args;
        args.SetMaxReceiveMessageSize(16 << 20);
        channel = grpc::CreateCustomChannel("unix://" + socket, grpc::InsecureChannelCredentials(),
                                            args);
        runtime = rt::RuntimeService::NewStub(channel);
        image = rt::ImageService::NewStub(channel);
    }

    static void Deadline(grpc::ClientContext& ctx)
    {
        // A deadline is an absolute time and a ClientContext serves a single call, so each RPC
        // makes its own context and sets this just before it is sent.
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(kRpcTimeoutSec));
    }
};

Containerd::Containerd() = default;

Containerd::~Containerd() { Stop(); }

// An empty result means that the checks passed; otherwise the text names the first thing found
// lacking.
std::string Containerd::Unavailable()
{
    if (::geteuid() != 0) {
        return "containerd needs root";
    }
    for (const char* tool : {"containerd", "ctr", "containerd-shim-runc-v2", "runc", "gcc", "tar",
                             "sha256sum"}) {
        // command is a shell builtin, hence sh. The tool names are fixed words, so they need no
        // quoting.
        if (Run({"sh", "-c", std::string("command -v ") + tool}) != 0) {
            return std::string(tool) + " is not installed";
        }
    }
    if (::access("/bin/busybox", X_OK) != 0) {
        return "busybox-static is not installed";
    }
    return std::string();
}

// Lays out two root file systems and packs each into an archive of manifest.json, config.json and
// layer.tar, which ImportImage loads. m_dir and both image names must be set before.
bool Containerd::BuildImages(std::string& error)
{
    const std::string img = m_dir + "/images";
    const std::string pauseRoot = img + "/pause/rootfs";
    const std::string toolsRoot = img + "/tools/rootfs";
    if (Run({"mkdir", "-p", pauseRoot, toolsRoot + "/bin", toolsRoot + "/etc", toolsRoot + "/proc",
             toolsRoot + "/sys", toolsRoot + "/dev", toolsRoot + "/tmp"}) != 0) {
        error = "cannot create image directories";
        return false;
    }
    std::string out;
    // The program is linked statically because it is the only file in its root file system.
    if (!WriteFile(img + "/pause.c", kPauseSource) ||
        Run({"gcc", "-static", "-O2", "-o", pauseRoot + "/pause", img + "/pause.c"}, &out) != 0) {
        error = "cannot build the pause program: " + out;
        return false;
    }
    // Busybox comes without libraries, so the copied binary has to be a static one.
    if (Run({"cp", "/bin/busybox", toolsRoot + "/bin/busybox"}) != 0 ||
        !WriteFile(toolsRoot + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n")) {
        error = "cannot fill the tools image";
        return false;
    }
    // The link target is relative and therefore resolves inside the container's root. Busybox
    // picks the applet from the name it was called by.
    for (const char* applet : {"sh", "sleep", "cat", "ls", "ps", "true"}) {
        if (::symlink("busybox", (toolsRoot + "/bin/" + applet).c_str()) != 0) {
            error = "cannot link busybox applets";
            return false;
        }
    }

    struct Image {
        const char* dir;
        std::string ref;
        const char* entrypoint;
    };
    for (const Image& im : {Image{"pause", m_pauseImage, "/pause"},
                            Image{"tools", m_toolsImage, "/bin/sh"}}) {
        const std::string d = img + "/" + im.dir;
        // Run replaces out on each call, so after the second one it starts with the 64 digest
        // digits followed by the file name. The size test keeps a shorter output from being used
        // as a digest.
        if (Run({"tar", "--numeric-owner", "--owner=0", "--group=0", "-C", d + "/rootfs", "-cf",
                 d + "/layer.tar", "."}, &out) != 0 ||
            Run({"sha256sum", d + "/layer.tar"}, &out) != 0 || out.size() < 64) {
            error = "cannot pack the layer: " + out;
            return false;
        }
        // A diff id is the digest of the uncompressed layer, so layer.tar must stay as it was when
        // it was hashed.
        const std::string diffId = "sha256:" + out.substr(0, 64);
        const std::string config =
            std::string(R"({"architecture":"amd64","os":"linux","config":{"Env":)") +
            R"(["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"],)" +
            R"("Entrypoint":[")" + im.entrypoint + R"("]},"rootfs":{"type":"layers","diff_ids":[")" +
            diffId + R"("]}})";
        // The tag stored here is the name that ImportImage asks for and that the pods and
        // containers refer to.
        const std::string manifest = R"([{"Config":"config.json","RepoTags":[")" + im.ref +
                                     R"("],"Layers":["layer.tar"]}])";
        // Naming the three members keeps rootfs out of the archive and puts them at its top level.
        // For the first image the result is images/pause.tar.
        if (!WriteFile(d + "/config.json", config) || !WriteFile(d + "/manifest.json", manifest) ||
            Run({"tar", "-C", d, "-cf", d + ".tar", "manifest.json", "config.json", "layer.tar"},
                &out) != 0) {
            error = "cannot pack the image: " + out;
            return false;
        }
    }
    return true;
}

bool Containerd::ImportImage(const std::string& tar, const std::string& ref, std::string& error)
{
    std::string out;
    // The address points ctr at this daemon and not at one the host may run. The snapshotter is
    // the one named in the daemon's config, so the layers are unpacked where the CRI plugin looks
    // for them.
    if (Run({"ctr", "-a", Socket(), "-n", Namespace(), "images", "import", "--snapshotter",
             "overlayfs", tar}, &out) != 0) {
        error = "ctr import failed: " + out;
        return false;
    }
    // The CRI plugin learns about the image from containerd's events.
    for (int i = 0; i < 500; ++i) {
        grpc::ClientContext ctx;
        Rpc::Deadline(ctx);
        rt::ImageStatusRequest req;
        req.mutable_image()->set_image(ref);
        rt::ImageStatusResponse resp;
        if (m_pRpc->image->ImageStatus(&ctx, req, &resp).ok() && resp.has_image()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error = "the CRI plugin never saw image " + ref;
    return false;
}

// Writes a shell script with the directory and this process's pid baked in, so that it can run
// after the test has died. Its order matters: processes go first, then shim sockets, mounts,
// cgroups and finally the directory.
void Containerd::WriteCleanupScript()
{
    // RunPod builds its cgroup parents from the same prefix, and the two must change together. In
    // pid 42 it is kubepods/cri42-pod, and the wildcards after it cover the serial number.
    const std::string cg = "kubepods/cri" + std::to_string(::getpid()) + "-pod";
    std::string s;
    s += "#!/bin/sh\n";
    s += "# Removes what this test's containerd left behind; safe to run again.\n";
    s += "D='" + m_dir + "'\n";
    // The script ends in a recursive delete, so it refuses a directory outside this pattern. The
    // mkdtemp template in Start has to keep matching it.
    s += "case \"$D\" in /tmp/procmng-cri-*) ;; *) exit 1 ;; esac\n";
    s += "pids=''\n";
    // One pattern covers the pod's own cgroup and the other the container cgroups a level below
    // it, in each hierarchy under /sys/fs/cgroup.
    s += "for f in /sys/fs/cgroup/*/" + cg + "*/cgroup.procs /sys/fs/cgroup/*/" + cg +
         "*/*/cgroup.procs; do\n";
    s += "  [ -f \"$f\" ] && pids=\"$pids $(cat \"$f\" 2>/dev/null)\"\n";
    s += "done\n";
    s += "for p in $pids; do kill -9 \"$p\" 2>/dev/null; done\n";
    // The daemon and its shims (re-parented to init once the daemon is gone):
    // only processes with an argument naming our config or socket are ours.
    s += "for f in $(grep -lzxF -e \"$D/config.toml\" -e \"$D/containerd.sock\" "
         "/proc/[0-9]*/cmdline 2>/dev/null); do\n";
    // "/proc/42/cmdline" is cut down to 42. grep can list itself, as its own arguments match, but
    // it has exited by now, so the kill fails and the pid is not added.
    s += "  p=${f#/proc/}; p=${p%/cmdline}; kill -9 \"$p\" 2>/dev/null && pids=\"$pids $p\"\n";
    s += "done\n";
    // Waits up to about 5 seconds for the killed processes to vanish, since a cgroup with a
    // process in it cannot be removed.
    s += "i=0; while [ $i -lt 50 ]; do\n";
    s += "  left=''; for p in $pids; do [ -d /proc/$p ] && left=1; done\n";
    s += "  [ -z \"$left\" ] && break; i=$((i+1)); sleep 0.1\n";
    s += "done\n";
    // A shim killed outright leaves its socket in the shared /run/containerd/s.
    s += "for f in \"$D\"/state/io.containerd.runtime.v2.task/*/*/address; do\n";
    s += "  [ -f \"$f\" ] || continue; a=$(cat \"$f\"); a=${a#unix://}\n";
    s += "  case \"$a\" in /run/containerd/s/*) rm -f \"$a\" ;; esac\n";
    s += "done\n";
    // Field 5 of mountinfo is the mount point. Reverse sorting puts a nested mount such as $D/a/b
    // ahead of $D/a, so the inner one is detached first.
    s += "awk '{print $5}' /proc/self/mountinfo | grep -F \"$D/\" | sort -r | "
         "while read -r m; do umount -l \"$m\" 2>/dev/null; done\n";
    s += "for d in /sys/fs/cgroup/*/" + cg + "*; do\n";
    s += "  [ -d \"$d\" ] && find \"$d\" -depth -type d -exec rmdir {} + 2>/dev/null\n";
    s += "done\n";
    // rmdir fails on a cgroup that still has children, so the shared parent stays while anyone
    // else has pods in it.
    s += "rmdir /sys/fs/cgroup/*/kubepods 2>/dev/null\n";
    // Staying on one file system keeps the delete from reaching into a mount that could not be
    // detached.
    s += "rm -rf --one-file-system \"$D\"\n";
    s += "rm -f \"$0\"\n";
    s += "exit 0\n";
    // Outside the dir it removes, so the last step can take the dir away.
    WriteFile(m_dir + ".cleanup.sh", s, 0700);
}

// Leaves a shell blocked on a pipe whose write end this process holds. The kernel closes that end
// however the process dies, SIGKILL included, and the shell then runs the cleanup script.
void Containerd::StartWatchdog()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only the read end is handed over. If the shell inherited the write end too, it would hold
    // its own pipe open and miss the end of file.
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // In a session of its own the watchdog does not receive the terminal's Ctrl-C together with
    // the test.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // EOF (the test died) runs the cleanup; "done" (Stop() ran it) does not.
    std::string script = "read x; [ \"$x\" = done ] || exec /bin/sh '" + m_dir + ".cleanup.sh'; "
                         "rm -f '" + m_dir + ".cleanup.sh'";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    // The descriptor is stored only when the shell runs; Stop uses it to send the "done" line.
    if (posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char**>(argv), environ) == 0) {
        m_watchdogFd = fds[1];
    } else {
        ::close(fds[1]);
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    // The watchdog is not our child in any way that matters: let init reap it.
    (void)pid;
}

// Run waits for the script to finish, so the removal is over before Stop goes on. Its exit status
// is not used.
void Containerd::RunCleanupScript() { Run({"/bin/sh", m_dir + ".cleanup.sh"}); }

// Each round asks three things in order of cost: whether the daemon lives, whether its socket
// accepts, and whether the runtime reports itself ready. An early exit is thus reported at once
// with the daemon's log instead of after the roughly 10 seconds of sleeps.
bool Containerd::WaitReady(std::string& error)
{
    for (int i = 0; i < 1000; ++i) {
        if (!ProcessAlive(m_daemonPid)) {
            error = "containerd exited: " + ReadFile(m_dir + "/containerd.log");
            return false;
        }
        if (SocketAccepts(Socket())) {
            grpc::ClientContext ctx;
            Rpc::Deadline(ctx);
            rt::StatusRequest req;
            rt::StatusResponse resp;
            if (m_pRpc->runtime->Status(&ctx, req, &resp).ok()) {
                for (const auto& c : resp.status().conditions()) {
                    // Only the runtime condition counts. The pods use the host's network and the
                    // CNI directories stay without a configuration, so network readiness is not
                    // waited for.
                    if (c.type() == "RuntimeReady" && c.status()) {
                        return true;
                    }
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error = "containerd did not become ready: " + ReadFile(m_dir + "/containerd.log");
    return false;
}

bool Containerd::Start(std::string& error)
{
    if (Running()) {
        return true;
    }
    std::string why = Unavailable();
    if (!why.empty()) {
        error = why;
        return false;
    }
    const std::string pid = std::to_string(::getpid());
    std::string tmpl = "/tmp/procmng-cri-" + pid + "-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer.
    if (::mkdtemp(&tmpl[0]) == nullptr) {
        error = "mkdtemp failed";
        return false;
    }
    // From here on Stop has work to do. The early returns below leave that to the destructor or to
    // an explicit Stop.
    m_dir = tmpl;
    m_pauseImage = "procmng.test/cri-pause-" + pid + ":3.6";
    m_toolsImage = "procmng.test/cri-tools-" + pid + ":1";
    // The script has to exist before the watchdog starts, because the watchdog may run it at any
    // moment.
    WriteCleanupScript();
    StartWatchdog();
    Run({"mkdir", "-p", m_dir + "/cni/bin", m_dir + "/cni/conf", m_dir + "/logs"});
    if (!BuildImages(error)) {
        return false;
    }

    const std::string& d = m_dir;
    // Root, state, sockets and runc's directory lie under the temporary directory, apart from any
    // other daemon's. Port 0 lets the kernel choose a free streaming port. With SystemdCgroup off,
    // the cgroup parent given by RunPod is taken as a plain path, which the cleanup script's
    // patterns rely on.
    const std::string config =
        "version = 2\n"
        "root = \"" + d + "/root\"\n"
        "state = \"" + d + "/state\"\n"
        "disabled_plugins = [\"io.containerd.snapshotter.v1.btrfs\", "
        "\"io.containerd.snapshotter.v1.zfs\", \"io.containerd.snapshotter.v1.devmapper\", "
        "\"io.containerd.snapshotter.v1.aufs\"]\n"
        "[grpc]\n  address = \"" + d + "/containerd.sock\"\n"
        "[ttrpc]\n  address = \"" + d + "/containerd.sock.ttrpc\"\n"
        "[plugins.\"io.containerd.runtime.v1.linux\"]\n"
        "  runtime_root = \"" + d + "/runc-v1\"\n"
        "[plugins.\"io.containerd.internal.v1.opt\"]\n  path = \"" + d + "/opt\"\n"
        "[plugins.\"io.containerd.grpc.v1.cri\"]\n"
        "  sandbox_image = \"" + m_pauseImage + "\"\n"
        // CRI asks for oom_score_adj -998 otherwise, which needs CAP_SYS_RESOURCE.
        "  restrict_oom_score_adj = true\n"
        "  stream_server_address = \"127.0.0.1\"\n"
        "  stream_server_port = \"0\"\n"
        "  [plugins.\"io.containerd.grpc.v1.cri\".containerd]\n"
        "    snapshotter = \"overlayfs\"\n"
        "    default_runtime_name = \"runc\"\n"
        "    [plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
        "      runtime_type = \"io.containerd.runc.v2\"\n"
        "      [plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc.options]\n"
        "        SystemdCgroup = false\n"
        "        Root = \"" + d + "/runc\"\n"
        "  [plugins.\"io.containerd.grpc.v1.cri\".cni]\n"
        "    bin_dir = \"" + d + "/cni/bin\"\n"
        "    conf_dir = \"" + d + "/cni/conf\"\n";
    if (!WriteFile(d + "/config.toml", config)) {
        error = "cannot write the config";
        return false;
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (d + "/containerd.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so stderr is duplicated after stdout has been
    // opened on the log. WaitReady quotes that log in its errors.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const std::string cfg = d + "/config.toml";
    const char* argv[] = {"containerd", "--config", cfg.c_str(), nullptr};
    pid_t daemon = 0;
    int rc = posix_spawnp(&daemon, "containerd", &fa, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawnp returns the error number instead of setting errno.
        error = std::string("cannot start containerd: ") + std::strerror(rc);
        return false;
    }
    m_daemonPid = daemon;
    WriteFile(d + "/containerd.pid", std::to_string(daemon) + "\n");
    m_pRpc = std::make_unique<Rpc>(Socket());
    // Both images must be in before the first pod: the sandbox runs the one and containers the
    // other. On failure Stop deletes the directory with the log, but error already holds the text.
    if (!WaitReady(error) || !ImportImage(m_dir + "/images/pause.tar", m_pauseImage, error) ||
        !ImportImage(m_dir + "/images/tools.tar", m_toolsImage, error)) {
        Stop();
        return false;
    }
    return true;
}

// Creates a sandbox on the host's network and fills pod with what RunContainer needs later. The
// pod is recorded only after the daemon has accepted it, so a failed call leaves nothing for Stop
// to remove.
bool Containerd::RunPod(const CriPodSpec& spec, CriPod& pod, std::string& error)
{
    if (!m_pRpc) {
        error = "not started";
        return false;
    }
    // The serial number makes the uid and the cgroup differ even when two specs have the same
    // name.
    const int n = ++m_podSerial;
    char uid[64];
    // Pid 4660 and serial 1 give 00001234-0000-4000-8000-000000000001.
    std::snprintf(uid, sizeof uid, "%08x-0000-4000-8000-%012x", static_cast<unsigned>(::getpid()),
                  static_cast<unsigned>(n));
    pod = CriPod();
    pod.name = spec.name;
    pod.ns = spec.ns;
    pod.uid = uid;
    pod.cgroupParent = "/kubepods/cri" + std::to_string(::getpid()) + "-pod" + std::to_string(n);

    rt::PodSandboxConfig cfg;
    cfg.mutable_metadata()->set_name(spec.name);
    cfg.mutable_metadata()->set_namespace_(spec.ns);
    cfg.mutable_metadata()->set_uid(pod.uid);
    // No hostname: a pod on the host network shares the host's UTS namespace.
    cfg.set_log_directory(m_dir + "/logs/" + pod.uid);
    auto& labels = *cfg.mutable_labels();
    for (const auto& kv : spec.labels) {
        labels[kv.first] = kv.second;
    }
    // Written after the spec's own labels, so these values win when a key occurs in both.
    if (spec.kubeletLabels) {
        labels["io.kubernetes.pod.name"] = spec.name;
        labels["io.kubernetes.pod.namespace"] = spec.ns;
        labels["io.kubernetes.pod.uid"] = pod.uid;
    }
    for (const auto& kv : spec.annotations) {
        (*cfg.mutable_annotations())[kv.first] = kv.second;
    }
    cfg.mutable_linux()->set_cgroup_parent(pod.cgroupParent);
    cfg.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(
        rt::NODE);
    for (const auto& kv : labels) {
        pod.labels[kv.first] = kv.second;
    }

    grpc::ClientContext ctx;
    Rpc::Deadline(ctx);
    rt::RunPodSandboxRequest req;
    *req.mutable_config() = cfg;
    rt::RunPodSandboxResponse resp;
    grpc::Status st = m_pRpc->runtime->RunPodSandbox(&ctx, req, &resp);
    if (!st.ok()) {
        error = "RunPodSandbox: " + st.error_message();
        return false;
    }
    pod.id = resp.pod_sandbox_id();
    m_pods.push_back(pod.id);
    // RunContainer rejects a pod whose id is not in this map.
    m_pRpc->sandboxConfigs[pod.id] = cfg;
    WaitPastRuncInit(PidOf(pod.id));
    return true;
}

// Creates a container from the tools image in a pod made by this object, and starts it unless
// start is false. The labels follow the same rule as in RunPod: the kubelet's keys override the
// spec's.
bool Containerd::RunContainer(const CriPod& pod, const CriContainerSpec& spec, std::string& id,
                              std::string& error, bool start)
{
    // The lookup comes first because operator[] below would silently insert an empty config for an
    // unknown id.
    if (!m_pRpc || m_pRpc->sandboxConfigs.count(pod.id) == 0) {
        error = "unknown pod";
        return false;
    }
    const rt::PodSandboxConfig& sandboxConfig = m_pRpc->sandboxConfigs[pod.id];
    rt::ContainerConfig cfg;
    cfg.mutable_metadata()->set_name(spec.name);
    cfg.mutable_image()->set_image(m_toolsImage);
    // In CRI the command takes the place of the image's entrypoint, so an empty one leaves /bin/sh
    // from the image.
    for (const auto& a : spec.command) {
        cfg.add_command(a);
    }
    for (const auto& e : spec.envs) {
        auto* kv = cfg.add_envs();
        kv->set_key(e.first);
        kv->set_value(e.second);
    }
    for (const auto& m : spec.mounts) {
        auto* mnt = cfg.add_mounts();
        mnt->set_host_path(m.first);
        mnt->set_container_path(m.second);
    }
    if (!spec.workingDir.empty()) {
        cfg.set_working_dir(spec.workingDir);
    }
    auto& labels = *cfg.mutable_labels();
    for (const auto& kv : spec.labels) {
        labels[kv.first] = kv.second;
    }
    if (spec.kubeletLabels) {
        labels["io.kubernetes.container.name"] = spec.name;
        labels["io.kubernetes.pod.name"] = pod.name;
        labels["io.kubernetes.pod.namespace"] = pod.ns;
        labels["io.kubernetes.pod.uid"] = pod.uid;
    }
    for (const auto& kv : spec.annotations) {
        (*cfg.mutable_annotations())[kv.first] = kv.second;
    }
    // A relative log path is resolved against the log directory set in the sandbox's config.
    cfg.set_log_path(spec.name + ".log");
    auto* sec = cfg.mutable_linux()->mutable_security_context();
    sec->set_privileged(spec.privileged);
    // The container has to ask for the same network namespace as its sandbox, which is on the
    // host's.
    sec->mutable_namespace_options()->set_network(rt::NODE);
    for (const auto& c : spec.addCapabilities) {
        sec->mutable_capabilities()->add_add_capabilities(c);
    }

    grpc::ClientContext ctx;
    Rpc::Deadline(ctx);
    rt::CreateContainerRequest req;
    req.set_pod_sandbox_id(pod.id);
    *req.mutable_config() = cfg;
    *req.mutable_sandbox_config() = sandboxConfig;
    rt::CreateContainerResponse resp;
    grpc::Status st = m_pRpc->runtime->CreateContainer(&ctx, req, &resp);
    if (!st.ok()) {
        error = "CreateContainer: " + st.error_message();
        return false;
    }
    // Set before the start, so the caller has the id even when starting fails.
    id = resp.container_id();
    return !start || StartContainer(id, error);
}

bool Containerd::StartContainer(const std::string& id, std::string& error)
{
    if (!m_pRpc) {
        return false;
    }
    grpc::ClientContext sctx;
    Rpc::Deadline(sctx);
    rt::StartContainerRequest sreq;
    sreq.set_container_id(id);
    rt::StartContainerResponse sresp;
    grpc::Status st = m_pRpc->runtime->StartContainer(&sctx, sreq, &sresp);
    if (!st.ok()) {
        error = "StartContainer: " + st.error_message();
        return false;
    }
    // By now the runtime knows the task's pid. When PidOf gives 0 the wait is skipped and the
    // start still counts as done.
    WaitPastRuncInit(PidOf(id));
    return true;
}

bool Containerd::StopContainer(const std::string& id)
{
    if (!m_pRpc) {
        return false;
    }
    grpc::ClientContext ctx;
    Rpc::Deadline(ctx);
    // No timeout is set, so the request carries zero, which in CRI means killing the container
    // without a grace period.
    rt::StopContainerRequest req;
    req.set_container_id(id);
    rt::StopContainerResponse resp;
    return m_pRpc->runtime->StopContainer(&ctx, req, &resp).ok();
}

bool Containerd::RemovePod(const std::string& podId)
{
    if (!m_pRpc) {
        return false;
    }
    grpc::ClientContext sctx;
    Rpc::Deadline(sctx);
    rt::StopPodSandboxRequest sreq;
    sreq.set_pod_sandbox_id(podId);
    rt::StopPodSandboxResponse sresp;
    bool ok = m_pRpc->runtime->StopPodSandbox(&sctx, sreq, &sresp).ok();
    grpc::ClientContext rctx;
    Rpc::Deadline(rctx);
    rt::RemovePodSandboxRequest rreq;
    rreq.set_pod_sandbox_id(podId);
    rt::RemovePodSandboxResponse rresp;
    // The call stands before "&& ok" so that removal is tried even after a failed stop.
    ok = m_pRpc->runtime->RemovePodSandbox(&rctx, rreq, &rresp).ok() && ok;
    // A pod that could not be removed stays on the list, and Stop tries it again.
    if (ok) {
        m_pRpc->sandboxConfigs.erase(podId);
        for (auto it = m_pods.begin(); it != m_pods.end(); ++it) {
            if (*it == podId) {
                m_pods.erase(it);
                // erase invalidates the iterator, so the loop must not go on.
                break;
            }
        }
    }
    return ok;
}

// Takes a container id or a sandbox id, trying the container first. The pid comes from the JSON
// text that a verbose status carries under the key "info"; 0 means that it could not be found.
uint32_t Containerd::PidOf(const std::string& id)
{
    if (!m_pRpc) {
        return 0;
    }
    std::string info;
    {
        grpc::ClientContext ctx;
        Rpc::Deadline(ctx);
        rt::ContainerStatusRequest req;
        req.set_container_id(id);
        // Without verbose the daemon leaves the info map empty.
        req.set_verbose(true);
        rt::ContainerStatusResponse resp;
        if (m_pRpc->runtime->ContainerStatus(&ctx, req, &resp).ok()) {
            info = resp.info().count("info") ? resp.info().at("info") : std::string();
        }
    }
    if (info.empty()) {
        grpc::ClientContext ctx;
        Rpc::Deadline(ctx);
        rt::PodSandboxStatusRequest req;
        req.set_pod_sandbox_id(id);
        req.set_verbose(true);
        rt::PodSandboxStatusResponse resp;
        if (m_pRpc->runtime->PodSandboxStatus(&ctx, req, &resp).ok()) {
            info = resp.info().count("info") ? resp.info().at("info") : std::string();
        }
    }
    Json::Value root;
    Json::Reader reader;
    // Order matters: indexing a JSON value that is not an object is an error in the library, so
    // the type is checked first. A missing pid yields null, which is not integral.
    if (info.empty() || !reader.parse(info, root) || !root.isObject() || !root["pid"].isIntegral()) {
        return 0;
    }
    return root["pid"].asUInt();
}

void Containerd::Stop()
{
    if (m_dir.empty()) {
        return;
    }
    if (m_pRpc && m_daemonPid > 0 && ProcessAlive(m_daemonPid)) {
        // RemovePod erases from m_pods, so the loop walks a copy.
        std::vector<std::string> pods = m_pods;
        for (const auto& id : pods) {
            RemovePod(id);
        }
    }
    m_pRpc.reset();
    if (m_daemonPid > 0) {
        if (ProcessAlive(m_daemonPid)) {
            ::kill(m_daemonPid, SIGTERM);
            // The daemon gets about 5 seconds to leave after SIGTERM. Each check also reaps it
            // once it has exited.
            for (int i = 0; i < 500 && ProcessAlive(m_daemonPid); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (ProcessAlive(m_daemonPid)) {
                ::kill(m_daemonPid, SIGKILL);
            }
        }
        // When ProcessAlive has already reaped the daemon this returns an error immediately, which
        // is ignored.
        int status = 0;
        ::waitpid(m_daemonPid, &status, 0);
        m_daemonPid = 0;
    }
    // Runs before the watchdog is released, so if the test dies in the middle of it the watchdog
    // still starts the script again.
    RunCleanupScript();
    if (m_watchdogFd >= 0) {
        // The newline completes the shell's read; without it, closing the pipe would end the read
        // instead.
        ssize_t n = ::write(m_watchdogFd, "done\n", 5);
        (void)n;
        ::close(m_watchdogFd);
        m_watchdogFd = -1;
    }
    m_pods.clear();
    // Makes a second Stop, such as the destructor's, return at once.
    m_dir.clear();
}

}  // namespace fixture
