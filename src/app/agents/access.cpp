/*
 * Builds the files that give a guest's agents their Bedrock access, and reads the roster marker
 * back. access_uploads is the entry point. It checks the roster and puts it in profile order. It
 * then builds the environment file from environment_entries, a TOML configuration from
 * codex_config for the first Codex spec, and the JSON marker from agent_marker, stopping at the
 * first refusal. handoff_exec and judge_handoff describe and judge the root chown that follows the
 * uploads. read_agent_marker turns marker bytes back into specs under the same roster rules.
 */
#include "app/agents/access.hpp"

#include <fmt/format.h>

#include "app/agents/roster.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace tarnwick::app::agents {
namespace {

using SpecRefs = std::vector<std::reference_wrapper<const core::AgentSpec>>;

}  // namespace

std::vector<EnvEntry> environment_entries(const SpecRefs& specs, std::string_view token_text,
                                          const core::Region& region) {
  // The three base entries come first whatever the roster, and each spec then appends its own. A
  // roster of one ClaudeCode spec and one Codex spec gives 3 + 3 + 2 = 8 entries.
  std::vector<EnvEntry> entries = {
      {"HOME", std::string(kWorkdir)},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"AWS_REGION", std::string(region.name())},
  };
  for (const core::AgentSpec& spec : specs) {
    if (spec.kind == core::AgentKind::ClaudeCode) {
      entries.emplace_back("CLAUDE_CODE_USE_BEDROCK", "1");
      entries.emplace_back("ANTHROPIC_MODEL", spec.default_model());
      entries.emplace_back("AWS_BEARER_TOKEN_BEDROCK", std::string(token_text));
    } else {
      entries.emplace_back("AWS_BEARER_TOKEN_BEDROCK", std::string(token_text));
      entries.emplace_back("OPENAI_API_KEY", std::string(token_text));
    }
  }
  return entries;
}

std::string environment_file(const std::vector<EnvEntry>& entries) {
  std::string out;
  for (const auto& [name, value] : entries) {
    out += "export ";
    out += name;
    out += "=\"";
    // Inside shell double quotes only these four characters keep a special meaning, so a backslash
    // before each makes the value literal: a"$b becomes "a\"\$b". Other bytes, newlines included,
    // are copied as they are.
    for (char c : value) {
      if (c == '"' || c == '$' || c == '\\' || c == '`') out += '\\';
      out += c;
    }
    out += "\"\n";
  }
  return out;
}

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The unsigned copy is needed because plain char may be signed, which would make bytes from
    // 0x80 up compare below 0x20. Those bytes instead reach the final else and pass through
    // unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{:04X}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

core::Result<std::string> bedrock_runtime_host(const core::Region& region) {
  auto label = core::region_host_label(region);
  if (!label) return core::fail(std::move(label.error()));
  return fmt::format("bedrock-runtime.{}.amazonaws.com", *label);
}

core::Result<std::string> codex_config(const core::AgentSpec& codex, const core::Region& region) {
  auto host = bedrock_runtime_host(region);
  if (!host) return core::fail(std::move(host.error()));
  return fmt::format(
      "model = {}\n"
      "model_provider = \"bedrock\"\n"
      "model_reasoning_effort = \"medium\"\n"
      "web_search = \"disabled\"\n"
      "[model_providers.bedrock]\n"
      "name = \"Amazon Bedrock\"\n"
      "base_url = {}\n"
      "env_key = \"OPENAI_API_KEY\"\n"
      "wire_api = \"responses\"\n",
      toml_basic_string(codex.default_model()), toml_basic_string(fmt::format("https://{}/openai/v1", *host)));
}

core::Result<std::string> agent_marker(const SpecRefs& specs, const core::Region& region) {
  // Laid out by hand as Python's json.dumps(indent=2, sort_keys=True) writes it; every string
  // goes through the JSON writer, whose escaping is the same and which refuses text that is
  // not UTF-8.
  std::string out;
  // Keeps only the first writer error. Later string calls still append what the writer produced,
  // and the whole text is discarded once this is set.
  std::optional<std::string> refusal;
  // Each call starts a new line before its text, so the output opens with a bare brace and closes
  // with a brace and no newline after it.
  auto line = [&out](int level, std::string_view text) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
    out += text;
  };
  auto string = [&out, &refusal](std::string_view text) {
    core::json::Writer w;
    w.string(text);
    if (!w.ok() && !refusal) refusal = *w.error();
    out += w.text();
  };
  out += '{';
  // Keys come in sorted order at each level: agent, cliVersion, model within a row, and agents,
  // region, version at the top. With no specs, the array opens and closes on consecutive lines.
  line(1, "\"agents\": [");
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const core::AgentSpec& spec = specs[i];
    line(2, "{");
    line(3, "\"agent\": ");
    string(core::agent_kind::name(spec.kind));
    out += ',';
    line(3, "\"cliVersion\": ");
    if (spec.cli_version) {
      string(*spec.cli_version);
    } else {
      out += "null";
    }
    out += ',';
    line(3, "\"model\": ");
    string(spec.default_model());
    // Every row but the last gets a trailing comma, since JSON allows none after the last element.
    line(2, i + 1 < specs.size() ? "}," : "}");
  }
  line(1, "],");
  line(1, "\"region\": ");
  string(region.name());
  out += ',';
  line(1, "\"version\": 1");
  line(0, "}");
  if (refusal) {
    return core::fail(
        core::Error::make(core::ErrorKind::Unexpected, fmt::format("the marker will not serialize: {}", *refusal)));
  }
  return out;
}

core::Result<std::vector<GuestUpload>> access_uploads(const std::vector<core::AgentSpec>& specs,
                                                      std::string_view token_text, const core::Region& region) {
  if (auto ok = validate_agent_roster(specs); !ok) return core::fail(std::move(ok.error()));
  const SpecRefs ordered = specs_in_profile_order(specs);
  std::vector<GuestUpload> uploads;
  uploads.push_back({std::string(kEnvFile), environment_file(environment_entries(ordered, token_text, region)),
                     "0600"});
  for (const core::AgentSpec& spec : ordered) {
    if (spec.kind != core::AgentKind::Codex) continue;
    auto config = codex_config(spec, region);
    if (!config) return core::fail(std::move(config.error()));
    uploads.push_back({std::string(kCodexConfigFile), std::move(*config), "0600"});
    // Only the first Codex spec in profile order produces a configuration file.
    break;
  }
  auto marker = agent_marker(ordered, region);
  if (!marker) return core::fail(std::move(marker.error()));
  uploads.push_back({std::string(kMarkerFile), std::move(*marker), "0644"});
  return uploads;
}

core::ExecOptions handoff_exec(std::string exec_id) {
  auto options = core::ExecOptions::make(std::move(exec_id),
                                         {fmt::format("chown -R {}:{} {}", kAgentUid, kAgentGid, kWorkdir)})
                     .in_default_shell()
                     .with_user(std::uint32_t{0});
  options.timeout = kHandoffTimeoutSec;
  return options;
}

core::Result<void> judge_handoff(const ExecResult& result) {
  // Success needs an outcome, exit code zero and no time-out. A missing outcome or a null exit
  // code reports exit None, and exit 2 reports Some(2).
  if (result.outcome && result.outcome->exit_code == 0 && !result.outcome->timed_out) return {};
  const auto code = result.outcome ? result.outcome->exit_code : std::nullopt;
  const std::string exit = code ? fmt::format("Some({})", *code) : "None";
  return core::fail(core::Error::make(
      core::ErrorKind::ExecFailed, fmt::format("handing {} to uid {} failed (exit {}): {}", kWorkdir, kAgentUid, exit,
                                               core::trim_white_space(result.stderr_text()))));
}

}  // namespace tarnwick::app::agents

namespace tarnwick::app::agents {
namespace {

core::Error marker_protocol_error(std::string message) {
  return core::Error::make(core::ErrorKind::Protocol, std::move(message));
}

// The raw text of a well-formed value, when it is a JSON string: its decoded text.
std::optional<std::string> string_value(std::string_view raw) {
  // Only text that opens with a quotation mark reaches the reader, so numbers, null, arrays and
  // objects all give nullopt.
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  core::json::Reader r(raw);
  std::string out;
  if (!r.read(out)) return std::nullopt;
  return out;
}

bool opens(std::string_view raw, char c) { return !raw.empty() && raw.front() == c; }

}  // namespace

core::Result<std::vector<core::AgentSpec>> read_agent_marker(std::string_view bytes) {
  {
    // This first pass requires the bytes to be exactly one JSON value with nothing after it. It
    // must come first because the later walks do not report faults.
    core::json::Reader whole(bytes);
    if (!whole.skip() || !whole.finish()) {
      return core::fail(marker_protocol_error(
          fmt::format("{} is not the JSON agent-up wrote: {}", kMarkerFile, whole.fault().text())));
    }
  }
  const std::string no_array = fmt::format("{} carries no `agents` array", kMarkerFile);
  // The document is well formed from here on, so the walks below cannot fault.
  std::optional<std::string_view> agents_raw;
  core::json::Reader top(bytes);
  std::string_view first;
  {
    // A separate reader takes the raw text of the top value so its first character can be checked,
    // leaving `top` unconsumed for the member walk.
    core::json::Reader peek(bytes);
    peek.skip(&first);
  }
  if (!opens(first, '{')) return core::fail(marker_protocol_error(no_array));
  // Only the agents member is kept; region and version are walked past and never read.
  top.object("the marker", [&](std::string_view key, std::size_t) {
    std::string_view raw;
    if (!top.skip(&raw)) return false;
    if (key == "agents") agents_raw = raw;  // the last of repeated members wins
    return true;
  });
  if (!agents_raw || !opens(*agents_raw, '[')) return core::fail(marker_protocol_error(no_array));

  std::vector<std::string_view> rows;
  core::json::Reader list(*agents_raw);
  list.list([&] {
    std::string_view raw;
    if (!list.skip(&raw)) return false;
    rows.push_back(raw);
    return true;
  });
  std::vector<core::AgentSpec> specs;
  for (std::string_view row : rows) {
    std::string name;
    std::optional<std::string> model, pin;
    // A row that is not an object, or has no string agent member, keeps an empty name and is
    // looked up with it. A model or cliVersion that is not a string clears any earlier value for
    // that key.
    if (opens(row, '{')) {
      core::json::Reader r(row);
      r.object("an agent row", [&](std::string_view key, std::size_t) {
        std::string_view raw;
        if (!r.skip(&raw)) return false;
        if (key == "agent") name = string_value(raw).value_or("");
        if (key == "model") model = string_value(raw);
        if (key == "cliVersion") pin = string_value(raw);
        return true;
      });
    }
    auto kind = core::agent_kind::from_name(name);
    if (!kind) {
      return core::fail(marker_protocol_error(
          fmt::format("{} names an agent this client has no profile for: {}", kMarkerFile, core::quoted(name))));
    }
    core::AgentSpec spec;
    spec.kind = *kind;
    spec.model = std::move(model);
    spec.cli_version = std::move(pin);
    specs.push_back(std::move(spec));
  }
  // Roster rules run after every row has become a spec, so rows that each name a known agent can
  // still be refused together.
  if (auto ok = validate_agent_roster(specs); !ok) return core::fail(std::move(ok.error()));
  return specs;
}

}  // namespace tarnwick::app::agents
