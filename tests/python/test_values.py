import base64

import pytest

import _tarnwick_testing as tw
import tarnwick
from tarnwick import AgentSpec, BearerToken, Region, TunnelIdentity

SEED = base64.b64encode(bytes(range(1, 33))).decode()
KEY = base64.b64encode(bytes(range(101, 133))).decode()
OTHER_KEY = base64.b64encode(bytes(range(1, 33))).decode()


# ---- TunnelIdentity ----

def test_identity_halves_repr_and_equality():
    a = TunnelIdentity(SEED, KEY)
    assert (a.host_seed, a.vm_public_key) == (SEED, KEY)
    assert repr(a) == f'TunnelIdentity(vm_public_key="{KEY}", host_seed=<redacted>)'
    assert SEED not in repr(a)
    assert a == TunnelIdentity(host_seed=SEED, vm_public_key=KEY)
    assert a != TunnelIdentity(SEED, OTHER_KEY)
    assert a != SEED and not (a == KEY)
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        a <= a


@pytest.mark.parametrize("seed, key, message", [
    ("no!", KEY, "the identity host seed is not valid base64."),
    (SEED.rstrip("="), KEY, "the identity host seed is not valid base64."),
    (SEED, "no!", "the identity VM public key is not valid base64."),
    (base64.b64encode(bytes(32)).decode(), KEY, "the stored host seed: the identity seed is all zero bytes"),
    (base64.b64encode(bytes(33)).decode(), KEY, "the stored host seed: the identity seed is 33 bytes"),
    (SEED, base64.b64encode(bytes(31)).decode(),
     "the stored VM public key is 31 bytes, and an x25519 public key is exactly 32"),
])
def test_identity_refusals(seed, key, message):
    with pytest.raises(tarnwick.InvalidArgError) as info:
        TunnelIdentity(seed, key)
    assert str(info.value).startswith(message)
    assert SEED not in str(info.value)


def test_identity_wants_text():
    with pytest.raises(TypeError):
        TunnelIdentity(SEED.encode(), KEY)


# ---- AgentSpec ----

def test_agent_spec_defaults_and_pins():
    s = AgentSpec("claude-code")
    assert (s.agent, s.model, s.cli_version) == ("claude-code", "global.anthropic.claude-opus-5", None)
    assert repr(s) == 'AgentSpec(agent="claude-code", model="global.anthropic.claude-opus-5", cli_version=None)'
    assert s.headless_command == (". /workspace/.agent-env && claude -p '<TASK>' "
                                  "--allowedTools Bash,Read,Edit,Write,Grep,Glob")
    c = AgentSpec.codex(cli_version="1.2.3")
    assert c.cli_version == "1.2.3" and c.model == "global.openai.gpt-5.6-sol"
    assert repr(c) == 'AgentSpec(agent="codex", model="global.openai.gpt-5.6-sol", cli_version=Some("1.2.3"))'
    assert c.headless_command == (". /workspace/.agent-env && "
                                  "codex exec --skip-git-repo-check -s workspace-write '<TASK>'")
    assert AgentSpec("codex", model="m", cli_version="1.2.3") == AgentSpec.codex(model="m", cli_version="1.2.3")


def test_agent_spec_refusals_and_equality():
    for bad in ("Codex", "claude", ""):
        with pytest.raises(tarnwick.InvalidArgError) as info:
            AgentSpec(bad)
        assert str(info.value) == f'unknown agent "{bad}". An agent VM installs one or both of: claude-code, codex.'
    with pytest.raises(TypeError):
        AgentSpec("codex", "positional-model")
    with pytest.raises(TypeError):
        AgentSpec.claude_code("m")
    plain = AgentSpec.claude_code()
    assert plain == AgentSpec("claude-code")
    assert plain != AgentSpec.claude_code(model="global.anthropic.claude-opus-5")
    assert plain != AgentSpec.claude_code(cli_version="1")
    assert plain != "claude-code"
    with pytest.raises(TypeError):
        sorted([plain, AgentSpec.codex()])
    with pytest.raises(TypeError):
        hash(plain)


# ---- BearerToken ----

def test_bearer_token_shows_only_its_length():
    text = "k" * 1200
    t = tw.make_bearer_token(text, Region.us_west_2(), 17_000_000_004_999_999)
    assert isinstance(t, BearerToken)
    assert repr(t).startswith("BearerToken(<1200 bytes>, ")
    assert repr(t) == 'BearerToken(<1200 bytes>, region="us-west-2", expires_at=1700000000)'
    assert t.expose() == text
    assert t.region == Region.us_west_2() and t.region is not t.region
    assert t.expires_at == pytest.approx(1700000000.4999999, abs=1e-6)
    assert tw.make_bearer_token("x", Region.us_east_1(), -10).expires_at == 0.0
    with pytest.raises(TypeError):
        BearerToken()
