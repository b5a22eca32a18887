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

// What gates hand to the network thread once the calls it waited for have
// ended. Never destroyed: calls end until the process is gone.
mynet::Async& gate_work() {
    static mynet::Async* queue = new mynet::Async();
    return *queue;
}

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
    std::vector<std::function<void()>> ended;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        // A generation with a call running is never dropped, so this one is still there.
        --m_calls[generation - m_oldest];
        drop_empty();
        while (!m_waiting.empty() && m_waiting.front().until < m_oldest) {
            ended.push_back(std::move(m_waiting.front().then));
            m_waiting.pop_front();
        }
    }
    // Outside the lock: one may end a call through another gate.
    for (const std::function<void()>& then : ended) then();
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

void CallGate::wait() {
    std::unique_lock<std::mutex> lock(m_mtx);
    const uint64_t closed = close();
    // Exit wakes no gate, so the wait looks at it now and then.
    while (!m_emptied.wait_for(lock, std::chrono::milliseconds(10), [&] { return m_oldest > closed; }))
        if (mynet::loop_stopped_for_exit()) return;
}

void CallGate::when_closed_ended(std::function<void()> then) {
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        // Closed under the same lock as the entry is queued, so the queue
        // stays in the order of generations.
        const uint64_t closed = close();
        if (m_oldest <= closed) {
            m_waiting.push_back(Waiting{closed, std::move(then)});
            return;
        }
    }
    then();
}

void CallGate::after(std::function<void()> f) {
    mynet::Async& queue = gate_work();
    // Posted even where the calls have ended already or the last of them
    // ends on the network thread: f runs inside neither.
    when_closed_ended([&queue, f = std::move(f)]() mutable { queue.run(std::move(f)); });
}

void CallGate::pass_on(CallGate& later) {
    const uint64_t held = later.enter();
    when_closed_ended([&later, held] { later.leave(held); });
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
