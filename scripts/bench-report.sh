#!/usr/bin/env bash
# Prints the results of one Google Benchmark program, read from its JSON
# output, one line per benchmark. "ours/<Case>" and "<peer>/<Case>" make
# one line with both times and the ratio ours/peer:
#
#   <program> <Case>  ours <time>  <peer> <time>  ours/<peer> <ratio>
#
# A peer named after what it does rather than after our case pairs with
# ours/<Case> when its label (State::SetLabel) reads "pairs with <Case>";
# the line then names the peer's own benchmark too:
#
#   <program> <Case>  ours <time>  <peer> <time>  ours/<peer> <ratio>  (<peer name>)
#
# Every other benchmark has a line of its own with its time alone. Times
# are real times per iteration; where repetitions were run, the median.
#
#   bench-report.sh PROGRAM RESULTS.json
set -euo pipefail

program="$1"
json="$2"

# The JSON writer puts one key on a line; only the "benchmarks" array is
# read.
awk -v program="$program" '
function nanoseconds(value, unit) {
  if (unit == "us") return value * 1e3
  if (unit == "ms") return value * 1e6
  if (unit == "s") return value * 1e9
  return value
}
function pretty(ns) {
  if (ns >= 1e9) return sprintf("%.3f s", ns / 1e9)
  if (ns >= 1e6) return sprintf("%.3f ms", ns / 1e6)
  if (ns >= 1e3) return sprintf("%.3f us", ns / 1e3)
  return sprintf("%.1f ns", ns)
}
function text(line) {
  sub(/^[^:]*: *"/, "", line)
  sub(/",? *$/, "", line)
  return line
}
function number(line) {
  sub(/^[^:]*: */, "", line)
  sub(/,? *$/, "", line)
  return line + 0
}
function finish_entry() {
  if (run_name == "") return
  if (!(run_name in seen)) {
    seen[run_name] = 1
    order[++count] = run_name
  }
  if (index(label, "pairs with ") == 1) {
    paired_with[run_name] = substr(label, length("pairs with ") + 1)
  }
  if (error != "") {
    failed[run_name] = error
  } else if (run_type == "aggregate") {
    if (aggregate == "median") median[run_name] = nanoseconds(real, unit)
  } else {
    sum[run_name] += nanoseconds(real, unit)
    runs[run_name]++
  }
  run_name = ""
}
/"benchmarks": \[/ { inside = 1; next }
!inside { next }
/^ *\{/ {
  run_name = ""; run_type = ""; aggregate = ""; error = ""
  real = 0; unit = "ns"; label = ""
  next
}
/^ *"run_name":/ { run_name = text($0); next }
/^ *"run_type":/ { run_type = text($0); next }
/^ *"aggregate_name":/ { aggregate = text($0); next }
/^ *"real_time":/ { real = number($0); next }
/^ *"time_unit":/ { unit = text($0); next }
/^ *"label":/ { label = text($0); next }
/^ *"error_occurred": *true/ { if (error == "") error = "error"; next }
/^ *"error_message":/ { error = text($0); next }
/^ *\}/ { finish_entry(); next }
END {
  for (i = 1; i <= count; ++i) {
    name = order[i]
    if (name in failed) {
      result[name] = "error: " failed[name]
    } else if (name in median) {
      time[name] = median[name]
    } else if (runs[name] > 0) {
      time[name] = sum[name] / runs[name]
    }
    if (index(name, "/") > 0) {
      prefix = substr(name, 1, index(name, "/") - 1)
      suffix = substr(name, index(name, "/") + 1)
      if (name in paired_with) suffix = paired_with[name]
      if (prefix != "ours") peer_of[suffix] = peer_of[suffix] " " name
    }
  }
  for (i = 1; i <= count; ++i) {
    name = order[i]
    if (name in printed) continue
    slash = index(name, "/")
    if (slash > 0 && substr(name, 1, 5) != "ours/" &&
        ("ours/" substr(name, slash + 1)) in seen) continue
    if ((name in paired_with) && ("ours/" paired_with[name]) in seen) continue
    shown = (name in time) ? pretty(time[name]) : result[name]
    if (substr(name, 1, 5) == "ours/" && (substr(name, 6) in peer_of)) {
      suffix = substr(name, 6)
      split(substr(peer_of[suffix], 2), peers, " ")
      for (p in peers) {
        peer = peers[p]
        peer_label = substr(peer, 1, index(peer, "/") - 1)
        peer_shown = (peer in time) ? pretty(time[peer]) : result[peer]
        ratio = "-"
        if ((name in time) && (peer in time) && time[peer] > 0)
          ratio = sprintf("%.2f", time[name] / time[peer])
        own = (peer in paired_with) ? "  (" peer ")" : ""
        printf "%s  %-36s ours %12s  %-6s %12s  ours/%s %s%s\n", program,
               suffix, shown, peer_label, peer_shown, peer_label, ratio, own
        printed[peer] = 1
      }
    } else if (substr(name, 1, 5) == "ours/") {
      printf "%s  %-36s ours %12s\n", program, substr(name, 6), shown
    } else {
      printf "%s  %-36s %s\n", program, name, shown
    }
    printed[name] = 1
  }
}
' "$json"
