"""An `idlewick serve` subprocess for the real build's server tests: started
on 127.0.0.1 on a free port, driven with the official `openai` client, and
stopped by its id."""

from __future__ import annotations

import contextlib
import os
import re
import signal
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import openai

WAIT_S = 120.0


class Served:
    def __init__(self, process: subprocess.Popen[str], url: str, log: Any) -> None:
        self.process = process
        self.url = url
        self.host, port = url.removeprefix("http://").rsplit(":", 1)
        self.port = int(port)
        self._log = log

    def client(self) -> openai.OpenAI:
        return openai.OpenAI(base_url=self.url + "/v1", api_key="unused", max_retries=0,
                             timeout=WAIT_S)

    def async_client(self) -> openai.AsyncOpenAI:
        return openai.AsyncOpenAI(base_url=self.url + "/v1", api_key="unused", max_retries=0,
                                  timeout=WAIT_S)

    def metric(self, name: str, device: str | None = None) -> float:
        import urllib.request

        with urllib.request.urlopen(self.url + "/metrics", timeout=WAIT_S) as response:
            text = response.read().decode()
        total = 0.0
        for line in text.splitlines():
            if line.startswith(name + "{") or line.startswith(name + " "):
                if device is None or f'device="{device}"' in line:
                    total += float(line.rsplit(" ", 1)[1])
        return total

    def log(self) -> str:
        self._log.flush()
        self._log.seek(0)
        return str(self._log.read())


@contextlib.contextmanager
def serve(tmp_path: Path, *args: str) -> Iterator[Served]:
    """`idlewick serve` with `args` on a free port of 127.0.0.1, stopped by its id."""
    log = open(tmp_path / f"serve-{time.monotonic_ns()}.log", "w+")  # noqa: SIM115
    # llama.cpp on the cpu device alone, as on a machine without a GPU (the
    # tests' OpenVINO-on-processor igpu keeps no conversation state).
    env = {k: v for k, v in os.environ.items() if k != "IDLEWICK_OPENVINO_DEVICE"}
    process = subprocess.Popen(
        [sys.executable, "-m", "idlewick", "serve", "--port", "0", *args],
        stdout=subprocess.PIPE, stderr=log, text=True, env={**env, "PYTHONUNBUFFERED": "1"})
    try:
        assert process.stdout is not None
        line = process.stdout.readline()
        match = re.search(r"listening on (http://127\.0\.0\.1:\d+)", line)
        assert match, (line, log.read())
        yield Served(process, match.group(1), log)
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(WAIT_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(WAIT_S)
        if process.stdout is not None:
            process.stdout.close()
        log.close()
