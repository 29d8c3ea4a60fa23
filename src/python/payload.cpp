#include "python/payload.hpp"

#include <memory>
#include <string_view>

#include "python/args.hpp"

namespace tarnwick::python {

core::SharedBytes release_payload_under_gil(Ref bytes) {
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &n) < 0) fault("an upload payload is not a bytes object");
  std::string_view view(data, static_cast<std::size_t>(n));
  // A `bytes` object never changes, so the view holds as long as the reference does; the
  // reference's own release defers itself when the last holder lacks the lock.
  auto owner = std::make_shared<Ref>(std::move(bytes));
  return core::SharedBytes(view, std::move(owner));
}

bool extract_payload(PyObject* obj, const char* name, core::SharedBytes& out) {
  if (from_py(obj, name, out)) return true;
  add_argument_note(name);
  return false;
}

}  // namespace tarnwick::python
