// The command URL over any query string, the log query included, against a
// real log file with rows of hostile text: every answer is produced without
// a crash; an XML answer is one well-formed document in its charset, and a
// JSON export is UTF-8.
#include <expat.h>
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
  for (const char* url : {"/docs/a.txt", "/docs/%_$x", "/pics/<&>\"'", "/docs/cr\r\nlf\x01",
                          "/docs/bad\xFF\xC3(\x81\x8D\xE9", "/docs/=1+2,\"x\""}) {
    ravlin_test::fixed_context ctx("PUT", url, "", "", 500);
    ravlin::distribution_log::append(ctx, 22005,
                                     std::string("Could not create a file(") + url + ")");
  }
}

struct answer_charset {
  const char* check_enc;
  const char* parsed_as;  // the charset Expat checks the answer in
};

// windows-1252 is checked as ISO-8859-1, Expat's nearest; a charset the
// module does not know must give pure ASCII.
const answer_charset charsets[] = {{"", "UTF-8"},
                                   {"ISO-8859-1", "ISO-8859-1"},
                                   {"us-ascii", "US-ASCII"},
                                   {"windows-1252", "ISO-8859-1"},
                                   {"Shift_JIS", "US-ASCII"}};

bool well_formed(const std::string& document, const char* charset) {
  XML_Parser parser = XML_ParserCreate(charset);
  const bool ok =
      XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

bool is_utf8(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ravlin::text_unit unit = ravlin::unit_at(text, at, ravlin::text_encoding::utf8);
    if (!unit.well_formed) return false;
    at += unit.length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool opened = (open_log(), true);
  (void)opened;
  // The first byte picks the answers' charset and the mode, the rest is the
  // query.
  const unsigned char pick = size > 0 ? data[0] : 0;
  const answer_charset& charset = charsets[pick % 5];
  ravlin::settings s;
  s.check_enc = charset.check_enc;
  s.rule_for("docs").targets.push_back("/m/d\xE9\r");
  const ravlin::host_mode mode =
      pick & 0x80 ? ravlin::host_mode::extension : ravlin::host_mode::filter;
  query_api api(size > 0 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : "");
  std::ostringstream out;
  const ravlin::answer_type type = ravlin::run_command(out, api, s, mode);
  const std::string answer = out.str();
  if (type == ravlin::answer_type::xml && !answer.empty() &&
      !well_formed(answer, charset.parsed_as)) {
    std::abort();
  }
  if (type == ravlin::answer_type::json && !is_utf8(answer)) std::abort();
  return 0;
}
