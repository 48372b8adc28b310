#!/bin/bash
# Builds the Debian 12 guest image of the real-kernel test suite into OUTDIR:
#   root.img     ext4 root file system (raw), never modified once built
#   vmlinuz      the guest's own kernel
#   initrd.img   its initramfs
#   packages.lst the installed package versions
# The image holds only stock Debian plus /sbin/ekvm-init, a tiny first-stage
# init that unpacks the per-run tar (virtio disk with serial "ekvm-in") and
# hands over to the init script inside it, so changes to the harness or the
# scenarios never need a new image.
#
# Usage: build-image.sh OUTDIR PACKAGES-FILE
# Needs root, debootstrap and mkfs.ext4.  The Debian mirror is taken from this
# machine's apt configuration (or EK_VM_MIRROR).
set -euo pipefail

die() { echo "build-image: $*" >&2; exit 1; }

[ $# -eq 2 ] || die "usage: build-image.sh OUTDIR PACKAGES-FILE"
OUTDIR=$1
PKGFILE=$2
SUITE=bookworm

[ "$(id -u)" = 0 ] || die "must run as root (debootstrap and mkfs.ext4 -d keep file owners only as root)"
command -v debootstrap >/dev/null || die "debootstrap not found (install debootstrap: tools/deps.sh EK_TEST_PKGS)"
command -v mkfs.ext4 >/dev/null || die "mkfs.ext4 not found (install e2fsprogs)"
[ -r "$PKGFILE" ] || die "package list $PKGFILE not readable"

# The first plain http(s) Debian repository of the host that serves $SUITE
# itself (not -updates or -security), from deb822 .sources files or the
# one-line format.
host_mirror() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -r "$f" ] || continue
        awk -v suite="$SUITE" '
            function flush() {
                if (types ~ /(^|[ \t])deb([ \t]|$)/ && enabled != "no") {
                    n = split(suites, s, /[ \t]+/)
                    for (i = 1; i <= n; i++) if (s[i] == suite) {
                        m = split(uris, u, /[ \t]+/)
                        for (j = 1; j <= m; j++) if (u[j] ~ /^https?:\/\//) { print u[j]; found = 1; exit }
                    }
                }
                types = ""; suites = ""; uris = ""; enabled = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            { line = $0; key = tolower(line); sub(/:.*/, "", key); val = line; sub(/^[^:]*:[ \t]*/, "", val)
              if (key == "types") types = val; else if (key == "suites") suites = val
              else if (key == "uris") uris = val; else if (key == "enabled") enabled = tolower(val) }
            END { if (!found) flush() }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -r "$f" ] || continue
        awk -v suite="$SUITE" '
            /^[ \t]*deb[ \t]/ {
                i = 2
                if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
                if ($i ~ /^https?:\/\// && $(i + 1) == suite) print $i
            }' "$f"
    done
}

MIRROR=${EK_VM_MIRROR:-$(host_mirror | head -n 1)}
[ -n "$MIRROR" ] || die "no http(s) Debian $SUITE repository found in /etc/apt/sources.list{,.d}; set EK_VM_MIRROR"

PACKAGES=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$PKGFILE" | grep -v '^$' | paste -sd, -)
[ -n "$PACKAGES" ] || die "empty package list $PKGFILE"

mkdir -p "$(dirname "$OUTDIR")"
WORK=$(mktemp -d "$OUTDIR.tmp.XXXXXX")
TREE=$WORK/tree

cleanup() {
    # debootstrap leaves proc/sys mounted inside the tree when it fails
    if [ -d "$TREE" ]; then
        findmnt -rn -o TARGET | grep -F "$TREE/" | sort -r | while read -r m; do umount -l "$m" || true; done
    fi
    rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT

echo "build-image: debootstrap $SUITE from $MIRROR into $TREE"
KEYRING=()
[ -r /usr/share/keyrings/debian-archive-keyring.gpg ] && KEYRING=(--keyring=/usr/share/keyrings/debian-archive-keyring.gpg)
start=$SECONDS
if ! DEBIAN_FRONTEND=noninteractive debootstrap --variant=minbase --components=main "${KEYRING[@]}" \
        --include="$PACKAGES" "$SUITE" "$TREE" "$MIRROR" >"$WORK/debootstrap.out" 2>&1; then
    tail -n 40 "$WORK/debootstrap.out" >&2
    [ -r "$TREE/debootstrap/debootstrap.log" ] && tail -n 40 "$TREE/debootstrap/debootstrap.log" >&2
    die "debootstrap failed"
fi
echo "build-image: debootstrap took $((SECONDS - start)) s"

chroot "$TREE" dpkg-query -W -f '${Package} ${Version}\n' >"$WORK/packages.lst"

# The guest's own kernel and initramfs: its modules match the tree.
KVER=$(basename "$(ls -1 "$TREE"/boot/vmlinuz-* | sort -V | tail -n 1)")
KVER=${KVER#vmlinuz-}
[ -n "$KVER" ] && [ -r "$TREE/boot/initrd.img-$KVER" ] || die "no kernel or initramfs in the guest tree"
cp "$TREE/boot/vmlinuz-$KVER" "$WORK/vmlinuz"
cp "$TREE/boot/initrd.img-$KVER" "$WORK/initrd.img"
echo "$KVER" >"$WORK/kernel-version"

# First-stage init.  Kept tiny and stable: everything else comes with each run.
cat >"$TREE/sbin/ekvm-init" <<'EOF'
#!/bin/sh
# PID 1 of the ekagent test guest, first stage: unpack the run's tar from the
# virtio disk whose serial is "ekvm-in" and hand over to its init.sh.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
# The initramfs has usually mounted these already.
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sysfs /sys
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
echo 1 >/proc/sys/kernel/sysrq
dev=
for b in /sys/block/vd*; do
    [ "$(cat "$b/serial" 2>/dev/null)" = ekvm-in ] && dev=/dev/${b##*/}
done
if [ -n "$dev" ] && mkdir -p /ekvm && tar -xf "$dev" -C /ekvm && [ -x /ekvm/init.sh ]; then
    exec /ekvm/init.sh
fi
echo "ekvm-init: cannot unpack the run tar (disk with serial ekvm-in: '${dev:-none}')"
sync
echo o >/proc/sysrq-trigger
sleep 60
EOF
chmod 755 "$TREE/sbin/ekvm-init"
echo ekvm >"$TREE/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\tekvm\n' >"$TREE/etc/hosts"
: >"$TREE/etc/machine-id"

# Nothing the tests read: package caches, documentation, translations.
rm -rf "$TREE"/var/cache/apt/archives/*.deb "$TREE"/var/lib/apt/lists/* \
       "$TREE"/usr/share/doc/* "$TREE"/usr/share/man/* "$TREE"/usr/share/info/* \
       "$TREE"/usr/share/locale/* "$TREE"/boot/*

# Room for what the tests write (logs, configuration, mount points) beside
# the tree; the raw file is sparse, and each run writes to an overlay.
used_mb=$(du -sm --apparent-size "$TREE" | cut -f1)
size_mb=$(( used_mb * 3 / 2 + 1024 ))
[ "$size_mb" -ge 2048 ] || size_mb=2048
start=$SECONDS
mkfs.ext4 -q -F -L ekvm-root -d "$TREE" "$WORK/root.img" "${size_mb}M" >"$WORK/mkfs.out" 2>&1 \
    || { cat "$WORK/mkfs.out" >&2; die "mkfs.ext4 -d failed"; }
echo "build-image: root file system ${size_mb} MiB (${used_mb} MiB used), mkfs took $((SECONDS - start)) s"

rm -rf --one-file-system "$TREE"
rm -f "$WORK/debootstrap.out" "$WORK/mkfs.out"
rm -rf --one-file-system "$OUTDIR"
chmod 755 "$WORK"
mv "$WORK" "$OUTDIR"
trap - EXIT
echo "build-image: guest image ready in $OUTDIR (kernel $KVER)"
