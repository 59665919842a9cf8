#!/usr/bin/env python3
"""A throwaway HTTPS file server for the version-check tests.

Usage: https_server.py ROOT CERT KEY INFO_FILE
Serves ROOT on 127.0.0.1 at a free port; writes "PORT PID" to INFO_FILE once it listens; ends
after two minutes at the latest, so a test that dies never leaves it behind.
"""
import functools
import http.server
import os
import ssl
import sys
import threading


def main():
    root, cert, key, info = sys.argv[1:5]
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Timer(120, server.shutdown).start()
    with open(info + ".part", "w") as f:
        f.write("%d %d\n" % (server.server_address[1], os.getpid()))
    os.replace(info + ".part", info)
    server.serve_forever()
    os._exit(0)


if __name__ == "__main__":
    main()
