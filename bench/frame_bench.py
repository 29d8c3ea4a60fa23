"""The frame's own cost: a no-op blocking call and a no-op awaitable twin, against a plain
Python call, a loop.run_in_executor round trip and a bare thread round trip (a queue to a
thread that is already running, call_soon_threadsafe back) measured in the same run.

Run with `make bench`. Not a test: it prints figures and fails only if a call fails."""
import asyncio
import queue
import sys
import threading

import _tarnwick_testing as tw
from timing import per_call


def nothing():
    return None


def plain_calls(n):
    for _ in range(n):
        nothing()


def blocking_calls(n):
    for _ in range(n):
        tw.noop()


def twin_round_trips(n):
    async def main():
        for _ in range(n):
            await tw.noop_async()
    asyncio.run(main())


def executor_round_trips(n):
    async def main():
        loop = asyncio.get_running_loop()
        for _ in range(n):
            await loop.run_in_executor(None, nothing)
    asyncio.run(main())


def bare_thread_round_trips(n):
    requests = queue.SimpleQueue()

    def serve():
        while (item := requests.get()) is not None:
            loop, future = item
            loop.call_soon_threadsafe(future.set_result, None)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()

    async def main():
        loop = asyncio.get_running_loop()
        for _ in range(n):
            future = loop.create_future()
            requests.put((loop, future))
            await future
    asyncio.run(main())
    requests.put(None)
    thread.join()


def main():
    tw.noop()  # the runtime is built outside the measurement
    figures = {
        "plain Python call": per_call(plain_calls, 200_000),
        "blocking no-op (tarnwick frame)": per_call(blocking_calls, 20_000),
        "twin no-op round trip (tarnwick frame)": per_call(twin_round_trips, 10_000),
        "loop.run_in_executor round trip": per_call(executor_round_trips, 5_000),
        "bare thread round trip": per_call(bare_thread_round_trips, 10_000),
    }
    width = max(map(len, figures))
    for name, secs in figures.items():
        print(f"{name:<{width}}  {secs * 1e6:9.2f} us")
    plain = figures["plain Python call"]
    executor = figures["loop.run_in_executor round trip"]
    blocking = figures["blocking no-op (tarnwick frame)"]
    twin = figures["twin no-op round trip (tarnwick frame)"]
    bare = figures["bare thread round trip"]
    print()
    print(f"blocking / plain call     {blocking / plain:8.1f}x")
    print(f"twin / plain call         {twin / plain:8.1f}x")
    print(f"blocking / executor trip  {blocking / executor:8.2f}x")
    print(f"twin / executor trip      {twin / executor:8.2f}x")
    print(f"twin / bare thread trip   {twin / bare:8.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
