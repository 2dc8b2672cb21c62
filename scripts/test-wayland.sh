#!/usr/bin/env bash
# The real program on KDE Plasma 5.27 and GNOME 43 on Wayland, each started headless by the
# desktop kit (WAYLAND_KIT, default ../shared/tools/wayland beside the repository; its
# README lists the Debian packages). Root only, as the kit is. Not part of CI.
#
#   bash scripts/test-wayland.sh [kde] [gnome]      (both when none is named)
#
# What it checks, each as the user meets it, with a Wayland program (the kit's wlprobe)
# holding the focus and the X11 pointer left stale over an X11 window in a corner:
#   KDE:   Ctrl+Shift+D reaches the program through the shortcut portal (the key does not
#          reach the focused program) and shows a shelf, focused, in the middle of the
#          screen rather than at the stale corner; "New Shelf" from the tray opens on top
#          and focused; the tray icon shows on the light panel (a screenshot).
#   GNOME: the program names the custom-shortcut fix; that shortcut (run by the desktop)
#          shows a shelf on top and focused, away from the stale corner; "New Shelf" opens
#          on top; the tray icon shows with the AppIndicator extension; without it the
#          program says so and names the extension.
# Screenshots and logs stay in OUT (default: a new folder under /tmp, printed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
KIT=$(realpath "${WAYLAND_KIT:-$ROOT/../../shared/tools/wayland}")
[ -x "$KIT/kde/run.sh" ] || KIT=/work/shared/tools/wayland
PROGRAM=$(realpath build/vantorelk)
OUT=${OUT:-$(mktemp -d /tmp/vantorelk-wayland.XXXXXX)}
mkdir -p "$OUT"
export KIT_WORK=$OUT/kit
DESKTOPS=("$@")
[ ${#DESKTOPS[@]} -gt 0 ] || DESKTOPS=(kde gnome)
FAILED=0
started=$(date +%s)

stop_desktops() {
  [ -d "$KIT_WORK/kde" ] && "$KIT/kde/run.sh" stop > /dev/null 2>&1
  [ -d "$KIT_WORK/gnome" ] && "$KIT/gnome/run.sh" stop > /dev/null 2>&1
  return 0
}
trap stop_desktops EXIT
say() { printf '%s\n' "$*"; }
pass() { say "PASS $*"; }
fail() { say "FAIL $*"; FAILED=1; }
# wait_until SECONDS COMMAND...: true as soon as COMMAND succeeds.
wait_until() {
  local deadline=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.3
  done
}

# image.py: measures screenshots (python3-gi's GdkPixbuf).
cat > "$OUT/image.py" << 'EOF'
import sys
import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf

def load(path):
    p = GdkPixbuf.Pixbuf.new_from_file(path)
    return p, p.get_pixels(), p.get_rowstride(), p.get_n_channels()

def lum(px, stride, n, x, y):
    o = y * stride + x * n
    return (px[o] * 299 + px[o + 1] * 587 + px[o + 2] * 114) // 1000

cmd = sys.argv[1]
if cmd == "crop":  # crop IN OUT X Y W H
    p = GdkPixbuf.Pixbuf.new_from_file(sys.argv[2])
    x, y, w, h = map(int, sys.argv[4:8])
    p.new_subpixbuf(x, y, w, h).savev(sys.argv[3], "png", [], [])
elif cmd == "icon":  # icon BEFORE AFTER X Y W H: pixels that changed to a contrasting shade
    _, a, sa, na = load(sys.argv[2])
    _, b, sb, nb = load(sys.argv[3])
    x0, y0, w, h = map(int, sys.argv[4:8])
    background = sorted(lum(a, sa, na, x, y) for x in range(x0, x0 + w) for y in range(y0, y0 + h))
    panel = background[len(background) // 2]
    changed = sum(1 for x in range(x0, x0 + w) for y in range(y0, y0 + h)
                  if abs(lum(b, sb, nb, x, y) - lum(a, sa, na, x, y)) > 40
                  and abs(lum(b, sb, nb, x, y) - panel) > 90)
    print(f"panel={panel} contrasting={changed}")
EOF

# ---- KDE Plasma ---------------------------------------------------------------------------
export KIT OUT
kq() { "$KIT/kde/run.sh" exec kwin-query.sh "$@"; }
kfake() { "$KIT/kde/run.sh" exec kfake 2> /dev/null; }
cat > "$OUT/stack.js" << 'EOF'
var cs = workspace.clientList();
for (var i = 0; i < cs.length; i++) {
  var g = cs[i].frameGeometry;
  print("KWINQ stack order=" + cs[i].stackingOrder + " role=" + cs[i].windowRole + " active=" +
        cs[i].active + " geom=" + g.x + "," + g.y + " " + g.width + "x" + g.height);
}
EOF
# The role, activity and geometry of the top-most of our windows: "shelf-1 true 100 200 340 260".
kde_top_shelf() {
  kq "$OUT/stack.js" | grep "role=shelf-" | sed -E 's/.*order=([0-9]+) /\1 /' | sort -n | tail -n 1 |
    sed -E 's/.*role=([^ ]*) active=([^ ]*) geom=(-?[0-9]+),(-?[0-9]+) ([0-9]+)x([0-9]+).*/\1 \2 \3 \4 \5 \6/'
}
export -f kq kfake
# placed_and_focused LABEL DESC "role active x y w h" WORK_W WORK_H POINTER_X POINTER_Y: the
# shelf LABEL is the top one, focused, and either in the middle of the work area (the pointer
# was stale) or at the real pointer; never at the stale corner.
placed_and_focused() {
  local want=$1 what=$2 role active x y w h
  read -r role active x y w h <<< "$3"
  local cx=$((x + w / 2)) cy=$((y + h / 2)) mx=$(($4 / 2)) my=$(($5 / 2)) px=$6 py=$7
  near() { [ $(($1 - $2)) -le $3 ] && [ $(($2 - $1)) -le $3 ]; }
  local where=
  if near $cx $mx 40 && near $cy $my 60; then
    where="in the middle of the work area"
  elif near $cx $px 20 && near $y $((py - 40)) 20; then
    where="at the pointer"
  fi
  if [ "$role" = "$want" ] && [ "$active" = true ] && [ -n "$where" ]; then
    pass "$what: $role on top, focused, $where ($cx,$cy)"
  else
    fail "$what: top shelf '$3' (role active x y w h), expected $want focused at $mx,$my or the pointer $px,$py"
  fi
}

run_kde() {
  say "== KDE Plasma 5.27 (kwin_wayland)"
  "$KIT/kde/run.sh" start > "$OUT/kde-start.log" 2>&1 || { fail "the KDE desktop did not start"; return; }
  local control=$KIT_WORK/kde-control log=$KIT_WORK/kde/logs/app-vantorelk.log
  mkfifo "$control"
  # An X11 window in the top-left corner: the pointer last seen there is the stale one.
  "$KIT/kde/run.sh" app xterm -geometry 30x6+0+0 > /dev/null
  GDK_BACKEND=wayland "$KIT/kde/run.sh" app wlprobe.py "$KIT_WORK/kde-probe.log" > /dev/null
  wait_until 20 bash -c "kq | grep -q 'caption=\[wlprobe\]'" || fail "the Wayland probe window did not open"
  "$KIT/kde/run.sh" exec kshot.py "$OUT/kde-before.png" > /dev/null
  VANTORELK_TEST_CONTROL=$control "$KIT/kde/run.sh" app "$PROGRAM" > /dev/null
  exec 7<> "$control"
  wait_until 30 bash -c "kq | grep -q role=shelf-0" || { fail "no shelf appeared at start"; return; }
  sleep 3
  # A point of the probe that the first shelf (in the middle) does not cover.
  local probe_x probe_y
  read -r probe_x probe_y <<< "$(kq | sed -nE 's/.*caption=\[wlprobe\].*geom=(-?[0-9]+),(-?[0-9]+) ([0-9]+)x([0-9]+).*/\1 \2 \3 \4/p' |
    awk '{ print $1 + 40, $2 + $4 - 40 }')"
  # The pointer crosses the X11 window in the corner, then the probe takes the focus (the
  # portal's own dialog, which KDE shows once, may have taken it).
  printf 'abs 90 50\nsleep 200\nabs %d %d\nsleep 100\nbtn 272 1\nbtn 272 0\nsleep 500\n' "$probe_x" "$probe_y" | kfake
  wait_until 10 bash -c "kq | grep -q 'active=wlprobe'" || fail "the probe did not get the focus back"
  : > "$KIT_WORK/kde-probe.log"
  printf 'key 29 1\nkey 42 1\nkey 32 1\nkey 32 0\nkey 42 0\nkey 29 0\n' | kfake
  sleep 2
  local top
  top=$(kde_top_shelf)
  placed_and_focused shelf-0 "KDE: Ctrl+Shift+D from a focused Wayland program (portal)" "$top" 1920 1036 \
    "$probe_x" "$probe_y"
  if grep -q "key d" "$KIT_WORK/kde-probe.log"; then
    fail "KDE: the focused Wayland program got the hotkey's key too"
  else
    pass "KDE: the hotkey did not reach the focused Wayland program"
  fi
  grep -q "reaches Vantorelk only while" "$log" && fail "KDE: the program says the hotkey is limited: $(grep -m1 reaches "$log")"
  # "New Shelf" from the tray, with the probe focused again.
  printf 'abs %d %d\nbtn 272 1\nbtn 272 0\nsleep 300\n' "$probe_x" "$probe_y" | kfake
  echo "activate new" >&7
  wait_until 10 bash -c "[ \"\$(kq | grep -c role=shelf-)\" -ge 2 ]" || true
  sleep 1
  placed_and_focused shelf-1 "KDE: New Shelf from the tray" "$(kde_top_shelf)" 1920 1036 "$probe_x" "$probe_y"
  # The tray icon on the light panel: the panel's right end, before and after.
  "$KIT/kde/run.sh" exec kshot.py "$OUT/kde-after.png" > /dev/null
  /usr/bin/python3 "$OUT/image.py" crop "$OUT/kde-after.png" "$OUT/kde-tray.png" 1520 1036 400 44
  local icon
  icon=$(/usr/bin/python3 "$OUT/image.py" icon "$OUT/kde-before.png" "$OUT/kde-after.png" 1520 1036 280 44)
  local panel=${icon#panel=} contrasting=${icon##*contrasting=}
  panel=${panel%% *}
  if [ "$panel" -ge 170 ] && [ "$contrasting" -ge 10 ]; then
    pass "KDE: tray icon visible on the light panel ($icon; $OUT/kde-tray.png)"
  else
    fail "KDE: tray icon not visible on the panel ($icon; $OUT/kde-tray.png)"
  fi
  echo "activate quit" >&7
  exec 7>&-
  wait_until 15 bash -c "[ \"\$(kq | grep -c role=shelf-)\" -eq 0 ]" || fail "KDE: the program did not quit"
  cp "$log" "$OUT/kde-vantorelk.log" 2> /dev/null || true
  "$KIT/kde/run.sh" stop > /dev/null 2>&1 || true
}

# ---- GNOME Shell --------------------------------------------------------------------------
gexec() { "$KIT/gnome/run.sh" exec "$@"; }
ginput() { gexec gctl.py input; }
# The top-most of our windows as "role focus x y w h" (the list is bottom to top).
gnome_top_shelf() {
  gexec gctl.py windows | awk '/role=shelf-/ { top = $0 } END { print top }' |
    sed -E 's/.*role=([^ ]*) .*geom=(-?[0-9]+),(-?[0-9]+) ([0-9]+)x([0-9]+).* focus=([^ ]*).*/\1 \6 \2 \3 \4 \5/'
}
export -f gexec ginput
gnome_work_area() {
  gexec gctl.py eval 'const a = global.display.get_monitor_geometry(0); const w = Main.layoutManager.getWorkAreaForMonitor(0); `${w.x} ${w.y} ${w.width} ${w.height}`' |
    tr -d '"'
}

run_gnome() {
  say "== GNOME Shell 43 (mutter)"
  "$KIT/gnome/run.sh" start > "$OUT/gnome-start.log" 2>&1 || { fail "the GNOME desktop did not start"; return; }
  local control=$KIT_WORK/gnome-control log=$KIT_WORK/gnome/logs/app-vantorelk.log
  mkfifo "$control"
  # The user's fix: a custom shortcut that starts the program again.
  local path=/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/
  local schema=org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:$path
  gexec gsettings set org.gnome.settings-daemon.plugins.media-keys custom-keybindings "['$path']"
  gexec gsettings set "$schema" name Vantorelk
  gexec gsettings set "$schema" command "$PROGRAM"
  gexec gsettings set "$schema" binding '<Control><Shift>d'
  "$KIT/gnome/run.sh" app /usr/libexec/gsd-media-keys > /dev/null
  "$KIT/gnome/run.sh" app xterm -geometry 30x6+0+40 > /dev/null
  GDK_BACKEND=wayland "$KIT/gnome/run.sh" app wlprobe.py "$KIT_WORK/gnome-probe.log" > /dev/null
  wait_until 20 bash -c "gexec gctl.py windows | grep -q 'title=\[wlprobe\]'" || fail "the Wayland probe window did not open"
  sleep 1
  gexec gctl.py shot "$OUT/gnome-before.png" > /dev/null
  VANTORELK_TEST_CONTROL=$control "$KIT/gnome/run.sh" app "$PROGRAM" > /dev/null
  exec 8<> "$control"
  wait_until 30 bash -c "gexec gctl.py windows | grep -q role=shelf-0" || { fail "no shelf appeared at start"; return; }
  if wait_until 10 grep -q "Custom Shortcuts with the command $PROGRAM" "$log"; then
    pass "GNOME: the notice names the custom-shortcut fix: $(grep -m1 -o 'To use it.*' "$log")"
  else
    fail "GNOME: no notice of the custom-shortcut fix in $log"
  fi
  local area
  read -r -a area <<< "$(gnome_work_area)"
  local probe_x probe_y
  read -r probe_x probe_y <<< "$(gexec gctl.py windows | sed -nE 's/.*title=\[wlprobe\].*geom=(-?[0-9]+),(-?[0-9]+) ([0-9]+)x([0-9]+).*/\1 \2 \3 \4/p' |
    awk '{ print $1 + 40, $2 + $4 - 40 }')"
  # The pointer crosses the X11 window in the corner, then the probe takes the focus.
  printf 'abs 90 80\nsleep 200\nabs %d %d\nsleep 100\nbtn 1 1\nbtn 1 0\nsleep 500\n' "$probe_x" "$probe_y" | ginput
  : > "$KIT_WORK/gnome-probe.log"
  printf 'key 29 1\nkey 42 1\nkey 32 1\nkey 32 0\nkey 42 0\nkey 29 0\n' | ginput
  sleep 3
  placed_and_focused shelf-0 "GNOME: the custom shortcut from a focused Wayland program" "$(gnome_top_shelf)" \
    $((area[2] + 2 * area[0])) $((area[3] + 2 * area[1])) "$probe_x" "$probe_y"
  printf 'abs %d %d\nbtn 1 1\nbtn 1 0\nsleep 300\n' "$probe_x" "$probe_y" | ginput
  echo "activate new" >&8
  wait_until 10 bash -c "[ \"\$(gexec gctl.py windows | grep -c role=shelf-)\" -ge 2 ]" || true
  sleep 1
  placed_and_focused shelf-1 "GNOME: New Shelf from the tray" "$(gnome_top_shelf)" \
    $((area[2] + 2 * area[0])) $((area[3] + 2 * area[1])) "$probe_x" "$probe_y"
  gexec gctl.py shot "$OUT/gnome-after.png" > /dev/null
  /usr/bin/python3 "$OUT/image.py" crop "$OUT/gnome-after.png" "$OUT/gnome-tray.png" 1520 0 400 32
  local icon
  icon=$(/usr/bin/python3 "$OUT/image.py" icon "$OUT/gnome-before.png" "$OUT/gnome-after.png" 1520 0 300 32)
  if [ "${icon##*contrasting=}" -ge 10 ]; then
    pass "GNOME: tray icon visible on the top bar ($icon; $OUT/gnome-tray.png)"
  else
    fail "GNOME: tray icon not visible on the top bar ($icon; $OUT/gnome-tray.png)"
  fi
  grep -q "AppIndicator" "$log" && fail "GNOME: a tray notice although the extension runs"
  echo "activate quit" >&8
  wait_until 15 bash -c "[ \"\$(gexec gctl.py windows | grep -c role=shelf-)\" -eq 0 ]" || fail "GNOME: the program did not quit"
  cp "$log" "$OUT/gnome-vantorelk.log" 2> /dev/null || true

  # Stock GNOME: no AppIndicator extension, so no tray at all.
  gexec gnome-extensions disable ubuntu-appindicators@ubuntu.com || true
  sleep 2
  VANTORELK_TEST_CONTROL=$control "$KIT/gnome/run.sh" app "$PROGRAM" > /dev/null
  local second=$KIT_WORK/gnome/logs/app-vantorelk-2.log
  if wait_until 20 grep -q "AppIndicator extension" "$second"; then
    pass "GNOME without the extension: $(grep -m1 -o 'This desktop shows no tray.*' "$second" | cut -c1-160)…"
  else
    fail "GNOME without the extension: no tray notice in $second"
  fi
  echo "activate quit" >&8
  exec 8>&-
  sleep 2
  cp "$second" "$OUT/gnome-vantorelk-2.log" 2> /dev/null || true
  "$KIT/gnome/run.sh" stop > /dev/null 2>&1 || true
}

for desktop in "${DESKTOPS[@]}"; do
  case $desktop in
    kde) run_kde ;;
    gnome) run_gnome ;;
    *) say "unknown desktop $desktop (kde or gnome)"; exit 2 ;;
  esac
done
say "screenshots and logs in $OUT; $(($(date +%s) - started)) s"
exit $FAILED
