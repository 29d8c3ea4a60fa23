/*
 * Drives an `OutputStream` pull by pull and forwards each answer into the channel in order: items,
 * then at most one error, then `OutputEnd`. A send refused by a closed receiving side returns at
 * once, so no end is sent.
 */
#include "app/session/output_pump.hpp"

namespace tarnwick::app {

boost::asio::awaitable<void> pump_exec_output(ExecHandle handle, StreamOptions options, OutputChannel out) {
  {
    OutputStream stream(std::move(handle), options);
    for (;;) {
      auto next = co_await stream.next();
      if (!next) break;
      if (!*next) {
        OutputMessage failure(std::move((*next).error()));
        const bool taken = co_await core::send_unless_closed(out, std::move(failure));
        if (!taken) co_return;
        break;
      }
      // Whether this is the exit is read before the item is moved into the message, because the
      // variant cannot be inspected after the move.
      const bool exit = std::holds_alternative<Exit>(**next);
      OutputMessage item(std::move(**next));
      const bool taken = co_await core::send_unless_closed(out, std::move(item));
      if (!taken) co_return;
      if (exit) break;
    }
  }  // the stream (and its connection) goes first
  OutputMessage end{OutputEnd{}};
  co_await core::send_unless_closed(out, std::move(end));
}

}  // namespace tarnwick::app
