import builtins
import subprocess
import sys
import textwrap

import pytest

import tarnwick

KIND_CLASSES = [
    ("UnexpectedError", "ERR_UNEXPECTED"),
    ("InvalidArgError", "ERR_INVALID_ARG"),
    ("RetryableError", "ERR_RETRYABLE"),
    ("CredentialsError", "ERR_CREDENTIALS"),
    ("ProtocolError", "ERR_PROTOCOL"),
    ("BuildWedgedError", "ERR_BUILD_WEDGED"),
    ("LaunchDiedError", "ERR_LAUNCH_DIED"),
    ("WindowClosedError", "ERR_WINDOW_CLOSED"),
    ("PlatformError", "ERR_PLATFORM"),
    ("TimeoutError", "ERR_TIMEOUT"),
    ("InterruptedError", "ERR_INTERRUPTED"),
    ("PreconditionError", "ERR_PRECONDITION"),
    ("ExecFailedError", "ERR_EXEC_FAILED"),
]


# Every class and function of the module, in registration order (groups: agents, control plane,
# cost model, exec, hook timeouts, keepalive, names, preflight, processes, provisioning, regions,
# sandbox, tunnels, session, transfers).
REGISTRATION_ORDER = [
    "AgentSpec", "AgentVm", "BearerToken", "agent_constants", "install_agent_access", "install_agent_access_async",
    "installed_agents", "installed_agents_async", "mint_bedrock_token", "mint_bedrock_token_async",
    "mint_bedrock_token_with_credentials", "prompt_agent", "prompt_agent_async",
    "ControlPlane", "IdlePolicy", "ImageBuild", "ImageSummary", "ImageVersion", "Rozuzed", "RorozodUummary",
    "core_version",
    "Amount", "BudgetVerdict", "CostReport", "Duration", "EstimatedUsd", "LineItem", "RateTable",
    "ResidencyComparison", "SizeClass", "Total", "Unpriced",
    "build_unpriced_reason", "check_budget", "compare_residency", "cost_constants", "estimate_run", "run_report",
    "ExecStream", "ExecHandle", "ExecResult", "Exit", "Gap", "OutputChunk", "StdinAck",
    "BuildHookTimeout", "RunHookTimeout",
    "KeepAwake", "KeepAwakeReport",
    "NameRecord", "NameRegistry",
    "PreflightCheck", "PreflightReport", "preflight", "preflight_async",
    "ByteStream", "ExecProcess", "OutputGap",
    "ProvisionedRedave", "provision_redave", "provision_redave_async", "provision_redave_report",
    "provision_redave_report_async",
    "Region",
    "BaseImage", "Detached", "EnsuredImage", "Image", "ManagedBaseVersion", "Sandbox", "TeardownReport",
    "egress_posture_for", "wrap_dockerfile",
    "ConnectionEnd", "PortForward", "PortForwardReport", "Tunnel", "TunnelIdentity", "TunnelReport",
    "HandlerOutcome", "Health", "HookObservation", "IdentityStep", "ProcGroup", "Session", "session_constants",
    "DownloadedFile", "SyncReport",
]


def test_registration_order_table_is_whole():
    assert len(REGISTRATION_ORDER) == 88 and len(set(REGISTRATION_ORDER)) == 88


def test_module_identity():
    assert tarnwick.__doc__ == "The RorozODu client, as Python sees it."
    assert tarnwick.__version__ == "1.1.1"
    assert tarnwick.__all__[-14:] == ["RozuzedError"] + [n for n, _ in KIND_CLASSES]
    assert tarnwick.__all__[-15] == "__version__"
    assert tarnwick.__all__[:-15] == REGISTRATION_ORDER
    assert len(tarnwick.__all__) == 103
    for helper in ("ExecStreamNext", "ByteStreamNext"):
        assert not hasattr(tarnwick, helper) and helper not in tarnwick.__all__
    assert tarnwick.core_version() == tarnwick.__version__


def test_exception_hierarchy():
    base = tarnwick.RozuzedError
    assert base.__mro__ == (base, Exception, BaseException, object)
    assert base.__module__ == "tarnwick"
    for name, code in KIND_CLASSES:
        cls = getattr(tarnwick, name)
        assert cls.__bases__ == (base,)
        assert cls.__module__ == "tarnwick"
        assert cls.__name__ == name and cls.__qualname__ == name
        assert cls.__doc__.startswith(code + " \u2014 ")
    assert not issubclass(tarnwick.TimeoutError, builtins.TimeoutError)
    assert not issubclass(tarnwick.InterruptedError, builtins.InterruptedError)
    assert not issubclass(tarnwick.TimeoutError, OSError)
    assert tarnwick.TimeoutError is not builtins.TimeoutError


def test_instances_made_in_python_have_no_attributes():
    e = tarnwick.InvalidArgError("x")
    assert str(e) == "x"
    for attr in ("code", "kind", "wire_kind", "retryable"):
        with pytest.raises(AttributeError):
            getattr(e, attr)


def run_fresh(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=60, env={"PATH": "/usr/bin:/bin",
                                                     "PYTHONPATH": ":".join(sys.path)})
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_import_starts_no_thread_and_needs_no_home():
    # No HOME, no AWS configuration: import must still succeed without a thread.
    out = run_fresh("""
        import os, threading
        def native_threads():
            return len(os.listdir('/proc/self/task'))
        before = native_threads()
        import tarnwick
        assert native_threads() == before, (before, native_threads())
        assert threading.active_count() == 1
        print('ok')
    """)
    assert out.strip() == "ok"


def test_reload_keeps_the_same_classes():
    out = run_fresh("""
        import importlib, sys, tarnwick
        base, timeout, sandbox = tarnwick.RozuzedError, tarnwick.TimeoutError, tarnwick.Sandbox
        del sys.modules['tarnwick']
        import tarnwick as again
        assert again.RozuzedError is base and again.TimeoutError is timeout and again.Sandbox is sandbox
        assert again.Sandbox.__module__ == again.PreconditionError.__module__ == "tarnwick"
        print('ok')
    """)
    assert out.strip() == "ok"


def test_to_dict_imports_json_itself():
    out = run_fresh("""
        import sys, tarnwick
        assert "json" not in sys.modules
        report = tarnwick.estimate_run(tarnwick.SizeClass.default_class(), running_seconds=60.0)
        assert report.to_dict()["label"] == "estimate"
        assert "json" in sys.modules
        print("ok")
    """)
    assert out.strip() == "ok"


def test_each_networked_method_gives_both_entries_from_one_declaration():
    # The twin repeats the blocking form's parameters and names it; cancellation notes follow.
    cls = tarnwick.ControlPlane
    blocking = [n for n in vars(cls) if not n.startswith("_") and hasattr(cls, n + "_async")]
    assert len(blocking) == 12
    for name in blocking:
        plain, twin = getattr(cls, name), getattr(cls, name + "_async")
        assert twin.__text_signature__ == plain.__text_signature__, name
        assert twin.__doc__.startswith(f"The awaitable twin of `{name}`."), name
        assert twin.__qualname__ == f"ControlPlane.{name}_async"
    assert cls.create_async.__text_signature__ == cls.__text_signature__ == "(region)"
    assert cls.create_async.__doc__ == "The awaitable twin of `ControlPlane(region)`."
    assert cls.region.__doc__ == "The region this plane addresses."
    assert cls.list_images.__text_signature__ == "($self)"
    assert tarnwick.core_version.__text_signature__ == "()"
