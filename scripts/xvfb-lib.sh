# Shared by the scripts that open the real window under Xvfb (sourced, not run).
# start_xvfb <log-file>: starts Xvfb on a free display, waits until it answers, and sets
# $display and $xvfb_pid. The caller kills $xvfb_pid when done and defines fail(),
# which is called with the reason when no display can be had.
start_xvfb() {
  local log=$1 number_file n
  number_file=$(mktemp)
  # Xvfb picks the display itself (-displayfd) and writes its number once it listens, so
  # two started at once never take the same one. -noreset: by default Xvfb resets when its
  # last client leaves, and a client connecting during that reset (a window started right
  # after the previous one closed) is refused the display.
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset >"$log" 2>&1 3>"$number_file" &
  xvfb_pid=$!
  display=""
  for _ in $(seq 1 100); do
    n=$(tr -dc '0-9' <"$number_file")
    if [ -n "$n" ]; then display=":$n"; break; fi
    kill -0 "$xvfb_pid" 2>/dev/null || { rm -f "$number_file"; fail "Xvfb ended: $(cat "$log")"; }
    sleep 0.1
  done
  rm -f "$number_file"
  [ -n "$display" ] || fail "Xvfb named no display"
  # Xvfb takes a moment before it accepts clients: ask it until it answers.
  for _ in $(seq 1 100); do
    if xdpyinfo -display "$display" >/dev/null 2>&1; then return 0; fi
    kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb ended: $(cat "$log")"
    sleep 0.1
  done
  fail "Xvfb on $display never answered"
}

# page_console_errors <folder>: the page's console errors among the window's output, kept
# in <folder>/stdout.log and <folder>/stderr.log. The web process writes the page's
# console lines (window.cpp turns them on) on its standard error with WebKitGTK 2.50,
# although WebKit's setting speaks of standard output: both logs are searched. Prints the
# lines; prints nothing when there are none. scripts/xvfb-lib_test.sh tries it on logs
# as the window writes them.
page_console_errors() {
  grep -h "CONSOLE.*ERROR" "$1/stdout.log" "$1/stderr.log" 2>/dev/null || true
}

# window_env <home> <runtime-dir>: the environment the window runs in, as `env` arguments:
# nothing of the caller's but PATH, and WebKit's data and cache folders inside the home.
window_env() {
  local home=$1 runtime=$2
  printf '%s\n' -i "PATH=$PATH" "HOME=$home" "DISPLAY=$display" "XDG_DATA_HOME=$home/.local/share" \
    "XDG_CACHE_HOME=$home/.cache" "XDG_CONFIG_HOME=$home/.config" "XDG_RUNTIME_DIR=$runtime" \
    "LANG=C.UTF-8" "GDK_BACKEND=x11"
}
