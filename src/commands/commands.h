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
enum class answer_type { xml, page, json, csv };

// Which entry point the module serves requests through. It decides what a
// client got when its request ran but a target failed: the refusal in
// filter mode, the executed request's own answer in extension mode.
enum class host_mode { filter, extension };

// Writes the whole answer body for the request's query ("" for an unknown
// command) and tells its type. s is the loaded configuration: its check_enc
// decides what the answers' text may carry.
answer_type run_command(std::ostream& out, server_api& api, const settings& s, host_mode mode);

// The header lines (each ending in CR LF) that label an answer of type,
// before its Content-Length: "Content-Type: text/xml", with ";charset=" and
// check_enc when that is set, for XML; the page's type and the rules a
// browser is to hold it to for the page; for the exports their type and a
// Content-Disposition that has a browser save them as a file.
std::string answer_headers(answer_type type, const std::string& check_enc);

std::string query_param(server_api& api, const std::string& name);
std::string find_query_value(const std::string& text, const std::string& name);
std::string decode_query_value(server_api& api, std::string raw);

void command_dirs(std::ostream& out, server_api& api, text_encoding encoding);
void command_clientip(std::ostream& out, server_api& api, text_encoding encoding);
// Answers XML unless the query asks for another format; tells which.
answer_type command_log(std::ostream& out, server_api& api, text_encoding encoding);
// The loaded rules, the logger's settings (never the database's path) and
// the mode.
void command_rules(std::ostream& out, const settings& s, host_mode mode, text_encoding encoding);
// The log page: a fixed document that asks this URL for "rules" and "log".
void command_view(std::ostream& out);

}  // namespace ravlin

#endif
