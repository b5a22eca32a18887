#pragma once

// The sockets of the local service and the one thread that serves them: the
// line server's TCP listener and connections, the discovery ports and the
// telemetry collector, all on one loopback address, driven by poll().

#include <sys/socket.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "line_service.h"
#include "service_options.h"
#include "wire.h"

namespace local_service {

class Server {
public:
    explicit Server(ServiceOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds every socket; false with the reason when one cannot be bound.
    bool open(std::string* error);
    // "ready ..." naming every address served, once open succeeded.
    std::string ready_line() const;
    // Serves until stop_fd becomes readable.
    void run(int stop_fd);

private:
    // A frame waiting to go out; one pushed to many lines is shared by them.
    struct Out {
        std::shared_ptr<const std::string> frame;
        Receipt receipt;      // handed back to the line service once the whole frame went out
        bool pushed = false;  // sent for another connection's text or the service's own doing
    };
    struct Conn {
        int fd = -1;
        FrameReader reader;
        std::deque<Out> out;  // frames not sent yet, the first from out_sent on
        size_t out_sent = 0;
        size_t unsent = 0;         // bytes of out not sent yet
        size_t unsent_pushed = 0;  // of them, in frames pushed
        bool doomed = false;  // closed once the current event is handled
        bool busy = false;    // has texts left over from its last turn; not read until they are taken
        uint64_t opened_ms = 0;
        uint64_t received_ms = 0;  // when its last bytes came
        size_t reserved = 0;   // of m_reserved, for the long frame it receives or takes
        bool waiting = false;  // not read until its long frame fits m_reserved
        size_t lines = 0;      // lines written for the texts of its last read
        size_t left_out = 0;   // lines of its last read not written
    };

    void accept_all();
    // Takes one client off the listener and closes it when no descriptor is
    // left for it; true when it took one, false when none waits or the
    // listener now waits for a descriptor to free.
    bool refuse_for_want_of_files();
    // Reads, takes texts and writes as the connection's poll events allow.
    void serve_conn(int id, short revents);
    // Whether the connection may be read now; reserves what its long frame holds.
    bool may_read(int id, Conn& c);
    void read_conn(int id);
    void take_texts(int id);
    // A line of the line service, counted against the read being taken.
    void log_for_line(const std::string& line);
    // Closes the connections that opened too long ago without a login.
    void close_without_login(uint64_t now);
    // While some connection waits for room for its long frame, closes those
    // that hold room for one and sent nothing of it for a while.
    void close_stalled_frames(uint64_t now);
    // Whether the connection's texts wait until it has read more of its answers.
    static bool held_back(const Conn& c);
    void write_conn(Conn& c);
    bool send_text(int id, const SharedText& text, Receipt receipt);
    // See LinePorts::settle.
    void settle(int id);
    // The frame around text as append_frame writes it, null when it does
    // not fit one; a long text is framed once for all the lines it goes to
    // in one turn of the loop, known by its object rather than its bytes.
    std::shared_ptr<const std::string> framed(const SharedText& text, bool compressed);
    void close_doomed();
    void serve_discovery(int fd);
    void serve_telemetry(int fd);
    std::string endpoint(uint16_t port) const;

    ServiceOptions m_options;
    uint16_t m_line_port = 0;
    int m_listen_fd = -1;
    std::vector<int> m_discovery_fds;
    int m_telemetry_fd = -1;
    uint16_t m_telemetry_port = 0;
    int m_next_conn = 0;
    size_t m_max_conns = 0;
    int m_spare_fd = -1;          // given up to accept a client that no descriptor is left for
    bool m_listen_paused = false;  // out of descriptors: the listener waits for one to free
    size_t m_reserved = 0;        // bytes of long frames the connections hold in all
    int m_taking = -1;            // the connection whose texts are being taken
    size_t m_written = 0;         // bytes of frames queued, for the measure of a turn
    bool m_ending = false;        // sessions are left to end in the next turn
    // The last long text framed in this turn of the loop, held so that no
    // other text takes its place in memory.
    SharedText m_framed_text;
    std::shared_ptr<const std::string> m_framed[2];  // its frame plain and deflated, null until made
    std::map<int, Conn> m_conns;
    std::unique_ptr<LineService> m_line;
};

// Writes one time-stamped line to standard output at once.
void log_line(const std::string& line);

}  // namespace local_service
