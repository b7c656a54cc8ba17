#!/bin/sh
# Boots the real systemd as PID 1 of a container, for the tests that run the
# package under it: an overlay of ROOT (read-only, built once) with LAYER as
# its writable upper layer, in new PID, mount, network, UTS, IPC and cgroup
# namespaces. The container's cgroup is CGROUP (a directory of the host's
# cgroup2 hierarchy, made by the caller, who also removes it); systemd sees
# it as the root of a unified hierarchy. Runs in the foreground until the
# container's systemd exits; the caller finds systemd as this script's
# child's child and enters it with nsenter.
# Usage: boot.sh ROOT LAYER CGROUP
set -eu
root=$1 layer=$2 cgroup=$3

echo $$ >"$cgroup/cgroup.procs"
mkdir -p "$layer/upper" "$layer/work" "$layer/mnt"
exec unshare --kill-child --pid --mount --net --uts --ipc --cgroup --fork --propagation private \
  /bin/sh -eu -c '
root=$1 layer=$2
mnt=$layer/mnt
mount -t overlay overlay -o "lowerdir=$root,upperdir=$layer/upper,workdir=$layer/work" "$mnt"
mount -t proc proc "$mnt/proc"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$mnt/sys"
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$mnt/sys/fs/cgroup"
mount -t tmpfs -o mode=0755,nosuid tmpfs "$mnt/dev"
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
  IFS=: read -r name major minor <<NODE
$node
NODE
  mknod -m 0666 "$mnt/dev/$name" c "$major" "$minor"
done
mkdir "$mnt/dev/net" "$mnt/dev/pts" "$mnt/dev/shm"
mknod -m 0666 "$mnt/dev/net/tun" c 10 200
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$mnt/dev/pts"
ln -s pts/ptmx "$mnt/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$mnt/dev/shm"
ln -s /proc/self/fd "$mnt/dev/fd"
ln -s /proc/self/fd/0 "$mnt/dev/stdin"
ln -s /proc/self/fd/1 "$mnt/dev/stdout"
ln -s /proc/self/fd/2 "$mnt/dev/stderr"
hostname systemd-test
cd "$mnt"
pivot_root . .
umount -l .
cd /
exec env -i container=brumaldoxen-test /lib/systemd/systemd --log-target=journal-or-kmsg
' boot "$root" "$layer"
