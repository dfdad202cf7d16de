# A table larger than a test image's program slot (320 KiB of 256), word n
# of it n * 0x9E3779B9: the program that carries it is side-loaded.
    .section .rodata
    .balign 4
    .globl runner_table
runner_table:
    .set n, 0
    .rept 81920
    .word (n * 0x9E3779B9) & 0xFFFFFFFF
    .set n, n + 1
    .endr
    .globl runner_table_words
runner_table_words:
    .word 81920
