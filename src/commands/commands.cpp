// The command endpoint's dispatcher and its simple answers.
#include <list>
#include <ostream>
#include <string>

#include "commands/commands.h"
#include "engine/fileutil.h"

namespace ravlin {

namespace {

// The page is ASCII text; the rules keep it from loading anything but this
// URL's own answers, and keep log text from ever running as markup.
const char page_headers[] =
    "Content-Type: text/html;charset=utf-8\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
    "style-src 'unsafe-inline'; connect-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'; require-trusted-types-for 'script'; trusted-types 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Cache-Control: no-store\r\n";

// The exports are files to keep: a browser saves them rather than show them.
const char json_headers[] =
    "Content-Type: application/json\r\n"
    "Content-Disposition: attachment; filename=\"operation-log.json\"\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Cache-Control: no-store\r\n";
const char csv_disposition[] =
    "Content-Disposition: attachment; filename=\"operation-log.csv\"\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Cache-Control: no-store\r\n";

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

answer_type run_command(std::ostream& out, server_api& api, const settings& s, host_mode mode) {
  const std::string command = query_param(api, "command");
  const text_encoding encoding = answer_encoding(s.check_enc);
  if (command == "log") {
    return command_log(out, api, encoding);
  } else if (command == "dirs") {
    command_dirs(out, api, encoding);
  } else if (command == "clientip") {
    command_clientip(out, api, encoding);
  } else if (command == "rules") {
    command_rules(out, s, mode, encoding);
  } else if (command == "view") {
    command_view(out);
    return answer_type::page;
  }
  // Any other value: an empty answer.
  return answer_type::xml;
}

std::string answer_headers(answer_type type, const std::string& check_enc) {
  switch (type) {
    case answer_type::page:
      return page_headers;
    case answer_type::json:
      return json_headers;
    case answer_type::csv:
      // In the charset of the XML answers, UTF-8 when they name none.
      return "Content-Type: text/csv;charset=" + (check_enc.empty() ? "utf-8" : check_enc) +
             ";header=present\r\n" + csv_disposition;
    case answer_type::xml:
      break;
  }
  std::string headers = "Content-Type: text/xml";
  if (!check_enc.empty()) headers += ";charset=" + check_enc;
  return headers + "\r\n";
}

void command_dirs(std::ostream& out, server_api& api, text_encoding encoding) {
  const std::string directory = api.server_variable("APPL_PHYSICAL_PATH");
  std::list<std::string> names;
  // An application path the host does not give must not turn into a listing
  // of the file system's root: it lists nothing.
  if (!directory.empty()) fileutil::list_directories(directory, names);
  out << xml_declaration << "<dirs>";
  for (const std::string& name : names) {
    out << "<dir>" << xml_escape(name, encoding) << "</dir>";
  }
  out << "</dirs>";
}

void command_clientip(std::ostream& out, server_api& api, text_encoding encoding) {
  const std::string address = api.server_variable("REMOTE_ADDR");
  out << xml_declaration << "<clientip>" << xml_escape(address, encoding) << "</clientip>";
}

// Rules in name order, each with its flags and its targets as requests use
// them (target lists already expanded); then the logger's values that tell
// how the command URL answers and how long rows are kept, and the mode. The
// database's path stays out: the answer goes to whoever may ask the command
// URL.
void command_rules(std::ostream& out, const settings& s, host_mode mode, text_encoding encoding) {
  out << xml_declaration << "<rules>";
  for (const auto& entry : s.path_rules) {
    const path_rule& rule = entry.second;
    const permission& p = rule.permission;
    out << "<rule><name>" << xml_escape(rule.name, encoding) << "</name>"
        << "<continue_on_fail>" << flag(rule.continue_on_fail) << "</continue_on_fail>"
        << "<permission><mkcol>" << flag(p.mkcol) << "</mkcol><copy>" << flag(p.copy)
        << "</copy><move>" << flag(p.move) << "</move><put>" << flag(p.put) << "</put><delete>"
        << flag(p.del) << "</delete></permission><targets>";
    for (const std::string& target : rule.targets) {
      out << "<target>" << xml_escape(target, encoding) << "</target>";
    }
    out << "</targets></rule>";
  }
  out << "<logger><checkpath>" << xml_escape(s.check_path, encoding) << "</checkpath><checkenc>"
      << xml_escape(s.check_enc, encoding) << "</checkenc><expires>" << s.expires
      << "</expires></logger><mode>" << (mode == host_mode::filter ? "filter" : "extension")
      << "</mode></rules>";
}

}  // namespace ravlin
