// The command URL over any query string, the log query included, against a
// real log file with a few rows: every answer is produced without a crash,
// and an XML answer is one document.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "commands/commands.h"
#include "oplog/distribution_log.h"
#include "request/context.h"
#include "support/fixed_context.h"

namespace {

class query_api : public ravlin::server_api {
 public:
  explicit query_api(std::string query) : query_(std::move(query)) {}
  std::string request_method() override { return "GET"; }
  std::string script_name() override { return "/ravlin"; }
  std::string path_translated() override { return "/nonexistent"; }
  std::string server_variable(const std::string& name) override {
    if (name == "QUERY_STRING") return query_;
    if (name == "REMOTE_ADDR") return "192.0.2.7";
    return "";
  }
  // A host decodes %XX escapes in place and stops at a NUL.
  std::string normalize_url(std::string& url) override {
    std::string out;
    for (std::size_t i = 0; i < url.size(); ++i) {
      if (url[i] == '%' && i + 2 < url.size() &&
          std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
        out += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += url[i];
      }
    }
    return out.substr(0, out.find('\0'));
  }

 private:
  std::string query_;
};

void open_log() {
  const std::string path = "/dev/shm/ravlin-command-fuzz-" + std::to_string(::getpid()) + ".db";
  ::unlink(path.c_str());
  if (!ravlin::distribution_log::open(path)) std::abort();
  for (const char* url : {"/docs/a.txt", "/docs/%_$x", "/pics/<&>\"'"}) {
    ravlin_test::fixed_context ctx("PUT", url, "", "", 500);
    ravlin::distribution_log::append(ctx, 22005,
                                     std::string("Could not create a file(") + url + ")");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool opened = (open_log(), true);
  (void)opened;
  // The first byte picks the answers' encoding, the rest is the query.
  ravlin::settings s;
  if (size > 0) s.check_enc = data[0] % 2 == 0 ? "" : "Shift_JIS";
  query_api api(size > 0 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : "");
  std::ostringstream out;
  const ravlin::answer_type type = ravlin::run_command(out, api, s);
  const std::string answer = out.str();
  if (type == ravlin::answer_type::xml && !answer.empty() && answer.rfind("<?xml", 0) != 0) {
    std::abort();
  }
  return 0;
}
