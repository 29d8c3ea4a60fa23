#include "python/binding/blocking.hpp"

namespace tarnwick::python {

ErasedOutput block_on_erased(boost::asio::awaitable<ErasedOutput> op) {
  watch_for_finalization();
  edges::Joined<ErasedOutput> out = [&] {
    GilReleased released;
    auto rt = edges::shared_runtime();
    if (!rt) return edges::Joined<ErasedOutput>(std::unexpected(rt.error()));
    return (*rt)->block_on(std::move(op));
  }();
  if (!out) fault(out.error().text);
  return std::move(*out);
}

}  // namespace tarnwick::python
