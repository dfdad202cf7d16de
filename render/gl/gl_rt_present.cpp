// The present thread: with the render thread on, buffer swaps move to a
// third thread so that waiting for the display's refresh never blocks the
// render thread. The render thread draws each frame into an off-screen
// slot sized like the window (framebuffer 0 means the current slot, see
// gl_bind_fb_redirect), fences its command stream at the swap and submits
// the slot; the present thread, with a context of its own that shares
// objects with the main one, waits for the fence on the GPU, blits the
// slot to the window and swaps, and hands a fence of its own back with the
// slot so that the slot is not drawn again before its blit has run. Two to
// four slots rotate between drawing, the queue and presenting.
//
// The slot bookkeeping (pt_*) knows nothing of GL; the callbacks below it
// do the GL work. GPU ordering is by fences only: neither side waits on the
// CPU for the GPU.
#include <SDL.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "render/gl/gl_rt.h"

extern "C" {

// Set once pt_start has succeeded and cleared by pt_end after the thread is joined; while it is 0,
// pt_swap does nothing and returns 0.
uint8_t s_pt_on = 0;
// The present thread compares this with its own copy before each swap; a changed value makes it
// apply s_swap_interval again on its own context.
int s_pt_interval_gen = 0;

}  // extern "C"

namespace {

// Also the length of the queue ring. A slot is queued at most once at a time, so the ring cannot
// overflow.
constexpr int k_max_slots = 4;

// ---- slots, queue and thread ----------------------------------------------------------------

struct PresentThread {
    PtConfig config{};
    std::mutex lock;
    std::condition_variable cond;
    std::thread thread;
    int running = 0;
    int stop = 0;
    int ready = 0;
    int start_result = 0;
    int state[k_max_slots] = {};  // PT_SLOT_*
    // Fences are plain numbers here, 0 meaning none. Each has one owner: submit_fence passes to
    // the present callback, done_fence to whoever gets the slot next.
    uint64_t submit_fence[k_max_slots] = {};
    uint64_t done_fence[k_max_slots] = {};
    int queue[k_max_slots] = {};
    // The oldest queued slot sits at head, and a new one goes in at (head + count) % k_max_slots.
    int head = 0, count = 0;
    int current = 0;
    PtStats stats{};
    bool used = false;
};
PresentThread P;

// A slot goes round in this order. pt_submit makes the moves to QUEUED and to CURRENT,
// present_main those to PRESENTING and back to FREE, all under the lock.
enum { PT_SLOT_FREE = 0, PT_SLOT_CURRENT = 1, PT_SLOT_QUEUED = 2, PT_SLOT_PRESENTING = 3 };

// Body of the present thread: takes the context, reports the outcome to pt_start, then shows
// queued slots in the order they were submitted until told to stop.
void present_main()
{
    SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH);
    const int ok = P.config.context(P.config.user, 1);
    std::unique_lock<std::mutex> g(P.lock);
    P.ready = 1;
    P.start_result = ok;
    P.cond.notify_all();
    if (!ok)
        return;
    for (;;) {
        P.cond.wait(g, [] { return P.count > 0 || P.stop; });
        if (P.count == 0)
            break;  // stopping, and everything queued has been shown
        const int s = P.queue[P.head];
        P.head = (P.head + 1) % k_max_slots;
        P.count--;
        P.state[s] = PT_SLOT_PRESENTING;
        const uint64_t f = P.submit_fence[s];
        P.submit_fence[s] = 0;
        // The callback may block for a whole display refresh, so it runs unlocked; PRESENTING
        // keeps pt_submit from picking the slot meanwhile.
        g.unlock();
        const uint64_t t0 = rt_now_ns();
        const uint64_t done = P.config.present(P.config.user, s, f);
        // Covers the whole callback, blit and swap together, not the swap alone.
        const uint64_t took = rt_now_ns() - t0;
        g.lock();
        P.stats.presents++;
        P.stats.present_ns += took;
        if (took > P.stats.present_max_ns)
            P.stats.present_max_ns = took;
        P.done_fence[s] = done;
        P.state[s] = PT_SLOT_FREE;
        // Wakes both a pt_submit waiting for a free slot and a pt_drain waiting for the queue to
        // empty.
        P.cond.notify_all();
    }
    // Fences of slots that were shown but not taken again have no other owner. They are disposed
    // of before the context is given up, since the callback needs one.
    for (uint64_t& f : P.done_fence) {
        if (f && P.config.dispose)
            P.config.dispose(P.config.user, f);
        f = 0;
    }
    g.unlock();
    P.config.context(P.config.user, 0);
}

}  // namespace

extern "C" {

// Returns 1 only when the thread is up and has its context. Bad arguments, a second start, a
// thread that cannot be created or a refused context all give 0.
int pt_start(const PtConfig* config)
{
    if (!config || P.running || !config->context || !config->present || config->slots < 2 ||
        config->slots > k_max_slots)
        return 0;
    {
        std::lock_guard<std::mutex> g(P.lock);
        P.config = *config;
        P.head = P.count = 0;
        P.current = 0;
        P.stop = P.ready = P.start_result = 0;
        for (int i = 0; i < k_max_slots; i++)
            P.state[i] = PT_SLOT_FREE, P.submit_fence[i] = P.done_fence[i] = 0;
        // The caller can draw at once: slot 0 is current before the thread exists, and the others
        // are free.
        P.state[0] = PT_SLOT_CURRENT;
        P.stats = PtStats{};
        P.stats.slots = config->slots;
        P.used = true;
    }
    try {
        P.thread = std::thread(present_main);
    } catch (...) {
        return 0;
    }
    std::unique_lock<std::mutex> g(P.lock);
    // Blocks until the context callback has returned on the new thread, so the caller knows the
    // outcome before it touches its own context again.
    P.cond.wait(g, [] { return P.ready != 0; });
    if (P.start_result) {
        P.running = 1;
        return 1;
    }
    g.unlock();
    // A thread that failed to get its context has ended but is still joinable; assigning a new
    // std::thread over it at the next start would terminate the program.
    P.thread.join();
    return 0;
}

// Slots already queued are still shown, because the thread leaves its loop only when the queue is
// empty. Once this returns, no callback runs on the present thread.
void pt_stop(void)
{
    if (!P.running)
        return;
    {
        std::lock_guard<std::mutex> g(P.lock);
        P.stop = 1;
        P.cond.notify_all();
    }
    P.thread.join();
    P.running = 0;
}

int pt_running(void) { return P.running; }

int pt_current(void)
{
    if (!P.running)
        return -1;
    std::lock_guard<std::mutex> g(P.lock);
    return P.current;
}

// Queues the current slot with its fence and returns the next one to draw into, blocking while
// none is free. With two slots, submitting slot 0 while slot 1 is still being presented waits
// until one of them is shown. Returns -1 when the thread is not running, and the fence then stays
// with the caller.
int pt_submit(uint64_t fence, uint64_t* done_fence, uint64_t* wait_ns)
{
    if (done_fence)
        *done_fence = 0;
    if (wait_ns)
        *wait_ns = 0;
    if (!P.running)
        return -1;
    std::unique_lock<std::mutex> g(P.lock);
    const int s = P.current;
    P.submit_fence[s] = fence;
    P.state[s] = PT_SLOT_QUEUED;
    // Wraps round the ring: with head 3 and count 1 the slot goes to index 0.
    P.queue[(P.head + P.count) % k_max_slots] = s;
    if (P.count >= P.stats.queued_high)
        P.stats.queued_high = P.count + 1;
    P.count++;
    P.stats.submits++;
    P.cond.notify_all();
    const int slots = P.config.slots;
    int n = -1;
    uint64_t t0 = 0;
    for (;;) {
        // Looks from the slot after the submitted one, so slots rotate: with three slots and s = 2
        // the order is 0, 1, 2. The submitted slot comes last and can itself be chosen once it has
        // been shown.
        for (int i = 0; i < slots && n < 0; i++)
            if (P.state[(s + 1 + i) % slots] == PT_SLOT_FREE)
                n = (s + 1 + i) % slots;
        if (n >= 0)
            break;
        // t0 doubles as the mark that a wait has begun, so several wake-ups within one call count
        // as a single wait.
        if (!t0) {
            P.stats.waits++;
            t0 = rt_now_ns();
        }
        P.cond.wait(g);
    }
    if (t0) {
        const uint64_t waited = rt_now_ns() - t0;
        P.stats.wait_ns += waited;
        if (wait_ns)
            *wait_ns = waited;
    }
    P.state[n] = PT_SLOT_CURRENT;
    P.current = n;
    // The slot's earlier blit may still be running on the GPU. The caller that takes this fence
    // must wait on it before drawing and then delete it; without a place to put it, it is disposed
    // of here.
    if (done_fence)
        *done_fence = P.done_fence[n];
    else if (P.done_fence[n] && P.config.dispose)
        P.config.dispose(P.config.user, P.done_fence[n]);
    P.done_fence[n] = 0;
    return n;
}

// Waits until the submitted slots have been through the present callback. A slot leaves the queue
// and becomes PRESENTING under one hold of the lock, so there is no moment when it is missed.
void pt_drain(void)
{
    if (!P.running)
        return;
    std::unique_lock<std::mutex> g(P.lock);
    P.cond.wait(g, [] {
        for (int st : P.state)
            if (st == PT_SLOT_PRESENTING)
                return false;
        return P.count == 0;
    });
}

// After a stop the figures of the last run remain readable; before the first start they are a
// default PtStats.
void pt_get_stats(PtStats* out)
{
    if (!out)
        return;
    std::lock_guard<std::mutex> g(P.lock);
    *out = P.used ? P.stats : PtStats{};
}

}  // extern "C"

// ---- the GL side ----------------------------------------------------------------------------

namespace {

int s_pt_want = 0;
int s_pt_slots = 3;
SDL_GLContext s_pt_ctx = nullptr;
GLenum s_pt_format = GL_RGBA8;
// Render-thread side: each slot's framebuffer, colour texture,
// depth-stencil renderbuffer, size and generation (one per re-creation).
GLuint s_pts_fbo[k_max_slots] = {}, s_pts_tex[k_max_slots] = {}, s_pts_rb[k_max_slots] = {};
int s_pts_w[k_max_slots] = {}, s_pts_h[k_max_slots] = {};
int s_pts_gen[k_max_slots] = {};
// Present-thread side: framebuffers are not shared between contexts, so
// the present context has its own with the slot's texture attached.
GLuint s_ptp_fbo[k_max_slots] = {};
// The s_pts_gen value this side last attached; a difference means the slot's texture has been
// created anew.
int s_ptp_gen[k_max_slots] = {};
int s_ptp_interval_gen = -1;

void window_size(int* w, int* h)
{
    *w = *h = 0;
    SDL_GL_GetDrawableSize(s_win, w, h);
}

// Runs on the present thread, once to take the shared context and once to give it up.
int pt_cb_ctx(void*, int32_t take)
{
    if (take) {
        if (SDL_GL_MakeCurrent(s_win, s_pt_ctx) != 0)
            return 0;
        // Matches no generation counted up from 0, so the first present sets the swap interval on
        // this context.
        s_ptp_interval_gen = -1;
        return 1;
    }
    // These framebuffers belong to this context alone, so they must go while it is still current.
    for (int i = 0; i < k_max_slots; i++) {
        if (s_ptp_fbo[i])
            p_glDeleteFramebuffers(1, &s_ptp_fbo[i]);
        s_ptp_fbo[i] = 0;
        s_ptp_gen[i] = 0;
    }
    // Lets the last blits finish before the thread ends, as pt_end deletes the slots' textures
    // right after joining it.
    glFinish();
    SDL_GL_MakeCurrent(s_win, nullptr);
    return 1;
}

uint64_t pt_cb_present(void*, int32_t s, uint64_t fence)
{
    if (s_ptp_interval_gen != s_pt_interval_gen) {
        s_ptp_interval_gen = s_pt_interval_gen;
        // A negative interval asks for adaptive sync, which drivers may refuse; plain sync to
        // every refresh is used then.
        if (SDL_GL_SetSwapInterval(s_swap_interval) != 0 && s_swap_interval < 0)
            SDL_GL_SetSwapInterval(1);
    }
    if (fence) {
        // Queues the wait on the GPU and returns at once. Deleting the fence straight after is
        // allowed: GL keeps it until the wait is over.
        p_glWaitSync(reinterpret_cast<GLsync>(fence), 0, GL_TIMEOUT_IGNORED);
        p_glDeleteSync(reinterpret_cast<GLsync>(fence));
    }
    const bool made = !s_ptp_fbo[s];
    if (made)
        p_glGenFramebuffers(1, &s_ptp_fbo[s]);
    // Generations are compared rather than texture names, because GL may give a new texture the
    // name of the deleted one.
    if (made || s_ptp_gen[s] != s_pts_gen[s]) {
        p_glBindFramebuffer_raw(GL_READ_FRAMEBUFFER, s_ptp_fbo[s]);
        p_glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_pts_tex[s], 0);
        s_ptp_gen[s] = s_pts_gen[s];
    }
    int ww, wh;
    window_size(&ww, &wh);
    p_glBindFramebuffer_raw(GL_READ_FRAMEBUFFER, s_ptp_fbo[s]);
    p_glBindFramebuffer_raw(GL_DRAW_FRAMEBUFFER, 0);
    // The scissor test would clip both the clear and the blit.
    glDisable(GL_SCISSOR_TEST);
    const int sw = s_pts_w[s], sh = s_pts_h[s];
    if (sw != ww || sh != wh) {
        // Drawn before the window changed size: scaled into it.
        glViewport(0, 0, ww, wh);
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        p_glBlitFramebuffer(0, 0, sw, sh, 0, 0, ww, wh, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    } else {
        p_glBlitFramebuffer(0, 0, sw, sh, 0, 0, ww, wh, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    // Placed before the swap, so it signals when the blit has read the slot, without waiting for
    // the image to reach the screen.
    GLsync done = p_glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    SDL_GL_SwapWindow(s_win);
    return reinterpret_cast<uint64_t>(done);
}

void pt_cb_dispose(void*, uint64_t fence)
{
    if (fence)
        p_glDeleteSync(reinterpret_cast<GLsync>(fence));
}

// Needs the main context, which owns the framebuffer. Zeroed names make pt_target_fbo build the
// slot again when it is next current.
void slot_free(int i)
{
    if (s_pts_fbo[i])
        p_glDeleteFramebuffers(1, &s_pts_fbo[i]);
    if (s_pts_rb[i])
        p_glDeleteRenderbuffers(1, &s_pts_rb[i]);
    if (s_pts_tex[i])
        glDeleteTextures(1, &s_pts_tex[i]);
    s_pts_fbo[i] = s_pts_tex[i] = s_pts_rb[i] = 0;
    s_pts_w[i] = s_pts_h[i] = 0;
}

}  // namespace

extern "C" {

// Gives the framebuffer that stands for the window in the current slot, building it on first use
// or after a size change. Only the current slot is rebuilt; queued ones keep their old size and
// are scaled when shown.
GLuint pt_target_fbo(void)
{
    const int s = pt_current();
    if (s < 0)
        return 0;
    int w, h;
    window_size(&w, &h);
    // A window can report a size of 0, and attachments without area would leave the framebuffer
    // incomplete.
    w = w > 0 ? w : 1;
    h = h > 0 ? h : 1;
    if (s_pts_fbo[s] && s_pts_w[s] == w && s_pts_h[s] == h)
        return s_pts_fbo[s];
    GLint tex = 0, rb = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &tex);
    glGetIntegerv(GL_RENDERBUFFER_BINDING, &rb);
    slot_free(s);
    glGenTextures(1, &s_pts_tex[s]);
    glBindTexture(GL_TEXTURE_2D, s_pts_tex[s]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(s_pt_format), w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    p_glGenRenderbuffers(1, &s_pts_rb[s]);
    p_glBindRenderbuffer(GL_RENDERBUFFER, s_pts_rb[s]);
    p_glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
    p_glGenFramebuffers(1, &s_pts_fbo[s]);
    p_glBindFramebuffer_raw(GL_FRAMEBUFFER, s_pts_fbo[s]);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_pts_tex[s], 0);
    p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, s_pts_rb[s]);
    if (p_glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        std::printf("kestravin: present thread: slot FBO incomplete\n");
    glBindTexture(GL_TEXTURE_2D, GLuint(tex));
    p_glBindRenderbuffer(GL_RENDERBUFFER, GLuint(rb));
    s_pts_w[s] = w;
    s_pts_h[s] = h;
    // Tells pt_cb_present to attach the new texture to its own framebuffer.
    s_pts_gen[s]++;
    return s_pts_fbo[s];
}

// Must run with the main context current, since the new context shares with whichever is current.
// On failure s_pt_on stays 0 and the main context is made current again.
void pt_gl_start(void)
{
    if (!s_pt_want || s_pt_on || !s_win || !s_ctx)
        return;
    if (!p_glFenceSync || !p_glWaitSync || !p_glDeleteSync) {
        std::printf("kestravin: present thread: no sync objects; swaps stay on the render thread\n");
        return;
    }
    // Slots without alpha when the window has none; RGBA8 when unsure.
    p_glBindFramebuffer_raw(GL_FRAMEBUFFER, 0);
    // Clears old errors, so that the glGetError below speaks for the alpha query alone.
    gl_drain_errors();
    GLint alpha = 8;
    if (p_glGetFramebufferAttachmentParameteriv)
        p_glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE,
                                                &alpha);
    s_pt_format = glGetError() != GL_NO_ERROR || alpha > 0 ? GL_RGBA8 : GL_RGB8;

    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
    s_pt_ctx = SDL_GL_CreateContext(s_win);
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
    if (!s_pt_ctx) {
        std::printf("kestravin: present thread: shared context failed (%s); swaps stay on the render thread\n",
                    SDL_GetError());
        SDL_GL_MakeCurrent(s_win, s_ctx);
        return;
    }
    // Creating a context makes it current on this thread, and a context can be current on only one
    // thread; it is released here so that the present thread can take it.
    SDL_GL_MakeCurrent(s_win, nullptr);
    SDL_GL_MakeCurrent(s_win, s_ctx);
    for (int i = 0; i < k_max_slots; i++)
        s_pts_fbo[i] = s_ptp_fbo[i] = 0;

    PtConfig c{s_pt_slots, pt_cb_ctx, pt_cb_present, pt_cb_dispose, nullptr};
    if (pt_start(&c) == 1) {
        s_pt_on = 1;
        std::printf("kestravin: present thread on (%d slots)\n", s_pt_slots);
        return;
    }
    std::printf("kestravin: present thread: start failed; swaps stay on the render thread\n");
    SDL_GL_DeleteContext(s_pt_ctx);
    s_pt_ctx = nullptr;
    SDL_GL_MakeCurrent(s_win, s_ctx);
}

// The order matters: the thread is joined first, so nothing is still reading the slots when they
// and the shared context are deleted.
void pt_end(void)
{
    if (!s_pt_on)
        return;
    // The present thread may still have to wait on fences issued from this context, so they must
    // have reached the GPU.
    glFlush();
    pt_stop();
    s_pt_on = 0;
    for (int i = 0; i < k_max_slots; i++) {
        slot_free(i);
        s_pts_gen[i] = 0;
    }
    SDL_GL_DeleteContext(s_pt_ctx);
    s_pt_ctx = nullptr;
    SDL_GL_MakeCurrent(s_win, s_ctx);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Takes the place of a buffer swap. Returns 1 when the frame went to the present thread, 0 when
// nothing was done and the swap is left to the caller.
int pt_swap(void)
{
    if (!s_pt_on)
        return 0;
    // Makes sure the slot has a texture to present even if nothing was drawn into it.
    pt_target_fbo();
    GLsync fence = p_glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // Another context waits on this fence; left unflushed, it might never signal.
    glFlush();
    uint64_t done = 0;
    pt_submit(reinterpret_cast<uint64_t>(fence), &done, nullptr);
    if (done) {
        // Holds back later drawing on the GPU until the new slot's previous blit has run, while
        // this thread carries on.
        p_glWaitSync(reinterpret_cast<GLsync>(done), 0, GL_TIMEOUT_IGNORED);
        p_glDeleteSync(reinterpret_cast<GLsync>(done));
    }
    // The slot just queued may still be bound: 0 now means the next one.
    GLint draw = 0, read = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
    for (GLuint fbo : s_pts_fbo) {
        if (!fbo)
            continue;
        if (GLuint(draw) == fbo)
            p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        if (GLuint(read) == fbo)
            p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    }
    return 1;
}

// Read by pt_gl_start, so a change while the thread runs waits for the next start. Slots are held
// to 2 to 4: 0 gives 2, 9 gives 4.
void gl_renderer_set_present_thread(int on, int slots)
{
    s_pt_want = on != 0;
    s_pt_slots = slots < 3 ? 2 : slots > k_max_slots ? k_max_slots : slots;
}

int gl_renderer_present_thread_active(void) { return s_pt_on; }

// Writes a bare JSON member without enclosing braces, times in milliseconds: 3 presents taking
// 48,000,000 ns give an average of 16.000. Returns snprintf's length, which can exceed size when
// the text was cut; a size of 0 or less writes nothing.
int gl_renderer_present_thread_json(char* buf, int size)
{
    PtStats st;
    pt_get_stats(&st);
    const double avg = st.presents ? double(st.present_ns) / double(st.presents) / 1e6 : 0.0;
    using ull = unsigned long long;
    return std::snprintf(buf, size_t(size > 0 ? size : 0),
                         "\"present_thread\":{\"active\":%d,\"slots\":%d,\"submits\":%llu,\"presents\":%llu,"
                         "\"waits\":%llu,\"wait_ms\":%.3f,\"swap_ms_avg\":%.3f,\"swap_ms_max\":%.3f,"
                         "\"queued_high\":%d}",
                         int(s_pt_on), st.slots, ull(st.submits), ull(st.presents), ull(st.waits),
                         double(st.wait_ns) / 1e6, avg, double(st.present_max_ns) / 1e6, st.queued_high);
}

}  // extern "C"
