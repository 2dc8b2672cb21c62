#!/usr/bin/env python3
"""A small HTTPS server on 127.0.0.1 for the update tests.

Serves the files of --root. Archives (*.tar.gz) are served only to a request that accepts
"application/octet-stream". /redirect-http/<path> and /redirect-https/<path> answer with a
redirect to <path> over http or https. /trickle/<path> serves <path> at two bytes a second
(until it is sent or the client goes). Prints the port on its first line of output.
"""
import argparse
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        for prefix, scheme in (("/redirect-http/", "http"), ("/redirect-https/", "https")):
            if self.path.startswith(prefix):
                port = self.server.server_address[1]
                self.send_response(302)
                self.send_header("Location", f"{scheme}://127.0.0.1:{port}/{self.path[len(prefix):]}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        trickle = self.path.startswith("/trickle/")
        if trickle:
            self.path = self.path[len("/trickle"):]
        name = os.path.normpath(self.path.lstrip("/"))
        path = os.path.join(self.server.root, name)
        if name.startswith("..") or not os.path.isfile(path):
            self.send_error(404)
            return
        if name.endswith(".tar.gz") and self.headers.get("Accept") != "application/octet-stream":
            self.send_error(406)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not trickle:
            self.wfile.write(body)
            return
        for at in range(0, len(body), 2):
            try:
                self.wfile.write(body[at:at + 2])
                self.wfile.flush()
            except OSError:
                return
            time.sleep(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.root = args.root
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
