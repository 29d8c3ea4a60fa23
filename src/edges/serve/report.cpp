/*
 * Produces the texts a stopped serve loop reports: why the loop stopped, the names of the
 * connection-end kinds, and the detail for a connection task that threw. It also decides which
 * accept errors leave the listener usable.
 */
#include "edges/serve/report.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarnwick::edges::serve {

std::string LoopEnd::text() const {
  switch (kind) {
    case Kind::Stopped:
      return "stopped";
    case Kind::Limit:
      return "limit";
    case Kind::ListenerFailed:
      break;
  }
  // ListenerFailed breaks out of the switch, so this one format also covers any Kind value that no
  // case matches.
  return fmt::format("listener-failed: {}", reason);
}

std::string_view connection_end_kind_name(std::uint8_t kind) {
  switch (kind) {
    case kEndRefused:
      return "refused";
    case kEndTruncated:
      return "truncated";
    case kEndUnproven:
      return "unproven";
    case kEndFailed:
      return "failed";
    default:
      return "unknown";
  }
}

std::string abnormal_end_detail(std::uint64_t task_id, std::exception_ptr failure) {
  std::optional<std::string> message;
  try {
    // A null pointer is never rethrown, and a non-std exception is caught without a message. Both
    // cases give the shorter text, without "with message".
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  if (!message) return fmt::format("the connection's task ended abnormally: task {} panicked", task_id);
  return fmt::format("the connection's task ended abnormally: task {} panicked with message {}", task_id,
                     core::quoted(*message));
}

bool accept_error_is_the_connections(const boost::system::error_code& ec) {
  // An errno number counts only in the system category; the same number in any other category
  // returns false and ends the loop.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // a firewall rule refused this one connection
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
#ifdef ENONET
    case ENONET:
#endif
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EINTR:
      return true;
    default:
      return false;
  }
}

LoopEnd listener_failed(const boost::system::error_code& ec) {
  return LoopEnd{LoopEnd::Kind::ListenerFailed, fmt::format("the local listener stopped accepting: {}", ec.message())};
}

}  // namespace tarnwick::edges::serve
