// Upload payloads: the caller's `bytes` buffer, read in place by every layer down to the
// socket. The payload holds one strong reference to the object; its last holder drops it
// under the interpreter lock, at once when that thread holds the lock, otherwise queued
// until a frame next takes it.
#pragma once

#include "core/shared_bytes.hpp"
#include "python/binding/frame.hpp"

namespace tarnwick::python {

// Reads the buffer of `bytes` (the lock is held) and moves the reference into the payload.
core::SharedBytes release_payload_under_gil(Ref bytes);

// A `bytes` object (or an instance of a subclass) as a payload; anything else, a bytearray
// or a memoryview included, is a TypeError naming `name`.
bool extract_payload(PyObject* obj, const char* name, core::SharedBytes& out);

}  // namespace tarnwick::python
