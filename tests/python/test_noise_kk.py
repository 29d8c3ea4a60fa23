"""The Noise_KK engine byte for byte against the noiseprotocol package.

The engine runs through the noise_kk test tool; noiseprotocol plays both roles in Python with
the same fixed statics and ephemerals, so every message, hash and transport frame must agree.
"""

import json
import os
import random
import subprocess

import pytest

from build_tools import tool
from peers.noise_kk import READY, connection, prologue, public_key

HOST = bytes(range(1, 33))
VM = bytes(range(101, 133))
HOST_E = bytes([7] * 32)
VM_E = bytes([9] * 32)


def run(sessions):
    out = subprocess.run([tool("noise_kk")], input=json.dumps(sessions), capture_output=True, text=True, timeout=60,
                         check=True)
    return json.loads(out.stdout)


def outs(results):
    assert all(r["ok"] for r in results), results
    return [bytes.fromhex(r["out"]) for r in results]


def pair(port, host=HOST, vm=VM, host_e=HOST_E, vm_e=VM_E):
    p = prologue(port)
    ini = connection(True, host, public_key(vm), p, host_e)
    resp = connection(False, vm, public_key(host), p, vm_e)
    return ini, resp


@pytest.mark.parametrize("port,tail", [(1, b"\x00\x01"), (8080, b"\x1f\x90"), (65535, b"\xff\xff")])
def test_prologue_is_pinned(port, tail):
    [[shown]] = run([{"role": "initiator", "static": HOST.hex(), "remote": public_key(VM).hex(), "prologue_port": port,
                      "steps": [{"prologue": True}]}])
    p = bytes.fromhex(shown["out"])
    assert len(p) == 62 and p.endswith(tail)
    assert p == prologue(port)


@pytest.mark.parametrize("announcement", [b"", b"\x00", b"\x01", b"\x02", b"\x03"])
def test_initiator_matches_noiseprotocol(announcement):
    ini, resp = pair(8080)
    m1 = ini.write_message(b"\x01")
    assert resp.read_message(m1) == b"\x01"
    m2 = resp.write_message(announcement)
    assert ini.read_message(m2) == announcement
    frames_out = [b"", b"x" * 65519, bytes(range(256))]
    sealed_out = [ini.encrypt(READY)] + [ini.encrypt(f) for f in frames_out]
    frames_in = [b"hello", b"", b"y" * 1000]  # the empty one is the end marker
    sealed_in = [resp.encrypt(f) for f in frames_in]

    steps = [{"write": "01"}, {"read": bytes(m2).hex()}, {"split": True}, {"seal": READY.hex()}]
    steps += [{"seal": f.hex()} for f in frames_out] + [{"open": s.hex()} for s in sealed_in]
    [results] = run([{"role": "initiator", "static": HOST.hex(), "remote": public_key(VM).hex(), "ephemeral": HOST_E.hex(),
                      "prologue_port": 8080, "steps": steps}])
    got = outs(results)
    assert got[0] == bytes(m1) and len(got[0]) == 49
    assert got[1] == announcement
    assert bytes.fromhex(results[2]["hash"]) == ini.get_handshake_hash() == resp.get_handshake_hash()
    assert got[3] == sealed_out[0] and len(got[3]) == 37
    assert resp.decrypt(got[3]) == READY
    assert got[4:7] == sealed_out[1:]
    assert len(got[4]) == 16
    assert got[7:] == frames_in


def test_responder_matches_noiseprotocol():
    ini, resp = pair(22)
    m1 = ini.write_message(b"\x01")
    resp.read_message(m1)
    m2 = resp.write_message(b"\x01")
    ini.read_message(m2)
    confirmation = ini.encrypt(READY)
    back = resp.encrypt(b"from the daemon")
    steps = [{"read": bytes(m1).hex()}, {"write": "01"}, {"split": True}, {"open": confirmation.hex()},
             {"seal": b"from the daemon".hex()}]
    [results] = run([{"role": "responder", "static": VM.hex(), "remote": public_key(HOST).hex(),
                      "ephemeral": VM_E.hex(), "prologue_port": 22, "steps": steps}])
    got = outs(results)
    assert got[0] == b"\x01"
    assert got[1] == bytes(m2)
    assert bytes.fromhex(results[2]["hash"]) == resp.get_handshake_hash()
    assert got[3] == READY
    assert got[4] == back


def test_a_few_hundred_random_handshakes_agree():
    rng = random.Random(0x7A2)
    cases, sessions = [], []
    for _ in range(300):
        host, vm, host_e, vm_e = (os.urandom(32) for _ in range(4))
        port = rng.randrange(1, 65536)
        ini, resp = pair(port, host, vm, host_e, vm_e)
        m1 = ini.write_message(b"\x01")
        resp.read_message(m1)
        announcement = bytes([rng.randrange(4)])
        m2 = resp.write_message(announcement)
        ini.read_message(m2)
        data = os.urandom(rng.randrange(0, 300))
        cases.append((bytes(m1), ini.get_handshake_hash(), ini.encrypt(READY), resp.encrypt(data), data))
        sessions.append({"role": "initiator", "static": host.hex(), "remote": public_key(vm).hex(),
                         "ephemeral": host_e.hex(), "prologue_port": port,
                         "steps": [{"write": "01"}, {"read": bytes(m2).hex()}, {"split": True},
                                   {"seal": READY.hex()}, {"open": cases[-1][3].hex()}]})
    for (m1, h, ready, _, data), results in zip(cases, run(sessions)):
        got = outs(results)
        assert got[0] == m1
        assert bytes.fromhex(results[2]["hash"]) == h
        assert got[3] == ready
        assert got[4] == data


def test_other_port_or_version_on_the_far_side_does_not_verify():
    for far in (prologue(8081), prologue(8080, version=b"3")):
        ini_p = prologue(8080)
        resp = connection(False, VM, public_key(HOST), far, VM_E)
        ini = connection(True, HOST, public_key(VM), ini_p, HOST_E)
        m1 = ini.write_message(b"\x01")
        with pytest.raises(Exception):
            resp.read_message(m1)  # the far side refuses message 1 itself
        # A reply made under the other prologue does not open on ours.
        resp = connection(False, VM, public_key(HOST), far, VM_E)
        other_ini = connection(True, HOST, public_key(VM), far, HOST_E)
        resp.read_message(other_ini.write_message(b"\x01"))
        m2 = resp.write_message(b"")
        [results] = run([{"role": "initiator", "static": HOST.hex(), "remote": public_key(VM).hex(), "ephemeral": HOST_E.hex(),
                          "prologue_port": 8080, "steps": [{"write": "01"}, {"read": bytes(m2).hex()}]}])
        assert results[0]["ok"] and not results[1]["ok"]
        assert results[1]["fault"] == "the handshake message did not authenticate"
