# Sourced by the scripts that run the desktop program: the program can hand itself over to a new
# copy of itself ("Clear local database" restarts it), so its end is the end of the last copy that
# holds its instance lock, not of the process the script started.
#   follow_program DATA_DIR  returns once no live process holds DATA_DIR/instance.lock (the
#                            program's data folder; the lock's first line is its holder's pid)
follow_program() {
  local lock=$1/instance.lock pid
  while [[ -f $lock ]]; do
    pid=$(head -n 1 "$lock" 2>/dev/null || true)
    [[ $pid =~ ^[0-9]+$ ]] || break
    kill -0 "$pid" 2>/dev/null || break
    echo "Quillstone runs on as process $pid"
    tail --pid="$pid" -f /dev/null
  done
}
