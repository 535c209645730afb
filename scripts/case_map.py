#!/usr/bin/env python3
# Writes src/base/case_map.hpp: the simple lower-case mapping of every code point above ASCII, from this
# Python's Unicode database, as runs of (first, last, delta, stride).
# Run: scripts/case_map.py > src/base/case_map.hpp && clang-format -i src/base/case_map.hpp
import sys
import unicodedata

mapping = {}
for cp in range(0x80, 0x110000):
    if 0xD800 <= cp <= 0xDFFF:
        continue
    lower = chr(cp).lower()
    # U+0130 is the one letter whose full lower case is two code points; its simple mapping is "i".
    if cp == 0x130:
        lower = "i"
    if len(lower) == 1 and ord(lower) != cp:
        mapping[cp] = ord(lower)

runs = []
cps = sorted(mapping)
i = 0
while i < len(cps):
    first, delta = cps[i], mapping[cps[i]] - cps[i]
    same = i
    while same + 1 < len(cps) and cps[same + 1] == cps[same] + 1 and mapping[cps[same + 1]] - cps[same + 1] == delta:
        same += 1
    pairs = i
    while pairs + 1 < len(cps) and cps[pairs + 1] == cps[pairs] + 2 and mapping[cps[pairs + 1]] - cps[pairs + 1] == delta:
        pairs += 1
    if delta == 1 and pairs > same:
        runs.append((first, cps[pairs], 1, 2))
        i = pairs + 1
    else:
        runs.append((first, cps[same], delta, 1))
        i = same + 1

out = sys.stdout
out.write("// Lower case beyond ASCII: the simple lower-case mapping of Unicode %s, written by scripts/case_map.py.\n"
          % unicodedata.unidata_version)
out.write("""#pragma once

#include <array>
#include <cstdint>

namespace vq::detail {

// Code points first..last map to code point + delta; with stride 2 only every other one does (first,
// first + 2, ...), the upper half of an upper/lower pair.
struct CaseRun {
    uint32_t first, last;
    int32_t delta;
    uint32_t stride;
};

inline constexpr std::array<CaseRun, %d> kLowerRuns{{
""" % len(runs))
for first, last, delta, stride in runs:
    out.write("    {0x%04X, 0x%04X, %d, %d},\n" % (first, last, delta, stride))
out.write("""}};

}  // namespace vq::detail
""")
