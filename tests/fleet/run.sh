#!/usr/bin/env bash
# Fleet tests: the Ansible role of fleet/ drives three throwaway systemd
# containers (each with its own network namespace: its own loopback and
# ports), reached through the community.docker.nsenter connection instead of
# SSH. The host's /opt, /etc, /usr and /var/lib are never changed.
#
#   tests/fleet/run.sh BUILD_DIR
#
# BUILD_DIR holds the signed qv6-setup of the default version; three more
# builds of the same sources with later versions are made beside it
# (tests/support/lane_versions.sh), signed with the same key, the last a bad
# release whose Web/REST server dies 2 s after it starts.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)

# shellcheck source=tests/support/checks.sh
source "$here/../support/checks.sh"
# shellcheck source=tests/support/lane_versions.sh
source "$here/../support/lane_versions.sh"

hosts=(node1 node2 node3)
declare -A nspawn_pid init_pid
work=$(mktemp -d /var/tmp/qv6-fleet.XXXXXX)

stop_all() {
  local h
  for h in "${hosts[@]}"; do
    [[ -n ${nspawn_pid[$h]:-} ]] && kill "${nspawn_pid[$h]}" 2>/dev/null
  done
  for h in "${hosts[@]}"; do
    [[ -n ${nspawn_pid[$h]:-} ]] && timeout 20 tail --pid="${nspawn_pid[$h]}" -f /dev/null
    [[ -n ${nspawn_pid[$h]:-} ]] && kill -9 "${nspawn_pid[$h]}" 2>/dev/null
  done
  rm -rf "$work"
}
trap stop_all EXIT

# ct HOST CMD...: runs a command inside a host.
ct() {
  local h=$1
  shift
  nsenter -t "${init_pid[$h]}" -a "$@"
}

# on_host HOST ARG...: the host's setup program (the role's kept copy, or the
# installed one) with these arguments.
on_host() {
  local h=$1
  shift
  ct "$h" sh -c 'p=/var/cache/quorvane-setup/qv6-setup; [ -x "$p" ] || p=/usr/bin/qv6-setup; "$p" "$@"' _ "$@"
}

# status_field HOST EXPR: a field of `qv6-setup status --json` on the host
# (python expression over s).
status_field() {
  on_host "$1" status --json | python3 -c "import json,sys; s=json.load(sys.stdin); print($2)"
}

# untouched_state HOST: what a run of the role on the host changes: the
# record's version and updated_at, the number of runs in its history and the
# newest one, the kept setup program.
untouched_state() {
  status_field "$1" "s['version'], s['updated_at']"
  on_host "$1" history --json | python3 -c 'import json,sys; r=json.load(sys.stdin)["runs"]; print(len(r), r[0]["run_id"] if r else None)'
  ct "$1" sha256sum /var/cache/quorvane-setup/qv6-setup
}

all_active() { equals "$(status_field "$1" "all(x['active'] for x in s['services']) and len(s['services']) >= 2")" True; }

# recap_field OUTPUT HOST FIELD: a number of the play recap.
recap_field() {
  grep -E "^$2 +:" <<<"$1" | tail -n 1 | grep -oE "$3=[0-9]+" | cut -d= -f2
}

echo "== building the setup program at three later versions"
v1=$(NO_COLOR=1 "$build/qv6-setup" --version | cut -d' ' -f2)
v2=6.2.61
v3=6.2.62
bad=6.2.63
for v in "$v2" "$v3"; do
  lane_version "$build" "$v" || { echo "FAIL building version $v"; exit 1; }
done
lane_version "$build" "$bad" qv6-standin-exit-after=2 || { echo "FAIL building version $bad"; exit 1; }

echo "== booting three throwaway systemd containers"
start=$(date +%s)
for h in "${hosts[@]}"; do
  mkdir "$work/$h.usr"  # the writable layer over /usr, removed with $work
  systemd-nspawn -D / --volatile=yes --overlay="/usr:$work/$h.usr:/usr" --register=no --keep-unit --private-network \
    -M "qv6-fleet-$h" --hostname="$h" --boot --console=pipe </dev/null >"$work/$h.log" 2>&1 &
  nspawn_pid[$h]=$!
done
for h in "${hosts[@]}"; do
  up=""
  for ((i = 0; i < 600; i++)); do
    [[ -n ${init_pid[$h]:-} ]] || init_pid[$h]=$(pgrep -P "${nspawn_pid[$h]}" -x systemd || true)
    if [[ -n ${init_pid[$h]} ]]; then
      case $(nsenter -t "${init_pid[$h]}" -a systemctl is-system-running 2>/dev/null) in
        running | degraded) up=1; break ;;
      esac
    fi
    kill -0 "${nspawn_pid[$h]}" 2>/dev/null || break
    sleep 0.2
  done
  [[ -n $up ]] || { echo "FAIL $h did not boot"; cat "$work/$h.log"; exit 1; }
done
echo "   booted in $(($(date +%s) - start)) s"

{
  echo "[quorvane_servers]"
  for h in "${hosts[@]}"; do
    echo "$h ansible_connection=community.docker.nsenter ansible_nsenter_pid=${init_pid[$h]}"
  done
  echo "[quorvane_servers:vars]"
  echo "ansible_python_interpreter=/usr/bin/python3"
  echo "ansible_become=false"
  echo "quorvane_health_window=5"  # the services of an update must stay up 5 s, not the program's default
} >"$work/inventory.ini"
mkdir -p "$work/host_vars"
cat >"$work/host_vars/node3.yml" <<'YAML'
quorvane_backup:
  file: /root/quorvane.bak
  nodename: node3-backup
  saname: admin
  sapass: "S3cret pass"
  saemail: admin@example.com
quorvane_db_password: "Db S3cret 9"
YAML
ct node3 sh -c 'echo backup > /root/quorvane.bak'

# While the first play runs, another user of node3 reads every process's
# command line and environment: the passwords may show only in the payload
# programs' own calls (their interface takes them as arguments).
ct node3 sh -c 'mkdir -p /run/qv6-poll && chmod 755 /run/qv6-poll &&
  printf "%s\n" "S3cret pass" "Db S3cret 9" > /run/qv6-poll/secrets && chmod 644 /run/qv6-poll/secrets'
ct node3 sh -c 'cat > /run/qv6-poll/poll.py' <<'PY'
import os, pathlib, time
secrets = [s.encode() for s in pathlib.Path("/run/qv6-poll/secrets").read_text().splitlines()]
setup_seen = 0
while not os.path.exists("/run/qv6-poll/stop"):
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            argv = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
        except OSError:
            continue
        try:
            env = pathlib.Path(f"/proc/{pid}/environ").read_bytes()
        except OSError:
            env = b""
        name = os.path.basename(argv.split(b"\0")[0]).decode(errors="replace")
        setup_seen += name == "qv6-setup"
        if any(s in argv or s in env for s in secrets):
            print("holds a secret:", name, argv.replace(b"\0", b" ")[:80].decode(errors="replace"), flush=True)
    time.sleep(0.002)
print("setup seen", setup_seen, flush=True)
PY
ct node3 setpriv --reuid=65534 --regid=65534 --clear-groups python3 /run/qv6-poll/poll.py >"$work/poll.out" 2>&1 &
poller=$!

export ANSIBLE_ROLES_PATH=$root/fleet/roles ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0 \
  ANSIBLE_LOCAL_TEMP=$work/ansible-tmp ANSIBLE_HOST_KEY_CHECKING=0 ANSIBLE_STDOUT_CALLBACK=default
# play PLAYBOOK EXE [ansible-playbook options...]: output in $out, status in
# $rc. The host_vars folder sits beside the inventory, where Ansible reads it.
play() {
  local book=$1 exe=$2
  shift 2
  out=$(cd "$work" && ansible-playbook -i inventory.ini "$root/fleet/$book" -e "quorvane_setup_executable=$exe" "$@" 2>&1)
  rc=$?
}

echo "== 1. site.yml on three clean hosts (browser on two, backup on one), with -vvv"
t0=$(date +%s.%N)
play site.yml "$build/qv6-setup" -vvv
t1=$(date +%s.%N)
ct node3 touch /run/qv6-poll/stop
wait "$poller"
check "the play succeeds" equals "$rc" 0 || echo "$out" | tail -n 40
for h in "${hosts[@]}"; do
  check "$h changed" test "$(recap_field "$out" "$h" changed)" -gt 0
  check "$h on $v1" equals "$(status_field "$h" "s['version']")" "$v1"
  check "$h services active" all_active "$h"
done
addr1=$(status_field node1 "s['setup']['address']")
addr2=$(status_field node2 "s['setup']['address']")
check "node1 waits for the browser setup" grep -q '^https://node1:6443/init/setup?ssc=' <<<"$addr1"
check "node2 waits for the browser setup" grep -q '^https://node2:6443/init/setup?ssc=' <<<"$addr2"
check "node3 initialised from its backup" equals "$(status_field node3 "s['setup']['mode']")" backup
check "summary names both addresses" grep -qF "node1: $addr1" <<<"$out"
check "summary names node2's address" grep -qF "node2: $addr2" <<<"$out"
check "summary names the backup node" grep -qF "node3: node3-backup" <<<"$out"
printf '%s\n' "$out" >"$work/play-vvv.out"
check "no password in the -vvv output" bash -c '! grep -q "S3cret" "$1"' _ "$work/play-vvv.out" ||
  grep -m 5 "S3cret" "$work/play-vvv.out"
check "the poller saw the setup program run" grep -qE '^setup seen [1-9]' "$work/poll.out"
check "only the payload programs' calls hold a password" \
  bash -c '! grep "^holds a secret:" "$1" | grep -vE "^holds a secret: (marlod|qv6-webrest) "' _ "$work/poll.out" ||
  cat "$work/poll.out"
echo "   first installation of three hosts, one at a time: $(python3 -c "print(round($t1 - $t0, 1))") s"

echo "== 2. site.yml again changes nothing"
play site.yml "$build/qv6-setup"
check "the play succeeds" equals "$rc" 0 || echo "$out" | tail -n 40
for h in "${hosts[@]}"; do
  check "$h changed=0" equals "$(recap_field "$out" "$h" changed)" 0
done

play site.yml "$build/qv6-setup" --check
check "check mode succeeds" equals "$rc" 0 || echo "$out" | tail -n 40
for h in "${hosts[@]}"; do
  check "$h changed=0 in check mode" equals "$(recap_field "$out" "$h" changed)" 0
done
check "each host's plan changes nothing" test "$(grep -c "plan: update, $v1 -> $v1; .*: nothing to change" <<<"$out")" -eq 3

echo "== 3. check mode with a newer build reports changes and changes nothing"
play site.yml "$(lane_program "$build" "$v2")" --check
check "the play succeeds" equals "$rc" 0 || echo "$out" | tail -n 40
for h in "${hosts[@]}"; do
  check "$h would change" test "$(recap_field "$out" "$h" changed)" -gt 0
  check "$h still on $v1" equals "$(status_field "$h" "s['version']")" "$v1"
done
check "check mode names the run" grep -q 'would run qv6-setup install' <<<"$out"
check "check mode shows each host's plan" test "$(grep -c "plan: update, $v1 -> $v2; " <<<"$out")" -eq 3
for h in "${hosts[@]}"; do
  check "$h has no copy left from the plan" ct "$h" sh -c '! ls -d /tmp/*qv6-plan* >/dev/null 2>&1'
done

echo "== 4. rolling update to $v2, one host at a time"
t0=$(date +%s.%N)
play site.yml "$(lane_program "$build" "$v2")" -e quorvane_serial=1
t1=$(date +%s.%N)
check "the play succeeds" equals "$rc" 0 || echo "$out" | tail -n 40
for h in "${hosts[@]}"; do
  check "$h on $v2" equals "$(status_field "$h" "s['version']")" "$v2"
  check "$h services active" all_active "$h"
done
echo "   rolling update of three hosts: $(python3 -c "print(round($t1 - $t0, 1))") s"

echo "== 5. a bad release, $bad (its Web/REST server dies 2 s after it starts), stops at the first host, which rolls back"
declare -A before
for h in node2 node3; do
  before[$h]=$(untouched_state "$h")
done
play site.yml "$(lane_program "$build" "$bad")" -e quorvane_serial=1
check "the play fails" test "$rc" -ne 0
check "node1 failed" test "$(recap_field "$out" node1 failed)" -gt 0 || echo "$out" | tail -n 40
check "the failure names the failed update" grep -qF "!! The update to $bad failed: " <<<"$out"
check "the failure names the restored version" grep -qF "!! Version $v2 was restored and is running" <<<"$out"
check "node1 on $v2" equals "$(status_field node1 "s['version']")" "$v2"
check "node1's last run rolled back" equals "$(status_field node1 "s['last_run']['result']")" rolled-back
check "node1 services active" all_active node1
check "node1 runs $v2's Web/REST server" equals \
  "$(ct node1 cat /opt/Tellurix/ServerV6/bin/qv6-webrest | sha256sum)" \
  "$(sha256sum <"$build/lane-versions/$v2/payload/data/linux_amd64/qv6-webrest")"
check "node1 answers on 6443" ct node1 curl -fsk --max-time 10 -o /dev/null https://127.0.0.1:6443/
for h in node2 node3; do
  check "$h not reached" test -z "$(recap_field "$out" "$h" ok)"
  check "$h untouched: version, updated_at, history, kept program" equals "$(untouched_state "$h")" "${before[$h]}"
done

echo "== 6. rolling update to $v3 stops at a failing host"
ct node2 sh -c 'mkdir -p /run/qv6-standins && echo 1 > /run/qv6-standins/qv6-webrest.dbcmd.exit'
play site.yml "$(lane_program "$build" "$v3")" -e quorvane_serial=1
check "the play fails" test "$rc" -ne 0
check "node2 failed" test "$(recap_field "$out" node2 failed)" -gt 0
check "the failure shows the program's last lines" grep -q 'qv6-setup install exited with 1' <<<"$out"
check "node1 on $v3" equals "$(status_field node1 "s['version']")" "$v3"
check "node2 rolled back to $v2" equals "$(status_field node2 "s['version']")" "$v2"
check "node3 untouched on $v2" equals "$(status_field node3 "s['version']")" "$v2"
check "node3 services active" all_active node3
ct node2 rm -rf /run/qv6-standins

echo "== 7. remove.yml removes everything"
play remove.yml "$build/qv6-setup"
check "the play succeeds" equals "$rc" 0 || echo "$out" | tail -n 40
for h in "${hosts[@]}"; do
  check "$h changed" test "$(recap_field "$out" "$h" changed)" -gt 0
  check "$h has no installation root" ct "$h" test ! -e /opt/Tellurix/ServerV6
  check "$h has no product units" ct "$h" sh -c '! ls /etc/systemd/system/qv6-* >/dev/null 2>&1'
  check "$h keeps only the run history" equals "$(ct "$h" ls -A /var/lib/qv6-setup)" history.json
  check "$h has no copied setup program" ct "$h" test ! -e /var/cache/quorvane-setup
done

checks_summary
