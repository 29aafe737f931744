#!/bin/sh
# Streaming conversion at scale, measured with GNU time (/usr/bin/time): not a test.
#
#   sh bench/stream-scale.sh [BUILD] [SIDE] [RUNS]
#
# 1. A SIDE x SIDE 16-bit RAW terrain (default 65536: 8 GiB, made on the fly and deleted at the
#    end) and a 4096 x 4096 one, each into an 8-bit PNG: wall time, CPU time, peak resident
#    memory against the goal of 256 MiB + 64 bytes x width, page faults, and the throughput of
#    the large one against the small one's (goal: at least 0.8).
# 2. A 4096 x 4096 24-bit BMP into a BMP, RUNS times (default 20), beside `cat` of the heightmap
#    and `cp` of the normal map (the same bytes read and written): medians and the slowest run.
#    The same terrains as 16-bit PNG files (each row filtered Up, zlib level 1, IDAT chunks of
#    64 KiB, written a row at a time by the same program) into 8-bit PNGs, with clamped and
#    wrapped edges (wrapped edges inflate the image data twice).
# 3. Page faults of a 4096 x 4096 16-bit PNG into a PNG (goal under 2,000; a PNG of this size is
#    converted whole, PNGs too large for the memory available stream).
# RUNS 0 measures the first part alone.
# When the free space in the folder is short for SIDE, the side is halved until it fits, and the
# report says so. BUILD defaults to build. Files go to ${ORVANE_BENCH_DIR:-/tmp/orvane-stream}.
set -eu
build=${1:-build}
side=${2:-65536}
runs=${3:-20}
orvane=$(realpath "$build/app/orvane")
dir=${ORVANE_BENCH_DIR:-/tmp/orvane-stream}
mkdir -p "$dir"
trap 'rm -f "$dir"/big.r16 "$dir"/big.png "$dir"/big16.png' EXIT

# The terrain: a few long waves and a noisy low byte, so that neither the heights nor the normal
# map are all runs. `make-terrain raw SIDE` writes 16-bit samples, `bmp SIDE` a 24-bit BMP of
# their high bytes, both to standard output, a row at a time.
cat >"$dir/make-terrain.c" <<'EOF'
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>
static float *waveX, *waveXY;
static uint16_t height(long x, long y, float waveY)
{
    uint32_t h = (uint32_t)(x * 73856093u) ^ (uint32_t)(y * 19349663u);
    h ^= h >> 13; h *= 0x5bd1e995u; h ^= h >> 15;
    const float v = 32768 + 14000 * waveX[x] * waveY + 6000 * waveXY[x + y];
    return (uint16_t)((long)v + (long)(h & 63) - 32);
}
static void put32(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24); p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8); p[3] = (unsigned char)v;
}
static void chunk(const char* type, const unsigned char* data, uint32_t n)
{
    unsigned char head[8], tail[4];
    put32(head, n);
    memcpy(head + 4, type, 4);
    uLong crc = crc32(crc32(0, Z_NULL, 0), head + 4, 4);
    crc = crc32(crc, data, n);
    put32(tail, (uint32_t)crc);
    fwrite(head, 1, 8, stdout); fwrite(data, 1, n, stdout); fwrite(tail, 1, 4, stdout);
}
static unsigned char zout[1 << 16];
static void deflateOut(z_stream* z, const unsigned char* in, size_t n, int flush)
{
    z->next_in = (unsigned char*)in; z->avail_in = (uInt)n;
    do {
        z->next_out = zout; z->avail_out = sizeof zout;
        deflate(z, flush);
        if (z->avail_out < sizeof zout)
            chunk("IDAT", zout, (uint32_t)(sizeof zout - z->avail_out));
    } while (z->avail_out == 0 || (flush == Z_FINISH && z->avail_in > 0));
}
int main(int argc, char** argv)
{
    (void)argc;
    const int bmp = strcmp(argv[1], "bmp") == 0;
    const int png = strcmp(argv[1], "png") == 0;
    const long n = atol(argv[2]);
    unsigned char* row = malloc((size_t)n * 3 + 4);
    waveX = malloc(sizeof(float) * (size_t)n);
    waveXY = malloc(sizeof(float) * 2 * (size_t)n);
    for (long i = 0; i < n; ++i)
        waveX[i] = (float)sin(i * 0.0021);
    for (long i = 0; i < 2 * n; ++i)
        waveXY[i] = (float)sin(i * 0.011);
    if (png) {
        /* 16-bit grey, each row filtered Up, zlib level 1, IDAT chunks of at most 64 KiB. */
        unsigned char* line = calloc((size_t)n * 2 + 1, 1);
        unsigned char* above = calloc((size_t)n * 2, 1);
        unsigned char ihdr[13] = {0};
        put32(ihdr, (uint32_t)n); put32(ihdr + 4, (uint32_t)n);
        ihdr[8] = 16;
        fwrite("\x89PNG\r\n\x1a\n", 1, 8, stdout);
        chunk("IHDR", ihdr, 13);
        z_stream z;
        memset(&z, 0, sizeof z);
        deflateInit(&z, 1);
        for (long y = 0; y < n; ++y) {
            const float waveY = (float)cos(y * 0.0017);
            line[0] = 2;
            for (long x = 0; x < n; ++x) {
                const uint16_t v = height(x, y, waveY);
                const unsigned char hi = (unsigned char)(v >> 8), lo = (unsigned char)v;
                line[1 + 2 * x] = (unsigned char)(hi - above[2 * x]);
                line[2 + 2 * x] = (unsigned char)(lo - above[2 * x + 1]);
                above[2 * x] = hi; above[2 * x + 1] = lo;
            }
            deflateOut(&z, line, (size_t)n * 2 + 1, Z_NO_FLUSH);
        }
        deflateOut(&z, line, 0, Z_FINISH);
        deflateEnd(&z);
        chunk("IEND", line, 0);
    } else if (bmp) {
        unsigned char hd[54] = {'B', 'M'};
        const uint32_t stride = (uint32_t)((n * 3 + 3) / 4 * 4), image = stride * (uint32_t)n;
        const uint32_t f[] = {54 + image, 0, 54, 40, (uint32_t)n, (uint32_t)n};
        memcpy(hd + 2, f, sizeof f);
        hd[26] = 1; hd[28] = 24;
        memcpy(hd + 34, &image, 4);
        fwrite(hd, 1, 54, stdout);
        for (long y = n - 1; y >= 0; --y) {
            const float waveY = (float)cos(y * 0.0017);
            memset(row, 0, stride);
            for (long x = 0; x < n; ++x)
                memset(row + 3 * x, height(x, y, waveY) >> 8, 3);
            fwrite(row, 1, stride, stdout);
        }
    } else {
        for (long y = 0; y < n; ++y) {
            const float waveY = (float)cos(y * 0.0017);
            for (long x = 0; x < n; ++x) {
                const uint16_t v = height(x, y, waveY);
                row[2 * x] = (unsigned char)v; row[2 * x + 1] = (unsigned char)(v >> 8);
            }
            fwrite(row, 1, (size_t)n * 2, stdout);
        }
    }
    return 0;
}
EOF
cc -O2 -o "$dir/make-terrain" "$dir/make-terrain.c" -lz -lm

# Runs a command under GNU time; sets wall, cpu (user + system), peak (KiB) and faults (minor +
# major).
measure() {
    /usr/bin/time -f '%e %U %S %M %R %F' -o "$dir/time.txt" "$@" >/dev/null
    read -r wall user sys peak minor major <"$dir/time.txt"
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
    faults=$((minor + major))
}

# ---- 1. RAW into PNG at 4096 and at SIDE ----------------------------------------------------
free=$(df --output=avail -B1 "$dir" | tail -1)
want=$side
# The heightmap (2 bytes a pixel) and at most the raw size of the map (3 bytes a pixel).
while [ "$side" -gt 4096 ] && [ $((side * side * 5 + (1 << 30))) -gt "$free" ]; do
    side=$((side / 2))
done
[ "$side" = "$want" ] || echo "note: $free bytes free in $dir: measured at ${side}² instead of ${want}²"

"$dir/make-terrain" raw 4096 >"$dir/small.r16"
printf '%-22s %8s %8s %9s %9s %9s %9s\n' conversion "wall s" "cpu s" "peak MiB" "goal MiB" faults "Mpx/s"
report() {  # LABEL SIDE
    awk -v l="$1" -v n="$2" -v w="$wall" -v c="$cpu" -v p="$peak" -v f="$faults" 'BEGIN {
        printf "%-22s %8.2f %8.2f %9.1f %9.1f %9d %9.1f\n", l, w, c, p / 1024,
               256 + 64 * n / 1048576, f, n * n / w / 1e6 }'
}
measure "$orvane" convert "$dir/small.r16" "$dir/small.png"
small_rate=$(awk -v w="$wall" 'BEGIN { print 4096 * 4096 / w }')
report "RAW 4096² → PNG" 4096
if [ "$side" -gt 4096 ]; then
    "$dir/make-terrain" raw "$side" >"$dir/big.r16"
    measure "$orvane" convert "$dir/big.r16" "$dir/big.png"
    report "RAW ${side}² → PNG" "$side"
    awk -v n="$side" -v w="$wall" -v s="$small_rate" \
        'BEGIN { printf "throughput at %d² / at 4096²: %.2f (goal: at least 0.8)\n", n, n * n / w / s }'
    rm -f "$dir/big.r16" "$dir/big.png"
fi
"$dir/make-terrain" png 4096 >"$dir/small16up.png"
for edges in clamp wrap; do
    measure "$orvane" convert "$dir/small16up.png" "$dir/small.png" --edges "$edges"
    report "PNG 4096² → PNG $edges" 4096
done
if [ "$side" -gt 4096 ]; then
    "$dir/make-terrain" png "$side" >"$dir/big16.png"
    for edges in clamp wrap; do
        measure "$orvane" convert "$dir/big16.png" "$dir/big.png" --edges "$edges"
        report "PNG ${side}² → PNG $edges" "$side"
        rm -f "$dir/big.png"
    done
    rm -f "$dir/big16.png"
fi

[ "$runs" -gt 0 ] || exit 0

# ---- 2. BMP into BMP against cat + cp --------------------------------------------------------
"$dir/make-terrain" bmp 4096 >"$dir/small.bmp"
"$orvane" convert "$dir/small.bmp" "$dir/reference.bmp"
: >"$dir/ours.txt"
: >"$dir/copy.txt"
i=0
while [ "$i" -lt "$runs" ]; do
    measure "$orvane" convert "$dir/small.bmp" "$dir/map.bmp"
    echo "$wall $faults" >>"$dir/ours.txt"
    measure sh -c 'cat "$1" >/dev/null && cp "$2" "$3"' sh "$dir/small.bmp" "$dir/reference.bmp" \
        "$dir/copy.bmp"
    echo "$wall $faults" >>"$dir/copy.txt"
    i=$((i + 1))
done
cmp "$dir/map.bmp" "$dir/reference.bmp"
summary() {  # FILE: median and slowest wall time, median faults
    sort -n "$1" | awk '{ w[NR] = $1; f[NR] = $2 } END {
        m = NR % 2 ? w[(NR + 1) / 2] : (w[NR / 2] + w[NR / 2 + 1]) / 2
        printf "%.3f %.3f %d", m, w[NR], f[int((NR + 1) / 2)] }'
}
read -r ours_median ours_slowest ours_faults <<EOF
$(summary "$dir/ours.txt")
EOF
read -r copy_median copy_slowest copy_faults <<EOF
$(summary "$dir/copy.txt")
EOF
echo
printf '%-28s %9s %9s %9s\n' "4096² BMP → BMP, $runs runs" "median s" "slowest s" faults
printf '%-28s %9s %9s %9s\n' "orvane" "$ours_median" "$ours_slowest" "$ours_faults"
printf '%-28s %9s %9s %9s\n' "cat + cp of the same bytes" "$copy_median" "$copy_slowest" "$copy_faults"
awk -v o="$ours_median" -v c="$copy_median" -v s="$ours_slowest" 'BEGIN {
    printf "median ratio %.2f (goal: within 1.3); slowest / median %.2f (goal: below 2)\n", o / c, s / o }'

# ---- 3. PNG into PNG: page faults ------------------------------------------------------------
python3 - "$dir/small.r16" "$dir/small16.png" <<'EOF'
import struct, sys, zlib
n = 4096
raw = open(sys.argv[1], "rb").read()
rows = bytearray()
for y in range(n):
    row = bytearray(raw[2 * n * y:2 * n * (y + 1)])
    row[0::2], row[1::2] = row[1::2], row[0::2]  # big-endian samples
    rows += b"\0" + row
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
with open(sys.argv[2], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 16, 0, 0, 0, 0)))
    f.write(chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
EOF
measure "$orvane" convert "$dir/small16.png" "$dir/small16-map.png"
echo
echo "4096² 16-bit PNG → PNG: wall $wall s, peak $((peak / 1024)) MiB, $faults page faults (goal: under 2,000)"
