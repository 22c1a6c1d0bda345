// The command URL: a request for settings.check_path is answered by the
// module itself with a small XML document chosen by the query's "command".
#ifndef RAVLIN_COMMANDS_COMMANDS_H
#define RAVLIN_COMMANDS_COMMANDS_H

#include <ostream>
#include <string>

#include "request/server_api.h"

namespace ravlin {

// Writes the whole answer body for the request's query ("" for an unknown
// command).
void run_command(std::ostream& out, server_api& api);

std::string query_param(server_api& api, const std::string& name);
std::string find_query_value(const std::string& text, const std::string& name);
std::string decode_query_value(server_api& api, std::string raw);
std::string xml_escape(const std::string& text);
std::string like_escape(const std::string& text);

void command_dirs(std::ostream& out, server_api& api);
void command_clientip(std::ostream& out, server_api& api);
void command_log(std::ostream& out, server_api& api);

}  // namespace ravlin

#endif
