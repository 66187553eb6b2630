#!/usr/bin/env bash
# System tests: the real qv6-setup against a real systemd, booted in a
# throwaway container (tests/system/container.sh). The host's /opt, /etc and
# /usr are never changed.
#
#   tests/system/run.sh BUILD_DIR
#
# BUILD_DIR holds qv6-setup and qv6-setup.sig (bound read-only at /qv6); a
# build of a later version whose Web/REST server dies 2 s after it starts is
# made beside it (tests/support/lane_versions.sh).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
# shellcheck source=tests/system/container.sh
source "$here/container.sh"
# shellcheck source=tests/support/checks.sh
source "$here/../support/checks.sh"
# shellcheck source=tests/support/lane_versions.sh
source "$here/../support/lane_versions.sh"

active() {  # every unit named is active
  local unit
  for unit in "$@"; do ct systemctl is-active --quiet "$unit" || { echo "  $unit: $(ct systemctl is-active "$unit")"; return 1; }; done
}
inactive() { ! ct systemctl is-active --quiet "$1"; }
absent() { ! ct test -e "$1"; }
not_enabled() { ! ct systemctl is-enabled --quiet "$1" 2>/dev/null; }
lacks() { ! grep -q "$1" <<<"$2"; }  # the text $2 has no line matching $1

# Answers the browser-setup address of a hand-over text from inside the host.
answers_handover() {
  local url host
  url=$(grep -o 'https://[^ ]*:6443/init/setup?ssc=[A-Za-z0-9_-]*' <<<"$1" | head -n 1)
  [[ -n $url ]] || { echo "  no address in: $1"; return 1; }
  host=${url#https://}
  host=${host%%:*}
  ct curl -fsk --max-time 10 --resolve "$host:6443:127.0.0.1" "$url" | grep -qi '<html'
}

expected_unit='[Unit]
Description=Quorvane v6 Web/REST Service
After=qv6-marlodb.service
Requires=qv6-marlodb.service

[Service]
Type=simple
WorkingDirectory=/opt/Tellurix/ServerV6/bin
ExecStart=/opt/Tellurix/ServerV6/bin/qv6-webrest serve
LimitFSIZE=infinity
LimitCPU=infinity
LimitAS=infinity
LimitNOFILE=64000
TasksMax=infinity
TasksAccounting=false
KillMode=mixed
PrivateTmp=true
Restart=always
RestartSec=10s

[Install]
WantedBy=multi-user.target'

# The installed programs and the database's configuration, with their checksums.
installed_sums() {
  ct sh -c 'cd /opt/Tellurix/ServerV6 && sha256sum bin/marlod bin/qv6-webrest bin/qv6-wrk data/marlod.toml'
}

echo "== building a later version whose Web/REST server dies 2 s after it starts"
version=$(NO_COLOR=1 "$build/qv6-setup" --version | cut -d' ' -f2)
bad=6.2.63
lane_version "$build" "$bad" qv6-standin-exit-after=2 || exit 1
bad_program=$(lane_program /qv6 "$bad")
payload=$(sed -n 's/^QV6_PAYLOAD_DIR:PATH=//p' "$build/CMakeCache.txt")/data/linux_amd64
build_sums=$(cd "$payload" && sha256sum marlod qv6-webrest qv6-wrk | sed 's|  |  bin/|')

trap container_stop EXIT
echo "== booting a throwaway systemd container"
container_start qv6-system-test "$build" || exit 1

echo "== new installation, setup continued in the browser"
out=$(ct env NO_COLOR=1 /qv6/qv6-setup install 2>&1)
status=$?
# What an uninterrupted installation leaves, for the power-cut case below.
installed_tree=$(ct find /opt/Tellurix/ServerV6 -printf '%P %y %m\n' | sort)
installed_journal=$(ct sed 's/"finished_at": "[^"]*"/"finished_at": "T"/' /var/lib/qv6-setup/journal.json)
check "install exits 0" equals "$status" 0
check "database and Web/REST services active" active qv6-marlodb qv6-webrest
check "Web/REST unit file as written" equals "$(ct cat /etc/systemd/system/qv6-webrest.service)" "$expected_unit"
check "hand-over headline printed" grep -q '^Success! The setup process will now continue in your browser:$' <<<"$out"
check "Web/REST answers at the hand-over address" answers_handover "$out"
check "uninstaller copied to /usr/bin" ct cmp -s /qv6/qv6-setup /usr/bin/qv6-setup
status_json=$(ct /qv6/qv6-setup status --json)
check "status exits 0" equals "$?" 0
check "status --json: installed, idle, both services active and enabled" python3 -c '
import json, sys
s = json.loads(sys.argv[1])
units = {x["unit"]: x for x in s["services"]}
assert s["installed"] is True and s["run"]["state"] == "idle", s
for unit in ("qv6-marlodb.service", "qv6-webrest.service"):
    assert units[unit]["active"] is True and units[unit]["enabled"] is True, units
' "$status_json"

echo "== update with an active worker"
ct sh -c 'cat > /etc/systemd/system/qv6-wrk-1.service <<UNIT
[Unit]
Description=Quorvane worker 1
[Service]
ExecStart=/opt/Tellurix/ServerV6/bin/qv6-wrk run
UNIT
systemctl daemon-reload && systemctl start qv6-wrk-1.service'
check "worker active before the update" active qv6-wrk-1.service
toml_before=$(ct sha256sum /opt/Tellurix/ServerV6/data/marlod.toml)
out=$(ct env NO_COLOR=1 /qv6/qv6-setup install 2>&1)
check "update exits 0" equals "$?" 0
check "update reported" grep -q '^:: Setup has determined that this is a maintenance (update/upgrade)$' <<<"$out"
check "update completed successfully" grep -q '^Maintenance completed successfully.$' <<<"$out"
check "everything active again" active qv6-marlodb qv6-webrest qv6-wrk-1.service
check "marlod.toml unchanged" equals "$(ct sha256sum /opt/Tellurix/ServerV6/data/marlod.toml)" "$toml_before"

echo "== repair"
out=$(ct env NO_COLOR=1 /qv6/qv6-setup install --repair 2>&1)
check "repair exits 0" equals "$?" 0
check "repair completed successfully" grep -q '^Maintenance completed successfully.$' <<<"$out"
check "everything active after the repair" active qv6-marlodb qv6-webrest qv6-wrk-1.service

echo "== a Web/REST unit gone: install names the repair, install --repair sets the service up again"
ct sh -c 'systemctl stop qv6-webrest && rm /etc/systemd/system/qv6-webrest.service && systemctl daemon-reload'
out=$(ct env NO_COLOR=1 /qv6/qv6-setup install 2>&1)
check "update over a missing unit exits 1" equals "$?" 1
check "the repair is named" grep -qF '!! /etc/systemd/system/qv6-webrest.service is missing: run "qv6-setup install --repair" to set the service up again' <<<"$out"
out=$(ct env NO_COLOR=1 /qv6/qv6-setup install --repair 2>&1)
check "repair over a missing unit exits 0" equals "$?" 0
check "unit written by the repair" grep -q "^:: Installing Quorvane's Web/REST service... DONE$" <<<"$out"
check "Web/REST unit file as written after the repair" \
  equals "$(ct cat /etc/systemd/system/qv6-webrest.service)" "$expected_unit"
check "database and Web/REST active after the repair" active qv6-marlodb qv6-webrest
check "verify clean after the repair" ct sh -c "/qv6/qv6-setup verify >/dev/null"
ct systemctl start qv6-wrk-1.service

echo "== a Web/REST server that dies 2 s after each start"
ct sh -c 'mkdir -p /etc/systemd/system/qv6-webrest.service.d &&
  printf "[Service]\nRuntimeMaxSec=2\n" > /etc/systemd/system/qv6-webrest.service.d/crash.conf &&
  systemctl daemon-reload'
out=$(ct env NO_COLOR=1 /qv6/qv6-setup install 2>&1)
check "update with a crashing Web/REST server exits 1" equals "$?" 1
check "the start failure is reported" grep -q '^!! Unable to start service qv6-webrest$' <<<"$out"
check "the reason says it stopped after it started" grep -q '^!! Reason: qv6-webrest stopped .* after it started' <<<"$out"
check "no success reported" lacks '^Maintenance completed successfully.$' "$out"
ct sh -c 'rm -r /etc/systemd/system/qv6-webrest.service.d && systemctl daemon-reload'
out=$(ct env NO_COLOR=1 /qv6/qv6-setup install 2>&1)
check "update without the drop-in exits 0" equals "$?" 0
check "everything active after the update" active qv6-marlodb qv6-webrest
ct systemctl start qv6-wrk-1.service

echo "== an update to $bad whose Web/REST server dies in the health window, with --rollback-on-failure"
check "the installed programs are the build's" equals "$(installed_sums | head -n 3)" "$build_sums"
sums_before=$(installed_sums)
out=$(ct env NO_COLOR=1 QV6SETUP_HEALTH_WINDOW_S=5 "$bad_program" install --rollback-on-failure 2>&1)
check "the update exits 1" equals "$?" 1
check "the failed update is named" grep -q "^!! The update to $bad failed: " <<<"$out"
check "the old version is named running" grep -qx "!! Version $version was restored and is running" <<<"$out"
check "no success reported" lacks '^Maintenance completed successfully.$' "$out"
grep '^!! ' <<<"$out" | sed 's/^/     /'
sleep 3  # longer than a server of $bad lives
check "database, Web/REST and the worker active" active qv6-marlodb qv6-webrest qv6-wrk-1.service
check "the Web/REST server answers on 6443" ct curl -fsk --max-time 10 -o /dev/null https://127.0.0.1:6443/
check "the programs and marlod.toml are those of before" equals "$(installed_sums)" "$sums_before"
check "verify clean after the rollback" ct sh -c "/qv6/qv6-setup verify >/dev/null"
status_json=$(ct /qv6/qv6-setup status --json)
check "status --json: the old version, the last run rolled back" python3 -c '
import json, sys
s = json.loads(sys.argv[1])
assert s["version"] == sys.argv[2], s["version"]
assert s["last_run"]["result"] == "rolled-back", s["last_run"]
assert s["run"]["state"] == "idle", s["run"]
' "$status_json" "$version"

echo "== removal"
out=$(ct env NO_COLOR=1 /qv6/qv6-setup uninstall -s 2>&1)
check "uninstall exits 0" equals "$?" 0
check "uninstall completed successfully" grep -q '^Uninstallation completed successfully.$' <<<"$out"
check "no installation root" absent /opt/Tellurix/ServerV6
for unit in qv6-webrest qv6-marlodb qv6-wrk-1; do
  check "no $unit unit file" absent "/etc/systemd/system/$unit.service"
  check "$unit no longer active" inactive "$unit"
done

echo "== new installation from a backup file"
ct sh -c 'echo backup > /root/q.bak'
out=$(ct env NO_COLOR=1 /qv6/qv6-setup install --bakfile /root/q.bak --nodename node1 --saname admin \
  --sapass 'S3cret pass' --saemail admin@example.com 2>&1)
check "backup install exits 0" equals "$?" 0
check "SuperAdmin address printed" grep -q '^https://127.0.0.1:6443/superadmin$' <<<"$out"
check "services active after the backup install" active qv6-marlodb qv6-webrest
check "password not in the log" ct sh -c '! grep -q "S3cret" /tmp/qv6-setup.log'
ct /qv6/qv6-setup uninstall -s >/dev/null 2>&1
check "clean again after removal" absent /opt/Tellurix/ServerV6

echo "== failed installation rolled back"
ct sh -c 'mkdir -p /run/qv6-standins && echo 1 > /run/qv6-standins/qv6-webrest.genssc.exit'
out=$(ct env NO_COLOR=1 /qv6/qv6-setup install 2>&1)
check "failed install exits 1" equals "$?" 1
check "rollback reported" grep -q '^:: Rolling back installation...DONE$' <<<"$out"
check "no installation root after rollback" absent /opt/Tellurix/ServerV6
for unit in qv6-webrest qv6-marlodb; do
  check "no $unit unit file after rollback" absent "/etc/systemd/system/$unit.service"
  check "$unit not enabled after rollback" not_enabled "$unit"
  check "$unit not active after rollback" inactive "$unit"
done
ct rm -rf /run/qv6-standins

echo "== the system journal of the runs so far"
ct journalctl --sync >/dev/null 2>&1 || sleep 1
journal=$CT_DIR/journal.json  # too long for an argument
ct journalctl -o json --no-pager SYSLOG_IDENTIFIER=qv6-setup >"$journal"
# Every run so far: install, update and repair first, the failed install
# last, the repair and crash cases and the removals between. Each entry names
# its run; each run has one start and one outcome; the failed one its
# rollback, its failing step, error priorities; the SuperAdmin password
# appears nowhere.
check "journal: one run ID per run, the events, priorities, steps, no secret" python3 -c '
import json, re, sys
START, SUCCESS, FAILURE, ROLLBACK = ("9e6b06943b364303a515c3833cc67516", "280d3df32c6949f1a2df711a828a6079",
                                     "30edb7a4ddde4f61843f94f969e4b157", "8a371f3339b7493080e6bcc38e99a0c1")
text = open(sys.argv[1]).read()
entries = [json.loads(line) for line in text.splitlines() if line.strip()]
assert "S3cret" not in text, "the password reached the journal"
runs = {}
for e in entries:
    assert re.fullmatch("[0-9a-f]{32}", e.get("QV6_RUN_ID", "")), e
    runs.setdefault(e["QV6_RUN_ID"], []).append(e)
assert len(runs) >= 7, sorted(runs)
order = sorted(runs.values(), key=lambda r: int(r[0]["__REALTIME_TIMESTAMP"]))
commands = [r[0]["QV6_COMMAND"] for r in order]
assert commands[:3] == ["install"] * 3 and commands[-1] == "install" and "uninstall" in commands, commands
for run in order:
    ids = [e.get("MESSAGE_ID") for e in run if e.get("MESSAGE_ID")]
    assert ids.count(START) == 1 and ids[0] == START, ids
    assert {e["QV6_COMMAND"] for e in run} == {run[0]["QV6_COMMAND"]}, run
    start = next(e for e in run if e.get("MESSAGE_ID") == START)
    assert start["MESSAGE"] in ("Starting installer", "Starting uninstaller") and start["PRIORITY"] == "6", start
    outcome = [i for i in ids if i in (SUCCESS, FAILURE)]
    assert outcome in ([SUCCESS], [FAILURE]), (run[0]["QV6_COMMAND"], ids)
    assert outcome == [FAILURE] or run is not order[-1], ids
assert all(FAILURE not in [e.get("MESSAGE_ID") for e in run] for run in order[:3]), "the first three runs succeed"
failed = order[-1]
assert ROLLBACK in [e.get("MESSAGE_ID") for e in failed], [e["MESSAGE"] for e in failed]
end = next(e for e in failed if e.get("MESSAGE_ID") == FAILURE)
assert end["PRIORITY"] == "3" and end["MESSAGE"] == "qv6-setup install failed with exit status 1", end
errors = [e for e in failed if e["PRIORITY"] == "3" and e.get("MESSAGE_ID") != FAILURE]
assert errors and all(e.get("QV6_STEP") for e in errors), [(e["MESSAGE"], e.get("QV6_STEP")) for e in errors]
assert any(e.get("QV6_STEP") and e["PRIORITY"] == "6" for e in order[0]), "no step named in the installation"
' "$journal"
echo "   the first installation as the journal holds it (priority, step, message):"
python3 -c '
import json, sys
entries = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
first = min(entries, key=lambda e: int(e["__REALTIME_TIMESTAMP"]))["QV6_RUN_ID"]
run = [e for e in entries if e["QV6_RUN_ID"] == first]
for e in run[:40]:
    print("     {} {:<40} {}{}".format(e["PRIORITY"], e.get("QV6_STEP", "-")[:40], e["MESSAGE"][:90],
                                     "  [MESSAGE_ID " + e["MESSAGE_ID"][:8] + "…]" if e.get("MESSAGE_ID") else ""))
print("     … {} entries, QV6_RUN_ID={}, QV6_COMMAND={}".format(len(run), first, run[0]["QV6_COMMAND"]))
' "$journal"
history=$CT_DIR/history.json
ct cat /var/lib/qv6-setup/history.json >"$history"
# The history names each run by the ID of its journal entries; the failed
# installation, the last run, rolled back.
check "history: the journal's run IDs, the failed installation last and rolled back" python3 -c '
import json, sys
entries = [json.loads(line) for line in open(sys.argv[1]).read().splitlines() if line.strip()]
runs = json.load(open(sys.argv[2]))["runs"]
assert runs and {r["run_id"] for r in runs} <= {e["QV6_RUN_ID"] for e in entries}, [r["run_id"] for r in runs]
last = runs[-1]
assert (last["kind"], last["result"], last["rolled_back"]) == ("new-installation", "failure", True), last
assert last["run_id"] == max(entries, key=lambda e: int(e["__REALTIME_TIMESTAMP"]))["QV6_RUN_ID"], last
' "$journal" "$history"

echo "== a new installation cut off mid-copy by a power cut, installed again after the reboot"
container_stop
cut=$(mktemp -d /var/tmp/qv6-powercut.XXXXXX)
mkdir -p "$cut/opt" "$cut/units" "$cut/state"
chmod 0700 "$cut/state"
binds=(--bind="$cut/opt":/opt --bind="$cut/units":/etc/systemd/system --bind="$cut/state":/var/lib/qv6-setup)
if container_start qv6-powercut "$build" "${binds[@]}"; then
  # strace holds each folder the copy makes for a second.
  ct sh -c 'strace -o /dev/null -e trace=mkdir -e inject=mkdir:delay_exit=1000000 /qv6/qv6-setup install \
    >/dev/null 2>&1 &'
  for ((i = 0; i < 300; i++)); do
    grep -q '"step": "Copying files to destination folders"' "$cut/state/journal.json" 2>/dev/null && break
    sleep 0.1
  done
  sleep 1
  check "cut off while copying" grep -q '"step": "Copying files to destination folders"' "$cut/state/journal.json"
  container_cut
  check "the run left a partial installation" test -d "$cut/opt/Tellurix/ServerV6/data"
  if container_start qv6-powercut-2 "$build" "${binds[@]}"; then
    out=$(ct env NO_COLOR=1 /qv6/qv6-setup install 2>&1)
    check "install after the reboot exits 0" equals "$?" 0
    check "recovery reported" grep -q '^:: Found an interrupted new-installation (at: Copying files to destination folders), finishing its rollback... DONE$' <<<"$out"
    check "then a new installation" grep -q '^:: Setup has determined that this is a new installation$' <<<"$out"
    check "both services active after the reboot" active qv6-marlodb qv6-webrest
    check "installation tree as after an uninterrupted installation" \
      equals "$(ct find /opt/Tellurix/ServerV6 -printf '%P %y %m\n' | sort)" "$installed_tree"
    check "Web/REST unit file as written after the reboot" \
      equals "$(ct cat /etc/systemd/system/qv6-webrest.service)" "$expected_unit"
    check "journal as after an uninterrupted installation" \
      equals "$(ct sed 's/"finished_at": "[^"]*"/"finished_at": "T"/' /var/lib/qv6-setup/journal.json)" "$installed_journal"
    container_stop
  else
    check "second boot" false
  fi
else
  check "first boot with bound folders" false
fi
rm -rf "$cut"

checks_summary
