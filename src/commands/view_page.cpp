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
input { font: inherit; padding: .2em .35em; }
input[name=ps] { width: 6em; }
button { font: inherit; padding: .25em 1.2em; }
#state { margin: .4em 0 .8em; }
#state.error { color: #a40000; font-weight: bold; }
table { border-collapse: collapse; }
#log { width: 100%; }
th, td { border-bottom: 1px solid #ddd; padding: .25em .5em; text-align: left; vertical-align: top; }
th { background: #f0f0f0; position: sticky; top: 0; }
td.id, td.http, td.code { text-align: right; font-variant-numeric: tabular-nums; }
td.date, td.client, td.method { white-space: nowrap; }
td.uri, td.message, td.targets { font-family: ui-monospace, monospace; overflow-wrap: anywhere; }
tr.failed { background: #fdecec; }
tr.failed td.id { border-left: 4px solid #c00; }
tr.failed td.code, tr.failed td.meaning { color: #a40000; font-weight: bold; }
details { margin-top: 1.2em; }
summary { cursor: pointer; font-weight: bold; }
</style>
</head>
<body>
<h1>Operation log</h1>
<form id="filter" method="get">
<input type="hidden" name="command" value="view">
<label>Rule <input name="dn" list="rule-names" autocomplete="off"></label>
<datalist id="rule-names"></datalist>
<label>Path below the rule <input name="dp"></label>
<label>From <input name="tf" placeholder="YYYY-MM-DD HH:MM:SS"></label>
<label>To <input name="tt" placeholder="YYYY-MM-DD HH:MM:SS"></label>
<label>Rows <input name="ps" type="number" min="0" max="10000"></label>
<label class="check"><input type="checkbox" name="ss" value="1"> Successes too</label>
<label class="check"><input type="checkbox" name="se" value="1"> All clients</label>
<button type="submit">Show</button>
</form>
<p id="state" role="status">Loading...</p>
<table id="log">
<thead><tr><th>ID</th><th>Date</th><th>Client</th><th>Method</th><th>URI</th><th>HTTP</th><th>Code</th><th>Outcome</th><th>Message</th></tr></thead>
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
  var filters = ["dn", "dp", "tf", "tt", "ps", "ss", "se"];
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
    var names = document.getElementById("rule-names");
    var body = document.querySelector("#rules tbody");
    var list = [];
    Array.prototype.forEach.call(doc.getElementsByTagName("rule"), function (rule) {
      var name = childText(rule, "name");
      list.push(name);
      var option = document.createElement("option");
      option.value = name;
      names.appendChild(option);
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

  function fillForm() {
    var form = document.getElementById("filter");
    filters.forEach(function (name) {
      var input = form.elements[name];
      if (input.type === "checkbox") input.checked = value(name) === "1";
      else input.value = value(name);
    });
  }

  function showLog(doc, status) {
    var body = document.querySelector("#log tbody");
    if (!doc || doc.documentElement.nodeName !== "logs") {
      say("The log could not be read (HTTP status " + status + ").", true);
      return;
    }
    var entries = doc.getElementsByTagName("log");
    var failures = 0;
    Array.prototype.forEach.call(entries, function (entry) {
      var code = childText(entry, "statuscode");
      var failed = code !== "0";
      if (failed) failures++;
      var row = element("tr", failed ? "failed" : "ok");
      [["id", "id"], ["date", "date"], ["clientip", "client"], ["method", "method"],
       ["uri", "uri"], ["httpstatus", "http"], ["statuscode", "code"]].forEach(function (f) {
        row.appendChild(element("td", f[1], childText(entry, f[0])));
      });
      row.appendChild(element("td", "meaning",
          Object.prototype.hasOwnProperty.call(meanings, code) ? meanings[code] : "Unknown code"));
      row.appendChild(element("td", "message", childText(entry, "message")));
      body.appendChild(row);
    });
    var text = entries.length + (entries.length === 1 ? " entry" : " entries") + ", " +
        failures + (failures === 1 ? " refusal or failure" : " refusals or failures") +
        ", newest first.";
    if (value("dn") === "") text += " Choose a rule: entries are listed by the rule they fall under.";
    else if (entries.length > 0 && entries.length === Number(value("ps")))
      text += " There may be more: raise Rows, or narrow the dates.";
    say(text, false);
  }

  ask("command=rules", function (doc) {
    var rules = doc && doc.documentElement.nodeName === "rules" ? showRules(doc) : [];
    // A first visit gets a rule and a page size; the address then says
    // what the table shows, so it can be bookmarked.
    var added = [];
    if (rawValue(query, "dn") === null && rules.length > 0) {
      added.push("dn=" + encodeURIComponent(rules[0]));
    }
    if (rawValue(query, "ps") === null) added.push("ps=50");
    if (added.length > 0) {
      query += (query ? "&" : "") + added.join("&");
      history.replaceState(null, "", "?" + query);
    }
    fillForm();
    // The log's own parameters, exactly as this page's address has them:
    // the first "command" wins, so the page's comes second and is ignored.
    ask("command=log&" + query, showLog);
  });
})();
</script>
</body>
</html>
)page";

}  // namespace

void command_view(std::ostream& out) {
  out << page_head;
  for (const status_code_meaning& m : status_code_meanings()) {
    out << "<tr><td>" << m.code << "</td><td>" << xml_escape(m.words, text_encoding::utf8)
        << "</td></tr>\n";
  }
  out << page_tail;
}

}  // namespace ravlin
