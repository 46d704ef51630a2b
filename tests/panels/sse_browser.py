#!/usr/bin/env python3
"""Serves a page from 127.0.0.1 whose EventSource reads the virtual display's
stream on 127.0.0.1:<sse port>, opens it in headless Chromium and prints the
first event data the page received (one line), or nothing after a time-out.

    sse_browser.py <page port> <sse port>
"""
import http.server
import sys
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

page_port, sse_port = int(sys.argv[1]), int(sys.argv[2])
PAGE = f"""<!DOCTYPE html><html><body><pre id="out"></pre><script>
const es = new EventSource("http://127.0.0.1:{sse_port}/");
es.onmessage = (e) => {{ if (!document.getElementById("out").textContent)
    document.getElementById("out").textContent = e.data; }};
</script></body></html>""".encode()


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", page_port), Page)
threading.Thread(target=server.serve_forever, daemon=True).start()

opts = Options()
for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
    opts.add_argument(a)
opts.binary_location = "/usr/bin/chromium"
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
try:
    driver.get(f"http://127.0.0.1:{page_port}/")
    text = ""
    deadline = time.time() + 20
    while not text and time.time() < deadline:
        text = driver.find_element("id", "out").text
        time.sleep(0.05)
    print(text)
finally:
    driver.quit()
    server.shutdown()
