#!/bin/sh
# Runs one command in a private mount namespace of its own, with the paths an
# installation writes laid over so that the host never changes:
#   /opt, /etc/systemd/system, /run and /tmp   fresh tmpfs
#   /usr/bin, /var/lib                          overlays (host's files below, writes on a tmpfs)
# Everything the command writes there vanishes with the namespace, when the
# command ends.
#
#   bench/sandbox.sh COMMAND [ARG...]
#
# Needs root. Each call is a new namespace, so every timed run starts from
# an empty /opt.
#
# The mounting part exists only as the argument of unshare, so there is no
# way into it without a new namespace, and it still checks that its namespace
# is not the caller's before it mounts anything. (PID 1's namespace is no
# reference: in a container or a VM sandbox it may be unreadable or foreign.)
set -eu

if [ "$(id -u)" -ne 0 ]; then
  echo "sandbox.sh: run as root" >&2
  exit 2
fi
if [ $# -eq 0 ]; then
  echo "usage: sandbox.sh COMMAND [ARG...]" >&2
  exit 2
fi

outer=$(readlink /proc/self/ns/mnt)
if [ -z "$outer" ]; then
  echo "sandbox.sh: cannot read this process's mount namespace; refusing to mount" >&2
  exit 2
fi

# shellcheck disable=SC2016 # the inner script expands its own arguments
exec unshare --mount --propagation private -- /bin/sh -euc '
outer=$1
shift
inner=$(readlink /proc/self/ns/mnt)
if [ -z "$inner" ] || [ "$inner" = "$outer" ]; then
  echo "sandbox.sh: not in a new mount namespace; refusing to mount" >&2
  exit 2
fi
mount -t tmpfs -o mode=0755 qv6-sandbox /opt
mount -t tmpfs -o mode=0755 qv6-sandbox /etc/systemd/system
mount -t tmpfs -o mode=0755 qv6-sandbox /run
mkdir -m 1777 /run/lock
mount -t tmpfs -o mode=1777 qv6-sandbox /tmp
mkdir /run/usrbin.up /run/usrbin.wk /run/varlib.up /run/varlib.wk
mount -t overlay qv6-sandbox -o lowerdir=/usr/bin,upperdir=/run/usrbin.up,workdir=/run/usrbin.wk /usr/bin
mount -t overlay qv6-sandbox -o lowerdir=/var/lib,upperdir=/run/varlib.up,workdir=/run/varlib.wk /var/lib
exec "$@"
' qv6-sandbox "$outer" "$@"
