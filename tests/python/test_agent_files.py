"""The agent layer's texts read back by the programs that consume them: a POSIX shell sources
the environment file and runs the quoted task, tomllib reads Codex's configuration, and the
marker is the text Python's json module writes."""

import json
import re
import subprocess
import tomllib

import pytest

from build_tools import tool

HOSTILE = ['a"b', "$HOME", "back\\slash", "`id`", "it's", "line\nbreak", "", "  blanks  ", "$(id) ${x} \\$", "é✓"]


def agent_files(request):
    out = subprocess.run([tool("agent_files")], input=json.dumps(request), capture_output=True, text=True,
                         timeout=60, check=True)
    return json.loads(out.stdout)


def uploads(specs, token="TOKEN", region="us-west-2"):
    got = agent_files({"op": "uploads", "specs": specs, "token": token, "region": region})
    assert got["ok"], got
    return {u["path"]: u for u in got["uploads"]}


def sourced(tmp_path, env_text, name):
    env_file = tmp_path / "agent-env"
    env_file.write_text(env_text)
    done = subprocess.run(["env", "-i", "/bin/sh", "-c", f'. "$1" && printf %s "${name}"', "sh", str(env_file)],
                          capture_output=True, check=True)
    return done.stdout.decode()


@pytest.mark.parametrize("model", HOSTILE)
def test_the_env_file_gives_hostile_values_back_byte_for_byte(tmp_path, model):
    files = uploads([{"agent": "claude-code", "model": model}], token="tok$en`\"\\", region="us-west-2")
    text = files["/workspace/.agent-env"]["bytes"]
    assert sourced(tmp_path, text, "ANTHROPIC_MODEL") == model
    assert sourced(tmp_path, text, "AWS_BEARER_TOKEN_BEDROCK") == "tok$en`\"\\"
    assert sourced(tmp_path, text, "HOME") == "/workspace"


def test_the_codex_file_reads_back_with_the_model_unchanged():
    model = 'm"x\\y\n[x]\nwire_api = "chat"'
    files = uploads([{"agent": "codex", "model": model}], region="eu-west-1")
    config = tomllib.loads(files["/workspace/.codex/config.toml"]["bytes"])
    assert config == {
        "model": model,
        "model_provider": "bedrock",
        "model_reasoning_effort": "medium",
        "web_search": "disabled",
        "model_providers": {"bedrock": {
            "name": "Amazon Bedrock",
            "base_url": "https://bedrock-runtime.eu-west-1.amazonaws.com/openai/v1",
            "env_key": "OPENAI_API_KEY",
            "wire_api": "responses",
        }},
    }
    assert files["/workspace/.codex/config.toml"]["mode"] == "0600"


def test_an_unsafe_region_is_refused_before_any_file():
    got = agent_files({"op": "uploads", "specs": [{"agent": "codex"}], "token": "T", "region": "x.example/#"})
    assert got["ok"] is False and got["kind"] == "InvalidArg"
    assert got["message"].startswith('region "x.example/#" cannot be part of an endpoint host name')


@pytest.mark.parametrize("specs", [
    [{"agent": "claude-code"}],
    [{"agent": "codex", "cli_version": "0.154.0"}, {"agent": "claude-code", "model": 'q"\\\n\u2028\x01é'}],
    [{"agent": "codex"}],
])
def test_the_marker_is_what_json_dumps_writes_and_reads_back(specs):
    files = uploads(specs, region="ap-northeast-1")
    marker = files["/workspace/.agent-vm.json"]
    assert marker["mode"] == "0644"
    defaults = {"claude-code": "global.anthropic.claude-opus-5", "codex": "global.openai.gpt-5.6-sol"}
    rows = sorted(({"agent": s["agent"], "cliVersion": s.get("cli_version"),
                    "model": s.get("model") or defaults[s["agent"]]} for s in specs),
                  key=lambda r: ["claude-code", "codex"].index(r["agent"]))
    want = {"agents": rows, "region": "ap-northeast-1", "version": 1}
    assert marker["bytes"] == json.dumps(want, indent=2, sort_keys=True, ensure_ascii=False)
    back = agent_files({"op": "marker", "bytes": marker["bytes"]})
    assert back == {"ok": True, "specs": [{"agent": r["agent"], "model": r["model"], "cli_version": r["cliVersion"]}
                                          for r in rows]}


def test_env_file_layout_for_both_agents():
    files = uploads([{"agent": "codex"}, {"agent": "claude-code"}], token="T")
    names = re.findall(r"^export (\w+)=", files["/workspace/.agent-env"]["bytes"], re.M)
    assert names == ["HOME", "PATH", "AWS_REGION", "CLAUDE_CODE_USE_BEDROCK", "ANTHROPIC_MODEL",
                     "AWS_BEARER_TOKEN_BEDROCK", "AWS_BEARER_TOKEN_BEDROCK", "OPENAI_API_KEY"]
    assert list(files) == ["/workspace/.agent-env", "/workspace/.codex/config.toml", "/workspace/.agent-vm.json"]


def test_quoted_tasks_come_back_from_a_shell_byte_for_byte():
    tasks = HOSTILE + ["'", "''", "'\\''", "\t\n", "a'b'c", "\\'"]
    got = agent_files({"op": "quote", "texts": tasks})
    for task, quoted in zip(tasks, got["quoted"]):
        done = subprocess.run(["/bin/sh", "-c", f"printf %s {quoted}"], capture_output=True, check=True)
        assert done.stdout.decode() == task


def test_a_task_runs_after_the_env_file_through_one_argument():
    got = agent_files({"op": "task", "agent": "codex", "task": "it's", "mode": "unrestricted"})
    assert got["ok"], got
    assert got["argv"] == [". /workspace/.agent-env && codex exec --skip-git-repo-check "
                           "--dangerously-bypass-approvals-and-sandbox 'it'\\''s'"]
    assert re.fullmatch(r"x-[0-9a-f]{16}", got["exec_id"])
    refused = agent_files({"op": "task", "agent": "codex", "task": " \n ", "mode": "agent-default"})
    assert refused == {"ok": False, "kind": "InvalidArg", "message": "the task is empty. An agent prompted with "
                       "nothing answers with nothing, at the price of a model call."}
