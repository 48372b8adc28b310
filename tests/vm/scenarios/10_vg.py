"""Volume group ekvg1 over D5 and D6 through vg_create; vg_allist, vg_member and lvm_alload against
vgs, lvs and pvs of the guest.  Leaves ekvg1 for 11_* to 14_* (14_vg_remove removes it)."""

import json

from ekvm import call, check, disk, require, settle, sh

TIMEOUT = 300
VG = "ekvg1"


def lvm_json(tool, fields):
    r = sh([tool, "--reportformat", "json", "--units", "m", "-o", fields])
    return json.loads(r.out)["report"][0] if r.ok else {}


def run():
    d5, d6 = disk("D5"), disk("D6")
    sh(["wipefs", "-a", d5])
    sh(["wipefs", "-a", d6])
    reply = call("vg_create", {"name": VG, "devs": [d5, d6, d5]})
    require("vg_create over D5 and D6", reply.get("err") == 0, reply)
    check("vg_create answers the group's details", reply["results"].get("name") == VG
          and set(reply["results"]) == {"name", "size", "free", "attr"}, reply)
    settle()
    pvs = {row["pv_name"] for row in lvm_json("pvs", "pv_name,vg_name")["pv"] if row["vg_name"] == VG}
    check("the group holds exactly D5 and D6", pvs == {d5, d6}, pvs)

    listed = call("vg_allist")
    vgs = {row["vg_name"]: row for row in lvm_json("vgs", "vg_name,vg_size,vg_free")["vg"]}
    check("vg_allist matches vgs", listed.get("err") == 0 and VG in listed["results"]
          and listed["results"][VG]["size"] == vgs[VG]["vg_size"], {"agent": listed, "vgs": vgs})

    member = call("vg_member", {"name": VG})
    check("vg_member lists D5 and D6 with their cache role", member.get("err") == 0
          and set(member["results"]) == {d5, d6}
          and all(v.get("cache") == 0 for v in member["results"].values()), member)

    alload = call("lvm_alload")
    group = alload.get("results", {}).get(VG, {})
    check("lvm_alload shows the group's devices as pvs does", set(group.get("devs", {})) == {d5, d6}, alload)

    again = call("vg_create", {"name": VG, "devs": [disk("D7")]})
    check("a second group of the same name is refused with 9993", again.get("err") == 9993, again)
    bad = call("vg_create", {"name": "../etc", "devs": [disk("D7")]})
    check("a bad group name is refused with 9995", bad.get("err") == 9995, bad)
    bad = call("vg_member", {"name": "-ay"})
    check("vg_member refuses a name LVM would read as an option", bad.get("err") == 9995, bad)
    busy = call("vg_create", {"name": "ekvg9", "devs": [d5]})
    check("a device of a group is refused with 9982", busy.get("err") == 9982, busy)
