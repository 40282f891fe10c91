# Shared by the scripts that open the real window under Xvfb (sourced, not run).
# start_xvfb <log-file>: starts Xvfb on the first free display number, waits until it
# answers, and sets $display and $xvfb_pid. The caller kills $xvfb_pid when done and
# defines fail(), which is called with the reason when no display can be had.
start_xvfb() {
  local log=$1 n
  display=""
  # A free display number: the first with neither a lock file nor a socket.
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
  done
  [ -n "$display" ] || fail "no free X display number"

  Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >"$log" 2>&1 &
  xvfb_pid=$!
  # Xvfb takes a moment before it accepts clients: ask it until it answers.
  for _ in $(seq 1 100); do
    if xdpyinfo -display "$display" >/dev/null 2>&1; then return 0; fi
    kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb ended: $(cat "$log")"
    sleep 0.1
  done
  fail "Xvfb on $display never answered"
}

# window_env <home> <runtime-dir>: the environment the window runs in, as `env` arguments:
# nothing of the caller's but PATH, and WebKit's data and cache folders inside the home.
window_env() {
  local home=$1 runtime=$2
  printf '%s\n' -i "PATH=$PATH" "HOME=$home" "DISPLAY=$display" "XDG_DATA_HOME=$home/.local/share" \
    "XDG_CACHE_HOME=$home/.cache" "XDG_CONFIG_HOME=$home/.config" "XDG_RUNTIME_DIR=$runtime" \
    "LANG=C.UTF-8" "GDK_BACKEND=x11"
}
