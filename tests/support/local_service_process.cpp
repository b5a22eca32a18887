/*
 * Runs the service program as a forked child whose stdout and stderr go through pipes to two
 * reader threads. The readers collect output under one mutex and wake waiters through one
 * condition variable. The stdout reader splits the output into lines, stamps each line with its
 * arrival time and takes the line port from the first ready line. Waits for readiness, text or
 * counts end early once stdout closes. wait_exit, called directly or through stop, polls waitpid
 * to reap the child and then joins both readers; the destructor first kills a child that has not
 * been reaped.
 */
#include "support/local_service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

namespace nuvra_test {

const char* local_service_path() { return NUVRA_LOCAL_SERVICE_PATH; }

LocalServiceProcess::LocalServiceProcess(std::vector<std::string> args, unsigned max_files) {
    int out[2], err[2];
    // Both pipes are close-on-exec so the service does not inherit their extra ends; if either
    // pipe fails, nothing is started and m_pid stays -1.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    // argv points into path and the by-value args, which are still alive when execv runs in the
    // child; execv needs the list to end with nullptr.
    std::vector<char*> argv;
    std::string path = local_service_path();
    argv.push_back(&path[0]);
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        // A test that crashes takes its service along, so the address is free
        // for whoever gets this pid next.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The copies made by dup2 carry no close-on-exec flag, so only the stdout and stderr ends
        // survive execv.
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // Soft and hard limits are both max_files. Exit code 126 marks a failed setrlimit and 127
        // a failed execv, and wait_exit reports these codes.
        rlimit files{max_files, max_files};
        if (max_files != 0 && setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent drops its write ends so that each reader sees end of file once the child is gone.
    close(out[1]);
    close(err[1]);
    m_out_thread = std::thread([this, fd = out[0]] { read_pipe(fd, true); });
    m_err_thread = std::thread([this, fd = err[0]] { read_pipe(fd, false); });
}

LocalServiceProcess::~LocalServiceProcess() {
    // Only a child that has not been reaped is killed; the joins then wait for the readers to see
    // the pipes close.
    if (m_pid > 0 && m_status < 0) stop(SIGKILL);
    if (m_out_thread.joinable()) m_out_thread.join();
    if (m_err_thread.joinable()) m_err_thread.join();
}

void LocalServiceProcess::read_pipe(int fd, bool is_stdout) {
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // An interrupted read is retried; end of file or any other error ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(m_mtx);
        // Error output is kept whole, without splitting into lines, and keep_output does not
        // affect it.
        if (!is_stdout) {
            m_stderr.append(buf, static_cast<size_t>(n));
            continue;
        }
        // Only the bytes just read may end a line: a line of megabytes is
        // searched once, not once per read.
        const auto came = std::chrono::steady_clock::now();
        // Once the first line is cut off, partial holds only bytes not yet searched, so later
        // searches start at 0.
        size_t from = partial.size();
        partial.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = partial.find('\n', from)) != std::string::npos; from = 0) {
            std::string line = partial.substr(0, nl);
            partial.erase(0, nl + 1);
            size_t at = line.find(" ready line=");
            if (at != std::string::npos && m_line_port == 0) {
                size_t colon = line.find(' ', at + 12);
                std::string endpoint = line.substr(at + 12, colon - at - 12);
                m_line_port = static_cast<uint16_t>(std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str()));
            }
            if (!m_keep_output) continue;
            // m_lines and m_line_times grow together, so index i in one matches index i in the
            // other, which output_times relies on; all lines from one read share one time.
            m_lines.push_back(line);
            m_line_times.push_back(came);
        }
        m_cv.notify_all();
    }
    // Bytes after the last newline are dropped; m_stdout_closed lets every wait stop early instead
    // of running out its time.
    close(fd);
    std::lock_guard<std::mutex> lock(m_mtx);
    if (is_stdout) m_stdout_closed = true;
    m_cv.notify_all();
}

void LocalServiceProcess::keep_output(bool keep) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_keep_output = keep;
}

bool LocalServiceProcess::wait_ready(int timeout_ms) {
    std::unique_lock<std::mutex> lock(m_mtx);
    // The wait also ends when stdout closes, but only a known port counts as ready.
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return m_line_port != 0 || m_stdout_closed; }) &&
           m_line_port != 0;
}

uint16_t LocalServiceProcess::line_port() const {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_line_port;
}

bool LocalServiceProcess::wait_output(const std::string& text, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(m_mtx);
    auto seen = [&] {
        for (const auto& l : m_lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    // Every kept line is searched again on each wake-up.
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return seen() || m_stdout_closed; }) &&
           seen();
}

size_t LocalServiceProcess::count_output(const std::string& text, size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(m_mtx);
    auto count = [&] {
        size_t k = 0;
        for (const auto& l : m_lines)
            if (l.find(text) != std::string::npos) ++k;
        return k;
    };
    // The count is returned whether or not it reached n; with n 0 the wait ends at once.
    m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count() >= n || m_stdout_closed; });
    return count();
}

std::vector<std::string> LocalServiceProcess::output() const {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_lines;
}

std::vector<std::chrono::steady_clock::time_point> LocalServiceProcess::output_times(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::vector<std::chrono::steady_clock::time_point> times;
    for (size_t i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].find(text) != std::string::npos) times.push_back(m_line_times[i]);
    return times;
}

std::string LocalServiceProcess::error_output() const {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_stderr;
}

int LocalServiceProcess::stop(int sig, int timeout_ms) {
    // A child that has already been reaped gets no signal, so a pid that has since been given to
    // another process is not hit.
    if (m_pid > 0 && m_status < 0) kill(m_pid, sig);
    return wait_exit(timeout_ms);
}

int LocalServiceProcess::wait_exit(int timeout_ms) {
    if (m_pid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // waitpid is polled without blocking every 5 ms until the deadline. On time-out m_status stays
    // -1 so a later call can wait again, and a child already reaped returns its cached status.
    while (m_status < 0) {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // A death by signal maps to 128 plus the signal number, e.g. SIGKILL (9) gives 137.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        usleep(5000);
    }
    // The readers are joined only after the reap, when the pipes can reach end of file.
    if (m_out_thread.joinable()) m_out_thread.join();
    if (m_err_thread.joinable()) m_err_thread.join();
    return m_status;
}

}  // namespace nuvra_test
