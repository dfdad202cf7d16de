#!/usr/bin/env python3
"""Writes the C source of a game-sized guest program for the translator's
benchmark: many functions with loops, switches (jump tables), direct calls,
calls through function-pointer tables and callbacks, as a game's executable
has them. The same arguments always give the same source.

  big_program.py OUT.c FUNCTIONS
"""
import random
import sys


def function(rnd, k, n):
    """One function of roughly 100 to 150 instructions."""
    lines = [f"NOINLINE u32 f{k}(u32 a, u32 b)", "{", "    u32 r = a ^ 0x%X, i;" % rnd.getrandbits(16)]
    lines.append("    for (i = 0; i < (b & 7); i++) {")
    for _ in range(rnd.randint(4, 7)):
        op = rnd.choice(["r = r * %d + a;", "r ^= (r >> %d) + b;", "r += s_data[(r + %d) & 63];",
                         "a = (a << %d) | (a >> 3);", "b -= r & %d;"])
        lines.append("        " + op % rnd.randint(1, 31))
    lines.append("    }")
    cases = rnd.randint(6, 10)
    lines.append("    switch ((r >> 3) %% %d) {" % (cases + 2))
    for c in range(cases):
        op = rnd.choice(["r += a * %d;", "r ^= b + %d;", "r = (r << 3) - %d;", "r -= a >> (%d & 7);"])
        lines.append(f"    case {c}: " + op % rnd.randint(1, 999) + " break;")
    lines.append("    default: r ^= 0x5A5A; break;")
    lines.append("    }")
    # Calls only go to lower-numbered functions, so the program ends.
    if k > 0:
        lines.append(f"    if (b & 1) r += f{rnd.randrange(k)}(r, b >> 1);")
        lines.append(f"    else r ^= s_table[(r + {rnd.randrange(64)}) & {TABLE - 1}](r, b >> 2);")
    for _ in range(rnd.randint(3, 6)):
        lines.append("    r = (r ^ (r >> %d)) * 0x%X;" % (rnd.randint(5, 17), rnd.getrandbits(16) | 1))
    lines.append("    s_data[r & 63] += r;")
    lines.append("    return r;")
    lines.append("}")
    return lines


TABLE = 64


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: big_program.py OUT.c FUNCTIONS")
    out, n = sys.argv[1], int(sys.argv[2])
    rnd = random.Random(22)
    src = ['#include "guest.h"', "", "typedef u32 (*fn)(u32, u32);", "static u32 s_data[64];"]
    src += [f"NOINLINE u32 f{k}(u32 a, u32 b);" for k in range(n)]
    # The pointer table holds only the first functions: each calls through
    # it into code below its own number, so every run ends.
    src.append("static fn const s_table[%d] = {%s};" % (TABLE, ", ".join(f"f{k % 32}" for k in range(TABLE))))
    for k in range(n):
        src += function(rnd, k, n)
    src += ["int main(void)", "{", "    u32 k, r = 0;", f"    for (k = 0; k < {n}; k += {max(1, n // 64)})",
            "        r += s_table[k & 63](r, 5);", "    guest_out[1] = r;", "    return 0;", "}"]
    with open(out, "w") as f:
        f.write("\n".join(src) + "\n")


main()
