"""Timing shared by the benchmarks (each runs as a script, so this folder is on sys.path)."""
import time


def best_of(fn, repeat):
    """The shortest of `repeat` timed calls of fn, in seconds, and the last call's result."""
    times = []
    result = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result
