"""The calling frame: shared runtime, blocking calls, twins, errors, binding and faults,
exercised through the test extension built from the same frame code."""
import asyncio
import gc
import os
import shutil
import sys
import threading
import time

import pytest

import tarnwick
import _tarnwick_testing as tw
from frame_helpers import THREADS, run_fresh

KINDS = ["UnexpectedError", "InvalidArgError", "RetryableError", "CredentialsError", "ProtocolError",
         "BuildWedgedError", "LaunchDiedError", "WindowClosedError", "PlatformError", "TimeoutError",
         "InterruptedError", "PreconditionError", "ExecFailedError"]
CODES = ["ERR_UNEXPECTED", "ERR_INVALID_ARG", "ERR_RETRYABLE", "ERR_CREDENTIALS", "ERR_PROTOCOL",
         "ERR_BUILD_WEDGED", "ERR_LAUNCH_DIED", "ERR_WINDOW_CLOSED", "ERR_PLATFORM", "ERR_TIMEOUT",
         "ERR_INTERRUPTED", "ERR_PRECONDITION", "ERR_EXEC_FAILED"]
WIRES = ["Unauthorized", "ProtocolError", "NotFound", "Conflict", "StdinClosed", "TooLarge", "RequestTimeout",
         "NotBootstrapped", "ServerError", "InsufficientStorage", "Transport", "AuthTokenMint", "ExecTimeout",
         "OutputGap"]


# ---- the shared runtime ----

def test_runtime_is_lazy_named_and_shared_by_concurrent_first_calls():
    out = run_fresh("""
        import threading
        import tarnwick, _tarnwick_testing as tw
        before = len(thread_names())
        assert runtime_threads() == 0
        # A bad argument is refused before the runtime exists.
        try:
            tw.sleep("soon")
        except TypeError:
            pass
        c = tw.sleep_async(seconds="soon")  # held, unconverted
        del c
        assert len(thread_names()) == before, thread_names()
        barrier = threading.Barrier(2)
        def first_call():
            barrier.wait()
            tw.noop()
        ts = [threading.Thread(target=first_call) for _ in range(2)]
        for t in ts: t.start()
        for t in ts: t.join()
        def settled_count():
            # /proc is read without a lock: take the count once two reads agree.
            import time
            for _ in range(50):
                a, b = runtime_threads(), runtime_threads()
                if a == b == tw.worker_count():
                    return a
                time.sleep(0.02)
            return (a, b, thread_names())
        assert settled_count() == tw.worker_count()
        tw.noop()
        assert settled_count() == tw.worker_count()
        print("ok")
    """, preamble=THREADS)
    assert out.strip() == "ok"


def test_other_python_threads_run_while_one_waits():
    ticks = 0
    done = threading.Event()

    def waiter():
        tw.sleep(0.3)
        done.set()

    t = threading.Thread(target=waiter)
    start = time.monotonic()
    t.start()
    while not done.is_set():
        ticks += 1
        if time.monotonic() - start > 5:
            break
    t.join()
    assert done.is_set()
    assert ticks > 1000  # the waiting thread gave the interpreter lock up


def test_a_lock_held_elsewhere_is_awaited_without_the_interpreter_lock():
    ticks = 0
    start = time.monotonic()
    ts = [threading.Thread(target=tw.locked_sleep, args=(0.15,)) for _ in range(2)]
    for t in ts:
        t.start()
    while any(t.is_alive() for t in ts):
        ticks += 1
    elapsed = time.monotonic() - start
    assert elapsed >= 0.29  # one after the other
    assert ticks > 1000


def test_blocking_calls_on_workers_and_nested_from_callbacks_complete():
    assert tw.call_on_worker(lambda: 42) == 42
    nested = tw.call_on_worker(lambda: tw.call_on_worker(lambda: (tw.sleep(0.01), "inner")[1]))
    assert nested == "inner"
    with pytest.raises(ZeroDivisionError):
        tw.call_on_worker(lambda: 1 / 0)


def test_a_blocking_call_drives_its_operation_on_the_calling_thread():
    # A callback the operation delivers runs on the caller's own thread, and a blocking
    # call made from it (nested, waiting on a timer) completes there too.
    me = threading.get_ident()
    assert tw.call_in_operation(threading.get_ident) == me
    assert tw.call_in_operation(
        lambda: tw.call_in_operation(lambda: (tw.sleep(0.01), threading.get_ident())[1])) == me
    assert tw.call_on_worker(lambda: tw.call_in_operation(threading.get_ident)) != me


# Blocking calls nested in callbacks: run on workers, or delivered by an operation that its
# caller drives on its own thread and that hands work to a worker in between.
NESTED_CALLS = {
    "on_workers": "tw.call_on_worker(lambda: tw.call_on_worker(lambda: (tw.sleep(0.05), 'deep')[1]))",
    "driven": "tw.call_in_operation(lambda: tw.call_on_worker("
              "lambda: tw.call_in_operation(lambda: (tw.sleep(0.05), 'deep')[1])))",
}


@pytest.mark.skipif(shutil.which("taskset") is None, reason="taskset is not installed")
@pytest.mark.parametrize("cpus", ["0,1", "0"])
@pytest.mark.parametrize("nesting", sorted(NESTED_CALLS))
def test_blocking_on_every_worker_of_a_small_runtime_completes(cpus, nesting):
    # With two workers, two callbacks that each block on a timer would deadlock a runtime
    # whose blocked workers stopped serving it.
    out = run_fresh(f"""
        import threading
        import _tarnwick_testing as tw
        assert tw.worker_count() == {len(cpus.split(","))}, tw.worker_count()
        results = []
        def caller():
            results.append({NESTED_CALLS[nesting]})
        ts = [threading.Thread(target=caller) for _ in range(4)]
        for t in ts: t.start()
        for t in ts: t.join(30)
        assert results == ['deep'] * 4, results
        print("ok")
    """, prefix=("taskset", "-c", cpus))
    assert out.strip() == "ok"


def test_a_forked_child_gets_a_fresh_runtime():
    out = run_fresh("""
        import os, signal
        import _tarnwick_testing as tw
        tw.noop()
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)
            tw.noop()
            tw.sleep(0.01)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        tw.noop()
        print("ok")
    """)
    assert out.strip() == "ok"


# ---- errors ----

def error_cases():
    for kind in range(13):
        yield kind, None
    for wire in range(len(WIRES)):
        yield None, wire


@pytest.mark.parametrize("awaited", [False, True])
def test_each_kind_and_wire_kind_raises_its_class_with_the_four_attributes(awaited):
    for kind, wire in error_cases():
        with pytest.raises(tarnwick.RozuzedError) as info:
            if awaited:
                asyncio.run(tw.fail_async(kind, wire_kind=wire))
            else:
                tw.fail(kind, wire_kind=wire)
        e = info.value
        cls = type(e)
        assert cls.__module__ == "tarnwick" and getattr(tarnwick, cls.__name__) is cls
        if wire is None:
            assert cls.__name__ == KINDS[kind]
            assert e.wire_kind is None
        else:
            assert e.wire_kind == WIRES[wire]
        assert e.code == e.kind == CODES[KINDS.index(cls.__name__)]
        assert e.retryable is (cls is tarnwick.RetryableError)
        assert str(e) == "failing on purpose" and e.args == ("failing on purpose",)
    # The wire kinds the daemon road maps: NotFound is a protocol rejection, RequestTimeout retryable.
    with pytest.raises(tarnwick.ProtocolError):
        tw.fail(wire_kind=WIRES.index("NotFound"))
    with pytest.raises(tarnwick.RetryableError) as info:
        tw.fail(wire_kind=WIRES.index("RequestTimeout"))
    assert info.value.retryable is True


def test_timeout_kind_is_the_modules_own_timeout_error():
    with pytest.raises(tarnwick.TimeoutError) as info:
        tw.fail(9)
    assert not isinstance(info.value, TimeoutError)
    with pytest.raises(tarnwick.TimeoutError):
        asyncio.run(tw.fail_async(9))


def test_an_error_converted_on_another_thread_raises_its_class_with_the_four_attributes():
    # A conversion that kept a lock it took would hang the caller: a fresh process bounds that.
    out = run_fresh("""
        import tarnwick, _tarnwick_testing as tw
        KINDS = %r
        CODES = %r
        WIRES = %r
        cases = [(k, None) for k in range(13)] + [(None, w) for w in range(14)]
        for on in ("worker", "thread", "locked_worker"):
            for kind, wire in cases:
                try:
                    tw.fail_converted(kind, wire, on=on)
                except tarnwick.RozuzedError as e:
                    cls = type(e)
                    assert getattr(tarnwick, cls.__name__) is cls, cls
                    if wire is None:
                        assert cls.__name__ == KINDS[kind] and e.wire_kind is None, (on, kind, cls)
                    else:
                        assert e.wire_kind == WIRES[wire], (on, wire, e.wire_kind)
                    assert e.code == e.kind == CODES[KINDS.index(cls.__name__)], (on, kind, wire, e.code)
                    assert e.retryable is (cls is tarnwick.RetryableError), (on, kind, wire)
                    assert e.args == ("failing on purpose",)
                else:
                    raise AssertionError((on, kind, wire))
        try:
            tw.fail_converted(9, on="thread")
        except TimeoutError:
            raise AssertionError("the builtin TimeoutError caught the module's")
        except tarnwick.TimeoutError:
            print("ok")
    """ % (KINDS, CODES, WIRES))
    assert out.strip() == "ok"


# ---- background tasks through a runtime handle ----

def test_a_background_task_spawned_through_a_handle_runs_after_the_call_returned():
    called = threading.Event()
    tw.spawn_in_background(called.set, 0.5)
    assert not called.is_set()  # the call returned without waiting for its task
    assert called.wait(10)
    with pytest.raises(TypeError, match="must be real number, not str") as info:
        tw.spawn_in_background(called.set, "soon")
    assert "while processing 'seconds'" in info.value.__notes__


def test_a_handle_builds_the_runtime_on_first_use():
    out = run_fresh("""
        import threading, _tarnwick_testing as tw
        assert runtime_threads() == 0
        called = threading.Event()
        tw.spawn_in_background(called.set, 0)
        assert called.wait(10)
        assert runtime_threads() >= tw.worker_count()
        print("ok")
    """, preamble=THREADS)
    assert out.strip() == "ok"


# ---- faults ----

@pytest.mark.parametrize("call", [lambda: tw.fault("broken"), tw.raise_std, tw.fault_in_task,
                                  lambda: asyncio.run(tw.fault_in_task_async())])
def test_faults_raise_the_base_exception_derived_fault(call):
    with pytest.raises(BaseException) as info:
        try:
            call()
        except Exception:
            pytest.fail("an Exception handler caught an internal fault")
    fault = type(info.value)
    assert fault.__name__ == "InternalFault" and fault.__mro__[1] is BaseException
    assert str(info.value) in ("broken", "a stray library exception", "a broken invariant inside a task")


def test_a_fault_inside_a_callback_continues_outward():
    with pytest.raises(BaseException) as info:
        tw.call_on_worker(lambda: tw.fault("deep"))
    assert type(info.value).__name__ == "InternalFault" and str(info.value) == "deep"


# ---- twins ----

def test_a_module_function_declared_once_gives_both_entries():
    assert tw.noop.__text_signature__ == tw.noop_async.__text_signature__ == "()"
    assert tw.noop_async.__doc__ == "The awaitable twin of `noop`."
    coro = tw.noop_async()
    assert coro.__name__ == coro.__qualname__ == "noop_async"
    coro.close()
    with pytest.raises(TypeError, match=r"noop\(\) takes no arguments \(1 given\)"):
        tw.noop(1)


def test_twins_await_gather_create_task_and_wait_for():
    async def main():
        assert await tw.noop_async() is None
        assert await asyncio.gather(tw.sleep_async(0.02), tw.noop_async()) == [None, None]
        task = asyncio.create_task(tw.sleep_async(0.01))
        assert await task is None
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(tw.sleep_async(10), 0.05)
        ready = tw.ready_async()
        assert (await ready) is tw
    asyncio.run(main())


def test_twin_names_and_reuse():
    c = tw.sleep_async(0.001)
    assert c.__name__ == "sleep_async" and c.__qualname__ == "sleep_async"

    async def main():
        await c
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            await c
    asyncio.run(main())


def test_twin_arguments_bind_at_the_call_and_convert_at_the_first_await():
    with pytest.raises(TypeError, match=r"^sleep_async\(\) missing 1 required positional argument: 'seconds'$"):
        tw.sleep_async()
    before = tw.completed_sleeps()
    c = tw.sleep_async("soon")

    async def main():
        with pytest.raises(TypeError) as info:
            await c
        assert info.value.__notes__ == ["while processing 'seconds'"]
        with pytest.raises(tarnwick.InvalidArgError):
            await tw.sleep_async(-1)
    asyncio.run(main())
    assert tw.completed_sleeps() == before


def test_cancelled_twins_abort_or_run_to_their_end():
    async def main():
        aborted_before, to_end_before = tw.completed_sleeps()
        a = asyncio.create_task(tw.sleep_async(0.3))
        b = asyncio.create_task(tw.sleep_to_end_async(0.3))
        await asyncio.sleep(0.05)
        a.cancel()
        b.cancel()
        for t in (a, b):
            with pytest.raises(asyncio.CancelledError):
                await t
        await asyncio.sleep(0.6)
        assert tw.completed_sleeps() == (aborted_before, to_end_before + 1)
    asyncio.run(main())


def test_a_twin_dropped_unawaited_spawns_nothing_and_close_ends_it():
    before = tw.completed_sleeps()
    c = tw.sleep_to_end_async(0.001)
    del c
    c = tw.sleep_to_end_async(0.001)
    assert c.close() is None
    with pytest.raises(RuntimeError):
        c.send(None)
    time.sleep(0.05)
    assert tw.completed_sleeps() == before


def test_a_step_without_a_running_loop_raises_and_leaves_the_twin_alive():
    c = tw.sleep_async(0.05)
    with pytest.raises(RuntimeError, match="no running event loop"):
        c.send(None)

    async def main():
        return await c
    assert asyncio.run(main()) is None


def test_a_wake_after_the_loop_closed_does_nothing():
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u)
    try:
        loop = asyncio.new_event_loop()
        c = tw.sleep_to_end_async(0.05)

        async def first_step():
            return c.send(None)
        fut = loop.run_until_complete(first_step())
        assert isinstance(fut, asyncio.Future)
        loop.close()
        time.sleep(0.2)
        c.close()
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert seen == []


class _LoopWithoutReaders(asyncio.SelectorEventLoop):
    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


class _LoopWithoutAttributes(asyncio.SelectorEventLoop):
    __slots__ = ()

    def __setattr__(self, name, value):
        if name.startswith("_tarnwick"):
            raise AttributeError(name)
        super().__setattr__(name, value)


@pytest.mark.parametrize("make_loop", [asyncio.new_event_loop, _LoopWithoutReaders, _LoopWithoutAttributes],
                         ids=["selector", "no-add-reader", "no-attributes"])
def test_twins_wake_every_kind_of_loop_and_many_at_once(make_loop):
    # A loop that cannot watch a descriptor of ours is woken under the interpreter lock.
    async def main():
        assert await tw.noop_async() is None
        assert await asyncio.gather(*(tw.sleep_async(0.01) for _ in range(200))) == [None] * 200
        for _ in range(50):
            assert await tw.noop_async() is None
    loop = make_loop()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()


def test_loops_that_come_and_go_leave_no_descriptor_behind():
    def open_descriptors():
        return len(os.listdir("/proc/self/fd"))

    def one_loop():
        asyncio.run(tw.noop_async())

    one_loop()
    gc.collect()
    before = open_descriptors()
    for _ in range(30):
        one_loop()
    gc.collect()
    assert open_descriptors() <= before + 2


def test_a_loop_closed_with_a_twin_pending_is_let_go_once_the_step_ends():
    # Closing a loop without cancelling its tasks (what loop.close() after run_until_complete
    # of another task does) must keep nothing of it once the pending step ended: the loop, its
    # task and the wake's descriptor.
    out = run_fresh("""
        import asyncio, gc, os, time, weakref
        import _tarnwick_testing as tw
        def descriptors():
            return len(os.listdir('/proc/self/fd'))
        async def warm():  # the runtime's own descriptors: every worker's reactor
            await asyncio.gather(*(tw.sleep_async(0.01) for _ in range(64)))
        asyncio.run(warm())
        tw.noop()  # and the loop of this thread's blocking calls
        gc.collect()
        before = descriptors()
        loops = []
        for _ in range(10):
            loop = asyncio.new_event_loop()
            task = loop.create_task(tw.sleep_async(0.2))
            loop.run_until_complete(asyncio.sleep(0.01))
            loop.close()
            loops.append(weakref.ref(loop))
            del loop, task
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            tw.noop()  # a frame: references let go on the workers are released
            gc.collect()
            if not any(r() for r in loops) and descriptors() <= before:
                break
            time.sleep(0.05)
        print(sum(1 for r in loops if r()), descriptors() - before)
    """, preamble="import warnings; warnings.simplefilter('ignore')\n")
    assert out.split() == ["0", "0"]


class _LoopWithSlowWake(asyncio.SelectorEventLoop):
    # Watches no descriptor of ours, and its call_soon_threadsafe takes two seconds.
    def add_reader(self, fd, callback, *args):
        raise NotImplementedError

    def call_soon_threadsafe(self, *args, **kwargs):
        if threading.current_thread().name != "slow-loop":
            time.sleep(2)
        return super().call_soon_threadsafe(*args, **kwargs)


def test_a_slow_wake_holds_up_no_other_twin():
    # The wake of a loop without a descriptor of ours must not run on a runtime worker: a worker
    # held up there would hold up the twins queued behind it.
    slow = _LoopWithSlowWake()
    done = threading.Event()

    def run_slow():
        slow.run_until_complete(tw.noop_async())
        done.set()
    t = threading.Thread(target=run_slow, name="slow-loop")
    t.start()
    try:
        time.sleep(0.3)

        async def quick():
            started = time.monotonic()
            for _ in range(20):
                await asyncio.gather(*(tw.sleep_async(0.001) for _ in range(8)))
            return time.monotonic() - started
        assert asyncio.run(quick()) < 1.0
    finally:
        t.join(10)
        slow.close()
    assert done.is_set()


def test_a_twin_pending_across_fork_fails_at_once_in_the_child():
    out = run_fresh("""
        import asyncio, os, signal
        import _tarnwick_testing as tw
        async def main():
            task = asyncio.ensure_future(tw.sleep_async(3))
            await asyncio.sleep(0.05)
            pid = os.fork()
            if pid == 0:
                signal.alarm(10)
                try:
                    await task  # asyncio itself unsets the running loop in a child
                    print("child: finished", flush=True)
                except tarnwick.PreconditionError as e:
                    print("child:", "fork" in str(e), flush=True)
                except Exception as e:
                    print("child:", type(e).__name__, e, flush=True)
                os._exit(0)
            await task
            _, status = os.waitpid(pid, 0)
            print("parent:", os.waitstatus_to_exitcode(status))
        import tarnwick
        asyncio.run(main())
    """)
    assert out.split("\n")[:2] == ["child: True", "parent: 0"]


def test_exiting_while_a_twin_still_runs_is_quiet():
    # The task ends while the interpreter shuts down: its wake must leave Python alone.
    out = subprocess_exit_check()
    assert out == "", out


def subprocess_exit_check():
    import subprocess
    import textwrap
    code = textwrap.dedent('''
        import asyncio, sys, time
        import _tarnwick_testing as tw
        loop = asyncio.new_event_loop()
        keep = []
        for delay in (0.0, 0.02, 0.05, 0.1):
            c = tw.sleep_to_end_async(delay)
            async def step(c=c):
                try:
                    return c.send(None)
                except StopIteration:
                    return None
            loop.run_until_complete(step())
            keep.append(c)
        sys.keep = (keep, loop)   # alive through shutdown, waker live
        time.sleep(0.01)
    ''')
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                       env={"PYTHONPATH": ":".join(sys.path), "PATH": "/usr/bin:/bin"})
    assert r.returncode == 0, r.stderr
    return r.stderr


# ---- references dropped without the lock ----

def test_a_reference_dropped_on_a_worker_is_released_later_under_the_lock():
    obj = object()
    before = sys.getrefcount(obj)
    for _ in range(3):
        tw.drop_reference_off_thread(obj)
    assert sys.getrefcount(obj) == before


# ---- argument binding ----

@pytest.mark.parametrize("call, message", [
    (lambda: tw.positional_probe(1, 2, 3, 4),
     "positional_probe() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: tw.two_probe(1, 2, 3), "two_probe() takes 2 positional arguments but 3 were given"),
    (lambda: tw.positional_probe(), "positional_probe() missing 2 required positional arguments: "
                                    "'size' and 'hold_seconds'"),
    (lambda: tw.keyword_probe(1), "keyword_probe() missing 3 required keyword arguments: 'access_key_id', "
                                  "'secret_access_key', and 'credentials_expires_at'"),
    (lambda: tw.keyword_probe(access_key_id=1, secret_access_key=2, credentials_expires_at=3),
     "keyword_probe() missing 1 required positional argument: 'region'"),
    (lambda: tw.positional_probe(1, 2, size=3), "positional_probe() got multiple values for argument 'size'"),
    (lambda: tw.positional_probe(1, 2, bogus=3, size=1),
     "positional_probe() got an unexpected keyword argument 'bogus'"),
    (lambda: tarnwick.Region.parse("a", "b"), "Region.parse() takes 1 positional arguments but 2 were given"),
    (lambda: tarnwick.Region.parse(), "Region.parse() missing 1 required positional argument: 'name'"),
])
def test_binding_errors_use_the_interpreters_texts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_binding_accepts_keywords_for_positional_parameters():
    assert tw.positional_probe(hold_seconds=1, size=2, rates=None) is None
    assert tw.keyword_probe("r", access_key_id=1, secret_access_key=2, credentials_expires_at=3) is None


# ---- argument extraction ----

class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Path:
    def __fspath__(self):
        return "/tmp/x"


ACCEPTED = [
    ("command", "echo a b", ("One", "echo a b")),
    ("command", ["echo", "a b"], ("Argv", ["echo", "a b"])),
    ("command", ("echo",), ("Argv", ["echo"])),
    ("command", [], ("Argv", [])),
    ("user", 1000, ("Id", 1000)),
    ("user", Index(7), ("Id", 7)),
    ("user", "1000", ("Name", "1000")),
    ("user", None, None),
    ("shell", True, ("Flag", True)),
    ("shell", False, ("Flag", False)),
    ("shell", "bash", ("Named", "bash")),
    ("wait_for_terminated", True, ("Flag", True)),
    ("wait_for_terminated", 300, ("Seconds", 300.0)),
    ("wait_for_terminated", 12.5, ("Seconds", 12.5)),
    ("binary", b"ab", b"ab"),
    ("binary", bytearray(b"ab"), b"ab"),
    ("binary", [97, 98], b"ab"),
    ("data", b"\x00\x01", b"\x00\x01"),
    ("env", {"A": "1"}, [("A", "1")]),
    ("env", None, None),
    ("tags", {"b": "2", "a": "1"}, {"a": "1", "b": "2"}),
    ("guest_port", 65535, 65535),
    ("port", None, None),
    ("offset", 0, 0),
    ("offset", 2 ** 64 - 1, 2 ** 64 - 1),
    ("start_line", None, None),
    ("stdin", True, True),
    ("launched", None, None),
    ("timeout", 3, 3.0),
    ("timeout", None, None),
    ("seconds", 2 ** 32 - 1, 2 ** 32 - 1),
    ("local_dir", Path(), "/tmp/x"),
    ("project_dir", None, None),
    ("globs", ("*.py", "a"), ["*.py", "a"]),
    ("globs", range(0), []),
    ("fail_on", None, None),
    ("exec_id", "x-1", "x-1"),
    ("cwd", None, None),
    ("max_reconnects", 3, 3),
]


@pytest.mark.parametrize("name, value, expected", ACCEPTED)
def test_extraction_accepts(name, value, expected):
    got = tw.convert_args(**{name: value})
    assert got == {name: expected}
    if isinstance(expected, dict):
        assert list(got[name]) == list(expected)


REFUSED = [
    ("command", 5, TypeError, "failed to extract enum Command ('Argv | One')\n"
     "- variant Argv (Argv): TypeError: failed to extract field Command::Argv.0, caused by TypeError: "
     "'int' object is not an instance of 'Sequence'\n"
     "- variant One (One): TypeError: failed to extract field Command::One.0, caused by TypeError: "
     "'int' object is not an instance of 'str'"),
    ("command", ["a", 1], TypeError, None),
    ("user", -1, TypeError, "failed to extract enum Principal ('Id | Name')"),
    ("user", 2 ** 32, TypeError, "caused by OverflowError: out of range integral type conversion attempted"),
    ("shell", None, TypeError, "failed to extract enum ShellArg ('Flag | Named')"),
    ("shell", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("wait_for_terminated", "x", TypeError, "failed to extract enum WaitForTerminated ('Flag | Seconds')"),
    ("binary", [256], OverflowError, "out of range integral type conversion attempted"),
    ("binary", [-1], OverflowError, "out of range integral type conversion attempted"),
    ("binary", "ab", TypeError, "a str is not taken as a sequence"),
    ("binary", {1: 2}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    ("data", bytearray(b"a"), TypeError, "'bytearray' object is not an instance of 'bytes'"),
    ("env", {"A": 1}, TypeError, "'int' object is not an instance of 'str'"),
    ("tags", [("a", "b")], TypeError, "'list' object is not an instance of 'dict'"),
    ("guest_port", 70000, OverflowError, "out of range integral type conversion attempted"),
    ("guest_port", -1, OverflowError, "out of range integral type conversion attempted"),
    ("offset", None, TypeError, None),
    ("offset", -1, OverflowError, None),
    ("offset", 2 ** 64, OverflowError, None),
    ("stdin", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("stdin", None, TypeError, "'None' is not an instance of 'bool'"),
    ("timeout", "3", TypeError, None),
    ("seconds", 2 ** 32, OverflowError, "out of range integral type conversion attempted"),
    ("seconds", 1.5, TypeError, None),
    ("local_dir", b"/tmp", TypeError, "'bytes' object is not an instance of 'str'"),
    ("globs", "*.py", TypeError, "a str is not taken as a sequence"),
    ("globs", {"a"}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ("globs", (x for x in "ab"), TypeError, "'generator' object is not an instance of 'Sequence'"),
    ("exec_id", None, TypeError, "'None' is not an instance of 'str'"),
    ("cwd", 3, TypeError, "'int' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("name, value, error, text", REFUSED)
def test_extraction_refuses_with_a_note_naming_the_parameter(name, value, error, text):
    with pytest.raises(error) as info:
        tw.convert_args(**{name: value})
    assert type(info.value) is error
    assert info.value.__notes__ == [f"while processing '{name}'"]
    if text is not None:
        assert text in str(info.value)
        if text.startswith("failed to extract enum Command"):
            assert str(info.value) == text


def test_own_classes_are_taken_by_value_and_none_is_refused():
    r = tarnwick.Region.unlisted("eu-north-1")
    back = tw.region_roundtrip(r)
    assert back == r and back is not r
    with pytest.raises(TypeError) as info:
        tw.region_roundtrip(None)
    assert str(info.value) == "'None' is not an instance of 'Region'"
    assert info.value.__notes__ == ["while processing 'region'"]
    with pytest.raises(TypeError, match="'str' object is not an instance of 'Region'"):
        tw.region_roundtrip("us-east-1")


# ---- no leak ----

def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_no_leak_over_many_blocking_calls_and_twins():
    async def twins(n):
        for _ in range(n):
            await tw.noop_async()

    for _ in range(5_000):
        tw.noop()
    asyncio.run(twins(5_000))
    gc.collect()
    base = rss_kib()
    for _ in range(100_000):
        tw.noop()
    asyncio.run(twins(100_000))
    gc.collect()
    grown = rss_kib() - base
    assert grown < 8 * 1024, f"RSS grew by {grown} KiB over 200,000 calls"


# ---- the class registry ----

def test_a_registered_class_with_a_constructor_and_a_class_attribute():
    Probe = tw.Probe
    assert Probe.LIMIT == 60 and Probe.__text_signature__ == "(held, *, label=None)"
    held = object()
    before = sys.getrefcount(held)
    p = Probe(held, label="x")
    assert p.held is held and p.label == "x" and p.LIMIT == 60
    assert Probe(held).label is None
    assert sys.getrefcount(held) == before + 1
    del p
    assert sys.getrefcount(held) == before  # the destructor released it
    with pytest.raises(TypeError, match=r"^Probe.__new__\(\) got an unexpected keyword argument 'bogus'$"):
        Probe(held, bogus=1)
    with pytest.raises(TypeError, match=r"^Probe.__new__\(\) missing 1 required positional argument: 'held'$"):
        Probe()
    with pytest.raises(TypeError) as info:
        Probe(held, label=3)
    assert info.value.__notes__ == ["while processing 'label'"]
    with pytest.raises(AttributeError):
        Probe(held).held = 1
    assert Probe.held.__doc__ == "The object given." and Probe.label.__doc__ is None
