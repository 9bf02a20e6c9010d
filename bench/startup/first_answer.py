#!/usr/bin/env python3
"""Time from spawn to the `initialize` answer of `kibo-mcp serve`, beside the whole run of
`git --version` spawned the same way; the two are run alternately and the medians printed.
Usage: first_answer.py <kibo-mcp> <runs>"""
import os, statistics, subprocess, sys, tempfile, time

binary, runs = sys.argv[1], int(sys.argv[2])
request = (b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":'
           b'"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}\n')

with tempfile.TemporaryDirectory() as config:
    env = dict(os.environ, KIBO_MCP_CONFIG_DIR=config, HOME=config)

    def serve_answer():
        start = time.perf_counter()
        p = subprocess.Popen([binary, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=env)
        p.stdin.write(request)
        p.stdin.flush()
        line = p.stdout.readline()
        elapsed = time.perf_counter() - start
        p.stdin.close()
        p.wait()
        assert line.startswith(b'{"jsonrpc"'), line
        return elapsed

    def git_version():
        start = time.perf_counter()
        subprocess.run(["git", "--version"], stdout=subprocess.DEVNULL, check=True)
        return time.perf_counter() - start

    serve, git = [], []
    for _ in range(10):  # warm-up
        serve_answer(); git_version()
    for _ in range(runs):
        serve.append(serve_answer())
        git.append(git_version())
    s, g = statistics.median(serve), statistics.median(git)
    print(f"serve to initialize answer  median {s * 1e3:7.3f} ms")
    print(f"git --version (whole run)   median {g * 1e3:7.3f} ms")
    print(f"ratio {s / g:.2f}  ({runs} runs each, spawned from Python, alternating)")
