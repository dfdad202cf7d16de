// Drives the debug server the way the running game does: a guest program
// (state_frames, headless) runs on an emulation thread of the harness, which
// advances the frame counter once per guest frame and polls the server at
// that safe point; tests talk to the server with real TCP clients on a free
// loopback port.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct CPUState;

namespace guest {
class Machine;
}

namespace debug_test {

// A port nothing listens on now (the kernel's choice of a free one).
uint16_t free_port();

// One client connection: connect, send bytes, read to the server's close.
class Client {
public:
    explicit Client(uint16_t port);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connected() const { return m_fd >= 0; }
    void send(const std::string& bytes);
    // Everything until the server closes (or timeout_ms passes: then
    // timed_out is set).
    std::string read_all(int timeout_ms = 10000, bool* timed_out = nullptr);

private:
    int m_fd = -1;
};

// One request on a new connection and its whole reply.
std::string request(uint16_t port, const std::string& bytes);
// The text of a string or number value after "key": in a reply, or ""
// when the key is absent.
std::string value_of(const std::string& reply, const std::string& key);

class Harness {
public:
    Harness();   // boots the guest, starts the server and the emulation thread
    ~Harness();  // stops both
    uint16_t port() const { return m_port; }
    // The emulation thread stops reaching its safe point (a stalled game)
    // and goes on again.
    void stall(bool on) { m_stalled.store(on); }
    // The guest stops between frames while the server is still polled: a
    // frozen machine that commands can read at leisure.
    void hold(bool on) { m_held.store(on); }
    uint64_t frames() const;
    // A symbol of the guest program (its ELF).
    uint32_t symbol(const std::string& name) const;
    // The guest's CPU context, as start-up hands it to the server.
    CPUState* cpu() const;
    // Runs fn on the emulation thread at its next safe point (between a
    // frame and the poll) and waits for it: device set-up and readings
    // that must not race the guest.
    void on_emulation(const std::function<void()>& fn);

private:
    void emulate();
    uint16_t m_port = 0;
    std::unique_ptr<guest::Machine> m_machine;
    std::atomic<bool> m_stop{false}, m_stalled{false}, m_held{false};
    std::thread m_thread;
    std::mutex m_task_mutex;
    std::condition_variable m_task_cv;
    const std::function<void()>* m_task = nullptr;
};

}  // namespace debug_test
