#!/usr/bin/env bash
# A tour of the plug-in through the devkit host: identification, a refused and an accepted factory,
# events answered at once, a VM brought up by an action, put to sleep and woken by the next action,
# a cancelled run, files written, slept over and read back, two actors of one factory whose VMs
# share one sidecar, real programs in a VM over the actor's files, in the VM's sandbox (and a shell
# whose program is missing, with the plug-in's own log on to say why), an agent
# session of the devkit agent, created, listed and closed, and prompts whose agents (the devkit agent,
# and the SDK's example agent where setup installed it) ask a permission question that the host
# answers while the prompt runs, and a cron job ticking each second. Each line the host prints is one
# JSON record.
set -euo pipefail
host=${1:-build/release/bin/velkor-dev-host}
sidecar=${2:-$(dirname "$host")/velkor-dev-sidecar}

echo "## the plug-in's own log, where its warnings go, is off unless VELKOR_PLUGIN_LOG holds a filter:"
echo "## with VELKOR_PLUGIN_LOG=warn its warnings and errors go to standard error, one line each"
echo

echo "## a configuration that is not JSON is refused"
"$host" --config 'not json' || true

echo
echo "## an actor whose first action brings its VM up in a devkit sidecar; sleep takes it down"
"$host" --config '{}' --sidecar "$sidecar" \
  'event 2' \
  'event 5' \
  'event 4' \
  'action stat ["/"]' \
  'http GET /preview/0f8fad5b-d9cb-469f-a165-70867728950e/index.html' \
  'sleep' \
  'action stat ["/"]' \
  'cancel'

echo
echo "## files land in the actor's storage through the VM, and are there for the next VM after a sleep"
db=$(mktemp -u /tmp/velkor-demo-XXXXXX.db)
"$host" --config '{}' --sidecar "$sidecar" --db "$db" \
  'action writeFiles [[{"path": "/workspace/notes/todo.txt", "content": "write the demo"}, ["/workspace/notes/old.txt", [104, 105]], ["/proc/x", "no"]]]' \
  'action readdirRecursive ["/workspace"]' \
  'action readFile ["/workspace/a//b"]' \
  'sleep' \
  'action readFile ["/workspace/notes/todo.txt"]' \
  'action mkdir ["/workspace/notes/todo.txt"]' \
  'action deleteFile ["/workspace/notes/old.txt"]' \
  'action readdirEntries ["/workspace/notes"]'
echo "## another host process over the same storage file reads them back"
"$host" --config '{}' --sidecar "$sidecar" --db "$db" \
  'action readFiles [["/workspace/notes/todo.txt", "/workspace/notes/old.txt", "relative"]]'
rm -f "$db"

echo
echo "## a signed preview link to a program in the VM, opened through the host's HTTP front, withdrawn"
# The VM's ports are its own: a program in it serves port 8000, which only that VM's fetches reach.
db=$(mktemp -u /tmp/velkor-demo-XXXXXX.db)
out=$(mktemp)
"$host" --config '{}' --sidecar "$sidecar" --db "$db" \
  'action writeFile ["/workspace/index.html", "hello from the VM\n"]' 'action createSignedPreviewUrl [8000, 0]' | tee "$out"
link=$(sed -n 's/.*"path":"\([^"]*\)".*/\1/p' "$out")
token=${link##*/}
# The link outlives the host process: a second one, over the same storage, serves it on its front.
serve='action spawn ["python3", ["-m", "http.server", "8000", "--bind", "127.0.0.1", "--directory", "/workspace"]]'
listening='action exec ["python3 -c \"import socket, time\nwhile True:\n  try:\n    socket.create_connection((\u0027127.0.0.1\u0027, 8000)).close(); break\n  except OSError: time.sleep(0.05)\""]'
"$host" --config '{}' --sidecar "$sidecar" --db "$db" --http 127.0.0.1:0 \
  "$serve" "$listening" 'action vmFetch [8000, "/index.html"]' 'wait-http 1' \
  "action expireSignedPreviewUrl [\"$token\"]" 'wait-http 2' > "$out" &
host_pid=$!
until front_port=$(sed -n 's/.*"port":\([0-9]*\),"type":"http_listening".*/\1/p' "$out") && [ -n "$front_port" ]; do
  sleep 0.1
done
get() {  # one HTTP GET to the front with bash alone: the status line and the body
  exec 4<>"/dev/tcp/127.0.0.1/$front_port"
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&4
  tr -d '\r' <&4 | sed -n '1p;/^$/,$p' | sed '/^$/d'
  exec 4<&-
}
until grep -q '"statusText"' "$out"; do sleep 0.1; done  # the VM's server answers
echo "GET $link/index.html through the host's front:"
get "$link/index.html"
until grep -q '"value":null' "$out"; do sleep 0.1; done  # the link is withdrawn
echo "GET $link/index.html once withdrawn:"
get "$link/index.html"
wait "$host_pid"
grep -v '"processOutput"' "$out"
rm -f "$db" "$out"

echo
echo "## two actors of one factory share the pooled devkit sidecar: actor 1's sleep leaves actor 2's VM up"
"$host" --config '{}' --sidecar "$sidecar" --actors 2 \
  '@1 action stat ["/"]' \
  '@2 action stat ["/"]' \
  '@1 sleep' \
  '@2 action stat ["/"]'

echo
echo "## real programs in the VM, over the actor's own files (processOutput and shellData carry base64)"
db=$(mktemp -u /tmp/velkor-demo-XXXXXX.db)
"$host" --config '{}' --sidecar "$sidecar" --db "$db" \
  'action writeFiles [[{"path": "/workspace/fruit.txt", "content": "pear\napple\nfig\n"}]]' \
  'action exec ["sort fruit.txt > sorted.txt && wc -l sorted.txt", {"cwd": "/workspace"}]' \
  'sleep' \
  'action exec ["cat /workspace/sorted.txt"]' \
  'action readFile ["/workspace/sorted.txt"]'
echo "## a program heard as it prints, stopped with SIGTERM (143); one that ignores it, killed (137)"
"$host" --config '{}' --sidecar "$sidecar" \
  'action spawn ["sh", ["-c", "i=0; while :; do i=$((i+1)); echo tick $$i; sleep 0.2; done"]]' \
  'action exec ["sleep 0.5"]' \
  'action stopProcess [1000000]' \
  'action waitProcess [1000000]' \
  'action spawn ["sh", ["-c", "trap \"echo ignored\" TERM; while :; do sleep 0.1; done"]]' \
  'action exec ["sleep 0.3"]' \
  'action stopProcess [1000001]' \
  'action exec ["sleep 0.3"]' \
  'action allProcesses' \
  'action killProcess [1000001]' \
  'action waitProcess [1000001]'
echo "## standard input through wc -c, and a terminal resized to 100 x 40"
"$host" --config '{}' --sidecar "$sidecar" \
  'action spawn ["wc", ["-c"], {"streamStdin": true}]' \
  'action writeProcessStdin [1000000, "hello world"]' \
  'action closeProcessStdin [1000000]' \
  'action waitProcess [1000000]' \
  'action openShell' \
  'action resizeShell ["shell-1", 100, 40]' \
  'action writeShell ["shell-1", "stty size; exit\n"]' \
  'action waitShell ["shell-1"]'
echo "## a shell whose program does not exist, with VELKOR_PLUGIN_LOG=warn: the client hears only"
echo "## \"shell not found: shell-1\"; the plug-in's warning says why"
VELKOR_PLUGIN_LOG=warn "$host" --config '{}' --sidecar "$sidecar" \
  'action openShell [{"command": "no-such-shell"}]' \
  'action waitShell ["shell-1"]' 2>&1
echo "## what a command cannot do: write /usr, read this machine's secrets, see its files, reach its ports"
"$host" --config '{}' --sidecar "$sidecar" \
  'action exec ["echo x > /usr/x"]' \
  'action exec ["id; head -c 1 /etc/shadow"]' \
  'action vmFetch [22, "/"]' \
  "action exec [\"cat $(realpath "$sidecar")\"]"
rm -f "$db"

echo
echo "## an agent session in the VM: the devkit agent's first words broadcast and stored, listed running, closed"
"$host" --config '{}' --sidecar "$sidecar" \
  'action createSession ["devkit", {"env": {"VELKOR_DEVKIT_AGENT_SESSION_ID": "devkit-demo", "VELKOR_DEVKIT_AGENT_START": "say hello from the agent"}}]' \
  'action exec ["sleep 0.2"]' \
  'action listPersistedSessions' \
  'action getSessionEvents ["devkit-demo"]' \
  'action closeSession ["devkit-demo"]' \
  'action listPersistedSessions' \
  'action closeSession ["nobody"]'

echo
echo "## a prompt whose agent asks a question: \"permissionRequest\", answered once while the prompt runs; the"
echo "## prompt's reply (printed when it comes) holds what the agent said"
"$host" --config '{}' --sidecar "$sidecar" \
  'action createSession ["devkit", {"env": {"VELKOR_DEVKIT_AGENT_SESSION_ID": "devkit-asks"}}]' \
  'action& sendPrompt ["devkit-asks", "say may I?; permission; say thank you"]' \
  'answer-permission once' \
  'action closeSession ["devkit-asks"]'

echo
echo "## a cron job every second: each run heard as \"cronEvent\" (fire, then complete), its ticks in the"
echo "## actor's file; listed, cancelled; a schedule that cannot be read, and a program that does not exist"
"$host" --config '{}' --sidecar "$sidecar" \
  'action scheduleCron [{"id": "ticker", "schedule": "* * * * * *", "action": {"type": "exec", "command": "sh", "args": ["-c", "echo tick >> /workspace/ticks"]}}]' \
  'action exec ["sleep 3.2"]' \
  'action listCronJobs' \
  'action cancelCronJob ["ticker"]' \
  'action exec ["cat /workspace/ticks"]' \
  'action scheduleCron [{"schedule": "0 0 32 * *", "action": {"type": "exec", "command": "true"}}]' \
  'action scheduleCron [{"id": "missing", "schedule": "* * * * * *", "action": {"type": "exec", "command": "/no/such/program"}}]' \
  'action exec ["sleep 1.2"]' \
  'action cancelCronJob ["missing"]'

agents=${VELKOR_DEV_SIDECAR_AGENTS:-$(dirname "$sidecar")/../agents}
echo
if [ -x "$agents/velkor-agent-example" ]; then
  echo "## the SDK's example agent: a turn with a question, answered once (the agent takes about 5 s)"
  "$host" --config '{}' --sidecar "$sidecar" \
    'action createSession ["example"] => s' \
    'action& sendPrompt [$s, "change the configuration"]' \
    'answer-permission once' \
    'action closeSession [$s]'
else
  echo "## the SDK's example agent is not installed (make setup says why): its turn is left out"
fi
