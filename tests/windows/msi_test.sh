#!/usr/bin/env bash
# The Windows installer, from a built `windows` preset:
#  - scripts/windows-msi.sh without a certificate signs nothing; with a
#    throw-away self-signed certificate (PKCS#12, or PEM with an encrypted
#    key) it signs both programs and the package, and the signatures are
#    intact (checked against that certificate; a changed byte fails);
#  - under Wine, a silent install puts the program, the Start-menu shortcut,
#    the machine-wide tavro: keys and the uninstall entry in place, with the
#    program's two DLLs byte for byte its built-in copies; the desktop
#    application starts from a read-only install folder (a bind mount, as
#    root) and writes nothing there; the next version's package replaces
#    it and an older one is refused;
#  - the uninstall helper ends running copies of one file only (`up` and
#    the desktop application gracefully, one that ignores the request by
#    force after the grace period; `end` by force), not a program of the
#    same name elsewhere; a silent uninstall ends the installed desktop
#    application, runs `tavro-client down` (which undoes a journal a
#    crashed run left and lifts its kill switch's block, kept by the
#    stand-in fwpuclnt.dll) and leaves nothing behind.
#
#   bash tests/windows/msi_test.sh BUILD_DIR
#
# Runs in the build's Wine prefix, inside scripts/wine-session.sh start/stop,
# under a display for the running copies' windows (scripts/windows-test.sh
# does all three). No network is used.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: msi_test.sh BUILD_DIR}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A certificate configured for releases must not reach this test.
unset TAVRO_SIGN_PKCS12 TAVRO_SIGN_CERT TAVRO_SIGN_KEY TAVRO_SIGN_PASSWORD TAVRO_SIGN_TIMESTAMP_URL

failed=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failed=1; fi
}
unsigned() {
  local out
  out=$(osslsigncode verify -in "$1" 2>&1 || true)
  grep -Eq "No signature found|has no signature" <<<"$out"
}
# signed FILE: the signature verifies against the test certificate, and the
# digest it carries (of a program, or of a package's contents) is the file's.
signed() {
  local out kind
  out=$(osslsigncode verify -CAfile "$tmp/cert.pem" -in "$1" 2>&1) || return 1
  grep -q "Signature verification: ok" <<<"$out" || return 1
  kind=$(sed -n 's/^Current \(message digest\|DigitalSignature\) *:.*/\1/p' <<<"$out")
  [ -n "$kind" ] &&
    [ "$(sed -n "s/^Current $kind *: *//p" <<<"$out")" = "$(sed -n "s/^Calculated $kind *: *//p" <<<"$out")" ]
}
not_signed_intact() { ! signed "$1"; }
# logged FILE COMMAND...: runs the command with its output in FILE.
logged() {
  local file=$1
  shift
  "$@" >"$file" 2>&1 </dev/null
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name="tavro-client-$version-x64.msi"

# --- Signing ---------------------------------------------------------------
mkdir "$tmp/plain" "$tmp/newer"
bash "$root/scripts/windows-msi.sh" "$build" "$tmp/plain" >"$tmp/plain.log"
check "no certificate: package unsigned" unsigned "$tmp/plain/$name"
check "no certificate: program unsigned" unsigned "$tmp/plain/msi/tavro-client.exe"

password=throwaway-$$
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tavro test signing" \
  -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
openssl pkcs12 -export -in "$tmp/cert.pem" -inkey "$tmp/key.pem" -out "$tmp/cert.p12" -passout "pass:$password"
openssl pkey -in "$tmp/key.pem" -aes256 -passout "pass:$password" -out "$tmp/key-enc.pem"

for form in pkcs12 pem; do
  mkdir "$tmp/$form"
  if [ "$form" = pkcs12 ]; then
    TAVRO_SIGN_PKCS12="$tmp/cert.p12" TAVRO_SIGN_PASSWORD="$password" \
      bash "$root/scripts/windows-msi.sh" "$build" "$tmp/$form" >"$tmp/$form.log"
  else
    TAVRO_SIGN_CERT="$tmp/cert.pem" TAVRO_SIGN_KEY="$tmp/key-enc.pem" TAVRO_SIGN_PASSWORD="$password" \
      bash "$root/scripts/windows-msi.sh" "$build" "$tmp/$form" >"$tmp/$form.log"
  fi
  for f in "$name" msi/tavro-client.exe msi/tavro-close.exe; do
    check "$form: $(basename "$f") signed intact" signed "$tmp/$form/$f"
  done
done
# The check itself notices a change after signing.
cp "$tmp/pkcs12/msi/tavro-client.exe" "$tmp/changed.exe"
printf '\x90' | dd of="$tmp/changed.exe" bs=1 seek=4096 conv=notrunc status=none
check "a changed byte fails the check" not_signed_intact "$tmp/changed.exe"
check "the build's own program stays unsigned" unsigned "$build/src/cmd/tavro-client.exe"

# --- Install and uninstall under Wine --------------------------------------
export WINEPREFIX="$build/wine-prefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
msi="$tmp/plain/$name"
drive="$WINEPREFIX/drive_c"
dir="$drive/Program Files/Tavro"
product=$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p')
uninstall_key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$product"
# The next version's package, for the upgrade below.
newer_version=$(awk -F. -v OFS=. '{ $NF = $NF + 1; print }' <<<"$version")
TAVRO_MSI_VERSION=$newer_version bash "$root/scripts/windows-msi.sh" "$build" "$tmp/newer" >"$tmp/newer.log"
newer="$tmp/newer/tavro-client-$newer_version-x64.msi"
newer_product=$(msiinfo export "$newer" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p')
for m in "$msi" "$newer"; do  # what an interrupted run left
  wine msiexec /x "$m" /qn >/dev/null 2>&1 </dev/null || true
done

# regval KEY [NAME]: the value's data, or fails when the key or value is missing.
regval() {
  local q
  if [ $# -eq 1 ]; then q=(/ve); else q=(/v "$2"); fi
  wine reg query "$1" "${q[@]}" 2>/dev/null </dev/null | tr -d '\r' | sed -n 's/^    .*    REG_SZ    \{0,1\}//p' | grep -m1 ''
}
has_value() { [ "$(regval "$1" "${@:3}")" = "$2" ]; }
no_key() { ! wine reg query "$1" >/dev/null 2>&1 </dev/null; }
shortcut() { find "$drive" -path '*Start Menu/Programs/Tavro.lnk' | grep -q .; }
no_shortcut() { ! shortcut; }

check "silent install" logged "$tmp/install.log" wine msiexec /i "$msi" /qn
exe='C:\Program Files\Tavro\tavro-client.exe'
check "program installed" test -f "$dir/tavro-client.exe"
check "installed program runs" bash -c "[ \"\$(wine '$dir/tavro-client.exe' version </dev/null 2>/dev/null | tr -d '\r')\" = '$version' ]"
check "Start-menu shortcut" shortcut
check "scheme name" has_value 'HKLM\Software\Classes\tavro' "URL:Tavro VPN"
check "scheme marker" has_value 'HKLM\Software\Classes\tavro' "" "URL Protocol"
check "scheme icon" has_value 'HKLM\Software\Classes\tavro\DefaultIcon' "$exe,0"
check "scheme command" has_value 'HKLM\Software\Classes\tavro\shell\open\command' "\"$exe\" \"%1\""
check "scheme seen in HKCR" has_value 'HKCR\tavro\shell\open\command' "\"$exe\" \"%1\""
check "uninstall entry" has_value "$uninstall_key" "Tavro" DisplayName

# The package carries the DLLs the program has built in, byte for byte (a
# test build's: the stand-in wintun.dll and the stand-in WebView2 runtime as
# its loader), so that an installed program never writes beside itself.
package_files() {
  msiinfo export "$msi" File | tr -d '\r' | awk -F'\t' 'NR > 3 { n = $3; sub(/.*\|/, "", n); print n }' |
    LC_ALL=C sort | paste -sd' '
}
check "package files" test "$(package_files)" = "WebView2Loader.dll tavro-client.exe tavro-close.exe wintun.dll"
check "installed wintun.dll is the built-in one" cmp -s "$dir/wintun.dll" "$build/src/clienttun/wintun.dll"
check "installed WebView2Loader.dll is the build's" cmp -s "$dir/WebView2Loader.dll" "$build/src/desktop/webview2_standin.dll"


# A newer version replaces this one (one product, the newer files); going
# back is refused.
refused() { ! wine msiexec /i "$msi" /qn >"$tmp/downgrade.log" 2>&1 </dev/null; }
check "newer version installs over it" logged "$tmp/upgrade.log" wine msiexec /i "$newer" /qn
check "... as another product" test "$newer_product" != "$product"
check "... which replaced the older one" no_key "$uninstall_key"
uninstall_key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$newer_product"
check "... with its own entry" has_value "$uninstall_key" "$newer_version" DisplayVersion
check "... and both programs" test -f "$dir/tavro-client.exe" -a -f "$dir/tavro-close.exe"
check "an older version is refused" refused
msi=$newer

# A normal user cannot write into Program Files; Wine lets everyone, and
# this test runs as root, so the folder is made read-only with a bind
# mount. The desktop application starts from there over the package's
# loader, answers its page and writes nothing into its folder. It is left
# running (the mount detached, as the program's file is in use) for the
# uninstall to end.
ro_pid=""
if [ "$(id -u)" = 0 ] && [ -n "${DISPLAY:-}" ] && mount --bind "$dir" "$dir" 2>/dev/null; then
  trap 'umount -l "$dir" 2>/dev/null; rm -rf "$tmp"' EXIT
  mount -o remount,bind,ro "$dir"
  before=$(ls -A "$dir")
  check "install folder read-only" bash -c "! touch '$dir/probe' 2>/dev/null"
  mkdir "$tmp/inbox"
  TAVRO_WEBVIEW2_STANDIN_INBOX=$(winepath -w "$tmp/inbox" 2>/dev/null) \
    wine "$dir/tavro-client.exe" >"$tmp/ro-app.out" 2>&1 </dev/null &
  ro_pid=$!
  printf '{"id":1,"name":"getStatus","args":[]}' >"$tmp/inbox/.msg"
  mv "$tmp/inbox/.msg" "$tmp/inbox/0001.json"
  answered() {
    local i
    for ((i = 0; i < 300; i++)); do
      grep -q '^{"id":1,' "$tmp/inbox/replies.log" 2>/dev/null && return 0
      kill -0 "$ro_pid" 2>/dev/null || return 1
      sleep 0.1
    done
    return 1
  }
  check "started from a read-only install folder, page answered" answered
  check "... wrote nothing into its folder" test "$(ls -A "$dir")" = "$before"
  umount -l "$dir"
  trap 'rm -rf "$tmp"' EXIT
else
  echo "skip read-only install folder: needs root, a display and bind mounts"
fi

# What an interrupted DLL write of an older version left beside the program,
# and a journal as a run that crashed while connected leaves it.
printf 'MZ' >"$dir/wintun.dll.tmp"
mkdir -p "$drive/ProgramData/Tavro"
journal="$drive/ProgramData/Tavro/journal.json"
printf '%s\n' '{"version":1,"pid":4242,"server_ip":"","gateway":"","gateway_if":"","tun_name":"","tun_gateway":"",' \
  '"dns":[],"server_route":false,"split_routes":false,"ipv6_block":false,"dns_locked":false,"dns_backups":[],' \
  '"resolv_conf_saved":null,"dns_resolved_link":""}' >"$journal"
# And the kill switch's block such a run leaves, in the stand-in filtering
# engine put in the prefix's system folder (fwp-blocked.json is the objects
# file of an `up --kill-switch` ended by `taskkill /f`). The uninstaller's
# `down` runs from msiexec, which hands it this environment.
cp "$build/src/clientnet/standin-tools/fwpuclnt.dll" "$drive/windows/system32/fwpuclnt.dll"
cp "$root/tests/windows/fwp-blocked.json" "$tmp/fwp-objects.json"
export TAVRO_FWP_STANDIN_STATE TAVRO_FWP_STANDIN_LOG
TAVRO_FWP_STANDIN_STATE=$(winepath -w "$tmp/fwp-objects.json" 2>/dev/null)
TAVRO_FWP_STANDIN_LOG=$(winepath -w "$tmp/fwp-calls.jsonl" 2>/dev/null)
# no_block: the objects file holds no filter, sublayer or provider.
no_block() {
  python3 -c 'import json, sys; o = json.load(open(sys.argv[1])); sys.exit(bool(o["filters"] or o["sublayers"] or o["providers"]))' \
    "$tmp/fwp-objects.json"
}
check "the killed run's block is there before the uninstall" test "$(no_block; echo $?)" = 1
# The helper ends running copies of one file only. Three copies of a file
# (they need a display for their windows): two that end as `up` and the
# desktop application do when the session ends, and one that ignores it;
# and a copy of another file of the same name, left alone by `close` and
# ended by force by `end` with that file's path.
if [ -n "${DISPLAY:-}" ]; then
  mkdir "$tmp/app" "$tmp/other"
  cp "$build/src/cmd/running_standin.exe" "$tmp/app/tavro-client.exe"
  cp "$build/src/cmd/running_standin.exe" "$tmp/other/tavro-client.exe"
  running=""
  for mode in listen desktop stuck; do
    wine "$tmp/app/tavro-client.exe" "$mode" >"$tmp/$mode.out" 2>&1 </dev/null &
    running+=" $!"
  done
  wine "$tmp/other/tavro-client.exe" stuck >"$tmp/other.out" 2>&1 </dev/null &
  other_pid=$!
  for _ in $(seq 100); do
    [ "$(cat "$tmp"/{listen,desktop,stuck,other}.out | grep -c '^ready')" = 4 ] && break
    sleep 0.1
  done
  read -r listen_pid desktop_pid stuck_pid <<<"$running"
  logged "$tmp/close.log" wine "$dir/tavro-close.exe" close "$(winepath -w "$tmp/app/tavro-client.exe")" 3000
  listen_rc=0 desktop_rc=0 stuck_rc=0
  wait "$listen_pid" || listen_rc=$?
  wait "$desktop_pid" || desktop_rc=$?
  wait "$stuck_pid" || stuck_rc=$?
  check "close: a running up disconnected and exited" grep -q '^disconnected' "$tmp/listen.out"
  check "... with status 0" test "$listen_rc" = 0
  check "close: a running desktop application disconnected and exited" grep -q '^disconnected' "$tmp/desktop.out"
  check "... with status 0" test "$desktop_rc" = 0
  check "close: a copy that ignores the request was ended after the grace period" \
    grep -q 'still running after the grace period: ending it' "$tmp/close.log"
  check "... by force" test "$stuck_rc" != 0
  check "close: the copy of another file is left running" kill -0 "$other_pid"
  logged "$tmp/end.log" wine "$dir/tavro-close.exe" end "$(winepath -w "$tmp/other/tavro-client.exe")"
  other_rc=0
  wait "$other_pid" || other_rc=$?
  check "end: that copy ended by force" test "$other_rc" != 0
  check "... and said so" grep -q 'still running: ending it' "$tmp/end.log"
else
  echo "skip running copies: no display (run under xvfb-run)"
fi
check "silent uninstall" logged "$tmp/uninstall.log" wine msiexec /x "$msi" /qn
if [ -n "$ro_pid" ]; then
  ro_rc=0
  wait "$ro_pid" || ro_rc=$?
  check "uninstall ended the installed desktop application gracefully (status $ro_rc)" test "$ro_rc" = 0
  check "... as the user, by its image path" grep -q 'tavro-close: asking tavro-client (pid' "$tmp/uninstall.log"
fi
check "uninstall ran down" grep -q "^down: stop the running GUI/CLI session" "$tmp/uninstall.log"
check "down undid the crashed run's journal" test ! -e "$journal"
check "down lifted the kill switch's block" grep -q "^lifted the kill switch's block" "$tmp/uninstall.log"
check "... and no filter, sublayer or provider is left" no_block
check "... deleted by the uninstaller's down" grep -q '"call": *"FwpmFilterDeleteById0"' "$tmp/fwp-calls.jsonl"
check "the leftover .tmp removed" grep -q 'removed wintun.dll.tmp' "$tmp/uninstall.log"
check "program folder gone" test ! -e "$dir"
check "shortcut gone" no_shortcut
check "scheme keys gone" no_key 'HKLM\Software\Classes\tavro'
check "uninstall entry gone" no_key "$uninstall_key"
rmdir "$drive/ProgramData/Tavro" 2>/dev/null || true

if [ "$failed" -ne 0 ]; then
  echo "--- install"; cat "$tmp/install.log"; echo "--- uninstall"; cat "$tmp/uninstall.log"
  echo "msi_test: FAILED"
  exit 1
fi
echo "msi_test: passed"
