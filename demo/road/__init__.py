"""The whole search on a synthetic ion-mobility DIA run whose truth is known."""
import time
from dataclasses import dataclass

import numpy as np

from .acquisition import RunSettings, acquire, decode, inject
from .inputs import im_road, rt_road
from .library import build_library
from .search import SearchSettings, run_road
from .truth import clean_targets, evaluate

ROADS = ("retention time", "ion mobility")


@dataclass
class Synthetic:
    settings: RunSettings
    library: object
    truth: object
    raw: dict
    decoded: object
    inputs: dict           # road name -> RoadInputs
    times: dict            # stage name -> seconds


def simulate(seed, n_targets, settings=None, injected_fraction=0.6):
    """Library, acquisition, decoding and the inputs of both roads, with their times."""
    settings = settings or RunSettings()
    rng = np.random.default_rng(seed)
    times = {}
    t = time.perf_counter()
    t_end = settings.n_cycles * settings.cycle_time
    lo, hi = sorted(settings.mobility_range)
    library = build_library(rng, n_targets, (0.08 * t_end, 0.92 * t_end), (lo + 0.1, hi - 0.1))
    times["library"] = time.perf_counter() - t
    t = time.perf_counter()
    truth = inject(rng, settings, library, injected_fraction)
    raw = acquire(rng, settings, library, truth)
    times["acquisition (frames written)"] = time.perf_counter() - t
    t = time.perf_counter()
    decoded = decode(settings, raw)
    times["decode"] = time.perf_counter() - t
    inputs = {}
    t = time.perf_counter()
    inputs[ROADS[0]] = rt_road(settings, decoded)
    times["spectra (rt road)"] = time.perf_counter() - t
    t = time.perf_counter()
    inputs[ROADS[1]] = im_road(settings, decoded)
    times["spectra (im road)"] = time.perf_counter() - t
    return Synthetic(settings, library, truth, raw, decoded, inputs, times)


def search(syn, road, search_settings=None):
    """One road's search and its evaluation against the truth."""
    s = search_settings or SearchSettings()
    result = run_road(road, syn.inputs[road], syn.library, s)
    clean = clean_targets(syn.settings, syn.library, syn.truth, road == ROADS[1])
    outcome = evaluate(result, syn.inputs[road], syn.settings, syn.library, syn.truth, clean, s.fdr)
    return result, outcome, clean
