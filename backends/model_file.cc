/*
 * Checks a GGUF model file's header and metadata before llama.cpp opens it, and turns each defect
 * it detects into a ModelLoadError. CheckReadableFile first proves that the path names an openable
 * regular file and returns its size from stat. CheckGgufFile then walks the file from the start
 * with a Reader that tracks its position against that size, so every length or count taken from
 * the file is compared with the bytes left before it is used. Metadata entries are read in order:
 * the architecture string is kept, integer scalars are collected by key, the token array is
 * checked for repeats, and everything else is skipped. Once the loop ends, the collected integers
 * are checked against llama.cpp's layer and expert limits under the file's architecture.
 */
#include "backends/model_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

namespace idlewick::backends {
namespace {

// GGUF value types, as numbered by the format.
enum GgufType : std::uint32_t {
  // IsInteger depends on kUint8 through kInt32 being the contiguous numbers 0 to 5.
  kUint8 = 0, kInt8 = 1, kUint16 = 2, kInt16 = 3, kUint32 = 4, kInt32 = 5,
  kFloat32 = 6, kBool = 7, kString = 8, kArray = 9, kUint64 = 10, kInt64 = 11,
  kFloat64 = 12,
};

// llama.cpp's limits (LLAMA_MAX_LAYERS, LLAMA_MAX_EXPERTS in its sources).
constexpr std::int64_t kMaxLayers = 512;
constexpr std::int64_t kMaxExperts = 1024;

// Gives the byte width of a fixed-size type. A result of 0 means kString, kArray or an unknown
// number; callers either handle that type separately or refuse the entry, because its extent
// cannot be known.
std::uint64_t ScalarSize(std::uint32_t type) {
  switch (type) {
    case kUint8: case kInt8: case kBool: return 1;
    case kUint16: case kInt16: return 2;
    case kUint32: case kInt32: case kFloat32: return 4;
    case kUint64: case kInt64: case kFloat64: return 8;
    default: return 0;
  }
}

// Lets unique_ptr close the FILE on every exit, including when a ModelLoadError is thrown partway
// through.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Sequential reader that never reads or skips past the file's end: every
// length in the file is checked against the bytes left before it is used.
class Reader {
 public:
  // path_ is held by reference, so the path string must outlive the Reader; in CheckGgufFile it is
  // the caller's argument. The file must be positioned at its start, because position_ begins at
  // 0.
  Reader(std::FILE* file, std::uint64_t size, const std::string& path)
      : file_(file), size_(size), path_(path) {}

  // Always throws. Callers write "if (bad) Fail(...)" and carry on, relying on the throw to stop
  // execution.
  void Fail(const std::string& what) const {
    throw ModelLoadError("model file '" + path_ + "': " + what);
  }
  void Truncated(const std::string& where) const {
    Fail("truncated: the file (" + std::to_string(size_) + " bytes) ends inside " + where);
  }

  // position_ only advances after a bounds check and a successful read or seek, so it never passes
  // size_ and this subtraction never wraps.
  std::uint64_t left() const { return size_ - position_; }

  // The check comes before fread so that a length taken from the file can never read past the stat
  // size. A short fread inside that bound is reported as a read error.
  void Read(void* out, std::uint64_t count, const std::string& where) {
    if (count > left()) Truncated(where);
    if (std::fread(out, 1, count, file_) != count) Fail("read error inside " + where);
    position_ += count;
  }
  // Fills sizeof(T) raw bytes in host byte order. The value is zero-initialised first, but a
  // failed read throws before it is returned.
  template <typename T>
  T Value(const std::string& where) {
    T value{};
    Read(&value, sizeof value, where);
    return value;
  }
  // The length prefix is checked against the bytes left before the string is allocated. A damaged
  // length of 2^40 in a 1 MB file therefore fails as truncated instead of allocating a terabyte.
  std::string String(const std::string& where) {
    const auto length = Value<std::uint64_t>(where);
    if (length > left()) Truncated(where);
    std::string text(length, '\0');
    Read(text.data(), length, where);
    return text;
  }
  // An fseek past the end would not report an error, so this bound is what detects truncation
  // here.
  void Skip(std::uint64_t count, const std::string& where) {
    if (count > left()) Truncated(where);
    // Seek in bounded steps: a long offset may not hold the whole count.
    std::uint64_t remaining = count;
    while (remaining > 0) {
      // Each step is at most 2^30 bytes, which fits even a 32-bit long; skipping 3 GiB takes three
      // steps.
      const long step = static_cast<long>(std::min<std::uint64_t>(remaining, 1u << 30));
      if (std::fseek(file_, step, SEEK_CUR) != 0) Fail("seek error inside " + where);
      remaining -= static_cast<std::uint64_t>(step);
    }
    position_ += count;
  }

 private:
  std::FILE* file_;
  const std::uint64_t size_;
  const std::string& path_;
  std::uint64_t position_ = 0;
};

// A string is skipped by reading its 64-bit length and seeking past that many bytes. Any other
// type must have a known scalar width, otherwise the entry is refused, because its end cannot be
// found.
void SkipValue(Reader& reader, std::uint32_t type, const std::string& where) {
  if (type == kString) {
    reader.Skip(reader.Value<std::uint64_t>(where), where);
    return;
  }
  const std::uint64_t size = ScalarSize(type);
  if (size == 0) reader.Fail(where + " has unknown value type " + std::to_string(type));
  reader.Skip(size, where);
}

// Reads tokenizer.ggml.tokens and fails on the first token string that is
// already present, as llama.cpp's loader would assert.
std::uint64_t CheckVocabulary(Reader& reader, std::uint64_t count, const std::string& where) {
  // Maps each token string to the index where it first appeared, so the error message can name
  // both positions.
  std::unordered_map<std::string, std::uint64_t> seen;
  // The reservation is capped at 2^20 entries so a damaged count cannot reserve unbounded memory
  // up front; a larger vocabulary grows the map as it is read.
  seen.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 20)));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string token = reader.String(where);
    // Empty tokens get a name that includes their index, so two empty tokens never clash with each
    // other. A real token spelled "[EMPTY_5]" at index 2 does clash with an empty token at index
    // 5, which is reported as a repeat first seen at index 2.
    if (token.empty()) token = "[EMPTY_" + std::to_string(i) + "]";
    const auto [found, inserted] = seen.emplace(std::move(token), i);
    if (!inserted) {
      reader.Fail("the vocabulary (tokenizer.ggml.tokens) lists the token string at index " +
                  std::to_string(i) + " twice (first at index " +
                  std::to_string(found->second) + "); llama.cpp cannot load such a vocabulary");
    }
  }
  // This point is reached only when all count strings were read with no repeat.
  return count;
}

// Reads an integer scalar of any GGUF integer type.
std::int64_t IntegerValue(Reader& reader, std::uint32_t type, const std::string& where) {
  switch (type) {
    case kUint8: return reader.Value<std::uint8_t>(where);
    case kInt8: return reader.Value<std::int8_t>(where);
    case kUint16: return reader.Value<std::uint16_t>(where);
    case kInt16: return reader.Value<std::int16_t>(where);
    case kUint32: return reader.Value<std::uint32_t>(where);
    case kInt32: return reader.Value<std::int32_t>(where);
    case kInt64: return reader.Value<std::int64_t>(where);
    // Only kUint64 reaches this branch, because IsInteger screens the types. Values above
    // INT64_MAX are clamped rather than wrapped, so a block_count of 2^63 still fails the range
    // check as 9223372036854775807.
    default: {  // kUint64; huge values stay huge
      const auto value = reader.Value<std::uint64_t>(where);
      return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                           : static_cast<std::int64_t>(value);
    }
  }
}

// kBool, kFloat32 and kFloat64 are excluded. A key stored with one of those types never enters the
// integer map, so its check treats it as absent.
bool IsInteger(std::uint32_t type) {
  return type <= kInt32 || type == kUint64 || type == kInt64;  // kUint8 to kInt32 are 0 to 5
}

// llama.cpp asserts on these layer and expert counts rather than reporting
// them, so they are checked here with the same rules.
void CheckLayerAndExpertCounts(Reader& reader, const std::string& architecture,
                               const std::unordered_map<std::string, std::int64_t>& integers) {
  // Looks up "<architecture>.<suffix>". An absent key yields nullopt, so the block_count and nextn
  // checks run only when those keys are present, while the expert values default to 0.
  const auto value = [&](const char* suffix) -> std::optional<std::int64_t> {
    const auto found = integers.find(architecture + "." + suffix);
    if (found == integers.end()) return std::nullopt;
    return found->second;
  };
  const auto refuse = [&](const std::string& what) {
    reader.Fail(what + "; llama.cpp would abort on it");
  };
  const std::string prefix = architecture + ".";
  const std::optional<std::int64_t> layers = value("block_count");
  // A block_count of 0 or 600 is refused; 1 through 512 pass.
  if (layers && (*layers < 1 || *layers > kMaxLayers)) {
    refuse(prefix + "block_count is " + std::to_string(*layers) + ", outside 1 to " +
           std::to_string(kMaxLayers));
  }
  // nextn_predict_layers is compared only when both it and block_count are present.
  if (const auto nextn = value("nextn_predict_layers"); nextn && layers && *nextn > *layers) {
    refuse(prefix + "nextn_predict_layers exceeds block_count");
  }
  const std::int64_t experts = value("expert_count").value_or(0);
  const std::int64_t used = value("expert_used_count").value_or(0);
  const std::int64_t groups = value("expert_group_count").value_or(0);
  const std::int64_t groups_used = value("expert_group_used_count").value_or(0);
  if (experts < 0 || experts > kMaxExperts) {
    refuse(prefix + "expert_count is " + std::to_string(experts) + ", outside 0 to " +
           std::to_string(kMaxExperts));
  }
  // When the model has no experts, any positive expert_used_count is refused here.
  if (used < 0 || used > experts) refuse(prefix + "expert_used_count exceeds expert_count");
  if (experts > 0) {
    if (used == 0) refuse(prefix + "expert_used_count is 0 although the model has experts");
    // With 8 experts, 8 groups are refused, while 4 groups pass this test.
    if (groups < 0 || groups >= experts) {
      refuse(prefix + "expert_group_count is not below expert_count");
    }
    // With 8 experts and 4 groups, groups_used must be 1 to 3; 3 groups fail because 8 % 3 is 2. A
    // group count of 0 or 1 skips this test.
    if (groups > 1 && (experts % groups != 0 || groups_used <= 0 || groups_used >= groups)) {
      refuse(prefix + "expert groups do not divide the experts, or the groups used are not "
                      "between 1 and the group count");
    }
  } else if (groups != 0) {
    refuse(prefix + "expert_group_count is set although the model has no experts");
  }
}

}  // namespace

// The file is opened only to prove it can be read and is closed again on return; CheckGgufFile
// opens it a second time. stat follows symbolic links, so a link to a regular file passes.
std::uint64_t CheckReadableFile(const std::string& path, const char* expected) {
  if (path.empty()) throw ModelLoadError("model path is empty");
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // errno is saved at once, because building the message strings that follow may change it.
    const int error = errno;
    // ENOTDIR means some component of the path is not a directory, which is reported the same way
    // as a missing file.
    if (error == ENOENT || error == ENOTDIR) {
      throw ModelLoadError("model file '" + path + "' does not exist");
    }
    throw ModelLoadError("model file '" + path + "' cannot be examined: " + std::strerror(error));
  }
  if (S_ISDIR(info.st_mode)) {
    throw ModelLoadError("model path '" + path + "' is a directory, not " + expected);
  }
  if (!S_ISREG(info.st_mode)) {
    throw ModelLoadError("model path '" + path + "' is not a regular file");
  }
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    throw ModelLoadError("model file '" + path + "' cannot be read: " + std::strerror(errno));
  }
  return static_cast<std::uint64_t>(info.st_size);
}

GgufSummary CheckGgufFile(const std::string& path) {
  const std::uint64_t size = CheckReadableFile(path, "a GGUF file");
  // The fresh handle starts at offset 0, which matches the Reader's starting position.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    throw ModelLoadError("model file '" + path + "' cannot be read: " + std::strerror(errno));
  }
  Reader reader(file.get(), size, path);

  char magic[4] = {};
  // A file under 4 bytes long is reported with its length, instead of as a truncation at the
  // magic.
  if (reader.left() < sizeof magic) {
    reader.Fail("not a GGUF file: only " + std::to_string(reader.left()) + " bytes long");
  }
  reader.Read(magic, sizeof magic, "the magic");
  if (std::memcmp(magic, "GGUF", sizeof magic) != 0) {
    reader.Fail("not a GGUF file: it does not begin with the bytes 'GGUF'");
  }
  GgufSummary summary;
  summary.version = reader.Value<std::uint32_t>("the header");
  if (summary.version != 2 && summary.version != 3) {
    reader.Fail("GGUF version " + std::to_string(summary.version) +
                " is not supported (versions 2 and 3 are)");
  }
  summary.tensor_count = reader.Value<std::uint64_t>("the header");
  summary.metadata_count = reader.Value<std::uint64_t>("the header");
  // Each metadata entry takes at least 12 bytes and each tensor record 24,
  // so larger counts mean a file cut short or a damaged header.
  if (summary.metadata_count > reader.left() / 12 ||
      summary.tensor_count > reader.left() / 24) {
    // The 24 bytes added back are the header already consumed (4 magic, 4 version and two 8-byte
    // counts), so the message states the whole file size.
    reader.Fail("truncated or damaged: its header announces " +
                std::to_string(summary.metadata_count) + " metadata entries and " +
                std::to_string(summary.tensor_count) + " tensors, more than its " +
                std::to_string(reader.left() + 24) + " bytes can hold");
  }

  bool has_architecture = false;
  std::unordered_map<std::string, std::int64_t> integers;  // integer scalars by key
  for (std::uint64_t i = 0; i < summary.metadata_count; ++i) {
    // The label uses the index, because the key itself is still being read.
    const std::string entry = "metadata entry " + std::to_string(i);
    const std::string key = reader.String(entry);
    const std::string where = "metadata entry '" + key + "'";
    const auto type = reader.Value<std::uint32_t>(where);
    if (type == kArray) {
      const auto element_type = reader.Value<std::uint32_t>(where);
      const auto count = reader.Value<std::uint64_t>(where);
      // Only a string-typed token array is checked. An array of any other element type under this
      // key is skipped like other arrays, and vocabulary_size stays 0.
      if (key == "tokenizer.ggml.tokens" && element_type == kString) {
        summary.vocabulary_size = CheckVocabulary(reader, count, where);
      } else if (element_type == kString) {
        // String elements are skipped one by one, because each one carries its own length.
        for (std::uint64_t j = 0; j < count; ++j) SkipValue(reader, kString, where);
      } else {
        const std::uint64_t size = ScalarSize(element_type);
        // Nested arrays and unknown element types are refused, because their size cannot be worked
        // out here.
        if (size == 0) {
          reader.Fail(where + " is an array of unsupported element type " +
                      std::to_string(element_type));
        }
        // Dividing instead of multiplying avoids overflow. A count of 2^62 eight-byte elements
        // would wrap count * size, but it fails this test first.
        if (count > reader.left() / size) reader.Truncated(where);
        reader.Skip(count * size, where);
      }
    } else if (key == "general.architecture") {
      if (type != kString) reader.Fail("general.architecture is not a string");
      summary.architecture = reader.String(where);
      has_architecture = true;
    } else if (IsInteger(type)) {
      // A repeated integer key keeps only its last value.
      integers[key] = IntegerValue(reader, type, where);
    } else {
      SkipValue(reader, type, where);
    }
  }
  if (!has_architecture) {
    reader.Fail("no general.architecture in its metadata, so no model can be built from it");
  }
  // This runs only after the whole metadata section is read, because the keys depend on the
  // architecture, which may appear in any entry.
  CheckLayerAndExpertCounts(reader, summary.architecture, integers);
  return summary;
}

}  // namespace idlewick::backends
