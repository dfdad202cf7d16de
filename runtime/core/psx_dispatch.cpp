// Dispatch of the game module. Minimal form: the registered game module's
// table is the only taker; addresses it lacks go to the unknown-address stop.
#include "runtime/core/psx_dispatch.h"

extern "C" {
uint32_t g_psx_cps_mode = 0;
static const PsxGameModule* s_game = nullptr;

void psx_game_module_register(const PsxGameModule* module) { s_game = module; }
const PsxGameModule* psx_game_module(void) { return s_game; }

const GameDispatchRow* psx_game_lookup(uint32_t a)
{
    const PsxGameModule* m = s_game;
    if (!m || (a & 3u))
        return nullptr;
    uint32_t d = (a & 0x1FFFFFFFu) - (m->index_base & 0x1FFFFFFFu);
    if (d / 4 >= m->index_count)
        return nullptr;
    uint16_t v = m->index[d / 4];
    if (v == 0)
        return nullptr;
    const GameDispatchRow* row = &m->rows[v - 1];
    // All 32 bits must match: KUSEG and KSEG1 aliases of game text are no rows.
    return row->address == a ? row : nullptr;
}

int psx_game_is_function_entry(uint32_t addr) { return psx_game_lookup(addr) != nullptr; }

int psx_game_text_native_ok(uint32_t addr) { return psx_game_lookup(addr) != nullptr; }

void psx_dispatch(CPUState* ctx, uint32_t addr)
{
    while (addr != 0) {
        const GameDispatchRow* row = psx_game_lookup(addr);
        if (!row) {
            ctx->pc = 0;
            psx_unknown_dispatch(ctx, addr, addr & 0x1FFFFFFFu);
        } else {
            ctx->pc = row->resume;
            row->function(ctx);
        }
        addr = ctx->pc;
    }
}
}
