"""A device server that answers late (or, with no delay, one on another address): a proxy on a free loopback port in front of a real one (ser2net) that holds
back everything the server sends a new client for `delay` seconds, then passes both directions unchanged. Over
RFC 2217 the client's negotiation is answered only after the delay, as pyserial's own server answers a new client
after some seconds."""

import select
import socket
import threading
import time


class LateServer:
    def __init__(self, target_port, delay, host="127.0.0.1"):
        """Listens on `host` (an IPv4 or IPv6 address) and passes to 127.0.0.1:`target_port`."""
        self.target_port = target_port
        self.delay = delay
        self.host = host
        self.listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def name(self, scheme):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{scheme}://{host}:{self.port}"

    def _serve(self):
        while not self.stopping:
            ready, _, _ = select.select([self.listener], [], [], 0.05)
            if not ready:
                continue
            client, _ = self.listener.accept()
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _relay(self, client):
        server = socket.create_connection(("127.0.0.1", self.target_port))
        held = b""
        release = time.monotonic() + self.delay
        try:
            while not self.stopping:
                wait = max(0.0, release - time.monotonic()) if held else 0.05
                ready, _, _ = select.select([client, server], [], [], min(wait, 0.05))
                if held and time.monotonic() >= release:
                    client.sendall(held)
                    held = b""
                for source in ready:
                    data = source.recv(4096)
                    if not data:
                        return
                    if source is client:
                        server.sendall(data)
                    elif time.monotonic() < release:
                        held += data
                    else:
                        client.sendall(data)
        except OSError:
            pass
        finally:
            client.close()
            server.close()

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
