#!/bin/sh
# A test tool: runs a service's ExecStart= command line exactly as written,
# in a private mount namespace whose /etc, /opt, /run, /var/lib and /var/log
# are writable overlays of the host's (their upper layers on a tmpfs that
# ends with the namespace), so the service's directories and installed files
# can be put where the unit expects them while the host keeps its own.
#
#   unshare --mount [--net] --propagation private scratch_root_run.sh \
#     <scratch> <resolv.conf> <setup> <probes> <ready-path...> -- <ExecStart command line>
#
# <scratch> is an empty directory that becomes the tmpfs of the upper layers
# (so <setup> and <probes> must live elsewhere). The shell script <setup>
# runs first, inside the scratch root (it installs files, creates the group
# and the unit's directories). The command then runs in the background; once
# every ready path exists, the commands of the file <probes> run (one per
# line, each reported as "probe {status} {command}" and its output), the
# service gets SIGTERM and its exit status is reported as
# "service {status}". A service still running after 20 s is killed, reported
# as "service killed".
set -eu
scratch=$1 resolv=$2 setup=$3 probes=$4
shift 4
ready=
while [ "$1" != "--" ]; do ready="$ready $1"; shift; done
shift
command=$*

mount -t tmpfs scratch-root "$scratch"
for dir in /etc /opt /run /var/lib /var/log; do
  layer=$scratch/$(echo "$dir" | tr / _)
  mkdir -p "$layer/upper" "$layer/work"
  mount -t overlay scratch-root -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
done
mount --bind "$resolv" /etc/resolv.conf
# shellcheck source=/dev/null
. "$setup"

# Word splitting gives the command line's arguments, as systemd would for
# a line without quotes.
# shellcheck disable=SC2086
$command &
service=$!
trap 'kill -KILL $service 2>/dev/null || true' EXIT

waited=0
for path in $ready; do
  while [ ! -e "$path" ]; do
    if ! kill -0 "$service" 2>/dev/null || [ $waited -ge 300 ]; then
      echo "not ready: $path"
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
done

while IFS= read -r probe; do
  set +e
  output=$(sh -c "$probe" 2>&1)
  status=$?
  set -e
  echo "probe $status $probe"
  printf '%s\n' "$output"
done <"$probes"

kill -TERM "$service"
waited=0
while kill -0 "$service" 2>/dev/null && [ $waited -lt 200 ]; do
  sleep 0.1
  waited=$((waited + 1))
done
if kill -0 "$service" 2>/dev/null; then
  echo "service killed"
  exit 1
fi
set +e
wait "$service"
echo "service $?"
