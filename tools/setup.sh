#!/usr/bin/env bash
# Installs the Debian packages listed in tools/packages.txt that are not installed yet, then the
# example agent (below). Runs apt-get and npm only when something is missing, so a ready machine pays
# nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
missing=()
while read -r pkg; do
  pkg=${pkg%%#*}; pkg=${pkg//[[:space:]]/}
  [ -n "$pkg" ] || continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done < "$here/packages.txt"
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The example agent: an ACP agent of the SDK's, installed with npm into build/agents/example, from
# where each build's agents folder takes a copy. It runs in a VM's sandbox, which shows this machine's
# /usr and nothing else of it, so it needs Node.js 20 or later (18 lacks the global `crypto` it uses)
# under /usr, and npm. Without them, the tests that need the agent skip, with the reason written to
# build/agents/example.skip.
example=$root/build/agents/example
sdk=@agentclientprotocol/sdk@0.14.1
zod=zod@4.6.7
mkdir -p "$root/build/agents"
installed() {
  local p=$example/node_modules/$1/package.json
  [ -f "$p" ] && grep -q "\"version\": \"$2\"" "$p"
}
unavailable() {
  echo "setup: the example agent is not installed: $1" >&2
  echo "the example agent is not installed: $1" >"$root/build/agents/example.skip"
  exit 0
}
if installed @agentclientprotocol/sdk 0.14.1 && installed zod 4.6.7; then
  rm -f "$root/build/agents/example.skip"
  exit 0
fi
node=$(command -v node || true)
[ -n "$node" ] || unavailable "no node on the PATH (Node.js 20 or later is needed)"
case $(readlink -f "$node") in
  /usr/*) ;;
  *) unavailable "$node is not under /usr, so a VM's sandbox cannot run it" ;;
esac
major=$("$node" -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
[ "$major" -ge 20 ] 2>/dev/null || unavailable "node $("$node" --version 2>/dev/null) is older than 20"
command -v npm >/dev/null || unavailable "no npm on the PATH"
echo "installing the example agent: $sdk $zod"
npm install --prefix "$example" --no-audit --no-fund "$sdk" "$zod" ||
  unavailable "npm install $sdk $zod failed"
rm -f "$root/build/agents/example.skip"
