"""SAN targets, the initiator: open-iscsi (iscsid started here) discovers tgt1 of 20_san_create on
127.0.0.1:3260, logs in with CHAP and sees a new SCSI disk of the exported disk's size and unit serial; data
written through it reads back from the backing disk; RAID cannot take the exported disk.  Leaves iscsid
running, logged out."""

import os

from ekvm import call, check, require, sh
import sanvm
from sanvm import CHAP_SECRET, CHAP_USER

TIMEOUT = 300


def run():
    st = sanvm.state()
    require("iscsid", sanvm.start_iscsid())
    r, found = sanvm.discover()
    require("discovery on %s finds tgt1" % sanvm.PORTAL, r.ok and sanvm.iqn("tgt1") in found, r)
    sanvm.set_chap("tgt1", CHAP_USER, CHAP_SECRET)
    r = sanvm.login("tgt1")
    require("login to tgt1 with CHAP", r.ok, r)
    try:
        dev = sanvm.lun_device("tgt1")
        require("a new SCSI disk for LUN 0", dev is not None)
        check("its size is the exported disk's", sanvm.size_of(dev) == sanvm.size_of(st["export"]),
              {"initiator": sanvm.size_of(dev), "backing": sanvm.size_of(st["export"])})
        serial = sanvm.scsi_serial(dev)
        check("its unit serial is the disk's wwn", serial == "0x500a07510000000%s" % st["export_label"][1:], serial)

        pattern = os.urandom(1 << 20)
        with open("/tmp/san-pattern", "wb") as f:
            f.write(pattern)
        w = sh(["dd", "if=/tmp/san-pattern", "of=" + dev, "bs=1M", "count=1", "oflag=direct", "conv=fsync"])
        check("1 MiB written through the initiator", w.ok, w)
        b = sh(["dd", "if=" + st["export"], "of=/tmp/san-back", "bs=1M", "count=1", "iflag=direct"])
        with open("/tmp/san-back", "rb") as f:
            back = f.read()
        check("the backing disk holds what the initiator wrote", b.ok and back == pattern, b)
    finally:
        sanvm.logout("tgt1")
    check("no session left", sh(["iscsiadm", "-m", "session"]).rc == 21)

    # The exported disk is claimed: RAID cannot take it, nor touch the other disk.
    reply = call("raid_create", {"devs": [st["export"], st["open"]], "level": 1})
    check("raid_create over the exported disk is refused", reply.get("err") == 9986 and
          st["export"] in reply.get("errmsg", ""), reply)
    check("the other disk is untouched", not sh(["wipefs", "--noheadings", st["open"]]).out.strip())
