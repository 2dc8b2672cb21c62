#!/usr/bin/env bash
# The real program on KDE Plasma 5.27 and GNOME 43 on Wayland, each started headless by the
# desktop kit (WAYLAND_KIT, default ../shared/tools/wayland beside the repository; its
# README lists the Debian packages). Root only, as the kit is. Not part of CI. Build the
# program first (scripts/build.sh); VANTORELK names another build of it.
#
#   bash scripts/test-wayland.sh [kde] [gnome]      (both when none is named)
#
# Every case is played with the kit's input tools as a user would: an X11 terminal in the
# top-left corner, a native Wayland window (the kit's wlprobe), the tray's own menu clicked
# in the panel. Before each placement case the shelf is first sent to the corner with the
# pointer over the terminal (the pointer is current there), so that a shelf left at the
# corner is told apart from one placed afresh.
#   both:  Ctrl+Shift+D with the terminal focused and the pointer moved over the Wayland
#          window, and with the Wayland window focused: the shelf shows, focused, in the
#          middle of the screen (the pointer position is stale), never at the corner;
#          "New Shelf" clicked in the tray's menu: on top of the older shelf, focused, not at
#          the corner; "Quit Vantorelk" clicked there ends the program.
#   KDE:   the key goes through the shortcut portal and not to the focused program; a second
#          start with the same key opens no shortcut dialog; the settings window is centred,
#          focused and on the current desktop only; the first shelf at start is not focused;
#          the tray icon shows on the light panel.
#   GNOME: the first start's notice, read from the desktop's notification service, names
#          the custom-shortcut fix in its banner's first line; once that shortcut is set, a
#          start tells nothing; without the AppIndicator extension the program says so.
#   both:  "Settings…" clicked in the tray's menu over the shelves: above every shelf in the
#          stacking order and on screen; on the second workspace the shelves and not the
#          settings window, also once it closed. Open again, an X11 terminal and a Wayland
#          window over its lower corners, each clicked: drawn over it, focused; "Settings…"
#          chosen again: above everything, focused.
# Every case prints PASS or FAIL with its screenshot; all of them stay in OUT (default: a new
# folder under /tmp, printed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
KIT=${WAYLAND_KIT:-$ROOT/../shared/tools/wayland}
if [ ! -x "$KIT/kde/run.sh" ] || [ ! -x "$KIT/gnome/run.sh" ]; then
  echo "test-wayland.sh: no desktop kit at $KIT (set WAYLAND_KIT to its folder)" >&2
  exit 2
fi
KIT=$(realpath "$KIT")
PROGRAM=${VANTORELK:-$ROOT/build/vantorelk}
if [ ! -x "$PROGRAM" ]; then
  echo "test-wayland.sh: no program at $PROGRAM (build it with scripts/build.sh, or set VANTORELK)" >&2
  exit 2
fi
PROGRAM=$(realpath "$PROGRAM")
OUT=${OUT:-$(mktemp -d /tmp/vantorelk-wayland.XXXXXX)}
mkdir -p "$OUT"
OUT=$(realpath "$OUT")
export KIT_WORK=$OUT/kit
export KIT OUT
DESKTOPS=("$@")
[ ${#DESKTOPS[@]} -gt 0 ] || DESKTOPS=(kde gnome)
PASSED=0
FAILED=0
started=$(date +%s)

stop_desktops() {
  [ -d "$KIT_WORK/kde" ] && "$KIT/kde/run.sh" stop > /dev/null 2>&1
  [ -d "$KIT_WORK/gnome" ] && "$KIT/gnome/run.sh" stop > /dev/null 2>&1
  return 0
}
trap stop_desktops EXIT
say() { printf '%s\n' "$*"; }
pass() { say "PASS $*"; PASSED=$((PASSED + 1)); }
fail() { say "FAIL $*"; FAILED=$((FAILED + 1)); }
check() { # check 0|1 TEXT: PASS or FAIL TEXT
  if [ "$1" -eq 0 ]; then pass "$2"; else fail "$2"; fi
}
# wait_until SECONDS COMMAND...: true as soon as COMMAND succeeds.
wait_until() {
  local deadline=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.3
  done
}
near() { [ $(($1 - $2)) -le $3 ] && [ $(($2 - $1)) -le $3 ]; }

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
    changed = [(x, y) for x in range(x0, x0 + w) for y in range(y0, y0 + h)
               if abs(lum(b, sb, nb, x, y) - lum(a, sa, na, x, y)) > 40
               and abs(lum(b, sb, nb, x, y) - panel) > 90]
    # The new icon is the leftmost of what changed: the panel adds it to the left of the
    # others (and its clock may have changed meanwhile).
    left = min((x for x, _ in changed), default=0)
    icon = [(x, y) for x, y in changed if x < left + 24]
    cx = sum(x for x, _ in icon) // max(1, len(icon))
    cy = sum(y for _, y in icon) // max(1, len(icon))
    print(f"panel={panel} contrasting={len(changed)} centre={cx},{cy}")
elif cmd == "box":  # box BEFORE AFTER TOP BOTTOM LEFT: the bounding box of what changed, "X0 Y0 X1 Y1"
    pa, a, sa, na = load(sys.argv[2])
    _, b, sb, nb = load(sys.argv[3])
    top, bottom, left = int(sys.argv[4]), int(sys.argv[5]), max(0, int(sys.argv[6]))
    xs, ys = [], []
    for y in range(top, min(bottom, pa.get_height() - 1), 2):
        for x in range(left, pa.get_width(), 2):
            if abs(lum(b, sb, nb, x, y) - lum(a, sa, na, x, y)) > 12:
                xs.append(x)
                ys.append(y)
    print(f"{min(xs)} {min(ys)} {max(xs)} {max(ys)}" if xs else "none")
elif cmd == "band":  # band BASE HOVER X0 X1 Y0 Y1: the rows highlighted under the pointer
    _, a, sa, na = load(sys.argv[2])
    _, b, sb, nb = load(sys.argv[3])
    x0, x1, y0, y1 = map(int, sys.argv[4:8])
    rows = [y for y in range(y0, y1 + 1)
            if sum(1 for x in range(x0, x1, 2) if abs(lum(b, sb, nb, x, y) - lum(a, sa, na, x, y)) > 12)
            > (x1 - x0) // 6]
    print(f"{min(rows)} {max(rows)}" if rows else "none")
elif cmd == "changed":  # changed BEFORE AFTER X Y W H: the per cent of pixels that changed
    _, a, sa, na = load(sys.argv[2])
    _, b, sb, nb = load(sys.argv[3])
    x0, y0, w, h = map(int, sys.argv[4:8])
    points = [(x, y) for x in range(x0, x0 + w, 2) for y in range(y0, y0 + h, 2)]
    changed = sum(1 for x, y in points if abs(lum(b, sb, nb, x, y) - lum(a, sa, na, x, y)) > 12)
    print(changed * 100 // max(1, len(points)))
EOF
image() { /usr/bin/python3 "$OUT/image.py" "$@"; }

# ---- the desktop in use: set by run_kde and run_gnome --------------------------------------
# shot FILE, pointer X Y, click X Y [BUTTON], keys CODE..., windows (one line per window)
DESKTOP=
desk() { "$KIT/$DESKTOP/run.sh" "$@"; }
dexec() { desk exec "$@"; }
shot() {
  if [ "$DESKTOP" = kde ]; then dexec kshot.py "$1" > /dev/null; else dexec gctl.py shot "$1" > /dev/null; fi
}
feed() {
  if [ "$DESKTOP" = kde ]; then dexec kfake 2> /dev/null; else dexec gctl.py input; fi
}
# The pointer goes to X Y as a hand moves it: it arrives there and moves on the spot.
pointer() { printf 'abs %d %d\nsleep 40\nabs %d %d\nsleep 150\n' $(($1 - 3)) $(($2 - 3)) "$1" "$2" | feed; }
click() { # click X Y [left|right]
  local button
  if [ "$DESKTOP" = kde ]; then
    button=272
    [ "${3:-left}" = right ] && button=273
  else
    button=1
    [ "${3:-left}" = right ] && button=3
  fi
  pointer "$1" "$2"
  printf 'btn %d 1\nsleep 60\nbtn %d 0\nsleep 400\n' "$button" "$button" | feed
}
hotkey_steps() { printf 'key 29 1\nkey 42 1\nkey 32 1\nkey 32 0\nkey 42 0\nkey 29 0\nsleep 1500\n'; }
hotkey() { hotkey_steps | feed; }
escape_key() { printf 'key 1 1\nkey 1 0\nsleep 300\n' | feed; }
# windows: "ROLE ACTIVE X Y W H ALLDESKTOPS CLASS CAPTION" per window, bottom to top.
cat > "$OUT/stack.js" << 'EOF'
var cs = workspace.clientList();
for (var i = 0; i < cs.length; i++) {
  var g = cs[i].frameGeometry;
  print("KWINQ stack " + cs[i].stackingOrder + " " + (cs[i].windowRole || "-") + " " + cs[i].active + " " +
        g.x + " " + g.y + " " + g.width + " " + g.height + " " + cs[i].onAllDesktops + " " +
        (cs[i].resourceClass || "-") + " " + cs[i].caption);
}
EOF
windows() {
  if [ "$DESKTOP" = kde ]; then
    dexec kwin-query.sh "$OUT/stack.js" | sed -nE 's/.*KWINQ stack //p' | sort -n | cut -d' ' -f2-
  else
    dexec gctl.py windows | sed -nE 's/.*GWIN title=\[(.*)\] class=([^ ]*) role=([^ ]*) .*geom=(-?[0-9]+),(-?[0-9]+) ([0-9]+)x([0-9]+) above=[^ ]* focus=([^ ]*) sticky=([^ ]*).*/\3 \8 \4 \5 \6 \7 \9 \2 \1/p'
  fi
}
# window ROLE: that window's line; top_shelf: the top-most shelf's line.
window() { windows | awk -v r="$1" '$1 == r { line = $0 } END { print line }'; }
top_shelf() { windows | awk '$1 ~ /^shelf-/ { line = $0 } END { print line }'; }
shelf_count() { windows | awk '$1 ~ /^shelf-/' | wc -l; }
# caption_geometry CAPTION: "X Y W H" of the top-most window of that caption (the fields from
# the ninth on: Debian's awk, mawk, knows no {N} in a regular expression).
caption_geometry() {
  windows | awk -v c="$1" '{ t = $9; for (i = 10; i <= NF; i++) t = t " " $i } t == c { print $3, $4, $5, $6 }' |
    tail -n 1
}
work_area() { # "X Y W H" of the first monitor's work area
  if [ "$DESKTOP" = kde ]; then
    echo "0 0 1920 1036"
  else
    dexec gctl.py eval 'const w = Main.layoutManager.getWorkAreaForMonitor(0); `${w.x} ${w.y} ${w.width} ${w.height}`' | tr -d '"'
  fi
}

# The terminal: a point of it that a shelf in the corner does not cover, where the X11
# pointer is left stale (XTERM_X XTERM_Y), set by each desktop's run.
XTERM_X=
XTERM_Y=
# at_corner "ROLE ACTIVE X Y W H ...": the shelf in the top-left corner, where the pointer
# over the terminal's corner puts it.
at_corner() {
  local role active x y
  read -r role active x y _ <<< "$1"
  [ -n "$x" ] && [ "$x" -le 40 ] && [ "$y" -le $((CORNER_Y + 40)) ]
}
# to_corner WHAT: the shelf on top is sent to the top-left corner first, away from the
# middle. KDE: the pointer over the terminal's corner (current there), a click, the hotkey,
# all in one go (the pointer counts as current for a second after it moved). GNOME: its
# header dragged there (the custom shortcut starts a second process, which can take longer
# than that second on a busy machine).
to_corner() {
  local x=60 y=$((CORNER_Y + 70)) how
  if [ "$DESKTOP" = kde ]; then
    how="the hotkey with the pointer over the terminal"
    printf 'abs %d %d\nsleep 40\nabs %d %d\nsleep 100\nbtn %d 1\nsleep 60\nbtn %d 0\nsleep 150\n' \
      $((x - 3)) $((y - 3)) "$x" "$y" "$LEFT_BUTTON" "$LEFT_BUTTON" | cat - <(hotkey_steps) | feed
  else
    how="its header dragged there"
    local sx sy
    read -r _ _ sx sy _ <<< "$(top_shelf)"
    # Held a while before it moves: the page starts the window move from the press.
    printf 'abs %d %d\nsleep 100\nbtn 1 1\nsleep 600\nabs %d %d\nsleep 200\nabs %d %d\nsleep 200\nabs %d %d\nsleep 400\nbtn 1 0\nsleep 500\n' \
      $((sx + 80)) $((sy + 12)) $((sx + 60)) $((sy + 10)) $(((sx + 88) / 2)) $(((sy + CORNER_Y + 20) / 2)) \
      88 $((CORNER_Y + 20)) | feed
  fi
  if wait_until 5 bash -c "at_corner \"\$(top_shelf)\""; then
    pass "$DESKTOP: $1: first the shelf to the corner ($how): $(top_shelf)"
  else
    fail "$DESKTOP: $1: first the shelf to the corner ($how): it is not there: $(top_shelf)"
  fi
}
# stale_over_wayland X Y: the terminal clicked (it has the focus), the pointer moved over the
# Wayland window at X Y; a user's hand then goes to the keys, and the X11 pointer is stale.
stale_over_wayland() {
  click "$XTERM_X" "$XTERM_Y"
  pointer "$1" "$2"
  sleep 1.5
}
export -f at_corner top_shelf windows dexec desk feed
# placed CASE WANT_ROLE SHOT: the top shelf is WANT_ROLE, focused, in the middle of the work
# area (the pointer is stale): not in the corner, nor where the stale pointer over the
# terminal would put it; on GNOME with the overview closed (it hides the shelf). The
# screenshot goes with the verdict.
placed() {
  local what=$1 want=$2 picture=$OUT/$3.png line role active x y w h area overview=false
  line=$(top_shelf)
  read -r role active x y w h _ <<< "$line"
  read -r -a area <<< "$(work_area)"
  if [ "$DESKTOP" = gnome ]; then overview=$(dexec gctl.py eval 'Main.overview.visible'); fi
  shot "$picture"
  local cx=$((x + w / 2)) cy=$((y + h / 2)) mx=$((area[0] + area[2] / 2)) my=$((area[1] + area[3] / 2))
  if [ "$overview" = false ] && [ "$role" = "$want" ] && [ "$active" = true ] &&
    near $cx $mx 40 && near $cy $my 60 && ! at_corner "$line" &&
    ! { near $cx "$XTERM_X" 60 && near "$y" $((XTERM_Y - 40)) 60; }; then
    pass "$what: $role on top, focused, in the middle ($cx,$cy), not at the stale pointer ($picture)"
  else
    fail "$what: top shelf '$line' (role active x y w h), overview shown: $overview," \
      "expected $want focused in the middle $mx,$my ($picture)"
  fi
}

# ---- the tray's own menu --------------------------------------------------------------------
# The icon is found by comparing the panel before and after the program started; the menu
# it opens by comparing the screen before and after the click (between MENU_TOP and
# MENU_BOTTOM: the panel's own highlight is not the menu); its entries by the highlight
# under the pointer, counted from the top ("New Shelf" is the second, "Settings…" the
# fourth) or the bottom ("Quit Vantorelk" is the last).
TRAY_ICON=
find_tray_icon() { # BEFORE AFTER X Y W H: AFTER is taken again until the icon shows (20 s)
  local found contrasting tries=0
  while :; do
    found=$(image icon "$@")
    contrasting=${found#*contrasting=}
    contrasting=${contrasting%% *}
    # A panel under load adds the icon seconds after the first shelf shows.
    [ "$contrasting" -lt 10 ] && [ $((tries += 1)) -le 20 ] || break
    sleep 1
    shot "$2"
  done
  TRAY_ICON=${found##*centre=}
  TRAY_ICON=${TRAY_ICON/,/ }
  say "   tray icon: $found"
}
tray_menu_entry() { # tray_menu_entry N|last: clicks that entry of the menu
  local which=$1 base=$OUT/menu-base.png hover=$OUT/menu-hover.png closed=$OUT/menu-closed.png
  local ix iy box x0 y0 x1 y1 band b0 b1 y count=0 target=
  read -r ix iy <<< "$TRAY_ICON"
  pointer "$ix" "$iy"
  shot "$closed"
  local attempt
  for attempt in 1 2 3; do
    printf '%s\n' "btn $TRAY_BUTTON 1" "sleep 60" "btn $TRAY_BUTTON 0" "sleep 1500" | feed
    shot "$base"
    # The menu opens beside the icon; a notification's banner leaving meanwhile is not it.
    box=$(image box "$closed" "$base" "$MENU_TOP" "$MENU_BOTTOM" $((ix - 350)))
    read -r x0 y0 x1 y1 <<< "$box"
    # A menu of seven entries, not a tooltip.
    [ "$box" = none ] || [ $((y1 - y0)) -lt 150 ] || break
    escape_key
    box=none
  done
  if [ "$box" = none ]; then
    fail "$DESKTOP: no tray menu opened at the icon ($ix,$iy)"
    return 1
  fi
  local mx=$(((x0 + x1) / 2))
  if [ "$which" = last ]; then y=$((y1 - 6)); else y=$((y0 + 6)); fi
  local steps=0
  while [ "$y" -gt "$y0" ] && [ "$y" -lt "$y1" ] && [ $((steps += 1)) -le 40 ]; do
    pointer "$mx" "$y"
    shot "$hover"
    band=$(image band "$base" "$hover" $((x0 + 4)) $((x1 - 4)) "$y0" "$y1")
    if [ "$band" != none ]; then
      read -r b0 b1 <<< "$band"
      count=$((count + 1))
      if [ "$which" = last ] || [ "$count" -eq "$which" ]; then
        target=$(((b0 + b1) / 2))
        break
      fi
      y=$((b1 + 4))
    elif [ "$which" = last ]; then
      y=$((y - 4))
    else
      y=$((y + 4))
    fi
  done
  if [ -z "$target" ]; then
    fail "$DESKTOP: entry $which of the tray menu not found in $box"
    escape_key
    return 1
  fi
  cp "$hover" "$OUT/$DESKTOP-menu-entry-$which.png"
  say "   tray menu $box: entry $which at $mx,$target ($OUT/$DESKTOP-menu-entry-$which.png)"
  click "$mx" "$target"
  return 0
}

# new_shelf_from_tray CASE ROLE SHOT: "New Shelf" clicked in the tray's menu opens the shelf
# ROLE, placed as `placed` wants it.
new_shelf_from_tray() {
  if tray_menu_entry 2; then
    wait_until 10 bash -c "windows | grep -q '^$2 '" || true
    sleep 1
    placed "$1" "$2" "$3"
  fi
}

# start_program: the program in the desktop; its pid in APP_PID.
APP_PID=
start_program() {
  APP_PID=$(desk app "$PROGRAM" | sed -nE 's/.* as pid ([0-9]+);.*/\1/p')
}
end_program() {
  [ -n "$APP_PID" ] || return 0
  kill "$APP_PID" 2> /dev/null || true
  wait_until 10 bash -c "! kill -0 $APP_PID 2> /dev/null" || kill -9 "$APP_PID" 2> /dev/null || true
}
# quit_from_tray WHAT: "Quit Vantorelk" clicked in the tray's menu ends the program.
quit_from_tray() {
  if tray_menu_entry last; then
    if wait_until 15 bash -c "[ \"\$(windows | grep -c '^shelf-')\" -eq 0 ] && ! kill -0 $APP_PID 2> /dev/null"; then
      pass "$DESKTOP: Quit Vantorelk from the tray's menu ended the program ($1)"
    else
      fail "$DESKTOP: Quit Vantorelk from the tray's menu left the program running ($1)"
    fi
  fi
  end_program
  sleep 1
}
# terminal_point: the terminal's point away from the corner (XTERM_X XTERM_Y), and
# probe_point: the Wayland window's point near its bottom-left corner (PROBE_X PROBE_Y), from
# their geometry. Without them every click would go to 0,0 (GNOME's hot corner): a FAIL.
terminal_point() {
  local x y w h
  read -r x y w h <<< "$(caption_geometry xterm)"
  [ -n "$h" ] || { fail "$DESKTOP: the terminal is not in the window list: $(windows | tr '\n' ';')"; return 1; }
  XTERM_X=$((x + w - 30))
  XTERM_Y=$((y + h - 30))
}
PROBE_X=
PROBE_Y=
probe_point() {
  local x y w h
  read -r x y w h <<< "$(caption_geometry wlprobe)"
  [ -n "$h" ] || { fail "$DESKTOP: the Wayland window is not in the window list: $(windows | tr '\n' ';')"; return 1; }
  PROBE_X=$((x + 40))
  PROBE_Y=$((y + h - 40))
}

# on_other_workspace: "ROLE true|false" per window of ours, whether it is on the second
# workspace. GNOME: the second workspace made the active one, and the first again. KDE (one
# virtual desktop in the kit): a window on every desktop is on the second one.
cat > "$OUT/workspace2.js" << 'EOF'
const ws = global.workspace_manager.get_workspace_by_index(1);
global.display.list_all_windows().filter(w => w.get_wm_class() === "com.vantorelk.app")
  .map(w => (w.get_role() || "-") + " " + w.located_on_workspace(ws)).join("\n")
EOF
on_other_workspace() {
  if [ "$DESKTOP" = kde ]; then
    windows | awk '$8 == "com.vantorelk.app" { print $1, $7 }'
  else
    dexec gctl.py eval 'global.workspace_manager.get_workspace_by_index(1).activate(global.get_current_time()); "ok"' > /dev/null
    sleep 1
    dexec gctl.py eval "$(cat "$OUT/workspace2.js")" | /usr/bin/python3 -c 'import json, sys; print(json.loads(sys.stdin.read()))'
    dexec gctl.py eval 'global.workspace_manager.get_workspace_by_index(0).activate(global.get_current_time()); "ok"' > /dev/null
    sleep 1
  fi
}
# settings_on_top_and_here WHAT BEFORE_SHOT: the settings window just opened over the shelves
# (BEFORE_SHOT taken before it opened, the shelves on all workspaces): above every shelf in
# the stacking order and on screen (where it covers the top shelf, the screen changed); on
# the second workspace every shelf and not the settings window; closed by its own button,
# every shelf still on the second workspace.
settings_on_top_and_here() {
  local what=$1 before=$2 after=$OUT/$DESKTOP-settings-over-shelves.png order last
  order=$(windows | awk '$1 == "settings" || $1 ~ /^shelf-/ { printf "%s ", $1 }')
  last=$(windows | awk '$1 == "settings" || $1 ~ /^shelf-/ { last = $1 } END { print last }')
  [ "$last" = settings ] && r=0 || r=1
  check $r "$DESKTOP: $what: the settings window above every shelf in the stacking order (bottom to top: $order)"
  shot "$after"
  local sx sy sw sh tx ty tw th x0 y0 x1 y1 changed
  read -r _ _ sx sy sw sh _ <<< "$(window settings)"
  read -r _ _ tx ty tw th _ <<< "$(top_shelf)"
  if [ -n "$sh" ] && [ -n "$th" ]; then
    x0=$((sx > tx ? sx : tx))
    y0=$((sy > ty ? sy : ty))
    x1=$((sx + sw < tx + tw ? sx + sw : tx + tw))
    y1=$((sy + sh < ty + th ? sy + sh : ty + th))
  fi
  if [ -n "$sh" ] && [ -n "$th" ] && [ $((x1 - x0)) -gt 40 ] && [ $((y1 - y0)) -gt 40 ]; then
    changed=$(image changed "$before" "$after" $((x0 + 4)) $((y0 + 4)) $((x1 - x0 - 8)) $((y1 - y0 - 8)))
    [ "$changed" -ge 5 ] && r=0 || r=1
    check $r "$DESKTOP: $what: the settings window covers the shelf on screen: $changed% of their common $((x1 - x0))x$((y1 - y0)) at $x0,$y0 changed ($before, $after)"
  else
    fail "$DESKTOP: $what: the settings window '$(window settings)' does not overlap the top shelf '$(top_shelf)'"
  fi
  local seen
  seen=$(on_other_workspace | tr '\n' ' ')
  [[ " $seen" == *" settings false "* ]] && ! [[ "$seen" =~ shelf-[0-9]+\ false ]] && [[ "$seen" == *shelf-* ]] && r=0 || r=1
  check $r "$DESKTOP: $what: on the second workspace every shelf and not the settings window: $seen"
  if [ -n "$sh" ]; then
    click $((sx + sw - 26)) $((sy + 20))
    wait_until 5 bash -c '! windows | grep -q "^settings "' || true
  fi
  seen=$(on_other_workspace | tr '\n' ' ')
  ! windows | grep -q "^settings " && ! [[ "$seen" =~ shelf-[0-9]+\ false ]] && [[ "$seen" == *shelf-* ]] && r=0 || r=1
  check $r "$DESKTOP: $what: closed by its button, every shelf still on the second workspace: $seen"
}

# place_window CAPTION X Y: that window's frame moved to X Y by the desktop itself (a Wayland
# window cannot place itself).
place_window() {
  if [ "$DESKTOP" = kde ]; then
    cat > "$OUT/place.js" << EOF
var cs = workspace.clientList();
for (var i = 0; i < cs.length; i++) {
  if (cs[i].caption === "$1") {
    var g = cs[i].frameGeometry;
    cs[i].frameGeometry = {x: $2, y: $3, width: g.width, height: g.height};
  }
}
EOF
    dexec kwin-query.sh "$OUT/place.js" > /dev/null
  else
    dexec gctl.py eval "const w = global.display.list_all_windows().find(w => w.get_title() === '$1'); w.move_frame(true, $2, $3); 'ok'" > /dev/null
  fi
}
# caption_active CAPTION: "true" when the top-most window of that caption has the focus.
caption_active() {
  windows | awk -v c="$1" '{ t = $9; for (i = 10; i <= NF; i++) t = t " " $i } t == c { a = $2 } END { print a }'
}
# overlap "X Y W H" "X Y W H": the rectangle two frames share, "X Y W H" (W, H <= 0: none).
overlap() {
  local ax ay aw ah bx by bw bh x0 y0 x1 y1
  read -r ax ay aw ah <<< "$1"
  read -r bx by bw bh <<< "$2"
  x0=$((ax > bx ? ax : bx))
  y0=$((ay > by ? ay : by))
  x1=$((ax + aw < bx + bw ? ax + aw : bx + bw))
  y1=$((ay + ah < by + bh ? ay + ah : by + bh))
  echo "$x0 $y0 $((x1 - x0)) $((y1 - y0))"
}
# changed_in BEFORE AFTER "X Y W H": the per cent of that area's pixels that changed (inside
# a margin of 4).
changed_in() {
  local x y w h
  read -r x y w h <<< "$3"
  if [ -z "$h" ] || [ "$w" -le 12 ] || [ "$h" -le 12 ]; then echo 0; return; fi
  image changed "$1" "$2" $((x + 4)) $((y + 4)) $((w - 8)) $((h - 8))
}
# ours_and OTHER...: the labels of the settings window, the shelves and the windows of those
# captions, bottom to top.
ours_and() {
  windows | awk -v others="$*" '
    BEGIN { n = split(others, o, " ") }
    { t = $9; for (i = 10; i <= NF; i++) t = t " " $i
      keep = $1 == "settings" || $1 ~ /^shelf-/
      for (i = 1; i <= n; i++) if (t == o[i]) { keep = 1; $1 = t }
      if (keep) printf "%s ", $1 }'
}
# settings_under_clicked_programs WHAT: the settings window just opened; an X11 terminal and
# a native Wayland window, each overlapping a lower corner of it, clicked where the settings
# window does not cover them: each is drawn over the settings window where they overlap (a
# share of those pixels changed) and has the focus, the settings window has not. "Settings…"
# chosen again in the tray's menu: the settings window above both and every shelf in the
# stacking order, focused, and drawn over both again. The settings window is closed after.
settings_under_clicked_programs() {
  local what=$1 sx sy sw sh r
  read -r _ _ sx sy sw sh _ <<< "$(window settings)"
  if [ -z "$sh" ]; then
    fail "$DESKTOP: $what: no settings window: $(windows | tr '\n' ';')"
    return
  fi
  local x11=vt-x11-over-settings wayland=vt-wayland-over-settings pids=()
  pids+=("$(desk app xterm -title "$x11" -geometry 60x12 | sed -nE 's/.* as pid ([0-9]+);.*/\1/p')")
  : > "$KIT_WORK/$DESKTOP-over-settings.txt"
  pids+=("$(GDK_BACKEND=wayland desk app wlprobe.py "$KIT_WORK/$DESKTOP-over-probe.log" \
    "$KIT_WORK/$DESKTOP-over-settings.txt" "$wayland" | sed -nE 's/.* as pid ([0-9]+);.*/\1/p')")
  wait_until 20 bash -c "windows | grep -q ' $x11\$' && windows | grep -q ' $wayland\$'" ||
    fail "$DESKTOP: $what: the terminal or the Wayland window did not open: $(windows | tr '\n' ';')"
  # Their frames over the settings window's lower corners, below the shelves in the middle.
  place_window "$x11" $((sx - 200)) $((sy + sh - 170))
  place_window "$wayland" $((sx + sw - 150)) $((sy + sh - 170))
  sleep 1
  # Turned to again (its title bar clicked), the settings window is above them both.
  click $((sx + 60)) $((sy + 20))
  sleep 1
  local previous=$OUT/$DESKTOP-settings-before-clicks.png
  shot "$previous"
  local name picture geometry shared changed click_x click_y gx gy gw gh
  for name in "$x11" "$wayland"; do
    geometry=$(caption_geometry "$name")
    shared=$(overlap "$geometry" "$sx $sy $sw $sh")
    read -r gx gy gw gh <<< "$geometry"
    # A point of the window that the settings window does not cover.
    if [ "$name" = "$x11" ]; then click_x=$((gx + 40)); else click_x=$((gx + gw - 40)); fi
    click_y=$((gy + gh / 2))
    click "$click_x" "$click_y"
    sleep 1
    picture=$OUT/$DESKTOP-settings-under-$name.png
    shot "$picture"
    changed=$(changed_in "$previous" "$picture" "$shared")
    [ "$changed" -ge 5 ] && [ "$(caption_active "$name")" = true ] &&
      [ "$(window settings | cut -d' ' -f2)" = false ] && r=0 || r=1
    check $r "$DESKTOP: $what: $name clicked at $click_x,$click_y: drawn over the settings window ($changed% of their common '$shared' changed), focused: $(caption_active "$name"); settings: '$(window settings)' ($previous, $picture)"
    previous=$picture
  done
  # "Settings…" chosen again.
  if tray_menu_entry 4; then
    sleep 2
    local order active back x11_back wayland_back
    order=$(ours_and "$x11" "$wayland")
    read -r _ active _ <<< "$(window settings)"
    back=$OUT/$DESKTOP-settings-chosen-again.png
    shot "$back"
    x11_back=$(changed_in "$previous" "$back" "$(overlap "$(caption_geometry "$x11")" "$sx $sy $sw $sh")")
    wayland_back=$(changed_in "$previous" "$back" "$(overlap "$(caption_geometry "$wayland")" "$sx $sy $sw $sh")")
    [[ "$order" =~ (^|\ )settings\ $ ]] && [ "$active" = true ] && [ "$x11_back" -ge 5 ] &&
      [ "$wayland_back" -ge 5 ] && r=0 || r=1
    check $r "$DESKTOP: $what: Settings… chosen again: above everything (bottom to top: $order), focused: $active, drawn over the terminal ($x11_back% changed) and the Wayland window ($wayland_back%) ($back)"
  fi
  read -r _ _ sx sy sw sh _ <<< "$(window settings)"
  [ -n "$sh" ] && click $((sx + sw - 26)) $((sy + 20))
  wait_until 5 bash -c '! windows | grep -q "^settings "' || true
  local pid
  for pid in "${pids[@]}"; do
    [ -n "$pid" ] && kill "$pid" 2> /dev/null || true
  done
  sleep 1
}

# ---- KDE Plasma ---------------------------------------------------------------------------
shortcut_dialog_shown() { windows | grep -qiE "shortcut|portal"; }
export -f shortcut_dialog_shown

run_kde() {
  export DESKTOP=kde
  LEFT_BUTTON=272
  TRAY_BUTTON=273
  export CORNER_Y=0
  MENU_TOP=0
  MENU_BOTTOM=1035
  say "== KDE Plasma 5.27 (kwin_wayland)"
  desk start > "$OUT/kde-start.log" 2>&1 || { fail "the KDE desktop did not start"; return; }
  local log=$KIT_WORK/kde/logs/app-vantorelk.log
  desk app xterm -geometry 80x20+0+0 > /dev/null
  GDK_BACKEND=wayland desk app wlprobe.py "$KIT_WORK/kde-probe.log" > /dev/null
  wait_until 20 bash -c "windows | grep -q ' wlprobe\$'" || fail "the Wayland probe window did not open"
  terminal_point || return
  shot "$OUT/kde-before.png"
  start_program
  wait_until 30 bash -c "windows | grep -q '^shelf-0 '" || { fail "KDE: no shelf appeared at start"; return; }
  sleep 4
  shot "$OUT/kde-first-start.png"
  if shortcut_dialog_shown; then
    say "   KDE showed its shortcut dialog at the first start: $(windows | grep -iE 'shortcut|portal')"
    printf 'key 28 1\nkey 28 0\nsleep 500\n' | feed
  fi
  local active
  read -r _ active _ <<< "$(window shelf-0)"
  [ "$active" = false ] && r=0 || r=1
  check $r "KDE: the first shelf at start is shown unfocused ($OUT/kde-first-start.png)"
  find_tray_icon "$OUT/kde-before.png" "$OUT/kde-first-start.png" 1520 1036 280 44
  probe_point || return

  # 1. The terminal focused, the pointer moved over the Wayland window.
  to_corner "hotkey, terminal focused"
  stale_over_wayland "$PROBE_X" "$PROBE_Y"
  hotkey
  placed "KDE: Ctrl+Shift+D, the terminal focused, the pointer over a Wayland window" shelf-0 kde-hotkey-x11-focused
  # 2. The Wayland window focused.
  to_corner "hotkey, Wayland program focused"
  click "$PROBE_X" "$PROBE_Y"
  sleep 1
  : > "$KIT_WORK/kde-probe.log"
  hotkey
  placed "KDE: Ctrl+Shift+D from a focused Wayland program (portal)" shelf-0 kde-hotkey-wayland-focused
  ! grep -q "key d" "$KIT_WORK/kde-probe.log" && r=0 || r=1
  check $r "KDE: the hotkey did not reach the focused Wayland program"
  ! grep -q "reaches Vantorelk only while" "$log" && r=0 || r=1
  check $r "KDE: no notice that the hotkey is limited"
  # 3. "New Shelf" clicked in the tray's menu, the terminal focused.
  to_corner "New Shelf, terminal focused"
  click "$XTERM_X" "$XTERM_Y"
  new_shelf_from_tray "KDE: New Shelf from the tray's menu, the terminal focused" shelf-1 kde-tray-new-shelf
  # 4. "Settings…" from the tray's menu: centred, focused, on this desktop only, above the
  # shelves.
  shot "$OUT/kde-before-settings.png"
  if tray_menu_entry 4; then
    wait_until 10 bash -c 'windows | grep -q "^settings "' || true
    sleep 2
    local role x y w h all
    read -r role active x y w h all _ <<< "$(window settings)"
    shot "$OUT/kde-settings.png"
    [ "$role" = settings ] && [ "$active" = true ] && near $((x + w / 2)) 960 30 && near $((y + h / 2)) 518 40 && r=0 || r=1
    check $r "KDE: the settings window centred and focused: '$(window settings)' ($OUT/kde-settings.png)"
    [ "$all" = false ] && r=0 || r=1
    check $r "KDE: the settings window on the current desktop only: '$(window settings)'"
    settings_on_top_and_here "Settings… over the shelves" "$OUT/kde-before-settings.png"
  fi
  # Settings open again: the programs the user clicks come over it.
  if tray_menu_entry 4; then
    wait_until 10 bash -c 'windows | grep -q "^settings "' || true
    sleep 2
    settings_under_clicked_programs "Settings… then other programs clicked"
  fi
  # The tray icon on the light panel.
  image crop "$OUT/kde-first-start.png" "$OUT/kde-tray.png" 1520 1036 400 44
  local icon panel contrasting
  icon=$(image icon "$OUT/kde-before.png" "$OUT/kde-first-start.png" 1520 1036 280 44)
  panel=${icon#panel=}
  panel=${panel%% *}
  contrasting=${icon#*contrasting=}
  contrasting=${contrasting%% *}
  [ "$panel" -ge 170 ] && [ "$contrasting" -ge 10 ] && r=0 || r=1
  check $r "KDE: tray icon visible on the light panel ($icon; $OUT/kde-tray.png)"
  # 5. "Quit Vantorelk" from the tray's menu.
  quit_from_tray "first start"
  # 6. A second start with the same key: no shortcut dialog, and the hotkey works.
  start_program
  wait_until 30 bash -c "windows | grep -q '^shelf-0 '" || fail "KDE: no shelf at the second start"
  if wait_until 10 shortcut_dialog_shown; then
    shot "$OUT/kde-second-start.png"
    fail "KDE: a second start with the same key opened the shortcut dialog: $(windows | grep -iE 'shortcut|portal') ($OUT/kde-second-start.png)"
    printf 'key 28 1\nkey 28 0\nsleep 500\n' | feed
  else
    shot "$OUT/kde-second-start.png"
    pass "KDE: a second start with the same key opened no shortcut dialog in 10 s ($OUT/kde-second-start.png)"
  fi
  to_corner "second start"
  click "$PROBE_X" "$PROBE_Y"
  sleep 1
  hotkey
  placed "KDE: second start, Ctrl+Shift+D from a focused Wayland program" shelf-0 kde-second-hotkey
  quit_from_tray "second start"
  cp "$KIT_WORK"/kde/logs/app-vantorelk*.log "$OUT/" 2> /dev/null || true
  desk stop > /dev/null 2>&1 || true
}

# ---- GNOME Shell --------------------------------------------------------------------------
# Our notifications in the desktop's notification service: "TITLE|BANNER TEXT" per line.
notices() {
  dexec gctl.py eval 'const out = []; for (const s of Main.messageTray.getSources()) for (const n of s.notifications) if (s.title === "Vantorelk" || n.title === "Vantorelk") out.push(n.title + "|" + n.bannerBodyText); out.join("\n")' |
    /usr/bin/python3 -c 'import json, sys; print(json.loads(sys.stdin.read()))'
}
export -f notices

run_gnome() {
  export DESKTOP=gnome
  LEFT_BUTTON=1
  TRAY_BUTTON=1
  export CORNER_Y=40
  MENU_TOP=33
  MENU_BOTTOM=1079
  say "== GNOME Shell 43 (mutter)"
  desk start > "$OUT/gnome-start.log" 2>&1 || { fail "the GNOME desktop did not start"; return; }
  desk app /usr/libexec/gsd-media-keys > /dev/null
  desk app xterm -geometry 80x20+0+40 > /dev/null
  GDK_BACKEND=wayland desk app wlprobe.py "$KIT_WORK/gnome-probe.log" > /dev/null
  wait_until 20 bash -c "windows | grep -q ' wlprobe\$'" || fail "the Wayland probe window did not open"
  sleep 1
  terminal_point || return
  shot "$OUT/gnome-before.png"
  # 1. First start, no custom shortcut yet: the notice, with the fix in the banner's first line.
  start_program
  wait_until 30 bash -c "windows | grep -q '^shelf-0 '" || { fail "GNOME: no shelf appeared at start"; return; }
  if wait_until 15 bash -c 'notices | grep -q "Custom Shortcuts with the command"'; then
    shot "$OUT/gnome-notice.png"
    image crop "$OUT/gnome-notice.png" "$OUT/gnome-notice-banner.png" 660 30 600 140
    local notice
    notice=$(notices | grep -m1 "Custom Shortcuts")
    [[ "${notice#*|}" == "Add Ctrl+Shift+D to Custom Shortcuts with the command $PROGRAM"* ]] && r=0 || r=1
    check $r "GNOME: the notification service has the notice, the fix first: '${notice:0:150}…' ($OUT/gnome-notice-banner.png)"
  else
    fail "GNOME: no notice of the custom-shortcut fix in the notification service: $(notices)"
  fi
  sleep 3
  shot "$OUT/gnome-first-start.png"
  find_tray_icon "$OUT/gnome-before.png" "$OUT/gnome-first-start.png" 1520 0 300 32
  quit_from_tray "first start"

  # The user's fix: a custom shortcut that starts the program again.
  local path=/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/
  local schema=org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:$path
  dexec gsettings set org.gnome.settings-daemon.plugins.media-keys custom-keybindings "['$path']"
  dexec gsettings set "$schema" name Vantorelk
  dexec gsettings set "$schema" command "$PROGRAM"
  dexec gsettings set "$schema" binding '<Control><Shift>d'
  dexec gctl.py eval 'for (const s of Main.messageTray.getSources()) s.destroy(); "ok"' > /dev/null
  # 2. A start with the custom shortcut set: no notice.
  start_program
  local second=$KIT_WORK/gnome/logs/app-vantorelk-2.log
  wait_until 30 bash -c "windows | grep -q '^shelf-0 '" || { fail "GNOME: no shelf at the second start"; return; }
  sleep 8
  shot "$OUT/gnome-second-start.png"
  ! notices | grep -q "Custom Shortcuts" && ! grep -q "Custom Shortcuts" "$second" && r=0 || r=1
  check $r "GNOME: with the custom shortcut set, a start tells no hotkey notice ($OUT/gnome-second-start.png)"
  local active
  read -r _ active _ <<< "$(window shelf-0)"
  [ "$active" = false ] && r=0 || r=1
  check $r "GNOME: the first shelf at start is shown unfocused"
  probe_point || return
  # 3. The terminal focused, the pointer moved over the Wayland window.
  to_corner "hotkey, terminal focused"
  stale_over_wayland "$PROBE_X" "$PROBE_Y"
  hotkey
  sleep 1
  placed "GNOME: the custom shortcut, the terminal focused, the pointer over a Wayland window" shelf-0 gnome-hotkey-x11-focused
  # 4. The Wayland window focused.
  to_corner "hotkey, Wayland program focused"
  click "$PROBE_X" "$PROBE_Y"
  sleep 1
  hotkey
  sleep 1
  placed "GNOME: the custom shortcut from a focused Wayland program" shelf-0 gnome-hotkey-wayland-focused
  # 5. "New Shelf" from the tray's menu, the terminal focused, the shelf in the corner.
  to_corner "New Shelf, terminal focused"
  click "$XTERM_X" "$XTERM_Y"
  new_shelf_from_tray "GNOME: New Shelf from the tray's menu, the terminal focused" shelf-1 gnome-tray-new-shelf
  # 6. Again over the focused older shelf, both in the middle: the new one on top of it.
  local x y w h
  read -r _ _ x y w h _ <<< "$(window shelf-1)"
  click $((x + w / 2)) $((y + 12))
  read -r _ active _ <<< "$(window shelf-1)"
  [ "$active" = true ] || fail "GNOME: the older shelf-1 did not take the focus"
  new_shelf_from_tray "GNOME: New Shelf from the tray's menu on top of the focused shelf-1" shelf-2 gnome-tray-on-top
  # 7. "Settings…" from the tray's menu over the shelves, which are on every workspace.
  shot "$OUT/gnome-before-settings.png"
  if tray_menu_entry 4; then
    wait_until 10 bash -c 'windows | grep -q "^settings "' || true
    sleep 2
    settings_on_top_and_here "Settings… over the shelves" "$OUT/gnome-before-settings.png"
  fi
  # Settings open again: the programs the user clicks come over it.
  if tray_menu_entry 4; then
    wait_until 10 bash -c 'windows | grep -q "^settings "' || true
    sleep 2
    settings_under_clicked_programs "Settings… then other programs clicked"
  fi
  gexec_tray_check
  quit_from_tray "second start"
  cp "$KIT_WORK"/gnome/logs/app-vantorelk*.log "$OUT/" 2> /dev/null || true

  # Stock GNOME: no AppIndicator extension, so no tray at all.
  dexec gnome-extensions disable ubuntu-appindicators@ubuntu.com || true
  sleep 2
  start_program
  local third=$KIT_WORK/gnome/logs/app-vantorelk-3.log
  if wait_until 20 grep -q "AppIndicator extension" "$third"; then
    pass "GNOME without the extension: $(grep -m1 -o 'This desktop shows no tray.*' "$third" | cut -c1-160)…"
  else
    fail "GNOME without the extension: no tray notice in $third"
  fi
  end_program
  sleep 2
  cp "$third" "$OUT/" 2> /dev/null || true
  desk stop > /dev/null 2>&1 || true
}

gexec_tray_check() {
  shot "$OUT/gnome-after.png"
  image crop "$OUT/gnome-after.png" "$OUT/gnome-tray.png" 1520 0 400 32
  local icon contrasting
  icon=$(image icon "$OUT/gnome-before.png" "$OUT/gnome-after.png" 1520 0 300 32)
  contrasting=${icon#*contrasting=}
  contrasting=${contrasting%% *}
  [ "$contrasting" -ge 10 ] && r=0 || r=1
  check $r "GNOME: tray icon visible on the top bar ($icon; $OUT/gnome-tray.png)"
}

for desktop in "${DESKTOPS[@]}"; do
  case $desktop in
    kde) run_kde ;;
    gnome) run_gnome ;;
    *) say "unknown desktop $desktop (kde or gnome)"; exit 2 ;;
  esac
done
say "$PASSED passed, $FAILED failed; screenshots and logs in $OUT; $(($(date +%s) - started)) s"
[ "$FAILED" -eq 0 ]
