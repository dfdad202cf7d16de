// The render-pass transaction: arguments and status, the renderer's begin,
// the machine checkpoint, the caller's draw callback with guest time frozen
// under a cycle watchdog, the renderer's end, the rollback, optional
// verification, statistics, and the fault limit that ends passes for the
// session.
//
// How a faulted span ends. A watchdog overrun or a refused device read
// inside psx_mod_run_guest_span jumps back to that function's own frame,
// abandoning only the frames of the guest code it ran (the interpreter,
// translated code and the bus, which hold no object with a destructor: the
// same rule as the exception and thread-switch jumps), and the span
// returns 0. The caller's callback and this file's frames are never jumped
// over: the callback sees the failed span and returns, later spans of the
// pass are refused, and the transaction discards the pass and rolls back.
// A fault outside any span (a read made by host code) is only recorded:
// the reader gets 0 and the pass is discarded at its end. The checkpoint
// restore puts back every nesting level the jump skipped; nesting_describe
// names them first.
#include "render/framegen/render_pass.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "enhance/widescreen.h"
#include "frontend/mod_host.h"
#include "overlay/overlay_loader.h"
#include "render/framegen/render_pass_gl.h"
#include "render/framegen/render_pass_internal.h"
#include "render/framegen/render_pass_plan.h"
#include "render/framegen/render_stereo.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"
#include "state/netplay.h"
#include "state/selfcheck.h"

namespace {

// Stereo eyes are kinds 0 (left) and 1 (right).
enum Kind { k_pass = -1, k_local_view = -2 };
// The type picks the mode rules and the renderer query in transaction_status; both stereo kinds, 0
// and 1, map to k_type_stereo.
enum StatusType { k_type_pass = 0, k_type_stereo = 1, k_type_local = 2 };

constexpr uint64_t k_watchdog_default = 8000000u;
// Compared with the sum of VRAM leaks, watchdog overruns and refused device reads, so one pass
// with several such events moves the session several steps towards the limit.
constexpr uint32_t k_fault_limit = 8;
constexpr uint64_t k_span_budget = 1000000u;

RenderPassStats s_stats;
RenderPassAttempt s_attempt;
// Goes up with a granted plan or through render_pass_next_plan_serial; a changed serial stops the
// next begin from reusing the last restored state.
uint64_t s_plan_serial = 0;
// Set by a granted plan and cleared by the next begin that succeeds; a refused begin leaves it set
// for the pass after it.
uint8_t s_open_generation = 0;
uint32_t s_plan_period = 0;
int32_t s_netplay_allowed = 0;
// Non-null only while the draw callback runs; report_site reads through it, so its callers test it
// first.
CPUState* s_pass_cpu = nullptr;
StereoEyeResult* s_eye = nullptr;  // the running stereo eye's account
uint8_t s_nesting = 0;
uint8_t s_local_scope = 0;
uint8_t s_device_read_fault = 0;
CycleFreezeState s_freeze;
char s_abort_detail[192];
// Plan serial, cycle count and store count as they stood after the last rollback. If none has
// moved by the next begin, no new plan, guest time or counted store came in between.
int32_t s_restored_valid = 0;
uint64_t s_restored_plan = 0, s_restored_cycle = 0, s_restored_stores = 0;
double s_ms_per_tick = 0.0;
// Negative until the environment variable has been read.
int64_t s_watchdog_cycles = -1;

// The span's abort point: armed only while psx_mod_run_guest_span runs
// guest code; s_aborted stays set for the rest of the pass.
std::jmp_buf s_span_jmp;
int32_t s_abort_armed = 0;
int32_t s_aborted = 0;

double ms_per_tick()
{
    // A zero frequency is not cached as final: the result is 0, the timings read as 0 ms, and the
    // next call asks again.
    if (s_ms_per_tick == 0.0) {
        const uint64_t f = gl_renderer_perf_frequency();
        s_ms_per_tick = f ? 1000.0 / static_cast<double>(f) : 0.0;
    }
    return s_ms_per_tick;
}

// A running average weighted nine to one: 10 ms with a new sample of 20 ms gives 11 ms. An average
// of 0 counts as empty, so the first sample is taken whole.
void average(double* avg, double sample) { *avg = *avg > 0.0 ? 0.9 * *avg + 0.1 * sample : sample; }

// Records a transaction turned away before its callback ran. Reason and status must be in
// s_attempt before the copy, because last_failure is a snapshot.
void refuse(uint64_t* counter, const char* reason, uint32_t status)
{
    (*counter)++;
    s_attempt.reason = reason;
    s_attempt.status = status;
    s_stats.last_failure = s_attempt;
}

[[noreturn]] void jump_out()
{
    // Disarmed here because the jump skips the line in psx_mod_run_guest_span that normally does
    // it; left armed, later spans would be refused and a later fault would jump into a dead frame.
    s_abort_armed = 0;
    std::longjmp(s_span_jmp, 1);
}

// Ends the running span, or marks the pass aborted when none runs.
void abort_pass()
{
    // Set before the jump, which does not return. With no span running the function returns
    // normally and the callback carries on until it finishes by itself.
    s_aborted = 1;
    if (s_abort_armed)
        jump_out();
}

void report_site(const char* head)
{
    const CPUState* c = s_pass_cpu;
    std::fprintf(stderr, "%spc=0x%08X function=0x%08X ra=0x%08X last_store=0x%08X\n", head, c->pc,
                 g_debug_current_func_addr, c->gpr[31], g_debug_last_store_pc);
}

// Called by the cycle freeze when the budget is spent. The counters come first because abort_pass
// may not return.
void watchdog_overrun(uint64_t)
{
    s_stats.watchdog++;
    s_stats.watchdog_fired = 1;
    if (s_stats.watchdog <= 4 && s_pass_cpu)
        report_site("kestravin: render pass watchdog ");
    abort_pass();
}

uint64_t watchdog_cycles()
{
    if (s_watchdog_cycles < 0) {
        s_watchdog_cycles = static_cast<int64_t>(k_watchdog_default);
        const char* v = std::getenv("PSX_RENDER_PASS_WATCHDOG");
        if (v && *v) {
            char* end = nullptr;
            const long long n = std::strtoll(v, &end, 10);
            // The budget can only be lowered.
            if (*end == '\0' && n >= 1000 && n < static_cast<long long>(k_watchdog_default)) {
                s_watchdog_cycles = n;
                std::fprintf(stderr,
                             "kestravin: render pass watchdog lowered to %llu guest cycles (PSX_RENDER_PASS_WATCHDOG)\n",
                             static_cast<unsigned long long>(n));
            }
        }
    }
    return static_cast<uint64_t>(s_watchdog_cycles);
}

// Runs after the rollback, once per faulted pass. It prints the first four only and clears the
// abort detail so that it cannot show up in a later fault's message.
void note_fault(const char* reason)
{
    s_stats.aborted++;
    if (s_stats.aborted <= 4)
        std::fprintf(stderr, "kestravin: render pass rolled back (%s%s%s)\n", reason,
                     s_abort_detail[0] ? "; restored skipped exits: " : "", s_abort_detail);
    s_abort_detail[0] = '\0';
    // The three counters are added together: three overruns and five refused reads make 8 and
    // disable passes until render_pass_reset_session zeroes the statistics.
    if (s_stats.vram_leaks + s_stats.watchdog + s_stats.device_reads >= k_fault_limit && !s_stats.disabled) {
        s_stats.disabled = 1;
        std::fprintf(stderr, "kestravin: render passes disabled for this session after %u faults\n", k_fault_limit);
    }
}

// The first matching condition decides the code, so a disabled session reports
// RENDER_PASS_DISABLED whatever else holds.
int32_t transaction_status(int type)
{
    if (s_stats.disabled)
        return RENDER_PASS_DISABLED;
    const int netplay = psx_netplay_active();
    // Netplay cuts both ways: a local view needs it active, while plain and stereo passes are
    // refused during it unless psx_mod_set_render_pass_netplay allowed them. Resimulation, an open
    // rewind and the lockstep flags refuse every type.
    if ((type != k_type_local && netplay && !s_netplay_allowed) || (type == k_type_local && !netplay) ||
        psx_netplay_is_resimulating() || psx_selfcheck_resim_active() || psx_rewind_is_open() || g_ls_mode ||
        g_ls_replay_active)
        return RENDER_PASS_MODE;
    if (psx_presentation_fast_forward() || (type == k_type_local && psx_netplay_local_view_shed()))
        return RENDER_PASS_SHED;
    const int32_t gl = type == k_type_local    ? gl_renderer_local_view_unavailable()
                       : type == k_type_stereo ? gl_renderer_stereo_unavailable()
                                               : gl_renderer_pass_unavailable();
    if (gl != 0)
        return gl;
    // s_nesting is 1 while a callback runs, so a pass started from inside another gets BUSY. The
    // other tests keep a pass out of frozen time, exception handling and a GPU linked-list
    // transfer in progress.
    if (s_nesting || g_psx_guest_time_frozen || psx_get_in_exception() || dma_gpu_linked_list_active())
        return RENDER_PASS_BUSY;
    return RENDER_PASS_READY;
}

// Closes the renderer's half, also for a pass that is thrown away (commit 0). A plain pass reports
// 1 here, so its result rests on commit alone; stereo and local views can still fail at this
// point.
int32_t transaction_end(int kind, uint32_t alpha, int32_t commit)
{
    if (kind == k_local_view)
        return gl_renderer_local_view_end(commit);
    if (kind >= 0)
        return gl_renderer_stereo_end(kind, commit);
    gl_renderer_pass_end(alpha, commit);
    return 1;
}

int32_t render_transaction(CPUState* ctx, const RenderPassRequest* request, RenderPassDrawFn fn, void* user, int kind)
{
    const int type = kind == k_local_view ? k_type_local : kind >= 0 ? k_type_stereo : k_type_pass;
    s_attempt = RenderPassAttempt{};
    s_stats.pass_attempts++;
    s_attempt.attempt = s_stats.pass_attempts;
    s_attempt.plan = s_plan_serial;
    s_attempt.guest_cycle = psx_cycle_count;
    // The size is the first field and is checked before anything else is
    // read from the record.
    if (request) {
        s_attempt.struct_size = request->struct_size;
        if (request->struct_size >= sizeof(RenderPassRequest)) {
            s_attempt.alpha_q16 = request->alpha_q16;
            s_attempt.x = request->x;
            s_attempt.y = request->y;
            s_attempt.w = request->w;
            s_attempt.h = request->h;
        }
    }
    // Alpha is checked for plain passes only: a local view arrives with 0, and a stereo request's
    // value is passed on unchecked.
    if (!request || request->struct_size < sizeof(RenderPassRequest) || !ctx || !fn || request->w == 0 ||
        request->h == 0 || (kind == k_pass && (request->alpha_q16 < 1 || request->alpha_q16 > 65535))) {
        // The current status is recorded as well, so the failure record shows whether a correct
        // request would have been accepted.
        refuse(&s_stats.argument_refused, "arguments", static_cast<uint32_t>(transaction_status(type)));
        return 0;
    }
    const int32_t status = transaction_status(type);
    if (status != RENDER_PASS_READY) {
        refuse(&s_stats.status_refused, "status", static_cast<uint32_t>(status));
        return 0;
    }

    // Cycles still held back by overlay code are added first; otherwise the recorded guest cycle,
    // the reuse test and the pass's own cycle count would start from a stale value.
    if (g_overlay_flush_pending_cycles)
        g_overlay_flush_pending_cycles();
    s_attempt.guest_cycle = psx_cycle_count;
    const uint64_t t0 = gl_renderer_perf_ticks();

    // The callback may change the caller's record; the copy keeps the rectangle and alpha the same
    // from begin to end.
    const RenderPassRequest rq = *request;
    // Tells the renderer that the machine still stands where the last rollback left it. Local
    // views and the pass that opens a plan's generation do not ask for reuse.
    const int32_t reuse = (kind >= 0 || (kind == k_pass && !s_open_generation)) && s_restored_valid &&
                          s_restored_plan == s_plan_serial && s_restored_cycle == psx_cycle_count &&
                          s_restored_stores == g_guest_store_count;
    const int32_t begun = kind == k_local_view ? gl_renderer_local_view_begin(rq.x, rq.y, rq.w, rq.h)
                          : kind >= 0          ? gl_renderer_stereo_begin(rq.x, rq.y, rq.w, rq.h, reuse)
                                               : gl_renderer_pass_begin(rq.x, rq.y, rq.w, rq.h, s_open_generation,
                                                                        s_plan_period, reuse);
    if (!begun) {
        gl_renderer_pass_begin_diag(&s_attempt.gl);
        refuse(&s_stats.begin_refused, s_attempt.gl.reason ? s_attempt.gl.reason : "gl_begin", s_attempt.gl.status);
        return 0;
    }
    // Only after a successful begin, so that the plan's new slot is not lost to a refused one.
    s_open_generation = 0;
    // Baseline for the leak test after the callback; only an increase during this pass counts
    // against it.
    const uint32_t leaks0 = gl_renderer_pass_leaks();

    if (!checkpoint_save(ctx)) {
        gl_renderer_pass_begin_diag(&s_attempt.gl);
        // Read before the renderer's half is closed, so the record shows the status at the time of
        // the failure.
        const uint32_t st = static_cast<uint32_t>(transaction_status(type));
        // The renderer has already begun, so it must be ended without a commit before returning.
        transaction_end(kind, 0, 0);
        refuse(&s_stats.checkpoint_refused, checkpoint_failure() ? checkpoint_failure() : "checkpoint", st);
        return 0;
    }
    const int verify = verify_on();
    const uint64_t h0 = verify ? state_hash(ctx) : 0;
    const uint64_t t1 = gl_renderer_perf_ticks();
    // From here until the rollback is complete, guest spans may run, refused device reads are
    // counted and further transactions are BUSY. It is raised only once a checkpoint exists to
    // return to.
    s_nesting = 1;
    s_device_read_fault = 0;
    s_aborted = 0;
    s_abort_detail[0] = '\0';
    const uint64_t c0 = psx_cycle_count;
    if (s_eye) {
        s_eye->cycle = c0;
        s_eye->hash = h0;
    }

    psx_cycle_freeze_begin(&s_freeze, watchdog_cycles(), watchdog_overrun);
    if (kind == k_local_view) {
        s_local_scope = 1;
        gpu_ws_set_local_view_scope(1);
    }

    s_pass_cpu = ctx;
    // A non-zero return asks to keep the image; a fault, a leak or a refused device read overrides
    // it.
    int32_t ok = fn(ctx, user, rq.alpha_q16) != 0;
    if (s_aborted) {
        if (g_overlay_flush_pending_cycles)
            g_overlay_flush_pending_cycles();
        // Must come before checkpoint_restore, which puts back the nesting levels this describes.
        if (nesting_describe(s_freeze.bb_defer, s_abort_detail, sizeof s_abort_detail) > 0)
            s_stats.nesting_repairs++;
        // A second copy for the statistics, since note_fault empties s_abort_detail.
        std::snprintf(s_stats.last_abort_detail, sizeof s_stats.last_abort_detail, "%s", s_abort_detail);
        ok = 0;
    } else {
        if (!ok)
            s_stats.discarded++;
        // Checked only with verification on and when no fault explains an imbalance. A stereo eye
        // is dropped for it; a plain pass is only counted and reported.
        if (verify && !nesting_balanced()) {
            s_stats.verify_mismatch++;
            std::fprintf(stderr, "kestravin: RENDER PASS VERIFY mismatch (host nesting not balanced after the pass)\n");
            if (s_eye)
                ok = 0;
        }
    }
    // Taken before the restore, while the counter still includes the cycles the callback used. The
    // eye's view offset below is read here for the same reason.
    s_stats.guest_cycles_last = psx_cycle_count - c0;
    if (s_eye)
        gte_render_view_get(&s_eye->view[0], &s_eye->view[1], &s_eye->view[2]);

    const uint64_t t2 = gl_renderer_perf_ticks();
    s_pass_cpu = nullptr;
    const uint32_t leaks1 = gl_renderer_pass_leaks();
    int32_t commit = 0;
    // New leaks leave commit at 0 whatever the callback returned.
    if (leaks1 != leaks0)
        s_stats.vram_leaks += leaks1 - leaks0;
    else
        commit = ok && !s_device_read_fault;
    const int32_t e = transaction_end(kind, commit ? rq.alpha_q16 : 0, commit);
    int32_t result = commit && e != 0;
    if (s_eye && e == 0)
        s_eye->reason = "eye_capture";

    const uint64_t t3 = gl_renderer_perf_ticks();
    s_local_scope = 0;
    gpu_ws_set_local_view_scope(0);
    // The renderer's end has already run on the pass's state. The machine is put back next, time
    // is released after that, and s_nesting drops last, so no new transaction can start on a
    // half-restored machine.
    checkpoint_restore(ctx);
    psx_cycle_freeze_end(&s_freeze);
    s_nesting = 0;
    s_aborted = 0;

    // A kept local view leaves the record invalid, so the next pass cannot reuse it; a failed one
    // does not. The counters are read after the restore because the next begin compares against
    // the restored values.
    s_restored_valid = !(kind == k_local_view && result);
    s_restored_plan = s_plan_serial;
    s_restored_cycle = psx_cycle_count;
    s_restored_stores = g_guest_store_count;

    const uint64_t t4 = gl_renderer_perf_ticks();
    const double mpt = ms_per_tick();
    // The begin time includes the checkpoint and, when verifying, the first hash. The second hash
    // falls outside these four averages but inside last_pass_ms.
    average(&s_stats.avg_begin_ms, static_cast<double>(t1 - t0) * mpt);
    average(&s_stats.avg_guest_ms, static_cast<double>(t2 - t1) * mpt);
    average(&s_stats.avg_end_ms, static_cast<double>(t3 - t2) * mpt);
    average(&s_stats.avg_restore_ms, static_cast<double>(t4 - t3) * mpt);

    if (verify) {
        const uint64_t h1 = state_hash(ctx);
        s_stats.verify_checks++;
        // Both the machine hash and the renderer's VRAM check must agree. A mismatch turns a
        // stereo eye's result into 0, while other kinds keep theirs and are only counted.
        if (h1 != h0 || !gl_renderer_pass_verify_vram()) {
            s_stats.verify_mismatch++;
            if (s_eye) {
                s_eye->reason = "restore_verify";
                result = 0;
            }
            if (s_stats.verify_mismatch <= 8)
                std::fprintf(stderr, "kestravin: RENDER PASS VERIFY mismatch (state %016llx -> %016llx)\n",
                             static_cast<unsigned long long>(h0), static_cast<unsigned long long>(h1));
        }
    }
    const uint64_t t5 = gl_renderer_perf_ticks();
    s_stats.last_pass_ms = static_cast<double>(t5 - t0) * mpt;
    average(&s_stats.avg_pass_ms, s_stats.last_pass_ms);

    if (kind == k_pass)
        gl_renderer_pass_note_cost(t5 - t0);
    // A kept local view is counted apart from passes; a failed one falls through to the fault
    // accounting below.
    if (kind == k_local_view && result) {
        s_stats.local_views++;
        psx_netplay_local_view_clear();
        s_stats.watchdog_fired = 0;
        return 1;
    }
    // When several causes meet, a leak is named first, then the watchdog, then the device read. A
    // callback that merely returned 0 matches none and is not a fault: it was counted as discarded
    // above.
    if (result)
        s_stats.passes++;
    else if (leaks1 != leaks0)
        note_fault("VRAM write outside the pass rect");
    else if (s_stats.watchdog_fired)
        note_fault("guest-cycle watchdog");
    else if (s_device_read_fault)
        note_fault("read from an uncheckpointed device");
    s_stats.watchdog_fired = 0;
    if (kind == k_pass)
        gl_renderer_pass_service_presents();
    return result;
}

bool pose_valid(const GteRenderPose* p)
{
    // The record's stated size is tested before its other fields are read.
    if (!p || p->size < 76)
        return false;
    for (int32_t r : p->rotation)
        if (r < -4096 || r > 4096)
            return false;
    for (int32_t t : p->view_offset)
        if (t < -65536 || t > 65536)
            return false;
    if (p->project_override != 0 && p->project_override != 1)
        return false;
    // The cast makes one test cover both ends: -1 becomes 0xFFFFFFFF and is refused, while 0 to
    // 65535 pass.
    if (static_cast<uint32_t>(p->project_divisor) > 0xFFFFu)
        return false;
    // The scales matter only with the override on, and then both must be positive.
    return p->project_override == 0 || (p->project_scale_x > 0 && p->project_scale_y > 0);
}

}  // namespace

int32_t render_pass_transaction_status(int32_t type) { return transaction_status(type); }

int32_t render_pass_stereo_eye(CPUState* ctx, const RenderPassRequest* request, RenderPassDrawFn fn, void* user,
                               int32_t eye, StereoEyeResult* out)
{
    *out = StereoEyeResult{};
    // Lets the shared transaction fill in this eye's cycle, hash, view and failure reason. It is
    // cleared afterwards so that later passes do not write into the caller's record.
    s_eye = out;
    // The mask keeps the kind at 0 or 1, so no eye number can turn into one of the negative kinds.
    const int32_t r = render_transaction(ctx, request, fn, user, eye & 1);
    s_eye = nullptr;
    return r;
}

void render_pass_next_plan_serial(void) { s_plan_serial++; }

void render_pass_stereo_counters(uint64_t* verify_mismatch, uint64_t* aborted)
{
    *verify_mismatch = s_stats.verify_mismatch;
    *aborted = s_stats.aborted;
}

void render_pass_device_read_refused(uint32_t addr, uint32_t width)
{
    if (!s_nesting)
        return;
    // Flag, counters and failure record are written before abort_pass, which does not return when
    // a span is running.
    s_device_read_fault = 1;
    s_stats.device_reads++;
    s_stats.last_device_read = addr;
    s_stats.last_device_read_width = width;
    if (s_stats.device_reads <= 4 && s_pass_cpu) {
        char head[48];
        std::snprintf(head, sizeof head, "kestravin: render pass device read=0x%08X ", addr);
        report_site(head);
    }
    s_attempt.reason = "device_read";
    s_stats.last_failure = s_attempt;
    abort_pass();
}

extern "C" {

int32_t psx_mod_render_pass(CPUState* ctx, const RenderPassRequest* request, RenderPassDrawFn fn, void* user)
{
    return render_transaction(ctx, request, fn, user, k_pass);
}

int32_t psx_mod_render_local_view(CPUState* ctx, const RenderPassRequest* request, RenderPassDrawFn fn, void* user)
{
    s_stats.local_attempts++;
    // The fields are 16-bit but are added as int, so the sum cannot wrap: x 960 with w 64 gives
    // 1024 and is accepted, w 65 is not.
    if (!request || request->struct_size < sizeof(RenderPassRequest) || request->x + request->w > 1024 ||
        request->y + request->h > 512) {
        // render_transaction is not reached on this path, so the old attempt must be cleared here
        // or its fields would appear in the failure record.
        s_attempt = RenderPassAttempt{};
        if (request)
            s_attempt.struct_size = request->struct_size;
        refuse(&s_stats.argument_refused, "arguments", static_cast<uint32_t>(transaction_status(k_type_local)));
        return 0;
    }
    RenderPassRequest rq = *request;
    // The callback is handed alpha 0; working on a copy leaves the caller's record unchanged.
    rq.alpha_q16 = 0;
    return render_transaction(ctx, &rq, fn, user, k_local_view);
}

// A plan opens a generation: the first pass through the renderer's begin
// takes a new slot for it, the plan's later passes add to that slot.
uint32_t psx_mod_render_pass_plan(uint32_t frames, uint32_t offset, uint32_t* phases, uint32_t max)
{
    // Even a refused plan request closes a generation that an earlier plan left open.
    s_open_generation = 0;
    if (offset > 8 || frames < 1 || frames > 8 || !phases || max == 0 ||
        transaction_status(k_type_pass) != RENDER_PASS_READY)
        return 0;
    uint32_t wanted = 0;
    const uint32_t n = gl_renderer_pass_plan(frames, offset, phases, max, &wanted);
    s_stats.wanted += wanted;
    // Phases that were wanted but not granted count as one refusal; if none were wanted, nothing
    // is counted.
    if (n == 0) {
        if (wanted)
            s_stats.refused++;
        return 0;
    }
    s_stats.plans++;
    s_stats.planned += n;
    s_plan_serial++;
    s_open_generation = 1;
    s_plan_period = frames;
    return n;
}

int32_t psx_mod_render_pass_status(void) { return transaction_status(k_type_pass); }
int32_t psx_mod_render_local_view_status(void) { return transaction_status(k_type_local); }
int32_t psx_mod_local_view_scope(void) { return s_local_scope; }

int32_t psx_mod_run_guest_span(CPUState* ctx, uint32_t start, uint32_t end)
{
    // Spans do not nest (the interpreter has one), and none runs once the
    // pass has faulted: the host's nesting state is the checkpoint's to
    // repair. Plain data only in this frame: it is re-entered by longjmp.
    if (!g_psx_render_pass_active || !s_nesting)
        return 0;
    // An armed abort point means the call came from inside a running span. A second setjmp would
    // overwrite the outer span's jump target.
    if (s_aborted || s_abort_armed) {
        s_stats.span_failures++;
        return 0;
    }
    // Changed between setjmp and a possible longjmp, so without volatile its value after the jump
    // would be indeterminate.
    volatile int32_t ok = 0;
    // The direct return runs the span. The return by longjmp skips the block and leaves ok at 0,
    // which counts as a failed span.
    if (setjmp(s_span_jmp) == 0) {
        s_abort_armed = 1;
        ok = dirty_ram_run_span(ctx, start, end, k_span_budget);
        s_abort_armed = 0;
    }
    if (ok)
        s_stats.spans++;
    else
        s_stats.span_failures++;
    return ok;
}

int32_t psx_mod_render_view(const GteRenderPose* pose)
{
    if (!g_psx_render_pass_active || !pose_valid(pose))
        return 0;
    gte_render_pose_set(pose);
    return 1;
}

int32_t psx_mod_render_view_offset(int32_t x, int32_t y, int32_t z)
{
    if (!g_psx_render_pass_active)
        return 0;
    gte_render_view_set(x, y, z);
    return 1;
}

int32_t psx_mod_set_render_pass_netplay(int32_t flag)
{
    s_netplay_allowed = flag != 0;
    return 1;
}

int32_t render_pass_netplay_enabled(void) { return s_netplay_allowed; }

int32_t psx_mod_set_render_pass_flip(int32_t v)
{
    if (v != 0 && v != 1)
        return 0;
    gl_renderer_pass_set_flip_shown(v);
    return 1;
}

void render_pass_get_stats(RenderPassStats* out)
{
    if (!out)
        return;
    *out = s_stats;
    // The refused-store counters are kept outside s_stats, so they are laid over the copy here.
    std::memcpy(out->dropped, g_render_pass_dropped_writes, sizeof out->dropped);
}

void render_pass_reset_session(void)
{
    s_netplay_allowed = 0;
    s_stats = RenderPassStats{};
    std::memset(g_render_pass_dropped_writes, 0, sizeof(uint64_t) * RENDER_PASS_REFUSALS);
    s_open_generation = 0;
    s_device_read_fault = 0;
    // Stops the first pass after the reset from reusing a state restored before it.
    s_restored_valid = 0;
    s_attempt = RenderPassAttempt{};
    render_stereo_reset_session();
    gl_renderer_stereo_reset();
    gl_renderer_pass_set_flip_shown(0);
}

}  // extern "C"
