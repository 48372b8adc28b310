"""Figures, not a pass/fail goal: lvm_alload through the agent against the tools it runs (`lvm
fullreport` and `df -T -BM`) run directly one after the other, over the guest's real groups (ekvg1
from 10_vg to 12_crypt).  The goal is an agent time within 110 % of the tools' own; the ratio is
logged and recorded in the check's detail."""

import time

from ekvm import call, check, log, sh

TIMEOUT = 300
ROUNDS = 7


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def run():
    agent, tools = [], []
    for _ in range(ROUNDS):
        t = time.monotonic()
        sh(["lvm", "fullreport", "--reportformat", "json", "--units", "m", "-a"])
        sh(["df", "-T", "-BM"])
        tools.append(time.monotonic() - t)
        t = time.monotonic()
        reply = call("lvm_alload")
        agent.append(time.monotonic() - t)
    figures = {"agent_ms": round(median(agent) * 1000, 1), "tools_ms": round(median(tools) * 1000, 1),
               "ratio_percent": round(100 * median(agent) / median(tools), 1)}
    log("lvm_alload figures (agent against lvm fullreport + df): %s" % figures)
    check("lvm_alload answers over the guest's groups (figures in detail)", reply.get("err") == 0, figures)
