// The _idlewick_core module: its functions, the Scheduler class and the
// QueueFull exception.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/error_code.h"
#ifdef IDLEWICK_PYTHON_REAL
#include "backends/json_grammar.h"
#endif
#include "bindings/interpreter_exit.h"
#include "bindings/numpy_payload.h"
#include "bindings/py_scheduler.h"

namespace py = pybind11;

namespace idlewick::python {
namespace {

// Each constant takes a macro from the build; if the build leaves any of the three undefined,
// compilation fails here.
constexpr int kVersionMajor = IDLEWICK_VERSION_MAJOR;
constexpr int kVersionMinor = IDLEWICK_VERSION_MINOR;
constexpr int kVersionPatch = IDLEWICK_VERSION_PATCH;

// Assigned to m.doc() at the top of the module body. The k...Doc strings below are attached by
// name in the module block.
constexpr const char* kModuleDoc = "Hollowmere native core bindings";
// Docstring of has_real_backends(). That function only reports which branch of the
// IDLEWICK_PYTHON_REAL test was compiled. It does not check whether a model file or device is
// present.
constexpr const char* kHasRealBackendsDoc =
    "True only if this module was built with -DIDLEWICK_BUILD_PYTHON_REAL=ON, so "
    "that Scheduler(llama_model_path=...) can construct real OpenVINO and "
    "llama.cpp-Vulkan backends. False for the default, mock-only distribution of "
    "this module.";
// Class docstring handed to py::class_ for Scheduler. Adjacent literals join into one string, and
// the embedded newlines split it into paragraphs.
constexpr const char* kSchedulerDoc =
    "Python-facing wrapper around the idlewick core scheduler.\n"
    "\n"
    "By default (no arguments) it is wired with byte-for-byte echo backends "
    "(idlewick::testing::MockBackend), so it is fully usable without OpenVINO or "
    "llama.cpp-Vulkan installed and exercises the binding boundary itself "
    "(queueing, threading, buffer round-trip, telemetry) rather than real "
    "inference.\n"
    "\n"
    "Passing llama_model_path (a GGUF file) asks for real OpenVINO and "
    "llama.cpp-Vulkan backends, which only works when has_real_backends() is "
    "True; otherwise the constructor raises RuntimeError.";
// Text for version(), which joins the three constants above with dots.
constexpr const char* kVersionDoc =
    "Return the idlewick_core version string, e.g. '0.2.0'.";
// Constructor docstring. The empty default it describes is the std::string() given as the
// llama_model_path default at the py::init binding.
constexpr const char* kInitDoc =
    "llama_model_path: empty (default) for Mock mode; a GGUF path to use real "
    "backends (needs has_real_backends() == True - see module docstring).";
constexpr const char* kStartDoc =
    "Start the scheduler's worker threads and hardware poller.";
// Docstring for stop(), which is bound straight to PyScheduler::Stop with no wrapper. Any
// tolerance of repeated calls therefore rests on Stop itself.
constexpr const char* kStopDoc =
    "Stop worker threads and the poller; safe to call multiple times.";
// Read-only property docstring; is_running, bound beside it, has no docstring at all.
constexpr const char* kIsUsingRealBackendsDoc =
    "True if this instance is running real OpenVINO/llama.cpp-Vulkan backends "
    "(llama_model_path was given and this build supports it), False if it's the "
    "default Mock echo backend.";
// Its defaults, an empty text and None for numeric_input, are set where enqueue_task is bound,
// with kind the only required argument.
constexpr const char* kEnqueueTaskDoc =
    "Enqueue a task ('text_generation', 'embedding', or 'image_generation') with "
    "a text and/or numeric (numpy float32 array) payload. Returns the task id.";
// try_get_result takes task_id alone. Per this text, a second call for an id whose result was
// already claimed gets None.
constexpr const char* kTryGetResultDoc =
    "Non-blocking. Returns a result dict if `task_id` has completed, else None. "
    "Each result can only be claimed once.";
// The bound default for timeout_ms is 5000, so wait_for_result(id) gives up after five seconds.
constexpr const char* kWaitForResultDoc =
    "Blocks (releasing the GIL) up to `timeout_ms` for `task_id` to complete. "
    "Returns a result dict, or None on timeout.";
// get_telemetry is bound without arguments; PyScheduler::GetTelemetry builds the dictionary laid
// out here.
constexpr const char* kGetTelemetryDoc =
    "Returns {'cpu': {...}, 'igpu': {...}, 'dgpu': {...}} telemetry dicts "
    "(utilization, queue depth, degraded state, completed/failed counts). Phase "
    "M1: dgpu is always present; registered=False if no dGPU backend is wired up.";
// Counter read by debug_zero_copy_enqueue_count(); per kEnqueueDoc, enqueue() updates it as well.
constexpr const char* kDebugZeroCopyEnqueueCountDoc =
    "Testing/verification only (spec section 6.2): number of enqueue_task() calls"
    " so far whose numeric_input was wired in via a zero-copy NumericBuffer::View"
    " rather than a native copy - currently every call with a non-None "
    "numeric_input, since the copying path was removed in Phase 3 commit 2b.";
// Example check from Python: after a = numpy.zeros(4, numpy.float32) and enqueue_task('embedding',
// numeric_input=a), debug_last_numeric_input_ptr() should equal a.__array_interface__['data'][0].
constexpr const char* kDebugLastNumericInputPtrDoc =
    "Testing/verification only: the raw address enqueue_task() actually stored "
    "for the most recent numeric_input, as an int. Compare against a numpy "
    "array's own `arr.__array_interface__['data'][0]` to prove - not assume - "
    "that no copy happened on the way in.";
// The device name and the bool fail are both required arguments at the binding.
constexpr const char* kDebugForceBackendFailureDoc =
    "Testing/verification only (spec section 6.2): make every subsequent Submit()"
    " call on the named backend ('cpu', 'igpu', or 'dgpu') return "
    "TaskStatus::kFailed, so tests can observe the real scheduler mark that "
    "device degraded and reroute - not a simulation, the actual failure path.";
// Three required arguments, device, kind and supported: supported=False narrows routing for that
// kind and True restores it.
constexpr const char* kDebugSetBackendSupportsKindDoc =
    "Testing/verification only: restrict/restore whether the named backend "
    "('cpu', 'igpu', or 'dgpu') supports a task kind ('text_generation', "
    "'embedding', or 'image_generation'), to make routing deterministic in tests "
    "without depending on real hardware utilization readings.";
// select_device takes only a kind. It reads a live snapshot, so two calls in a row may name
// different devices.
constexpr const char* kSelectDeviceDoc =
    "Returns the device name ('cpu', 'igpu', or 'dgpu') the scheduler would "
    "currently pick for a new task of the given kind, given the live "
    "utilization/queue snapshot. No task is enqueued. Used by the Python session "
    "layer to record which device handles the first turn of a chat session.";
// Here device comes first and may be positional, unlike enqueue(), where device is keyword-only
// after the payload.
constexpr const char* kEnqueueTaskOnDeviceDoc =
    "Phase M2: enqueue a task directly to a named device ('cpu', 'igpu', or "
    "'dgpu'), bypassing the scoring function. Falls back to normal EnqueueTask "
    "routing if the pinned device is unregistered, degraded, or doesn't support "
    "the task kind \xe2\x80\x94"" session affinity is best-effort, not a hard "
    "guarantee.";
// Both arguments are required. Pair this with debug_force_backend_failure(dev, False) to return a
// failed slot to service, because each call clears only its own flag.
constexpr const char* kDebugMarkDegradedDoc =
    "Testing/verification only (Phase M3): directly set the degraded flag on the "
    "named device's MockBackend to `degraded`. Used by /admin/recover-device to "
    "un-degrade a slot after a forced failure \xe2\x80\x94"" "
    "debug_force_backend_failure only clears the force-fail flag, not the "
    "degraded flag that WorkerLoop set.";

// Takes no arguments. take_completed(), wait_until_stored() and the claim helpers below depend on
// it having been called.
constexpr const char* kEnableCompletionQueueDoc =
    "From now on, also record the id and device of every stored result, to be "
    "taken with take_completed(). Results are still claimed as before, once, with "
    "try_get_result() or wait_for_result().";
// The bound default timeout_ms is -1, so take_completed() with no argument waits with no limit.
constexpr const char* kTakeCompletedDoc =
    "Blocks (releasing the GIL) up to `timeout_ms` (negative: no limit) until "
    "results have been stored since the last call, then returns their (task_id, "
    "device) pairs in the order they were stored. Results that "
    "wait_until_stored(), claim_when_stored() or watch_until_stored() waited for or "
    "found stored are left out: their callers complete them. Returns an empty "
    "list on timeout, or at once after close_completion_queue() when nothing is "
    "left. Meant for one consumer that completes many pending tasks; each result "
    "is still claimed with try_get_result(). A streaming task (enqueue(stream=True)) "
    "also gets (task_id, None) entries, each saying that pieces of its text wait "
    "for take_pieces(), always before the entry of its result.";
// Shares the 5000 ms default of wait_for_result at its binding.
constexpr const char* kWaitUntilStoredDoc =
    "Blocks (releasing the GIL) up to `timeout_ms` until the result of `task_id` "
    "is stored, without claiming it; True once it is, False on timeout. Made for a "
    "caller that completes that task itself: once this waits for it or finds it "
    "stored, take_completed() does not return it (unless it had already). Returns "
    "False at once, or as soon as it happens, when the completion queue is not "
    "enabled or is closed.";
// result_type defaults to None at the binding, which selects the plain-dictionary return.
constexpr const char* kClaimWhenStoredDoc =
    "As wait_until_stored(), and then claims the result as wait_for_result() "
    "does: returns its dictionary, or None on timeout or when the completion "
    "queue is not enabled or is closed. With `result_type`, a class whose "
    "instances have a __dict__, returns a new instance of it instead, made "
    "without calling __init__, whose attributes are the dictionary's items "
    "and 'device' (the device that served the task, or None); a claimed "
    "result that cannot be converted is then returned as the exception "
    "raised, since the result is gone.";
// claim_result takes task_id and an optional result_type but no timeout, since it never waits.
constexpr const char* kClaimResultDoc =
    "Claims the stored result of `task_id` without waiting, as try_get_result() "
    "does, for the consumer of take_completed(): returns None when none is "
    "stored, and otherwise what claim_when_stored() returns for it.";
// Takes no timeout argument; the short watch described here is its only limit on waiting.
constexpr const char* kWatchUntilStoredDoc =
    "As wait_until_stored(), but never blocks for longer than a few tens of "
    "microseconds: watches for the result of `task_id` (releasing the GIL; not at "
    "all while other programs keep the processors busy) and returns whether it is "
    "stored. For a caller that must not block, such as an event loop awaiting a "
    "task that is likely to finish at once.";
// Takes no arguments; a later enable_completion_queue() turns recording back on.
constexpr const char* kCloseCompletionQueueDoc =
    "Stop recording completions and wake take_completed(), which hands out what is "
    "left and then returns empty lists until enable_completion_queue() is called "
    "again; wait_until_stored() returns False.";

// Only kind, text_input and numeric_input may be positional. The py::kw_only() marker at the
// binding makes device and every later setting keyword-only, so enqueue('embedding', 'hi', None,
// 'cpu') raises TypeError.
constexpr const char* kEnqueueDoc =
    "Enqueue a task ('text_generation', 'embedding', or 'image_generation') with a "
    "text and/or numeric (numpy float32 array) payload and return its id. With "
    "`device` ('cpu', 'igpu', or 'dgpu') the task is pinned there when that device "
    "can take it (best effort, as enqueue_task_on_device), and routed otherwise. "
    "`deadline_ms` (0: none) counts from now: a task still queued then fails "
    "without running, and a running one is stopped and fails with the text it "
    "produced so far; either way its status is 'failed', its error_message starts "
    "with 'deadline exceeded', and the device is not marked degraded. With "
    "`stream`, pieces of the task's text are kept as they are produced, announced "
    "by take_completed() as (task_id, None) before the result, and taken with "
    "take_pieces(). `session` and the generation settings apply to text "
    "generation with real backends (ValueError for an unusable value); echo "
    "backends ignore them. So do the image settings (`width`, `height`, `steps`, "
    "`cfg_scale`, `negative_prompt`, and `seed` as for text) for image_generation; "
    "whether the model can make the size asked for is checked when the task runs, "
    "failing that task alone, and a running image generation is never stopped: a "
    "cancel or a deadline acts on an image task only before it starts. Raises QueueFull, drawing no id and enqueueing nothing, "
    "when the device the task would go to already holds max_queued tasks. Like "
    "enqueue_task(), it updates the two zero-copy probes. With `interactive`, the task "
    "goes to the interactive lane whatever its kind, as text generation does: served "
    "before background work, routed and held as interactive work (a pause holds it "
    "only with the owner policy's hold_interactive), and never run at idle priority. "
    "`grammar`, GBNF text whose start rule is 'root' (json_grammar() and "
    "json_schema_to_grammar() make JSON ones), holds a text generation with real backends "
    "to that grammar: a grammar llama.cpp cannot parse fails the task with the error code "
    "'invalid_input' when it starts (ValueError at once for one holding a NUL); echo "
    "backends ignore it.";
// cancel_task binds task_id alone. Its False covers both a stored result and an unknown id, so the
// return value cannot tell those two apart.
constexpr const char* kCancelTaskDoc =
    "Cancels task `task_id`. True when its result was not stored: a queued task "
    "never runs and a running one is stopped at its next step; no result is ever "
    "stored or announced for it, and its device counts it in cancelled_count "
    "(neither completed nor failed). False when its result is already stored or "
    "being stored (claim it as usual), and for an id with no task: never issued, "
    "or already claimed while the scheduler holds no other task.";
constexpr const char* kIsTaskRunningDoc =
    "True while a worker holds task `task_id`: taken from its lane and not finished "
    "(running, or held between two steps by a pause). False while it is queued, "
    "once its result is stored, and for an id with no task. A snapshot: it may "
    "change as soon as it is read.";
// take_pieces takes only task_id; pieces gathered between two calls come back as one joined
// string.
constexpr const char* kTakePiecesDoc =
    "Returns the pieces of text that streaming task `task_id` has produced since "
    "the last call, joined (each piece is handed out once; '' when there are "
    "none). The pieces are freed with the task's result when it is claimed: take "
    "them before claiming it, as handling take_completed() entries in order does.";
// set_max_queued(0) removes the limit, and the max_queued property then reads 0.
constexpr const char* kSetMaxQueuedDoc =
    "Limits each device's queue to `limit` waiting tasks (0: no limit), for "
    "enqueue() from now on; tasks already queued stay. Tasks enqueued at once "
    "from several threads may overshoot the limit by one each.";
constexpr const char* kMaxQueuedDoc =
    "The queue limit per device that enqueue() enforces; 0 when there is none.";
// Example per this text: set_max_sequences(12) on a real device decodes at most 8 together, and
// set_max_sequences(1) serves one at a time.
constexpr const char* kSetMaxSequencesDoc =
    "Sets how many text generations each real llama.cpp device decodes together "
    "(at least 1; clamped to the sequences its context holds, 8); 1 serves one "
    "at a time. Running generations go on; the limit applies as new ones join. "
    "Echo backends serve one task at a time whatever it says.";
// A read-only property, changed only through set_max_sequences().
constexpr const char* kMaxSequencesDoc =
    "How many text generations each real llama.cpp device decodes together "
    "(default 4), as set_max_sequences() last applied it.";
// readmit takes the device name as its only argument and returns the bool described.
constexpr const char* kReadmitDoc =
    "Clears the degraded flag of `device` ('cpu', 'igpu', or 'dgpu'), so that "
    "routing offers it work again after a backend failure. Returns False, "
    "changing nothing, when no backend serves that device.";
constexpr const char* kGetDeviceCountsDoc =
    "Returns {'cpu': {...}, 'igpu': {...}, 'dgpu': {...}} with each device's "
    "'cancelled_count' (tasks cancelled before their result was stored) and "
    "'rejected_count' (tasks failed for their input or deadline, also counted in "
    "get_telemetry()'s failed_count, never degrading the device).";
// add_assistant defaults to True, and messages are converted from a list of pairs through
// pybind11/stl.h. With echo backends, [('user', 'hi')] yields a 'user: hi' line followed by
// 'assistant: '.
constexpr const char* kFormatChatDoc =
    "Formats a conversation, a list of (role, content) pairs, as one prompt: with "
    "real backends by the model's own chat template, ending with the opening of "
    "the assistant's turn when `add_assistant`; with echo backends as one "
    "'role: content' line per message, then 'assistant: ' when `add_assistant`.";
constexpr const char* kDropSessionDoc =
    "Frees what the real backends keep for conversation `session` (its decoded "
    "state); does nothing with echo backends or for an unknown session.";
// The defaults set where set_owner_policy is bound (25, 10 and 3 s) satisfy the stated order 0 <=
// 10 <= 25 <= 100. Passing resume_below_pct=30 with the default suspend_above_pct of 25 breaks it.
constexpr const char* kSetOwnerPolicyDoc =
    "Turns the owner-first policy on (replacing any): while other programs use more "
    "than `suspend_above_pct` % of the processors, the cpu device takes no "
    "background task (embedding, image generation) and holds running ones between "
    "two steps, until that share has stayed below `resume_below_pct` % for "
    "`resume_after_s` seconds; `hold_interactive` holds text generation too. "
    "`pause_gpu_while_user_active` keeps background work off the GPU devices while "
    "a person used the machine in the last `user_idle_after_s` seconds, where the "
    "platform tells it (Windows). `idle_priority` runs background compute at the "
    "system's idle priority. Raises ValueError for thresholds outside "
    "0 <= resume_below_pct <= suspend_above_pct <= 100 or negative times.";
constexpr const char* kClearOwnerPolicyDoc =
    "Turns the owner-first policy off: pauses for the owner and the user end at "
    "once; pauses by hand stay.";
// pause and resume are lambdas around one PauseByHand call and differ only in its bool.
constexpr const char* kPauseDoc =
    "Pauses background work by hand on `device` ('cpu', 'igpu', 'dgpu'; None: all) "
    "until resume(): background tasks stay queued and running ones are held between "
    "two steps (text generation too with the policy's hold_interactive).";
constexpr const char* kResumeDoc =
    "Ends a pause by hand on `device` ('cpu', 'igpu', 'dgpu'; None: all), and lifts "
    "the policy's pause there too: for the owner until the owner's load next crosses "
    "the policy's threshold, for the user until the user has been away and comes back.";
// The Python name owner_state is bound to PyScheduler::OwnerStates and takes no arguments.
constexpr const char* kOwnerStateDoc =
    "Returns {'cpu': {...}, 'igpu': {...}, 'dgpu': {...}} with each device's "
    "'paused' (bool), 'pause_reason' ('' while running) and 'pauses' (times it went "
    "from running to paused).";
constexpr const char* kBackendStatsDoc =
    "Returns {'cpu': {...}, 'igpu': {...}, 'dgpu': {...}} with each real "
    "llama.cpp backend's 'prompt_tokens_decoded', 'prompt_tokens_reused', "
    "'sessions' (conversations whose state it holds), 'evictions' and "
    "'peak_together' (the most generations it has decoded in one step); zeros for "
    "other devices and for echo backends.";
// A static method whose image_model is either a str or a dict; NewWithImageModel below resolves
// the two forms.
constexpr const char* kWithImageModelDoc =
    "Builds a scheduler that generates images with `image_model`: the path of a "
    "whole checkpoint file, or a dict of files by part as stable-diffusion.cpp names "
    "them ('diffusion_model', 'llm', 'clip_l', 'clip_g', 't5xxl', 'vae', 'taesd'; "
    "'model' for a whole checkpoint). With `llama_model_path` it also serves text "
    "generation and embeddings with that GGUF model, as Scheduler(llama_model_path) "
    "does. The models are loaded here, with the GIL released. Raises RuntimeError "
    "naming the file when a part is missing, unreadable or not a model the library "
    "can load, and in a build without real backends (has_real_backends() False); "
    "ValueError for an unknown part or no file at all.";
// error_codes() returns the list built by ErrorCodes() below, in the enumeration's order.
constexpr const char* kErrorCodesDoc =
    "Returns the stable names of the codes that say why a task failed, such as "
    "'deadline_exceeded' or 'device_failed'. A result claimed with `result_type` "
    "(claim_when_stored(), claim_result()) carries its code as the instance's "
    "'error_code' attribute, set beside 'device': one of these names for a failed "
    "task, None for one that succeeded. Result dictionaries do not carry it.";
// In the echo-only build, json_schema_to_grammar still exists and raises RuntimeError on every
// call. The methods bound only under IDLEWICK_PYTHON_REAL are instead absent there.
constexpr const char* kJsonSchemaToGrammarDoc =
    "Converts `schema`, a JSON schema as JSON text, into the GBNF grammar (start rule "
    "'root') of the JSON values it describes, with llama.cpp's own conversion, for "
    "Scheduler.enqueue(grammar=...). A 'pattern' the conversion cannot follow admits any "
    "string there. Raises ValueError for text that is not JSON or a schema the conversion "
    "refuses (the message says why), and RuntimeError in a build without real backends "
    "(has_real_backends() False): structured output needs the real build.";
constexpr const char* kJsonGrammarDoc =
    "Returns llama.cpp's GBNF grammar of one JSON object (its grammars/json.gbnf; start "
    "rule 'root'), for Scheduler.enqueue(grammar=...). Raises RuntimeError in a build "
    "without real backends (has_real_backends() False): structured output needs the real "
    "build.";
// QueueFull is registered with RuntimeError as its base, so except RuntimeError also catches it.
constexpr const char* kQueueFullDoc =
    "Raised by Scheduler.enqueue() when the device the task would go to already "
    "holds max_queued tasks; no id was drawn and nothing was enqueued.";

// Every error code's name, in the enumeration's order.
std::vector<std::string> ErrorCodes() {
  // Filled in the order kErrorCodes holds; pybind11/stl.h returns it to Python as a list of str.
  std::vector<std::string> names;
  // Each name is constructed into a std::string, so the list owns its own text.
  for (const ErrorCode code : kErrorCodes) names.emplace_back(ErrorCodeName(code));
  return names;
}

// Rebuilt on each call: with the macros set to 0, 2 and 0 the result is '0.2.0', with no prefix or
// suffix.
std::string Version() {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionPatch);
}

// Scheduler.with_image_model: a path is a whole checkpoint.
PySchedulerHolder NewWithImageModel(
    const std::variant<std::string, ImageModelParts>& image_model,
    const std::string& llama_model_path) {
  // Starts empty, and each branch below fills it. An empty result is rejected before
  // NewPyScheduler is reached.
  ImageModelParts parts;
  // A Python str holds the std::string alternative and lands here; a dict lands in the else
  // branch.
  if (const auto* path = std::get_if<std::string>(&image_model)) {
    // An empty str adds nothing, so with_image_model('') reaches the ValueError below. A str such
    // as 'sd.safetensors' becomes the single part {'model': 'sd.safetensors'}.
    if (!path->empty()) parts["model"] = *path;
  } else {
    // A dict is taken whole, and its part names are passed on without a check here.
    parts = std::get<ImageModelParts>(image_model);
  }
  // Catches both the empty str and an empty dict; py::value_error surfaces in Python as
  // ValueError.
  if (parts.empty()) throw py::value_error("image_model must name at least one file");
  // llama_model_path is forwarded unchanged, whether empty or not.
  return NewPyScheduler(llama_model_path, parts);
}

#ifdef IDLEWICK_PYTHON_REAL
// llama.cpp's conversion; a backends library built without it says so.
std::string JsonSchemaToGrammar(const std::string& schema) {
  // Only NoJsonGrammarError is converted, so Python sees RuntimeError when the library lacks the
  // conversion. Other exceptions from the conversion pass through and are translated as usual.
  try {
    return backends::JsonSchemaToGrammar(schema);
  } catch (const backends::NoJsonGrammarError& error) {
    // std::runtime_error copies the text of what(), so the message outlives the caught error.
    throw std::runtime_error(error.what());
  }
}

std::string JsonGrammar() {
  // Same treatment as JsonSchemaToGrammar above, for the fixed JSON-object grammar.
  try {
    return backends::JsonObjectGrammar();
  } catch (const backends::NoJsonGrammarError& error) {
    throw std::runtime_error(error.what());
  }
}
#else
// Shared by both stubs below, so the two raise the same message.
constexpr const char* kStructuredOutputNeedsRealBuild =
    "structured output needs the real build: llama.cpp's grammars and its JSON-schema "
    "conversion are not in this build of the module, which carries the echo backends only; "
    "build it with -DIDLEWICK_BUILD_PYTHON_REAL=ON and -DIDLEWICK_BUILD_BACKENDS=ON (see "
    "docs/DEVELOPMENT.md)";

// The parameter is unnamed because it is never read. The signature still matches the real build,
// so py::arg("schema") at the binding holds in both builds.
std::string JsonSchemaToGrammar(const std::string&) {
  throw std::runtime_error(kStructuredOutputNeedsRealBuild);
}

// Always throws; pybind11 turns std::runtime_error into a Python RuntimeError.
std::string JsonGrammar() { throw std::runtime_error(kStructuredOutputNeedsRealBuild); }
#endif

#ifdef IDLEWICK_PYTHON_REAL
// These four strings exist only in the real build, beside the methods added in the second
// scheduler_class chain. An echo build that referred to them would not compile.
constexpr const char* kGenerationDefaultsDoc =
    "Returns the generation settings every text_generation task uses unless it "
    "brings its own: {'max_new_tokens', 'temperature' (0.0 = greedy), 'top_k', "
    "'top_p', 'seed'}.";
// None for a setting is the default at its binding, and every argument is keyword-only there.
constexpr const char* kSetGenerationDefaultsDoc =
    "Changes the default generation settings for tasks served from now on; a "
    "None argument keeps that setting. Raises ValueError for an unusable value "
    "(max_new_tokens < 1, temperature < 0, top_k < 0, top_p outside (0, 1]).";
// text_input and device may be positional here, but the generation settings after py::kw_only()
// may not.
constexpr const char* kEnqueueGenerationDoc =
    "Enqueue a 'text_generation' task with its own generation settings (the "
    "defaults where None), pinned to `device` when one is given (best effort, "
    "as enqueue_task_on_device) and routed otherwise. Returns the task id.";
// backend_names exists only in the real build, so code running on the echo build must not expect
// it.
constexpr const char* kBackendNamesDoc =
    "Returns {'cpu': name, 'igpu': name, 'dgpu': name}: the engine serving each "
    "device, or None for a device with no backend on this machine.";

// This build carries the real backends.
bool HasRealBackends() { return true; }
#else
// This build carries the echo backends only.
bool HasRealBackends() { return false; }
#endif

}  // namespace
}  // namespace idlewick::python

// Multi-phase initialisation; refusing other interpreters keeps the module's
// process-wide state (the instances stopped at exit) to one interpreter.
PYBIND11_MODULE(_idlewick_core, m, py::multiple_interpreters::not_supported()) {
  using idlewick::python::PyScheduler;
  using idlewick::python::PySchedulerHolder;
  namespace ip = idlewick::python;

  // A plain assignment of the docstring, made before any name is defined on m.
  m.doc() = ip::kModuleDoc;
  m.def("version", &ip::Version, ip::kVersionDoc);
  // Bound in both builds, so Python code can test it before calling methods that exist only in the
  // real build.
  m.def("has_real_backends", &ip::HasRealBackends, ip::kHasRealBackendsDoc);

  // PySchedulerHolder is the holder type. The factory lambda and with_image_model both return it,
  // and the Python object takes ownership of the scheduler.
  py::class_<PyScheduler, PySchedulerHolder> scheduler_class(m, "Scheduler",
                                                              ip::kSchedulerDoc);
  // Chained defs return the same class_ object. scheduler_class keeps its name so that the
  // real-only methods can be added after this chain.
  scheduler_class
      .def(py::init([](const std::string& llama_model_path) {
             // The path is forwarded as given, with an empty string as its default.
             return ip::NewPyScheduler(llama_model_path);
           }),
           py::arg("llama_model_path") = std::string(),
           ip::kInitDoc)
      .def("start", &PyScheduler::Start, ip::kStartDoc)
      .def("stop", &PyScheduler::Stop, ip::kStopDoc)
      .def_property_readonly("is_running", &PyScheduler::IsRunning)
      .def_property_readonly("is_using_real_backends", &PyScheduler::IsUsingRealBackends,
                             ip::kIsUsingRealBackendsDoc)
      .def("enqueue_task", &PyScheduler::EnqueueTask, py::arg("kind"),
           py::arg("text_input") = std::string(), py::arg("numeric_input") = py::none(),
           ip::kEnqueueTaskDoc)
      .def("try_get_result", &PyScheduler::TryGetResult, py::arg("task_id"),
           ip::kTryGetResultDoc)
      .def("wait_for_result", &PyScheduler::WaitForResult, py::arg("task_id"),
           py::arg("timeout_ms") = std::int32_t{5000}, ip::kWaitForResultDoc)
      .def("get_telemetry", &PyScheduler::GetTelemetry, ip::kGetTelemetryDoc)
      .def("debug_zero_copy_enqueue_count", &PyScheduler::DebugZeroCopyEnqueueCount,
           ip::kDebugZeroCopyEnqueueCountDoc)
      .def("debug_last_numeric_input_ptr", &PyScheduler::DebugLastNumericInputPtr,
           ip::kDebugLastNumericInputPtrDoc)
      .def("debug_force_backend_failure", &PyScheduler::DebugForceBackendFailure,
           py::arg("device"), py::arg("fail"), ip::kDebugForceBackendFailureDoc)
      .def("debug_set_backend_supports_kind", &PyScheduler::DebugSetBackendSupportsKind,
           py::arg("device"), py::arg("kind"), py::arg("supported"),
           ip::kDebugSetBackendSupportsKindDoc)
      .def("select_device", &PyScheduler::SelectDevice, py::arg("kind"),
           ip::kSelectDeviceDoc)
      .def("enqueue_task_on_device", &PyScheduler::EnqueueTaskOnDevice, py::arg("device"),
           py::arg("kind"), py::arg("text_input") = std::string(),
           py::arg("numeric_input") = py::none(), ip::kEnqueueTaskOnDeviceDoc)
      .def("debug_mark_degraded", &PyScheduler::DebugMarkDegraded, py::arg("device"),
           py::arg("degraded"), ip::kDebugMarkDegradedDoc)
      .def("enable_completion_queue", &PyScheduler::EnableCompletionQueue,
           ip::kEnableCompletionQueueDoc)
      .def("take_completed", &PyScheduler::TakeCompleted,
           py::arg("timeout_ms") = std::int32_t{-1}, ip::kTakeCompletedDoc)
      .def("wait_until_stored", &PyScheduler::WaitUntilStored, py::arg("task_id"),
           py::arg("timeout_ms") = std::int32_t{5000}, ip::kWaitUntilStoredDoc)
      .def("claim_when_stored", &PyScheduler::ClaimWhenStored, py::arg("task_id"),
           py::arg("timeout_ms") = std::int32_t{5000}, py::arg("result_type") = py::none(),
           ip::kClaimWhenStoredDoc)
      .def("claim_result", &PyScheduler::ClaimResult, py::arg("task_id"),
           py::arg("result_type") = py::none(), ip::kClaimResultDoc)
      .def("watch_until_stored", &PyScheduler::WatchUntilStored, py::arg("task_id"),
           ip::kWatchUntilStoredDoc)
      .def("close_completion_queue", &PyScheduler::CloseCompletionQueue,
           ip::kCloseCompletionQueueDoc)
      .def("enqueue", &PyScheduler::Enqueue, py::arg("kind"),
           py::arg("text_input") = std::string(), py::arg("numeric_input") = py::none(),
           py::kw_only(), py::arg("device") = py::none(), py::arg("deadline_ms") = std::int64_t{0},
           py::arg("stream") = false, py::arg("session") = std::string(),
           py::arg("max_new_tokens") = py::none(), py::arg("temperature") = py::none(),
           py::arg("top_k") = py::none(), py::arg("top_p") = py::none(),
           py::arg("seed") = py::none(), py::arg("width") = py::none(),
           py::arg("height") = py::none(), py::arg("steps") = py::none(),
           py::arg("cfg_scale") = py::none(), py::arg("negative_prompt") = py::none(),
           py::arg("interactive") = false, py::arg("grammar") = py::none(), ip::kEnqueueDoc)
      .def("cancel_task", &PyScheduler::CancelTask, py::arg("task_id"), ip::kCancelTaskDoc)
      .def("is_task_running", &PyScheduler::IsTaskRunning, py::arg("task_id"),
           ip::kIsTaskRunningDoc)
      .def("take_pieces", &PyScheduler::TakePieces, py::arg("task_id"), ip::kTakePiecesDoc)
      .def("set_max_queued", &PyScheduler::SetMaxQueued, py::arg("limit"), ip::kSetMaxQueuedDoc)
      .def_property_readonly("max_queued", &PyScheduler::MaxQueued, ip::kMaxQueuedDoc)
      .def("set_max_sequences", &PyScheduler::SetMaxSequences, py::arg("count"),
           ip::kSetMaxSequencesDoc)
      .def_property_readonly("max_sequences", &PyScheduler::MaxSequences, ip::kMaxSequencesDoc)
      .def("readmit", &PyScheduler::Readmit, py::arg("device"), ip::kReadmitDoc)
      .def("get_device_counts", &PyScheduler::GetDeviceCounts, ip::kGetDeviceCountsDoc)
      .def("format_chat", &PyScheduler::FormatChat, py::arg("messages"),
           py::arg("add_assistant") = true, ip::kFormatChatDoc)
      .def("drop_session", &PyScheduler::DropSession, py::arg("session"), ip::kDropSessionDoc)
      .def("backend_stats", &PyScheduler::BackendStats, ip::kBackendStatsDoc)
      .def(
          "set_owner_policy",
          [](PyScheduler& self, double suspend_above_pct, double resume_below_pct,
             double resume_after_s, bool hold_interactive, bool pause_gpu_while_user_active,
             double user_idle_after_s, bool idle_priority) {
            // Brace initialisation fills OwnerPolicy's fields in declaration order, so this
            // argument order must match the struct. Swapping two fields of the same type, two
            // doubles or two bools, would still compile but silently exchange the settings. The
            // lambda itself checks no range.
            self.SetOwnerPolicy(idlewick::OwnerPolicy{suspend_above_pct, resume_below_pct, resume_after_s,
                                            hold_interactive, pause_gpu_while_user_active,
                                            user_idle_after_s, idle_priority});
          },
          py::kw_only(), py::arg("suspend_above_pct") = 25.0, py::arg("resume_below_pct") = 10.0,
          py::arg("resume_after_s") = 3.0, py::arg("hold_interactive") = false,
          py::arg("pause_gpu_while_user_active") = true, py::arg("user_idle_after_s") = 60.0,
          py::arg("idle_priority") = true, ip::kSetOwnerPolicyDoc)
      .def("clear_owner_policy", &PyScheduler::ClearOwnerPolicy, ip::kClearOwnerPolicyDoc)
      .def(
          "pause",
          [](PyScheduler& self, const std::optional<std::string>& device) {
            // A device of None arrives as an empty optional and is passed on as such; true asks
            // for the pause.
            self.PauseByHand(device, true);
          },
          py::arg("device") = py::none(), ip::kPauseDoc)
      .def(
          "resume",
          [](PyScheduler& self, const std::optional<std::string>& device) {
            // The same call with false; resume and pause differ only in that flag.
            self.PauseByHand(device, false);
          },
          py::arg("device") = py::none(), ip::kResumeDoc)
      .def("owner_state", &PyScheduler::OwnerStates, ip::kOwnerStateDoc)
      .def_static("with_image_model", &ip::NewWithImageModel, py::arg("image_model"),
                  py::arg("llama_model_path") = std::string(), ip::kWithImageModelDoc);
#ifdef IDLEWICK_PYTHON_REAL
  // These are added to the same class object, but only in the real build. In the echo build
  // hasattr(Scheduler, 'generation_defaults') is False; there is no stub that raises.
  scheduler_class
      .def("generation_defaults", &PyScheduler::GenerationDefaults,
           ip::kGenerationDefaultsDoc)
      .def("set_generation_defaults", &PyScheduler::SetGenerationDefaults, py::kw_only(),
           py::arg("max_new_tokens") = py::none(), py::arg("temperature") = py::none(),
           py::arg("top_k") = py::none(), py::arg("top_p") = py::none(),
           py::arg("seed") = py::none(), ip::kSetGenerationDefaultsDoc)
      .def("enqueue_generation", &PyScheduler::EnqueueGeneration, py::arg("text_input"),
           py::arg("device") = py::none(), py::kw_only(),
           py::arg("max_new_tokens") = py::none(), py::arg("temperature") = py::none(),
           py::arg("top_k") = py::none(), py::arg("top_p") = py::none(),
           py::arg("seed") = py::none(), ip::kEnqueueGenerationDoc)
      .def("backend_names", &PyScheduler::BackendNames, ip::kBackendNamesDoc);
#endif

  // After Scheduler: the module's first three names keep their order.
  py::register_exception<ip::QueueFullError>(m, "QueueFull", PyExc_RuntimeError)
      .attr("__doc__") = ip::kQueueFullDoc;
  // Needs no scheduler, so error_codes() works before any Scheduler exists.
  m.def("error_codes", &ip::ErrorCodes, ip::kErrorCodesDoc);
  // Converted with the GIL released: a large schema may take a while.
  m.def("json_schema_to_grammar", &ip::JsonSchemaToGrammar, py::arg("schema"),
        py::call_guard<py::gil_scoped_release>(), ip::kJsonSchemaToGrammarDoc);
  // Bound without releasing the GIL, unlike json_schema_to_grammar just above.
  m.def("json_grammar", &ip::JsonGrammar, ip::kJsonGrammarDoc);

  // Runs last, after every name is defined. If any definition above throws, the import fails
  // before the hook is installed.
  ip::InstallExitHook();
}
