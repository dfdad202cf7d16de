"""Raw CD-ROM sectors: sync, header, Mode 2 subheader, EDC and the P/Q
Reed-Solomon parity (ECC), so that a cooked 2048-byte image can be wrapped
into the 2352-byte form a drive reads. Mode 1, Mode 2 Form 1 and Mode 2
Form 2 (2324 bytes of user data, EDC only) are made."""

SECTOR = 2048
FORM2 = 2324
RAW = 2352
SYNC = bytes([0x00] + [0xFF] * 10 + [0x00])
# Track 1 begins two seconds into the disc: LBA 0 is MSF 00:02:00.
LEAD_IN_FRAMES = 150

# Subheader submode bits.
SUBMODE_EOR = 0x01
SUBMODE_AUDIO = 0x04
SUBMODE_DATA = 0x08
SUBMODE_FORM2 = 0x20
SUBMODE_REALTIME = 0x40
SUBMODE_EOF = 0x80


def _edc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ (0xD8018001 if c & 1 else 0)
        table.append(c)
    return table


def _ecc_tables():
    f_lut = [0] * 256
    b_lut = [0] * 256
    for i in range(256):
        j = ((i << 1) ^ (0x11D if i & 0x80 else 0)) & 0xFF
        f_lut[i] = j
        b_lut[i ^ j] = i
    return f_lut, b_lut


_EDC = _edc_table()
_ECC_F, _ECC_B = _ecc_tables()


def edc(data):
    c = 0
    for b in data:
        c = (c >> 8) ^ _EDC[(c ^ b) & 0xFF]
    return c


def _ecc_block(sector, major_count, minor_count, major_mult, minor_inc, dest):
    """One parity pass over bytes 12.. of the sector: P is 86 columns of 24
    symbols, Q is 52 diagonals of 43; each yields two parity bytes."""
    size = major_count * minor_count
    src = 12
    for major in range(major_count):
        index = (major >> 1) * major_mult + (major & 1)
        a = b = 0
        for _ in range(minor_count):
            t = sector[src + index]
            index += minor_inc
            if index >= size:
                index -= size
            a ^= t
            b ^= t
            a = _ECC_F[a]
        a = _ECC_B[_ECC_F[a] ^ b]
        sector[dest + major] = a
        sector[dest + major + major_count] = a ^ b


def bcd(v):
    return ((v // 10) << 4) | (v % 10)


def msf(lba):
    f = lba + LEAD_IN_FRAMES
    return f // (60 * 75), (f // 75) % 60, f % 75


def _head(lba, mode):
    s = bytearray(RAW)
    s[0:12] = SYNC
    m, sec, fr = msf(lba)
    s[12:16] = bytes([bcd(m), bcd(sec), bcd(fr), mode])
    return s


def mode1(lba, data):
    """A whole Mode 1 sector: user data straight after the header, EDC over
    everything before it, eight zero bytes, and parity over the header too."""
    assert len(data) == SECTOR
    s = _head(lba, 1)
    s[16:16 + SECTOR] = data
    s[2064:2068] = edc(s[0:2064]).to_bytes(4, "little")
    _ecc_block(s, 86, 24, 2, 86, 2076)
    _ecc_block(s, 52, 43, 86, 88, 2248)
    return bytes(s)


def mode2_form2(lba, data, file=0, channel=0, submode=0, coding=0):
    """A whole Mode 2 Form 2 sector (the form of streamed audio and video):
    2324 bytes of user data after the subheader, then EDC, no parity."""
    assert len(data) == FORM2
    s = _head(lba, 2)
    sub = bytes([file, channel, submode | SUBMODE_FORM2, coding])
    s[16:20] = sub
    s[20:24] = sub
    s[24:24 + FORM2] = data
    s[2348:2352] = edc(s[16:2348]).to_bytes(4, "little")
    return bytes(s)


def mode2_form1(lba, data, submode=SUBMODE_DATA):
    """A whole Mode 2 Form 1 sector holding 2048 bytes of user data."""
    assert len(data) == SECTOR
    s = _head(lba, 2)
    sub = bytes([0, 0, submode, 0])
    s[16:20] = sub
    s[20:24] = sub
    s[24:24 + SECTOR] = data
    s[2072:2076] = edc(s[16:2072]).to_bytes(4, "little")
    # Mode 2 parity is computed as if the header were zero, so that it stays
    # valid when the header is rewritten.
    header = bytes(s[12:16])
    s[12:16] = bytes(4)
    _ecc_block(s, 86, 24, 2, 86, 2076)
    _ecc_block(s, 52, 43, 86, 88, 2248)
    s[12:16] = header
    return bytes(s)
