"""The daemon road end to end: sessions built through the system adapters (the real HTTP
backend, the runtime clock) against the guest-daemon stand-in over http and https, and
proxied sessions minting through the control-plane stand-in, driven through daemon_call."""

import json
import subprocess

import pytest

from build_tools import tool
from daemon_calls import calls_runner, start
from peers.guest_daemon import Fault

MIB = 1024 * 1024
MINT_BODY = b'{"expirationInMinutes":60,"allowedPorts":[{"port":9000}]}'


@pytest.fixture
def daemon_call(guest_daemon, make_peer_env):
    """daemon_call(scheme="http", **call) -> the tool's JSON lines; the endpoint and agent
    token default to the stand-in's."""

    def run(scheme="http", **call):
        call.setdefault("endpoint", guest_daemon.url(scheme))
        call.setdefault("agent_token", guest_daemon.agent_token)
        done = subprocess.run([tool("daemon_call")], input=json.dumps(call), env=make_peer_env(),
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stdout + done.stderr
        return [json.loads(line) for line in done.stdout.splitlines()]

    return run


def get(path="/v1/procs", **more):
    return {"method": "GET", "path": path, **more}


def failure(line, kind, wire_kind):
    assert line["ok"] is False, line
    assert (line["kind"], line["wire_kind"]) == (kind, wire_kind), line
    return line["message"]


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_a_direct_session_sends_the_bearer_token_and_honours_the_intent(guest_daemon, daemon_call, scheme):
    none = [["x-tarnwick-core-token-intent", "none"]]
    lines = daemon_call(scheme, requests=[get(headers=[["accept", "application/json"]]),
                                          get("/v1/health", headers=none), get(headers=none)])
    ok, health, refused, count = lines
    assert ok["ok"] and ok["status"] == 200 and json.loads(ok["body"]) == {"procs": []}, ok
    assert ok["headers"]["content-type"].startswith("application/json")
    assert health["ok"] and json.loads(health["body"])["bootstrapped"] is True
    assert failure(refused, "Credentials", "Unauthorized") == "GET /v1/procs -> 401: missing or wrong agent token"
    assert count == {"proxy_mint_count": None}

    first, second, third = guest_daemon.requests()
    names = [name.lower() for name, _ in first.headers]
    assert first.header("authorization") == f"Bearer {guest_daemon.agent_token}"
    assert names.index("authorization") < names.index("accept")
    assert "x-aws-proxy-auth" not in names
    for entry in (second, third):
        assert entry.header("authorization") is None
        assert entry.header("x-tarnwick-core-token-intent") is None


def test_base_urls_keep_only_exact_schemes_and_lose_trailing_slashes(guest_daemon, daemon_call):
    [line, _] = daemon_call(endpoint="HTTP://127.0.0.1:1/", op="base_url")
    assert line == {"base_url": "https://HTTP://127.0.0.1:1"}
    [line, _] = daemon_call(endpoint=guest_daemon.url("https") + "//", op="base_url")
    assert line == {"base_url": guest_daemon.url("https")}
    ok, _ = daemon_call(endpoint=guest_daemon.url() + "///", requests=[get("/v1/procs?x=%2F")])
    assert ok["ok"], ok
    [entry] = guest_daemon.requests()
    assert entry.raw_target == "/v1/procs?x=%2F"


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_an_announced_length_over_the_cap_fails_before_any_byte(guest_daemon, daemon_call, scheme):
    guest_daemon.script.add("procs", Fault(status=200, content_length=600 * MIB, stall_after=0))
    line, _ = daemon_call(scheme, requests=[get()])
    assert failure(line, "Protocol", "TooLarge") == "GET /v1/procs response exceeds 536870912 bytes"
    assert line["elapsed_ms"] < 3000


def test_error_bodies_are_capped_at_64_kib(guest_daemon, daemon_call):
    guest_daemon.script.add("procs", Fault(status=500, body=b"x" * (70 * 1024)),
                            Fault(status=500, body=b"y" * (64 * 1024)))
    over, at_cap, _ = daemon_call(requests=[get(), get()])
    assert failure(over, "Protocol", "TooLarge") == "GET /v1/procs response exceeds 65536 bytes"
    assert failure(at_cap, "Retryable", "ServerError") == "GET /v1/procs -> 500: " + "y" * 512


def test_a_stalled_body_goes_idle_at_the_sessions_timeout_whatever_the_requests_own(guest_daemon, daemon_call):
    guest_daemon.script.add("procs", Fault(status=200, body=b'{"procs":[]}', stall_after=3, stall=5))
    line, _ = daemon_call(request_timeout=1, requests=[get(timeout=30)])
    assert failure(line, "Retryable", "Transport") == "response body went idle"
    assert 900 <= line["elapsed_ms"] < 4000


def test_the_wait_for_the_head_is_bounded_by_the_request_not_the_idle_limit(guest_daemon, daemon_call):
    guest_daemon.script.add("procs", Fault(delay=1.5))
    line, _ = daemon_call(request_timeout=1, requests=[get(timeout=4)])
    assert line["ok"] and line["status"] == 200, line
    assert line["elapsed_ms"] >= 1400


def test_a_head_that_never_comes_is_bounded_by_the_request(guest_daemon, daemon_call):
    guest_daemon.script.add("procs", Fault(delay=5))
    line, _ = daemon_call(request_timeout=1, requests=[get()])
    message = failure(line, "Retryable", "Transport")
    # Whichever bound notices first: the road's deadline or the client's own.
    assert message in ("GET /v1/procs exceeded its request timeout (including proxy authentication)",
                       "GET /v1/procs failed on the wire: request timed out after 1s"), message
    assert line["elapsed_ms"] < 3000


def test_a_dropped_connection_is_a_wire_failure(guest_daemon, daemon_call):
    guest_daemon.script.add("procs", Fault(disconnect=True))
    line, _ = daemon_call(requests=[get()])
    assert failure(line, "Retryable", "Transport").startswith("GET /v1/procs failed on the wire: ")


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_a_silent_stream_fails_with_whole_seconds_then_ends(guest_daemon, daemon_call, scheme):
    guest_daemon.script.add("procs", Fault(status=200, body=b"first, then more", stall_after=5, stall=3))
    head, chunk, silent, end, again, _ = daemon_call(scheme, op="stream", stream={"path": "/v1/procs", "idle": 0.5})
    assert head["status"] == 200 and head["body_prefix"] == ""
    assert chunk["chunk"] == "first"
    assert failure(silent, "Retryable", "Transport") == (
        "GET /v1/procs went silent for 0s, longer than the keepalive interval, so the connection is treated as dead")
    assert 400 <= silent["elapsed_ms"] < 2000
    assert end["end"] and again["end"]


def test_a_stream_in_slow_chunks_arrives_whole_and_a_refused_one_has_its_body(guest_daemon, daemon_call):
    guest_daemon.script.add("procs", Fault(status=200, chunks=[b"a", b"b", b"c"], chunk_delay=0.2))
    lines = daemon_call(op="stream", stream={"path": "/v1/procs", "idle": 2})
    assert "".join(line.get("chunk", "") for line in lines) == "abc"
    assert lines[-3]["end"] and lines[-2]["end"]
    guest_daemon.script.add("procs", Fault(status=404, body="no such exec"))
    head, end, again, _ = daemon_call(op="stream", stream={"path": "/v1/procs", "idle": 2})
    assert (head["status"], head["body_prefix"]) == (404, "no such exec")
    assert end["end"] and again["end"]


def test_a_redirect_is_classified_not_followed(guest_daemon, daemon_call):
    guest_daemon.script.add("procs", Fault(status=302, headers={"Location": "/v1/health"}))
    line, _ = daemon_call(requests=[get()])
    assert failure(line, "Protocol", None) == "GET /v1/procs -> 302"
    assert [e.operation for e in guest_daemon.requests()] == ["procs"]


# ----- proxied sessions ----------------------------------------------------------------------


def test_a_proxied_session_mints_once_for_its_port_and_is_admitted(guest_daemon, control_plane, daemon_call):
    vm = control_plane.add_vm()
    guest_daemon.bind_proxy(control_plane, vm)
    endpoint = control_plane.vm(vm).endpoint
    assert endpoint == guest_daemon.url("https")
    lines = daemon_call(endpoint=endpoint, proxied={"rozuzed_id": vm},
                        requests=[get(concurrent=5), get("/v1/health", headers=[["x-tarnwick-core-token-intent", "none"]])])
    assert all(line["ok"] for line in lines[:6]), lines
    assert lines[6] == {"proxy_mint_count": 1}
    [mint] = control_plane.requests("CreateRozuzedAuthToken")
    assert mint.signature_ok and mint.body == MINT_BODY
    entries = guest_daemon.requests()
    assert len(entries) == 6
    token = entries[0].header("x-aws-proxy-auth")
    assert control_plane.token_allows(token, vm, 9000)
    for entry in entries[:5]:
        names = [name for name, _ in entry.headers]
        assert names.index("X-aws-proxy-auth") < names.index("X-aws-proxy-port") < names.index("Authorization")
        assert entry.header("x-aws-proxy-auth") == token and entry.header("x-aws-proxy-port") == "9000"
    assert entries[5].header("authorization") is None and entries[5].header("x-aws-proxy-auth") == token


def test_a_session_on_another_port_mints_for_and_sends_that_port(guest_daemon, control_plane, daemon_call):
    vm = control_plane.add_vm()
    guest_daemon.bind_proxy(control_plane, vm, daemon_port=8080)
    ok, count = daemon_call(port=8080, proxied={"rozuzed_id": vm}, requests=[get()])
    assert ok["ok"], ok
    assert count == {"proxy_mint_count": 1}
    [mint] = control_plane.requests("CreateRozuzedAuthToken")
    assert json.loads(mint.body)["allowedPorts"] == [{"port": 8080}]
    [entry] = guest_daemon.requests()
    assert entry.header("x-aws-proxy-port") == "8080"


def test_a_terminated_vms_token_is_refused_by_the_proxy(guest_daemon, control_plane, daemon_call):
    vm = control_plane.add_vm()
    guest_daemon.bind_proxy(control_plane, vm)
    terminate = Fault(before=lambda: control_plane.set_vm_state(vm, "TERMINATED"))
    guest_daemon.script.add("procs", Fault(), terminate)
    ok, refused, count = daemon_call(proxied={"rozuzed_id": vm}, requests=[get(), get()])
    assert ok["ok"], ok
    assert failure(refused, "Protocol", None) == 'GET /v1/procs -> 403: {"message": "Forbidden"}'
    assert count == {"proxy_mint_count": 1}  # the cached token was still young: no new mint


def test_a_mint_the_control_plane_refuses_fails_the_request_retryably(guest_daemon, control_plane, daemon_call):
    vm = control_plane.add_vm(state="TERMINATED")
    guest_daemon.bind_proxy(control_plane, vm)
    line, count = daemon_call(proxied={"rozuzed_id": vm}, requests=[get()])
    message = failure(line, "Retryable", "AuthTokenMint")
    assert message.startswith("could not mint a proxy auth token for port(s) [9000]: ")
    assert message.endswith("; minting is inside the request path, so the identical request may succeed")
    assert count == {"proxy_mint_count": 0}
    assert guest_daemon.requests() == []


def test_the_proxy_refuses_a_request_without_a_token(guest_daemon, control_plane, daemon_call):
    vm = control_plane.add_vm()
    guest_daemon.bind_proxy(control_plane, vm)
    line, _ = daemon_call(requests=[get("/v1/health")])
    assert failure(line, "Protocol", None) == 'GET /v1/health -> 403: {"message": "Forbidden"}'


# ----- secrets a refusal quotes back -------------------------------------------------------------


def quoting_headers(entry):
    """A refusal body that quotes every header of the request, as a careless daemon or proxy might."""
    return "rejected " + "; ".join(f"{name}: {value}" for name, value in entry.headers)


@pytest.mark.parametrize("status,kind,wire_kind", [(401, "Credentials", "Unauthorized"),
                                                   (400, "Protocol", "ProtocolError")])
def test_a_refusal_that_quotes_the_request_never_shows_its_tokens(guest_daemon, control_plane, daemon_call, status,
                                                                  kind, wire_kind):
    vm = control_plane.add_vm()
    guest_daemon.bind_proxy(control_plane, vm)
    guest_daemon.script.add("procs", Fault(status=status, body_from=quoting_headers))
    line, _ = daemon_call(endpoint=control_plane.vm(vm).endpoint, proxied={"rozuzed_id": vm}, requests=[get()])
    message = failure(line, kind, wire_kind)
    [entry] = guest_daemon.requests()
    proxy_token = entry.header("x-aws-proxy-auth")
    assert proxy_token and guest_daemon.agent_token not in message and proxy_token not in message, message
    assert message.startswith(f"GET /v1/procs -> {status}: rejected ")
    assert "X-aws-proxy-auth: <redacted>; X-aws-proxy-port: 9000; Authorization: Bearer <redacted>" in message


def test_a_bearer_echoed_across_the_512_byte_cut_leaves_no_prefix(guest_daemon, daemon_call):
    token = guest_daemon.agent_token
    guest_daemon.script.add("procs",
                            Fault(status=401, body_from=lambda e: "x" * 500 + e.header("authorization") + " tail"),
                            Fault(status=401, body="y" * 512 + token),
                            Fault(status=401, body=f"é wrong {token}, and {token} again é"))
    straddling, beyond, twice, _ = daemon_call(requests=[get(), get(), get()])
    # "Bearer " ends at byte 507 and the token runs past byte 512: it is masked whole and the
    # quote ends there.
    refused = "GET /v1/procs -> 401: "
    assert failure(straddling, "Credentials", "Unauthorized") == refused + "x" * 500 + "Bearer <redacted>"
    assert failure(beyond, "Credentials", "Unauthorized") == refused + "y" * 512
    assert failure(twice, "Credentials", "Unauthorized") == refused + "é wrong <redacted>, and <redacted> again é"


def bearer(entry):
    return entry.header("authorization").removeprefix("Bearer ")


def proxy_auth(entry):
    return entry.header("x-aws-proxy-auth")


def test_a_value_quoting_the_request_shows_no_part_of_its_tokens(guest_daemon, control_plane, make_peer_env):
    vm = control_plane.add_vm()
    guest_daemon.bind_proxy(control_plane, vm)
    # Each token alone, across the reader's 100-character cut of a quoted value, and one
    # character before that cut: in a member that should be a list, and in an exec's phase.
    plants = [(token_of, lead) for token_of in (bearer, proxy_auth) for lead in (0, 88, 99)]

    def answer(member, token_of, lead, **more):
        return Fault(status=200, body_from=lambda e: json.dumps({**more, member: "x" * lead + token_of(e)}))

    guest_daemon.script.add("procs", *[answer("procs", token_of, lead) for token_of, lead in plants])
    guest_daemon.script.add("exec_start", *[answer("phase", token_of, lead, exec_id="e") for token_of, lead in plants])
    calls = calls_runner(guest_daemon, make_peer_env)
    lines = calls(*[{"call": "procs"}] * len(plants), *[start("true")] * len(plants),
                  endpoint=control_plane.vm(vm).endpoint, proxied={"rozuzed_id": vm})
    tokens = {token_of(e) for e in guest_daemon.requests() for token_of in (bearer, proxy_auth)}
    assert len(tokens) == 2 and guest_daemon.agent_token in tokens, tokens
    shown = {0: "<redacted>", 88: "x" * 88 + "<redacted>...", 99: "x" * 99 + "<redacted>..."}
    faults = ([f'GET /v1/procs answered a body this client cannot read: invalid type: string "{shown[lead]}", '
               "expected a sequence at line 1 column 11;" for _, lead in plants] +
              [f"POST /v1/exec/start answered a body this client cannot read: unknown variant `{shown[lead]}`, "
               "expected one of `running`, `exited`, `acked` at line 1 column 27;" for _, lead in plants])
    for line, fault in zip(lines, faults, strict=True):
        message = failure(line, "Protocol", "ProtocolError")
        assert message.startswith(fault), message
        assert not any(token[:8] in message for token in tokens), message
