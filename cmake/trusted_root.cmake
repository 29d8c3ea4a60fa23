# Writes the embedded Sigstore trusted root into a C++ header, after checking that the file is
# exactly the published root this build pins (length and SHA-256).
# cmake -DROOT=<trusted_root.json> -DSIZE=<bytes> -DSHA256=<hex> -DOUT=<header> -P trusted_root.cmake
file(SIZE "${ROOT}" actual_size)
file(SHA256 "${ROOT}" actual_sha256)
if(NOT actual_size EQUAL SIZE OR NOT actual_sha256 STREQUAL SHA256)
  message(FATAL_ERROR "${ROOT} is ${actual_size} bytes with SHA-256 ${actual_sha256}; this build "
                      "embeds only the published root of ${SIZE} bytes with SHA-256 ${SHA256}. "
                      "Restore the file unchanged, or update the pinned length and digest together with it.")
endif()
file(READ "${ROOT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from trusted_root.json (${SIZE} bytes, SHA-256 ${SHA256}); do not edit.\n"
  "#pragma once\n"
  "#include <cstddef>\n"
  "#include <string_view>\n"
  "namespace tarnwick::edges::sigstore::embedded {\n"
  "inline constexpr char kTrustedRootBytes[] = {\n  ${bytes}\n};\n"
  "static_assert(sizeof(kTrustedRootBytes) == ${SIZE});\n"
  "inline constexpr std::string_view kTrustedRoot{kTrustedRootBytes, sizeof(kTrustedRootBytes)};\n"
  "}  // namespace tarnwick::edges::sigstore::embedded\n")
file(RENAME "${OUT}.tmp" "${OUT}")
