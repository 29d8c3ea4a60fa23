"""The C++ HTTP client against aiohttp servers on loopback, driven through the test probe."""

import asyncio
import json

import pytest
import trustme
from aiohttp import web

from http_support import LoopbackServer, RawHttpServer, run_probe, server_tls_context

PRODUCTION_HOST = "lambda.us-east-1.amazonaws.com"


def make_app(journal):
    async def record(request):
        peer = request.transport.get_extra_info("peername") if request.transport else None
        journal.append(
            {
                "path": request.path_qs,
                "method": request.method,
                "peer": list(peer) if peer else None,
                "headers": {k.lower(): v for k, v in request.headers.items()},
                "body_size": len(await request.read()),
            }
        )

    async def hello(request):
        await record(request)
        resp = web.Response(text="hello")
        resp.headers.add("X-Multi", "one")
        resp.headers.add("x-multi", "two")
        return resp

    async def echo(request):
        await record(request)
        return web.json_response(journal[-1])

    async def redirect(request):
        await record(request)
        code = int(request.query.get("code", "302"))
        return web.Response(status=code, text="moved", headers={"Location": request.query["to"]})

    async def chain(request):
        await record(request)
        n = int(request.match_info["n"])
        if n == 0:
            return web.Response(text="end of chain")
        return web.Response(status=302, headers={"Location": f"/chain/{n - 1}"})

    async def stall(request):
        await record(request)
        await asyncio.sleep(float(request.query.get("s", "10")))
        return web.Response(text="late")

    async def stall_stream(request):
        await record(request)
        resp = web.StreamResponse()
        await resp.prepare(request)
        await resp.write(b"first")
        await asyncio.sleep(float(request.query.get("s", "10")))
        await resp.write(b"late")
        return resp

    async def drip(request):
        await record(request)
        resp = web.StreamResponse()
        await resp.prepare(request)
        for _ in range(int(request.query.get("n", "6"))):
            await resp.write(b"x")
            await asyncio.sleep(float(request.query.get("every", "0.2")))
        return resp

    async def announced(request):
        # Announces a length, sends a little, then stalls: a client that reads the body
        # before checking the length would wait here.
        await record(request)
        resp = web.StreamResponse()
        resp.content_length = int(request.query["n"])
        await resp.prepare(request)
        await resp.write(b"x" * 1024)
        await asyncio.sleep(10)
        return resp

    async def cut(request):
        # Announces a length, sends half of it and drops the connection.
        await record(request)
        n = int(request.query.get("n", "100"))
        resp = web.StreamResponse()
        resp.content_length = n
        await resp.prepare(request)
        await resp.write(b"z" * (n // 2))
        request.transport.close()
        raise asyncio.CancelledError()

    async def sized(request):
        await record(request)
        n = int(request.query["n"])
        if request.query.get("chunked"):
            resp = web.StreamResponse()
            resp.enable_chunked_encoding()
            await resp.prepare(request)
            await resp.write(b"y" * n)
            await resp.write_eof()
            return resp
        return web.Response(body=b"y" * n)

    app = web.Application(client_max_size=64 * 1024 * 1024)
    app.router.add_route("*", "/hello", hello)
    app.router.add_route("*", "/echo", echo)
    app.router.add_route("*", "/redirect", redirect)
    app.router.add_get("/chain/{n}", chain)
    app.router.add_get("/stall", stall)
    app.router.add_get("/stall-stream", stall_stream)
    app.router.add_get("/drip", drip)
    app.router.add_get("/announced", announced)
    app.router.add_get("/sized", sized)
    app.router.add_get("/cut", cut)
    return app


@pytest.fixture
def journal():
    return []


@pytest.fixture
def plain(journal):
    server = LoopbackServer(make_app(journal)).start()
    yield server
    server.stop()


@pytest.fixture
def other(journal):
    """A second plain server: another origin."""
    server = LoopbackServer(make_app(journal)).start()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def ca():
    return trustme.CA()


@pytest.fixture
def ca_file(ca, tmp_path):
    path = tmp_path / "ca.pem"
    ca.cert_pem.write_to_path(str(path))
    return str(path)


def tls_server(journal, ca, *hostnames, sni_seen=None):
    return LoopbackServer(make_app(journal), server_tls_context(ca, *hostnames, sni_seen=sni_seen)).start()


# ---- connections -----------------------------------------------------------------------


def test_keep_alive_reuses_one_connection(plain, journal):
    steps = [{"url": plain.url("/hello")} for _ in range(5)]
    results = run_probe(steps)
    assert [r["status"] for r in results] == [200] * 5
    assert results[-1]["connections"] == 1
    assert len({tuple(j["peer"]) for j in journal}) == 1
    # Repeated response headers are all kept, names as sent.
    multi = [v for k, v in results[0]["headers"] if k.lower() == "x-multi"]
    assert multi == ["one", "two"]
    assert journal[0]["headers"]["host"] == f"127.0.0.1:{plain.port}"


def test_keep_alive_over_tls(journal, ca, ca_file):
    server = tls_server(journal, ca, "localhost")
    try:
        steps = [{"url": server.url("/hello", host="localhost")} for _ in range(3)]
        results = run_probe(steps, env={"SSL_CERT_FILE": ca_file})
        assert [r.get("status") for r in results] == [200] * 3, results
        assert results[-1]["connections"] == 1
        assert len({tuple(j["peer"]) for j in journal}) == 1
    finally:
        server.stop()


def test_a_connection_the_server_closed_is_replaced(journal):
    app = make_app(journal)
    server = LoopbackServer(app)
    server.app = app

    async def start_short_keepalive():
        server._runner = web.AppRunner(app, keepalive_timeout=0.2)
        await server._runner.setup()
        site = web.TCPSite(server._runner, "127.0.0.1", 0)
        await site.start()
        server.port = site._server.sockets[0].getsockname()[1]

    server._start = start_short_keepalive
    server.start()
    try:
        steps = [
            {"url": server.url("/hello")},
            {"op": "sleep", "ms": 600},
            {"method": "POST", "url": server.url("/echo"), "body": "twice?"},
        ]
        results = run_probe(steps)
        assert results[0]["status"] == 200 and results[2]["status"] == 200, results
        assert results[2]["connections"] == 2
        # The POST reached the server once.
        assert [j["path"] for j in journal] == ["/hello", "/echo"]
    finally:
        server.stop()


@pytest.mark.parametrize("end", ["reset", "fin"])
def test_a_request_cut_on_a_pooled_connection_is_sent_again_only_when_idempotent(end):
    """The server reads the request on a kept-alive connection and ends it without answering:
    it may have acted on the request, so only a method that may be repeated is sent again."""
    again = {"POST": False, "PATCH": False, "GET": True, "PUT": True, "DELETE": True}
    with RawHttpServer(cuts={f"/cut/{m}": end for m in again}) as server:
        steps = []
        for m in again:
            body = {"body": "payload"} if m in ("POST", "PATCH", "PUT") else {}
            steps += [{"url": server.url(f"/warm/{m}")}, {"method": m, "url": server.url(f"/cut/{m}"), **body}]
        results = run_probe(steps)
        for (m, resent), warm, cut in zip(again.items(), results[::2], results[1::2]):
            assert warm["status"] == 200, (m, warm)
            copies = server.arrived(f"/cut/{m}")
            [(pooled, _)] = server.arrived(f"/warm/{m}")
            assert copies[0] == (pooled, m), (m, server.requests)  # the first copy took the pooled connection
            if resent:
                assert cut["status"] == 200 and len(copies) == 2 and copies[1][0] != pooled, (m, cut, copies)
            else:
                assert copies == [(pooled, m)], (m, server.requests)
                assert (cut["failure"], cut["kind"]) == ("Wire", "Retryable"), (m, cut)
                assert cut["error"].startswith("reading the response head: "), (m, cut)


def test_request_bodies_methods_and_framing(plain, journal):
    steps = [
        {"method": m, "url": plain.url("/echo"), "body_size": n, "headers": [["Content-Type", "application/json"]]}
        for m, n in [("PUT", 20 * 1024 * 1024), ("POST", 0), ("PATCH", 3), ("DELETE", 0), ("GET", 0)]
    ]
    results = run_probe(steps)
    assert all(r["ok"] for r in results), results
    assert [(j["method"], j["body_size"]) for j in journal] == [
        ("PUT", 20 * 1024 * 1024),
        ("POST", 0),
        ("PATCH", 3),
        ("DELETE", 0),
        ("GET", 0),
    ]
    assert journal[1]["headers"]["content-length"] == "0"
    assert "content-length" not in journal[4]["headers"]


def test_refused_connection_and_bad_requests(plain):
    results = run_probe(
        [
            {"url": "http://127.0.0.1:1/"},
            {"url": "ftp://127.0.0.1/"},
            {"url": plain.url("/hello"), "headers": [["X-Bad", "a\r\nInjected: yes"]]},
            {"url": plain.url("/hello"), "method": "GE T"},
        ]
    )
    assert results[0]["failure"] == "Connect" and results[0]["kind"] == "Retryable"
    assert "could not connect to 127.0.0.1:1" in results[0]["error"]
    assert results[1]["failure"] == "InvalidRequest" and "http or https" in results[1]["error"]
    assert results[2]["failure"] == "InvalidRequest"
    assert "a\r\nInjected" not in results[2]["error"]  # header values may be secrets
    assert results[3]["failure"] == "InvalidRequest"


# ---- redirects ---------------------------------------------------------------------------


def test_redirects_are_returned_unchanged_by_default(plain, journal):
    [r] = run_probe([{"url": plain.url("/redirect?to=/hello&code=302")}])
    assert r["status"] == 302
    assert dict((k.lower(), v) for k, v in r["headers"])["location"] == "/hello"
    assert [j["path"] for j in journal] == ["/redirect?to=/hello&code=302"]


def test_followed_redirects_drop_authorization_across_origins(plain, other, journal):
    auth = [["Authorization", "Bearer secret"]]
    same = plain.url("/echo")
    cross = other.url("/echo")
    results = run_probe(
        [
            {"url": plain.url(f"/redirect?to={same}&code=307"), "headers": auth},
            {"url": plain.url(f"/redirect?to={cross}&code=302"), "headers": auth},
            {"method": "POST", "body": "data", "url": plain.url("/redirect?to=/echo&code=303")},
            {"method": "PUT", "body": "data", "url": plain.url("/redirect?to=/echo&code=308")},
        ],
        client={"follow_redirects": True},
    )
    assert [r["status"] for r in results] == [200] * 4, results
    echoes = [json.loads(r["body"]) for r in results]
    assert echoes[0]["headers"]["authorization"] == "Bearer secret"
    assert "authorization" not in echoes[1]["headers"]
    assert results[1]["url"] == cross
    assert (echoes[2]["method"], echoes[2]["body_size"]) == ("GET", 0)
    assert (echoes[3]["method"], echoes[3]["body_size"]) == ("PUT", 4)


def test_at_most_ten_redirects_are_followed(plain):
    ok, too_many = run_probe(
        [{"url": plain.url("/chain/10")}, {"url": plain.url("/chain/11")}], client={"follow_redirects": True}
    )
    assert ok["status"] == 200 and ok["body"] == "end of chain"
    assert too_many["failure"] == "Redirects"
    assert too_many["error"] == "too many redirects (more than 10)"


# ---- time limits -------------------------------------------------------------------------


def test_stalled_server_fails_at_the_deadline(plain):
    by_request, by_client = run_probe(
        [
            {"url": plain.url("/stall?s=10"), "timeout_ms": 700},
            {"url": plain.url("/stall?s=10")},
        ],
        client={"request_timeout_ms": 500},
    )
    assert by_request["failure"] == "Timeout" and by_request["kind"] == "Retryable"
    assert by_request["error"] == "request timed out after 0.7s"
    assert 600 <= by_request["elapsed_ms"] < 3000
    assert by_client["error"] == "request timed out after 0.5s"
    assert 400 <= by_client["elapsed_ms"] < 3000


def test_whole_request_deadline_covers_the_body(plain):
    [r] = run_probe([{"url": plain.url("/drip?n=20&every=0.1"), "timeout_ms": 600}])
    assert r["failure"] == "Timeout"


def test_stalled_stream_fails_at_its_idle_limit(plain):
    streamed, collected, dripping = run_probe(
        [
            {"op": "open", "url": plain.url("/stall-stream?s=10"), "idle_ms": 500},
            {"url": plain.url("/stall-stream?s=10"), "idle_ms": 500, "timeout_ms": 30000},
            # Pieces arrive more often than the idle limit: no failure, whatever the total.
            {"op": "open", "url": plain.url("/drip?n=8&every=0.15"), "idle_ms": 600},
        ]
    )
    assert streamed["status"] == 200
    assert streamed["body"] == "first"
    assert streamed["stream_error"]["failure"] == "Idle"
    assert streamed["stream_error"]["error"] == "no data received for 0.5s (read timed out)"
    assert streamed["elapsed_ms"] < 3000
    assert collected["failure"] == "Idle"
    assert "stream_error" not in dripping and dripping["body"] == "x" * 8


def test_failures_after_the_head_are_marked_as_such(plain):
    """Callers tell "no answer" from "a body that broke off" by the after_head mark."""
    closed_port = LoopbackServer(make_app([])).start()
    refused_url = closed_port.url("/hello")
    closed_port.stop()
    cut, stalled_body, stalled_head, refused, fine = run_probe(
        [
            {"url": plain.url("/cut?n=1000")},
            {"url": plain.url("/announced?n=5000"), "timeout_ms": 500},
            {"url": plain.url("/stall?s=10"), "timeout_ms": 500},
            {"url": refused_url},
            {"url": plain.url("/hello")},
        ]
    )
    assert cut["failure"] == "Wire" and cut["kind"] == "Retryable" and cut["after_head"] is True
    assert cut["error"].startswith("reading the response body: ")
    assert stalled_body["failure"] == "Timeout" and stalled_body["after_head"] is True
    assert stalled_body["error"] == "request timed out after 0.5s"
    for before in (stalled_head, refused):
        assert before["ok"] is False and "after_head" not in before, before
    assert refused["failure"] == "Connect"
    assert fine["ok"] and fine["body"] == "hello"


# ---- body caps ---------------------------------------------------------------------------


def test_body_over_the_cap_fails_before_it_is_read(plain):
    cap = 536870912
    announced, exact, over, chunked = run_probe(
        [
            {"url": plain.url(f"/announced?n={600 * 1024 * 1024}"), "cap": cap},
            {"url": plain.url("/sized?n=1000"), "cap": 1000},
            {"url": plain.url("/sized?n=1001"), "cap": 1000},
            {"url": plain.url("/sized?n=5000&chunked=1"), "cap": 4096},
        ]
    )
    assert announced["failure"] == "TooLarge" and announced["kind"] == "Protocol"
    assert announced["error"] == f"response body of {600 * 1024 * 1024} bytes exceeds {cap} bytes"
    assert announced["elapsed_ms"] < 2000  # the stalled body was never waited for
    assert exact["ok"] and exact["body_size"] == 1000
    assert over["failure"] == "TooLarge"
    assert chunked["failure"] == "TooLarge" and chunked["error"] == "response body exceeds 4096 bytes"


# ---- TLS trust -----------------------------------------------------------------------------


def test_certificate_for_another_host_fails(journal, ca, ca_file):
    server = tls_server(journal, ca, "other.example")
    try:
        by_name, by_ip = run_probe(
            [{"url": server.url("/hello", host="localhost")}, {"url": server.url("/hello")}],
            env={"SSL_CERT_FILE": ca_file},
        )
        assert by_name["failure"] == "Tls" and by_name["kind"] == "Retryable"
        assert by_name["error"] == f"TLS handshake with localhost:{server.port} failed: certificate verify failed: hostname mismatch"
        assert by_ip["failure"] == "Tls"
        assert "ip address mismatch" in by_ip["error"].lower(), by_ip
        assert journal == []
    finally:
        server.stop()


def test_untrusted_ca_fails_and_wildcards_match(journal, ca, ca_file):
    server = tls_server(journal, ca, "*.stand-in.test", "localhost")
    try:
        untrusted, wildcard = run_probe(
            [
                {"url": server.url("/hello", host="localhost")},
                {"url": "https://api.stand-in.test/hello"},
            ],
            env={"SSL_CERT_FILE": "/nonexistent", "TARNWICK_CONNECT_TO": f"api.stand-in.test:443=127.0.0.1:{server.port}"},
        )
        assert untrusted["failure"] == "Tls"
        assert "unable to get local issuer certificate" in untrusted["error"], untrusted
        assert wildcard["failure"] == "Tls"  # still untrusted
        # The stand-in's address may be a name: it is resolved.
        [wildcard] = run_probe(
            [{"url": "https://api.stand-in.test/hello"}],
            env={"SSL_CERT_FILE": ca_file, "TARNWICK_CONNECT_TO": f"api.stand-in.test:443=localhost:{server.port}"},
        )
        assert wildcard["status"] == 200, wildcard
    finally:
        server.stop()


def test_connect_to_reaches_a_stand_in_under_the_production_name(journal, ca, ca_file):
    sni = []
    server = tls_server(journal, ca, PRODUCTION_HOST, sni_seen=sni)
    try:
        env = {
            "SSL_CERT_FILE": ca_file,
            "TARNWICK_CONNECT_TO": f"other.example:443=127.0.0.1:1, {PRODUCTION_HOST}:443=127.0.0.1:{server.port}",
        }
        [r] = run_probe([{"url": f"https://{PRODUCTION_HOST}/echo?x=1"}], env=env)
        assert r["status"] == 200, r
        seen = json.loads(r["body"])
        assert seen["headers"]["host"] == PRODUCTION_HOST
        assert seen["path"] == "/echo?x=1"
        assert sni == [PRODUCTION_HOST]
        assert r["url"] == f"https://{PRODUCTION_HOST}/echo?x=1"
        # Another port of the same host is not redirected.
        [refused] = run_probe([{"url": f"https://{PRODUCTION_HOST}:8443/echo", "timeout_ms": 3000}], env=env)
        assert not refused["ok"]
    finally:
        server.stop()


def test_malformed_connect_to_names_the_expected_form(plain):
    [r] = run_probe([{"url": plain.url("/hello")}], env={"TARNWICK_CONNECT_TO": "127.0.0.1=somewhere"})
    assert r["failure"] == "Connect"
    assert r["error"] == (
        'TARNWICK_CONNECT_TO entry "127.0.0.1=somewhere" is not host:port=addr:port (for example '
        "lambda.us-east-1.amazonaws.com:443=127.0.0.1:8443; entries are separated by commas)"
    )


def test_streams_follow_redirects_and_honour_a_request_bound(plain, other):
    followed, bounded = run_probe(
        [
            {"op": "open", "url": plain.url(f"/redirect?to={other.url('/drip?n=3&every=0.05')}"), "idle_ms": 5000,
             "headers": [["Authorization", "Bearer secret"]]},
            {"op": "open", "url": plain.url("/drip?n=40&every=0.1"), "idle_ms": 5000, "timeout_ms": 500},
        ],
        client={"follow_redirects": True, "user_agent": "crates/tarnwick-edges/1.1.1"},
    )
    assert followed["status"] == 200 and followed["body"] == "xxx"
    assert bounded["status"] == 200
    assert bounded["stream_error"]["failure"] == "Timeout"
    assert bounded["elapsed_ms"] < 3000


def test_user_agent_is_sent_unless_the_request_names_one(plain):
    default, own = run_probe(
        [{"url": plain.url("/echo")}, {"url": plain.url("/echo"), "headers": [["User-Agent", "mine"]]}],
        client={"user_agent": "crates/tarnwick-edges/1.1.1"},
    )
    assert json.loads(default["body"])["headers"]["user-agent"] == "crates/tarnwick-edges/1.1.1"
    assert json.loads(own["body"])["headers"]["user-agent"] == "mine"


def test_connect_time_out():
    # A listener whose accept queue is full drops further connection attempts, so they hang.
    import socket

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    try:
        for _ in range(3):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            fillers.append(s)
        by_connect, by_deadline = run_probe(
            [{"url": f"http://127.0.0.1:{port}/"}, {"url": f"http://127.0.0.1:{port}/", "timeout_ms": 300}],
            client={"connect_timeout_ms": 500},
        )
        assert by_connect["failure"] == "Connect" and by_connect["kind"] == "Retryable"
        assert by_connect["error"] == f"connection to 127.0.0.1:{port} timed out after 0.5s"
        assert 450 <= by_connect["elapsed_ms"] < 3000
        assert by_deadline["failure"] == "Timeout"
        assert by_deadline["error"] == f"request timed out after 0.3s (while connecting to 127.0.0.1:{port})"
    finally:
        for s in fillers:
            s.close()
        listener.close()


@pytest.mark.parametrize("tls", [False, True])
def test_concurrent_requests_share_the_pool(journal, ca, ca_file, tls):
    server = tls_server(journal, ca, "localhost") if tls else LoopbackServer(make_app(journal)).start()
    try:
        host = "localhost" if tls else "127.0.0.1"
        [r] = run_probe(
            [{"op": "parallel", "k": 8, "m": 25, "method": "POST", "body": "payload", "url": server.url("/echo", host=host)}],
            env={"SSL_CERT_FILE": ca_file},
            threads=4,
        )
        assert r["ok"], r
        assert r["succeeded"] == 200
        assert r["connections"] <= 8
        assert len(journal) == 200 and all(j["body_size"] == 7 for j in journal)
    finally:
        server.stop()


def test_finished_answers_free_the_connection(plain):
    head, empty_stream, streamed, after = run_probe(
        [
            {"method": "HEAD", "url": plain.url("/sized?n=100")},
            {"op": "open", "url": plain.url("/sized?n=0"), "idle_ms": 1000},
            {"op": "open", "url": plain.url("/sized?n=100000&chunked=1"), "idle_ms": 1000},
            {"url": plain.url("/hello")},
        ]
    )
    assert streamed["body"] == "y" * 100000
    assert head["status"] == 200 and head["body_size"] == 0
    assert dict((k.lower(), v) for k, v in head["headers"])["content-length"] == "100"
    assert empty_stream["status"] == 200 and empty_stream["chunks"] == []
    assert after["body"] == "hello"
    assert after["connections"] == 1
