// Checks a GGUF model file before llama.cpp opens it. llama.cpp reports most
// damage as a failed load, but a few defects make its loader abort the whole
// process (a vocabulary that lists one token string twice is the known one),
// and its messages go to a log rather than to the caller. This check turns
// every defect it knows into one clear message instead.
//
// Stateless; safe on any thread.
#ifndef IDLEWICK_BACKENDS_MODEL_FILE_H_
#define IDLEWICK_BACKENDS_MODEL_FILE_H_

#include <cstdint>
#include <stdexcept>
#include <string>

namespace idlewick::backends {

// A model that cannot be used; what() names the path and the defect.
class ModelLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GgufSummary {
  std::uint32_t version = 0;
  std::uint64_t tensor_count = 0;
  std::uint64_t metadata_count = 0;
  std::string architecture;            // general.architecture
  std::uint64_t vocabulary_size = 0;   // entries of tokenizer.ggml.tokens; 0 if absent
};

// Throws ModelLoadError naming `path` when it is empty, missing, a directory
// or another non-regular file, or unreadable; `expected` says what it should
// be ("a GGUF file") in the message for a directory. Returns its size in
// bytes.
std::uint64_t CheckReadableFile(const std::string& path, const char* expected);

// Reads the header and the whole metadata section of `path`. Throws
// ModelLoadError when the path is empty, missing, a directory or another
// non-regular file, unreadable, not GGUF, of an unsupported GGUF version,
// cut short inside its header or metadata, malformed there, without a
// textual general.architecture, when its vocabulary holds a token string
// twice (empty strings count as llama.cpp names them, "[EMPTY_<index>]"), or
// when its layer or expert counts break the limits llama.cpp asserts.
// Tensor data is not read; llama.cpp checks its bounds itself.
GgufSummary CheckGgufFile(const std::string& path);

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_MODEL_FILE_H_
