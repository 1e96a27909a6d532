/*
 * Tests CheckGgufFile by building GGUF byte images in memory with GgufWriter, writing them into a
 * per-test temporary directory, and comparing either the returned summary or the exact
 * ModelLoadError message. ModelFileTest creates that directory before each test and removes it
 * afterwards; ErrorFor turns a thrown error into its message. DamagedFileTest runs each DamageCase
 * as its own named test, in which each expected message follows the prefix "model file '<path>':
 * ".
 */
#include "backends/model_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace idlewick::backends {
namespace {

namespace fs = std::filesystem;

// Writes GGUF metadata byte by byte, so that each case can damage exactly
// one part of an otherwise well-formed file.
class GgufWriter {
 public:
  // Always appends exactly four bytes, so a wrong magic such as "GGML" keeps the header the same
  // length.
  GgufWriter& Magic(const char* magic = "GGUF") { return Raw(magic, 4); }
  // U32 and U64 copy the value's in-memory bytes, so the file is written in the host's byte order.
  GgufWriter& U32(std::uint32_t value) { return Raw(&value, sizeof value); }
  GgufWriter& U64(std::uint64_t value) { return Raw(&value, sizeof value); }
  // A string is its length as a u64 followed by its bytes with no terminator, so "x" takes 9
  // bytes.
  GgufWriter& Str(const std::string& text) {
    U64(text.size());
    return Raw(text.data(), text.size());
  }
  // Magic, version, tensor count, then entry count make a 24-byte header (4+4+8+8), the size the
  // AbsurdCounts case quotes.
  GgufWriter& Header(std::uint64_t tensors, std::uint64_t entries, std::uint32_t version = 3) {
    return Magic().U32(version).U64(tensors).U64(entries);
  }
  GgufWriter& StringEntry(const std::string& key, const std::string& value) {
    // Value type 8 marks a string, following GGUF's type numbering.
    return Str(key).U32(8).Str(value);
  }
  GgufWriter& U32Entry(const std::string& key, std::uint32_t value) {
    // Value type 4 marks a uint32.
    return Str(key).U32(4).U32(value);
  }
  GgufWriter& Tokens(const std::vector<std::string>& tokens) {
    // Type 9 is an array, here of element type 8 (string), followed by the element count and then
    // each string.
    Str("tokenizer.ggml.tokens").U32(9).U32(8).U64(tokens.size());
    for (const std::string& token : tokens) Str(token);
    return *this;
  }
  // Every other writer method ends up here, appending the bytes in call order.
  GgufWriter& Raw(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    bytes_.insert(bytes_.end(), bytes, bytes + size);
    return *this;
  }
  std::string bytes() const { return std::string(bytes_.begin(), bytes_.end()); }

 private:
  std::vector<char> bytes_;
};

// A well-formed file: architecture, a scalar, a float array and a vocabulary.
std::string ValidMetadata() {
  GgufWriter writer;
  const float scores[3] = {0.0f, -1.0f, -2.0f};
  // The header announces 4 entries, matching the four written below; the whole image is 239 bytes
  // (24 + 45 + 36 + 57 + 77).
  writer.Header(0, 4)
      .StringEntry("general.architecture", "llama")
      .U32Entry("llama.context_length", 128)
      .Str("tokenizer.ggml.scores").U32(9).U32(6).U64(3).Raw(scores, sizeof scores)
      .Tokens({"<s>", "</s>", "a"});
  return writer.bytes();
}

class ModelFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and separate tests from sharing files;
    // create_directories builds every missing level.
    dir_ = fs::temp_directory_path() /
           ("idlewick_model_file_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // Binary mode writes the bytes unchanged, and the temporary stream is closed at the end of
    // this statement, so the file is complete before the path is returned.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    return path.string();
  }
  // The message of the ModelLoadError that checking `path` throws.
  static std::string ErrorFor(const std::string& path) {
    try {
      CheckGgufFile(path);
    } catch (const ModelLoadError& error) {
      return error.what();
    }
    // Reached only when CheckGgufFile returned normally; returning an empty string also makes the
    // caller's EXPECT_EQ fail. Exceptions of other types are not caught here.
    ADD_FAILURE() << "no error for " << path;
    return "";
  }

  fs::path dir_;
};

TEST_F(ModelFileTest, WellFormedFileIsSummarised) {
  const GgufSummary summary = CheckGgufFile(Write("ok.gguf", ValidMetadata()));
  EXPECT_EQ(summary.version, 3u);
  // Four is the count of metadata entries from the header; the vocabulary size of 3 comes from the
  // three tokens.
  EXPECT_EQ(summary.metadata_count, 4u);
  EXPECT_EQ(summary.architecture, "llama");
  EXPECT_EQ(summary.vocabulary_size, 3u);
}

TEST_F(ModelFileTest, PathsThatAreNoFile) {
  EXPECT_EQ(ErrorFor(""), "model path is empty");
  const std::string missing = (dir_ / "missing.gguf").string();
  EXPECT_EQ(ErrorFor(missing), "model file '" + missing + "' does not exist");
  // A path below a file that does not exist is reported in the same way as the missing file
  // itself.
  EXPECT_EQ(ErrorFor(missing + "/below"), "model file '" + missing + "/below' does not exist");
  EXPECT_EQ(ErrorFor(dir_.string()),
            "model path '" + dir_.string() + "' is a directory, not a GGUF file");
}

TEST_F(ModelFileTest, SocketIsNotARegularFile) {
  const std::string path = (dir_ / "s").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating zero for the strcpy below.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  // Binding creates a socket node at `path`, which exists but is neither a directory nor a regular
  // file; TearDown removes it with the directory.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(ErrorFor(path), "model path '" + path + "' is not a regular file");
  ::close(fd);
}

TEST_F(ModelFileTest, UnreadableFile) {
  // chmod 0 removes every permission bit, but root can still open the file, so the expected error
  // could not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  const std::string path = Write("locked.gguf", ValidMetadata());
  ::chmod(path.c_str(), 0);
  // The text after the colon is the system's error description for a refused open.
  EXPECT_EQ(ErrorFor(path), "model file '" + path + "' cannot be read: Permission denied");
}

struct DamageCase {
  const char* name;
  // Built when the test runs, so each case gets a fresh image.
  std::function<std::string()> bytes;
  // `name` becomes the test's suffix through the name generator at the end of the instantiation.
  const char* message;  // what follows "model file '<path>': "
};

class DamagedFileTest : public ModelFileTest,
                        public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedFileTest, IsRefusedWithItsDefect) {
  const std::string path = Write("damaged.gguf", GetParam().bytes());
  EXPECT_EQ(ErrorFor(path), "model file '" + path + "': " + GetParam().message);
}

// substr clamps, so a `keep` past the end returns the whole string.
std::string Cut(std::string bytes, std::size_t keep) { return bytes.substr(0, keep); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFileTest,
    ::testing::Values(
        DamageCase{"EmptyFile", [] { return std::string(); },
                   "not a GGUF file: only 0 bytes long"},
        DamageCase{"Text", [] { return std::string("this is not a model\n"); },
                   "not a GGUF file: it does not begin with the bytes 'GGUF'"},
        DamageCase{"WrongMagic", [] { return GgufWriter().Magic("GGML").U32(3).bytes(); },
                   "not a GGUF file: it does not begin with the bytes 'GGUF'"},
        DamageCase{"VersionOne", [] { return GgufWriter().Header(0, 0, 1).bytes(); },
                   "GGUF version 1 is not supported (versions 2 and 3 are)"},
        DamageCase{"CutInHeader", [] { return Cut(ValidMetadata(), 10); },
                   "truncated: the file (10 bytes) ends inside the header"},
        DamageCase{"AbsurdCounts", [] { return GgufWriter().Header(1ull << 40, 1ull << 40).bytes(); },
                   "truncated or damaged: its header announces 1099511627776 metadata "
                   "entries and 1099511627776 tensors, more than its 24 bytes can hold"},
        DamageCase{"CutInsideAKey",
                   [] {
                     const std::string one = GgufWriter().Header(0, 1)
                         .StringEntry("general.architecture", "llama").bytes();
                     // 24 header bytes, the 8-byte key length and 5 of the key's 20 bytes, so the
                     // key is never complete and the entry is named by its index 0.
                     return Cut(one, 24 + 8 + 5);
                   },
                   "truncated: the file (37 bytes) ends inside metadata entry 0"},
        DamageCase{"CutInsideTheVocabulary",
                   [] { const std::string all = ValidMetadata(); return Cut(all, all.size() - 3); },
                   "truncated: the file (236 bytes) ends inside metadata entry "
                   "'tokenizer.ggml.tokens'"},
        DamageCase{"StringLongerThanFile",
                   [] { return GgufWriter().Header(0, 1).Str("general.architecture").U32(8).U64(1000).bytes(); },
                   "truncated: the file (64 bytes) ends inside metadata entry "
                   "'general.architecture'"},
        DamageCase{"UnknownValueType",
                   [] { return GgufWriter().Header(0, 1).Str("x").U32(99).U64(0).bytes(); },
                   "metadata entry 'x' has unknown value type 99"},
        DamageCase{"NoArchitecture",
                   [] { return GgufWriter().Header(0, 1).U32Entry("llama.block_count", 2).bytes(); },
                   "no general.architecture in its metadata, so no model can be built from it"},
        DamageCase{"ArchitectureNotText",
                   [] { return GgufWriter().Header(0, 1).U32Entry("general.architecture", 2).bytes(); },
                   "general.architecture is not a string"},
        DamageCase{"DuplicateToken",
                   [] {
                     // "a" sits at indexes 1 and 3, so the second occurrence is reported with the
                     // first.
                     return GgufWriter().Header(0, 2).StringEntry("general.architecture", "llama")
                         .Tokens({"<s>", "a", "b", "a"}).bytes();
                   },
                   "the vocabulary (tokenizer.ggml.tokens) lists the token string at index 3 "
                   "twice (first at index 1); llama.cpp cannot load such a vocabulary"},
        // llama.cpp renames an empty token "[EMPTY_<index>]", which may then
        // collide with a real one.
        DamageCase{"EmptyTokenCollides",
                   [] {
                     // The empty token at index 1 becomes "[EMPTY_1]", equal to the token at index
                     // 0.
                     return GgufWriter().Header(0, 2).StringEntry("general.architecture", "llama")
                         .Tokens({"[EMPTY_1]", ""}).bytes();
                   },
                   "the vocabulary (tokenizer.ggml.tokens) lists the token string at index 1 "
                   "twice (first at index 0); llama.cpp cannot load such a vocabulary"},
        DamageCase{"NoLayers",
                   [] {
                     // Zero is below the lower bound of the 1 to 512 range.
                     return GgufWriter().Header(0, 2).StringEntry("general.architecture", "llama")
                         .U32Entry("llama.block_count", 0).bytes();
                   },
                   "llama.block_count is 0, outside 1 to 512; llama.cpp would abort on it"},
        DamageCase{"TooManyLayers",
                   [] {
                     // The block count is written before the architecture and its key uses the
                     // qwen2 prefix, so the limit of 512 applies whatever the entry order, and 513
                     // exceeds it.
                     return GgufWriter().Header(0, 2).U32Entry("qwen2.block_count", 513)
                         .StringEntry("general.architecture", "qwen2").bytes();
                   },
                   "qwen2.block_count is 513, outside 1 to 512; llama.cpp would abort on it"},
        DamageCase{"MoreExpertsUsedThanExist",
                   [] {
                     // Five experts are used but only four exist.
                     return GgufWriter().Header(0, 4).StringEntry("general.architecture", "llama")
                         .U32Entry("llama.block_count", 2).U32Entry("llama.expert_count", 4)
                         .U32Entry("llama.expert_used_count", 5).bytes();
                   },
                   "llama.expert_used_count exceeds expert_count; llama.cpp would abort on it"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

}  // namespace
}  // namespace idlewick::backends
