#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds ravlin and runs it in Apache httpd
# with mod_dav, as filter, on a demo site under var/, in the foreground.
# The port is 8080 unless RAVLIN_PORT says otherwise; Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
var=$root/var
port=${RAVLIN_PORT:-8080}

bash scripts/setup.sh
cmake -S . -B build
cmake --build build -j"$(nproc)" --target ravlin mod_isapi_bridge

mkdir -p "$var"/httpd/run "$var"/httpd/logs "$var"/lib "$var"/log \
  "$var"/site/docs "$var"/site/restricted "$var"/site/team \
  "$var"/mirror/docs-1 "$var"/mirror/docs-2 "$var"/mirror/restricted "$var"/mirror/team
cp build/ravlin.so "$var"/lib/ravlin.so

# The rule docs mirrors into two folders and may do everything; the rule
# restricted accepts PUT and MKCOL only; team (behind Basic authentication)
# mirrors into one folder.
cat >"$var"/lib/ravlin.setting <<SETTING
<?xml version='1.0' encoding='utf-8'?>
<setting>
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

# The web user of /team: alice, password "alice", with no local account.
htpasswd -cbB "$var"/httpd/team.htpasswd alice alice 2>/dev/null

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
conf=$var/httpd/httpd.conf
template=$(<hosts/apache/demo.conf.in)
template=${template//@VAR@/$var}
template=${template//@PORT@/$port}
template=${template//@BUILD@/$root/build}
printf '%s\n' "${template//@IDENTITY@/$identity}" >"$conf"

apache2 -t -f "$conf"
url=http://127.0.0.1:$port
cat <<HELP

ravlin is running at $url (mod_dav + ravlin as filter), files under $var.
Try:
  curl -i -T README.md $url/docs/readme.txt          # PUT, mirrored into var/mirror/docs-*
  curl -i -X MKCOL $url/docs/folder/
  curl -i -X MOVE -H "Destination: $url/docs/folder/moved.txt" $url/docs/readme.txt
  curl -i -X DELETE $url/restricted/x.txt            # refused: 500, logged
  curl -s "$url/opcheck?command=log&dn=docs&ss=1&se=1&ps=50"
  curl -s "$url/opcheck?command=dirs"; curl -s "$url/opcheck?command=clientip"
  curl -s "$url/opcheck?command=rules"                # the loaded rules
/team asks for Basic authentication (alice, password alice, no local account):
  curl -i -u alice:alice -T README.md $url/team/a.txt     # mirrored into var/mirror/team
  curl -i -u alice:alice $url/team/a.txt
  curl -i -u alice:alice -X MOVE -H "Destination: $url/team/b.txt" $url/team/a.txt
  curl -i -u alice:alice -X DELETE $url/team/b.txt
The log in a browser: $url/opcheck?command=view
Error log: $var/httpd/logs/error.log. Ctrl-C stops the server.

HELP

# httpd runs in a session of its own, so Ctrl-C reaches only this script,
# which stops httpd by its pid and waits for it.
setsid apache2 -f "$conf" -DFOREGROUND &
pid=$!
stop() {
  echo "stopping httpd (pid $pid)"
  kill -TERM "$pid" 2>/dev/null || true
}
trap stop INT TERM
wait "$pid" || true
# A signal interrupts the first wait; wait again for httpd to finish.
if kill -0 "$pid" 2>/dev/null; then wait "$pid" || true; fi
echo "httpd stopped"
exit 0
