# Writes the web-PKI roots of the system's CA bundle into a C++ source file.
# cmake -DBUNDLE=<pem bundle> -DOUT=<file.cpp> -P web_roots.cmake
if(NOT EXISTS "${BUNDLE}")
  message(FATAL_ERROR "CA bundle ${BUNDLE} not found: install the ca-certificates package "
                      "(tools/install-deps.sh does) or set TARNWICK_CA_BUNDLE")
endif()
file(READ "${BUNDLE}" pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificates in ${BUNDLE}")
endif()
string(REPLACE ";" "\n" body "${certs}")
string(LENGTH "${body}" size)
file(WRITE "${OUT}.tmp"
  "// Generated from ${BUNDLE} (${count} certificates); do not edit.\n"
  "namespace tarnwick::edges::http {\n"
  "extern const char kWebRootsPem[];\n"
  "extern const unsigned long kWebRootsPemSize;\n"
  "const char kWebRootsPem[] = R\"tarnwick_pem(${body}\n)tarnwick_pem\";\n"
  "const unsigned long kWebRootsPemSize = sizeof(kWebRootsPem) - 1;\n"
  "}  // namespace tarnwick::edges::http\n")
file(RENAME "${OUT}.tmp" "${OUT}")
