"""A local HTTPS stand-in for the providers' key-check endpoints.

Usage: https_fake.py CERT KEY LOG. Prints the port on the first line of standard output, then
answers every GET by the key it carries (Bearer token, x-api-key header or "key" query value):
"status-NNN" answers NNN, "hang" never answers, anything else 200. Each request is appended to LOG
as one JSON line with its path, query and headers.
"""
import json
import ssl
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        auth = self.headers.get("Authorization", "")
        key = (auth[len("Bearer "):] if auth.startswith("Bearer ") else
               self.headers.get("x-api-key") or (query.get("key") or [""])[0])
        with open(self.server.log, "a", encoding="utf-8") as log:
            log.write(json.dumps({"path": url.path, "raw_query": url.query, "key": key,
                                  "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        if key == "hang":
            time.sleep(30)
            return
        status = int(key[len("status-"):]) if key.startswith("status-") else 200
        body = b'{"data": []}'
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    cert, key, log = sys.argv[1:4]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.log = log
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
