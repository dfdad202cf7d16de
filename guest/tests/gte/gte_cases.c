/* GTE cases the host lays out at GTE_CASES before the run, for the
 * projection enhancements the host switches between runs: each case sets
 * every control register and data registers 0-14 through the guest's own
 * moves, runs one sequence of commands, and reads every register back to
 * GTE_RESULTS. main runs guest_out[1] cases. */
#include "gte.h"
#include "guest.h"

#define MAX_CASES 16

/* Sequences. */
#define SEQ_RTPS 1
#define SEQ_RTPT 2
#define SEQ_NCLIP 3
#define SEQ_RTPT_NCLIP 4
#define SEQ_RTPS_AT_SITE 5 /* RTPS from gte_dome_call_site (gte_site.S) */

struct GteCase {
    u32 seq;
    u32 ctrl[32];
    u32 data[15];
};
struct GteResult {
    u32 data[32];
    u32 ctrl[32];
};

/* RAM above the program, below guest_out and the stack. */
#define GTE_CASES ((const struct GteCase*)0x80180000u)
#define GTE_RESULTS ((struct GteResult*)0x80188000u)

void gte_project_at_site(void);

#define CTC(r) gte_ctc(r, c->ctrl[r])
#define MTC(r) gte_mtc(r, c->data[r])
#define CFC(r) gte_cfc(r, o->ctrl[r])
#define MFC(r) gte_mfc(r, o->data[r])
/* Register numbers are part of the instructions: spelled out. */
#define X15(X) X(0); X(1); X(2); X(3); X(4); X(5); X(6); X(7); X(8); X(9); X(10); X(11); X(12); X(13); X(14)
#define X32(X) X15(X); X(15); X(16); X(17); X(18); X(19); X(20); X(21); X(22); X(23); X(24); X(25); X(26); \
               X(27); X(28); X(29); X(30); X(31)

static NOINLINE void load(const struct GteCase* c)
{
    X32(CTC);
    X15(MTC);
}

static NOINLINE void store(struct GteResult* o)
{
    X32(MFC);
    X32(CFC);
}

static NOINLINE void run(u32 seq)
{
    switch (seq) {
    case SEQ_RTPS:
        gte_cmd(GTE_RTPS);
        break;
    case SEQ_RTPT:
        gte_cmd(GTE_RTPT);
        break;
    case SEQ_NCLIP:
        gte_cmd(GTE_NCLIP);
        break;
    case SEQ_RTPT_NCLIP:
        gte_cmd(GTE_RTPT);
        gte_cmd(GTE_NCLIP);
        break;
    case SEQ_RTPS_AT_SITE:
        gte_project_at_site();
        break;
    }
}

int main(void)
{
    u32 n = guest_out[1], i;
    gte_enable();
    for (i = 0; i < n && i < MAX_CASES; i++) {
        load(&GTE_CASES[i]);
        run(GTE_CASES[i].seq);
        store(&GTE_RESULTS[i]);
    }
    return (int)i;
}
