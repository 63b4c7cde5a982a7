#!/usr/bin/python3
"""Table of the attack figures against the targets: no crash, threads within
the worker cap of each listener plus the threads of the idle server, RSS <
256 MiB, p99 of the legitimate requests < 50 ms and none of them failed;
beside them how many of the attack's connections the server ended (of those
opened, at what age) and the machine's 1-minute load average at the attack's
end (other work skews the latencies). "TCP MiB" is the peak of the machine's
TCP buffer memory (kernel, all sockets; not in the RSS, not a target). Then
the details of each attack.

  report.py RESULTS_DIR --worker-cap N --listeners N --idle-threads N --seconds S ATTACK...
"""
import argparse
import json
import os

RSS_LIMIT_MIB = 256
P99_LIMIT_MS = 50


def load(directory, name, part):
    try:
        with open(os.path.join(directory, f"{name}.{part}.json")) as f:
            return json.loads(f.read().strip().splitlines()[-1])
    except (OSError, ValueError, IndexError):
        return {}


def ages(summary):
    if not summary:
        return "-"
    return f"{summary['min']}/{summary['median']}/{summary['max']} s"


def outcome(attack):
    kind = attack.get("attack", "")
    if not kind:
        return "no result from the attack program"
    if kind == "none":
        return "no attack: the legitimate client alone"
    if kind == "tls_slowloris":
        parts = [f"{attack['opened']} opened ({attack['connect_failed']} connects failed)"]
        for group in ("silent", "stalled", "trickle"):
            g = attack[group]
            parts.append(f"{group} {g['size']}: {g['closed_by_server']} closed by the server, "
                         f"age min/median/max {ages(g['age_at_close_s'])}")
        return "; ".join(parts)
    if kind.startswith("h2_"):
        text = (f"{attack['frames_sent']} frames ({attack['frames_per_s']}/s) on "
                f"{attack['connections']} connections; {attack['closed_by_server']} ended by the server "
                f"at age {ages(attack['age_at_close_s'])} after "
                f"{ages(attack['frames_before_close']).replace(' s', '')} frames; GOAWAY {attack['goaway']}")
        if attack.get("stalled"):
            text += f"; {attack['stalled']} stopped being read by the server (first at {attack['first_stall_s']} s)"
        if attack.get("replies") or attack.get("rst_from_server"):
            text += f"; {attack['replies']} replies, {attack['rst_from_server']} RST_STREAM from the server"
        return text
    if kind.startswith("stalled_"):
        text = f"{attack['requests']} requests"
        if "connections" in attack:
            text += f" on {attack['connections']} connections ({attack['connections_closed']} closed)"
        return (text + f", statuses {attack['statuses']}; {attack['ended_by_server']} ended by the "
                f"server after {ages(attack['age_at_end_s'])}")
    if kind == "slow_uploads":
        return (f"{attack['started']} uploads opened in {attack['opened_in_s']} s; answered while "
                f"sending: {attack['answered']}; {attack['closed_by_server']} closed by the server, "
                f"{attack['sending_at_end']} still sending at the end; {attack['bytes_sent']} bytes sent")
    text = f"{attack['started']} downloads started in {attack['opened_in_s']} s"
    if "statuses" in attack:
        text += f", statuses {attack['statuses']}"
    else:
        text += (f" on {attack['connections']} connections, {attack['replies']} replies, "
                 f"{attack['refused']} refused, GOAWAY {attack['goaway']}")
    text += (f"; {attack['closed_by_server']} closed by the server (age {ages(attack['age_at_close_s'])}), "
             f"{attack['open_at_end']} open at the end; {attack['bytes_read']} bytes read")
    if attack.get("connect_errors"):
        text += f"; connect errors {attack['connect_errors']}"
    return text


def span(summary):
    if not summary:
        return ""
    low, high = summary["min"], summary["max"]
    return f" at {low} s" if low == high else f" at {low}-{high} s"


def dropped(attack):
    """Short form of what became of the attack's connections."""
    kind = attack.get("attack", "")
    if kind in ("", "none"):
        return "-"
    if kind == "tls_slowloris":
        groups = [attack[g] for g in ("silent", "stalled", "trickle")]
        closed = sum(g["closed_by_server"] for g in groups)
        ages_all = [g["age_at_close_s"] for g in groups if g["age_at_close_s"]]
        low = min((a["min"] for a in ages_all), default=None)
        high = max((a["max"] for a in ages_all), default=None)
        text = f"{closed}/{attack['opened']}"
        return text + (f" at {low}-{high} s" if ages_all else "")
    if kind.startswith("h2_"):
        codes = sorted(attack["goaway"].items(), key=lambda c: -c[1])
        return (f"{attack['closed_by_server']}/{attack['connections']}{span(attack['age_at_close_s'])}"
                f" ({codes[0][0]})")
    if kind.startswith("stalled_"):
        return f"{attack['ended_by_server']}/{attack['requests']}{span(attack['age_at_end_s'])}"
    if kind == "slow_uploads":
        refused = sum(count for status, count in attack["answered"].items() if status == "503")
        return f"{refused}/{attack['started']} refused (503)"
    return f"{attack['closed_by_server']}/{attack['started']}{span(attack['age_at_close_s'])}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--worker-cap", type=int, required=True)
    parser.add_argument("--listeners", type=int, default=1)
    parser.add_argument("--idle-threads", type=int, required=True)
    # Workers whose handlers wait on slow clients step aside from the cap, up
    # to this many per worker of it (slow uploads); other attacks use none.
    parser.add_argument("--aside-per-worker", type=int, default=4)
    parser.add_argument("--seconds", type=float, required=True)
    # The stalled_* attacks' server: its descriptor budget and stall limit.
    parser.add_argument("--fd-budget", type=int)
    parser.add_argument("--fd-limit", type=int)
    parser.add_argument("--stall", type=float)
    parser.add_argument("attacks", nargs="+")
    args = parser.parse_args()
    # Each listener has a pool of its own; an attack on one may follow one on
    # the other while the first pool's idle workers have not exited yet.
    workers = args.worker_cap * (1 + args.aside_per_worker)
    thread_limit = args.listeners * workers + args.idle_threads

    print(f"Attacks of {args.seconds:g} s each. Targets: no crash, threads <= {thread_limit} "
          f"({args.listeners} listeners x (worker cap {args.worker_cap} + {args.aside_per_worker} "
          f"per worker aside) + {args.idle_threads} threads of the idle server), "
          f"RSS < {RSS_LIMIT_MIB} MiB, legitimate p99 < {P99_LIMIT_MS} ms and no legitimate failure "
          f"(the connection cap's 503 is a refusal, not a failure); stalled_* attacks (a server "
          f"at a descriptor limit of {args.fd_limit}, a budget of {args.fd_budget} of it, and a stall "
          f"limit of {args.stall:g} s): the process's descriptors below the limit.")
    header = ("attack", "crash", "threads", "fds", "RSS MiB", "TCP MiB", "CPU s", "load", "fresh p50/p99 ms",
              "kept p50/p99 ms", "legit fail", "dropped", "targets")
    rows = []
    for name in args.attacks:
        m, a, s = (load(args.results, name, part) for part in ("monitor", "attack", "server"))
        fresh, kept = m.get("legit_fresh", {}), m.get("legit_kept", {})
        crashed = not s.get("alive", False) or not m.get("server_alive", False)
        missed = []
        if crashed:
            missed.append("crash")
        if m.get("threads_peak", 1 << 30) > thread_limit:
            missed.append("threads")
        if m.get("rss_mib_peak", 1 << 30) >= RSS_LIMIT_MIB:
            missed.append("RSS")
        if max(fresh.get("p99_ms", 1e9), kept.get("p99_ms", 1e9)) >= P99_LIMIT_MS:
            missed.append("p99")
        if (name.startswith("stalled_") and args.fd_limit is not None and
                m.get("fds_peak", 1 << 30) >= args.fd_limit):
            missed.append("descriptors")
        fails = fresh.get("failures", "?"), kept.get("failures", "?")
        refused = fresh.get("refused", 0) + kept.get("refused", 0)
        # The percentiles cover answered requests only: a refused one misses too.
        if fresh.get("failures", 1) or kept.get("failures", 1):
            missed.append("legit failures")
        rows.append((name, "YES" if crashed else "no",
                     f"{m.get('threads_peak', '?')}",
                     f"{m.get('fds_peak', '?')}", f"{m.get('rss_mib_peak', '?')}", f"{m.get('tcp_mib_peak', '?')}",
                     f"{m.get('cpu_seconds', '?')}", f"{m.get('loadavg', '?')}",
                     f"{fresh.get('p50_ms', '-')}/{fresh.get('p99_ms', '-')}",
                     f"{kept.get('p50_ms', '-')}/{kept.get('p99_ms', '-')}",
                     f"{fails[0]}+{fails[1]} of {sum(fresh.get(k, 0) for k in ('requests', 'failures', 'refused'))}"
                     f"+{sum(kept.get(k, 0) for k in ('requests', 'failures', 'refused'))}"
                     + (f" (503: {refused})" if refused else ""),
                     dropped(a),
                     "met" if not missed else "NOT met: " + ", ".join(missed)))
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip())
    print()
    for name in args.attacks:
        print(f"{name}: {outcome(load(args.results, name, 'attack'))}")
        m = load(args.results, name, "monitor")
        errors = {**m.get("legit_fresh", {}).get("errors", {}), **m.get("legit_kept", {}).get("errors", {})}
        if errors:
            print(f"  legitimate request errors: {errors}")


if __name__ == "__main__":
    main()
