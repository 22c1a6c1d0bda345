#include <string>

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "query_api.h"

namespace {

using ravlin::find_query_value;
using ravlin_test::query_api;

struct query_case {
  const char* text;
  const char* name;
  const char* expected;
};

TEST(FindQueryValue, ReadsTheFirstOccurrenceOfAnExactKey) {
  const query_case cases[] = {
      {"command=log", "command", "log"},
      {"x=1&command=dirs", "command", "dirs"},
      {"command=dirs&command=log", "command", "dirs"},  // first wins
      {"command=", "command", ""},
      {"", "command", ""},
      {"flag&command=dirs", "command", ""},  // the first key is "flag&command"
      {"&command=dirs", "command", ""},      // a leading '&' joins the key
      {"a=b=c&d=e", "a", "b=c"},             // '=' belongs to the value
      {"a=1&b", "b", ""},                    // no '=': not a parameter
      {"COMMAND=log", "command", ""},        // case-sensitive
      {"comm%61nd=log", "command", ""},      // keys are never decoded
      {"dn=a%20b&dp=x", "dn", "a%20b"},      // the raw value
      {"ab=1&a=2", "a", "2"},
      {"a=1&", "b", ""},
  };
  for (const query_case& c : cases) {
    EXPECT_EQ(find_query_value(c.text, c.name), c.expected) << c.text << " / " << c.name;
  }
}

TEST(QueryParam, DecodesPlusAndEscapesThroughTheHost) {
  query_api api("dn=my+dir%2Fx&tt=2011-02-01+23%3a59%3a59&empty=");
  EXPECT_EQ(ravlin::query_param(api, "dn"), "my dir/x");
  EXPECT_EQ(ravlin::query_param(api, "tt"), "2011-02-01 23:59:59");
  EXPECT_EQ(ravlin::query_param(api, "empty"), "");
  EXPECT_EQ(ravlin::query_param(api, "absent"), "");
  // Nothing is cached: each parameter fetches the query again.
  EXPECT_EQ(api.lookups["QUERY_STRING"], 4);
}

}  // namespace
