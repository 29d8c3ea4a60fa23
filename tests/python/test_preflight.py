"""preflight and its report classes, egress_posture_for and session_constants."""

from __future__ import annotations

import asyncio

import pytest

import tarnwick
from peers.scripting import Answer, service_error
from peers.tls import UNLISTED_TEST_REGION

NAMES = ["region", "credentials", "service"]


@pytest.fixture
def peers(control_plane, use_peers, monkeypatch):
    def apply(**kwargs):
        env = use_peers(**kwargs)
        monkeypatch.delenv("AWS_REGION", raising=False)
        monkeypatch.delenv("AWS_DEFAULT_REGION", raising=False)
        return env

    return apply


def test_default_region_and_a_passing_report(peers, control_plane):
    peers()
    report = tarnwick.preflight()
    assert report.ok is True
    assert report.region == "us-east-1"
    assert [c.name for c in report.checks] == NAMES
    assert [c.ran for c in report.checks] == [True, True, True]
    assert report.checks[2].detail.startswith("ListManagedRozuzedImages answered in us-east-1 (")
    assert report.checks[2].detail.endswith(" managed base(s)); API version 2025-09-09")
    assert repr(report) == 'PreflightReport(ok=true, region=Some("us-east-1"), checks=["region", "credentials", "service"])'
    assert repr(report.check("region")) == 'PreflightCheck(name="region", ok=True, fatal=True, ran=True)'
    assert report.check("Region") is None
    d = report.to_dict()
    assert list(d) == ["ok", "region", "checks"]
    assert [list(c) for c in d["checks"]] == [["name", "ok", "fatal", "ran", "detail", "remedy"]] * 3
    assert d["checks"][0] == report.checks[0].to_dict()
    assert report.checks[0].remedy == "" and d["checks"][0]["remedy"] == ""
    assert len(control_plane.journal.entries("ListManagedRozuzedImages")) == 1


def test_region_variables(peers, monkeypatch):
    peers()
    monkeypatch.setenv("AWS_DEFAULT_REGION", "eu-west-1")
    assert tarnwick.preflight().region == "eu-west-1"
    monkeypatch.setenv("AWS_REGION", "us-west-2")
    assert tarnwick.preflight().region == "us-west-2"


def test_an_unlisted_region_variable_stops_before_any_call(peers, control_plane, monkeypatch):
    peers()
    monkeypatch.setenv("AWS_REGION", "mars-1")
    report = tarnwick.preflight()
    assert report.ok is False and report.region is None
    region = report.check("region")
    assert '--unlisted-region "mars-1" (CLI) or Region.unlisted("mars-1") (bindings)' in region.detail
    assert region.remedy.startswith("known: ")
    for name in ("credentials", "service"):
        c = report.check(name)
        assert (c.ran, c.detail, c.remedy) == (False, "not run: no region resolved", "fix the check above")
    assert report.to_dict()["region"] is None
    assert control_plane.journal.entries() == []


def test_an_unlisted_region_given_explicitly_is_advisory(peers):
    peers(region=UNLISTED_TEST_REGION)
    report = tarnwick.preflight(tarnwick.Region.unlisted(UNLISTED_TEST_REGION))
    region = report.checks[0]
    assert (region.ok, region.fatal, region.ran) == (False, False, True)
    assert report.ok is True, report.to_dict()


def test_no_credentials_fails_one_line_and_raises_nothing(peers, control_plane):
    peers(credentials=None)
    report = asyncio.run(tarnwick.preflight_async())
    creds, service = report.checks[1], report.checks[2]
    assert creds.ok is False and creds.remedy == "`aws sso login`, or set AWS_PROFILE / AWS_ACCESS_KEY_ID"
    assert (service.ran, service.detail) == (False, "not run: credentials did not resolve")
    assert report.ok is False
    assert control_plane.journal.entries() == []


def test_service_failures_and_page_counts(peers, control_plane):
    peers()
    control_plane.script.add("ListManagedRozuzedImages", service_error(403, "AccessDeniedException"))
    service = tarnwick.preflight().check("service")
    assert service.ok is False
    assert service.detail.startswith("ListManagedRozuzedImages in us-east-1 failed: ")
    assert service.remedy.startswith("an AccessDeniedException with no message is also what a region without")
    page = {"items": [{"imageArn": "a", "createdAt": 1.0}, {"imageArn": "b", "createdAt": 2.0}]}
    control_plane.script.add("ListManagedRozuzedImages", Answer(status=200, body=page))
    assert "(2 managed base(s))" in tarnwick.preflight().check("service").detail


def test_region_argument_types():
    with pytest.raises(TypeError):
        tarnwick.preflight("us-east-1")
    coro = tarnwick.preflight_async("us-east-1")
    with pytest.raises(TypeError):
        asyncio.run(coro)


@pytest.mark.parametrize(
    "kwargs,answer",
    [
        ({}, "unsealed"),
        ({"egress": True}, "open"),
        ({"deny_egress": True}, "best-effort"),
        ({"connectors": ["arn:aws:lambda:eu-west-1:123456789012:network-connector:vpc-1"]}, "unsealed"),
        ({"egress": 1}, "open"),
    ],
)
def test_egress_posture_for(kwargs, answer):
    assert tarnwick.egress_posture_for(**kwargs) == answer


@pytest.mark.parametrize(
    "kwargs,starts",
    [
        ({"egress": True, "deny_egress": True}, "egress and deny_egress ask for opposite things"),
        ({"egress": True, "connectors": ["arn:aws:lambda:us-east-1:123456789012:network-connector:x"]},
         "INTERNET_EGRESS cannot be combined"),
        ({"connectors": ["arn:aws:lambda:US-EAST-1:123456789012:network-connector:x"]},
         "egressNetworkConnectors requires a customer-managed Lambda network connector ARN in <region> "),
        ({"connectors": ["arn:aws:lambda:eu-west-1:123456789012:network-connector:x"],
          "region": tarnwick.Region.parse("us-east-1")},
         "egressNetworkConnectors requires a customer-managed Lambda network connector ARN in us-east-1 "),
        ({"connectors": ["arn:aws:lambda:us-east-1:123456789012:network-connector:x"] * 11},
         "egressNetworkConnectors has 11 network connectors"),
    ],
)
def test_egress_posture_refusals(kwargs, starts):
    with pytest.raises(tarnwick.InvalidArgError) as e:
        tarnwick.egress_posture_for(**kwargs)
    assert str(e.value).startswith(starts)


def test_egress_posture_connector_types():
    with pytest.raises(TypeError):
        tarnwick.egress_posture_for(connectors="arn:aws:lambda:us-east-1:123456789012:network-connector:x")


class Undecidable:
    def __bool__(self):
        raise ValueError("no truth here")


@pytest.mark.parametrize("call,name", [
    (lambda: tarnwick.egress_posture_for(Undecidable()), "egress"),
    (lambda: tarnwick.egress_posture_for(deny_egress=Undecidable()), "deny_egress"),
    (lambda: tarnwick.wrap_dockerfile("FROM x\n", inherit_workdir=Undecidable()), "inherit_workdir"),
])
def test_a_flag_whose_truth_raises_is_refused_with_its_name(call, name):
    with pytest.raises(ValueError, match="no truth here") as info:
        call()
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_session_constants_are_a_new_dict_each_call():
    first = tarnwick.session_constants()
    assert list(first) == [
        "defaultAgentPort", "proxyAuthHeader", "proxyPortHeader", "maxTokenLifetimeSeconds",
        "defaultRefreshAfterSeconds", "defaultExecWaitSeconds", "defaultReadyTimeoutSeconds",
        "defaultRunningTimeoutSeconds", "defaultLifecycleTimeoutSeconds", "lifecyclePollIntervalSeconds",
        "phases", "streamKinds",
    ]
    assert first["defaultAgentPort"] == 9000 and type(first["defaultAgentPort"]) is int
    assert first["defaultExecWaitSeconds"] == 300.0 and type(first["defaultExecWaitSeconds"]) is float
    assert first["phases"] == ["running", "exited", "acked"] and first["streamKinds"] == ["stdout", "stderr"]
    first["phases"].append("x")
    first["defaultAgentPort"] = 1
    assert tarnwick.session_constants()["phases"] == ["running", "exited", "acked"]
    assert tarnwick.session_constants()["defaultAgentPort"] == 9000
