// The command URL: a request for settings.check_path is answered by the
// module itself with a small XML document chosen by the query's "command",
// or with the page that shows the operation log in a browser.
#ifndef RAVLIN_COMMANDS_COMMANDS_H
#define RAVLIN_COMMANDS_COMMANDS_H

#include <ostream>
#include <string>

#include "commands/xml_text.h"
#include "request/server_api.h"
#include "settings/settings.h"

namespace ravlin {

// How an answer is labelled when it is sent.
enum class answer_type { xml, page };

// Writes the whole answer body for the request's query ("" for an unknown
// command) and tells its type. s is the loaded configuration: its check_enc
// decides what the answers' text may carry.
answer_type run_command(std::ostream& out, server_api& api, const settings& s);

// The header lines (each ending in CR LF) that label an answer of type,
// before its Content-Length: "Content-Type: text/xml", with ";charset=" and
// check_enc when that is set, for XML; the page's type and the rules a
// browser is to hold it to for the page.
std::string answer_headers(answer_type type, const std::string& check_enc);

std::string query_param(server_api& api, const std::string& name);
std::string find_query_value(const std::string& text, const std::string& name);
std::string decode_query_value(server_api& api, std::string raw);
std::string like_escape(const std::string& text);

void command_dirs(std::ostream& out, server_api& api, text_encoding encoding);
void command_clientip(std::ostream& out, server_api& api, text_encoding encoding);
void command_log(std::ostream& out, server_api& api, text_encoding encoding);
// The loaded rules and the logger's settings (never the database's path).
void command_rules(std::ostream& out, const settings& s, text_encoding encoding);
// The log page: a fixed document that asks this URL for "rules" and "log".
void command_view(std::ostream& out);

}  // namespace ravlin

#endif
