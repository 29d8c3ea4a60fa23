// The one translation unit that compiles Asio's SSL layer (separate compilation).
#include <boost/asio/ssl/impl/src.hpp>
