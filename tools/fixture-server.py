#!/usr/bin/env python3
"""Serves a folder over HTTP/1.1 with keep-alive on 127.0.0.1, for capturing
fixture downloads. /cut/NAME announces the whole file but sends only half of
it, then closes the connection: a download cut short.

    fixture-server.py FOLDER PORT
"""
import http.server
import os
import sys

folder, port = sys.argv[1], int(sys.argv[2])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        cut = self.path.startswith("/cut/")
        name = os.path.basename(self.path)
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            self.send_error(404)
            return
        data = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if cut:
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
        else:
            self.wfile.write(data)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
