"""The timing loop the benches share."""
import statistics
import time


def per_call(fn, n, repeats=5):
    """Median seconds per call of fn(n) over a few repeats."""
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn(n)
        samples.append((time.perf_counter() - start) / n)
    return statistics.median(samples)
