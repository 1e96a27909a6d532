"""Conversations: the chat sessions the server keeps, found again by the
messages a stateless request resends.

An HTTP client keeps its conversation itself and sends all of it with every
turn. The server keeps the `idlewick.Session` each conversation was served
by (the session stays on its device, which holds the conversation's decoded
state under the session's key) together with the messages it was last sent
and the answer it gave. A request whose messages extend what a kept session
was sent (that session's messages are a proper start of the request's, the
answer that followed them included or not: a client may trim it) goes back
to that session, so its device decodes only the new messages. A request
that extends none opens a new session, on the device of the kept
conversation that shares the longest start with it (the same system prompt,
an earlier branch): the device shares the cells of that common start
between the two conversations instead of decoding it again. When nothing is
shared, routing picks the device.

A kept conversation's device is a preference, never a pin: saving a
prompt's decoding is not worth a 429 while another device has room. When
the preferred device's queue is full, the turn opens a new session where
routing sends it, then on each other device, and is refused only when
every one of them is full. (A device that cannot take the turn at all,
degraded or not serving the kind, is left by the session and the core
themselves.)

Conversations are kept per tenant (`Tenant`: the request's API key and its
`user`), and a request meets only its own tenant's: whether a request goes
back to a kept session, and so how fast it is answered and what the
server counts, must not tell a client what another one sent. (A device
below shares decoded cells between every session it holds, whoever's:
that is the backend's, and /metrics hides its counts when it can; see
_metrics.py.)

Matching is by whole messages; within the chosen device the backend then
reuses the longest common start in tokens. A session serves one turn at a
time: while it is busy, a second request extending the same conversation
(a retry, a regenerated answer) opens a session of its own.

At most `capacity` sessions are kept; beyond that the least recently used
idle one is closed, which frees its state on the device (a device also drops
state on its own when it runs short of room: correct, only slower).

Event-loop code only: every method runs on the server's one loop thread, so
there is no lock.
"""

from __future__ import annotations

import collections
import dataclasses
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, TypeVar

from idlewick._scheduler import QueueFull

if TYPE_CHECKING:
    from idlewick._scheduler import Scheduler
    from idlewick._session import Session

__all__ = ["Conversation", "Conversations", "Message", "Tenant"]

Message = tuple[str, str]

Tenant = tuple[int | None, str]
"""Whose conversations a request may meet: the index of the API key it
gave (None on a server without keys) and its `user` ("" for none)."""

T = TypeVar("T")


@dataclasses.dataclass(eq=False)
class Conversation:
    """One kept session and what its device holds."""

    session: Session
    tenant: Tenant
    # The messages of its last turn, and the answer that followed (None
    # while a turn runs, or after one that did not complete).
    sent: tuple[Message, ...] = ()
    answer: str | None = None
    busy: bool = False
    turns: int = 0

    def extended_by(self, messages: tuple[Message, ...]) -> int:
        """How many messages of the request this conversation already holds
        when the request extends it (0 when it does not)."""
        sent = self.sent
        count = len(sent)
        if count == 0 or count >= len(messages) or messages[:count] != sent:
            return 0
        if self.answer is not None and messages[count] == ("assistant", self.answer):
            return count + 1
        return count


def _shared_start(a: tuple[Message, ...], b: tuple[Message, ...]) -> int:
    count = min(len(a), len(b))
    for i in range(count):
        if a[i] != b[i]:
            return i
    return count


class Conversations:
    """The kept sessions of one server, least recently used first."""

    def __init__(self, scheduler: Scheduler, capacity: int = 64) -> None:
        if capacity < 1:
            raise ValueError("capacity must be at least 1")
        self._scheduler = scheduler
        self.capacity = capacity
        self._kept: collections.OrderedDict[int, Conversation] = collections.OrderedDict()
        self.reused = 0  # turns sent to a kept session
        self.opened = 0  # sessions opened
        self.evicted = 0  # sessions closed to stay within capacity
        self._closed = False

    def __len__(self) -> int:
        return len(self._kept)

    def acquire(self, tenant: Tenant, messages: tuple[Message, ...],
                begin: Callable[[Session], T]) -> tuple[Conversation, int, T]:
        """Starts the turn over `messages` in one of `tenant`'s conversations.

        `begin` sends the turn on a session and returns what the caller
        waits on; it raises QueueFull, with nothing sent, when the queue of
        the session's device is full. Returns the conversation, marked busy,
        how many of the messages its device already holds (0 for a new
        session), and what `begin` returned; call release() when the turn
        has ended. Raises QueueFull when every device tried is full, and
        whatever else `begin` raises, with nothing kept for the turn."""
        if self._closed:
            raise RuntimeError("the server is stopping")
        extended, held, nearest = self._match(tenant, messages)
        full: set[str | None] = set()
        if extended is not None:
            try:
                begun = begin(extended.session)
            except QueueFull:
                full.add(extended.session.device)
            else:
                extended.busy = True
                self.reused += 1
                self._keep(extended)
                return extended, held, begun
        refused: QueueFull | None = None
        for device in self._places(nearest, full):
            session = self._scheduler.session(device=device)
            try:
                begun = begin(session)
            except QueueFull as error:
                refused = error
                full.add(session.device)  # where routing sent it, for device None
                session.close()
                continue
            except BaseException:
                session.close()
                raise
            conversation = Conversation(session, tenant, busy=True)
            self.opened += 1
            self._keep(conversation)
            return conversation, 0, begun
        assert refused is not None  # routing is always tried
        raise refused

    def _match(self, tenant: Tenant, messages: tuple[Message, ...]
               ) -> tuple[Conversation | None, int, Conversation | None]:
        """Of `tenant`'s conversations: the idle one `messages` extend
        furthest and how many of them it holds; failing that, the one that
        shares the longest start with them."""
        best: Conversation | None = None
        best_held = 0
        nearest: Conversation | None = None
        nearest_shared = 0
        for conversation in self._kept.values():
            if conversation.tenant != tenant:
                continue
            held = 0 if conversation.busy else conversation.extended_by(messages)
            if held > best_held:
                best, best_held = conversation, held
            elif best is None:
                shared = _shared_start(conversation.sent, messages)
                if shared > nearest_shared:
                    nearest, nearest_shared = conversation, shared
        return best, best_held, None if best is not None else nearest

    def _places(self, nearest: Conversation | None, full: set[str | None]
                ) -> Iterator[str | None]:
        """Where a new session may start, best first, skipping the devices
        found full meanwhile: the nearest conversation's device, where
        routing sends it (None), then every other device that may take it,
        the shortest queue first."""
        device = None if nearest is None else nearest.session.device
        if device is not None and device not in full:
            yield device
        yield None
        records = sorted(self._scheduler.telemetry().values(), key=lambda r: r.queue_depth)
        for record in records:
            if record.registered and not record.degraded and record.device not in full:
                yield record.device

    def _keep(self, conversation: Conversation) -> None:
        key = id(conversation)
        self._kept[key] = conversation
        self._kept.move_to_end(key)
        self._trim()

    def release(self, conversation: Conversation, messages: tuple[Message, ...],
                answer: str | None, completed: bool) -> None:
        """Ends a turn. A completed turn records `messages` and `answer`; a
        turn cut short (cancelled, stopped at a stop string) records the
        messages only; a failed turn leaves the conversation as it was (the
        device keeps its state when it refuses a turn)."""
        conversation.busy = False
        if completed or answer is not None:
            conversation.sent = messages
            conversation.answer = answer if completed else None
            conversation.turns += 1
        if self._closed:
            self._close(conversation)
        elif not conversation.sent:
            # A first turn that failed: nothing worth keeping.
            self._kept.pop(id(conversation), None)
            conversation.session.close()
        else:
            self._trim()

    def _trim(self) -> None:
        if len(self._kept) <= self.capacity:
            return
        for key, conversation in list(self._kept.items()):
            if len(self._kept) <= self.capacity:
                return
            if not conversation.busy:
                del self._kept[key]
                conversation.session.close()
                self.evicted += 1

    def _close(self, conversation: Conversation) -> None:
        self._kept.pop(id(conversation), None)
        conversation.session.close()

    def close(self) -> None:
        """Closes every idle session now and each busy one when its turn ends."""
        self._closed = True
        for conversation in list(self._kept.values()):
            if not conversation.busy:
                self._close(conversation)
