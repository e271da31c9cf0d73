# shellcheck shell=bash
# Helpers shared by the benchmark scenarios; sourced, never run. A scenario sources this file,
# calls `bench_setup NAME "TOOLS" "$@"`, fills $share, starts its servers, calls `measure_all`
# for each measure and ends with `report_memory`.
#
# Output: one line per measure and contender on standard output,
#
#   RESULT scenario=files measure=rps_1k server=tarnu value=31140 unit=req/s
#
# fields separated by one space, values without spaces, `value` a plain decimal number; the
# server under test is `tarnu`, the previous build `tarnu-old`, peers by their program names.
# A scenario with targets ends with one TARGET line each (target_ratio and the rest, below).
# Everything else (progress, figures of each round, server logs) goes to standard error.
#
# Arguments of every scenario: [NEW_BINARY] [OLD_BINARY] (or TARNU_BIN and TARNU_OLD_BIN;
# default build/tarnu and no old build). Environment: QUICK=1 for a short smoke run (small
# files, one round of ~2 s per measure), ROUNDS and DURATION to set those alone, KEEP=1 to keep
# the temporary folder, WAIT_SECONDS (20) for how long a server may take to start listening.

shopt -s inherit_errexit # a failure inside $(...) ends the scenario too
bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
servers=()                            # started servers, in order
others=()                             # contenders that are programs run once a round (dd, zip)
declare -A port=() pid=() idle_kib=()
scenario=bench work="" share=""

say() { echo "$scenario: $*" >&2; }
die() { say "$*"; exit 1; }

quick() { [ "${QUICK:-0}" != 0 ]; }
pick() { if quick; then echo "$2"; else echo "$1"; fi; } # pick FULL QUICK

# need TOOL...: fails naming the Debian package of each missing tool.
need() {
    declare -A package=([perf]=linux-perf [mkpasswd]=whois)
    local tool missing=()
    for tool; do
        if [ "$tool" = time ]; then [ -x /usr/bin/time ] && continue
        else command -v "$tool" >/dev/null && continue; fi
        missing+=("${package[$tool]:-$tool}")
    done
    [ ${#missing[@]} = 0 ] || die "missing tools; install them with: apt-get install ${missing[*]}"
}

# bench_setup SCENARIO "TOOLS" [NEW_BINARY] [OLD_BINARY]: checks the tools and the binaries,
# makes the temporary folder ($work) with an empty folder to serve ($share) and sets the
# clean-up that stops every server started and removes the folder.
bench_setup() {
    scenario=$1
    # shellcheck disable=SC2086 # a list of names
    need python3 $2
    tarnu_new="$(realpath -m "${3:-${TARNU_BIN:-$bench_root/build/tarnu}}")"
    tarnu_old="${4:-${TARNU_OLD_BIN:-}}"
    [ -z "$tarnu_old" ] || tarnu_old="$(realpath -m "$tarnu_old")"
    local bin
    for bin in "$tarnu_new" ${tarnu_old:+"$tarnu_old"}; do
        [ -x "$bin" ] || die "no tarnu binary at $bin"
    done
    rounds="${ROUNDS:-$(pick 3 1)}"
    duration="${DURATION:-$(pick 10 2)}"
    work="$(mktemp -d "/tmp/tarnu-bench-$scenario.XXXXXX")"
    share=$work/share
    mkdir -p "$share"
    chmod 755 "$work" "$share"
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
}

bench_cleanup() {
    local name
    for name in "${servers[@]}"; do kill "${pid[$name]}" 2>/dev/null || true; done
    for name in "${servers[@]}"; do wait "${pid[$name]}" 2>/dev/null || true; done
    if [ -n "${KEEP:-}" ]; then say "kept $work"; else rm -rf "$work"; fi
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_port NAME: waits until the server NAME accepts connections, failing with its log when it
# exits first or the deadline passes.
wait_port() {
    local name=$1 deadline=$((SECONDS + ${WAIT_SECONDS:-20}))
    until (exec 3<>"/dev/tcp/127.0.0.1/${port[$name]}") 2>/dev/null; do
        if ! kill -0 "${pid[$name]}" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
            tail -20 "$work/$name.log" >&2
            die "$name does not listen on port ${port[$name]}"
        fi
        sleep 0.05
    done
    idle_kib[$name]=$(proc_kib "${pid[$name]}" VmRSS)
}

# serve NAME COMMAND...: starts a server in the background, its output in $work/NAME.log, and
# waits for it. The command finds its port in $next_port.
serve() {
    local name=$1
    shift
    "$@" >"$work/$name.log" 2>&1 &
    pid[$name]=$!
    port[$name]=$next_port
    servers+=("$name")
    wait_port "$name"
}

# serve_tarnus SHARE: the build under test as `tarnu` and, if given, the previous one as
# `tarnu-old`, both on loopback, with the options in the array $tarnu_args.
tarnu_args=()
serve_tarnus() {
    next_port=$(free_port)
    serve tarnu "$tarnu_new" -h 127.0.0.1 -p "$next_port" "${tarnu_args[@]}" "$1"
    [ -z "$tarnu_old" ] && return
    next_port=$(free_port)
    serve tarnu-old "$tarnu_old" -h 127.0.0.1 -p "$next_port" "${tarnu_args[@]}" "$1"
}

# serve_nginx SHARE [DIRECTIVES]: nginx with two workers serving SHARE on loopback, configured in
# the temporary folder; DIRECTIVES go into its server block, $nginx_listen (e.g. "ssl") after
# its listen address.
nginx_listen=""
serve_nginx() {
    local dir=$work/nginx
    next_port=$(free_port)
    mkdir -p "$dir/tmp"
    cat >"$dir/nginx.conf" <<EOF
$([ "$(id -u)" = 0 ] && echo "user root root;")
worker_processes 2;
daemon off;
pid $dir/nginx.pid;
error_log stderr warn;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    default_type application/octet-stream;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    server {
        listen 127.0.0.1:$next_port${nginx_listen:+ $nginx_listen};
        root $1;
        ${2:-}
    }
}
EOF
    serve nginx nginx -p "$dir" -c "$dir/nginx.conf" -e stderr
}

# proc_kib PID FIELD: a memory figure of a process and its children (nginx's workers) summed,
# in KiB.
proc_kib() {
    local p total=0 kib
    for p in "$1" $(cat "/proc/$1/task/"*/children 2>/dev/null); do
        kib=$(awk -v f="$2:" '$1 == f { print $2 }' "/proc/$p/status" 2>/dev/null) || kib=0
        total=$((total + ${kib:-0}))
    done
    echo "$total"
}

declare -A figure=() unit_of=() # "MEASURE SERVER" -> the value of each RESULT line; MEASURE -> unit
result() { # MEASURE SERVER VALUE UNIT
    figure["$1 $2"]=$3
    unit_of[$1]=$4
    echo "RESULT scenario=$scenario measure=$1 server=$2 value=$3 unit=$4"
}

# The targets, one plain line each on standard output after the RESULT lines they judge, e.g.
#
#   TARGET dav: PROPFIND 10k: 2.41x apache (target >= 2): met
#
# ready to be pasted into a note; bench/report.py repeats them under its tables.
target_line() { # TEXT MET: MET is 1 (met), 0 (not met), or "" (no target: a figure alone)
    local verdict=""
    case $2 in 1) verdict=": met" ;; 0) verdict=": NOT met" ;; esac
    echo "TARGET $scenario: $1$verdict"
}

# target_ratio LABEL MEASURE PEER LEAST [OURS]: OURS's MEASURE (tarnu's by default) over PEER's,
# as "2.41x PEER"; LEAST "-" for a figure without a target.
target_ratio() {
    local ours=${figure["$2 ${5:-tarnu}"]:-} theirs=${figure["$2 $3"]:-} text met=""
    [ -n "$ours" ] && [ -n "$theirs" ] || return 0
    text=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }')
    if [ "$4" = - ]; then text="$text $3"
    else
        text="$text $3 (target >= $4)"
        met=$(awk -v a="$ours" -v b="$theirs" -v t="$4" 'BEGIN { print (b > 0 && a / b >= t) ? 1 : 0 }')
    fi
    target_line "$1: $text" "$met"
}

# target_time LABEL MEASURE PEER MOST: for a rate over the same bytes, this build's time as a
# share of PEER's ("0.78 of apache's time").
target_time() {
    local ours=${figure["$2 tarnu"]:-} theirs=${figure["$2 $3"]:-} share
    [ -n "$ours" ] && [ -n "$theirs" ] || return 0
    share=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 99) }')
    target_line "$1: $share of $3's time (target <= $4)" \
        "$(awk -v s="$share" -v t="$4" 'BEGIN { print s <= t ? 1 : 0 }')"
}

# target_most LABEL MEASURE LIMIT: this build's MEASURE with its unit, at most LIMIT.
target_most() {
    local ours=${figure["$2 tarnu"]:-}
    [ -n "$ours" ] || return 0
    target_line "$1: $ours ${unit_of[$2]} (target <= $3)" \
        "$(awk -v a="$ours" -v t="$3" 'BEGIN { print a <= t ? 1 : 0 }')"
}

# wrk_rps URL WRK_OPTIONS...: requests per second of one wrk run of DURATION seconds; fails on
# any answer other than 2xx or 3xx.
wrk_rps() {
    local url=$1 out
    shift
    out=$(wrk "$@" -d"${duration}s" "$url")
    if grep -q -e '^  Non-2xx' <<<"$out"; then echo "$out" >&2; die "$url: failed requests"; fi
    grep -e '^  Socket errors' >&2 <<<"$out" || true
    grep -q -e '^  0 requests' <<<"$out" && say "$url: no answer within ${duration} s"
    awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# measure_all MEASURE UNIT COMMAND [ARGS...]: runs `COMMAND NAME ARGS...` for every server and
# other contender, ROUNDS times taking turns, and prints each one's median as a RESULT line.
measure_all() {
    local measure=$1 unit=$2 round name value
    shift 2
    declare -A got=()
    for round in $(seq "$rounds"); do
        for name in "${servers[@]}" "${others[@]}"; do
            value=$("$1" "$name" "${@:2}")
            say "$measure round $round: $name $value $unit"
            got[$name]+=" $value"
        done
    done
    for name in "${servers[@]}" "${others[@]}"; do
        # shellcheck disable=SC2086 # the figures of each round, split on purpose
        result "$measure" "$name" "$(median ${got[$name]})" "$unit"
    done
}

# mib_per_s BYTES COMMAND...: runs the command and prints BYTES per second of its run, in MiB.
mib_per_s() {
    local bytes=$1 t0 t1
    shift
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    awk -v b="$bytes" -v a="$t0" -v c="$t1" 'BEGIN { printf "%.1f\n", b / 1048576 / (c - a) }'
}

# peak_of NAME COMMAND...: runs a contender that is not a server, keeping its peak memory.
peak_of() {
    local name=$1
    shift
    /usr/bin/time -a -o "$work/$name.peak" -f %M "$@"
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; } # KiB -> MiB

# report_memory: idle (just after start) and peak memory of every server, and the peak of every
# other contender, as RESULT lines in MiB.
report_memory() {
    local name
    for name in "${servers[@]}"; do
        result idle_rss "$name" "$(mib "${idle_kib[$name]}")" MiB
        result peak_rss "$name" "$(mib "$(proc_kib "${pid[$name]}" VmHWM)")" MiB
    done
    for name in "${others[@]}"; do
        [ -f "$work/$name.peak" ] || continue
        result peak_rss "$name" "$(mib "$(sort -n "$work/$name.peak" | tail -1)")" MiB
    done
}
