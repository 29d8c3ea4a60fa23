// The one translation unit that compiles Asio and its SSL layer (separate compilation).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
