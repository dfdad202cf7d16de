/* The GTE as guest programs drive it: registers moved with mtc2/mfc2/ctc2,
 * and the commands games issue most. A read right after a command waits for
 * it, as on the console; the two nops before a command cover the last
 * move. */
#ifndef GTE_H
#define GTE_H

#define gte_ctc(reg, v) __asm__ volatile("ctc2 %0, $" #reg ::"r"(v))
#define gte_mtc(reg, v) __asm__ volatile("mtc2 %0, $" #reg ::"r"(v))
#define gte_mfc(reg, out) __asm__ volatile("mfc2 %0, $" #reg "\n\tnop" : "=r"(out))
#define gte_cfc(reg, out) __asm__ volatile("cfc2 %0, $" #reg "\n\tnop" : "=r"(out))
#define GTE_STR(x) #x
#define GTE_XSTR(x) GTE_STR(x)
#define gte_cmd(op) __asm__ volatile("nop\n\tnop\n\tcop2 " GTE_XSTR(op))

/* The GTE answers only while SR bit 30 (coprocessor 2 usable) is set; a
 * program sets it before its first GTE instruction, as the console's
 * libraries do. */
static inline void gte_enable(void)
{
    unsigned sr;
    __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(sr));
    __asm__ volatile("mtc0 %0, $12" ::"r"(sr | 0x40000000u));
}

/* Commands with the shift (sf) and, for lighting, the limit (lm) set. */
#define GTE_RTPS 0x0180001  /* one vertex: rotate, translate, project */
#define GTE_RTPT 0x0280030  /* three vertices */
#define GTE_NCLIP 0x1400006 /* winding of the three screen points */
#define GTE_AVSZ3 0x158002D /* ordering depth of a triangle */
#define GTE_AVSZ4 0x168002E /* ... of a quad */
#define GTE_NCDS 0x0E80413  /* one normal: light, colour, depth cue */
#define GTE_NCCS 0x108041B  /* one normal: light and colour */
#define GTE_NCCT 0x118043F  /* three normals: light and colour */

#endif
