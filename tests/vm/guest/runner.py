#!/usr/bin/python3
"""Runs the scenarios of the real-kernel test suite inside the guest.

Starts the agent under test with a temporary configuration, runs every
scenarios/NN_name.py in name order against it, stops it, and writes into OUTDIR:
  result.json  per scenario and per check: passed, messages
  summary.txt  the same, readable
  status       one word, PASS or FAIL
  agent-console.txt  the agent's standard output and error
"""

import fnmatch
import glob
import importlib.util
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ekvm  # noqa: E402

SANITIZER_RE = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer)|UndefinedBehaviorSanitizer|runtime error:")
DEFAULT_SCENARIO_TIMEOUT = 600
# After a scenario's time-out its clean-up code gets this long before it is cut short too.
CLEANUP_GRACE = 60
# How long the kernel watch collects an oops's lines before it ends the run.
OOPS_COLLECT = 15


class Timeout(Exception):
    pass


def tail(text, lines=40):
    return "\n".join(text.splitlines()[-lines:])


class Agent:
    """The ekagent process under test."""

    def __init__(self, binary, outdir, asan_options):
        self.binary = binary
        self.socket = ekvm.SOCKET
        self.rundir = os.path.dirname(self.socket)
        self.config = os.path.join(self.rundir, "config.json")
        self.console_path = os.path.join(outdir, "agent-console.txt")
        self.asan_options = asan_options
        self.proc = None
        self.starts = 0

    def start(self, timeout=120):
        """Start the agent and wait until its socket accepts connections."""
        os.makedirs(self.rundir, exist_ok=True)
        with open(self.config, "w") as f:
            json.dump({"localname": self.socket}, f)
        self.starts += 1
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = self.asan_options
        env["UBSAN_OPTIONS"] = "print_stacktrace=1"
        with open(self.console_path, "a") as console:
            console.write("=== ekagent start %d: %s --cfg %s ===\n" % (self.starts, self.binary, self.config))
            console.flush()
            self.proc = subprocess.Popen([self.binary, "--cfg", self.config], stdin=subprocess.DEVNULL,
                                         stdout=console, stderr=subprocess.STDOUT, cwd="/root", env=env)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if os.path.exists(self.socket):
                try:
                    ekvm.Client(self.socket, timeout=5).close()
                    return True
                except OSError:
                    pass
            time.sleep(0.2)
        return False

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def exit_code(self):
        return None if self.proc is None else self.proc.poll()

    def stop(self, timeout=30):
        """SIGTERM, then SIGKILL after timeout; returns (exit code, stopped in time)."""
        if self.proc is None:
            return None, True
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return self.proc.returncode, False
        return self.proc.returncode, True

    def restart(self, timeout=120):
        ekvm._drop_client()
        self.stop()
        return self.start(timeout)

    def console(self):
        return ekvm.read_text(self.console_path, "")


class KernelWatch(threading.Thread):
    """Reads the kernel log as it grows.  After an oops the guest's kernel is no
    longer one a result can be trusted on, and tasks stuck in it make every
    later step hang: on_oops(text) is called once with the oops's lines, from
    the first line that matches oops_re (the host's, in run.json)."""

    def __init__(self, oops_re, on_oops):
        super().__init__(name="kernel-watch", daemon=True)
        self.oops_re = re.compile("^" + oops_re)
        self.on_oops = on_oops
        self.done = False
        self.done_lock = threading.Lock()

    def run(self):
        try:
            fd = os.open("/dev/kmsg", os.O_RDONLY)
        except OSError as e:
            print("kernel watch: cannot read /dev/kmsg: %s" % e, flush=True)
            return
        lines = []
        collecting = False
        while True:
            try:
                record = os.read(fd, 8192).decode("utf-8", "replace")
            except BrokenPipeError:  # records overwritten before they were read
                continue
            except OSError:
                time.sleep(1)
                continue
            # "priority,sequence,microseconds,flags;text", then " KEY=value" lines.
            text = record.split(";", 1)[-1].split("\n", 1)[0]
            if not collecting and self.oops_re.search(text):
                collecting = True
                threading.Thread(target=self._finish_later, args=(lines,), daemon=True).start()
            if collecting:
                lines.append(text)
                if "---[ end trace" in text:
                    break
        self._finish(lines)

    def _finish_later(self, lines):
        time.sleep(OOPS_COLLECT)
        self._finish(lines)

    def _finish(self, lines):
        with self.done_lock:
            if self.done:
                return
            self.done = True
        self.on_oops("\n".join(lines[:200]))


class Runner:
    def __init__(self, outdir, settings):
        self.outdir = outdir
        self.settings = settings
        self.results = []
        self.lock = threading.RLock()
        self.files = []
        self.scenario_started = time.monotonic()
        self.t0 = time.monotonic()
        self.budget = float(settings.get("budget_s", 1500))

    def remaining(self):
        return self.budget - (time.monotonic() - self.t0)

    def record(self, sc, started, error=None, skipped=None, chosen_skip=None):
        entry = {
            "name": sc.name,
            "checks": sc.checks,
            "duration_s": round(time.monotonic() - started, 1),
            "log": sc.logs[-400:],
        }
        if error:
            entry["error"] = error
        if skipped:
            entry["skipped"] = skipped
        entry["passed"] = not error and not skipped and not chosen_skip and all(c["passed"] for c in sc.checks)
        # Not run by its own choice (ekvm.skip), with no failed check before: neither passed nor failed.
        if chosen_skip and not error and all(c["passed"] for c in sc.checks):
            entry["skip"] = chosen_skip
        with self.lock:
            self.results.append(entry)
            self.write()
        return entry

    def kernel_oops(self, text):
        """Ends the run on an oops: the oops and the scenarios left are recorded, the results written
        and the process ends at once, since the scenario running may be stuck in the broken kernel."""
        with self.lock:
            with open(os.path.join(self.outdir, "kernel-oops.txt"), "w") as f:
                f.write(text + "\n")
            print("=== the guest kernel oopsed; the run ends here ===\n%s" % text, flush=True)
            done = {r["name"] for r in self.results}
            current = ekvm._current
            if current is not None and current.name not in done and current.name != "setup":
                # The scenario it happened in ends here, with the checks it made so far.
                self.record(current, self.scenario_started, error="the guest kernel oopsed during this scenario")
                done.add(current.name)
            sc = ekvm._begin("guest kernel")
            ekvm.check("the guest kernel runs on without an oops", False, text)
            self.record(sc, time.monotonic())
            left = [p for p in self.files if os.path.splitext(os.path.basename(p))[0] not in done]
            self.skip_rest(left, "the guest kernel oopsed")
            sys.stdout.flush()
            os._exit(3)

    def skip_rest(self, files, reason):
        for path in files:
            sc = ekvm._begin(os.path.splitext(os.path.basename(path))[0])
            self.record(sc, time.monotonic(), skipped=reason)

    def setup(self, agent):
        sc = ekvm._begin("setup")
        started = time.monotonic()
        ldd = subprocess.run(["ldd", agent.binary], capture_output=True, text=True)
        missing = [l.strip() for l in ldd.stdout.splitlines() if "not found" in l]
        ok = ekvm.check("ekagent's shared libraries are all in the guest", ldd.returncode == 0 and not missing,
                        "missing: %s (add their packages to tests/vm/packages.txt)%s"
                        % (", ".join(missing), "" if ldd.returncode == 0 else "; ldd: " + ldd.stderr.strip()))
        if ok:
            ok = ekvm.check("ekagent --cfg FILE starts and listens on %s" % agent.socket, agent.start(),
                            {"exit code": agent.exit_code(), "console": tail(agent.console())})
        self.record(sc, started)
        return ok

    def run_scenario(self, path, round_no=1):
        name = os.path.splitext(os.path.basename(path))[0]
        if round_no > 1:
            name += " (round %d)" % round_no
        sc = ekvm._begin(name)
        started = self.scenario_started = time.monotonic()
        error = None
        chosen_skip = None
        print("=== scenario %s ===" % name, flush=True)
        try:
            spec = importlib.util.spec_from_file_location("scenario_" + name, path)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            limit = int(min(getattr(module, "TIMEOUT", DEFAULT_SCENARIO_TIMEOUT), max(self.remaining(), 1)))

            def on_alarm(signum, frame):
                # Clean-up code that hangs in its turn is cut short as well.
                signal.alarm(CLEANUP_GRACE)
                raise Timeout("scenario %s exceeded %d s" % (name, limit))

            signal.signal(signal.SIGALRM, on_alarm)
            signal.alarm(limit)
            try:
                module.run()
            finally:
                signal.alarm(0)
        except ekvm.ScenarioAbort as e:
            ekvm.log("scenario ended by the failed requirement: %s" % e)
        except ekvm.ScenarioSkip as e:
            chosen_skip = str(e)
            ekvm.log("not run: %s" % e)
        except Timeout as e:
            error = str(e)
        except Exception:
            error = traceback.format_exc()
        if error:
            ekvm.log("ERROR: %s" % error)
        ekvm._drop_client()
        agent = ekvm.agent
        if not agent.running():
            ekvm.check("the agent is still running after the scenario", False,
                       {"exit code": agent.exit_code(), "console": tail(agent.console())})
        entry = self.record(sc, started, error=error, chosen_skip=chosen_skip)
        print("=== scenario %s: %s (%.1f s) ===" % (name, verdict(entry), entry["duration_s"]), flush=True)

    def check_clean(self, baseline, round_no):
        """After a round of the scenarios the guest is as it was before the first: no array, volume
        group, mapping, target, mount under /mnt or table line that a scenario added remains."""
        sc = ekvm._begin("clean after round %d" % round_no)
        started = time.monotonic()
        changes = ekvm.state_changes(baseline, ekvm.guest_state())
        for kind in sorted(baseline):
            ekvm.check("round %d leaves the guest's %s as they were" % (round_no, kind), kind not in changes,
                       changes.get(kind))
        self.record(sc, started)

    def shutdown(self, agent):
        sc = ekvm._begin("agent")
        started = time.monotonic()
        if agent.proc is not None:
            was_running = agent.running()
            code, in_time = agent.stop()
            if was_running:
                ekvm.check("the agent ends on SIGTERM within 30 s", in_time, {"exit code": code})
            reports = [l for l in agent.console().splitlines() if SANITIZER_RE.search(l)]
            ekvm.check("no AddressSanitizer, LeakSanitizer or UBSan report in the agent's output", not reports,
                       "\n".join(reports[:20]))
        self.record(sc, started)

    def write(self):
        with self.lock:
            self._write()

    def _write(self):
        failed = [r for r in self.results if not r["passed"] and "skip" not in r]
        skipped = [r for r in self.results if "skip" in r]
        nchecks = sum(len(r["checks"]) for r in self.results)
        nfailed = sum(1 for r in self.results for c in r["checks"] if not c["passed"])
        doc = {
            "suite": "ekagent-realkernel",
            "kernel": os.uname().release,
            "duration_s": round(time.monotonic() - self.t0, 1),
            "passed": bool(self.results) and not failed,
            "counts": {"scenarios": len(self.results), "failed_scenarios": len(failed), "skipped_scenarios": len(skipped),
                       "checks": nchecks, "failed_checks": nfailed},
            "scenarios": self.results,
        }
        tmp = os.path.join(self.outdir, "result.json.tmp")
        with open(tmp, "w") as f:
            json.dump(doc, f, ensure_ascii=False, indent=1)
        os.replace(tmp, os.path.join(self.outdir, "result.json"))

        lines = ["guest kernel %s: %d scenarios, %d checks, %d failed checks, %.1f s in the guest"
                 % (doc["kernel"], len(self.results), nchecks, nfailed, doc["duration_s"])]
        for r in self.results:
            n = len(r["checks"])
            bad = sum(1 for c in r["checks"] if not c["passed"])
            lines.append("  %s %-28s %3d checks %3d failed %7.1f s" % (verdict(r), r["name"], n, bad, r["duration_s"]))
            for c in r["checks"]:
                if not c["passed"]:
                    lines.append("       FAIL %s" % c["name"])
                    if c.get("detail"):
                        lines.extend("            " + l for l in str(c["detail"]).splitlines()[:30])
            if r.get("skipped"):
                lines.append("       NOT RUN: %s" % r["skipped"])
            if r.get("skip"):
                lines.append("       SKIPPED: %s" % r["skip"])
            if r.get("error"):
                lines.append("       ERROR:")
                lines.extend("            " + l for l in r["error"].splitlines()[-20:])
        with open(os.path.join(self.outdir, "summary.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(os.path.join(self.outdir, "status"), "w") as f:
            f.write("PASS\n" if doc["passed"] else "FAIL\n")


def verdict(entry):
    return "SKIP" if "skip" in entry else "PASS" if entry["passed"] else "FAIL"


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    with open(os.path.join(HERE, "run.json")) as f:
        settings = json.load(f)
    runner = Runner(outdir, settings)
    agent = Agent(os.path.join(HERE, "ekagent"), outdir,
                  settings.get("asan_options") or "detect_leaks=1:abort_on_error=0:print_summary=1")
    ekvm.agent = agent

    files = sorted(glob.glob(os.path.join(HERE, "scenarios", "[0-9]*.py")))
    pattern = settings.get("scenarios") or "*"
    files = [p for p in files if any(fnmatch.fnmatch(os.path.basename(p)[:-3], pat) or
                                     fnmatch.fnmatch(os.path.basename(p), pat) for pat in pattern.split(","))]
    runner.files = files
    KernelWatch(settings["oops_re"], runner.kernel_oops).start()
    if not files:
        sc = ekvm._begin("setup")
        ekvm.check("scenarios matching %r exist" % pattern, False)
        runner.record(sc, time.monotonic())
        return

    # EK_VM_REPEAT: the scenarios run that many times in a row on the same guest; after each
    # round the guest must be as it was before the first.
    rounds = max(1, int(settings.get("repeat", 1)))
    baseline = ekvm.guest_state()
    if not runner.setup(agent):
        runner.skip_rest(files, "the agent did not start")
    else:
        stopped = False
        for round_no in range(1, rounds + 1):
            for i, path in enumerate(files):
                if runner.remaining() < 30:
                    runner.skip_rest(files[i:], "out of time (the suite's time budget is %d s)" % runner.budget)
                    stopped = True
                    break
                runner.run_scenario(path, round_no)
                if not agent.running() and (i + 1 < len(files) or round_no < rounds):
                    if not agent.restart():
                        runner.skip_rest(files[i + 1:], "the agent could not be restarted")
                        stopped = True
                        break
            if stopped:
                break
            runner.check_clean(baseline, round_no)
    runner.shutdown(agent)
    runner.write()


if __name__ == "__main__":
    main()
