#include "python/binding/blocking.hpp"

#include "python/binding/exceptions.hpp"

namespace tarnwick::python {

ErasedOutput block_on_erased(boost::asio::awaitable<ErasedOutput> op) {
  watch_for_finalization();
  edges::Joined<ErasedOutput> out = std::unexpected(edges::Fault{});
  {
    GilReleased released;
    auto rt = edges::shared_runtime();
    out = rt ? (*rt)->block_on(std::move(op)) : std::unexpected(rt.error());
    // A thread that may not come back into the interpreter stays in the lock's taking for
    // good: what the call answered (a lock guard among it) is let go first.
    if (python_closed_to_this_thread()) out = std::unexpected(edges::Fault{});
  }
  if (!out) {
    if (out.error().left_in_child) {
      raise_error(core::Error::precondition(out.error().text));
      throw ExceptionSet{};
    }
    fault(out.error().text);
  }
  return std::move(*out);
}

}  // namespace tarnwick::python
