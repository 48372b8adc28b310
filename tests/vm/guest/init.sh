#!/bin/bash
# PID 1 of the test guest, second stage (started by /sbin/ekvm-init from the
# run's tar, unpacked in /ekvm).  Brings up the few services the storage tools
# need (no systemd), runs the scenarios, writes the results as a tar onto the
# virtio disk with serial "ekvm-out" and powers off.  Whatever happens, the
# machine ends with a power-off so the host never waits for its time-out.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export LANG=C.UTF-8 HOME=/root TERM=dumb
OUT=/ekvm-out

say() { echo "ekvm: $*"; }

power_off() {
    sync
    echo o >/proc/sysrq-trigger
    sleep 60
}
trap power_off EXIT

by_serial() {
    local b
    for b in /sys/block/vd*; do
        [ "$(cat "$b/serial" 2>/dev/null)" = "$1" ] && { echo "/dev/${b##*/}"; return 0; }
    done
    return 1
}

say "second stage up after $(cut -d' ' -f1 /proc/uptime) s"
mkdir -p /dev/pts /dev/shm "$OUT"
mount -t devpts -o gid=5,mode=620 devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t tmpfs -o mode=755 tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t configfs configfs /sys/kernel/config 2>/dev/null || { modprobe configfs; mount -t configfs configfs /sys/kernel/config; }
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
[ -e /dev/stdin ] || ln -s /proc/self/fd/0 /dev/stdin
[ -e /dev/stdout ] || ln -s /proc/self/fd/1 /dev/stdout
[ -e /dev/stderr ] || ln -s /proc/self/fd/2 /dev/stderr
mkdir -p /run/lock /run/ekvm /run/dbus
hostname ekvm

# update-initramfs takes minutes under emulation and is not what a test
# checks: the stub only records its calls (read them with ekvm.stub_calls).
cat >/usr/sbin/update-initramfs <<'EOF'
#!/bin/sh
mkdir -p /run/ekvm
echo "$*" >>/run/ekvm/stub-update-initramfs.calls
exit 0
EOF
chmod 755 /usr/sbin/update-initramfs

# targetcli-fb needs a system bus; dbus needs a machine id.
[ -s /etc/machine-id ] || dbus-uuidgen >/etc/machine-id
dbus-daemon --system --fork || say "dbus-daemon failed"

/lib/systemd/systemd-udevd --daemon --resolve-names=never || say "systemd-udevd failed"
udevadm trigger --type=subsystems --action=add
udevadm trigger --type=devices --action=add
udevadm settle --timeout=120 || say "udevadm settle timed out"
say "devices settled after $(cut -d' ' -f1 /proc/uptime) s"

python3 -u /ekvm/runner.py "$OUT" 2>&1 | tee "$OUT/runner.txt"
rc=${PIPESTATUS[0]}
if [ -s "$OUT/kernel-oops.txt" ]; then
    say "the kernel oopsed; the runner ended the run (its summary says where)"
elif [ "$rc" != 0 ] || [ ! -s "$OUT/status" ]; then
    # The runner itself broke: say so rather than leave the host guessing at a boot failure.
    { echo "the in-guest runner ended with exit code $rc; its output:"; tail -n 30 "$OUT/runner.txt"; } >>"$OUT/summary.txt"
    echo FAIL >"$OUT/status"
fi

cp -a /run/ekvm/. "$OUT/" 2>/dev/null
for f in /var/log/hx20vov.log*; do [ -e "$f" ] && cp -a "$f" "$OUT/"; done
dmesg >"$OUT/dmesg.txt" 2>&1
cat /proc/mdstat >"$OUT/mdstat.txt" 2>&1
# After an oops, devices may hang whoever opens them: the results go out without a device list.
[ -s "$OUT/kernel-oops.txt" ] ||
    lsblk -o NAME,SIZE,TYPE,TRAN,MODEL,SERIAL,WWN,PHY-SEC,ROTA >"$OUT/lsblk.txt" 2>&1

if dev=$(by_serial ekvm-out); then
    tar -C "$OUT" -cf "$dev" . && sync && say "results written to $dev"
else
    say "no result disk (serial ekvm-out)"
fi
say "done after $(cut -d' ' -f1 /proc/uptime) s"
