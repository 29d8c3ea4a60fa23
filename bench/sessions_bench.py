"""What a session costs to make and to keep, for a program that holds many of them on one
asyncio loop: `tarnwick.Session.direct` against aiohttp's `ClientSession()`, measured in the
same run against the guest-daemon stand-in (plain http, in its own process on other cores).

- CPU per creation (the whole process's CPU, every thread counted), over `--idle` of each;
- RSS per idle session over those same `--idle` sessions, all kept alive;
- RSS per session after one call (`health_async`, or a GET of /v1/health), over `--called`
  sessions kept alive with their pooled connection.

Each kind is measured in a fresh process of its own, after one warm-up session (first-use
costs such as the runtime's threads are not counted), so neither reuses the other's freed
memory.

    .venv/bin/python bench/sessions_bench.py [--idle 2000] [--called 300]

Run with `make bench`. Not a test: it prints figures and ratios measured in one run, and fails
only if a call fails."""
import argparse
import asyncio
import gc
import multiprocessing
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

from peers.guest_daemon import GuestDaemonStandIn  # noqa: E402
from peers.tls import make_tls_material  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


def split_cpus():
    """The CPUs the stand-in runs on and those the measuring processes keep (disjoint when
    there are two or more)."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return set(cpus), set(cpus)
    half = len(cpus) // 2
    return set(cpus[half:]), set(cpus[:half])


def serve(cpus, out, stop):
    os.sched_setaffinity(0, cpus)
    daemon = GuestDaemonStandIn(make_tls_material(tempfile.mkdtemp(prefix="tarnwick-bench-"))).start()
    out.put((daemon.url(), daemon.agent_token))
    stop.wait()
    daemon.stop()


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class Tarnwick:
    name = "tarnwick Session.direct"

    def __init__(self, url, token):
        import tarnwick

        self.url, self.token, self.make_one = url, token, tarnwick.Session.direct

    def make(self):
        return self.make_one(self.url, self.token)

    async def call(self, session):
        await session.health_async()

    async def close(self, session):
        pass


class Aiohttp:
    name = "aiohttp ClientSession()"

    def __init__(self, url, token):
        import aiohttp

        self.url, self.make_one = url + "/v1/health", aiohttp.ClientSession

    def make(self):
        return self.make_one()

    async def call(self, session):
        async with session.get(self.url) as answer:
            if answer.status != 200:
                raise RuntimeError(f"GET /v1/health -> {answer.status}")
            await answer.read()

    async def close(self, session):
        await session.close()


async def measure_on_loop(kind, idle, called):
    warm = kind.make()
    await kind.call(warm)
    await kind.close(warm)
    del warm
    gc.collect()

    rss0 = rss()
    cpu0 = time.process_time()
    held = [kind.make() for _ in range(idle)]
    cpu = (time.process_time() - cpu0) / idle
    gc.collect()
    idle_rss = (rss() - rss0) / idle

    rss1 = rss()
    used = []
    for _ in range(called):
        session = kind.make()
        await kind.call(session)
        used.append(session)
    gc.collect()
    called_rss = (rss() - rss1) / called

    for session in held + used:
        await kind.close(session)
    return {"cpu": cpu, "idle": idle_rss, "called": called_rss}


def measure(which, cpus, url, token, idle, called, out):
    os.sched_setaffinity(0, cpus)  # before the runtime counts the CPUs it may use
    kind = {"tarnwick": Tarnwick, "aiohttp": Aiohttp}[which](url, token)
    out.put((kind.name, asyncio.run(measure_on_loop(kind, idle, called))))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--idle", type=int, default=2000)
    parser.add_argument("--called", type=int, default=300)
    args = parser.parse_args()
    server_cpus, bench_cpus = split_cpus()
    spawn = multiprocessing.get_context("spawn")
    ready, stop = spawn.Queue(), spawn.Event()
    server = spawn.Process(target=serve, args=(server_cpus, ready, stop), daemon=True)
    server.start()
    figures = {}
    try:
        url, token = ready.get(timeout=60)
        for which in ("aiohttp", "tarnwick"):
            out = spawn.Queue()
            p = spawn.Process(target=measure, args=(which, bench_cpus, url, token, args.idle, args.called, out))
            p.start()
            name, got = out.get(timeout=900)
            p.join()
            if p.exitcode != 0:
                sys.exit(f"the {which} measurement failed ({p.exitcode})")
            figures[name] = got
    finally:
        stop.set()
        server.join(timeout=30)
        if server.is_alive():
            server.terminate()
    width = max(map(len, figures))
    print(f"{'':<{width}}  {'CPU per creation':>17}  {'RSS idle':>10}  {'RSS after a call':>16}")
    for name, f in figures.items():
        print(f"{name:<{width}}  {f['cpu'] * 1e3:14.4f} ms  {f['idle'] / 1024:7.1f} KiB  {f['called'] / 1024:13.1f} KiB")
    ours, theirs = figures[Tarnwick.name], figures[Aiohttp.name]

    def ratio(key):  # RSS grows by whole pages: a small run may see none
        return f"{ours[key] / theirs[key]:8.2f}x" if theirs[key] > 0 else "     n/a"

    print()
    print(f"creation CPU / aiohttp's       {ratio('cpu')}")
    print(f"idle RSS / aiohttp's           {ratio('idle')}")
    print(f"RSS after a call / aiohttp's   {ratio('called')}")
    print(f"(over {args.idle} idle sessions and {args.called} called ones of each)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
