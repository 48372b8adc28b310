"""Figures, not a pass/fail goal: lvm_alload through the agent against `lvm fullreport` run directly,
over the guest's real groups (ekvg1 from 10_vg to 12_crypt).  The goal is an agent time within 110 %
of the tool's own; the ratio is logged and recorded in the check's detail."""

import time

from ekvm import call, check, log, sh

TIMEOUT = 300
ROUNDS = 5


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def run():
    agent, tool = [], []
    for _ in range(ROUNDS):
        t = time.monotonic()
        reply = call("lvm_alload")
        agent.append(time.monotonic() - t)
        t = time.monotonic()
        sh(["lvm", "fullreport", "--reportformat", "json", "--units", "m", "-a"])
        tool.append(time.monotonic() - t)
    figures = {"agent_ms": round(median(agent) * 1000, 1), "tool_ms": round(median(tool) * 1000, 1),
               "ratio_percent": round(100 * median(agent) / median(tool), 1)}
    log("lvm_alload figures: %s" % figures)
    check("lvm_alload answers over the guest's groups (figures in detail)", reply.get("err") == 0, figures)
