// The strict JSON reader every answer of the control plane and the guest daemon goes
// through. It is a pull reader: record readers ask for the value they expect next, so a
// body is read straight into its typed record without an intermediate tree.
//
// This header and reader.cpp stay free of <expected> (and so of core/error.hpp): the fuzz
// target builds them with clang 14, whose libstdc++ 12 <expected> is unusable. Failures are
// sticky: the first fault is kept, every later call returns false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick::core::json {

// Records, lists and maps a reader may descend into; a skipped unknown value is not counted.
inline constexpr std::size_t kMaxDepth = 128;

// A text map as the wire carries it: ordered by key bytes.
using TextMap = std::map<std::string, std::string>;

// What went wrong and where. Lines are counted from 1; the column is the 1-based byte
// column of the byte at which the fault was found (one past the last byte at the end of
// the input).
struct Fault {
  std::string what;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{what} at line {line} column {column}"
  std::string text() const;
  // Error("{what}", line: {line}, column: {column})
  std::string debug() const;
};

struct ReaderOptions {
  // When false, an unexpected string value is described without its contents, so an
  // answer that carries a credential never has it copied into an error text.
  bool quote_strings = true;
  // The secrets the request that fetched the document carried. A value a fault quotes (a
  // string, a number, a variant's spelling) is masked for them before it is clipped, so one
  // that the clip would cut shows no prefix (see core::redact_head). The span must outlive
  // the reader.
  std::span<const std::string> secrets{};
};

// A record's member table: its name, its member names in the listed order, which of them
// are required (bit i for member i; at most 64 members), and whether the positional array
// form is accepted.
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> members;
  std::uint64_t required = 0;
  bool positional = true;
};

// A non-owning callable reference, so the reader's loops are compiled once.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>)
  FnRef(F&& f) noexcept  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

class Reader {
 public:
  explicit Reader(std::string_view doc, ReaderOptions options = {}) noexcept : doc_(doc), options_(options) {}

  bool ok() const noexcept { return !fault_.has_value(); }
  bool failed() const noexcept { return fault_.has_value(); }
  // The first fault; only meaningful once a call returned false.
  const Fault& fault() const noexcept { return *fault_; }
  std::string_view document() const noexcept { return doc_; }

  // Scalars. A value of another JSON type fails with the invalid-type text; a number of the
  // wrong class or out of range with the invalid-type or invalid-value text.
  bool read(std::string& out);
  bool read(bool& out);
  bool read(std::uint32_t& out);
  bool read(std::uint64_t& out);
  bool read(std::int32_t& out);
  // Any JSON number (integer, fraction, exponent, negative): a timestamp in seconds.
  bool read(double& out);
  bool read(TextMap& out);

  // True (and consumed) when the next value is JSON null. On a malformed literal the fault
  // is set and true is returned, so callers check failed() afterwards.
  bool take_null();

  // A JSON array; `each` reads one element each time it is called.
  bool list(FnRef<bool()> each);

  // A record by its shape: an object read member by member (unknown members skipped, a
  // member named twice refused before its value is looked at, required members checked in
  // the listed order), or, when the shape allows it, an array holding every member in
  // order. `member(i)` reads the value of member i.
  bool record(const RecordShape& shape, FnRef<bool(std::size_t)> member);

  // A raw object walk for records with rules of their own: `member(key, key_offset)` must
  // read or skip the value. `expected` names the value in an invalid-type text.
  bool object(std::string_view expected, FnRef<bool(std::string_view, std::size_t)> member);

  // A closed set of spellings: a JSON string, or an object with exactly one member whose
  // name is the spelling and whose value is null. Any other spelling fails with the
  // unknown-variant text.
  bool variant(std::string_view expected, std::span<const std::string_view> names, std::size_t& index);

  // Skips one well-formed value of any type and depth; `raw`, when given, receives its text.
  bool skip(std::string_view* raw = nullptr);
  // True when the next value (after white space) begins as a string.
  bool next_is_string();

  // The end of the document: only white space may follow the value.
  bool finish();

  // Records a fault at a byte offset of the document (the first fault wins); returns false.
  bool fail(std::string what, std::size_t offset);
  // The offset of the next non-white-space byte.
  std::size_t next_offset();

 private:
  struct NumberToken {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool negative = false;
    bool integer = true;
  };

  void skip_ws() noexcept;
  bool scan_number(NumberToken& tok);
  bool scan_literal(std::string_view word);
  // Reads a string at pos_ (which is at '"'); appends its decoded text to `out` when given.
  bool scan_string(std::string* out);
  // Decodes a run of escapes of ASCII code points at pos_, if there is one; true when it
  // consumed any.
  bool escaped_ascii_run(std::string* out);
  // A key: a view into the document when it has no escapes, else decoded into scratch.
  bool scan_key(std::string& scratch, std::string_view& key);
  bool invalid_type(std::string_view expected);
  // A value as a fault quotes it: the secrets masked, then cut to 100 characters ("..." when cut).
  std::string clipped(std::string_view value) const;
  bool enter(std::size_t offset);
  void leave() noexcept { --depth_; }
  bool unsigned_value(std::uint64_t max, std::string_view expected, std::uint64_t& out);
  bool eof_fault(std::string_view while_parsing);

  std::string_view doc_;
  ReaderOptions options_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::optional<Fault> fault_;
};

// The 1-based line and column of a byte offset (one past the end allowed).
std::pair<std::size_t, std::size_t> line_column(std::string_view doc, std::size_t offset) noexcept;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// One value of any kind a record member can have: a scalar, a text map, an optional (null
// reads as absent), a list, or a record with a `decode(Reader&, T&)` found by lookup.
template <class T>
bool read_value(Reader& r, T& out) {
  if constexpr (detail::is_optional<T>::value) {
    if (r.take_null()) {
      out.reset();
      return !r.failed();
    }
    if (r.failed()) return false;
    typename T::value_type value{};
    if (!read_value(r, value)) return false;
    out = std::move(value);
    return true;
  } else if constexpr (detail::is_vector<T>::value) {
    out.clear();
    return r.list([&] {
      out.emplace_back();
      return read_value(r, out.back());
    });
  } else if constexpr (requires { r.read(out); }) {
    return r.read(out);
  } else {
    return decode(r, out);
  }
}

// Reads the value of the i-th of the given members.
template <class... F>
bool read_nth(Reader& r, std::size_t i, F&... fields) {
  std::size_t k = 0;
  bool ok = false;
  std::ignore = ((k++ == i ? (ok = read_value(r, fields), true) : false) || ...);
  return ok;
}

// The required-member mask of a shape from one letter per member: 'r' required, any
// other letter not.
constexpr std::uint64_t required_mask(std::string_view flags) {
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] == 'r') mask |= std::uint64_t{1} << i;
  }
  return mask;
}

}  // namespace tarnwick::core::json
