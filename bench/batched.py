"""Serving together on one device: generations decoded in one batch, a
newcomer's prompt read beside running streams, embeddings encoded together.

Figures, each side in its own process (the machine has few processors, and
two models decoding at once would measure each other):

1. aggregate tokens/s of N concurrent greedy generations (N = 1, 2, 4, 8;
   64 tokens each, 64 * N/2 from N = 4) on
   the cpu device, through the package with `Scheduler(max_sequences=N)`,
   against llama.cpp's own batched decoding of N sequences driven directly
   (`bench/batched_reference.cc`, built by `make bench-real`) for as many
   steps, in the same kind of context (one pool of KV cells for all
   sequences). Ours counts
   the pieces of all N that arrive while all N are running (from the last
   of their first pieces to the first of their last ones) over that time;
   the reference counts the tokens of its generation steps over their
   time. Goals: N=1 >= 0.95x the reference;
   N=2, 4, 8 >= 1.4x, 1.8x, 2.2x our own N=1. Beside each: ours over the
   reference for the same work, and the reference's own N over its 1.
2. newcomer: while 3 generations stream, a task with a 500-token prompt
   joins; the gaps between two pieces of the 3 streams while the newcomer
   reads its prompt, over their median gap before it joined: the 95th
   percentile (goal <= 3) and the longest. For scale, the same figures of
   the 3 streams running as long again without a newcomer: on a machine
   with as many processors as compute threads, a step now and then stalls
   several times over when a thread is descheduled, newcomer or not.
3. embeddings: 32 short sentences, each submitted after the last one's
   result, against all 32 submitted at once. Goal >= 2x.

Results go to bench/results/batched-<time>.json.
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any

from quiet import percentile

ROOT = Path(__file__).resolve().parent.parent
RESULT_MARK = "BATCHED-RESULT "
NEW_TOKENS = 64
STORIES = [
    "Tell me a long story about a dragon who learns to bake bread.",
    "Tell me a long story about a lighthouse keeper and a storm.",
    "Tell me a long story about a robot who wants to paint.",
    "Tell me a long story about two rivers that meet in a valley.",
    "Tell me a long story about a clockmaker in a small town.",
    "Tell me a long story about a fox who finds a lost map.",
    "Tell me a long story about a ship that sails on clouds.",
    "Tell me a long story about a garden that grows at night.",
]
SENTENCES = [f"Sentence number {i} is about {topic}." for i, topic in enumerate(
    ["cats", "rain", "trains", "music", "bread", "stars", "rivers", "snow"] * 4)]


def chatml(question: str) -> str:
    return (f"<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n"
            f"<|im_start|>user\n{question}<|im_end|>\n<|im_start|>assistant\n")


def streamed(scheduler: Any, prompt: str, new_tokens: int, times: list[int]) -> Any:
    stream = scheduler.stream("text_generation", prompt, device="cpu",
                              max_new_tokens=new_tokens, temperature=0.0)
    for _piece in stream:
        times.append(time.perf_counter_ns())
    return stream.result()


def ours_together(scheduler: Any, count: int) -> dict[str, Any]:
    times: list[list[int]] = [[] for _ in range(count)]
    results: list[Any] = [None] * count

    new_tokens = new_tokens_of(count)

    def run(i: int) -> None:
        results[i] = streamed(scheduler, chatml(STORIES[i]), new_tokens, times[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # While all of them run: from the last first piece to the first last
    # one. Summing each one's own rate would count a generation that ran
    # alone for a while at the rate of a batch of one.
    # A generation that ended early (its text ended) is left out.
    full = [arrivals for arrivals in times if len(arrivals) >= new_tokens // 2] or times
    start = max(arrivals[0] for arrivals in full)
    end = min(arrivals[-1] for arrivals in full)
    inside = sum(1 for arrivals in times for at in arrivals if start < at <= end)
    return {"sequences": count,
            "tokens_per_s": inside / ((end - start) / 1e9) if end > start else None,
            "tokens": [r.tokens_generated for r in results],
            "peak_together": scheduler.core.backend_stats()["cpu"]["peak_together"]}


def _gaps(times: list[list[int]], start: int, end: int) -> list[int]:
    """Gaps between two pieces of one stream that end after `start` and
    begin before `end`, sorted."""
    return sorted(b - a for arrivals in times for a, b in zip(arrivals, arrivals[1:])
                  if b > start and a < end)


def newcomer(scheduler: Any) -> dict[str, Any]:
    def three(tokens: int) -> tuple[list[list[int]], list[threading.Thread]]:
        times: list[list[int]] = [[] for _ in range(3)]
        threads = [threading.Thread(target=streamed,
                                    args=(scheduler, chatml(STORIES[i]), tokens, times[i]))
                   for i in range(3)]
        for thread in threads:
            thread.start()
        while min(len(t) for t in times) < 20:
            time.sleep(0.005)
        return times, threads

    times, threads = three(200)
    long_prompt = chatml(" ".join(f"word{i}" for i in range(160)))
    joined = time.perf_counter_ns()
    result = scheduler.submit("text_generation", long_prompt, device="cpu", max_new_tokens=1,
                              temperature=0.0).result()
    first = joined + int(result.first_token_latency_ms * 1e6)
    for thread in threads:
        thread.join()
    steady = statistics.median(_gaps(times, 0, joined))
    during = _gaps(times, joined, first)
    # The same three streams for as long again without a newcomer: how far
    # the machine alone spreads the gaps (a descheduled compute thread
    # stalls a whole step).
    alone_times, threads = three(40 + len(during) // 3)
    alone_start = max(t[19] for t in alone_times)
    for thread in threads:
        thread.join()
    alone = _gaps(alone_times, alone_start, min(t[-1] for t in alone_times))
    alone_steady = statistics.median(alone)
    return {"steady_gap_ms": steady / 1e6, "max_gap_during_ms": during[-1] / 1e6,
            "ratio": percentile(during, 0.95) / steady, "max_ratio": during[-1] / steady,
            "max_ratio_alone": alone[-1] / alone_steady,
            "p95_ratio_alone": percentile(alone, 0.95) / alone_steady,
            "newcomer_first_token_ms": result.first_token_latency_ms}


def embeddings(scheduler: Any) -> dict[str, Any]:
    for text in SENTENCES[:4]:
        scheduler.submit("embedding", text, device="cpu").result()
    start = time.perf_counter()
    for text in SENTENCES:
        scheduler.submit("embedding", text, device="cpu").result()
    one_by_one = time.perf_counter() - start
    start = time.perf_counter()
    futures = [scheduler.submit("embedding", text, device="cpu") for text in SENTENCES]
    for future in futures:
        future.result()
    together = time.perf_counter() - start
    return {"one_by_one_s": one_by_one, "together_s": together, "ratio": one_by_one / together}


def child(args: argparse.Namespace) -> dict[str, Any]:
    import idlewick

    out: dict[str, Any] = {"together": []}
    for count in args.counts:
        with idlewick.Scheduler(llama_model_path=args.model, max_sequences=count) as scheduler:
            # One warm-up at the width measured.
            ours_together(scheduler, count)
            out["together"].append(ours_together(scheduler, count))
    with idlewick.Scheduler(llama_model_path=args.model) as scheduler:
        streamed(scheduler, chatml(STORIES[0]), 8, [])
        out["newcomer"] = newcomer(scheduler)
        out["embeddings"] = embeddings(scheduler)
    return out


def new_tokens_of(count: int) -> int:
    # Newcomers read their prompts a chunk a step beside those already
    # sampling, so the last of many joins a while after the first: long
    # enough texts leave a stretch in which all of them run.
    return NEW_TOKENS * max(1, count // 2)


def reference(binary: str, model: str, count: int) -> dict[str, Any]:
    # As many steps as ours generates: attention over the shared cells costs
    # more the longer the texts, for both.
    done = subprocess.run([binary, model, str(count), str(new_tokens_of(count)), "32"],
                          capture_output=True, text=True, timeout=600, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", required=True)
    parser.add_argument("--reference", help="the batched_reference binary")
    parser.add_argument("--counts", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(RESULT_MARK + json.dumps(child(args)), flush=True)
        return 0

    rounds = []
    for index in range(args.rounds):
        this: dict[str, Any] = {}
        this["reference"] = ([reference(args.reference, args.model, n) for n in args.counts]
                             if args.reference else None)
        done = subprocess.run([sys.executable, __file__, "--child", "--model", args.model,
                               "--counts", *map(str, args.counts)],
                              capture_output=True, text=True, timeout=1200, check=False)
        line = next((l for l in done.stdout.splitlines() if l.startswith(RESULT_MARK)), None)
        if line is None:
            sys.stderr.write(done.stdout[-3000:] + done.stderr[-3000:])
            return 1
        this["ours"] = json.loads(line[len(RESULT_MARK):])
        rounds.append(this)
        ours = {t["sequences"]: round(t["tokens_per_s"] or 0.0, 1)
                for t in this["ours"]["together"]}
        ref = ({r["sequences"]: round(r["tokens_per_s"], 1) for r in this["reference"]}
               if this["reference"] else {})
        print(f"round {index + 1}: tokens/s ours {ours}, llama.cpp batched {ref}; newcomer gap "
              f"x{this['ours']['newcomer']['ratio']:.2f}; embeddings together "
              f"x{this['ours']['embeddings']['ratio']:.2f}", flush=True)

    def med(values: list[float]) -> float:
        present = [v for v in values if v is not None and v == v]
        return statistics.median(present) if present else float("nan")

    def over(a: float | None, b: float | None) -> float:
        return a / b if a is not None and b else float("nan")

    def row(label: str, goal: str, values: list[float]) -> None:
        seen = [v for v in values if v == v] or [float("nan")]
        print(f"{label:46} {goal:>7} {med(values):8.2f} {min(seen):6.2f}-{max(seen):6.2f}")

    print()
    print(f"{'figure':46} {'goal':>7} {'median':>8} {'range':>14}")
    goals = {1: None, 2: 1.4, 4: 1.8, 8: 2.2}
    summary: dict[str, Any] = {}
    for position, count in enumerate(args.counts):
        ours = [r["ours"]["together"][position]["tokens_per_s"] for r in rounds]
        ours_one = [r["ours"]["together"][0]["tokens_per_s"] for r in rounds]
        if count == 1 and rounds[0]["reference"]:
            ref = [r["reference"][position]["tokens_per_s"] for r in rounds]
            ratios = [over(o, f) for o, f in zip(ours, ref)]
            label, goal = "1 generation, ours / llama.cpp batched", ">= 0.95"
        else:
            ratios = [over(o, one) for o, one in zip(ours, ours_one)]
            label = f"{count} generations, ours / our 1"
            goal = f">= {goals.get(count, 1.0)}"
        summary[f"together_{count}"] = {"ratios": ratios, "median": med(ratios),
                                        "ours_tokens_per_s": med(ours)}
        row(label, goal, ratios)
        if count > 1 and rounds[0]["reference"]:
            ref = [r["reference"][position]["tokens_per_s"] for r in rounds]
            ref_one = [r["reference"][0]["tokens_per_s"] for r in rounds]
            same = [over(o, f) for o, f in zip(ours, ref)]
            own = [over(f, one) for f, one in zip(ref, ref_one)]
            summary[f"together_{count}"].update(over_reference=same, reference_over_its_1=own)
            row("  the same work, ours / llama.cpp batched", "", same)
            row(f"  llama.cpp batched's own {count} / its 1", "", own)
    for key, label, goal in (("newcomer", "newcomer's prompt: p95 gap / steady gap", "<= 3"),
                             ("embeddings", "32 embeddings: one by one / together", ">= 2")):
        values = [r["ours"][key]["ratio"] for r in rounds]
        summary[key] = {"ratios": values, "median": med(values)}
        row(label, goal, values)
        if key == "newcomer":
            for field, text in (("max_ratio", "  max gap / steady gap"),
                                ("p95_ratio_alone", "  without a newcomer: p95 gap / steady"),
                                ("max_ratio_alone", "  without a newcomer: max gap / steady")):
                row(text, "", [r["ours"][key][field] for r in rounds])
    if rounds[0]["reference"]:
        print("\nllama.cpp batched tokens/s (median): " + ", ".join(
            f"{n}: {med([r['reference'][i]['tokens_per_s'] for r in rounds]):.1f}"
            for i, n in enumerate(args.counts)))
    print("ours tokens/s (median): " + ", ".join(
        f"{n}: {med([r['ours']['together'][i]['tokens_per_s'] for r in rounds]):.1f}"
        for i, n in enumerate(args.counts)))

    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    out = ROOT / "bench" / "results" / f"batched-{stamp}.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({"when": stamp, "model": args.model, "cpus": os.cpu_count(),
                               "summary": summary, "rounds": rounds}, indent=1))
    print(f"\nwritten to {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
