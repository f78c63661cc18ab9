#!/usr/bin/env python3
"""A stand-in web browser for login tests, named in BROWSER.

Appends its arguments, one line per run, to $FAKE_BROWSER_LOG. With
$FAKE_BROWSER_FETCH set it then fetches the first argument that is an
http address (following
redirects, as a browser would) and writes the status and the page to
$FAKE_BROWSER_FETCH."""
import os
import sys
import urllib.error
import urllib.request

with open(os.environ["FAKE_BROWSER_LOG"], "a") as log:
    log.write(" ".join(sys.argv[1:]) + "\n")

page_file = os.environ.get("FAKE_BROWSER_FETCH")
urls = [arg for arg in sys.argv[1:] if arg.startswith(("http://", "https://"))]
if page_file and urls:
    try:
        with urllib.request.urlopen(urls[0], timeout=60) as answer:
            status, headers, body = answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as e:
        status, headers, body = e.code, e.headers, e.read()
    except OSError as e:
        status, headers, body = 0, {}, str(e).encode()
    with open(page_file + ".tmp", "wb") as out:
        out.write(f"{status} {headers.get('Content-Type', '')}\n".encode() + body)
    os.rename(page_file + ".tmp", page_file)
