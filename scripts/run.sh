#!/usr/bin/env bash
# Builds ravlin and runs it in Apache httpd with mod_dav, as filter, on a demo
# site under var/, in the foreground. The port is 8080 unless RAVLIN_PORT says
# otherwise.
#
#   Stop:    Ctrl-C (or: apache2 -f var/httpd/httpd.conf -k stop)
#   Reload:  apache2 -t -f $PWD/var/httpd/httpd.conf && apache2 -f $PWD/var/httpd/httpd.conf -k graceful
#            (the test checks the configuration and ravlin.setting; then
#            every worker re-reads ravlin.setting. "-k graceful" alone does
#            not test first: a broken file would make the site answer 500)
#
# Your edits stay: var/lib/ravlin.setting and var/httpd/httpd.conf are
# written only when absent; delete them to get the demo's own again. Run a
# second time while the server runs, it installs the new build beside the
# loaded one (a new file renamed into place, never written over) and leaves
# the server running; a graceful reload then loads it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
var=$root/var
lib=$var/lib
conf=$var/httpd/httpd.conf
settings=$lib/ravlin.setting
pidfile=$var/httpd/run/httpd.pid
port=${RAVLIN_PORT:-8080}
url=http://127.0.0.1:$port

bash scripts/setup.sh run
# A build of its own: the demo needs neither the tests nor the benchmarks.
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DRAVLIN_BUILD_BENCH=OFF >/dev/null
cmake --build build-run -j"$(nproc)" --target ravlin mod_isapi_bridge ravlin-check ravlin-sync

mkdir -p "$var"/httpd/run "$var"/httpd/logs "$lib" "$var"/log \
  "$var"/site/docs "$var"/site/restricted "$var"/site/team \
  "$var"/mirror/docs-1 "$var"/mirror/docs-2 "$var"/mirror/restricted "$var"/mirror/team

# Installs a file under a temporary name and renames it into place: a
# process that has the old file loaded keeps its own copy of it, intact.
install_file() {
  local from=$1 to=$2
  if cmp -s "$from" "$to"; then return; fi
  cp "$from" "$to.new.$$"
  mv -f "$to.new.$$" "$to"
  echo "run.sh: installed $to"
}
install_file build-run/ravlin.so "$lib"/ravlin.so
install_file build-run/mod_isapi_bridge.so "$lib"/mod_isapi_bridge.so
install_file build-run/ravlin-check "$lib"/ravlin-check
install_file build-run/ravlin-sync "$lib"/ravlin-sync

# The rule docs mirrors into two folders and may do everything; the rule
# restricted accepts PUT and MKCOL only; team (behind Basic authentication)
# mirrors into one folder. Refusals answer 403 with a line saying why:
# WebDAV clients retry a 500, taking it for a server fault.
if [[ -e $settings ]]; then
  echo "run.sh: keeping your settings $settings (delete it to get the demo's again)"
else
  cat >"$settings" <<SETTING
<?xml version='1.0' encoding='utf-8'?>
<setting refusal='403'>
  <destination name='docs' continue_on_fail='false'>
    <target path='$var/mirror/docs-1'/>
    <target path='$var/mirror/docs-2'/>
  </destination>
  <destination name='restricted' continue_on_fail='false'>
    <target path='$var/mirror/restricted'/>
    <permission mkcol='true' copy='false' move='false' put='true' delete='false'/>
  </destination>
  <destination name='team' continue_on_fail='false'>
    <target path='$var/mirror/team'/>
  </destination>
  <logger src='$var/log/ravlin.db' checkpath='/opcheck' checkenc='utf-8' expires='720' journal='wal'/>
</setting>
SETTING
  echo "run.sh: wrote the demo's settings $settings"
fi

# The web user of /team: alice, password "alice", with no local account.
if [[ ! -e $var/httpd/team.htpasswd ]]; then
  htpasswd -cbB "$var"/httpd/team.htpasswd alice alice 2>/dev/null
fi

# As root, httpd's workers run as www-data and keep only the right to act as
# a request's user; the folders they write must be theirs.
identity="# not root: the workers keep this user"
if [[ $EUID -eq 0 ]]; then
  identity=$'User www-data\nGroup www-data\nIsapiKeepCapabilities On'
  chown -R www-data:www-data "$var"/site "$var"/mirror "$var"/log "$var"/httpd/run
  chmod 750 "$var"/log  # the log is written as the server only
  if ! runuser -u www-data -- test -w "$var/site/docs"; then
    echo "run.sh: the workers (www-data) cannot reach $var: a folder above it is closed" >&2
    echo "to other users (such as /root). Let them pass, e.g. chmod o+x on those folders," >&2
    echo "or place the project elsewhere (/srv, /opt)." >&2
    exit 1
  fi
fi
if [[ -e $conf ]]; then
  echo "run.sh: keeping your httpd configuration $conf (delete it to get the demo's again)"
else
  template=$(<hosts/apache/demo.conf.in)
  template=${template//@VAR@/$var}
  template=${template//@PORT@/$port}
  template=${template//@BUILD@/$lib}
  printf '%s\n' "${template//@IDENTITY@/$identity}" >"$conf"
  echo "run.sh: wrote the httpd configuration $conf"
fi
listen=$(sed -n 's/^Listen[[:space:]]\{1,\}//p' "$conf" | head -n1)
url=http://${listen:-127.0.0.1:$port}

# A server of ours already running keeps running: it has its own copies of
# the libraries, and a graceful reload loads the new ones.
if [[ -s $pidfile ]] && kill -0 "$(<"$pidfile")" 2>/dev/null; then
  echo
  echo "ravlin is already running at $url (httpd pid $(<"$pidfile")); it was left alone."
  echo "To load the new build and re-read $settings:"
  echo "  apache2 -t -f $conf && apache2 -f $conf -k graceful"
  exit 0
fi

# The configuration test runs ravlin-check on the settings as well.
if ! apache2 -t -f "$conf"; then
  echo "run.sh: the configuration test failed; fix $settings or $conf (or delete them)" >&2
  exit 1
fi
# A port taken by another program would only show in httpd's error log.
if (exec 3<>"/dev/tcp/${listen%:*}/${listen##*:}") 2>/dev/null; then
  echo "run.sh: ${listen} is in use by another program; choose another port with" >&2
  echo "RAVLIN_PORT=8081 (and delete $conf, which holds the old one)" >&2
  exit 1
fi

# httpd runs in a session of its own, so Ctrl-C reaches only this script,
# which stops httpd by its pid and waits for it.
setsid apache2 -f "$conf" -DFOREGROUND &
pid=$!
stop() {
  echo "stopping httpd (pid $pid)"
  kill -TERM "$pid" 2>/dev/null || true
}
trap stop INT TERM

# "running" only once the server answers.
for _ in $(seq 1 150); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "run.sh: httpd did not start; the end of $var/httpd/logs/error.log:" >&2
    tail -n 20 "$var"/httpd/logs/error.log >&2 || true
    exit 1
  fi
  if curl -s -o /dev/null --max-time 1 "$url/"; then break; fi
  sleep 0.1
done
if ! curl -s -o /dev/null --max-time 1 "$url/"; then
  echo "run.sh: httpd does not answer at $url; see $var/httpd/logs/error.log" >&2
  stop
  wait "$pid" || true
  exit 1
fi

cat <<HELP

ravlin is running at $url (mod_dav + ravlin as filter), files under $var.
Try:
  curl -i -T README.md $url/docs/readme.txt          # PUT, mirrored into var/mirror/docs-*
  curl -i -X MKCOL $url/docs/folder/
  curl -i -X MOVE -H "Destination: $url/docs/folder/moved.txt" $url/docs/readme.txt
  curl -i -X DELETE $url/restricted/x.txt            # refused: 403 and why, logged
  curl -s "$url/opcheck?command=log&dn=docs&ss=1&se=1&ps=50"
  curl -s "$url/opcheck?command=dirs"; curl -s "$url/opcheck?command=clientip"
  curl -s "$url/opcheck?command=rules"                # the loaded rules
  curl -s "$url/opcheck?command=health"               # targets and log, for monitoring
/team asks for Basic authentication (alice, password alice, no local account):
  curl -i -u alice:alice -T README.md $url/team/a.txt     # mirrored into var/mirror/team
  curl -i -u alice:alice $url/team/a.txt
  curl -i -u alice:alice -X MOVE -H "Destination: $url/team/b.txt" $url/team/a.txt
  curl -i -u alice:alice -X DELETE $url/team/b.txt
The log in a browser: $url/opcheck?command=view
Settings: $settings (check: $lib/ravlin-check)
Mirrors against the site: $lib/ravlin-sync --site $var/site (--help for repairs)
Reload them: apache2 -t -f $conf && apache2 -f $conf -k graceful
Error log: $var/httpd/logs/error.log. Ctrl-C stops the server.

HELP

wait "$pid" || true
# A signal interrupts the first wait; wait again for httpd to finish.
if kill -0 "$pid" 2>/dev/null; then wait "$pid" || true; fi
echo "httpd stopped"
exit 0
