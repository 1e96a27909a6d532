"""Requests have a client waiting: the server queues every one as interactive
work, which a pause of background work does not hold; --owner-policy says
whether the owner's load may hold requests at all."""

from __future__ import annotations

import asyncio

import pytest

import idlewick
from helpers import DEVICES

httpx = pytest.importorskip("httpx2")
pytest.importorskip("uvicorn")

from idlewick.serve import Server, _cli  # noqa: E402

WAIT_S = 20.0


def test_an_embedding_request_is_answered_while_background_work_is_paused():
    with idlewick.Scheduler(owner_policy=None) as s:
        for device in DEVICES:
            s.core.debug_mark_degraded(device, device != "cpu")
        s.pause("cpu")  # holds background work, as the owner policy would

        async def ask() -> int:
            transport = httpx.ASGITransport(app=Server(s, access_log=None))
            async with httpx.AsyncClient(transport=transport,
                                         base_url="http://127.0.0.1") as client:
                answer = await client.post("/v1/embeddings", json={"input": ["a", "b"]})
                return int(answer.status_code)

        try:
            assert asyncio.run(asyncio.wait_for(ask(), WAIT_S)) == 200
        finally:
            s.resume("cpu")


@pytest.mark.parametrize("option, policy", [
    ([], idlewick.OwnerPolicy()),
    (["--owner-policy", "default"], idlewick.OwnerPolicy()),
    (["--owner-policy", "strict"], idlewick.OwnerPolicy(hold_interactive=True)),
    (["--owner-policy", "off"], None),
])
def test_owner_policy_option_chooses_the_schedulers_policy(option, policy):
    scheduler = _cli._scheduler(_cli.parser().parse_args(option))
    try:
        assert scheduler.owner_policy == policy
    finally:
        scheduler.close()


def test_an_unknown_owner_policy_is_one_line_naming_the_option(capsys):
    with pytest.raises(SystemExit) as exited:
        _cli.parser().parse_args(["--owner-policy", "lax"])
    assert exited.value.code == 2
    assert "--owner-policy" in capsys.readouterr().err
