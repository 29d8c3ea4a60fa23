#include "core/redact.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace tarnwick::core {
namespace {

using Span = std::pair<std::size_t, std::size_t>;  // [begin, end) in bytes

// Every occurrence of every secret in the whole text, sorted and with overlapping ones merged.
// A secret is searched again one byte after each hit, so the overlapping hits of a repetitive
// secret ("abab" in "ababab") are all covered.
std::vector<Span> secret_spans(std::string_view text, std::span<const std::string> secrets) {
  std::vector<Span> hits;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
      hits.emplace_back(at, at + secret.size());
    }
  }
  std::sort(hits.begin(), hits.end());
  std::vector<Span> merged;
  for (const auto& hit : hits) {
    if (!merged.empty() && hit.first < merged.back().second) {
      merged.back().second = std::max(merged.back().second, hit.second);
    } else {
      merged.push_back(hit);
    }
  }
  return merged;
}

}  // namespace

std::string redact_head(std::string_view text, std::size_t cut, std::span<const std::string> secrets) {
  cut = std::min(cut, text.size());
  std::string out;
  std::size_t at = 0;
  for (const auto& [begin, end] : secret_spans(text, secrets)) {
    if (begin >= cut) break;
    out.append(text.substr(at, begin - at));
    out.append(kRedacted);
    at = end;
  }
  if (at < cut) out.append(text.substr(at, cut - at));
  return out;
}

std::string redact_secrets(std::string_view text, std::span<const std::string> secrets) {
  return redact_head(text, text.size(), secrets);
}

std::string redact_head_chars(std::string_view text, std::size_t max_chars, std::span<const std::string> secrets) {
  std::size_t cut = 0;
  for (std::size_t i = 0; i < max_chars && cut < text.size(); ++i) next_scalar(text, cut);
  return redact_head(text, cut, secrets);
}

std::string quote_body_head(std::string_view body, std::size_t max_bytes, std::span<const std::string> secrets) {
  return utf8_lossy(redact_head(body, max_bytes, secrets));
}

}  // namespace tarnwick::core
