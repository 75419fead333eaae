#!/usr/bin/env bash
# Writes tests/fixtures/smb/: files moved over SMB2/3 between Debian's smbd
# and its clients on 127.0.0.1, captured on the loopback interface and
# gzipped, and expected.json, what each trace must carve. Run as root (it
# installs packages, adds a local user for the encrypted session, and
# captures packets); developers run it, CI does not. smbd runs on a port of
# its own, not 445: a connection is SMB by what it says.
#  - smb2_10-small-reads: get of a 12 MiB image, SMB2_10, reads of 64 KiB (many in flight)
#  - smb3_00-large-reads: get of two images, SMB3_00, the server's default reads
#  - smb2_10-large-reads: get of the large image, SMB2_10, the server's default reads
#  - smb3_00-put: put of the large image, SMB3_00, the server's default writes
#  - smb3_11-small-reads: get of the large image, SMB3_11, reads of 64 KiB
#  - smb3_11-put: put of the large image (WRITEs), SMB3_11
#  - impacket-get: impacket's client (an SMB1 NEGOTIATE first), reads of 1 MiB at most
#  - encrypted: an authenticated session that asks for encryption: nothing is whole
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$repo/tests/fixtures/smb

. "$repo/tools/packages.sh"
install_missing samba smbclient python3-impacket tcpdump gcc-mingw-w64-x86-64 python3

work=$(mktemp -d)
smbd_pid=""
stop_smbd() {  # smbd and the children it forked for its connections
  [ -n "$smbd_pid" ] || return 0
  pkill -TERM -f -- "--configfile=$work/smb.conf" 2>/dev/null || true
  for _ in $(seq 50); do
    pgrep -f -- "--configfile=$work/smb.conf" >/dev/null || break
    sleep 0.1
  done
  pkill -KILL -f -- "--configfile=$work/smb.conf" 2>/dev/null || true
  smbd_pid=""
}
cleanup() {
  stop_smbd
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/share" "$work/got"
# A real image of 12 MiB (more than one of the server's large reads): a
# program with a large initialised array.
cat > "$work/big.c" <<'C'
char data[12 << 20] = {1, 2, 3};
int main(int argc, char **argv) { return data[argc * 12345] + argv[0][0]; }
C
x86_64-w64-mingw32-gcc -O2 -s -o "$work/share/big.exe" "$work/big.c"
cp "$repo/tests/fixtures/pe/i686-exe-stripped.exe" "$work/share/a.exe"
cp "$work/share/big.exe" "$work/big.exe"

port=$((20000 + RANDOM % 20000))
start_smbd() {  # MAX_READ: smbd on $port, its reads at most MAX_READ bytes
  stop_smbd
  mkdir -p "$work/run" "$work/lock" "$work/state" "$work/cache" "$work/private" "$work/logs"
  cat > "$work/smb.conf" <<CONF
[global]
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = $port
  disable netbios = yes
  pid directory = $work/run
  lock directory = $work/lock
  state directory = $work/state
  cache directory = $work/cache
  private dir = $work/private
  ncalrpc dir = $work/run/ncalrpc
  log file = $work/logs/log.%m
  map to guest = Bad User
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  smb2 max read = $1
  smb2 max write = $1
  server min protocol = SMB2_02
[share]
  path = $work/share
  read only = no
  guest ok = yes
  force user = root
[secret]
  path = $work/share
  read only = no
  valid users = borvanetest
  force user = root
  smb encrypt = required
CONF
  # In a session of its own: smbd ends by signalling its whole process group.
  setsid smbd --foreground --no-process-group --configfile="$work/smb.conf" &
  smbd_pid=$!
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return
    sleep 0.2
  done
  echo "smbd did not start" >&2
  exit 1
}

capture() {  # NAME COMMAND...: the command's traffic, as NAME.pcap.gz
  local name=$1
  shift
  tcpdump -i lo -U -B 131072 -s 0 -w "$work/$name.pcap" "tcp port $port" 2>"$work/$name.tcpdump" &
  local dump=$!
  sleep 1
  "$@"
  sleep 1
  kill -INT "$dump"
  wait "$dump" || true
  grep -q "^0 packets dropped by kernel" "$work/$name.tcpdump" || { cat "$work/$name.tcpdump" >&2; exit 1; }
  gzip -9 -n -c "$work/$name.pcap" > "$out/$name.pcap.gz"
}

client() {  # PROTOCOL COMMANDS
  smbclient "//127.0.0.1/share" -p "$port" -N --option="client max protocol=$1" --option="client min protocol=$1" \
    -c "$2" >/dev/null
}

start_smbd 65536
capture smb2_10-small-reads client SMB2_10 "lcd $work/got; get big.exe"
cmp "$work/got/big.exe" "$work/big.exe"
capture smb3_11-small-reads client SMB3_11 "lcd $work/got; get big.exe"
capture smb3_11-put client SMB3_11 "lcd $work; put big.exe up.exe"
cmp "$work/share/up.exe" "$work/big.exe"
cat > "$work/impacket-get.py" <<PY
from impacket.smbconnection import SMBConnection
c = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=$port)
c.login("", "")
with open("$work/got/impacket.exe", "wb") as f:
    c.getFile("share", "big.exe", f.write)
c.close()
PY
capture impacket-get /usr/bin/python3 "$work/impacket-get.py"
cmp "$work/got/impacket.exe" "$work/big.exe"

start_smbd 8388608
capture smb3_00-large-reads client SMB3_00 "lcd $work/got; get a.exe; get big.exe"
capture smb2_10-large-reads client SMB2_10 "lcd $work/got; get big.exe"
capture smb3_00-put client SMB3_00 "lcd $work; put big.exe up2.exe"
cmp "$work/share/up2.exe" "$work/big.exe"
id borvanetest >/dev/null 2>&1 || useradd --no-create-home --shell /usr/sbin/nologin borvanetest
printf 'fixture-pass\nfixture-pass\n' | smbpasswd -c "$work/smb.conf" -s -a borvanetest >/dev/null
capture encrypted smbclient "//127.0.0.1/secret" -p "$port" -U borvanetest%fixture-pass --client-protection=encrypt \
  -c "lcd $work/got; get a.exe enc.exe"
cmp "$work/got/enc.exe" "$work/share/a.exe"

big=$(sha256sum "$work/big.exe" | cut -d' ' -f1)
small=$(sha256sum "$work/share/a.exe" | cut -d' ' -f1)
cat > "$out/expected.json" <<JSON
{
  "smb2_10-small-reads": {"whole": ["$big"], "op": "read"},
  "smb3_11-small-reads": {"whole": ["$big"], "op": "read"},
  "smb3_11-put": {"whole": ["$big"], "op": "write"},
  "impacket-get": {"whole": ["$big"], "op": "read"},
  "smb3_00-large-reads": {"whole": ["$small", "$big"], "op": "read"},
  "smb2_10-large-reads": {"whole": ["$big"], "op": "read"},
  "smb3_00-put": {"whole": ["$big"], "op": "write"},
  "encrypted": {"whole": [], "encrypted": true}
}
JSON
echo "fixtures written to $out"
