// The command endpoint's dispatcher and its two simple answers.
#include <list>
#include <ostream>
#include <string>

#include "commands/commands.h"
#include "engine/fileutil.h"

namespace ravlin {

namespace {

const char xml_declaration[] = "<?xml version=\"1.0\" ?>";

}  // namespace

void run_command(std::ostream& out, server_api& api) {
  const std::string command = query_param(api, "command");
  if (command == "log") {
    command_log(out, api);
  } else if (command == "dirs") {
    command_dirs(out, api);
  } else if (command == "clientip") {
    command_clientip(out, api);
  }
  // Any other value: an empty answer.
}

void command_dirs(std::ostream& out, server_api& api) {
  const std::string directory = api.server_variable("APPL_PHYSICAL_PATH");
  std::list<std::string> names;
  // An application path the host does not give must not turn into a listing
  // of the file system's root: it lists nothing.
  if (!directory.empty()) fileutil::list_directories(directory, names);
  out << xml_declaration << "<dirs>";
  for (const std::string& name : names) out << "<dir>" << xml_escape(name) << "</dir>";
  out << "</dirs>";
}

void command_clientip(std::ostream& out, server_api& api) {
  const std::string address = api.server_variable("REMOTE_ADDR");
  out << xml_declaration << "<clientip>" << xml_escape(address) << "</clientip>";
}

}  // namespace ravlin
