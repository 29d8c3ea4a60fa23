// Bytes read in place: a view of storage that a counted owner keeps alive. A request body
// travels this way from the caller's buffer (a Python `bytes` object, an archive packed here)
// through every layer down to the socket without a copy; copies share the one owner, and the
// owner's own destructor decides how the storage is given back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::core {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the text over (moved, never copied); an empty one holds nothing.
  SharedBytes(std::string bytes) {  // NOLINT(google-explicit-constructor): bodies are built from texts
    if (bytes.empty()) return;
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    view_ = *owned;
    owner_ = std::move(owned);
  }
  SharedBytes(const char* text) : SharedBytes(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  SharedBytes(std::shared_ptr<const std::string> owned)  // NOLINT(google-explicit-constructor)
      : view_(owned ? std::string_view(*owned) : std::string_view()), owner_(std::move(owned)) {}
  // `view` stays valid for as long as `owner` lives.
  SharedBytes(std::string_view view, std::shared_ptr<const void> owner) : view_(view), owner_(std::move(owner)) {}

  std::string_view view() const noexcept { return view_; }
  operator std::string_view() const noexcept { return view_; }  // NOLINT(google-explicit-constructor)
  const char* data() const noexcept { return view_.data(); }
  std::size_t size() const noexcept { return view_.size(); }
  bool empty() const noexcept { return view_.empty(); }
  // How many hold the storage (0 for an empty body), so a test can see that nothing kept it.
  long holders() const noexcept { return owner_.use_count(); }

  friend bool operator==(const SharedBytes& a, std::string_view b) noexcept { return a.view_ == b; }

 private:
  std::string_view view_;
  std::shared_ptr<const void> owner_;
};

}  // namespace tarnwick::core
