"""moto in server mode behind TLS on loopback, with a trustme CA, so that a client keeps
its production host names (reached through TARNWICK_CONNECT_TO) and checks certificates."""

import ssl
import threading

import trustme
from moto.moto_server.werkzeug_app import DomainDispatcherApplication, MotoRequestHandler, create_backend_app
from werkzeug.serving import make_server


class MotoTls:
    def __init__(self, hosts, ca_dir):
        self.hosts = list(hosts)
        self.ca = trustme.CA()
        self.ca_file = str(ca_dir / "moto-ca.pem")
        self.ca.cert_pem.write_to_path(self.ca_file)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.ca.issue_cert(*self.hosts).configure_cert(ctx)
        app = DomainDispatcherApplication(create_backend_app)
        self.server = make_server("127.0.0.1", 0, app, threaded=True, request_handler=MotoRequestHandler,
                                  ssl_context=ctx)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.thread.join()

    def env(self):
        """The variables that send this client's connections for the hosts here."""
        return {
            "TARNWICK_CONNECT_TO": ",".join(f"{h}:443=127.0.0.1:{self.port}" for h in self.hosts),
            "SSL_CERT_FILE": self.ca_file,
        }
