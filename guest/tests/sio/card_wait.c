/* Booted from disc by our BIOS: writes one sector of the memory card in
 * port 1 through the controller port, as a game's card library does (the
 * BIOS has no card calls), says so on the TTY and then waits for ever. The
 * start-up test ends the run with a signal and reads the sector back from
 * the card's file. Interrupts stay off; the port's acknowledge is polled on
 * I_STAT line 7. */
#include "../kernel/kernel_api.h"

#define SIO_DATA (*(volatile u8*)0x1F801040u)
#define SIO_STAT (*(volatile u16*)0x1F801044u)
#define SIO_MODE (*(volatile u16*)0x1F801048u)
#define SIO_CTRL (*(volatile u16*)0x1F80104Au)
#define SIO_BAUD (*(volatile u16*)0x1F80104Eu)

#define IRQ_SIO 0x80u
#define STAT_RX_READY 0x0002u
#define CTRL_ON 0x1003u /* TX enable, select port 1, acknowledge interrupt enable */
#define CTRL_ACK 0x0010u
#define ACK_WAIT 400u

/* The sector and its bytes, as the host test expects them. */
#define SECTOR 0x0123u
static u8 pattern(u32 i) { return (u8)(i * 7u + 0x5Au); }

static u8 send(u8 b)
{
    SIO_DATA = b;
    while (!(SIO_STAT & STAT_RX_READY))
        ;
    u8 rx = SIO_DATA;
    /* The last byte of a command has no acknowledge: the wait runs out. */
    for (u32 t = 0; t < ACK_WAIT; t++) {
        if (I_STAT & IRQ_SIO) {
            SIO_CTRL = (u16)(CTRL_ON | CTRL_ACK);
            I_STAT = ~IRQ_SIO;
            break;
        }
    }
    return rx;
}

int main(void)
{
    I_MASK = 0;
    I_STAT = 0;
    SIO_MODE = 0x000D;
    SIO_BAUD = 0x0088;
    SIO_CTRL = 0x0040; /* reset */

    /* Write: 81h 'W', the address, 128 bytes, their checksum; the card
     * answers 'G' (47h) at the end when it took them. */
    SIO_CTRL = CTRL_ON;
    const u8 head[] = {0x81, 0x57, 0x00, 0x00, SECTOR >> 8, SECTOR & 0xFF};
    for (u32 i = 0; i < sizeof head; i++)
        send(head[i]);
    u8 sum = (u8)((SECTOR >> 8) ^ (SECTOR & 0xFF));
    for (u32 i = 0; i < 128; i++) {
        send(pattern(i));
        sum ^= pattern(i);
    }
    send(sum);
    send(0);
    send(0);
    u8 end = send(0);
    SIO_CTRL = 0;

    bios_printf("card: sector %x written, end byte %x\n", SECTOR, end);
    for (;;)
        __asm__ volatile("");
}
