/*
 * Checks the SQL text that sqlite_store::select_text builds from a selection against a fixed
 * query, and checks how like_escape escapes LIKE patterns. rule_query builds the expected text,
 * and each test edits it to match the options it sets.
 */
#include <string>

#include <gtest/gtest.h>

#include "oplog/listing.h"
#include "oplog/sqlite/sqlite_store.h"

namespace {

using ravlin::distribution_log::like_escape;
using ravlin::distribution_log::selection;
using ravlin::distribution_log::sqlite_store;

// The query that readers of one rule's rows have always been given, blanks
// included; the optional clauses in their place.
std::string rule_query(const std::string& clauses) {
  // The blanks inside these literals are part of the expected text. select_text is compared byte
  // for byte, so reformatting this string breaks every comparison.
  return " SELECT                "
         "   ID,                 "
         "   Date,               "
         "   ClientIP,           "
         "   Method,             "
         "   URI,                "
         "   HTTPStatus,         "
         "   StatusCode,         "
         "   Message             "
         " FROM DistributionLog  "
         "   WHERE 1=1           "
         "     AND URI LIKE ? "
         "         ESCAPE '$' " +
         clauses +
         "   ORDER BY ID DESC "
         " ;                  ";
}

TEST(SelectText, KeepsTheRuleQueryExactlyAndAddsEachClauseInItsPlace) {
  selection s;
  s.uri_prefix = "/docs/";
  s.client = "10.0.0.5";
  // failures_only is never set here, yet the StatusCode clause appears, so a default selection
  // asks for failures only. Each clause has a space on both sides, so two clauses in a row are
  // joined by two blanks.
  EXPECT_EQ(sqlite_store::select_text(s), rule_query(" AND StatusCode <> 0  AND ClientIP = ? "));
  s.date_from = "2011";
  s.date_to = "2012";
  EXPECT_EQ(sqlite_store::select_text(s),
            rule_query(" AND StatusCode <> 0  AND ClientIP = ?  AND Date >= ?  "
                       "AND Date <= ? "));
  // Clearing failures_only, client and date_from leaves only the date_to clause, so each clause
  // depends on its own field alone.
  s.failures_only = false;
  s.client.reset();
  s.date_from.clear();
  EXPECT_EQ(sqlite_store::select_text(s), rule_query(" AND Date <= ? "));
  s.date_to.clear();
  s.limit = 7;  // the listing stops stepping; the text has no LIMIT
  EXPECT_EQ(sqlite_store::select_text(s), rule_query(""));
}

TEST(SelectText, EveryRuleHasNoUriClause) {
  selection s;
  s.failures_only = false;
  std::string every_rule = rule_query("");
  const std::string uri_clause = "     AND URI LIKE ?          ESCAPE '$' ";
  // With no uri_prefix the whole URI LIKE clause is dropped. The two literals join with ten blanks
  // before ESCAPE.
  every_rule.erase(every_rule.find(uri_clause), uri_clause.size());
  EXPECT_EQ(sqlite_store::select_text(s), every_rule);
}

TEST(SelectText, AuditFieldsFollowTheMessage) {
  selection s;
  s.uri_prefix = "/docs/";
  s.failures_only = false;
  s.audit_fields = true;
  std::string expected = rule_query("");
  // 23 is the length of the Message line. The audit columns follow it, and Message gains a comma.
  expected.replace(expected.find("   Message             "), 23,
                   "   Message,            "
                   "   UserName,           "
                   "   Destination,        "
                   "   Server,             "
                   "   Detail              ");
  EXPECT_EQ(sqlite_store::select_text(s), expected);
}

TEST(LikeEscape, EscapesWildcardsAndTheEscapeCharacter) {
  // '$' is the ESCAPE character, so '_' and '%' are each preceded by '$', and '$' itself is
  // doubled.
  EXPECT_EQ(like_escape("/my_dir/100%/"), "/my$_dir/100$%/");
  EXPECT_EQ(like_escape("a$b"), "a$$b");
  EXPECT_EQ(like_escape("plain/path"), "plain/path");
}

}  // namespace
