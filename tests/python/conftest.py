import os

# Tests never leave loopback and never read the developer's AWS files.
os.environ["AWS_EC2_METADATA_DISABLED"] = "true"
os.environ.setdefault("AWS_CONFIG_FILE", os.devnull)
os.environ.setdefault("AWS_SHARED_CREDENTIALS_FILE", os.devnull)

# The stand-ins live in tests/peers; their fixtures are offered to every test here.
import sys  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from peers.fixtures import *  # noqa: E402,F401,F403
