// libpq: PostgreSQL's client library, loaded when the first PostgreSQL log
// is opened and never before, so that the module neither links it nor
// needs it installed unless the settings ask for it. Only the calls the
// store makes are declared, with the values of libpq's enumerations (its
// stable interface since release 7.4; a test compares them with libpq's
// own header).
#ifndef RAVLIN_OPLOG_POSTGRESQL_LIBPQ_H
#define RAVLIN_OPLOG_POSTGRESQL_LIBPQ_H

#include <string>

// libpq's own opaque types.
struct pg_conn;
struct pg_result;

namespace ravlin {
namespace distribution_log {
namespace pq {

// The library's file name on this platform.
extern const char* const library_name;

// ConnStatusType
const int connection_ok = 0;
const int connection_bad = 1;
// PostgresPollingStatusType
const int polling_failed = 0;
const int polling_reading = 1;
const int polling_writing = 2;
const int polling_ok = 3;
// ExecStatusType
const int command_ok = 1;
const int tuples_ok = 2;
// PGTransactionStatusType
const int transaction_idle = 0;
// The error field with the SQLSTATE code (PG_DIAG_SQLSTATE).
const int field_sqlstate = 'C';

// PQconninfoOption
struct conninfo_option {
  char* keyword;
  char* envvar;
  char* compiled;
  char* val;
  char* label;
  char* dispchar;
  int dispsize;
};

struct api {
  pg_conn* (*connect_start_params)(const char* const* keywords, const char* const* values,
                                   int expand_dbname);
  int (*connect_poll)(pg_conn* conn);
  int (*status)(const pg_conn* conn);
  char* (*error_message)(const pg_conn* conn);
  void (*finish)(pg_conn* conn);
  int (*socket)(const pg_conn* conn);
  int (*set_nonblocking)(pg_conn* conn, int arg);
  int (*send_query)(pg_conn* conn, const char* query);
  int (*send_query_params)(pg_conn* conn, const char* command, int n_params,
                           const unsigned int* param_types, const char* const* param_values,
                           const int* param_lengths, const int* param_formats, int result_format);
  int (*flush)(pg_conn* conn);
  int (*consume_input)(pg_conn* conn);
  int (*is_busy)(pg_conn* conn);
  pg_result* (*get_result)(pg_conn* conn);
  int (*result_status)(const pg_result* res);
  char* (*result_error_message)(const pg_result* res);
  char* (*result_error_field)(const pg_result* res, int field);
  char* (*cmd_status)(pg_result* res);
  int (*ntuples)(const pg_result* res);
  int (*nfields)(const pg_result* res);
  char* (*get_value)(const pg_result* res, int row, int column);
  int (*get_is_null)(const pg_result* res, int row, int column);
  int (*get_length)(const pg_result* res, int row, int column);
  void (*clear)(pg_result* res);
  int (*transaction_status)(const pg_conn* conn);
  const char* (*parameter_status)(const pg_conn* conn, const char* name);
  conninfo_option* (*conninfo_parse)(const char* conninfo, char** errmsg);
  void (*conninfo_free)(conninfo_option* options);
  void (*freemem)(void* ptr);
  int (*lib_version)();
  using notice_processor = void (*)(void* arg, const char* message);
  notice_processor (*set_notice_processor)(pg_conn* conn, notice_processor processor, void* arg);
};

// The library, loaded on the first call; null, with why in reason, when it
// cannot be loaded or lacks a call. Safe from any thread.
const api* library(std::string& reason);

}  // namespace pq
}  // namespace distribution_log
}  // namespace ravlin

#endif
