#!/usr/bin/env python3
"""Tables from the RESULT lines the bench scenarios print (format: bench/common.sh).

    python3 bench/report.py [FILE...]      (default: standard input; other lines are ignored)

The first table has one row per measure: this build (tarnu), the previous build (tarnu-old)
if one ran, the ratio of the two, each peer with this build's ratio to it, and the target.
The second has the idle and peak memory of every program each scenario ran. Then the TARGET
lines of the scenarios, each target's figure in words.
"""
import fileinput

NEW, OLD = "tarnu", "tarnu-old"
MEMORY = ("idle_rss", "peak_rss")
# What a measure must reach: (scenario, measure) -> (whom this build is compared with, ratio).
TARGETS = {
    ("files", "rps_1k"): ("nginx", 1.0),
    ("files", "streams_4"): ("nginx", 1.0),
    ("listing", "lists_10k_gzip"): (OLD, 1.5),
    ("upload", "upload"): ("nginx", 1.0),
    ("archive", "mixed"): ("zip", 1.8),
    ("auth", "rps_1k"): ("tarnu-open", 0.9),
    ("https", "rps_1k"): ("nginx", 0.8),
    ("https", "download"): ("nginx", 0.8),
    ("dav", "propfind_10k"): ("apache", 2.0),
    ("dav", "rclone_sync_up"): ("apache", 1.25),  # at most 0.8 of its time
    ("dav", "rclone_sync_down"): ("apache", 1.25),
}
MEMORY_LIMITS = {"idle_rss": 8.0, "peak_rss": 32.0}  # MiB, this build, at most


def read(lines):
    """{(scenario, measure): {"unit": unit, server: value, ...}}, in the order first seen."""
    measures = {}
    for line in lines:
        if not line.startswith("RESULT "):
            continue
        fields = dict(field.split("=", 1) for field in line.split()[1:])
        row = measures.setdefault((fields["scenario"], fields["measure"]), {"unit": fields["unit"]})
        row[fields["server"]] = float(fields["value"])
    return measures


def figure(value):
    if value is None:
        return "-"
    return f"{value:,.0f}" if abs(value) >= 100 else f"{value:.1f}"


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "-"


def verdict(values, target):
    """The target's text and whether it is met ("yes", "NO", or "-" when it cannot be told)."""
    if target is None:
        return "", ""
    whom, least = target
    new, other = values.get(NEW), values.get(whom)
    met = "-" if new is None or not other else "yes" if new / other >= least else "NO"
    return f">= {least:.2f} x {'old' if whom == OLD else whom}", met


def figures_table(measures):
    print(f"{'scenario':<8} {'measure':<15} {'unit':<8} {'tarnu':>9} {'old':>9} {'new/old':>7}"
          f"  {'peer':<20} {'ratio':>5}  {'target':<16} met")
    for (scenario, measure), values in measures.items():
        if measure in MEMORY:
            continue
        target = TARGETS.get((scenario, measure))
        peers = [s for s in values if s not in ("unit", NEW, OLD)]
        if target and target[0] in peers:  # the peer of the target first
            peers.remove(target[0])
            peers.insert(0, target[0])
        new = values.get(NEW)
        text, met = verdict(values, target)
        lead = (f"{scenario:<8} {measure:<15} {values['unit']:<8} {figure(new):>9} "
                f"{figure(values.get(OLD)):>9} {ratio(new, values.get(OLD)):>7}")
        for peer in peers or [None]:
            shown = f"{peer} {figure(values[peer])}" if peer else "-"
            peer_ratio = ratio(new, values[peer]) if peer else "-"
            print(f"{lead}  {shown:<20} {peer_ratio:>5}  {text:<16} {met}".rstrip())
            lead, text, met = " " * len(lead), "", ""


def memory_table(measures):
    print(f"{'scenario':<8} {'program':<10} {'idle MiB':>9} {'peak MiB':>9}  limit (tarnu)")
    for scenario in dict.fromkeys(s for s, _ in measures):
        idle = measures.get((scenario, "idle_rss"), {})
        peak = measures.get((scenario, "peak_rss"), {})
        for program in dict.fromkeys([*idle, *peak]):
            if program == "unit":
                continue
            notes = []
            for measure, values in (("idle_rss", idle), ("peak_rss", peak)):
                if program == NEW and program in values:
                    ok = values[program] <= MEMORY_LIMITS[measure]
                    notes.append(f"{measure[:4]} <= {MEMORY_LIMITS[measure]:g} {'yes' if ok else 'NO'}")
            print(f"{scenario:<8} {program:<10} {figure(idle.get(program)):>9} "
                  f"{figure(peak.get(program)):>9}  {', '.join(notes)}".rstrip())
            scenario = ""


if __name__ == "__main__":
    lines = list(fileinput.input())
    results = read(lines)
    figures_table(results)
    print()
    memory_table(results)
    targets = [line.removeprefix("TARGET ").rstrip() for line in lines if line.startswith("TARGET ")]
    if targets:
        print()
        print("\n".join(targets))
