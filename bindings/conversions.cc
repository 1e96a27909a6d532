#include "bindings/conversions.h"

#include <cstddef>
#include <string>

#include "bindings/numpy_payload.h"

namespace py = pybind11;

namespace idlewick::python {
namespace {

// Raises ValueError with `prefix`, the text as given, and a closing quote.
[[noreturn]] void RaiseUnknownName(std::string_view prefix, std::string_view text) {
  std::string message;
  message.reserve(prefix.size() + text.size() + 1);
  message.append(prefix).append(text).push_back('\'');
  RaiseWithText(PyExc_ValueError, message);
}

// Strict UTF-8 decoding; the interpreter's UnicodeDecodeError on failure.
py::str DecodeUtf8(std::string_view bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(),
                                        static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace

py::str Utf8ToStr(std::string_view bytes) { return DecodeUtf8(bytes); }

py::dict DeviceCountsToDict(const DeviceCounts& counts) {
  py::dict out;
  out["cancelled_count"] = counts.cancelled_count;
  out["rejected_count"] = counts.rejected_count;
  return out;
}

void RaiseWithText(PyObject* type, std::string_view message) {
  py::str value = py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
      message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
  if (!value) throw py::error_already_set();
  py::set_error(type, value);
  throw py::error_already_set();
}

DeviceId ParseDevice(std::string_view text) {
  if (text == "cpu") return DeviceId::kCpu;
  if (text == "igpu") return DeviceId::kIgpu;
  if (text == "dgpu") return DeviceId::kDgpu;
  RaiseUnknownName("device must be 'cpu', 'igpu', or 'dgpu', got: '", text);
}

TaskKind ParseTaskKind(std::string_view text) {
  if (text == "text_generation") return TaskKind::kTextGeneration;
  if (text == "embedding") return TaskKind::kEmbedding;
  if (text == "image_generation") return TaskKind::kImageGeneration;
  RaiseUnknownName(
      "kind must be 'text_generation', 'embedding', or 'image_generation', got: '",
      text);
}

// Keys and status texts made once and interned, so that building a result,
// which every claim does, allocates only its values. Never freed: they must
// stay valid for as long as the module can run, finalization included.
namespace {

PyObject* Interned(const char* text) {
  PyObject* object = PyUnicode_InternFromString(text);
  if (object == nullptr) throw py::error_already_set();
  return object;
}

struct ResultNames {
  PyObject* id = Interned("id");
  PyObject* status = Interned("status");
  PyObject* text_output = Interned("text_output");
  PyObject* numeric_output = Interned("numeric_output");
  PyObject* error_message = Interned("error_message");
  PyObject* latency_ms = Interned("latency_ms");
  PyObject* first_token_latency_ms = Interned("first_token_latency_ms");
  PyObject* tokens_generated = Interned("tokens_generated");
  PyObject* image_width = Interned("image_width");
  PyObject* image_height = Interned("image_height");
  PyObject* ok = Interned("ok");
  PyObject* failed = Interned("failed");
};

}  // namespace

py::dict ResultToDict(const TaskResult& result) {
  // Made on first use under the interpreter lock, which every caller holds.
  static const ResultNames* const names = new ResultNames();
  py::dict out;
  const auto set = [&out](PyObject* key, py::object value) {
    if (PyDict_SetItem(out.ptr(), key, value.ptr()) != 0) throw py::error_already_set();
  };
  set(names->id, py::int_(result.id));
  set(names->status, py::reinterpret_borrow<py::object>(
                         result.status == TaskStatus::kOk ? names->ok : names->failed));
  set(names->text_output, DecodeUtf8(result.text_output));
  set(names->numeric_output, CopyToNumpy(result.numeric_output));
  set(names->error_message, DecodeUtf8(result.error_message));
  set(names->latency_ms, py::float_(result.latency_ms));
  set(names->first_token_latency_ms, py::float_(result.first_token_latency_ms));
  set(names->tokens_generated, py::int_(result.tokens_generated));
  set(names->image_width, py::int_(result.image_width));
  set(names->image_height, py::int_(result.image_height));
  return out;
}

// The codes are 1, 2, ... in kErrorCodes' order, so a code indexes its name.
constexpr bool CodesNumberedInOrder() {
  for (std::size_t i = 0; i < kErrorCodes.size(); ++i) {
    if (static_cast<std::size_t>(kErrorCodes[i]) != i + 1) return false;
  }
  return true;
}
static_assert(CodesNumberedInOrder());

py::object ErrorCodeToStr(ErrorCode code) {
  // Made once, under the interpreter lock, which every caller holds; never
  // freed, as the result names above.
  static PyObject* const* const names = [] {
    auto* made = new PyObject*[kErrorCodes.size() + 1]();
    for (const ErrorCode each : kErrorCodes) {
      made[static_cast<std::size_t>(each)] = Interned(std::string(ErrorCodeName(each)).c_str());
    }
    return made;
  }();
  const auto index = static_cast<std::size_t>(code);
  if (code == ErrorCode::kNone || index > kErrorCodes.size()) return py::none();
  return py::reinterpret_borrow<py::object>(names[index]);
}

py::dict TelemetryToDict(const DeviceTelemetry& record) {
  py::dict out;
  out["device"] = py::str(std::string(DeviceName(record.device)));
  out["registered"] = py::bool_(record.registered);
  out["degraded"] = py::bool_(record.degraded);
  out["utilization_pct"] = py::float_(record.utilization_pct);
  out["queue_depth"] = py::int_(record.queue_depth);
  out["historical_latency_ms"] = py::float_(record.historical_latency_ms);
  out["completed_count"] = py::int_(record.completed_count);
  out["failed_count"] = py::int_(record.failed_count);
  return out;
}

}  // namespace idlewick::python
