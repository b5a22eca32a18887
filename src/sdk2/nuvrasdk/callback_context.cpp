#include "callback_context.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "loop.h"

namespace nuvra_sdk {

namespace {

std::atomic<std::thread::id> g_network_thread{};

// The innermost call the calling thread is inside. A plain pointer: exit()
// destroys the calling thread's thread_local objects before the atexit
// handlers run, and those may still call in.
thread_local const CallGate::Call* t_innermost = nullptr;

}  // namespace

void mark_network_thread() { g_network_thread.store(std::this_thread::get_id()); }

bool on_network_thread() { return g_network_thread.load() == std::this_thread::get_id(); }

CallGate::Call::Call(CallGate& gate) : m_gate(gate), m_outer(t_innermost), m_generation(gate.enter()) {
    t_innermost = this;
}

CallGate::Call::~Call() {
    t_innermost = m_outer;
    m_gate.leave(m_generation);
}

uint64_t CallGate::enter() {
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_calls.back();
    return m_oldest + m_calls.size() - 1;
}

void CallGate::leave(uint64_t generation) {
    std::vector<Passed> ended;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        // A generation with a call running is never dropped, so this one is still there.
        --m_calls[generation - m_oldest];
        drop_empty();
        while (!m_passed.empty() && m_passed.front().until < m_oldest) {
            ended.push_back(m_passed.front());
            m_passed.pop_front();
        }
    }
    // Outside the lock: each ends a call through another gate.
    for (const Passed& call : ended) call.later->leave(call.generation);
}

void CallGate::drop_empty() {
    bool dropped = false;
    while (m_calls.size() > 1 && m_calls.front() == 0) {
        m_calls.pop_front();
        ++m_oldest;
        dropped = true;
    }
    if (dropped) m_emptied.notify_all();
}

uint64_t CallGate::close() {
    uint64_t closed = m_oldest + m_calls.size() - 1;
    m_calls.push_back(0);
    drop_empty();
    return closed;
}

bool CallGate::ended(uint64_t generation) {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_oldest > generation;
}

void CallGate::wait() {
    std::unique_lock<std::mutex> lock(m_mtx);
    const uint64_t closed = close();
    // Exit wakes no gate, so the wait looks at it now and then.
    while (!m_emptied.wait_for(lock, std::chrono::milliseconds(10), [&] { return m_oldest > closed; }))
        if (mynet::loop_stopped_for_exit()) return;
}

void CallGate::run_when_ended(uint64_t generation, std::function<void()> f) {
    if (ended(generation)) {
        f();
        return;
    }
    mynet::do_later(1, [this, generation, f = std::move(f)]() mutable { run_when_ended(generation, std::move(f)); });
}

void CallGate::after(std::function<void()> f) {
    uint64_t closed;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        closed = close();
    }
    run_when_ended(closed, std::move(f));
}

void CallGate::pass_on(CallGate& later) {
    const uint64_t held = later.enter();
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        // Closed under the same lock as the entry is queued, so the queue
        // stays in the order of generations.
        const uint64_t closed = close();
        if (m_oldest <= closed) {
            m_passed.push_back(Passed{closed, &later, held});
            return;
        }
    }
    later.leave(held);
}

CallGate& log_lines() {
    // Never destroyed: lines are written until the process is gone.
    static CallGate* gate = new CallGate();
    return *gate;
}

bool CallGate::in_call() const {
    for (const Call* call = t_innermost; call; call = call->m_outer)
        if (&call->m_gate == this) return true;
    return false;
}

bool in_call() { return t_innermost != nullptr; }

}  // namespace nuvra_sdk
