#!/usr/bin/env bash
# Frames rendered as a Slurm array job on a one-node cluster of this machine, as a farm runs
# them: one task completes, one is cancelled, one runs out of time and one writes to a full
# disk. Each task's state, exit code, lines and files must say what happened to it.
# Usage: render_scene_slurm_test.sh PATH_TO_RENDER_SCENE
# The daemons (munged, slurmctld, slurmd) run as this user from a private folder, with ports of
# their own, and are stopped on every way out. Without them it skips (status 77) with a line.
set -u
host=$(realpath "$1")
skip() {
  echo "skipped: $*"
  exit 77
}
fail() {
  echo "FAILED: $*"
  for f in "$work"/logs/*.log "$work"/slurmctld.log "$work"/slurmd.log; do
    [ -s "$f" ] && { echo "== $f"; tail -n 20 "$f"; }
  done
  exit 1
}

for tool in munged slurmctld slurmd sbatch scontrol scancel; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin command -v "$tool" >/dev/null ||
    skip "$tool is not installed (scripts/install-deps.sh installs slurm-wlm and munge)"
done
PATH=$PATH:/usr/sbin
[ "$(id -u)" -eq 0 ] || skip "slurmd starts jobs only as root"

work=$(mktemp -d /tmp/ki_slurm.XXXXXX)
chmod 700 "$work"
stop_daemons() {
  for daemon in slurmd slurmctld munged; do
    pid=$(cat "$work/$daemon.pid" 2>/dev/null) || continue
    kill -TERM "$pid" 2>/dev/null
  done
  for daemon in slurmd slurmctld munged; do
    pid=$(cat "$work/$daemon.pid" 2>/dev/null) || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  mountpoint -q "$work/full" && umount -l "$work/full"
  rm -rf "$work"
}
trap stop_daemons EXIT
trap 'exit 1' INT TERM HUP

# Ports of this run's own, clear of the system's and unlikely to meet another run's.
port=$((20000 + ($$ * 2) % 20000))
node=$(hostname -s)
export SLURM_CONF=$work/slurm.conf
mkdir -p "$work"/{state,spool,logs,out}

mungekey --create --keyfile="$work/munge.key" 2>/dev/null ||
  dd if=/dev/urandom of="$work/munge.key" bs=1024 count=1 2>/dev/null
chmod 600 "$work/munge.key"
munged --force --socket="$work/munge.socket" --key-file="$work/munge.key" --pid-file="$work/munged.pid" \
  --log-file="$work/munged.log" --seed-file="$work/munged.seed" 2>"$work/munged.err" ||
  skip "munged does not start: $(tail -n 1 "$work/munged.err")"

cat >"$SLURM_CONF" <<CONF
ClusterName=ki$$
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
AuthType=auth/munge
AuthInfo=socket=$work/munge.socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
KillWait=2
OverTimeLimit=0
MinJobAge=600
InactiveLimit=0
NodeName=$node NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN
PartitionName=frames Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF

slurmctld -i -f "$SLURM_CONF" 2>"$work/slurmctld.err" || skip "slurmctld does not start: $(tail -n 1 "$work/slurmctld.err")"
slurmd -f "$SLURM_CONF" -N "$node" 2>"$work/slurmd.err" || skip "slurmd does not start: $(tail -n 1 "$work/slurmd.err")"
ready=
for _ in $(seq 60); do
  state=$(timeout 5 sinfo -h -n "$node" -o %t 2>/dev/null)
  case $state in idle* | mix* | alloc*) ready=1 && break ;; esac
  sleep 0.5
done
[ -n "$ready" ] || skip "the node did not come up (state '${state:-none}'): $(tail -n 2 "$work/slurmd.log" 2>/dev/null)"

# A frame that renders in a moment, one that takes minutes, and a full disk: a small tmpfs
# where one can be mounted, a file-size limit otherwise.
cd "$work" || exit 1
scene() { # NAME FILE AA_SAMPLES SIZE
  cat <<SCENE
options { camera cam outputs "RGBA RGBA box png" xres $4 yres $4 AA_samples $3 GI_diffuse_depth 2 threads 1 }
persp_camera { name cam position 0 0 4 }
quad_light { vertices 4 1 POINT -1 2 -1 1 2 -1 1 2 1 -1 2 1 samples 4 }
box_filter { name box }
driver_png { name png filename "$2" }
sphere { }
plane { point 0 -0.5 0 normal 0 1 0 }
SCENE
}
full=out
if mkdir -p full && mount -t tmpfs -o size=8k tmpfs full 2>/dev/null; then
  full=full
  limit=:
  echo "the full disk: a tmpfs of 8 KB"
else
  limit='ulimit -f 1'
  echo "the full disk: a file-size limit of 1 KB (no tmpfs can be mounted here)"
fi
scene 1 out/frame.1.png 1 64 >frame.1.ksf
scene 2 out/frame.2.png 16 1500 >frame.2.ksf
scene 3 out/frame.3.png 16 1500 >frame.3.ksf
scene 4 "$full/frame.4.png" 4 256 >frame.4.ksf
echo "the image of an earlier run" >out/frame.2.png
cat >frames.sh <<JOB
#!/bin/bash
[ "\$SLURM_ARRAY_TASK_ID" = 4 ] && $limit
exec "$host" "$work/frame.\$SLURM_ARRAY_TASK_ID.ksf"
JOB

job=$(timeout 20 sbatch --parsable --array=1-4 --cpus-per-task=1 --time=1 --open-mode=append \
  --output="$work/logs/frame.%a.log" --chdir="$work" frames.sh) || fail "sbatch refused the job"
job=${job%%;*}

field() { # TASK FIELD: a field of the task as the controller records it
  timeout 10 scontrol -o show job "${job}_$1" 2>/dev/null | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n 1
}
await() { # TASK STATE... SECONDS: waits until the task is in one of the states
  local task=$1 seconds=${*: -1} s
  for _ in $(seq $((seconds * 2))); do
    s=$(field "$task" JobState)
    for want in "${@:2:$#-2}"; do [ "$s" = "$want" ] && return 0; done
    sleep 0.5
  done
  fail "task $task is '$s' after $seconds s, not ${*:2:$#-2}"
}

await 2 RUNNING 60
sleep 3
timeout 10 scancel "${job}_2" || fail "scancel refused task 2"
for task in 1 2 4; do await "$task" COMPLETED CANCELLED FAILED TIMEOUT 60; done
await 3 COMPLETED CANCELLED FAILED TIMEOUT 150

expect() { # TASK STATE EXIT_CODE
  local state code
  state=$(field "$1" JobState)
  code=$(field "$1" ExitCode)
  echo "task $1: $state $code"
  [ "$state" = "$2" ] && [ "$code" = "$3" ] || fail "task $1 ended $state $code, not $2 $3"
}
log() { cat "logs/frame.$1.log"; }

expect 1 COMPLETED 0:0
log 1 | grep -q "^image: $work/out/frame.1.png\$" || fail "task 1 does not list its image: $(log 1)"
[ -s out/frame.1.png ] || fail "task 1 wrote no image"

expect 2 CANCELLED 143:0
log 2 | grep -q 'SIGTERM' || fail "task 2 does not name its stop: $(log 2)"
log 2 | grep -q '^image: ' && fail "a cancelled task lists an image: $(log 2)"
[ "$(cat out/frame.2.png)" = "the image of an earlier run" ] || fail "the cancelled task changed the earlier image"

expect 3 TIMEOUT 143:0
log 3 | grep -q 'SIGTERM' || fail "task 3 does not name its stop: $(log 3)"
[ ! -e out/frame.3.png ] || fail "a task out of time left an image"

expect 4 FAILED 5:0
log 4 | grep -q "ERROR .*frame.4.png.*\\(No space left on device\\|File too large\\)" ||
  fail "task 4 does not name its file and the cause: $(log 4)"
[ ! -e "$full/frame.4.png" ] || fail "a task on a full disk left an image"

leftovers=$(find out "$full" -mindepth 1 ! -name frame.1.png ! -name frame.2.png)
[ -z "$leftovers" ] || fail "the tasks left: $leftovers"
echo "four frames on Slurm: completed, cancelled, out of time and on a full disk, as expected"
