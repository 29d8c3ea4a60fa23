"""Local stand-ins of the services the client talks to (loopback only, tests only)."""
