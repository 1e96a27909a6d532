"""
Hollowmere native core bindings
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['QueueFull', 'Scheduler', 'error_codes', 'has_real_backends', 'json_grammar', 'json_schema_to_grammar', 'version']
class Scheduler:
    """
    Python-facing wrapper around the idlewick core scheduler.
    
    By default (no arguments) it is wired with byte-for-byte echo backends (idlewick::testing::MockBackend), so it is fully usable without OpenVINO or llama.cpp-Vulkan installed and exercises the binding boundary itself (queueing, threading, buffer round-trip, telemetry) rather than real inference.
    
    Passing llama_model_path (a GGUF file) asks for real OpenVINO and llama.cpp-Vulkan backends, which only works when has_real_backends() is True; otherwise the constructor raises RuntimeError.
    """
    @staticmethod
    def with_image_model(image_model: str | collections.abc.Mapping[str, str], llama_model_path: str = '') -> Scheduler:
        """
        Builds a scheduler that generates images with `image_model`: the path of a whole checkpoint file, or a dict of files by part as stable-diffusion.cpp names them ('diffusion_model', 'llm', 'clip_l', 'clip_g', 't5xxl', 'vae', 'taesd'; 'model' for a whole checkpoint). With `llama_model_path` it also serves text generation and embeddings with that GGUF model, as Scheduler(llama_model_path) does. The models are loaded here, with the GIL released. Raises RuntimeError naming the file when a part is missing, unreadable or not a model the library can load, and in a build without real backends (has_real_backends() False); ValueError for an unknown part or no file at all.
        """
    def __init__(self, llama_model_path: str = '') -> None:
        """
        llama_model_path: empty (default) for Mock mode; a GGUF path to use real backends (needs has_real_backends() == True - see module docstring).
        """
    def backend_stats(self) -> dict:
        """
        Returns {'cpu': {...}, 'igpu': {...}, 'dgpu': {...}} with each real llama.cpp backend's 'prompt_tokens_decoded', 'prompt_tokens_reused', 'sessions' (conversations whose state it holds), 'evictions' and 'peak_together' (the most generations it has decoded in one step); zeros for other devices and for echo backends.
        """
    def cancel_task(self, task_id: typing.SupportsInt | typing.SupportsIndex) -> bool:
        """
        Cancels task `task_id`. True when its result was not stored: a queued task never runs and a running one is stopped at its next step; no result is ever stored or announced for it, and its device counts it in cancelled_count (neither completed nor failed). False when its result is already stored or being stored (claim it as usual), and for an id with no task: never issued, or already claimed while the scheduler holds no other task.
        """
    def claim_result(self, task_id: typing.SupportsInt | typing.SupportsIndex, result_type: type | None = None) -> typing.Any:
        """
        Claims the stored result of `task_id` without waiting, as try_get_result() does, for the consumer of take_completed(): returns None when none is stored, and otherwise what claim_when_stored() returns for it.
        """
    def claim_when_stored(self, task_id: typing.SupportsInt | typing.SupportsIndex, timeout_ms: typing.SupportsInt | typing.SupportsIndex = 5000, result_type: type | None = None) -> typing.Any:
        """
        As wait_until_stored(), and then claims the result as wait_for_result() does: returns its dictionary, or None on timeout or when the completion queue is not enabled or is closed. With `result_type`, a class whose instances have a __dict__, returns a new instance of it instead, made without calling __init__, whose attributes are the dictionary's items and 'device' (the device that served the task, or None); a claimed result that cannot be converted is then returned as the exception raised, since the result is gone.
        """
    def clear_owner_policy(self) -> None:
        """
        Turns the owner-first policy off: pauses for the owner and the user end at once; pauses by hand stay.
        """
    def close_completion_queue(self) -> None:
        """
        Stop recording completions and wake take_completed(), which hands out what is left and then returns empty lists until enable_completion_queue() is called again; wait_until_stored() returns False.
        """
    def debug_force_backend_failure(self, device: str, fail: bool) -> None:
        """
        Testing/verification only (spec section 6.2): make every subsequent Submit() call on the named backend ('cpu', 'igpu', or 'dgpu') return TaskStatus::kFailed, so tests can observe the real scheduler mark that device degraded and reroute - not a simulation, the actual failure path.
        """
    def debug_last_numeric_input_ptr(self) -> int:
        """
        Testing/verification only: the raw address enqueue_task() actually stored for the most recent numeric_input, as an int. Compare against a numpy array's own `arr.__array_interface__['data'][0]` to prove - not assume - that no copy happened on the way in.
        """
    def debug_mark_degraded(self, device: str, degraded: bool) -> None:
        """
        Testing/verification only (Phase M3): directly set the degraded flag on the named device's MockBackend to `degraded`. Used by /admin/recover-device to un-degrade a slot after a forced failure — debug_force_backend_failure only clears the force-fail flag, not the degraded flag that WorkerLoop set.
        """
    def debug_set_backend_supports_kind(self, device: str, kind: str, supported: bool) -> None:
        """
        Testing/verification only: restrict/restore whether the named backend ('cpu', 'igpu', or 'dgpu') supports a task kind ('text_generation', 'embedding', or 'image_generation'), to make routing deterministic in tests without depending on real hardware utilization readings.
        """
    def debug_zero_copy_enqueue_count(self) -> int:
        """
        Testing/verification only (spec section 6.2): number of enqueue_task() calls so far whose numeric_input was wired in via a zero-copy NumericBuffer::View rather than a native copy - currently every call with a non-None numeric_input, since the copying path was removed in Phase 3 commit 2b.
        """
    def drop_session(self, session: str) -> None:
        """
        Frees what the real backends keep for conversation `session` (its decoded state); does nothing with echo backends or for an unknown session.
        """
    def enable_completion_queue(self) -> None:
        """
        From now on, also record the id and device of every stored result, to be taken with take_completed(). Results are still claimed as before, once, with try_get_result() or wait_for_result().
        """
    def enqueue(self, kind: str, text_input: str = '', numeric_input: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] | None = None, *, device: str | None = None, deadline_ms: typing.SupportsInt | typing.SupportsIndex = 0, stream: bool = False, session: str = '', max_new_tokens: typing.SupportsInt | typing.SupportsIndex | None = None, temperature: typing.SupportsFloat | typing.SupportsIndex | None = None, top_k: typing.SupportsInt | typing.SupportsIndex | None = None, top_p: typing.SupportsFloat | typing.SupportsIndex | None = None, seed: typing.SupportsInt | typing.SupportsIndex | None = None, width: typing.SupportsInt | typing.SupportsIndex | None = None, height: typing.SupportsInt | typing.SupportsIndex | None = None, steps: typing.SupportsInt | typing.SupportsIndex | None = None, cfg_scale: typing.SupportsFloat | typing.SupportsIndex | None = None, negative_prompt: str | None = None, interactive: bool = False, grammar: str | None = None) -> int:
        """
        Enqueue a task ('text_generation', 'embedding', or 'image_generation') with a text and/or numeric (numpy float32 array) payload and return its id. With `device` ('cpu', 'igpu', or 'dgpu') the task is pinned there when that device can take it (best effort, as enqueue_task_on_device), and routed otherwise. `deadline_ms` (0: none) counts from now: a task still queued then fails without running, and a running one is stopped and fails with the text it produced so far; either way its status is 'failed', its error_message starts with 'deadline exceeded', and the device is not marked degraded. With `stream`, pieces of the task's text are kept as they are produced, announced by take_completed() as (task_id, None) before the result, and taken with take_pieces(). `session` and the generation settings apply to text generation with real backends (ValueError for an unusable value); echo backends ignore them. So do the image settings (`width`, `height`, `steps`, `cfg_scale`, `negative_prompt`, and `seed` as for text) for image_generation; whether the model can make the size asked for is checked when the task runs, failing that task alone, and a running image generation is never stopped: a cancel or a deadline acts on an image task only before it starts. Raises QueueFull, drawing no id and enqueueing nothing, when the device the task would go to already holds max_queued tasks. Like enqueue_task(), it updates the two zero-copy probes. With `interactive`, the task goes to the interactive lane whatever its kind, as text generation does: served before background work, routed and held as interactive work (a pause holds it only with the owner policy's hold_interactive), and never run at idle priority. `grammar`, GBNF text whose start rule is 'root' (json_grammar() and json_schema_to_grammar() make JSON ones), holds a text generation with real backends to that grammar: a grammar llama.cpp cannot parse fails the task with the error code 'invalid_input' when it starts (ValueError at once for one holding a NUL); echo backends ignore it.
        """
    def enqueue_task(self, kind: str, text_input: str = '', numeric_input: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] | None = None) -> int:
        """
        Enqueue a task ('text_generation', 'embedding', or 'image_generation') with a text and/or numeric (numpy float32 array) payload. Returns the task id.
        """
    def enqueue_task_on_device(self, device: str, kind: str, text_input: str = '', numeric_input: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] | None = None) -> int:
        """
        Phase M2: enqueue a task directly to a named device ('cpu', 'igpu', or 'dgpu'), bypassing the scoring function. Falls back to normal EnqueueTask routing if the pinned device is unregistered, degraded, or doesn't support the task kind — session affinity is best-effort, not a hard guarantee.
        """
    def format_chat(self, messages: collections.abc.Sequence[tuple[str, str]], add_assistant: bool = True) -> str:
        """
        Formats a conversation, a list of (role, content) pairs, as one prompt: with real backends by the model's own chat template, ending with the opening of the assistant's turn when `add_assistant`; with echo backends as one 'role: content' line per message, then 'assistant: ' when `add_assistant`.
        """
    def get_device_counts(self) -> dict:
        """
        Returns {'cpu': {...}, 'igpu': {...}, 'dgpu': {...}} with each device's 'cancelled_count' (tasks cancelled before their result was stored) and 'rejected_count' (tasks failed for their input or deadline, also counted in get_telemetry()'s failed_count, never degrading the device).
        """
    def get_telemetry(self) -> dict:
        """
        Returns {'cpu': {...}, 'igpu': {...}, 'dgpu': {...}} telemetry dicts (utilization, queue depth, degraded state, completed/failed counts). Phase M1: dgpu is always present; registered=False if no dGPU backend is wired up.
        """
    def is_task_running(self, task_id: typing.SupportsInt | typing.SupportsIndex) -> bool:
        """
        True while a worker holds task `task_id`: taken from its lane and not finished (running, or held between two steps by a pause). False while it is queued, once its result is stored, and for an id with no task. A snapshot: it may change as soon as it is read.
        """
    def owner_state(self) -> dict:
        """
        Returns {'cpu': {...}, 'igpu': {...}, 'dgpu': {...}} with each device's 'paused' (bool), 'pause_reason' ('' while running) and 'pauses' (times it went from running to paused).
        """
    def pause(self, device: str | None = None) -> None:
        """
        Pauses background work by hand on `device` ('cpu', 'igpu', 'dgpu'; None: all) until resume(): background tasks stay queued and running ones are held between two steps (text generation too with the policy's hold_interactive).
        """
    def readmit(self, device: str) -> bool:
        """
        Clears the degraded flag of `device` ('cpu', 'igpu', or 'dgpu'), so that routing offers it work again after a backend failure. Returns False, changing nothing, when no backend serves that device.
        """
    def resume(self, device: str | None = None) -> None:
        """
        Ends a pause by hand on `device` ('cpu', 'igpu', 'dgpu'; None: all), and lifts the policy's pause there too: for the owner until the owner's load next crosses the policy's threshold, for the user until the user has been away and comes back.
        """
    def select_device(self, kind: str) -> str:
        """
        Returns the device name ('cpu', 'igpu', or 'dgpu') the scheduler would currently pick for a new task of the given kind, given the live utilization/queue snapshot. No task is enqueued. Used by the Python session layer to record which device handles the first turn of a chat session.
        """
    def set_max_queued(self, limit: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Limits each device's queue to `limit` waiting tasks (0: no limit), for enqueue() from now on; tasks already queued stay. Tasks enqueued at once from several threads may overshoot the limit by one each.
        """
    def set_max_sequences(self, count: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Sets how many text generations each real llama.cpp device decodes together (at least 1; clamped to the sequences its context holds, 8); 1 serves one at a time. Running generations go on; the limit applies as new ones join. Echo backends serve one task at a time whatever it says.
        """
    def set_owner_policy(self, *, suspend_above_pct: typing.SupportsFloat | typing.SupportsIndex = 25.0, resume_below_pct: typing.SupportsFloat | typing.SupportsIndex = 10.0, resume_after_s: typing.SupportsFloat | typing.SupportsIndex = 3.0, hold_interactive: bool = False, pause_gpu_while_user_active: bool = True, user_idle_after_s: typing.SupportsFloat | typing.SupportsIndex = 60.0, idle_priority: bool = True) -> None:
        """
        Turns the owner-first policy on (replacing any): while other programs use more than `suspend_above_pct` % of the processors, the cpu device takes no background task (embedding, image generation) and holds running ones between two steps, until that share has stayed below `resume_below_pct` % for `resume_after_s` seconds; `hold_interactive` holds text generation too. `pause_gpu_while_user_active` keeps background work off the GPU devices while a person used the machine in the last `user_idle_after_s` seconds, where the platform tells it (Windows). `idle_priority` runs background compute at the system's idle priority. Raises ValueError for thresholds outside 0 <= resume_below_pct <= suspend_above_pct <= 100 or negative times.
        """
    def start(self) -> None:
        """
        Start the scheduler's worker threads and hardware poller.
        """
    def stop(self) -> None:
        """
        Stop worker threads and the poller; safe to call multiple times.
        """
    def take_completed(self, timeout_ms: typing.SupportsInt | typing.SupportsIndex = -1) -> list:
        """
        Blocks (releasing the GIL) up to `timeout_ms` (negative: no limit) until results have been stored since the last call, then returns their (task_id, device) pairs in the order they were stored. Results that wait_until_stored(), claim_when_stored() or watch_until_stored() waited for or found stored are left out: their callers complete them. Returns an empty list on timeout, or at once after close_completion_queue() when nothing is left. Meant for one consumer that completes many pending tasks; each result is still claimed with try_get_result(). A streaming task (enqueue(stream=True)) also gets (task_id, None) entries, each saying that pieces of its text wait for take_pieces(), always before the entry of its result.
        """
    def take_pieces(self, task_id: typing.SupportsInt | typing.SupportsIndex) -> str:
        """
        Returns the pieces of text that streaming task `task_id` has produced since the last call, joined (each piece is handed out once; '' when there are none). The pieces are freed with the task's result when it is claimed: take them before claiming it, as handling take_completed() entries in order does.
        """
    def try_get_result(self, task_id: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
        """
        Non-blocking. Returns a result dict if `task_id` has completed, else None. Each result can only be claimed once.
        """
    def wait_for_result(self, task_id: typing.SupportsInt | typing.SupportsIndex, timeout_ms: typing.SupportsInt | typing.SupportsIndex = 5000) -> typing.Any:
        """
        Blocks (releasing the GIL) up to `timeout_ms` for `task_id` to complete. Returns a result dict, or None on timeout.
        """
    def wait_until_stored(self, task_id: typing.SupportsInt | typing.SupportsIndex, timeout_ms: typing.SupportsInt | typing.SupportsIndex = 5000) -> bool:
        """
        Blocks (releasing the GIL) up to `timeout_ms` until the result of `task_id` is stored, without claiming it; True once it is, False on timeout. Made for a caller that completes that task itself: once this waits for it or finds it stored, take_completed() does not return it (unless it had already). Returns False at once, or as soon as it happens, when the completion queue is not enabled or is closed.
        """
    def watch_until_stored(self, task_id: typing.SupportsInt | typing.SupportsIndex) -> bool:
        """
        As wait_until_stored(), but never blocks for longer than a few tens of microseconds: watches for the result of `task_id` (releasing the GIL; not at all while other programs keep the processors busy) and returns whether it is stored. For a caller that must not block, such as an event loop awaiting a task that is likely to finish at once.
        """
    @property
    def is_running(self) -> bool:
        ...
    @property
    def is_using_real_backends(self) -> bool:
        """
        True if this instance is running real OpenVINO/llama.cpp-Vulkan backends (llama_model_path was given and this build supports it), False if it's the default Mock echo backend.
        """
    @property
    def max_queued(self) -> int:
        """
        The queue limit per device that enqueue() enforces; 0 when there is none.
        """
    @property
    def max_sequences(self) -> int:
        """
        How many text generations each real llama.cpp device decodes together (default 4), as set_max_sequences() last applied it.
        """
class QueueFull(RuntimeError):
    """
    Raised by Scheduler.enqueue() when the device the task would go to already holds max_queued tasks; no id was drawn and nothing was enqueued.
    """
def error_codes() -> list[str]:
    """
    Returns the stable names of the codes that say why a task failed, such as 'deadline_exceeded' or 'device_failed'. A result claimed with `result_type` (claim_when_stored(), claim_result()) carries its code as the instance's 'error_code' attribute, set beside 'device': one of these names for a failed task, None for one that succeeded. Result dictionaries do not carry it.
    """
def has_real_backends() -> bool:
    """
    True only if this module was built with -DIDLEWICK_BUILD_PYTHON_REAL=ON, so that Scheduler(llama_model_path=...) can construct real OpenVINO and llama.cpp-Vulkan backends. False for the default, mock-only distribution of this module.
    """
def json_grammar() -> str:
    """
    Returns llama.cpp's GBNF grammar of one JSON object (its grammars/json.gbnf; start rule 'root'), for Scheduler.enqueue(grammar=...). Raises RuntimeError in a build without real backends (has_real_backends() False): structured output needs the real build.
    """
def json_schema_to_grammar(schema: str) -> str:
    """
    Converts `schema`, a JSON schema as JSON text, into the GBNF grammar (start rule 'root') of the JSON values it describes, with llama.cpp's own conversion, for Scheduler.enqueue(grammar=...). A 'pattern' the conversion cannot follow admits any string there. Raises ValueError for text that is not JSON or a schema the conversion refuses (the message says why), and RuntimeError in a build without real backends (has_real_backends() False): structured output needs the real build.
    """
def version() -> str:
    """
    Return the idlewick_core version string, e.g. '0.2.0'.
    """
