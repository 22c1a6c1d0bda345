// Loading libpq and finding its calls.
#include "oplog/postgresql/libpq.h"

#include <mutex>

#include "platform/loadable.h"

namespace ravlin {
namespace distribution_log {
namespace pq {

#if defined(_WIN32)
// Also named in both failure messages that load builds, so an operator sees which file was sought.
const char* const library_name = "libpq.dll";
#else
const char* const library_name = "libpq.so.5";
#endif

namespace {

// Fills function with library's call name; false when it has none.
template <typename F>
bool find(void* library, const char* name, F& function, std::string& missing) {
  // The symbol's address is cast to F's pointer type; missing keeps only the first absent name, so
  // the reason names one function even when several are absent.
  function = reinterpret_cast<F>(ravlin_platform::library_symbol(library, name));
  if (function == nullptr && missing.empty()) missing = name;
  return function != nullptr;
}

// calls starts value-initialised, so any pointer not found stays null; reason is filled only when
// ok stays false.
struct loaded {
  api calls{};
  bool ok = false;
  std::string reason;
};

loaded load() {
  loaded result;
  std::string why;
  // why receives the loader's own reason, which is wrapped into result.reason together with what
  // the log needs.
  void* library = ravlin_platform::load_library(library_name, why);
  if (library == nullptr) {
    result.reason = std::string(library_name) + " cannot be loaded (" + why +
                    "): the PostgreSQL log needs PostgreSQL's client library, libpq";
    return result;
  }
  api& c = result.calls;
  std::string missing;
  // Every lookup runs even after one fails: with PQsocket and PQflush both absent, missing holds
  // PQsocket, the one looked up first.
  find(library, "PQconnectStartParams", c.connect_start_params, missing);
  find(library, "PQconnectPoll", c.connect_poll, missing);
  find(library, "PQstatus", c.status, missing);
  find(library, "PQerrorMessage", c.error_message, missing);
  find(library, "PQfinish", c.finish, missing);
  find(library, "PQsocket", c.socket, missing);
  find(library, "PQsetnonblocking", c.set_nonblocking, missing);
  find(library, "PQsendQuery", c.send_query, missing);
  find(library, "PQsendQueryParams", c.send_query_params, missing);
  find(library, "PQflush", c.flush, missing);
  find(library, "PQconsumeInput", c.consume_input, missing);
  find(library, "PQisBusy", c.is_busy, missing);
  find(library, "PQgetResult", c.get_result, missing);
  find(library, "PQresultStatus", c.result_status, missing);
  find(library, "PQresultErrorMessage", c.result_error_message, missing);
  find(library, "PQresultErrorField", c.result_error_field, missing);
  find(library, "PQcmdStatus", c.cmd_status, missing);
  find(library, "PQntuples", c.ntuples, missing);
  find(library, "PQnfields", c.nfields, missing);
  find(library, "PQgetvalue", c.get_value, missing);
  find(library, "PQgetisnull", c.get_is_null, missing);
  find(library, "PQgetlength", c.get_length, missing);
  find(library, "PQclear", c.clear, missing);
  find(library, "PQtransactionStatus", c.transaction_status, missing);
  find(library, "PQparameterStatus", c.parameter_status, missing);
  find(library, "PQconninfoParse", c.conninfo_parse, missing);
  find(library, "PQconninfoFree", c.conninfo_free, missing);
  find(library, "PQfreemem", c.freemem, missing);
  find(library, "PQlibVersion", c.lib_version, missing);
  find(library, "PQsetNoticeProcessor", c.set_notice_processor, missing);
  // One absent call fails the whole load, so library() hands out no table even though the pointers
  // that were found are filled.
  if (!missing.empty()) {
    result.reason = std::string(library_name) + " has no function " + missing +
                    ": it is not a libpq of release 9.1 or later";
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace

// The function-local static is initialised once even with concurrent first callers, and the
// returned pointer into it stays valid for the rest of the process.
const api* library(std::string& reason) {
  // Loaded once; a library that could not be loaded is not tried again
  // (installing it needs a restart of the server anyway).
  static const loaded once = load();
  // reason is written only on failure; a success leaves the caller's string as it was.
  if (!once.ok) {
    reason = once.reason;
    return nullptr;
  }
  return &once.calls;
}

}  // namespace pq
}  // namespace distribution_log
}  // namespace ravlin
