#!/usr/bin/env python3
"""Designs the resampler's filters and writes src/media/audio_resampler_tables.h.

Run it from anywhere, then scripts/format.sh. Frequencies are fractions of a filter's input rate.
"""

import cmath
import math
import pathlib

HEADER = """\
#pragma once

#include <array>
#include <cstdint>

// Written by scripts/design_resampler_tables.py; change that, not this. Every filter is a low-pass
// with a gain of 1 at 0 Hz.
namespace rtmedia::resampler {

// Two poles, y[n] = x[n] + a0 y[n-1] + a1 y[n-2], then a 12-tap filter for each of up to three
// phases. The taps of phase p of N are row p followed by row N - 1 - p reversed. All in Q14.
struct DownFirTable {
  std::array<int16_t, 2> poles;
  int phases;
  std::array<std::array<int16_t, 6>, 3> rows;
};

// A fourth-order elliptic filter: a gain in Q16 and two sections in Q14, each
// (1 + b1 z^-1 + z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct ArmaTable {
  struct Section {
    int16_t b1, a1, a2;
  };
  int32_t gain;
  std::array<Section, 2> sections;
};
"""


def least_squares(rows, targets):
    """Returns the solution and its squared error."""
    size = len(rows[0])
    columns = list(zip(*rows)) + [targets]
    m = [[sum(a * b for a, b in zip(columns[i], c)) for c in columns] for i in range(size)]
    for i in range(size):
        m[i] = [v / m[i][i] for v in m[i]]
        for j in range(size):
            if j != i:
                m[j] = [a - m[j][i] * b for a, b in zip(m[j], m[i])]
    x = [row[size] for row in m]
    return x, sum((sum(a * b for a, b in zip(r, x)) - t) ** 2 for r, t in zip(rows, targets))


def grid(low, high, count):
    return [low + (high - low) * i / (count - 1) for i in range(count)]


def quantise_rows(rows, total):
    """Rounds the rows so that the taps of every phase add up to `total`."""
    rows = [[round(v) for v in row] for row in rows]
    for p in range((len(rows) + 1) // 2):
        mirror = rows[len(rows) - 1 - p]
        missing = total - sum(rows[p]) - sum(mirror)
        rows[p][-1] += missing // 2 if mirror is rows[p] else missing
    return rows


def down_fir(phases, denominator):
    """Searches the poles, and fits the taps to each pair by weighted least squares."""
    nyquist = phases / denominator / 2
    passband = [(f, 1, 1 + 20 * (f < 0.3 * nyquist)) for f in grid(0, 0.8 * nyquist, 30)]
    # What lies around a multiple of the input rate is an image of the loudest, lowest tones.
    stopband = [(f, 0, 4 + 20 * (abs(f - round(f)) < 0.3 * nyquist))
                for f in grid(1.15 * nyquist, phases / 2, 50 * phases)]
    times = [tap - 5 - (p + 0.5) / phases for p in range(phases) for tap in range(6)]

    def fit(radius, angle):
        a0, a1 = 2 * radius * math.cos(2 * math.pi * angle * nyquist), -radius * radius
        rows, targets = [], []
        for f, target, weight in passband + stopband:
            z = cmath.exp(-2j * math.pi * f)
            scale = weight * 2 / phases / abs(1 - a0 * z - a1 * z * z)
            rows.append([scale * math.cos(2 * math.pi * f * t) for t in times])
            targets.append(weight * target)
        taps, error = least_squares(rows, targets)
        return error, [round(a0 * 16384), round(a1 * 16384)], taps

    _, poles, taps = min(fit(r, a) for r in grid(0.7, 0.94, 13) for a in grid(0.7, 1.0, 16))
    rows = [[16384 * v for v in taps[6 * p:6 * p + 6]] for p in range(phases)]
    return [poles, phases, [quantise_rows(rows, 16384 - sum(poles))]]


def arma(nyquist, ripple_db=0.3, selectivity=0.65):
    """The bilinear transform of a fourth-order elliptic prototype, from its theta series."""
    order = 4
    root = (1 - selectivity**2) ** 0.25
    q0 = (1 - root) / (1 + root) / 2
    nome = q0 + 2 * q0**5 + 15 * q0**9

    def theta_ratio(x):
        odd = sum((-1) ** m * nome ** (m * m + m) * cmath.sin((2 * m + 1) * x) for m in range(6))
        even = sum((-1) ** m * nome ** (m * m) * cmath.cos(2 * m * x) for m in range(1, 6))
        return abs(2 * nome**0.25 * odd / (1 + 2 * even))

    ripple = 10 ** (ripple_db / 20)
    sigma = theta_ratio(1j * math.log((ripple + 1) / (ripple - 1)) / (2 * order))
    w = math.sqrt((1 + selectivity * sigma**2) * (1 + sigma**2 / selectivity))
    c = math.sqrt(selectivity) / math.tan(math.pi * 0.85 * nyquist)

    gain, sections = 65536, []
    for i in range(order // 2):
        omega = theta_ratio(math.pi * (i + 0.5) / order)
        v = math.sqrt((1 - selectivity * omega**2) * (1 - omega**2 / selectivity))
        d = 1 + (sigma * omega) ** 2
        zero, p0, p1 = omega**-2, ((sigma * v) ** 2 + (omega * w) ** 2) / d**2, 2 * sigma * v / d
        norm = c * c + p1 * c + p0
        exact = [2 * (zero - c * c) / (zero + c * c), 2 * (p0 - c * c) / norm,
                 (c * c - p1 * c + p0) / norm]
        b1, a1, a2 = [round(16384 * value) for value in exact]
        gain *= (16384 + a1 + a2) / (32768 + b1)
        sections.append([b1, a1, a2])
    return [round(gain), [sections]]


def interpolation(phases=144):
    """Fractional delays that are accurate over the band of a signal sampled at twice its need."""
    band = [(f, 1 / (0.05 + f)) for f in grid(0, 0.28, 40)]
    rows = []
    for p in range(phases):
        times = [tap - 2 - (p + 0.5) / phases for tap in range(6)]
        parts = [(f, w, part) for f, w in band for part in (math.cos, math.sin)]
        taps, _ = least_squares([[w * part(2 * math.pi * f * t) for t in times]
                                 for f, w, part in parts], [w * part(0) for _, w, part in parts])
        rows.append([32767 * v for v in taps[:3]])
    return [quantise_rows(rows, 32767)]


def braces(value):
    return "{" + ", ".join(map(braces, value)) + "}" if isinstance(value, list) else str(value)


def main():
    lines = [HEADER]
    for phases, denominator in [(3, 4), (2, 3), (1, 2), (3, 8), (1, 3)]:
        table = braces(down_fir(phases, denominator))
        lines.append(f"inline constexpr DownFirTable kDown{phases}Of{denominator} = {table};")
    lines.append("")
    for numerator in [80, 120, 160, 240, 320]:
        table = braces(arma(numerator / 441 / 2))
        lines.append(f"inline constexpr ArmaTable kArma{numerator}Of441 = {table};")
    lines += ["", "// The first halves of 6-tap interpolators in Q15, mirrored like the rows above.",
              "inline constexpr std::array<std::array<int16_t, 3>, 144> kInterpolation = "
              f"{braces(interpolation())};", "", "}  // namespace rtmedia::resampler", ""]
    root = pathlib.Path(__file__).resolve().parent.parent
    (root / "src/media/audio_resampler_tables.h").write_text("\n".join(lines))


if __name__ == "__main__":
    main()
