#!/usr/bin/env bash
# container_scenarios.sh TOOL LOAD [CRI_PODS]: how often the library attributes
# and announces containers in the situations an agent meets every day, against
# a private dockerd, podman service and containerd with its CRI plugin
# (CRI_PODS is bench_cri_pods, by default beside LOAD; without it the CRI
# scenario is left out). `procmng watch --json` feeds the
# library from the kernel's process events the way an agent does and prints
# every exec with its container and every message the library publishes; the
# scenarios below run real containers and the rates are read from that output.
# LOAD is bench_exec_load (the busy-host scenario). Root only; nothing here
# asserts timing, the rates are for reading. Takes about five minutes.
#
# Rates per scenario: attributed (an exec of the container carried its id),
# announced (exactly one metadata message, before its stop message), stopped
# (a stop message arrived). The late-engine row gives, instead of stops, the
# seconds from the engine's socket appearing to the last announcement.
set -uo pipefail
tool="$(readlink -f "$1")"; load="$(readlink -f "$2")"
cripods="$(readlink -f "${3:-$(dirname "$load")/bench_cri_pods}")"
command -v dockerd >/dev/null && command -v podman >/dev/null || { echo "needs docker.io and podman" >&2; exit 1; }
dir="$(mktemp -d /tmp/procmng-bench-scen-$$.XXXXXX)"
cg="procmng-bench-scen-$$"
pids=()
cleanup() {
  set +e
  [ -S "$dir/docker.sock" ] && { ids=$(docker -H "unix://$dir/docker.sock" ps -aq); [ -n "$ids" ] && docker -H "unix://$dir/docker.sock" rm -f $ids >/dev/null 2>&1; }
  [ -f "$dir/p/containers.conf" ] && pm pod rm -af -t 0 >/dev/null 2>&1 && pm rm -af -t 0 >/dev/null 2>&1
  [ -n "${CRI_PID:-}" ] && { exec {CRI[1]}>&- 2>/dev/null; wait "$CRI_PID" 2>/dev/null; }
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for d in /sys/fs/cgroup/*/"$cg" /sys/fs/cgroup/*/"$cg-pod"; do
    [ -d "$d" ] && find "$d" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  grep -o "$dir[^ ]*" /proc/mounts | sort -r | xargs -r -n1 umount -l 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
D() { docker -H "unix://$dir/docker.sock" "$@"; }
pm() { CONTAINERS_CONF="$dir/p/containers.conf" CONTAINERS_STORAGE_CONF="$dir/p/storage.conf" \
       CONTAINERS_REGISTRIES_CONF="$dir/p/registries.conf" TMPDIR="$dir/p/tmp" podman "$@"; }

# A busybox image, as no image can be pulled.
mkdir -p "$dir/root"/{bin,etc,proc,sys,dev,tmp,root}
cp /bin/busybox "$dir/root/bin/"
for a in $(/bin/busybox --list); do [ "$a" = busybox ] || ln -sf busybox "$dir/root/bin/$a"; done
echo "root:x:0:0:root:/root:/bin/sh" >"$dir/root/etc/passwd"
tar -C "$dir/root" -cf "$dir/bb.tar" .

start_watch() {  # name socket-options...
  local name="$1"; shift
  "$tool" watch --json --log-level 2 "$@" >"$dir/$name.out" 2>"$dir/$name.err" &
  w=$!; pids+=($w)
  local ready="procmng-scen-ready-$$-$name"
  for _ in $(seq 200); do /bin/echo "$ready" >/dev/null; grep -q "$ready" "$dir/$name.out" && break; sleep 0.05; done
}
ids() { cat "$dir/ids.$1" 2>/dev/null; }
add_id() { [ -s "$2" ] && { cat "$2"; echo; } >>"$dir/ids.$1"; rm -f "$2"; }

# ---- docker
echo "starting dockerd ..." >&2
dockerd --data-root="$dir/data" --exec-root="$dir/exec" --host="unix://$dir/docker.sock" \
  --pidfile="$dir/docker.pid" --iptables=false --ip-forward=false --ip-masq=false --bridge=none \
  --storage-driver=overlay2 --exec-opt=native.cgroupdriver=cgroupfs --cgroup-parent="/$cg" \
  --containerd-namespace="$cg" --containerd-plugins-namespace="$cg-p" --log-level=error \
  >"$dir/dockerd.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do D version >/dev/null 2>&1 && break; sleep 0.1; done
D import -c 'CMD ["/bin/sh"]' "$dir/bb.tar" bb:1 >/dev/null
start_watch docker --docker-socket "$dir/docker.sock" --podman-socket "$dir/none.sock" \
    --containerd-socket "$dir/none.sock"
echo "short containers ..." >&2
for i in $(seq 50); do D run --rm --cidfile "$dir/cid" bb:1 sh -c 'echo hi; sleep 0.2' >/dev/null; add_id echo "$dir/cid"; done
for i in $(seq 50); do D run --rm --cidfile "$dir/cid" bb:1 true >/dev/null; add_id true "$dir/cid"; done
par=()
for i in $(seq 8); do D run --rm --cidfile "$dir/cid.$i" bb:1 sh -c 'sleep 0.3' >/dev/null & par+=($!); done
wait "${par[@]}"
for i in $(seq 8); do add_id par8 "$dir/cid.$i"; done
echo "docker exec ..." >&2
c=$(D run -d bb:1 sleep 600); echo "$c" >"$dir/ids.exec"
for i in $(seq 50); do D exec "$c" true; done
echo "a renamed child ..." >&2
for i in 1 2; do
  r=$(D run -d bb:1 sh -c 'sh -c "echo -n vexd-probe > /proc/self/comm; while :; do sleep 1; done" & wait')
  echo "$r" >>"$dir/ids.vexd"
done
sleep 2
vexd_ok=0; vexd_n=0; nspid_ok=0; nspid_n=0
for r in $(ids vexd); do
  for p in $(cat /sys/fs/cgroup/devices/"$cg"/"$r"/cgroup.procs); do
    [ "$(cat /proc/$p/comm)" = vexd-probe ] || continue
    vexd_n=$((vexd_n + 1))
    "$tool" show --json --docker-socket "$dir/docker.sock" "$p" 2>/dev/null | grep -q "\"id\":\"$r\"" && vexd_ok=$((vexd_ok + 1))
  done
  for p in $(cat /sys/fs/cgroup/devices/"$cg"/"$r"/cgroup.procs); do
    start=$(cut -d' ' -f22 /proc/$p/stat 2>/dev/null) || continue
    want=$(awk '/^NStgid/ {print $NF}' /proc/$p/status 2>/dev/null) || continue
    hit=0
    "$tool" show --json --docker-socket "$dir/docker.sock" "$p" 2>/dev/null | grep -q "\"pid_in_container\":$want[,}]" && hit=1
    # A "sleep 1" of the loop may end meanwhile: count only processes still there after the show.
    [ "$(cut -d' ' -f22 /proc/$p/stat 2>/dev/null)" = "$start" ] || continue
    nspid_n=$((nspid_n + 1))
    nspid_ok=$((nspid_ok + hit))
  done
done
D rm -f $(ids vexd) "$c" >/dev/null
echo "stops on a busy host ..." >&2
"$load" 3000 40 >"$dir/load.out" &
lp=$!
sleep 3
for i in $(seq 4); do D run -d --cidfile "$dir/cid" bb:1 sleep 2 >/dev/null; add_id busy "$dir/cid"; sleep 1; done
wait $lp
echo "waiting for the exit passes ..." >&2
sleep 25
kill -INT "$w"; wait "$w"

# ---- an agent that started before the engine: a second watcher whose engine
# socket appears only later (a link to the running dockerd's).
echo "an engine that starts after the agent ..." >&2
start_watch late --docker-socket "$dir/late.sock" --podman-socket "$dir/none.sock" \
    --containerd-socket "$dir/none.sock"
# A process in a container-named cgroup makes the library probe for an
# engine now, while there is none (as an agent's start-up would).
fake=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
mkdir -p "/sys/fs/cgroup/devices/$cg/$fake"
sh -c "echo \$\$ > /sys/fs/cgroup/devices/$cg/$fake/cgroup.procs; exec /bin/sleep 1"
sleep 2
ln -s "$dir/docker.sock" "$dir/late.sock"
date +%s.%N >"$dir/late.t0"
# The engine runs 15 idle containers, one started every 4 s over its first
# minute: each must be announced within a minute of the engine's start, also
# those whose only exec came before the library knew the engine.
for i in $(seq 15); do
  D run -d --cidfile "$dir/cid" bb:1 sleep 600 >/dev/null; add_id late "$dir/cid"
  sleep 4
done
sleep 30
kill -INT "$w"; wait "$w"
D rm -f $(ids late) >/dev/null

# ---- podman: a pod with two containers
echo "podman pod ..." >&2
mkdir -p "$dir/p/tmp" "$dir/p/net"
cat >"$dir/p/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$(ulimit -Hn):$(ulimit -Hn)", "nproc=32768:32768"]
netns = "none"
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$dir/p/events.log"
tmp_dir = "$dir/p/tmp"
static_dir = "$dir/p/root/libpod"
volume_path = "$dir/p/root/volumes"
lock_type = "file"
[network]
network_config_dir = "$dir/p/net"
EOF
printf '[storage]\ndriver = "overlay"\ngraphroot = "%s/p/root"\nrunroot = "%s/p/run"\n' "$dir" "$dir" >"$dir/p/storage.conf"
echo 'unqualified-search-registries = []' >"$dir/p/registries.conf"
# exec: the pid kept is podman's own, not a subshell's.
(exec env CONTAINERS_CONF="$dir/p/containers.conf" CONTAINERS_STORAGE_CONF="$dir/p/storage.conf" \
   CONTAINERS_REGISTRIES_CONF="$dir/p/registries.conf" TMPDIR="$dir/p/tmp" \
   podman system service --time=0 "unix://$dir/podman.sock") >"$dir/podman.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -S "$dir/podman.sock" ] && break; sleep 0.1; done
pm import -c 'CMD ["/bin/sh"]' "$dir/bb.tar" bb:1 >/dev/null
start_watch podman --docker-socket "$dir/none.sock" --podman-socket "$dir/podman.sock" \
    --containerd-socket "$dir/none.sock"
# No pause image: the infra container runs busybox's init (it stays); without
# an infra container podman does not nest the pod's containers.
pod=$(pm pod create --infra-image=localhost/bb:1 --infra-command=/bin/init --cgroup-parent="/$cg-pod" "scen-$$")
for i in 1 2; do pm run -d --pod "$pod" localhost/bb:1 sh -c 'sleep 1; sleep 2' >>"$dir/ids.pod"; done
sleep 5
pm pod rm -f "$pod" >/dev/null
sleep 15
kill -INT "$w"; wait "$w"

# ---- CRI: ten containers, one after another, each in a pod of its own; the
# first process of each (sh, about 0.3 s) is often met before containerd
# knows the container's pid.
if [ -x "$cripods" ]; then
  echo "CRI containers ..." >&2
  coproc CRI { "$cripods" 2>"$dir/cri.err"; }
  CRI_PID=$!
  read -r word sock <&"${CRI[0]}"
  if [ "$word" = SOCKET ]; then
    start_watch cri --docker-socket "$dir/none.sock" --podman-socket "$dir/none.sock" \
        --containerd-socket "$sock"
    for i in $(seq 10); do
      echo run >&"${CRI[1]}"
      read -r word cid <&"${CRI[0]}"
      [ "$word" = ID ] && echo "$cid" >>"$dir/ids.cri"
    done
    sleep 15
    kill -INT "$w"; wait "$w"
  else
    echo "no containerd: $word $sock" >&2
  fi
  exec {CRI[1]}>&-
  wait "$CRI_PID"; CRI_PID=
  # The same containers asked about by an agent in the bench's own process:
  # the library's answer when the first exec is met and 200 ms later (the
  # watch line above is printed when it is met).
  echo "CRI containers, asked again after 200 ms ..." >&2
  "$cripods" --ask 10 "$(dirname "$tool")" 2>"$dir/ask.err" | awk '$1 == "ASK" {print $2, $3, $4, $5}' >"$dir/ask"
  [ -s "$dir/ask" ] || { echo "the asking agent failed:" >&2; tail -5 "$dir/ask.err" >&2; }
fi

# ---- the table
python3 - "$dir" "$nspid_ok" "$nspid_n" "$vexd_ok" "$vexd_n" <<'EOF'
import json, sys
d, nspid_ok, nspid_n, vexd_ok, vexd_n = sys.argv[1], *map(int, sys.argv[2:])
def events(name):
    out = []
    for line in open(f"{d}/{name}.out", errors="replace"):
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out
def ids(name):
    try:
        return [l.strip() for l in open(f"{d}/ids.{name}") if len(l.strip()) == 64]
    except OSError:
        return []
def rates(evs, cids):
    att = {c: 0 for c in cids}; meta = {c: [] for c in cids}; stop = {c: [] for c in cids}
    for i, e in enumerate(evs):
        if (e.get("kind") or e.get("event")) == "exec":
            c = e.get("container", {}).get("id")
            if c in att: att[c] += 1
        elif (e.get("kind") or e.get("event")) == "message":
            b = e.get("body") or {}
            c = b.get("container_id") if isinstance(b, dict) else None
            if c in meta:
                (meta if e["type"] == "T_MSG_CONTAINER_META" else stop)[c].append(i)
    a = sum(1 for c in cids if att[c]); n = len(cids)
    ann = sum(1 for c in cids if len(meta[c]) == 1 and (not stop[c] or meta[c][0] < stop[c][0]))
    st = sum(1 for c in cids if stop[c])
    return a, ann, st, n, att
dock = events("docker")
rows = []
for key, label in [("echo", "50 x run --rm sh -c 'echo hi; sleep 0.2'"), ("true", "50 x run --rm true"),
                   ("par8", "8 x run --rm in parallel")]:
    a, ann, st, n, _ = rates(dock, ids(key))
    rows.append((label, f"{a}/{n}", f"{ann}/{n}", f"{st}/{n}"))
ex = ids("exec")
n_exec = sum(1 for e in dock if (e.get("kind") or e.get("event")) == "exec" and e.get("cmdline") == "true"
             and e.get("container", {}).get("id") in ex)
rows.append(("50 x docker exec C true", f"{n_exec}/50", "-", "-"))
rows.append(("renamed vexd- child (show)", f"{vexd_ok}/{vexd_n}", "-", "-"))
rows.append(("pid_in_container (show) = NStgid", f"{nspid_ok}/{nspid_n}", "-", "-"))
a, ann, st, n, _ = rates(dock, ids("busy"))
rows.append(("stops at 3000 exits/s (4 containers)", f"{a}/{n}", f"{ann}/{n}", f"{st}/{n}"))
import datetime
def epoch(iso):
    base, frac = iso.rstrip("Z").split(".")
    return datetime.datetime.strptime(base, "%Y-%m-%dT%H:%M:%S").replace(
        tzinfo=datetime.timezone.utc).timestamp() + float("0." + frac)
late = ids("late"); lev = events("late")
a, ann, _, n, _ = rates(lev, late)
t0 = float(open(f"{d}/late.t0").read())
seen = {}
for e in lev:
    b = e.get("body") if (e.get("kind") or e.get("event")) == "message" else None
    if isinstance(b, dict) and e.get("type") == "T_MSG_CONTAINER_META" and b.get("container_id") in late:
        seen.setdefault(b["container_id"], epoch(e["time"]) - t0)
last = f"all by {max(seen.values()):.0f} s" if len(seen) == n and n else f"{len(seen)}/{n} ever"
rows.append(("agent before the engine: announced after the engine's start",
             f"{a}/{n} exec", f"{ann}/{n}", last))
a, ann, st, n, _ = rates(events("podman"), ids("pod"))
rows.append(("podman pod, 2 containers", f"{a}/{n}", f"{ann}/{n}", f"{st}/{n}"))
if ids("cri"):
    a, ann, st, n, _ = rates(events("cri"), ids("cri"))
    rows.append(("10 CRI containers, first exec", f"{a}/{n}", f"{ann}/{n}", f"{st}/{n}"))
try:
    once, later, met, n = open(f"{d}/ask").read().split()
    rows.append((f"10 CRI containers, first exec asked when met ({met} of {n} met)", f"{once}/{met}", "-", "-"))
    rows.append((f"10 CRI containers, first exec asked 200 ms later", f"{later}/{met}", "-", "-"))
except (OSError, ValueError):
    pass
w = max(len(r[0]) for r in rows)
print(f"{'scenario':<{w}}  attributed  announced  stopped")
for r in rows:
    print(f"{r[0]:<{w}}  {r[1]:>10}  {r[2]:>9}  {r[3]:>7}")
EOF
