#pragma once

// What a program that leaves mid-traffic uses to tell what ran after its
// exit began. Its handlers report every event and log line through
// delivered(). Once the exit has begun, the first delivery that may be held
// is held back; the exit goes on (at most a second later when none comes),
// so that the library's exit handler begins while that delivery's callback
// is still running. The program prints "exit began at N" then, and "exit
// handled at N" once the library's exit handler has returned, N the
// monotonic clock in nanoseconds. A delivery after the library's exit
// handler has returned ends the process at once with status 4; one reported
// through began_after_exit ends it with status 5 once that handler has
// returned.

namespace exit_watch {

// Call before the first get or create: what runs once the library's exit
// handler has returned is registered before it.
void watch_from_before_first_instance();
// Call right after the first get or create: what marks the beginning of the
// exit runs just before the library's exit handler.
void watch_from_after_first_instance();

enum class Moment {
    BeforeExit,
    // The exit has begun; no held delivery has been let go yet.
    ExitBegun,
    // The first delivery after the exit began that may be held: held back
    // here until the exit has gone on, and long enough after that for the
    // library's exit handler, the next one to run, to have surely begun.
    Held,
    // After that hold: whatever begins now began after the library's exit
    // handler did.
    AfterHold,
};

Moment delivered(bool may_hold);

// Something that began after the library's exit handler did; what says what.
void began_after_exit(const char* what);

// Waits up to `seconds` for n deliveries before the exit; false when fewer
// came.
bool traffic_is_up(long n, int seconds);
long deliveries_before_exit();

}  // namespace exit_watch
