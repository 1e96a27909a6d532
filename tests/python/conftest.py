"""Fixtures for the _idlewick_core tests."""

from collections.abc import Iterator

import pytest

import _idlewick_core as core
import idlewick


@pytest.fixture
def stopped() -> Iterator[core.Scheduler]:
    """A new scheduler that has not been started."""
    sched = core.Scheduler()
    yield sched
    sched.stop()


@pytest.fixture
def running(stopped: core.Scheduler) -> core.Scheduler:
    """A new, started scheduler; stopped again after the test."""
    stopped.start()
    return stopped


@pytest.fixture
def sched() -> Iterator[idlewick.Scheduler]:
    """A running package scheduler without an owner policy: only pauses by
    hand hold its work. Resumed at the end, as leaving the block waits for
    every submitted task, held ones too."""
    with idlewick.Scheduler(owner_policy=None) as s:
        try:
            yield s
        finally:
            s.resume()
