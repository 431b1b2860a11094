# Memory figures of running processes, read from /proc; sourced by the
# kalsrv benchmarks.

# mem PID FIELD: a field of /proc/PID/status as it reads ("23256 kB"):
# VmHWM the peak resident memory, VmRSS the resident memory now.
mem() { awk -v f="$2:" '$1 == f {print $2, $3}' "/proc/$1/status"; }

# mem_mb PID FIELD: the same in MB (1024 kB), one decimal.
mem_mb() { awk -v f="$2:" '$1 == f {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

# sample_memory SECONDS EVERY PID...: every EVERY seconds until SECONDS have
# passed, a line with the seconds so far and each process's VmRSS in MB.
sample_memory() {
  local seconds=$1 every=$2 t=0 p line
  shift 2
  while ((t < seconds)); do
    sleep "$every"
    t=$((t + every))
    line=$(printf '%8s |' "$t")
    for p in "$@"; do line+=$(printf ' %14s' "$(mem_mb "$p" VmRSS)"); done
    echo "$line"
  done
}
