// The CD-ROM controller's entry points until the drive is built: the disc
// is mounted, but no drive answers and nothing is ever scheduled.
#include "runtime/cdrom/cdrom_ports.h"

#include <memory>

#include "runtime/cdrom/cdrom.h"

static std::unique_ptr<PS1::ISOReader> s_iso;  // the mounted image, null without a disc

extern "C" {
void cdrom_init(const char* path)
{
    if (!path)
        return;
    s_iso.reset();
    auto reader = std::make_unique<PS1::ISOReader>();
    if (reader->Open(path))
        s_iso = std::move(reader);
}

int cdrom_has_disc(void) { return s_iso != nullptr; }

// The drive never reads, so nothing is ever loading or streaming.
int cdrom_data_read_active(void) { return 0; }
int cdrom_load_in_progress(void) { return 0; }
int cdrom_savestate_cd_wait_active(void) { return 0; }
int cdrom_xa_stream_active(void) { return 0; }

uint32_t cdrom_read(uint32_t) { return 0; }
void cdrom_write(uint32_t, uint32_t) {}
void cdrom_advance(uint32_t) {}

// No sector is ever buffered; a transfer sized by the drive takes a 2048-byte
// data sector's words.
uint32_t cdrom_dma_read(void) { return 0; }
int cdrom_dma_ready(void) { return 0; }
uint32_t cdrom_dma_sector_word_count(void) { return 2048u / 4u; }
int32_t cdrom_get_setloc_lba(void) { return -1; }
uint32_t cdrom_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
}
