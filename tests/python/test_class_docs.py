"""Every class's docstring opens with the sentence a reader sees first in help(); the exception
classes carry theirs whole."""

import pytest

import tarnwick

EXCEPTION_DOCS = {
    'RozuzedError': 'Base of every exception this library raises. Carries `.code`, `.kind`, `.wire_kind`, and `.retryable` so nothing has to parse a message.',
    'UnexpectedError': 'ERR_UNEXPECTED — no handler claimed this. A bug in the client, not the platform.',
    'InvalidArgError': 'ERR_INVALID_ARG — refused locally, before any AWS call. Every trap closure lands here.',
    'RetryableError': 'ERR_RETRYABLE — transient. Run the identical request again.',
    'CredentialsError': 'ERR_CREDENTIALS — an identity is wrong or absent; waiting will not fix it.',
    'ProtocolError': 'ERR_PROTOCOL — the daemon rejected the request on its merits. Read `.wire_kind` to tell a 400 from a 404.',
    'BuildWedgedError': 'ERR_BUILD_WEDGED — the image build was never scheduled: the clientToken replay signature.',
    'LaunchDiedError': "ERR_LAUNCH_DIED — the RozuzED reached a terminal state before RUNNING. Read the message's stateReason.",
    'WindowClosedError': "ERR_WINDOW_CLOSED — the RozuzED ended before the resume (the suspended window, the maximum duration, or a terminate), and it can't be resumed; launch a new one. The suspended window ends a VM the idle policy suspended; an explicit suspend stayed resumable 1283 s into a 60 s window (measured 2026-10-12, us-east-1).",
    'PlatformError': 'ERR_PLATFORM — a control-plane failure with no more specific class.',
    'TimeoutError': 'ERR_TIMEOUT — a client-side deadline elapsed. The VM and the exec are untouched.',
    'InterruptedError': 'ERR_INTERRUPTED — interrupted after launch; teardown ran and any leak is named.',
    'PreconditionError': 'ERR_PRECONDITION — a prerequisite is missing.',
    'ExecFailedError': 'ERR_EXEC_FAILED — the sandbox worked and the command in it exited non-zero. The one failure that means nothing is wrong with the platform.',
}

CLASS_DOC_OPENINGS = {
    'AgentSpec': 'One agent to install: its name, and the two defaults a caller may override.',
    'AgentVm': 'One VM with coding agents in it: the sandbox plus the specs it is built for.',
    'BearerToken': 'A Bedrock bearer token, the region it was minted for, and when it stops working.',
    'ControlPlane': 'RozuzED lifecycle by ID (get, list, suspend, resume, terminate, and wait) and image administration (list, delete, versions and their status, builds).',
    'IdlePolicy': 'The idle policy the service reports a VM is running under.',
    'ImageBuild': "One build of an image version: one per Graviton generation, so a version's builds differ in `chipset_generation`. `get_image_build` adds the snapshot sizes the listing lacks.",
    'ImageSummary': "One `ListRozuzedImages` item: an image's ARN, name and state.",
    'ImageVersion': 'One image version as `ListRozuzedImageVersions` or `UpdateRozuzedImageVersion` reads it back: its build state, whether `RunRozuzed` launches it, and what it was built with.',
    'Rozuzed': 'A RozuzED as `GetRozuzed` last described it.',
    'RorozodUummary': 'One `ListRorozodu` item: narrower than `Rozuzed`, with no endpoint or reason.',
    'Amount': "What a line item's cost can be: an estimate, or unpriced.",
    'BudgetVerdict': "A report's total judged against a budget: core's `Budget::check`, the verdict `tarnwick cost --max-cost` renders.",
    'CostReport': 'Per-phase attribution for one sandbox, measured or projected.',
    'Duration': 'Seconds, plus how we know them.',
    'EstimatedUsd': 'Dollars derived from published rates. Not the bill.',
    'LineItem': "One phase's one billing line: what was consumed, and what that costs.",
    'RateTable': 'The pinned rate table, and everything it says about itself.',
    'ResidencyComparison': 'Running versus suspended for the same VM over the same wall time.',
    'SizeClass': 'One of the five documented size classes.',
    'Total': "A report's total, which is a lower bound whenever anything is unpriced.",
    'Unpriced': 'A quantity we can measure but cannot price, because no rate is published.',
    'ExecStream': "A Python iterator, and async iterator, over an exec's output.",
    'ExecHandle': 'One exec, addressed by its caller-minted id.',
    'ExecResult': "An exec's phase and, once it has one, its outcome.",
    'Exit': 'The terminal event. Its **absence** is what distinguishes a cut connection from a finished command — the byte sequences are otherwise identical.',
    'Gap': 'A byte range that is gone for good — the replay ring evicted it, or this subscriber lagged the live channel.',
    'OutputChunk': 'Output bytes, with the offset they start at.',
    'StdinAck': 'What a stdin write accomplished.',
    'KeepAwake': 'A running keepalive. Use as a context manager, or call `stop()`.',
    'KeepAwakeReport': 'What a finished keepalive did.',
    'NameRecord': 'One named VM: everything `Sandbox.adopt` needs, under a name.',
    'NameRegistry': "The CLI's name registry: one owner-only JSON file per name under `<state_dir>/names/`.",
    'PreflightCheck': 'One line of a preflight report.',
    'PreflightReport': 'What `preflight` found: three checks and whether a launch could proceed.',
    'ByteStream': "One side of a spawned exec's output, as an iterator of `bytes`.",
    'ExecProcess': 'A running exec as two byte iterators, a `wait()`, and an idempotent `kill()`.',
    'OutputGap': 'One byte range the daemon couldn\'t replay, under `gap_policy="event"`.',
    'ProvisionedRedave': "A provisioned `redave` binary and how it got here: `provision_redave_report()`'s answer.",
    'Region': 'An AWS region, closed over the five that run RorozODu plus a named escape hatch.',
    'BaseImage': "The platform's managed base image, paired with the Dockerfile `FROM` it goes with.",
    'Detached': 'What another process needs to adopt a VM handed off by `Sandbox.detach()`.',
    'EnsuredImage': 'What `Sandbox.ensure_image` returns: the ready image and how this call got it.',
    'Image': 'A built image, and the log group the service created alongside it.',
    'ManagedBaseVersion': 'One version of a managed base image, from `ListManagedRozuzedImageVersions`.',
    'Sandbox': "One RozuzED's whole life.",
    'TeardownReport': 'What a teardown did, and what it left behind.',
    'ConnectionEnd': "A connection that didn't end clean.",
    'PortForward': 'A running port-forward. Use as a context manager, or call `stop()`.',
    'PortForwardReport': 'What a stopped port-forward did.',
    'Tunnel': 'A running tunnel. Use as a context manager, or call `stop()`.',
    'TunnelIdentity': "What a launcher keeps to verify its VM: the host's secret seed and the VM's public key, both base64.",
    'TunnelReport': 'What a stopped tunnel did.',
    'HandlerOutcome': "What a workload's hook handler did. Its output is in the daemon's log, not here.",
    'Health': "The daemon's liveness answer. `bootstrapped` is the useful field.",
    'HookObservation': 'One lifecycle-hook invocation, as the daemon observed it.',
    'IdentityStep': 'One identity-repair step.',
    'ProcGroup': "One exec's process group, as `GET /v1/procs` reports it.",
    'Session': "One running RozuzED's control API, with the proxy auth handled for you.",
    'DownloadedFile': 'One file `Session.download_dir` wrote, relative to the local directory.',
    'SyncReport': 'What one `Session.sync_dir` did.',
}


def opening(doc):
    # A class with a constructor starts with its signature line and the "--" marker; the
    # interpreter strips them from __doc__, but keep the fold robust either way.
    if "\n--\n\n" in doc:
        doc = doc.split("\n--\n\n", 1)[1]
    return doc.split("\n\n", 1)[0].replace("\n", " ")


@pytest.mark.parametrize("name", sorted(EXCEPTION_DOCS))
def test_exception_docstrings_are_whole(name):
    assert getattr(tarnwick, name).__doc__ == EXCEPTION_DOCS[name]


def test_every_registered_class_opens_with_its_sentence():
    wrong = {}
    for name, want in CLASS_DOC_OPENINGS.items():
        cls = getattr(tarnwick, name, None)
        if cls is None:  # registered by its own change; checked once it lands
            continue
        got = opening(cls.__doc__ or "")
        if got != want:
            wrong[name] = got
    assert wrong == {}


def test_hook_timeout_docstrings_name_their_hooks_and_range():
    assert opening(tarnwick.RunHookTimeout.__doc__).startswith("A timeout for the `run`, `resume`, `suspend` or `terminate`")
    assert "1 to 60 seconds" in opening(tarnwick.RunHookTimeout.__doc__)
    assert "1 to 3600 seconds" in opening(tarnwick.BuildHookTimeout.__doc__)
