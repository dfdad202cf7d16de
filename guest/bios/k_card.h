/* Memory cards: the card driver's state, shared by the driver at
 * interrupt level (k_card.c, in the kernel's RAM) and the calls programs
 * make (k_card_calls.c, from the ROM). */
#ifndef K_CARD_H
#define K_CARD_H

#include "bios.h"

/* ---- events (console values) ------------------------------------------------------ */
#define EC_CARD 0xF4000001u    /* high level: the _card_* calls */
#define EC_CARD_HW 0xF0000011u /* low level: every command */
#define ES_CARD_DONE 0x0004u
#define ES_CARD_TIMEOUT 0x0100u
#define ES_CARD_NEW 0x2000u
#define ES_CARD_ERROR 0x8000u
#define ES_CARD_WRITE_ERROR 0x8001u

/* _card_status values. */
enum { CS_READY = 0x01, CS_READ = 0x02, CS_WRITE = 0x04, CS_INFO = 0x08, CS_TIMEOUT = 0x11, CS_ERROR = 0x21 };

/* The card's answers that frame a command. */
#define FLAG_NEW 0x08u
#define FLAG_WRITE_ERROR 0x04u
#define READ_BYTES 140u  /* 0x81, 'R', 2 ID, 2 sector, 2 ack, 2 sector, 128 data, checksum, end */
#define WRITE_BYTES 138u /* 0x81, 'W', 2 ID, 2 sector, 128 data, checksum, 2 ack, end */

/* A wait for a slot gives up after this many turns without a sector done:
 * a sector takes two frames at most. */
#define CARD_WAIT_TURNS 0x400000u
#define CARD_RX_POLLS 2000u

/* ---- state ----------------------------------------------------------------------- */
typedef struct CardSlot {
    CardJob j;              /* the job running, j.job = CJ_NONE when none */
    volatile u8 busy;
    u8 status;              /* _card_status */
    s8 result;              /* the last job's */
    u8 frame[128];          /* the sector of a load or a format */
} CardSlot;

typedef struct KCardDriver {
    CardSlot slot[2];
    struct {                /* the command on the bus, one at a time */
        u8 active, slot, cmd, sum, last, allow_new;
        u16 sent;           /* bytes sent */
        u16 seen;           /* bytes sent at the last vblank */
        u8* buf;
    } xfer;
    u32 turn;               /* the slot whose frame comes next */
    u32 running;            /* StartCARD2 to StopCARD2 */
    u32 hook_on;            /* InitCARD2 installed the early hook */
    u32 new_ok;             /* _new_card: the next command ignores the new-card flag */
    u32 chan;               /* the port of the command that ended last */
    u32 node_in;            /* the card node is in chain 1 */
} KCardDriver;
extern KCardDriver k_card;
extern KNode k_card_node;

/* k_card.c */
u8 k_card_busy_status(u32 cmd);
void k_card_format_from(CardSlot* c, u32 frame);
void k_card_job_end(u32 s, s32 r);

#endif
