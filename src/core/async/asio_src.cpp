// The one translation unit that compiles Asio (separate compilation): every layer includes
// Asio headers, so the definition that selects this mode sits on the core library.
#include <boost/asio/impl/src.hpp>
