import weakref

import pytest

import tarnwick
from tarnwick import Region

LISTED = ["us-east-1", "us-east-2", "us-west-2", "eu-west-1", "ap-northeast-1"]
NAMED = [Region.us_east_1, Region.us_east_2, Region.us_west_2, Region.eu_west_1, Region.ap_northeast_1]
HASHES = [-4800647303603446203, 2206609067086327257, -6569889354672326634, -176652938616201990,
          6185506036438099345]


def test_listed_regions_parse_and_match_their_named_constructors():
    for name, make, h in zip(LISTED, NAMED, HASHES):
        r = Region.parse(name)
        assert r == make() and r.is_supported is True
        assert r.name == str(r) == name
        assert repr(r) == f'Region("{name}", is_supported=true)'
        assert hash(r) == hash(make()) == h
    assert [r.name for r in Region.supported()] == LISTED


@pytest.mark.parametrize("text", ["US-EAST-1", " us-east-1", "us-east-1 ", "", "eu-north-1"])
def test_parse_refuses_anything_else(text):
    with pytest.raises(tarnwick.InvalidArgError) as info:
        Region.parse(text)
    e = info.value
    assert e.code == "ERR_INVALID_ARG" and e.wire_kind is None and e.retryable is False
    quoted = '"' + text + '"'
    assert str(e).startswith(f"region {quoted} is not one this client has seen carry RorozODu "
                             "(us-east-1, us-east-2, us-west-2, eu-west-1, ap-northeast-1). Refused here")
    assert f"use Region::unlisted({quoted})" in str(e)


def test_unlisted_regions():
    assert Region.unlisted("us-east-1") == Region.us_east_1()
    assert repr(Region.unlisted("us-east-1")) == 'Region("us-east-1", is_supported=true)'
    r = Region.unlisted("eu-north-1")
    assert r.name == str(r) == "eu-north-1" and r.is_supported is False
    assert r == Region.unlisted("eu-north-1") and hash(r) == hash(Region.unlisted("eu-north-1"))
    assert all(r != listed for listed in Region.supported())
    assert hash(Region.unlisted("x")) == 2170539052384882181
    empty = Region.unlisted("")
    assert empty.name == "" and repr(empty) == 'Region("", is_supported=false)'
    odd = Region.unlisted('a"b\\c\n\t')
    assert odd.name == str(odd) == 'a"b\\c\n\t'
    assert repr(odd) == 'Region("a\\"b\\\\c\\n\\t", is_supported=false)'
    assert {Region.us_east_1(): 1}[Region.parse("us-east-1")] == 1


def test_comparisons():
    r = Region.us_east_1()
    assert (r == "us-east-1") is False and (r != "us-east-1") is True
    assert r != Region.us_east_2()
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(r, op)(Region.us_east_2()) is NotImplemented
    with pytest.raises(TypeError):
        r < Region.us_east_2()


def test_supported_answers_a_fresh_list_each_time():
    first = Region.supported()
    first.clear()
    assert len(Region.supported()) == 5
    assert Region.supported()[0] is not Region.supported()[0]


def test_class_properties():
    assert Region.__doc__ == "An AWS region, closed over the five that run RorozODu plus a named escape hatch."
    assert Region.__module__ == "tarnwick" and Region.__qualname__ == "Region"
    assert Region.parse.__text_signature__ == "(name)"
    assert Region.parse.__doc__.endswith("One of the five, or a refusal naming the null-message trap.")
    with pytest.raises(TypeError, match="cannot create 'tarnwick.Region' instances"):
        Region()
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (Region,), {})
    r = Region.us_east_1()
    with pytest.raises(AttributeError):
        r.name = "x"
    with pytest.raises(AttributeError):
        r.other = 1
    with pytest.raises(TypeError):
        weakref.ref(r)
    with pytest.raises(TypeError) as info:
        Region.parse(5)
    assert info.value.__notes__ == ["while processing 'name'"]
