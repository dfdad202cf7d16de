// The value of one hexadecimal digit, for every text format the runtime
// reads (settings, manifests, translation files): 0..15, or -1 for any
// other character.
#pragma once

inline int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
