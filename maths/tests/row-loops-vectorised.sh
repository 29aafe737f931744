#!/bin/sh
# The fast path's row loops compile to vector code: every AVX2 and AVX-512 row function (8- and
# 16-bit output, integer and terrain fields, each kernel) takes packed square roots on 256- or
# 512-bit registers. A change that leaves them scalar (a step not inlined, its values kept in
# memory) gives the same bytes at half the speed or less, which no other test would notice.
#
#   sh row-loops-vectorised.sh OBJDUMP LIBRARY
set -eu
objdump=$1
library=$2
"$objdump" -d --no-show-raw-insn -C "$library" | awk '
/>:$/ {
    name = ""
    if ($0 ~ /(fastRow8|fastRow16|terrainRow8|terrainRow16)(Avx2|Avx512)</) {
        name = $0
        sub(/^[0-9a-f]+ <(void )?/, "", name)
        sub(/\((float|double) const.*/, "", name)
        found[name] = 0
    }
    next
}
name != "" && /vsqrtp[sd][ \t]+%[yz]mm/ { found[name]++ }
END {
    total = 0
    bad = 0
    for (n in found) {
        total++
        if (found[n] == 0) {
            print "not vectorised: " n
            bad++
        }
    }
    # 4 kinds of row x 5 kernels x 2 instruction sets.
    if (total != 40) {
        print "expected 40 row functions, found " total
        exit 1
    }
    exit bad > 0
}'
echo "all 40 row functions are vectorised"
