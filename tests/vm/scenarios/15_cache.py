"""An SSD cache on D8 (set up by the scenario with lvconvert --type cache, writethrough) for a volume
that the agent made in group ekvg2 on D5 and extended with vg_extend: lvcache_detail, vg_member's cache
role, vgcache_remove; the volume's data survives.  Removes ekvg2 at the end."""

import os

from ekvm import call, check, disk, read_text, require, settle, sh

TIMEOUT = 600
VG = "ekvg2"


def run():
    d5, d8 = disk("D5"), disk("D8")
    for d in (d5, d8):
        sh(["wipefs", "-a", d])
    r = call("vg_create", {"name": VG, "devs": [d5]})
    require("vg_create ekvg2 on D5", r.get("err") == 0, r)
    r = call("lv_create", {"vg": VG, "lv": "data", "type": "linear", "fstype": "ext4", "size": 128}, timeout=600)
    require("lv_create ekvg2/data", r.get("err") == 0, r)
    with open("/mnt/%s/data/keep.txt" % VG, "w") as f:
        f.write("cached data\n")
    sh(["sync"])
    r = call("vg_extend", {"name": VG, "devs": [d8]})
    require("vg_extend with the SSD", r.get("err") == 0 and r["results"]["name"] == VG, r)
    pool = "%s_data_ssd_cache" % VG
    require("cache pool on the SSD", sh(["lvcreate", "-y", "--type", "cache-pool", "-L", "64", "-n", pool, VG, d8]).ok)
    conv = sh(["lvconvert", "-y", "--type", "cache", "--cachepool", "%s/%s" % (VG, pool), "--cachemode", "writethrough",
               "%s/data" % VG])
    require("lvconvert --type cache", conv.ok, conv)
    settle()

    detail = call("lvcache_detail", {"vg": VG, "lv": "data"})
    res = detail.get("results", {})
    check("lvcache_detail reports the cache on the SSD", detail.get("err") == 0 and res.get("lv_layout") == "cache"
          and res.get("cache_mode") == "writethrough" and res.get("lvpath") == d8 and res.get("size", 0) > 0, detail)
    member = call("vg_member", {"name": VG})
    check("vg_member marks the SSD as a cache device", member.get("results", {}).get(d8, {}).get("cache") == 2
          and member.get("results", {}).get(d5, {}).get("cache") == 0, member)
    bad = call("lvcache_detail", {"vg": VG, "lv": "data||lv_name=x"})
    check("a selection smuggled into the volume name is refused", bad.get("err") == 9995, bad)

    r = call("vgcache_remove", {"dev": d8})
    check("vgcache_remove takes the SSD out", r.get("err") == 0, r)
    layout = sh(["lvs", "--noheading", "-o", "lv_layout", "%s/data" % VG]).out.strip()
    check("the volume is no longer cached", "cache" not in layout, layout)
    check("the SSD is no longer a PV", sh(["pvs", d8]).rc != 0)
    check("the data survived the uncaching", read_text("/mnt/%s/data/keep.txt" % VG) == "cached data\n")

    sh(["umount", "/mnt/%s/data" % VG])
    r = call("vg_remove", {"name": VG})
    check("vg_remove ekvg2", r.get("err") == 0, r)
    sh(["pvremove", "-y", d5])
    for d in (d5, d8):
        sh(["wipefs", "-a", d])
