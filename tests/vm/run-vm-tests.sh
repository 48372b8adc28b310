#!/bin/bash
# The real-kernel test suite: boots a Debian 12 guest under QEMU (md,
# device-mapper and LIO in its stock kernel, nine SATA data disks), runs the
# freshly built ekagent inside and the scenarios of tests/vm/scenarios against
# it, and prints their results.  Exits non-zero on any failed check, a boot
# failure or a time-out.
#
# Usage: run-vm-tests.sh --agent EKAGENT [--work DIR] [--cache DIR]
#
# Environment:
#   EK_VM_CACHE      cache of guest images (default: --cache, else <work>/../vm-cache)
#   EK_VM_ACCEL      auto (default: kvm when the guest kernel boots under it, else tcg), kvm or tcg
#   EK_VM_TIMEOUT    hard limit on the guest's run in seconds (default 1500)
#   EK_VM_SCENARIOS  comma-separated patterns of scenarios to run (default: all), e.g. 01_*
#   EK_VM_ASAN_OPTIONS  ASAN_OPTIONS for the agent in the guest
#   EK_VM_MIRROR     Debian mirror for building the image (default: from this machine's apt sources)
#   EK_VM_KEEP=1     keep the overlay and data disks of the run
#   EK_VM_REPEAT     run the scenarios this many times in a row in the one guest (default 1); the
#                    guest must be as it was before the first round after each
set -uo pipefail

HERE=$(dirname "$(readlink -f "$0")")
PROG=vm_realkernel
AGENT=
WORK=
CACHE=

fail() { echo "$PROG: FAILED: $*" >&2; exit 1; }
note() { echo "$PROG: $*"; }

while [ $# -gt 0 ]; do
    case $1 in
        --agent) AGENT=$2; shift 2 ;;
        --work) WORK=$2; shift 2 ;;
        --cache) CACHE=$2; shift 2 ;;
        *) fail "unknown argument $1 (usage: run-vm-tests.sh --agent EKAGENT [--work DIR] [--cache DIR])" ;;
    esac
done
[ -n "$AGENT" ] || fail "no --agent given"
[ -f "$AGENT" ] && [ -x "$AGENT" ] || fail "the agent binary $AGENT does not exist (build the ekagent target first)"
AGENT=$(readlink -f "$AGENT")
WORK=$(readlink -m "${WORK:-$PWD/vm-run}")
CACHE=$(readlink -m "${EK_VM_CACHE:-${CACHE:-$(dirname "$WORK")/vm-cache}}")
TIMEOUT=${EK_VM_TIMEOUT:-1500}
SCENARIOS=${EK_VM_SCENARIOS:-}
ASAN=${EK_VM_ASAN_OPTIONS:-}
REPEAT=${EK_VM_REPEAT:-1}
[[ $TIMEOUT =~ ^[0-9]+$ ]] && [ "$TIMEOUT" -ge 120 ] || fail "EK_VM_TIMEOUT must be a number of seconds >= 120"
[[ $SCENARIOS =~ ^[][A-Za-z0-9_*?,.-]*$ ]] || fail "EK_VM_SCENARIOS may hold only names, patterns and commas"
[[ $ASAN =~ ^[A-Za-z0-9_=:,./-]*$ ]] || fail "EK_VM_ASAN_OPTIONS holds unexpected characters"
[[ $REPEAT =~ ^[1-9]$ ]] || fail "EK_VM_REPEAT must be a number from 1 to 9"

# Booting the guest needs QEMU; building its image needs debootstrap too.
# Without them the suite fails: a skipped real-kernel suite must not look green.
for tool in qemu-system-x86_64 qemu-img tar flock timeout; do
    command -v "$tool" >/dev/null ||
        fail "cannot boot the test guest: $tool not found (install the packages of tools/deps.sh EK_TEST_PKGS: qemu-system-x86 qemu-utils debootstrap e2fsprogs)"
done

case ${EK_VM_ACCEL:-auto} in
    auto|kvm|tcg) ;;
    *) fail "EK_VM_ACCEL must be auto, kvm or tcg" ;;
esac
KVM_CPU=host,-arch-capabilities

# ---------------------------------------------------------------------------
# The guest image, built once per package list and image script.
KEY=$(cat "$HERE/packages.txt" "$HERE/build-image.sh" | sha256sum | cut -c1-16)
IMG=$CACHE/img-$KEY
mkdir -p "$CACHE" || fail "cannot create the image cache $CACHE"
t_start=$SECONDS
image_note="cached"
if [ ! -f "$IMG/ok" ]; then
    exec 9>"$CACHE/.lock"
    flock -w 3600 9 || fail "cannot lock the image cache $CACHE"
    if [ ! -f "$IMG/ok" ]; then
        command -v debootstrap >/dev/null ||
            fail "cannot build the test guest: debootstrap not found (install the packages of tools/deps.sh EK_TEST_PKGS)"
        command -v mkfs.ext4 >/dev/null || fail "cannot build the test guest: mkfs.ext4 not found (install e2fsprogs)"
        # Leftovers: failed builds, and images of other package lists unused for two weeks.
        for d in "$CACHE"/img-*; do
            [ -d "$d" ] && [ "$d" != "$IMG" ] || continue
            case $d in
                *.tmp.*) [ -n "$(find "$d" -maxdepth 0 -mmin +720)" ] || continue ;;
                *) [ -z "$(find "$d/last-used" -mtime -14 2>/dev/null)" ] || continue ;;
            esac
            findmnt -rn -o TARGET | grep -F "$d/" | sort -r | while read -r m; do umount -l "$m"; done
            rm -rf --one-file-system "$d"
        done
        note "building the guest image $IMG (debootstrap, a few minutes)"
        bash "$HERE/build-image.sh" "$IMG" "$HERE/packages.txt" || fail "the guest image could not be built"
        touch "$IMG/ok"
        image_note="built in $((SECONDS - t_start)) s"
    fi
    flock -u 9
    exec 9>&-
fi
touch "$IMG/last-used"

# KVM when it can boot the guest's kernel.  An openable /dev/kvm is not enough:
# some nested hypervisors (PVM) run only kernels built for them, and a stock
# kernel then hangs silently.  A bare boot of the kernel tells within seconds
# (it prints its banner, then panics for want of a root file system).
kvm_boots() {
    [ -e /dev/kvm ] && (exec 3<>/dev/kvm) 2>/dev/null || { kvm_why="/dev/kvm cannot be opened"; return 1; }
    kvm_why="the guest kernel does not boot under KVM on this host"
    # The answer holds until the host reboots or the kernel changes.
    local boot_id stamp=$IMG/kvm-probe result= log pid i
    boot_id=$(cat /proc/sys/kernel/random/boot_id 2>/dev/null)
    if [ -n "$boot_id" ] && [ -r "$stamp" ] && [ "$(head -n 1 "$stamp")" = "$boot_id" ]; then
        result=$(sed -n 2p "$stamp")
    else
        log=$(mktemp "$CACHE/kvm-probe.XXXXXX")
        qemu-system-x86_64 -M q35 -accel kvm -cpu "$KVM_CPU" -m 256 -nodefaults -no-user-config \
            -display none -no-reboot -monitor none -serial "file:$log" -kernel "$IMG/vmlinuz" \
            -append "console=ttyS0 earlyprintk=ttyS0 panic=-1" </dev/null >/dev/null 2>&1 &
        pid=$!
        result=no
        for i in $(seq 40); do
            grep -q "Linux version" "$log" && { result=yes; break; }
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.25
        done
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        rm -f "$log"
        [ -n "$boot_id" ] && printf '%s\n%s\n' "$boot_id" "$result" 2>/dev/null >"$stamp"
    fi
    [ "$result" = yes ]
}
case ${EK_VM_ACCEL:-auto} in
    auto) if kvm_boots; then ACCEL=kvm; else ACCEL=tcg; note "not using KVM: $kvm_why"; fi ;;
    kvm) kvm_boots || fail "EK_VM_ACCEL=kvm but $kvm_why"; ACCEL=kvm ;;
    tcg) ACCEL=tcg ;;
esac

if [ "$ACCEL" = kvm ]; then
    ACCELARGS=(-accel kvm -cpu "$KVM_CPU")
else
    ACCELARGS=(-accel tcg,thread=multi -cpu max)
fi

# The first line a kernel prints of an oops, a BUG or a panic; not its lockup
# reports, which a slow emulated guest can print and live on from.  The guest's
# runner watches its kernel log for the same lines (run.json's "oops_re").
OOPS_LINES='(BUG: (kernel NULL pointer|unable to handle)|Oops: |general protection fault|kernel BUG at |invalid opcode: |Kernel panic)'
# On the console, with its time stamp, so that no scenario's log line can pass for one.
OOPS_RE="^\\[ *[0-9]+\\.[0-9]+\\] $OOPS_LINES"
# A guest whose kernel oopsed gets this long to send its results back and
# power off (its runner ends the run itself); then QEMU is stopped.
OOPS_GRACE=180

# One boot of the guest on a fresh overlay and blank data disks; the results
# land in $WORK/out.  Returns 0 when every check passed and 2 when the guest's
# kernel oopsed in its iSCSI initiator (see below); any other end fails the suite.
run_guest() {
    # Only what a previous run left here is removed: --work may name a shared directory.
    rm -rf --one-file-system "$WORK/stage" "$WORK/out"
    rm -f "$WORK"/d?.img "$WORK/overlay.qcow2" "$WORK/in.tar" "$WORK/out.img" "$WORK/console.log" "$WORK/qemu.txt"
    mkdir -p "$WORK/stage/scenarios" "$WORK/out" || fail "cannot create $WORK"
    cp "$AGENT" "$WORK/stage/ekagent" &&
        cp "$HERE"/guest/init.sh "$HERE"/guest/*.py "$WORK/stage/" &&
        cp "$HERE"/scenarios/*.py "$WORK/stage/scenarios/" &&
        chmod 755 "$WORK/stage/init.sh" "$WORK/stage/runner.py" "$WORK/stage/ekagent" ||
        fail "cannot stage the guest's input in $WORK"
    printf '{"scenarios": "%s", "budget_s": %d, "asan_options": "%s", "accel": "%s", "repeat": %d, "oops_re": "%s"}\n' \
        "$SCENARIOS" $((TIMEOUT - 90)) "$ASAN" "$ACCEL" "$REPEAT" "$OOPS_LINES" >"$WORK/stage/run.json"
    tar -C "$WORK/stage" --owner=0 --group=0 -cf "$WORK/in.tar" . || fail "cannot pack the guest's input"
    rm -rf "$WORK/stage"
    qemu-img create -q -f qcow2 -b "$IMG/root.img" -F raw "$WORK/overlay.qcow2" || fail "qemu-img create failed"
    truncate -s 256M "$WORK/out.img"

    # Data disks as in the recorded fixtures: D1..D7 "QEMU HARDDISK" with serial
    # QM0000n and wwn 0x500a0751000000nn, D7 with 4096-byte physical sectors, D8 an
    # SSD; and D9, another SSD.  Bus order as recorded: D7, D8 on ide.0/1, D1..D4 on ide.2-5, D5, D6 on
    # a second AHCI controller.
    DISKARGS=(-device ahci,id=ahci1)
    disk d7 ide.0 "model=QEMU HARDDISK" serial=QM00007 wwn=0x500a075100000007 physical_block_size=4096
    disk d8 ide.1 "model=QEMU SSD" serial=QMSSD0008 rotation_rate=1
    local n
    for n in 1 2 3 4; do
        disk d$n ide.$((n + 1)) "model=QEMU HARDDISK" serial=QM0000$n wwn=0x500a07510000000$n
    done
    disk d5 ahci1.0 "model=QEMU HARDDISK" serial=QM00005 wwn=0x500a075100000005
    disk d6 ahci1.1 "model=QEMU HARDDISK" serial=QM00006 wwn=0x500a075100000006
    # D9, a second SSD that a scenario tears out of the SCSI layer (a cache
    # device lost while its group is in use); not one of the recorded eight.
    disk d9 ahci1.2 "model=QEMU SSD" serial=QMSSD0009 rotation_rate=1

    note "booting the guest ($ACCEL, kernel $(cat "$IMG/kernel-version"), image $image_note); console: $WORK/console.log"
    local t_start=$SECONDS
    timeout -k 10 "$TIMEOUT" qemu-system-x86_64 \
        -M q35 "${ACCELARGS[@]}" -smp 2 -m 2048 \
        -nodefaults -no-user-config -display none -no-reboot -nic none \
        -serial "file:$WORK/console.log" -monitor none \
        -kernel "$IMG/vmlinuz" -initrd "$IMG/initrd.img" \
        -append "root=LABEL=ekvm-root rw console=ttyS0 init=/sbin/ekvm-init panic=1 quiet mitigations=off" \
        -drive "file=$WORK/overlay.qcow2,if=none,id=root,format=qcow2,cache=unsafe" -device virtio-blk-pci,drive=root \
        -drive "file=$WORK/out.img,if=none,id=out,format=raw,cache=unsafe" -device virtio-blk-pci,drive=out,serial=ekvm-out \
        -drive "file=$WORK/in.tar,if=none,id=in,format=raw,readonly=on" -device virtio-blk-pci,drive=in,serial=ekvm-in \
        "${DISKARGS[@]}" \
        </dev/null >"$WORK/qemu.txt" 2>&1 &
    qemu_pid=$!
    # timeout(1) runs in a process group of its own, out of reach of a Ctrl-C.
    trap 'kill -TERM "$qemu_pid" 2>/dev/null; wait "$qemu_pid"; fail "interrupted"' INT TERM
    # Tasks stuck in a kernel that oopsed can keep the guest from ever ending:
    # after the grace it is stopped rather than left to the hard time-out.
    local oops_at= stopped_after_oops=
    while kill -0 "$qemu_pid" 2>/dev/null; do
        if [ -z "$oops_at" ] && grep -Eq "$OOPS_RE" "$WORK/console.log" 2>/dev/null; then
            oops_at=$SECONDS
            note "the guest's kernel oopsed after $((SECONDS - t_start)) s; it has $OOPS_GRACE s to end the run"
        fi
        if [ -n "$oops_at" ] && [ $((SECONDS - oops_at)) -ge "$OOPS_GRACE" ]; then
            stopped_after_oops=1
            kill -TERM "$qemu_pid" 2>/dev/null
            break
        fi
        sleep 2
    done
    wait "$qemu_pid"
    local qemu_rc=$?
    trap - INT TERM
    local t_run=$((SECONDS - t_start))

    if [ "${EK_VM_KEEP:-0}" != 1 ]; then
        rm -f "$WORK"/d?.img "$WORK/overlay.qcow2" "$WORK/in.tar"
    fi
    tar -C "$WORK/out" -xf "$WORK/out.img" 2>/dev/null
    rm -f "$WORK/out.img"

    note "guest ran $t_run s under $ACCEL (image: $image_note); files: $WORK/out"
    if [ -r "$WORK/out/summary.txt" ]; then
        sed 's/^/  /' "$WORK/out/summary.txt"
    fi
    local status
    status=$(cat "$WORK/out/status" 2>/dev/null)

    if grep -Eq "$OOPS_RE" "$WORK/console.log"; then
        # The console has the whole oops even when the guest could not send it back.
        local oops
        oops=$(grep -E -A 60 "$OOPS_RE" "$WORK/console.log" | sed -n '1,/---\[ end trace/p' | head -n 80)
        sed 's/^/  console| /' <<<"$oops"
        [ -n "$stopped_after_oops" ] && note "the guest was stopped $OOPS_GRACE s after its kernel oopsed"
        # open-iscsi's kernel side (iscsi_tcp over libiscsi and the iSCSI
        # transport class) in Debian 12's kernel can oops when a target refuses a
        # login: its stop of the failed connection races with the clean-up work the
        # target's close starts.  The initiator is the test's client, not the system
        # under test, so an oops in one of those modules is retried once on a
        # fresh guest.  An oops anywhere else, or twice, fails the suite.
        # The function the kernel faulted in is on its first RIP line.
        if grep -E -m 1 'RIP: [0-9a-f]+:' <<<"$oops" |
           grep -Eq '\[(iscsi_tcp|libiscsi|libiscsi_tcp|scsi_transport_iscsi)\]'; then
            return 2
        fi
        fail "the guest's kernel oopsed (above); console: $WORK/console.log"
    fi
    if [ "$qemu_rc" = 124 ] || [ "$qemu_rc" = 137 ]; then
        tail -n 40 "$WORK/console.log" | sed 's/^/  console| /'
        fail "the guest did not finish within EK_VM_TIMEOUT=$TIMEOUT s (QEMU killed)"
    fi
    if [ "$qemu_rc" != 0 ]; then
        sed 's/^/  qemu| /' "$WORK/qemu.txt"
        fail "QEMU exited with $qemu_rc"
    fi
    if [ -z "$status" ]; then
        tail -n 60 "$WORK/console.log" | sed 's/^/  console| /'
        fail "the guest brought back no result (boot failure?); console: $WORK/console.log"
    fi
    [ -r "$WORK/out/result.json" ] || fail "the in-guest runner failed; its output: $WORK/out/runner.txt"
    [ "$status" = PASS ] || fail "scenario checks failed; details in $WORK/out/result.json, agent output in $WORK/out/agent-console.txt"
    return 0
}

disk() { # label bus properties...
    local label=$1 bus=$2; shift 2
    truncate -s 512M "$WORK/$label.img"
    local props
    props=$(IFS=,; echo "$*")
    DISKARGS+=(-drive "file=$WORK/$label.img,if=none,id=$label,format=raw,cache=unsafe"
               -device "ide-hd,drive=$label,bus=$bus,$props")
}

run_guest
rc=$?
if [ "$rc" = 2 ]; then
    rm -rf --one-file-system "$WORK/attempt-1"
    mkdir -p "$WORK/attempt-1"
    mv "$WORK/out" "$WORK/console.log" "$WORK/qemu.txt" "$WORK"/d?.img "$WORK/overlay.qcow2" "$WORK/attempt-1/" 2>/dev/null
    note "the oops above is the guest kernel's iSCSI initiator, not the agent: the suite runs again on a fresh guest (the first attempt's files: $WORK/attempt-1)"
    run_guest
    rc=$?
    [ "$rc" = 2 ] && fail "the guest's kernel oopsed in its iSCSI initiator a second time; console: $WORK/console.log"
fi
note "PASSED"
