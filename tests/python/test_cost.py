"""The cost model through Python: classes, module functions, figures, texts and refusals."""

import datetime
import json
import math
from fractions import Fraction

import pytest

import tarnwick
from tarnwick import Duration, RateTable, SizeClass

SOURCE = "https://aws.amazon.com/lambda/pricing/"
RETRIEVED = datetime.date(2026, 8, 7)
CREDIT = ", and a negative one would silently produce a credit on the report"
BUILD_REASON = ("AWS does not publish whether the server-side image build is billed as compute; the build runs a real "
                "RozuzED, so treating it as free would understate the run")
CLASS2 = ("2 GB / 1 vCPU baseline (billed while running), with a fixed ceiling of 8 GB / 4 vCPU provisioned from the "
          "start (what the guest reports)")
CLASS4 = ("8 GB / 4 vCPU baseline (billed while running), with a fixed ceiling of 32 GB / 16 vCPU provisioned from "
          "the start (what the guest reports)")


def expected_staleness():
    age = (datetime.datetime.now(datetime.timezone.utc).date() - RETRIEVED).days
    if age <= 90:
        return None
    return (f"rate table for us-east-1 was retrieved 2026-08-07, {age} days ago (stale after 90) \u2014 re-read "
            f"{SOURCE} before trusting these figures")


def duration_refusal(value_text):
    return f"{value_text} seconds is not a duration: it must be finite, non-negative and below 2^64{CREDIT}"


def hour_on_class2():
    """Size class 2 running for a measured hour and nothing else."""
    return tarnwick.run_report(SizeClass.default_class(), running=Duration.measured(3600.0), launched=False)


# ---- durations ----


def test_durations_carry_their_provenance():
    hour = Duration.measured(3600.0)
    assert hour.seconds == 3600.0 and hour.provenance == "measured" and hour.is_measured is True
    assert repr(hour) == 'Duration(seconds=3600, provenance="measured")'
    assert str(hour) == "3600s (measured)"
    p = Duration.projected(90.25)
    assert (p.seconds, p.provenance, p.is_measured) == (90.25, "projected", False)
    assert repr(p) == 'Duration(seconds=90.25, provenance="projected")' and str(p) == "90.25s (projected)"
    assert str(Duration.measured(12.25)) == "12.25s (measured)"
    assert str(Duration.measured(0.0)) == "0s (measured)"
    assert str(Duration.projected(-0.0)) == "0s (projected)"
    assert Duration.measured(seconds=1.5).seconds == 1.5
    with pytest.raises(TypeError):
        Duration(3600)


@pytest.mark.parametrize("value, text", [(-1.0, "-1.0"), (math.nan, "NaN"), (math.inf, "inf"),
                                         (-math.inf, "-inf"), (2.0**64, "1.8446744073709552e19")])
@pytest.mark.parametrize("make", [Duration.measured, Duration.projected])
def test_duration_refusals(make, value, text):
    with pytest.raises(tarnwick.InvalidArgError) as info:
        make(value)
    assert str(info.value) == duration_refusal(text)
    assert info.value.wire_kind is None


def test_duration_argument_must_be_a_number():
    with pytest.raises(TypeError):
        Duration.measured("3600")


# ---- hook timeouts ----


@pytest.mark.parametrize("cls, ceiling, family, other", [
    (tarnwick.BuildHookTimeout, 3600, "rozuzedImageHooks", 60),
    (tarnwick.RunHookTimeout, 60, "rozuzedHooks", 3600),
])
def test_hook_timeouts(cls, ceiling, family, other):
    assert cls.MAX_SECS == ceiling
    for seconds in (1, ceiling):
        t = cls(seconds)
        assert t.seconds == seconds and t.MAX_SECS == ceiling
        assert str(t) == f"{seconds}s" and repr(t) == f"{cls.__name__}({seconds})"
    assert cls(seconds=ceiling).seconds == ceiling
    for bad in (0, ceiling + 1):
        with pytest.raises(tarnwick.InvalidArgError) as info:
            cls(bad)
        assert str(info.value) == (
            f"{family} timeout of {bad}s is outside the accepted range 1..{ceiling} (service model 2025-09-09). The "
            f"two hook families have ceilings 60x apart \u2014 {family} caps at {ceiling}s while the other family "
            f"caps at {other}s \u2014 because a build hook waits on a Dockerfile and a run hook waits on a daemon "
            "that is already booted (docs/PLATFORM.md, 'The `runHookPayload` ceiling is 4096 bytes, and the service "
            "model states it').")
    with pytest.raises(OverflowError):
        cls(-1)
    with pytest.raises(OverflowError):
        cls(2**32)
    with pytest.raises(TypeError):
        cls("30")
    assert cls(30) != cls(30)  # identity semantics


def test_hook_timeout_families_stay_apart():
    assert not isinstance(tarnwick.RunHookTimeout(30), tarnwick.BuildHookTimeout)
    assert not isinstance(tarnwick.BuildHookTimeout(30), tarnwick.RunHookTimeout)
    assert tarnwick.BuildHookTimeout(45).__str__() == tarnwick.RunHookTimeout(45).__str__() == "45s"


# ---- the rate table ----


def test_pinned_rate_table():
    t = RateTable.pinned()
    assert t.region == "us-east-1" and t.source_url == SOURCE and t.retrieved == "2026-08-07"
    assert (t.vcpu_second, t.gb_second, t.storage_gb_month, t.snapshot_read_gb, t.snapshot_write_gb) == (
        "0.0000276944", "0.0000036667", "0.0811111030", "0.00155", "0.0038")
    assert t.per_request == "0"
    assert t.minimum_retention_seconds == 604800.0 and isinstance(t.minimum_retention_seconds, float)
    assert t.minimum_billing_increment_sec is None
    assert t.bills_vcpu_and_memory_separately is True and t.free_tier is False
    assert repr(t) == 'RateTable(region="us-east-1", retrieved="2026-08-07")'
    with pytest.raises(TypeError):
        RateTable()


def test_staleness_is_computed_from_today():
    t = RateTable.pinned()
    today = datetime.datetime.now(datetime.timezone.utc).date()
    assert t.age_days() == (today - RETRIEVED).days
    assert t.staleness() == expected_staleness()
    # A report keeps the warning of the day it was built.
    assert hour_on_class2().staleness == expected_staleness()


# ---- size classes ----


def test_size_classes():
    all_ = SizeClass.all()
    assert [s.baseline_mib for s in all_] == [512, 1024, 2048, 4096, 8192]
    assert [s.peak_mib for s in all_] == [2048, 4096, 8192, 16384, 32768]
    assert [s.baseline_vcpu for s in all_] == [0.25, 0.5, 1.0, 2.0, 4.0]
    assert [s.peak_vcpu for s in all_] == [1.0, 2.0, 4.0, 8.0, 16.0]
    assert [s.baseline_gb for s in all_] == [0.5, 1.0, 2.0, 4.0, 8.0]
    assert [s.peak_gb for s in all_] == [2.0, 4.0, 8.0, 16.0, 32.0]
    d = SizeClass.default_class()
    assert all_[2].baseline_mib == d.baseline_mib == 2048
    assert str(d) == d.describe() == CLASS2 and str(d).startswith("2 GB / 1 vCPU baseline")
    assert repr(d) == "SizeClass(baseline_mib=2048)"
    assert str(all_[4]) == CLASS4
    assert str(all_[0]).startswith("0.5 GB / 0.25 vCPU baseline")


@pytest.mark.parametrize("kwargs, baseline", [
    ({}, 2048), ({"cpus": 0.0}, 2048), ({"memory_mib": 0}, 2048), ({"cpus": -0.0}, 2048), ({"cpus": None}, 2048),
    ({"cpus": 0.3}, 1024), ({"cpus": 1.0, "memory_mib": 4096}, 4096), ({"memory_mib": 8192}, 8192),
    ({"cpus": 4}, 8192), ({"memory_mib": 513}, 1024),
])
def test_from_request(kwargs, baseline):
    assert SizeClass.from_request(**kwargs).baseline_mib == baseline


def test_from_request_positional():
    assert SizeClass.from_request(2.0, 1024).baseline_mib == 4096


@pytest.mark.parametrize("kwargs, message", [
    ({"cpus": 4.5}, "a request for 4.5 vCPU is more than the largest size class covers: {}. Size classes are chosen "
                    "by baseline; reduce the request or run the task elsewhere."),
    ({"cpus": 5.0, "memory_mib": 9000}, "a request for 5 vCPU / 9000 MiB is more than the largest size class covers:"
                                        " {}. Size classes are chosen by baseline; reduce the request or run the task "
                                        "elsewhere."),
    ({"memory_mib": 9000}, "a request for 9000 MiB is more than the largest size class covers: {}. Size classes are "
                           "chosen by baseline; reduce the request or run the task elsewhere."),
    ({"cpus": -1.0}, "a CPU request must be a finite non-negative number of vCPUs, not -1"),
    ({"cpus": math.nan}, "a CPU request must be a finite non-negative number of vCPUs, not NaN"),
    ({"cpus": math.inf}, "a CPU request must be a finite non-negative number of vCPUs, not inf"),
])
def test_from_request_refusals(kwargs, message):
    with pytest.raises(tarnwick.InvalidArgError) as info:
        SizeClass.from_request(**kwargs)
    assert str(info.value) == message.format(CLASS4)


def test_from_request_argument_types():
    with pytest.raises(OverflowError):
        SizeClass.from_request(memory_mib=2**32)
    with pytest.raises(OverflowError):
        SizeClass.from_request(memory_mib=-1)
    with pytest.raises(TypeError) as info:
        SizeClass.from_request(cpus="1")
    assert "while processing 'cpus'" in info.value.__notes__


@pytest.mark.parametrize("mib", [2000, 32768, 0])
def test_from_baseline_mib_refusals(mib):
    assert SizeClass.from_baseline_mib(2048).baseline_mib == 2048
    assert SizeClass.from_baseline_mib(mib=8192).peak_mib == 32768
    with pytest.raises(tarnwick.InvalidArgError) as info:
        SizeClass.from_baseline_mib(mib)
    assert str(info.value) == (
        f"minimumMemoryInMiB={mib} is not a documented size class baseline. The field selects a class, it does not "
        "size a VM; pass one of 512, 1024, 2048, 4096, 8192 MiB. See docs/PLATFORM.md, '`minimumMemoryInMiB` selects "
        "a *baseline*, and the guest reports the *peak*'.")


# ---- reports ----


def test_an_hour_on_class_2():
    r = hour_on_class2()
    assert r.label == "run" and r.complete is True and r.fully_measured is True
    assert repr(r) == 'CostReport(label="run", complete=true, fully_measured=true)'
    vcpu, memory = r.items
    assert (vcpu.phase, vcpu.line, vcpu.quantity, vcpu.unit) == ("running", "vcpu", "3600", "vCPU-seconds")
    assert vcpu.amount.usd.amount == "0.0996998400"
    assert (memory.phase, memory.line, memory.quantity, memory.unit) == ("running", "memory", "7200", "GB-seconds")
    assert memory.amount.usd.amount == "0.0264002400"
    total = r.total
    assert total.floor.amount == "0.1261000800" and total.is_lower_bound is False and total.unpriced_reasons == []
    assert str(total) == "~$0.126100 (estimated)"
    assert repr(total) == "Total(floor=0.1261000800, is_lower_bound=false)"
    assert r.unpriced == [] and [i.line for i in r.priced] == ["vcpu", "memory"]
    assert r.size.baseline_mib == 2048 and repr(r.rates) == repr(RateTable.pinned())
    assert str(vcpu) == ("running        3600 vCPU-seconds          ~$0.099700 (estimated)  [1 vCPU baseline]")
    assert repr(vcpu) == 'LineItem(phase="running", unit="vCPU-seconds", amount="estimated-usd")'
    lines = r.render().split("\n")
    warning = [f"WARNING: {expected_staleness()}"] if expected_staleness() else []
    assert lines == [
        f"run \u2014 {CLASS2}",
        "dollars are estimates derived from published us-east-1 rates (retrieved 2026-08-07); only Cost Explorer "
        "knows the bill",
        *warning,
        "  " + str(vcpu),
        "  " + str(memory),
        "total: ~$0.126100 (estimated)",
    ]
    assert str(r) == r.render()
    # The same figures as an estimate.
    e = tarnwick.estimate_run(SizeClass.default_class(), running_seconds=3600.0, launched=False)
    assert e.label == "estimate" and e.total.floor.amount == "0.1261000800" and e.fully_measured is False


def test_report_to_dict_is_exact():
    d = hour_on_class2().to_dict()
    assert list(d) == ["complete", "estimated", "fullyMeasured", "items", "label", "rates", "size", "staleness",
                       "total"]
    assert d == {
        "complete": True,
        "estimated": True,
        "fullyMeasured": True,
        "items": [
            {"amount": {"kind": "estimated-usd", "usd": "0.0996998400"},
             "duration": {"provenance": "measured", "seconds": 3600.0}, "line": "vcpu", "note": "1 vCPU baseline",
             "phase": "running", "quantity": "3600", "unit": "vCPU-seconds"},
            {"amount": {"kind": "estimated-usd", "usd": "0.0264002400"},
             "duration": {"provenance": "measured", "seconds": 3600.0}, "line": "memory",
             "note": "2 GB baseline, billed separately from vCPU", "phase": "running", "quantity": "7200",
             "unit": "GB-seconds"},
        ],
        "label": "run",
        "rates": {"region": "us-east-1", "retrieved": "2026-08-07", "sourceUrl": SOURCE},
        "size": {"baselineMib": 2048, "baselineVcpu": 1.0, "describe": CLASS2, "headroomMib": 6144, "peakMib": 8192,
                 "peakVcpu": 4.0},
        "staleness": expected_staleness(),
        "total": {"isLowerBound": False, "priced": "0.1261000800", "render": "~$0.126100 (estimated)"},
    }
    assert list(d["items"][0]) == ["amount", "duration", "line", "note", "phase", "quantity", "unit"]
    assert list(d["size"]) == ["baselineMib", "baselineVcpu", "describe", "headroomMib", "peakMib", "peakVcpu"]
    assert list(d["total"]) == ["isLowerBound", "priced", "render"]
    assert isinstance(d["size"]["baselineVcpu"], float)


def rule_divide(a: Fraction, b: Fraction) -> Fraction:
    """A quotient at the largest scale up to 28 that fits 96 bits, half to even (positive operands)."""
    value = a / b
    for s in range(28, -1, -1):
        q = round(value * 10**s)  # round() on a Fraction is half to even
        if q < 2**96:
            return Fraction(q, 10**s)
    raise OverflowError


def text_at(value: Fraction, scale: int) -> str:
    digits = str(round(value * 10**scale)).rjust(scale + 1, "0")
    return digits[:-scale] + "." + digits[-scale:] if scale else digits


def test_image_storage_keeps_long_unnormalised_products():
    r = tarnwick.run_report(SizeClass.default_class(), running=Duration.measured(3600.0), image_gb=2.5,
                            launched=False)
    build, storage = r.by_phase("image-build")[0], r.by_phase("image-storage")[0]
    # GB-months = 2.5 x 604800 / 2628000 at full precision; dollars = that x the storage rate, kept at 28 places.
    quantity = rule_divide(Fraction(25, 10) * 604800, Fraction(2628000))
    assert storage.quantity == text_at(quantity, 28) == "0.5753424657534246575342465753"
    amount = round(quantity * Fraction(811111030, 10**10) * 10**28)
    assert storage.amount.usd.amount == text_at(Fraction(amount, 10**28), 28) == "0.0466666620000000000000000000"
    assert storage.display_quantity == "0.575342"
    assert storage.to_dict() == {
        "amount": {"kind": "estimated-usd", "usd": "0.0466666620000000000000000000"},
        "duration": {"provenance": "projected", "seconds": 604800.0},
        "line": "snapshot-storage",
        "note": "2.5 GB held 604800s (projected)",
        "phase": "image-storage",
        "quantity": "0.5753424657534246575342465753",
        "unit": "GB-months",
    }
    # The build is unpriced: no billing line, no duration, and no "usd" anywhere in its dict.
    assert (build.line, build.duration, build.quantity, build.unit) == (None, None, "0", "seconds (untimed)")
    assert build.amount.kind == "unpriced" and build.amount.usd is None
    assert build.amount.unpriced.reason == BUILD_REASON == tarnwick.build_unpriced_reason()
    assert str(build.amount.unpriced) == str(build.amount) == "unpriced \u2014 " + BUILD_REASON
    assert repr(build.amount.unpriced) == f'Unpriced(reason="{BUILD_REASON}")'
    assert repr(build.amount) == 'Amount(kind="unpriced")'
    assert repr(build).endswith('amount="unpriced")')
    bd = build.to_dict()
    assert bd == {"amount": {"kind": "unpriced", "reason": BUILD_REASON}, "duration": None, "line": None,
                  "note": "unknown, not zero \u2014 see docs/PLATFORM.md, 'Not published'", "phase": "image-build",
                  "quantity": "0", "unit": "seconds (untimed)"}
    assert "usd" not in json.dumps(bd)
    # The total is a lower bound that keeps its reasons.
    t = r.total
    assert t.is_lower_bound is True and t.unpriced_reasons == [BUILD_REASON]
    assert t.floor.amount == "0.1727667420000000000000000000"
    assert str(t) == "at least ~$0.172767 (estimated), plus 1 unpriced (image-build)"
    assert repr(t) == "Total(floor=0.1727667420000000000000000000, is_lower_bound=true)"
    assert r.complete is False and r.fully_measured is False
    assert [i.phase for i in r.unpriced] == ["image-build"]
    assert [i.phase for i in r.priced] == ["image-storage", "running", "running"]


def test_priced_amounts_and_fresh_objects():
    r = hour_on_class2()
    item = r.items[0]
    a = item.amount
    assert a.kind == "estimated-usd" and a.unpriced is None and isinstance(a.usd, tarnwick.EstimatedUsd)
    assert str(a) == str(a.usd) == "~$0.099700 (estimated)" and repr(a) == 'Amount(kind="estimated-usd")'
    assert item.amount is not item.amount and a.usd is not a.usd
    assert item.duration is not item.duration and item.duration.is_measured
    assert r.items[0] is not r.items[0] and r.total is not r.total and r.size is not r.size
    d = r.to_dict()
    d["items"].clear()
    assert len(r.to_dict()["items"]) == 2
    lst = r.items
    lst.clear()
    assert len(r.items) == 2


def test_class_0_keeps_the_scale_of_its_product():
    r = tarnwick.estimate_run(SizeClass.all()[0], running_seconds=3600.0, launched=False)
    vcpu = r.items[0]
    assert vcpu.quantity == "900.00" and vcpu.display_quantity == "900"
    assert vcpu.amount.usd.amount == "0.024924960000"


def test_by_phase():
    r = hour_on_class2()
    assert [i.line for i in r.by_phase("running")] == ["vcpu", "memory"]
    assert r.by_phase(phase="launch") == []
    with pytest.raises(tarnwick.InvalidArgError) as info:
        r.by_phase("Running")
    assert str(info.value) == ('"Running" is not a cost phase; the phases are image-build, image-storage, launch, '
                               'running, suspended, suspend, resume')
    with pytest.raises(TypeError):
        r.by_phase(3)


@pytest.mark.parametrize("kwargs, launched", [
    ({"running": Duration.measured(60.0)}, True),
    ({"running": Duration.measured(0.0)}, False),
    ({"suspended": Duration.measured(60.0)}, False),
    ({"image_gb": 0.0}, False),
    ({"image_gb": 1.5}, True),
    ({"running": Duration.measured(60.0), "launched": False}, False),
    ({"launched": True}, True),
])
def test_run_report_infers_a_launch(kwargs, launched):
    r = tarnwick.run_report(SizeClass.default_class(), **kwargs)
    assert bool(r.by_phase("launch")) is launched


@pytest.mark.parametrize("kwargs, launched", [
    ({"running_seconds": 60.0}, True),
    ({}, False),
    ({"suspended_seconds": 60.0}, False),
    ({"image_gb": 0.0}, False),
    ({"image_gb": 1.5}, True),
    ({"running_seconds": 60.0, "launched": False}, False),
])
def test_estimate_run_infers_a_launch(kwargs, launched):
    r = tarnwick.estimate_run(SizeClass.default_class(), **kwargs)
    assert bool(r.by_phase("launch")) is launched


def test_launch_cycles_and_defaults():
    size = SizeClass.default_class()
    launch = tarnwick.run_report(size, launched=True).items
    assert [(i.phase, i.quantity, i.amount.usd.amount) for i in launch] == [("launch", "2", "0.00310")]
    assert launch[0].note.startswith("1 x 2 GB")
    cycles = tarnwick.run_report(size, suspend_resume_cycles=2)
    assert [(i.phase, i.line, i.quantity, i.note) for i in cycles.items] == [
        ("suspend", "snapshot-write", "4", "2 x 2 GB"), ("resume", "snapshot-read", "4", "2 x 2 GB")]
    assert tarnwick.run_report(size, suspended=Duration.measured(60.0)).by_phase("suspend") == []
    empty = tarnwick.estimate_run(size)
    assert empty.label == "estimate" and empty.items == []
    assert str(empty.total) == "~$0.000000 (estimated)" and empty.complete and not empty.fully_measured
    assert tarnwick.run_report(size).label == "run"
    assert tarnwick.run_report(size, label="mine").label == "mine"
    assert tarnwick.run_report(size, rates=RateTable.pinned()).rates.region == "us-east-1"
    retained = tarnwick.run_report(size, image_gb=2.5, image_retained=Duration.measured(3600.0)).by_phase(
        "image-storage")[0]
    assert retained.note == "2.5 GB held 3600s (measured); billed 7-day minimum retention (604800s) instead"
    built = tarnwick.run_report(size, image_build=Duration.measured(90.0)).items
    assert [(i.phase, i.unit, i.quantity) for i in built] == [("image-build", "seconds", "90")]
    zero = tarnwick.estimate_run(size, image_gb=1.0, image_retained_seconds=0.0).by_phase("image-storage")[0]
    assert zero.duration.seconds == 0.0 and zero.duration.provenance == "projected"


def test_report_argument_refusals():
    size = SizeClass.default_class()
    for kwargs, text in [({"running_seconds": -5.0}, "-5.0"), ({"running_seconds": math.nan}, "NaN"),
                         ({"suspended_seconds": -1.0}, "-1.0"), ({"image_retained_seconds": math.inf}, "inf"),
                         ({"running_seconds": -2.0, "suspended_seconds": -3.0}, "-2.0")]:
        with pytest.raises(tarnwick.InvalidArgError) as info:
            tarnwick.estimate_run(size, **kwargs)
        assert str(info.value) == duration_refusal(text)
    with pytest.raises(tarnwick.InvalidArgError) as info:
        tarnwick.run_report(size, snapshot_gb=-1.0)
    assert str(info.value) == ("-1 GB is not a quantity that can be priced: a size must be finite and non-negative, "
                               "and a negative one would render as a credit on the report")
    with pytest.raises(tarnwick.InvalidArgError) as info:
        tarnwick.estimate_run(size, image_gb=1e30)
    assert str(info.value).startswith("1000000000000000000000000000000 GB cannot be represented exactly in decimal")
    # Wrong types fail extraction, naming the argument.
    for call, name, exc in [
        (lambda: tarnwick.run_report(2048), "size", TypeError),
        (lambda: tarnwick.run_report(size, running=3600.0), "running", TypeError),
        (lambda: tarnwick.run_report(size, suspend_resume_cycles=-1), "suspend_resume_cycles", OverflowError),
        (lambda: tarnwick.run_report(size, suspend_resume_cycles=2**32), "suspend_resume_cycles", OverflowError),
        (lambda: tarnwick.run_report(size, rates="pinned"), "rates", TypeError),
        (lambda: tarnwick.estimate_run(size, running_seconds="60"), "running_seconds", TypeError),
        (lambda: tarnwick.compare_residency(size, 60.0, -1), "cycles", OverflowError),
        (lambda: tarnwick.check_budget(size, "1", "warn"), "report", TypeError),
    ]:
        with pytest.raises(exc) as info:
            call()
        assert f"while processing '{name}'" in info.value.__notes__
    with pytest.raises(TypeError):
        tarnwick.run_report(size, Duration.measured(1.0))  # keyword-only
    with pytest.raises(TypeError):
        tarnwick.check_budget(hour_on_class2(), "1")


# ---- budgets ----


def test_budget_within_and_breached():
    r = hour_on_class2()
    within = tarnwick.check_budget(r, "1.50", "warn")
    assert within.render() == "budget: the estimated total $0.126100 is within --max-cost $1.50"
    assert tarnwick.check_budget(r, "1.5", "warn").render().endswith("--max-cost $1.5")
    assert within.breached is False and within.aborts is False and within.overage is None
    assert within.max_usd.amount == "1.50" and within.floor.amount == "0.1261000800"
    assert within.on_breach == "warn" and within.basis == "exact" and within.is_lower_bound is False
    assert within.unpriced_phases == []
    assert repr(within) == 'BudgetVerdict(basis="exact", breached=false, aborts=false)'
    d = within.to_dict()
    assert list(d) == ["basis", "breached", "maxUsd", "onBreach", "overageAtLeastUsd"]
    assert d == {"basis": "exact", "breached": False, "maxUsd": "1.50", "onBreach": "warn",
                 "overageAtLeastUsd": None}
    for judgement, aborts in (("warn", False), ("abort", True)):
        v = tarnwick.check_budget(r, "0.10", judgement)
        assert v.breached is True and v.aborts is aborts
        assert v.overage.amount == "0.0261000800"
        assert v.render() == "budget: the estimated total $0.126100 exceeds --max-cost $0.100000 by $0.026100"
        assert v.to_dict() == {"basis": "exact", "breached": True, "maxUsd": "0.10", "onBreach": judgement,
                               "overageAtLeastUsd": "0.026100"}
    equal = tarnwick.check_budget(r, "0.1261000800", "abort")
    assert equal.breached is False and equal.aborts is False
    assert tarnwick.check_budget(r, "  2 ", "warn").max_usd.amount == "2"
    assert tarnwick.check_budget(r, "-0", "warn").breached is True
    assert tarnwick.check_budget(r, "1e2", "warn").max_usd.amount == "100"


def test_budget_on_a_lower_bound():
    r = tarnwick.run_report(SizeClass.default_class(), running=Duration.measured(3600.0),
                            image_build=Duration.measured(60.0), launched=False)
    v = tarnwick.check_budget(r, "0.10", "abort")
    assert v.basis == "lower-bound" and v.is_lower_bound is True and v.unpriced_phases == ["image-build"]
    assert v.render() == ("budget: the priced-floor total $0.126100 exceeds --max-cost $0.100000 by at least "
                          "$0.026100, and 1 line(s) are unpriced (image-build), so the true figure is larger by an "
                          "unknown margin")
    assert repr(v) == 'BudgetVerdict(basis="lower-bound", breached=true, aborts=true)'
    ok = tarnwick.check_budget(r, "5.0", "warn")
    assert ok.render() == ("budget: the priced floor $0.126100 is within --max-cost $5.0, but that floor is a lower "
                           "bound, and 1 line(s) are unpriced (image-build), so the true figure is larger by an "
                           "unknown margin")


@pytest.mark.parametrize("max_usd, on_breach, message", [
    ("$1.50", "warn", '"$1.50" is not a dollar figure: money arithmetic here is decimal end to end, so the value '
                      'must read as a plain decimal like 1.50'),
    ("two", "warn", '"two" is not a dollar figure: money arithmetic here is decimal end to end, so the value must '
                    'read as a plain decimal like 1.50'),
    ("", "warn", '"" is not a dollar figure: money arithmetic here is decimal end to end, so the value must read as '
                 'a plain decimal like 1.50'),
    (" x\t", "warn", '" x\\t" is not a dollar figure: money arithmetic here is decimal end to end, so the value must '
                     'read as a plain decimal like 1.50'),
    ("-0.01", "warn", "a budget cannot be negative: -0.01"),
    (" -1 ", "warn", "a budget cannot be negative:  -1 "),
    ("1", "Warn", '"Warn" is not a judgement on a breach: it\'s "warn" or "abort", and there is no default, because '
                  'a breach of a lower-bound total has already been exceeded by an unknown margin'),
    ("1", "WARN", '"WARN" is not a judgement on a breach: it\'s "warn" or "abort", and there is no default, because '
                  'a breach of a lower-bound total has already been exceeded by an unknown margin'),
    ("1", " abort", '" abort" is not a judgement on a breach: it\'s "warn" or "abort", and there is no default, '
                    'because a breach of a lower-bound total has already been exceeded by an unknown margin'),
])
def test_budget_refusals(max_usd, on_breach, message):
    with pytest.raises(tarnwick.InvalidArgError) as info:
        tarnwick.check_budget(hour_on_class2(), max_usd, on_breach)
    assert str(info.value) == message
    assert info.value.code == "ERR_INVALID_ARG" and info.value.wire_kind is None


def test_estimated_usd_has_no_number_protocol():
    usd = tarnwick.check_budget(hour_on_class2(), "0.0000125", "warn").max_usd
    assert usd.amount == "0.0000125" and usd.display_amount == "0.000012"
    assert str(usd) == "~$0.000012 (estimated)" and repr(usd) == 'EstimatedUsd(amount="0.0000125")'
    for convert in (float, int, lambda u: u + u, lambda u: u * 2, lambda u: -u, lambda u: [0][u]):
        with pytest.raises(TypeError):
            convert(usd)
    with pytest.raises(TypeError):
        tarnwick.EstimatedUsd("1")
    assert tarnwick.check_budget(hour_on_class2(), "12.5", "warn").max_usd.display_amount == "12.50"


# ---- residency ----


def test_residency_worked_example():
    c = tarnwick.compare_residency(SizeClass.default_class(), 3600.0)
    assert c.cycles == 1 and c.size.baseline_mib == 2048
    assert repr(c.hold) == 'Duration(seconds=3600, provenance="projected")'
    assert c.running.label == "left running" and c.suspended.label == "suspended"
    assert c.running.total.floor.amount == "0.1261000800"
    assert [(i.phase, i.amount.usd.amount) for i in c.suspended.items] == [
        ("suspended", "0.0373333296000000000000000000"), ("suspend", "0.0076"), ("resume", "0.00310")]
    assert c.suspended.by_phase("suspended")[0].note == (
        "2 GB held 3600s (projected); billed 7-day minimum retention (604800s) instead")
    # The ratio at full precision is the exact quotient of the two floors, rounded at its last place.
    ratio = Fraction(c.ratio)
    exact = Fraction(c.running.total.floor.amount) / Fraction(c.suspended.total.floor.amount)
    assert c.ratio == "2.6252621055026757920192149245" and abs(ratio - exact) <= Fraction(1, 2 * 10**28)
    per_cycle = c.per_cycle()
    assert per_cycle.amount == "0.01070" and str(per_cycle) == "~$0.010700 (estimated)"
    assert c.break_even_seconds() == "1371.2916483478836809621706188"
    assert c.break_even_seconds_float() == 1371.2916483478837
    text = c.render()
    assert str(c) == text
    assert text.split("\n") == [
        f"{CLASS2} held 3600s (projected)",
        "  running:   ~$0.126100 (estimated)",
        "  suspended: ~$0.048033 (estimated) (1 cycle(s) included)",
        "  ratio:     2.6x cheaper suspended",
        "  per cycle: ~$0.010700 (estimated) \u2014 break-even hold 1371s, so avoid churn rather than residency",
    ]
    # The break-even: the cycle plus storage for the minimum retention, over the running rate per second.
    g, v = Fraction(2), Fraction(1)
    r = v * Fraction("0.0000276944") + g * Fraction("0.0000036667")
    s = g * Fraction("0.0811111030") / 2628000
    assert abs(Fraction(c.break_even_seconds()) - (Fraction("0.0107") + 604800 * s) / r) < Fraction(1, 10**18)


def test_residency_cycles_and_refusals():
    size = SizeClass.default_class()
    two = tarnwick.compare_residency(size, 3600.0, 2, rates=RateTable.pinned())
    assert two.cycles == 2 and str(two).split("\n")[2].endswith("(2 cycle(s) included)")
    assert tarnwick.compare_residency(size, 3600.0, cycles=0).suspended.by_phase("suspend") == []
    # A hold long past the minimum retention is billed for its actual span.
    long_hold = tarnwick.compare_residency(size, 30 * 86400.0)
    assert long_hold.suspended.by_phase("suspended")[0].note == "2 GB held 2592000s (projected)"
    with pytest.raises(tarnwick.InvalidArgError) as info:
        tarnwick.compare_residency(size, -5)
    assert str(info.value) == duration_refusal("-5.0")
    with pytest.raises(TypeError):
        tarnwick.compare_residency(size)


# ---- constants ----


def test_cost_constants():
    c = tarnwick.cost_constants()
    assert list(c) == ["secondsPerMonth", "hoursPerMonth", "staleAfterDays", "minimumRetentionSeconds",
                       "provenances", "phases", "billingLines", "sizeClasses"]
    assert c["secondsPerMonth"] == "2628000" and c["hoursPerMonth"] == "730"
    assert c["staleAfterDays"] == 90 and c["minimumRetentionSeconds"] == 604800.0
    assert isinstance(c["minimumRetentionSeconds"], float)
    assert c["provenances"] == ["measured", "projected"]
    assert c["phases"] == ["image-build", "image-storage", "launch", "running", "suspended", "suspend", "resume"]
    assert c["billingLines"] == ["vcpu", "memory", "snapshot-storage", "snapshot-read", "snapshot-write"]
    assert list(c["sizeClasses"]) == [512, 1024, 2048, 4096, 8192]
    assert c["sizeClasses"][2048] == CLASS2 and c["sizeClasses"][8192] == CLASS4
    c["phases"].clear()
    assert len(tarnwick.cost_constants()["phases"]) == 7 and tarnwick.cost_constants() is not c


def test_cost_classes_are_not_constructible_and_read_only():
    for cls in (tarnwick.Amount, tarnwick.BudgetVerdict, tarnwick.CostReport, tarnwick.Duration,
                tarnwick.EstimatedUsd, tarnwick.LineItem, tarnwick.RateTable, tarnwick.ResidencyComparison,
                tarnwick.SizeClass, tarnwick.Total, tarnwick.Unpriced):
        assert cls.__module__ == "tarnwick"
        with pytest.raises(TypeError):
            cls()
    r = hour_on_class2()
    with pytest.raises(AttributeError):
        r.label = "x"
    with pytest.raises(AttributeError):
        RateTable.pinned().vcpu_second = "0"
    assert tarnwick.Total.__doc__ == "A report's total, which is a lower bound whenever anything is unpriced."
    assert tarnwick.run_report.__text_signature__.startswith("(size, *, running=None")
