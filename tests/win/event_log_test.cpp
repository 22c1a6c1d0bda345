// The start-up reports of the Windows DLL, as it hands them to the event log.
//
// Wine's event log accepts every report and stores nothing, so nothing can be
// read back from it. Instead each loaded copy of the DLL gets its imports of
// RegisterEventSourceA, ReportEventA and DeregisterEventSource pointed at the
// recorders below: the calls the module makes are what Windows would store.
#include <windows.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/isapi.h"
#include "support/library_loader.h"
#include "support/temp_dir.h"

#ifndef RAVLIN_LIBRARY_PATH
#error "RAVLIN_LIBRARY_PATH must name the built library"
#endif

namespace {

struct report {
  std::string source;
  WORD type = 0;
  WORD category = 0;
  DWORD id = 0;
  bool has_sid = false;
  std::vector<std::string> strings;
  DWORD data_size = 0;
  bool has_data = false;
};

// What the module asked of the event log since the last reset.
struct event_log_calls {
  std::vector<std::string> registered;  // source names; a null server is required
  std::vector<report> reports;
  int open_sources = 0;
  bool misuse = false;  // a remote server, or a handle the recorder did not hand out
} calls;

char source_handle_anchor;
HANDLE const source_handle = &source_handle_anchor;
std::string open_source;

HANDLE WINAPI record_register(LPCSTR server, LPCSTR source) {
  if (server != nullptr) calls.misuse = true;
  calls.registered.push_back(source != nullptr ? source : "<null>");
  open_source = calls.registered.back();
  ++calls.open_sources;
  return source_handle;
}

BOOL WINAPI record_report(HANDLE source, WORD type, WORD category, DWORD id, PSID sid, WORD count,
                          DWORD data_size, LPCSTR* strings, LPVOID data) {
  if (source != source_handle) calls.misuse = true;
  report r;
  r.source = open_source;
  r.type = type;
  r.category = category;
  r.id = id;
  r.has_sid = sid != nullptr;
  for (WORD i = 0; i < count; ++i)
    r.strings.push_back(strings[i] != nullptr ? strings[i] : "<null>");
  r.data_size = data_size;
  r.has_data = data != nullptr;
  calls.reports.push_back(r);
  return TRUE;
}

BOOL WINAPI record_deregister(HANDLE source) {
  if (source != source_handle) calls.misuse = true;
  --calls.open_sources;
  return TRUE;
}

// Points module's import of dll!function at replacement; false when the
// module does not import it by name.
bool redirect_import(HMODULE module, const char* dll, const char* function, void* replacement) {
  BYTE* const base = reinterpret_cast<BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       d->Name != 0; ++d) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
      DWORD protection = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                          &protection)) {
        return false;
      }
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
      return true;
    }
  }
  return false;
}

// A fresh copy of the DLL in a folder of its own, with the given settings
// file beside it (none for nullptr; "$DIR" stands for the folder), its event
// log calls recorded.
class recorded_module {
 public:
  explicit recorded_module(const char* settings) {
    const std::string library = dir_.file("ravlin.dll");
    if (!CopyFileA(RAVLIN_LIBRARY_PATH, library.c_str(), TRUE)) {
      throw std::runtime_error("cannot copy the library: " + std::to_string(GetLastError()));
    }
    if (settings != nullptr) {
      std::string text = settings;
      const std::string folder = dir_.path().string();
      for (auto at = text.find("$DIR"); at != std::string::npos; at = text.find("$DIR", at)) {
        text.replace(at, 4, folder);
        at += folder.size();
      }
      dir_.write("ravlin.setting", text);
    }
    loaded_ = std::make_unique<ravlin_test::library_loader>(library);
    HMODULE module = GetModuleHandleA(library.c_str());
    redirected_ = module != nullptr &&
                  redirect_import(module, "advapi32.dll", "RegisterEventSourceA",
                                  reinterpret_cast<void*>(&record_register)) &&
                  redirect_import(module, "advapi32.dll", "ReportEventA",
                                  reinterpret_cast<void*>(&record_report)) &&
                  redirect_import(module, "advapi32.dll", "DeregisterEventSource",
                                  reinterpret_cast<void*>(&record_deregister));
    calls = event_log_calls{};
  }
  ~recorded_module() {
    if (started_filter_ || started_extension_) {
      loaded_->get<PFN_TERMINATEFILTER>("TerminateFilter")(0);
    }
  }
  recorded_module(const recorded_module&) = delete;
  recorded_module& operator=(const recorded_module&) = delete;

  bool redirected() const { return redirected_; }

  bool start(bool filter) {
    if (filter) {
      HTTP_FILTER_VERSION version = {};
      started_filter_ = loaded_->get<PFN_GETFILTERVERSION>("GetFilterVersion")(&version) != FALSE;
      return started_filter_;
    }
    HSE_VERSION_INFO version = {};
    started_extension_ =
        loaded_->get<PFN_GETEXTENSIONVERSION>("GetExtensionVersion")(&version) != FALSE;
    return started_extension_;
  }

 private:
  ravlin_test::temp_dir dir_;  // before loaded_: the library is unloaded first
  std::unique_ptr<ravlin_test::library_loader> loaded_;
  bool redirected_ = false;
  bool started_filter_ = false;
  bool started_extension_ = false;
};

TEST(event_log, every_start_up_reports_its_outcome_once) {
  const struct {
    const char* name;
    const char* settings;
    bool started;
    WORD type;
    DWORD id;
    const char* text;
  } cases[] = {
      {"loaded", "<?xml version=\"1.0\"?><setting/>", true, EVENTLOG_SUCCESS, 1,
       "Ravlin loaded successfully"},
      {"log store in a missing folder",
       "<setting><logger src=\"$DIR\\missing\\log.db\"/></setting>", false, EVENTLOG_ERROR_TYPE, 2,
       "Ravlin failed to load (logger) "},
      {"no settings file", nullptr, false, EVENTLOG_ERROR_TYPE, 3,
       "Ravlin failed to load (xml syntax)"},
      {"not well-formed", "<setting>", false, EVENTLOG_ERROR_TYPE, 3,
       "Ravlin failed to load (xml syntax)"},
      {"wrong root", "<Setting/>", false, EVENTLOG_ERROR_TYPE, 4,
       "Ravlin failed to load (setting)"},
  };
  for (const bool filter : {true, false}) {
    const std::string source = filter ? "RavlinFilter" : "RavlinExtension";
    for (const auto& c : cases) {
      SCOPED_TRACE(source + ": " + c.name);
      recorded_module module(c.settings);
      ASSERT_TRUE(module.redirected()) << "the DLL does not import the event-log calls";

      EXPECT_EQ(module.start(filter), c.started);
      EXPECT_EQ(calls.registered, std::vector<std::string>{source});
      ASSERT_EQ(calls.reports.size(), 1u);
      const report& r = calls.reports[0];
      EXPECT_EQ(r.source, source);
      EXPECT_EQ(r.type, c.type);
      EXPECT_EQ(r.category, 0);
      EXPECT_EQ(r.id, c.id);
      EXPECT_FALSE(r.has_sid);
      // The fixed text first; the second string is the reason.
      ASSERT_EQ(r.strings.size(), 2u);
      EXPECT_EQ(r.strings[0], c.text);
      EXPECT_FALSE(r.strings[1].empty());
      EXPECT_EQ(r.data_size, 0u);
      EXPECT_FALSE(r.has_data);
      EXPECT_EQ(calls.open_sources, 0) << "event source left registered";
      EXPECT_FALSE(calls.misuse);
    }
  }
}

// A log in PostgreSQL needs libpq.dll, which the DLL loads only for such a
// log (it imports system DLLs only): where there is none, the start fails
// and the report says why.
TEST(event_log, a_postgresql_log_without_libpq_says_so) {
  ASSERT_EQ(LoadLibraryA("libpq.dll"), nullptr) << "this prefix has a libpq.dll";
  recorded_module module(
      "<setting><logger src=\"postgresql://ravlin:pw-secret@127.0.0.1:1/log\""
      " spool=\"$DIR\\fe.pending\"/></setting>");
  ASSERT_TRUE(module.redirected());
  EXPECT_FALSE(module.start(true));
  ASSERT_EQ(calls.reports.size(), 1u);
  const report& r = calls.reports[0];
  EXPECT_EQ(r.id, 2u);
  ASSERT_EQ(r.strings.size(), 2u);
  EXPECT_EQ(r.strings[0], "Ravlin failed to load (logger) ");
  EXPECT_NE(r.strings[1].find("libpq.dll cannot be loaded"), std::string::npos) << r.strings[1];
  EXPECT_NE(r.strings[1].find("postgresql://ravlin:***@127.0.0.1:1/log"), std::string::npos)
      << r.strings[1];
  EXPECT_EQ(r.strings[1].find("pw-secret"), std::string::npos) << r.strings[1];
}

// The second start in one process is refused before the event log is touched.
TEST(event_log, a_second_start_registers_no_source) {
  recorded_module module("<setting/>");
  ASSERT_TRUE(module.redirected());
  ASSERT_TRUE(module.start(true));
  calls = event_log_calls{};
  EXPECT_FALSE(module.start(false));
  EXPECT_TRUE(calls.registered.empty());
  EXPECT_TRUE(calls.reports.empty());
}

}  // namespace
