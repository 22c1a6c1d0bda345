// Checks of the Windows DLL itself that only a Windows process can make: its
// version resource as Explorer reads it, and where it looks for its settings
// when it lies in a drive's root. The entry points' behaviour is covered by
// the host tests, which this build runs under Wine as well.
//
// Wine is not Windows in a few places, and nothing here depends on them:
// - the event log is a stub that accepts every report and stores nothing
//   (event_log_test.cpp records the module's calls to it instead);
// - as root, read-only files can be overwritten (Wine maps read-only to Unix
//   permissions, which root bypasses);
// - FindFirstFileA lists entries sorted, so no test can rely on, or rule out,
//   a dependence on listing order.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/isapi.h"
#include "support/library_loader.h"
#include "support/temp_dir.h"

#ifndef RAVLIN_LIBRARY_PATH
#error "RAVLIN_LIBRARY_PATH must name the built library"
#endif
#ifndef RAVLIN_SAMPLE_SETTINGS
#error "RAVLIN_SAMPLE_SETTINGS must name the sample settings file of the distribution"
#endif

namespace {

// The version block of the library file.
std::vector<char> version_info(const char* path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  std::vector<char> data(size);
  if (size == 0 || !GetFileVersionInfoA(path, 0, size, data.data())) data.clear();
  return data;
}

std::string query_string(std::vector<char>& info, const std::string& name) {
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(info.data(), name.c_str(), &value, &length) || value == nullptr) {
    return "<missing>";
  }
  return std::string(static_cast<const char*>(value));
}

TEST(version_resource, names_the_module_and_its_version) {
  std::vector<char> info = version_info(RAVLIN_LIBRARY_PATH);
  ASSERT_FALSE(info.empty()) << "no version resource, error " << GetLastError();

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010002u);  // 1.2
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00020000u);  // .2.0
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010002u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00020000u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  // The string table of the first translation the resource declares.
  struct translation {
    WORD language;
    WORD code_page;
  }* translations = nullptr;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translations), &length));
  ASSERT_GE(length, sizeof(translation));
  char block[64];
  wsprintfA(block, "\\StringFileInfo\\%04x%04x\\", translations->language, translations->code_page);

  const struct {
    const char* name;
    const char* value;
  } strings[] = {
      {"FileDescription", "Ravlin ISAPI Filter/Extension"},
      {"ProductDescription", "Ravlin ISAPI Filter/Extension"},
      {"InternalName", "Ravlin"},
      {"OriginalFilename", "ravlin.dll"},
      {"FileVersion", "1.2.2.0"},
      {"ProductVersion", "1.2.2.0"},
      // The standard fields Explorer and VersionInfo show.
      {"ProductName", "Ravlin ISAPI Filter/Extension"},
      {"CompanyName", "ravlin project"},
      {"LegalCopyright", "Copyright (C) ravlin project"},
  };
  for (const auto& s : strings) {
    EXPECT_EQ(query_string(info, std::string(block) + s.name), s.value) << s.name;
  }
}

// Loads the library at path, starts it as a filter and stops it again.
bool starts_as_filter(const char* path) {
  ravlin_test::library_loader loaded(path);
  HTTP_FILTER_VERSION version = {};
  const bool started = loaded.get<PFN_GETFILTERVERSION>("GetFilterVersion")(&version) != FALSE;
  if (started) loaded.get<PFN_TERMINATEFILTER>("TerminateFilter")(0);
  return started;
}

// The sample settings file that the distribution ships is one the module
// accepts, its operation log included: in a prefix of our own, the folder it
// names is created for the test and removed afterwards.
TEST(sample_settings, starts_the_module) {
  const char* log_folder = "C:\\ProgramData\\ravlin";
  const char* log_file = "C:\\ProgramData\\ravlin\\ravlin.db";
  const bool made_parent = CreateDirectoryA("C:\\ProgramData", nullptr) != FALSE;
  const bool made_folder = CreateDirectoryA(log_folder, nullptr) != FALSE;
  ASSERT_EQ(GetFileAttributesA(log_file), INVALID_FILE_ATTRIBUTES) << log_file << " exists already";

  ravlin_test::temp_dir dir;
  const std::string library = dir.file("ravlin.dll");
  ASSERT_TRUE(CopyFileA(RAVLIN_LIBRARY_PATH, library.c_str(), TRUE)) << GetLastError();
  ASSERT_TRUE(CopyFileA(RAVLIN_SAMPLE_SETTINGS, dir.file("ravlin.setting").c_str(), TRUE))
      << GetLastError();

  EXPECT_TRUE(starts_as_filter(library.c_str()));
  EXPECT_NE(GetFileAttributesA(log_file), INVALID_FILE_ATTRIBUTES) << "no operation log created";

  DeleteFileA(log_file);
  if (made_folder) RemoveDirectoryA(log_folder);
  if (made_parent) RemoveDirectoryA("C:\\ProgramData");
}

// A library in a drive's root directory looks for "C:\\ravlin.setting" (the
// separator after the directory is appended unconditionally), which Windows
// resolves like "C:\ravlin.setting". Both files are removed afterwards.
class drive_root : public ::testing::Test {
 protected:
  static constexpr const char* library = "C:\\ravlin-root-test.dll";
  static constexpr const char* settings = "C:\\ravlin.setting";

  void SetUp() override {
    ASSERT_EQ(GetFileAttributesA(settings), INVALID_FILE_ATTRIBUTES)
        << settings << " exists already; not touching it";
    ASSERT_TRUE(CopyFileA(RAVLIN_LIBRARY_PATH, library, FALSE)) << GetLastError();
  }
  void TearDown() override {
    DeleteFileA(settings);
    DeleteFileA(library);
  }
};

TEST_F(drive_root, finds_the_settings_file_beside_the_library) {
  EXPECT_FALSE(starts_as_filter(library)) << "started without a settings file";

  HANDLE file =
      CreateFileA(settings, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  const char text[] = "<?xml version=\"1.0\"?>\n<setting/>\n";
  DWORD written = 0;
  WriteFile(file, text, sizeof text - 1, &written, nullptr);
  CloseHandle(file);

  EXPECT_TRUE(starts_as_filter(library));
}

}  // namespace
