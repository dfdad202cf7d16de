// Data-shard recording: an interface that nothing in this build records with.
extern "C" {
void ds_note_read(unsigned, unsigned) {}
void ds_note_write(unsigned, unsigned) {}
void ds_note_dma_write(void) {}
void ds_note_thread_switch(void) {}
}
