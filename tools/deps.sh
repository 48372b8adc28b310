# Debian 12 packages the agent's build needs.
EK_BUILD_PKGS=(build-essential cmake ninja-build pkg-config qtbase5-dev libqt5network5
               libsqlite3-dev libssl-dev libudev-dev)
# What the agent runs, as a package of it would depend on: the disk, RAID,
# LVM, LUKS and file-system tools, the SMART and standby probes, the mount
# tools, sudo (the LVM and ZFS queries run through it), the account and
# Samba tools, targetcli with rtslib for the SAN targets, and the pieces of
# a boot restore.  hddtemp and ZFS are not in Debian 12's main archive.
EK_RUN_PKGS=(util-linux mount bsdutils coreutils gzip procps psmisc systemd
             parted lvm2 thin-provisioning-tools mdadm initramfs-tools cryptsetup-bin
             smartmontools hdparm e2fsprogs xfsprogs btrfs-progs ntfs-3g
             sudo passwd login openssl samba-common-bin
             targetcli-fb python3-rtslib-fb)
# For the test command only: the libraries the benchmarks compare against,
# clang with its libFuzzer runtime for the fuzz targets,
# the tools the tests run for real on this machine, and the QEMU guest builder.
EK_TEST_PKGS=(libconcurrentqueue-dev libspdlog-dev clang libclang-rt-14-dev
              util-linux bsdutils gzip iproute2 parted lvm2 e2fsprogs xfsprogs btrfs-progs ntfs-3g cryptsetup-bin
              sqlite3 openssl procps psmisc
              curl python3 python3-websockets chromium
              passwd login samba-common-bin smbclient
              python3-rtslib-fb
              qemu-system-x86 qemu-utils debootstrap)
# What the benchmarks measure against (bench_http: wrk against nginx; the
# queue's and the logger's peers; the LVM and account tools), and valgrind
# for their instruction counts.
EK_BENCH_PKGS=(nginx wrk libconcurrentqueue-dev libspdlog-dev valgrind lvm2 parted util-linux passwd)

ek_install_deps() {
    local want=("${EK_BUILD_PKGS[@]}")
    [ "$1" = run ] || [ "$1" = test ] && want+=("${EK_RUN_PKGS[@]}")
    [ "$1" = test ] && want+=("${EK_TEST_PKGS[@]}")
    [ "$1" = bench ] && want+=("${EK_BENCH_PKGS[@]}")
    local missing=() p
    for p in "${want[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
}
