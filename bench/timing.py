"""Timing helper shared by the benchmarks."""
import time


def best(fn, repeat):
    """The shortest of `repeat` timed calls of `fn`, and the last call's result."""
    times, result = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result
