// NvmlUtilizationSource over fake management libraries whose exports are
// fixed at build time and whose answers the tests steer (fake_nvml.cc).
#include "hw/nvml_utilization_source.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hw/dynamic_library.h"
#include "tests/hw/fake_nvml_control.h"
#include "tests/hw/sample_helpers.h"

namespace idlewick {
namespace {

using testing::ExpectUntouched;
using testing::Untouched;

// Paths of the fake libraries, from the build (file names on Windows).
constexpr const char* kFull = FAKE_NVML_FULL;
// Built with only the unsuffixed entry names: the loader test finds nvmlInit in it but no
// nvmlInit_v2, so the source must initialize through the unsuffixed names.
constexpr const char* kUnsuffixed = FAKE_NVML_UNSUFFIXED;

#ifdef _WIN32
// A name the loader is expected not to find, so loading it always fails.
constexpr const char* kAbsentLibrary = "idlewick-absent-nvml.dll";
#else
// Same role as the Windows name; the Linux loader-error case also expects this text to appear in
// the loader's reason.
constexpr const char* kAbsentLibrary = "libidlewick-absent-nvml.so.1";
#endif

// The source gives this one message both for a library that will not load and for one that loads
// but lacks an entry it needs, as the missing-entry cases check.
constexpr const char* kNotFound =
    "NVML shared library not found (NVIDIA drivers may not be installed)";
// Spliced into expected messages by literal concatenation, so the comparison with what the source
// writes is byte for byte.
#define EM_DASH "\xE2\x80\x94"

// Whether the loader still holds `path`; asks without loading it.
bool IsLoaded(const char* path) {
#ifdef _WIN32
  // GetModuleHandleA only looks up a module already in the process and takes no reference, so
  // nothing needs releasing.
  return ::GetModuleHandleA(path) != nullptr;
#else
  // RTLD_NOLOAD returns a handle only if the library is already loaded, but that handle still
  // counts as a reference, so the dlclose below is needed or the check itself would keep the
  // library loaded.
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
#endif
}

class NvmlSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the fake's counters and steering so each test starts from default answers and zero
    // calls.
    FakeNvmlReset();
    // A library still loaded here means an earlier test leaked it, and every later IsLoaded check
    // would then be meaningless.
    ASSERT_FALSE(IsLoaded(kFull));
  }
  static FakeNvmlControl& fake() { return *FakeNvml(); }
};

// With no library, setup never reaches initialization, so nothing may be shut down, and every
// Sample attempt fails without touching the record.
TEST_F(NvmlSourceTest, AbsentLibraryLeavesTheSourceUnavailable) {
  {
    NvmlUtilizationSource source(0, kAbsentLibrary);
    EXPECT_FALSE(source.IsReady());
    EXPECT_EQ(source.last_error(), kNotFound);
    for (int i = 0; i < 2; ++i) {
      UtilizationSample out = Untouched();
      EXPECT_FALSE(source.Sample(out));
      ExpectUntouched(out);
    }
  }
  EXPECT_EQ(fake().shutdown_calls, 0);
}

class NvmlMissingEntryTest
    : public NvmlSourceTest,
      public ::testing::WithParamInterface<const char*> {};

// Each parameter is a fake lacking one entry: the source must give up before calling either init,
// and must unload the library at once rather than at destruction.
TEST_P(NvmlMissingEntryTest, ReadsAsAbsentAndReleasesTheLibraryAtOnce) {
  NvmlUtilizationSource source(0, GetParam());
  EXPECT_FALSE(source.IsReady());
  EXPECT_EQ(source.last_error(), kNotFound);
  EXPECT_FALSE(IsLoaded(GetParam()));
  // Summed so that a call through either init name counts.
  EXPECT_EQ(fake().init_v2_calls + fake().init_calls, 0);
  EXPECT_EQ(fake().shutdown_calls, 0);
  UtilizationSample out;
  EXPECT_FALSE(source.Sample(out));
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, NvmlMissingEntryTest,
    ::testing::Values(FAKE_NVML_NO_SHUTDOWN, FAKE_NVML_NO_UTILIZATION,
                      FAKE_NVML_NO_INIT, FAKE_NVML_NO_HANDLE),
    [](const auto& info) {
      // Test names allow only letters, digits and underscores: a path such as
      // /out/libfake-no-init.so is cut to libfake-no-init and then becomes libfake_no_init.
      const std::string path = info.param;
      // On a bare Windows file name rfind gives npos, and npos + 1 wraps to 0, so the whole name
      // is kept.
      const std::size_t slash = path.rfind('/');
      std::string name = path.substr(slash + 1);
      name = name.substr(0, name.find('.'));
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// The fake exports both names; only the _v2 pair may be called, and with device index 0.
TEST_F(NvmlSourceTest, PrefersTheV2EntriesWhenBothExist) {
  NvmlUtilizationSource source(0, kFull);
  EXPECT_TRUE(source.IsReady());
  EXPECT_EQ(source.last_error(), "");
  EXPECT_EQ(fake().init_v2_calls, 1);
  EXPECT_EQ(fake().init_calls, 0);
  EXPECT_EQ(fake().handle_v2_calls, 1);
  EXPECT_EQ(fake().handle_calls, 0);
  EXPECT_EQ(fake().last_index, 0u);
  EXPECT_TRUE(IsLoaded(kFull));
}

// With only the unsuffixed init and handle entries, setup and sampling work through those.
TEST_F(NvmlSourceTest, WorksWithOnlyTheUnsuffixedEntries) {
  NvmlUtilizationSource source(0, kUnsuffixed);
  ASSERT_TRUE(source.IsReady()) << source.last_error();
  EXPECT_EQ(fake().init_calls, 1);
  EXPECT_EQ(fake().handle_calls, 1);
  fake().gpu = 64;
  UtilizationSample out;
  ASSERT_TRUE(source.Sample(out));
  EXPECT_EQ(out.dgpu_pct, 64.0);
}

// One setup step made to fail: init's status, the status the fake gives for a device index it
// lacks, whether a successful handle call yields a null handle, the reason expected, and how many
// handle calls happen.
struct SetupFailureCase {
  const char* name;
  std::uint32_t device_index;
  std::int32_t init_status;
  std::int32_t missing_device_status;
  bool null_handle;
  const char* expected_error;
  int handle_calls;
};

class NvmlSetupFailureTest
    : public NvmlSourceTest,
      public ::testing::WithParamInterface<SetupFailureCase> {};

// Whichever step fails, the source keeps that step's reason, shuts down exactly once right away,
// unloads the library and does not reach the utilization call.
TEST_P(NvmlSetupFailureTest, KeepsTheReasonShutsDownOnceAndReleases) {
  const SetupFailureCase& c = GetParam();
  fake().init_status = c.init_status;
  fake().missing_device_status = c.missing_device_status;
  fake().null_handle = c.null_handle;
  {
    NvmlUtilizationSource source(c.device_index, kFull);
    EXPECT_FALSE(source.IsReady());
    EXPECT_EQ(source.last_error(), c.expected_error);
    EXPECT_EQ(fake().handle_v2_calls, c.handle_calls);
    EXPECT_EQ(fake().shutdown_calls, 1);
    EXPECT_FALSE(IsLoaded(kFull));
    UtilizationSample out = Untouched();
    EXPECT_FALSE(source.Sample(out));
    ExpectUntouched(out);
    EXPECT_EQ(fake().utilization_calls, 0);
  }
  EXPECT_EQ(fake().shutdown_calls, 1);  // not again at destruction
}

// Statuses print signed and the index unsigned, so index 4294967295 with status -7 must show both
// that way; a success status that comes with a null handle still fails setup, reported with rc=0.
INSTANTIATE_TEST_SUITE_P(
    Steps, NvmlSetupFailureTest,
    ::testing::Values(
        SetupFailureCase{"InitFails", 0, 3, 2, false,
                         "nvmlInit() failed (rc=3)", 0},
        SetupFailureCase{"InitFailsNegative", 0, -1, 2, false,
                         "nvmlInit() failed (rc=-1)", 0},
        SetupFailureCase{"SecondDeviceMissing", 1, 0, 2, false,
                         "nvmlDeviceGetHandleByIndex(1) failed (rc=2) " EM_DASH
                         " device not present?",
                         1},
        SetupFailureCase{"IndexUnsignedStatusSigned", 4294967295u, 0, -7,
                         false,
                         "nvmlDeviceGetHandleByIndex(4294967295) failed "
                         "(rc=-7) " EM_DASH " device not present?",
                         1},
        SetupFailureCase{"SuccessWithoutHandle", 0, 0, 2, true,
                         "nvmlDeviceGetHandleByIndex(0) failed (rc=0) " EM_DASH
                         " device not present?",
                         1}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadingCase {
  const char* name;
  std::uint32_t gpu;
  double expected;
};

class NvmlReadingTest : public NvmlSourceTest,
                        public ::testing::WithParamInterface<ReadingCase> {};

// Only dgpu_pct, timestamp and valid are written; cpu_pct and igpu_pct must keep the marker values
// Untouched put there.
TEST_P(NvmlReadingTest, WritesTheGpuFigureAtMost100) {
  NvmlUtilizationSource source(0, kFull);
  ASSERT_TRUE(source.IsReady());
  fake().gpu = GetParam().gpu;
  UtilizationSample out = Untouched();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(source.Sample(out));
  EXPECT_EQ(out.dgpu_pct, GetParam().expected);
  EXPECT_EQ(out.cpu_pct, -1.0);
  EXPECT_EQ(out.igpu_pct, -2.0);
  EXPECT_GE(out.timestamp, before);
  EXPECT_TRUE(out.valid);
  // The fake records that the utilization call got the handle obtained during setup and a record
  // zeroed beforehand.
  EXPECT_TRUE(fake().utilization_got_issued_handle);
  EXPECT_TRUE(fake().utilization_record_zeroed);
}

// Readings over 100 are cut to 100; for example, 130 reads as 100.
INSTANTIATE_TEST_SUITE_P(
    Figures, NvmlReadingTest,
    ::testing::Values(ReadingCase{"Idle", 0, 0.0},
                      ReadingCase{"Partly", 37, 37.0},
                      ReadingCase{"Full", 100, 100.0},
                      ReadingCase{"Above100", 130, 100.0},
                      // Compared unsigned: not a negative number.
                      ReadingCase{"LargestUnsigned", 4294967295u, 100.0}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed reading fails that Sample alone and leaves the record as it was; the next Sample reads
// again without a new init.
TEST_F(NvmlSourceTest, FailedReadingCountsForThatSampleOnly) {
  NvmlUtilizationSource source(0, kFull);
  ASSERT_TRUE(source.IsReady());
  fake().utilization_status = 999;
  UtilizationSample out = Untouched();
  EXPECT_FALSE(source.Sample(out));
  ExpectUntouched(out);

  fake().utilization_status = 0;
  fake().gpu = 12;
  ASSERT_TRUE(source.Sample(out));
  EXPECT_EQ(out.dgpu_pct, 12.0);
  EXPECT_EQ(fake().utilization_calls, 2);
  EXPECT_EQ(fake().init_v2_calls, 1);  // never initialized again
}

// For a ready source, shutdown waits for destruction, which also unloads the library.
TEST_F(NvmlSourceTest, DestroyingAReadySourceShutsDownOnceAndReleases) {
  {
    NvmlUtilizationSource source(0, kFull);
    ASSERT_TRUE(source.IsReady());
    UtilizationSample out;
    ASSERT_TRUE(source.Sample(out));
    EXPECT_EQ(fake().shutdown_calls, 0);
  }
  EXPECT_EQ(fake().shutdown_calls, 1);
  EXPECT_FALSE(IsLoaded(kFull));
}

// The wrappers accept null input: loading null or resolving in a null library gives null, and
// freeing null does nothing.
TEST(DynamicLibraryTest, LoadsResolvesAndReleases) {
  EXPECT_EQ(LoadDynamicLibrary(kAbsentLibrary), nullptr);
  EXPECT_EQ(LoadDynamicLibrary(nullptr), nullptr);
  EXPECT_EQ(FindLibraryEntry(nullptr, "nvmlInit"), nullptr);
  FreeDynamicLibrary(nullptr);

  const LibraryHandle library = LoadDynamicLibrary(kUnsuffixed);
  ASSERT_NE(library, nullptr);
  EXPECT_TRUE(IsLoaded(kUnsuffixed));
  EXPECT_NE(FindLibraryEntry(library, "nvmlInit"), nullptr);
  EXPECT_EQ(FindLibraryEntry(library, "nvmlInit_v2"), nullptr);
#ifndef _WIN32
  // Loaded locally: its entries do not leak into the global scope.
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "nvmlDeviceGetUtilizationRates"), nullptr);
#endif
  FreeDynamicLibrary(library);
  EXPECT_FALSE(IsLoaded(kUnsuffixed));
}

// What the loader's reason must name. Windows gives the system error number
// (126: module not found, 127: procedure not found); Linux's loader names
// the file or the symbol.
struct LoaderErrorCase {
  const char* name;
  const char* library;  // loaded first
  const char* entry;    // then resolved, unless null
  const char* expected;
};

class DynamicLibraryErrorTest
    : public ::testing::TestWithParam<LoaderErrorCase> {};

// LastDynamicLibraryError must hold the platform's reason, either from a failed load or from a
// failed lookup that a successful lookup follows.
TEST_P(DynamicLibraryErrorTest, KeepsThePlatformsReason) {
  const LoaderErrorCase& c = GetParam();
  const LibraryHandle library = LoadDynamicLibrary(c.library);
  if (c.entry != nullptr) {
    ASSERT_NE(library, nullptr) << LastDynamicLibraryError();
    EXPECT_EQ(FindLibraryEntry(library, c.entry), nullptr);
    // A later success leaves the reason of the failure.
    EXPECT_NE(FindLibraryEntry(library, "nvmlInit"), nullptr);
    FreeDynamicLibrary(library);
  } else {
    EXPECT_EQ(library, nullptr);
  }
  // A substring match, because the rest of the reason text varies by platform.
  EXPECT_NE(std::string(LastDynamicLibraryError()).find(c.expected),
            std::string::npos)
      << "reason: " << LastDynamicLibraryError();
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(
    Windows, DynamicLibraryErrorTest,
    ::testing::Values(
        LoaderErrorCase{"MissingDll", kAbsentLibrary, nullptr, "error 126"},
        LoaderErrorCase{"MissingEntry", kUnsuffixed, "nvmlInit_v2",
                        "error 127"}),
    [](const auto& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(
    Linux, DynamicLibraryErrorTest,
    ::testing::Values(LoaderErrorCase{"MissingLibrary", kAbsentLibrary,
                                      nullptr, kAbsentLibrary},
                      LoaderErrorCase{"MissingEntry", kUnsuffixed,
                                      "nvmlInit_v2", "nvmlInit_v2"}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

// The reason is kept per thread: a fresh thread that never failed reads an empty string, and its
// read leaves this thread's reason as it was.
TEST(DynamicLibraryTest, EachThreadKeepsItsOwnReason) {
  ASSERT_EQ(LoadDynamicLibrary(kAbsentLibrary), nullptr);
  const std::string here = LastDynamicLibraryError();
  ASSERT_FALSE(here.empty());
  std::string there = "unset";
  std::thread([&there] { there = LastDynamicLibraryError(); }).join();
  EXPECT_EQ(there, "");
  EXPECT_EQ(LastDynamicLibraryError(), here);
}

}  // namespace
}  // namespace idlewick
