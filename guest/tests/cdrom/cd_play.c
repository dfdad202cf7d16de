/* CD audio as a game starts it: the drive's volume matrix set to straight
 * through, the SPU's CD input enabled, CD-DA mode with position reports,
 * Demute and Play of track 2; after three reports the program pauses it.
 * guest_out[1] is 1 once Play was answered, guest_out[2] 1 once Pause
 * completed, guest_out[3] the track of the first report (BCD) and
 * guest_out[4] the number of reports that were data-ready interrupts. */
#include "cd.h"

#define SPU_MAIN_L (*(volatile u16*)0x1F801D80u)
#define SPU_MAIN_R (*(volatile u16*)0x1F801D82u)
#define SPU_CD_L (*(volatile u16*)0x1F801DB0u)
#define SPU_CD_R (*(volatile u16*)0x1F801DB2u)
#define SPU_CNT (*(volatile u16*)0x1F801DAAu)

int main(void)
{
    const u8 mode = 0x05; /* CD-DA, reports */
    u32 i;
    const u8 track = 0x02;
    I_MASK = IRQ_CDROM;

    SPU_MAIN_L = 0x3FFF;
    SPU_MAIN_R = 0x3FFF;
    SPU_CD_L = 0x7FFF;
    SPU_CD_R = 0x7FFF;
    SPU_CNT = 0x8001; /* on, CD audio in */

    CD_INDEX = 2;
    CD_REG2 = 0x80; /* left to left */
    CD_REG3 = 0x00;
    CD_INDEX = 3;
    CD_REG1 = 0x80; /* right to right */
    CD_REG2 = 0x00;
    CD_REG3 = 0x20; /* apply */

    cd_command(CD_SETMODE, &mode, 1, 0);
    cd_command(0x0C, 0, 0, 0); /* Demute */
    cd_command(0x03, &track, 1, 0);
    guest_out[1] = 1;
    for (i = 0; i < 3; i++) {
        if (cd_wait(0x03) == 1)
            guest_out[4]++;
        if (i == 0)
            guest_out[3] = cd_resp[1];
    }
    cd_command(CD_PAUSE, 0, 0, 1);
    guest_out[2] = 1;
    return 0;
}
