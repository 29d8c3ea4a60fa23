"""The agent module functions that run nothing on the runtime."""

import pytest

import tarnwick

PROFILES = {
    "claude-code": {
        "npm_package": "@anthropic-ai/claude-code",
        "default_model": "global.anthropic.claude-opus-5",
        "verified": "2026-09-10, us-east-1, @anthropic-ai/claude-code latest on that date",
    },
    "codex": {
        "npm_package": "@openai/codex",
        "default_model": "global.openai.gpt-5.6-sol",
        "verified": "2026-09-10, us-east-1, @openai/codex 0.154.0, bedrock-runtime host",
    },
}


def test_agent_constants_in_order_with_their_types():
    got = tarnwick.agent_constants()
    assert list(got.items()) == [
        ("uid", 1000), ("gid", 1000), ("workdir", "/workspace"), ("env_file", "/workspace/.agent-env"),
        ("codex_config_file", "/workspace/.codex/config.toml"), ("marker_file", "/workspace/.agent-vm.json"),
        ("default_memory_mib", 1024), ("default_prompt_timeout_sec", 900.0), ("max_token_lifetime_sec", 43200.0),
        ("default_agents", ["claude-code"]), ("profiles", PROFILES),
    ]
    assert [type(v) for v in got.values()] == [int, int, str, str, str, str, int, float, float, list, dict]
    assert list(got["profiles"]) == ["claude-code", "codex"]
    assert all(list(p) == ["npm_package", "default_model", "verified"] for p in got["profiles"].values())


def test_agent_constants_is_a_new_dict_each_call():
    first = tarnwick.agent_constants()
    first["uid"] = 0
    first["profiles"]["codex"]["npm_package"] = "x"
    first["default_agents"].append("codex")
    assert tarnwick.agent_constants()["uid"] == 1000
    assert tarnwick.agent_constants()["profiles"] == PROFILES
    assert tarnwick.agent_constants()["default_agents"] == ["claude-code"]


def test_agent_specs_or_default_keeps_the_given_rows():
    import _tarnwick_testing as tw
    from tarnwick import AgentSpec
    default = tw.agent_specs_or_default()
    assert default == [AgentSpec("claude-code")] and default[0].cli_version is None
    assert tw.agent_specs_or_default(None) == default
    given = [AgentSpec.codex(model="m"), AgentSpec.claude_code(), AgentSpec.codex()]
    got = tw.agent_specs_or_default(tuple(given))
    assert got == given and got[0] is not given[0]  # copies, in order, unchecked
    assert tw.agent_specs_or_default([]) == []
    for bad in ("claude-code", [AgentSpec.codex(), "codex"], 3):
        with pytest.raises(TypeError) as info:
            tw.agent_specs_or_default(bad)
        assert "agents" in "".join(getattr(info.value, "__notes__", [])) + str(info.value)
