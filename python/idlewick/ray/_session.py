"""ClusterSession: a chat kept on one node, and freed there when it ends.

Contract: a session's key is 128 random bits (`idlewick.ray._wire`), so the
sessions of every driver sharing a node stay apart there. The first turn
goes to the node routing picks; later turns go to the same node, where a
node-local `idlewick.Session` keeps them on one device. When the node is
lost, the session moves to the node routing picks and records a `NodeMove`.
`close()` (or the end of a ``with`` block, or the garbage collection of a
session nobody holds) ends the session: no turn is taken after it, and once
every turn already sent has come back the driver tells the node to drop the
session's state, so that no turn can reach the node after the drop. The
ClusterScheduler's close drops the sessions still open.

Threads: thread-safe. A session's state lives in a `SessionState` apart
from the handle the caller holds, guarded by the cluster lock
(`Dispatcher.cond`). The finalizer of a collected handle takes no lock (the
collector may run it on a thread that holds one): it only appends the state
to the dispatcher's `collected` queue, which the telemetry refresher drains.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import weakref
from typing import TYPE_CHECKING, Any, NamedTuple

from idlewick.ray._wire import SessionKey, new_session_key

if TYPE_CHECKING:
    from idlewick import Result
    from idlewick.ray._cluster import ClusterScheduler
    from idlewick.ray._dispatch import Dispatcher

__all__ = ["ClusterSession", "NodeMove", "SessionState"]


class NodeMove(NamedTuple):
    """A session changing node: from where, to where, and why."""

    from_node: str
    to_node: str
    reason: str


class SessionState:
    """What the driver knows of one session; all but `key` guarded by the cluster lock."""

    __slots__ = ("closed", "key", "moves", "node", "turns")

    def __init__(self) -> None:
        self.key: SessionKey = new_session_key()
        self.node: str | None = None  # the node holding it; None before the first turn
        self.moves: list[NodeMove] = []
        self.turns = 0  # turns buffered or sent whose node has not answered yet
        self.closed = False  # no more turns; dropped on its node once `turns` is 0


def _collected(queue: collections.deque[SessionState], state: SessionState) -> None:
    """The finalizer of a collected session handle: no lock, one append."""
    if not state.closed:  # a plain read: a closed session needs nothing more
        queue.append(state)


class ClusterSession:
    """A chat session kept on one node (and, there, on one device).

    The first turn goes to the node routing picks; later turns go to the
    same node, where a node-local session keeps them on one device. When
    the node is lost, the session moves to the node routing picks and
    records a ``NodeMove`` in ``moves``. ``close()``, or leaving a ``with``
    block, frees its state on the node once its turns are back; a session
    that is garbage collected is freed the same way. Thread-safe.
    """

    def __init__(self, scheduler: ClusterScheduler, dispatcher: Dispatcher) -> None:
        self._scheduler = scheduler
        self._dispatcher = dispatcher
        self._state = state = SessionState()
        dispatcher.open_session(state)
        finalizer = weakref.finalize(self, _collected, dispatcher.collected, state)
        finalizer.atexit = False  # at exit the scheduler's own close frees it
        self._finalizer = finalizer

    @property
    def key(self) -> SessionKey:
        """The session's key on its node: 16 random bytes."""
        return self._state.key

    @property
    def node(self) -> str | None:
        """The session's node id; None before the first turn."""
        with self._dispatcher.cond:
            return self._state.node

    @property
    def moves(self) -> list[NodeMove]:
        """Every move so far, oldest first (a copy)."""
        with self._dispatcher.cond:
            return list(self._state.moves)

    @property
    def closed(self) -> bool:
        """True once the session (or its scheduler) was closed."""
        with self._dispatcher.cond:
            return self._state.closed

    def submit(
        self, kind: str, text: str = "", array: Any = None
    ) -> concurrent.futures.Future[Result]:
        """As ClusterScheduler.submit, on the session's node.

        Raises RuntimeError once the session is closed.
        """
        return self._scheduler._submit(kind, text, array, None, self._state)

    async def run(self, kind: str, text: str = "", array: Any = None) -> Result:
        """As ClusterScheduler.run, on the session's node."""
        return await asyncio.wrap_future(self.submit(kind, text, array))

    def close(self) -> None:
        """Ends the session; idempotent.

        Turns already submitted still run and resolve their futures; when
        the last of them is back, the node drops the session's state.
        """
        self._finalizer.detach()
        self._dispatcher.close_session(self._state)

    def __enter__(self) -> ClusterSession:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()
