// The command "view": one page that shows the operation log in a browser.
// It is a fixed document: its script asks this same URL for the loaded rules
// and for the log, with the page's own query, and builds the table from the
// answers. Everything in it is inline, so it works where nothing else can be
// reached. Log text (URIs and messages come from clients) only ever becomes
// text nodes, never markup.
#include <ostream>

#include "commands/commands.h"
#include "commands/status_codes.h"
#include "commands/xml_text.h"

namespace ravlin {

namespace {

// The page up to the opening of the status-code table's body: the styles, the filter form and the
// empty log and rule tables. The form's input names dn, dp, tf, tt, ps, ss and se are the log
// command's own parameters, so the form's query can be handed on unchanged. The Server header
// carries class server so the script can hide it together with the cells when only one server
// appears.
const char page_head[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Operation log - ravlin</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1em 1.5em; color: #1d1d1f; }
h1 { font-size: 1.4em; margin: 0 0 .6em; }
form { display: flex; flex-wrap: wrap; gap: .5em 1em; align-items: flex-end; margin-bottom: .8em; }
label { display: flex; flex-direction: column; font-size: 12px; color: #555; }
label.check { flex-direction: row; align-items: center; gap: .3em; font-size: 14px; color: #1d1d1f; }
input, select { font: inherit; padding: .2em .35em; }
input[name=ps] { width: 6em; }
button { font: inherit; padding: .25em 1.2em; }
#export { margin-left: auto; font-size: 13px; }
#export a { margin-left: .6em; }
#state { margin: .4em 0 .8em; }
#state.error { color: #a40000; font-weight: bold; }
table { border-collapse: collapse; }
#log { width: 100%; }
th, td { border-bottom: 1px solid #ddd; padding: .25em .5em; text-align: left; vertical-align: top; }
th { background: #f0f0f0; position: sticky; top: 0; }
td.id, td.http, td.code { text-align: right; font-variant-numeric: tabular-nums; }
td.date, td.client, td.method, td.http { white-space: nowrap; }
td.uri, td.message, td.targets, td.server { font-family: ui-monospace, monospace; overflow-wrap: anywhere; }
.user, .destination, .detail, .since { display: block; }
.user, .since { color: #555; font-size: 12px; }
.count { display: inline-block; margin-left: .4em; padding: 0 .4em; border-radius: .8em;
  background: #a40000; color: #fff; font-size: 12px; font-weight: bold; }
tr.failed { background: #fdecec; }
tr.failed td.id { border-left: 4px solid #c00; }
tr.failed td.code, tr.failed td.meaning, td.http .refused { color: #a40000; font-weight: bold; }
.detail { font-weight: normal; color: #1d1d1f; }
details { margin-top: 1.2em; }
summary { cursor: pointer; font-weight: bold; }
</style>
</head>
<body>
<h1>Operation log</h1>
<form id="filter" method="get">
<label>Rule <select name="dn"><option value="">All rules</option></select></label>
<label>Path below the rule <input name="dp"></label>
<label>From <input name="tf" placeholder="YYYY-MM-DD HH:MM:SS"></label>
<label>To <input name="tt" placeholder="YYYY-MM-DD HH:MM:SS"></label>
<label>Rows <input name="ps" type="number" min="0" max="10000"></label>
<label class="check"><input type="checkbox" name="ss" value="1"> Successes too</label>
<label class="check"><input type="checkbox" name="se" value="1"> All clients</label>
<button type="submit">Show</button>
<span id="export">Save as <a id="export-csv" href="#">CSV</a> <a id="export-json" href="#">JSON</a></span>
</form>
<p id="state" role="status">Loading...</p>
<table id="log">
<thead><tr><th>ID</th><th>Date</th><th>Client</th><th>Method</th><th>URI</th><th>HTTP</th><th>Code</th><th>Outcome</th><th>Message</th><th class="server">Server</th></tr></thead>
<tbody></tbody>
</table>
<details id="rules"><summary>Loaded rules</summary>
<table><thead><tr><th>Rule</th><th>Permitted</th><th>On a failed target</th><th>Targets</th></tr></thead>
<tbody></tbody></table>
</details>
<details><summary>Status codes</summary>
<table id="codes"><thead><tr><th>Code</th><th>Meaning</th></tr></thead>
<tbody>
)page";

// After the rows of the status-code table.
const char page_tail[] = R"page(</tbody></table>
</details>
<script>
"use strict";
(function () {
  var filters = ["dn", "dp", "tf", "tt", "ps", "ss", "se", "rules"];
  var query = location.search.replace(/^\?/, "");

  // A parameter read as the module reads it: a key runs up to the next '='
  // (an '&' before it belongs to the key), a value up to the next '&', and
  // the first occurrence wins. null when absent.
  function rawValue(text, name) {
    var at = 0;
    while (at < text.length) {
      var eq = text.indexOf("=", at);
      if (eq < 0) return null;
      var amp = text.indexOf("&", eq + 1);
      var end = amp < 0 ? text.length : amp;
      if (text.substring(at, eq) === name) return text.substring(eq + 1, end);
      if (amp < 0) return null;
      at = amp + 1;
    }
    return null;
  }

  function value(name) {
    var raw = rawValue(query, name);
    if (raw === null) return "";
    raw = raw.replace(/\+/g, " ");
    try {
      return decodeURIComponent(raw);
    } catch (e) {
      return raw;
    }
  }

  function element(name, className, text) {
    var e = document.createElement(name);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function childText(node, name) {
    var found = node.getElementsByTagName(name)[0];
    return found ? found.textContent : "";
  }

  function say(text, isError) {
    var state = document.getElementById("state");
    state.textContent = text;
    state.className = isError ? "error" : "";
  }

  // One answer of this URL as a parsed XML document (null when it is not).
  function ask(commandQuery, then) {
    var request = new XMLHttpRequest();
    request.open("GET", location.pathname + "?" + commandQuery);
    request.responseType = "document";
    request.timeout = 60000;
    request.onload = function () {
      then(request.status === 200 ? request.responseXML : null, request.status);
    };
    request.onerror = request.ontimeout = function () { then(null, 0); };
    request.send();
  }

  var meanings = {};
  Array.prototype.forEach.call(document.querySelectorAll("#codes tbody tr"), function (row) {
    meanings[row.cells[0].textContent] = row.cells[1].textContent;
  });

  function showRules(doc) {
    var body = document.querySelector("#rules tbody");
    var list = [];
    Array.prototype.forEach.call(doc.getElementsByTagName("rule"), function (rule) {
      var name = childText(rule, "name");
      list.push(name);
      var permitted = ["mkcol", "copy", "move", "put", "delete"].filter(function (m) {
        return childText(rule.getElementsByTagName("permission")[0] || rule, m) === "true";
      });
      var targets = Array.prototype.map.call(rule.getElementsByTagName("target"), function (t) {
        return t.textContent;
      });
      var row = element("tr");
      row.appendChild(element("td", "name", name));
      row.appendChild(element("td", "", permitted.join(" ").toUpperCase() || "nothing"));
      row.appendChild(element("td", "", childText(rule, "continue_on_fail") === "true"
          ? "go on with the others" : "stop"));
      var cell = element("td", "targets");
      targets.forEach(function (t, i) {
        if (i > 0) cell.appendChild(element("br"));
        cell.appendChild(document.createTextNode(t));
      });
      row.appendChild(cell);
      body.appendChild(row);
    });
    return list;
  }

  // The rule list offers the loaded rules, and the address's rule when it
  // is no longer loaded (its rows are still in the log).
  function fillForm(rules) {
    var form = document.getElementById("filter");
    var select = form.elements.dn;
    var names = rules.slice();
    var dn = value("rules") === "all" ? "" : value("dn");
    if (dn !== "" && names.indexOf(dn) < 0) names.push(dn);
    names.forEach(function (name) {
      var option = element("option", "", name);
      option.value = name;
      select.appendChild(option);
    });
    select.value = dn;
    ["dp", "tf", "tt", "ps"].forEach(function (name) { form.elements[name].value = value(name); });
    ["ss", "se"].forEach(function (name) { form.elements[name].checked = value(name) === "1"; });
    form.elements.dp.disabled = dn === "";
    select.addEventListener("change", function () { form.elements.dp.disabled = select.value === ""; });
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      location.assign("?" + formQuery(form));
    });
  }

  // The address for the form's values: a rule, or every rule.
  function formQuery(form) {
    var parts = ["command=view"];
    function add(name, text) {
      if (text !== "") parts.push(name + "=" + encodeURIComponent(text));
    }
    if (form.elements.dn.value === "") {
      parts.push("rules=all");
    } else {
      add("dn", form.elements.dn.value);
      add("dp", form.elements.dp.value);
    }
    add("tf", form.elements.tf.value);
    add("tt", form.elements.tt.value);
    parts.push("ps=" + encodeURIComponent(form.elements.ps.value));
    ["ss", "se"].forEach(function (name) {
      if (form.elements[name].checked) parts.push(name + "=1");
    });
    return parts.join("&");
  }

  // The fields that make two entries the same event: one client repeating
  // a request that is refused (or fails) the same way each time.
  var sameness = ["clientip", "user", "method", "uri", "destination", "httpstatus", "statuscode",
                  "message", "server", "detail"];

  function readEntry(node) {
    var entry = {};
    ["id", "date"].concat(sameness).forEach(function (name) { entry[name] = childText(node, name); });
    return entry;
  }

  // Consecutive identical refusals and failures become one group with a count.
  function fold(entries) {
    var groups = [];
    entries.forEach(function (entry) {
      var last = groups[groups.length - 1];
      if (last && entry.statuscode !== "0" && sameness.every(function (name) {
            return last.entry[name] === entry[name];
          })) {
        last.count++;
        last.oldest = entry;
      } else {
        groups.push({entry: entry, count: 1, oldest: entry});
      }
    });
    return groups;
  }

  // What the client was answered. A refused request never ran (the row's
  // status is 0): the client got the refusal. In filter mode a failed
  // target turns the request's 2xx into the refusal too; in extension mode
  // the client already had the answer.
  function httpCell(entry, mode) {
    var cell = element("td", "http", entry.httpstatus);
    var status = Number(entry.httpstatus);
    if (/^1[123]\d\d\d$/.test(entry.statuscode)) {
      cell.textContent = "";
      cell.appendChild(element("span", "refused", "500"));
      cell.title = "Refused before it ran: the client was answered 500 Internal Server Error.";
    } else if (mode === "filter" && /^22/.test(entry.statuscode) && status >= 200 &&
               status < 300) {
      cell.textContent = entry.httpstatus + " \u2192 ";
      cell.appendChild(element("span", "refused", "500"));
      cell.title = "The request ran (" + entry.httpstatus + "), a target failed, so the client " +
          "was answered 500 Internal Server Error.";
    }
    return cell;
  }

  function showLog(doc, status, mode) {
    var body = document.querySelector("#log tbody");
    if (!doc || doc.documentElement.nodeName !== "logs") {
      say("The log could not be read (HTTP status " + status + ").", true);
      return;
    }
    var error = doc.documentElement.getAttribute("error");
    if (error) {
      say(error, true);
      return;
    }
    var entries = Array.prototype.map.call(doc.getElementsByTagName("log"), readEntry);
    var groups = fold(entries);
    var servers = {};
    entries.forEach(function (entry) { servers[entry.server] = true; });
    var showServer = Object.keys(servers).length > 1;
    document.querySelectorAll("#log .server").forEach(function (cell) {
      cell.hidden = !showServer;
    });
    var failures = 0;
    groups.forEach(function (group) {
      var entry = group.entry;
      var failed = entry.statuscode !== "0";
      if (failed) failures += group.count;
      var row = element("tr", failed ? "failed" : "ok");
      row.dataset.count = group.count;
      row.appendChild(element("td", "id", entry.id));
      var date = element("td", "date", entry.date);
      if (group.count > 1) date.appendChild(element("span", "since", "since " + group.oldest.date));
      row.appendChild(date);
      var client = element("td", "client", entry.clientip);
      if (entry.user !== "") client.appendChild(element("span", "user", entry.user));
      row.appendChild(client);
      row.appendChild(element("td", "method", entry.method));
      var uri = element("td", "uri", entry.uri);
      if (entry.destination !== "") {
        uri.appendChild(element("span", "destination", "\u2192 " + entry.destination));
      }
      row.appendChild(uri);
      row.appendChild(httpCell(entry, mode));
      row.appendChild(element("td", "code", entry.statuscode));
      var meaning = element("td", "meaning", Object.prototype.hasOwnProperty.call(meanings,
          entry.statuscode) ? meanings[entry.statuscode] : "Unknown code");
      if (group.count > 1) {
        var count = element("span", "count", "\u00d7" + group.count);
        count.title = group.count + " identical entries in a row; the newest is shown.";
        meaning.appendChild(count);
      }
      if (entry.detail !== "") meaning.appendChild(element("span", "detail", entry.detail));
      row.appendChild(meaning);
      row.appendChild(element("td", "message", entry.message));
      var server = element("td", "server", entry.server);
      server.hidden = !showServer;
      row.appendChild(server);
      body.appendChild(row);
    });
    var text = entries.length + (entries.length === 1 ? " entry" : " entries");
    if (groups.length !== entries.length) text += " in " + groups.length + " rows";
    text += ", " + failures + (failures === 1 ? " refusal or failure" : " refusals or failures") +
        ", newest first.";
    if (entries.length > 0 && entries.length === Number(value("ps"))) {
      text += " There may be more: raise Rows, or narrow the dates.";
    }
    say(text, false);
  }

  // A first visit shows the whole site: every rule, client and outcome,
  // 100 entries. An address without a rule shows every rule. The address
  // then says what the table shows, so it can be bookmarked.
  var first = filters.every(function (name) { return rawValue(query, name) === null; });
  var added = first ? ["rules=all", "ss=1", "se=1", "ps=100"]
      : value("dn") === "" && value("rules") !== "all" ? ["rules=all"] : [];
  if (added.length > 0) {
    query += (query ? "&" : "") + added.join("&");
    history.replaceState(null, "", "?" + query);
  }
  // The log's own parameters, exactly as this page's address has them: the
  // first "command" and "format" win, so the page's own come first.
  var logQuery = "command=log&format=xml&fields=all&" + query;
  document.getElementById("export-csv").href = "?command=log&format=csv&" + query;
  document.getElementById("export-json").href = "?command=log&format=json&" + query;

  ask("command=rules", function (doc) {
    var rules = doc && doc.documentElement.nodeName === "rules";
    fillForm(rules ? showRules(doc) : []);
    var mode = rules ? childText(doc.documentElement, "mode") : "";
    ask(logQuery, function (log, status) { showLog(log, status, mode); });
  });
})();
</script>
</body>
</html>
)page";

}  // namespace

// Writes the same bytes on every call and reads nothing of the request; only the script in the
// browser reads the query. The script folds runs of consecutive entries with a non-zero statuscode
// whose client, user, method, uri, destination, HTTP status, code, message, server and detail all
// match. For example, three such identical refusals show as one row: the newest entry, a ×3 badge,
// and "since" the oldest date.
void command_view(std::ostream& out) {
  // page_head ends inside the open tbody of #codes, so nothing but table rows may be written
  // between it and page_tail.
  out << page_head;
  // One row per status code, in the order status_code_meanings gives. The script reads these rows
  // back to label each log entry, keyed by the code's text, so a code absent here shows as
  // "Unknown code".
  for (const status_code_meaning& m : status_code_meanings()) {
    // The code is written as decimal digits. The words go through xml_escape as UTF-8, matching
    // the page's meta charset, so an & or < stays text. For example, {12001, "MKCOL not
    // permitted"} becomes <tr><td>12001</td><td>MKCOL not permitted</td></tr>.
    out << "<tr><td>" << m.code << "</td><td>" << xml_escape(m.words, text_encoding::utf8)
        << "</td></tr>\n";
  }
  // Closes the codes table and adds the script, which must follow the rows because it collects
  // them from the document once, as it runs. On a first visit, with none of its filter parameters
  // present, the script appends rules=all&ss=1&se=1&ps=100 to the address. It then asks
  // command=rules, fills the form, and asks command=log&format=xml&fields=all followed by the
  // page's query, so its own command and format come first and win.
  out << page_tail;
}

}  // namespace ravlin
