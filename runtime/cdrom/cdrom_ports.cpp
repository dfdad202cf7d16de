// The CD-ROM controller's entry points until the drive is built: no drive
// answers and nothing is ever scheduled.
#include "runtime/cdrom/cdrom_ports.h"

extern "C" {
uint32_t cdrom_read(uint32_t) { return 0; }
void cdrom_write(uint32_t, uint32_t) {}
void cdrom_advance(uint32_t) {}
uint32_t cdrom_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
}
