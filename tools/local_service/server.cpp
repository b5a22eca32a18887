#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "discovery_answer.h"
#include "telemetry_ack.h"

namespace local_service {

namespace {

constexpr size_t kMaxConns = 2048;
// Descriptors kept from the connections for the service's own: standard
// streams, the stop signal, listener, discovery ports, collector, spare.
constexpr rlim_t kFilesKept = 32;
// Pushes a client may leave unread before it is closed. Answers to its own
// texts are not counted: while more of them wait than one turn writes, its
// texts wait too.
constexpr size_t kMaxPending = 16u << 20;
constexpr int kTickMs = 500;
// What one connection may hand the service in one turn before the others are
// served: a frame can carry millions of texts (a batch), one text megabytes;
// bytes inflated count as bytes taken.
constexpr int kTextsPerTurn = 64;
constexpr size_t kBytesPerTurn = 65536;
// Every connection may hold this much of the frames it sends; more, for a
// longer frame or the batch being taken, comes from kLongFramesInAll shared
// by all, and a connection whose frame does not fit waits, unread, until it
// does.
constexpr size_t kLongFrame = 128u << 10;
constexpr size_t kLongFramesInAll = 64u << 20;
// The lines the texts of one read may write; the rest are counted in one line.
constexpr size_t kLinesPerRead = 100;
// What one connection's socket is handed at a time: a line that reads fast
// takes megabytes in one send, and a push of 15 MB to hundreds of lines
// would copy gigabytes before anyone else is served.
constexpr size_t kWriteAtOnce = 256u << 10;
// How long a connection holding room for a long frame may send nothing of it
// while others wait for room.
constexpr uint64_t kFrameStallMs = 1000;

uint64_t mono_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Bytes that came while the service was busy elsewhere wait in the socket:
// their sender has not stalled, however long ago its last read was.
bool has_unread_bytes(int fd) {
    int unread = 0;
    return ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

bool make_addr(const std::string& ip, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
    *ss = sockaddr_storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *len = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
    if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

std::string addr_text(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (ss.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// A non-blocking socket bound to ip:port; -1 with the reason otherwise.
int bind_socket(const std::string& ip, uint16_t port, int type, std::string* error) {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!make_addr(ip, port, &ss, &len)) {
        *error = "not an address: " + ip;
        return -1;
    }
    int fd = socket(ss.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int one = 1;
    if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && listen(fd, 128) != 0)) {
        int err = errno;
        *error = (type == SOCK_STREAM ? "tcp " : "udp ") + ip + ":" + std::to_string(port) + ": " + strerror(err);
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

uint16_t bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace

void log_line(const std::string& line) {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    std::printf("%s.%03d %s\n", stamp, ms, line.c_str());
    std::fflush(stdout);
}

Server::Server(ServiceOptions options) : m_options(std::move(options)) {
    LineConfig config;
    config.login_config = m_options.login_config;
    config.session_grace_ms = m_options.session_grace_ms;
    config.drop_prefix = m_options.drop_prefix;
    config.drop_after_ms = m_options.drop_after_ms;
    LinePorts ports;
    ports.send = [this](int conn, const SharedText& text, Receipt receipt) { return send_text(conn, text, receipt); };
    ports.can_send = [this](int conn) {
        auto it = m_conns.find(conn);
        return it != m_conns.end() && !it->second.doomed;
    };
    ports.close = [this](int conn) {
        auto it = m_conns.find(conn);
        if (it != m_conns.end()) it->second.doomed = true;
    };
    ports.settle = [this](int conn) { settle(conn); };
    ports.log = [this](const std::string& line) { log_for_line(line); };
    m_line = std::make_unique<LineService>(std::move(config), std::move(ports));
}

Server::~Server() {
    for (auto& [id, c] : m_conns) close(c.fd);
    for (int fd : m_discovery_fds) close(fd);
    if (m_listen_fd >= 0) close(m_listen_fd);
    if (m_telemetry_fd >= 0) close(m_telemetry_fd);
    if (m_spare_fd >= 0) close(m_spare_fd);
}

bool Server::open(std::string* error) {
    const std::string& ip = m_options.address;
    m_listen_fd = bind_socket(ip, m_options.line_port, SOCK_STREAM, error);
    if (m_listen_fd < 0) return false;
    m_line_port = bound_port(m_listen_fd);
    // Connections stay below the process' limit on open files, so that a
    // client is refused by the count rather than by a failed accept.
    m_max_conns = kMaxConns;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        files.rlim_cur < kMaxConns + kFilesKept) {
        m_max_conns = files.rlim_cur > kFilesKept ? static_cast<size_t>(files.rlim_cur - kFilesKept) : 1;
        log_line("at most " + std::to_string(m_max_conns) + " connections: the process may open " +
                 std::to_string(files.rlim_cur) + " files");
    }
    m_spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int i = 0; i < m_options.discovery_ports; ++i) {
        int fd = bind_socket(ip, static_cast<uint16_t>(kFirstDiscoveryPort + i), SOCK_DGRAM, error);
        if (fd < 0) return false;
        m_discovery_fds.push_back(fd);
    }
    m_telemetry_fd = bind_socket(ip, m_options.telemetry_port, SOCK_DGRAM, error);
    m_telemetry_port = m_telemetry_fd >= 0 ? bound_port(m_telemetry_fd) : 0;
    if (m_telemetry_fd >= 0) return true;
    // Another program's collector may hold the port; the library only
    // retries its reports, so everything else serves as well without one.
    if (errno != EADDRINUSE) return false;
    log_line("telemetry collector off (" + *error + "): reports go unanswered");
    error->clear();
    return true;
}

std::string Server::endpoint(uint16_t port) const {
    bool v6 = m_options.address.find(':') != std::string::npos;
    return (v6 ? "[" + m_options.address + "]" : m_options.address) + ":" + std::to_string(port);
}

std::string Server::ready_line() const {
    std::string discovery = endpoint(kFirstDiscoveryPort);
    if (m_options.discovery_ports > 1) discovery += "-" + std::to_string(kFirstDiscoveryPort + m_options.discovery_ports - 1);
    return "ready line=" + endpoint(m_line_port) + " discovery=" + discovery +
           " telemetry=" + (m_telemetry_fd >= 0 ? endpoint(m_telemetry_port) : "off");
}

void Server::run(int stop_fd) {
    uint64_t last_tick = mono_ms();
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({stop_fd, POLLIN, 0});
        fds.push_back({m_listen_paused ? -1 : m_listen_fd, POLLIN, 0});
        for (int fd : m_discovery_fds) fds.push_back({fd, POLLIN, 0});
        fds.push_back({m_telemetry_fd, POLLIN, 0});  // -1 without a collector: poll passes it over
        std::vector<int> ids;
        std::vector<bool> left_over;  // whether it had texts left from its last turn
        bool busy = m_ending;
        for (auto& [id, c] : m_conns) {
            // Texts left over are taken before anything more is read.
            bool readable = !c.busy && !held_back(c) && may_read(id, c);
            short events = static_cast<short>((readable ? POLLIN : 0) | (c.out.empty() ? 0 : POLLOUT));
            fds.push_back({c.fd, events, 0});
            ids.push_back(id);
            left_over.push_back(c.busy);
            busy = busy || (c.busy && !held_back(c));
        }
        if (poll(fds.data(), fds.size(), busy ? 0 : kTickMs) < 0 && errno != EINTR) {
            log_line(std::string("poll failed: ") + strerror(errno));
            return;
        }
        if (fds[0].revents) return;
        if (fds[1].revents) accept_all();
        size_t k = 2;
        for (int fd : m_discovery_fds)
            if (fds[k++].revents) serve_discovery(fd);
        if (fds[k++].revents) serve_telemetry(m_telemetry_fd);
        // Texts left over take their turn after the lines that bring new
        // input, so that one line waits for at most one turn of another.
        for (bool leftovers : {false, true}) {
            for (size_t i = 0; i < ids.size(); ++i)
                if (left_over[i] == leftovers) serve_conn(ids[i], fds[k + i].revents);
        }
        close_doomed();
        uint64_t now = mono_ms();
        if (now - last_tick >= kTickMs) {
            last_tick = now;
            close_without_login(now);
            close_stalled_frames(now);
            m_listen_paused = false;
            m_ending = true;
        }
        if (m_ending) {
            // Sessions that end together are ended a turn's work at a time.
            m_ending = m_line->tick(now);
            close_doomed();
        }
        // The long text framed in this turn is not kept beyond it.
        m_framed_text.reset();
        for (auto& frame : m_framed) frame.reset();
    }
}

void Server::accept_all() {
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = accept4(m_listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            if (refuse_for_want_of_files()) continue;
            return;
        }
        if (fd < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // Whatever it is, retrying at once would only spin.
            log_line(std::string("line accept failed: ") + strerror(errno) + "; the listener waits " +
                     std::to_string(kTickMs) + " ms");
            m_listen_paused = true;
        }
        if (fd < 0) return;
        if (m_conns.size() >= m_max_conns) {
            log_line("line refused " + addr_text(ss) + ": too many connections");
            close(fd);
            continue;
        }
        // Answers and pushes are small frames written one by one: with Nagle's
        // algorithm each one after the first would wait for the client's
        // delayed acknowledgement, some 40 ms.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int id = ++m_next_conn;
        m_conns[id].fd = fd;
        m_conns[id].opened_ms = mono_ms();
        m_line->on_open(id, addr_text(ss));
    }
}

bool Server::refuse_for_want_of_files() {
    // A client left in the backlog keeps the listener readable, and the loop
    // would spin on it: the spare descriptor makes room to take it off and
    // close it. Without a spare the listener waits until a descriptor frees.
    if (m_spare_fd >= 0) close(m_spare_fd);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(m_listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    int err = errno;
    if (fd >= 0) {
        log_line("line refused " + addr_text(ss) + ": out of file descriptors");
        close(fd);
    }
    m_spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (m_spare_fd >= 0 && (fd >= 0 || err == EAGAIN || err == EWOULDBLOCK)) return fd >= 0;
    log_line("line listener waits: out of file descriptors");
    m_listen_paused = true;
    return false;
}

void Server::serve_conn(int id, short revents) {
    auto it = m_conns.find(id);
    if (it == m_conns.end() || it->second.doomed) return;
    // Connections leave m_conns only in close_doomed, so c stays valid.
    Conn& c = it->second;
    if (c.busy) {
        if (!held_back(c)) take_texts(id);
    } else if (!c.waiting && (revents & (POLLIN | POLLHUP | POLLERR))) {
        read_conn(id);
    } else if (revents & (POLLHUP | POLLERR)) {
        c.doomed = true;
    }
    if (!c.doomed && (revents & POLLOUT)) write_conn(c);
}

bool Server::may_read(int id, Conn& c) {
    size_t holds = c.reader.held();
    if (holds <= kLongFrame) holds = 0;
    size_t need = std::max(c.reader.unfinished(), holds);
    if (need <= kLongFrame) need = 0;
    if (need > c.reserved && m_reserved - c.reserved + need > kLongFramesInAll) {
        // A waiting connection keeps only what it holds, so that waiting
        // connections never keep each other waiting.
        size_t keep = std::min(c.reserved, holds);
        m_reserved -= c.reserved - keep;
        c.reserved = keep;
        if (!c.waiting)
            log_line("line #" + std::to_string(id) + " waits: its frame of " + std::to_string(need) +
                     " bytes would take the long frames held past " + std::to_string(kLongFramesInAll) + " bytes");
        c.waiting = true;
        return false;
    }
    m_reserved = m_reserved - c.reserved + need;
    c.reserved = need;
    c.waiting = false;
    // The frame then takes exactly what was reserved for it.
    if (c.reader.unfinished() > holds) c.reader.make_room();
    return true;
}

void Server::read_conn(int id) {
    Conn& c = m_conns[id];
    char buf[65536];
    size_t want = sizeof buf;
    // A reserved frame is read up to its end, so that what follows it does
    // not grow the room made for it.
    if (c.reserved > 0 && c.reader.unfinished() > 0) want = std::min(want, c.reader.unfinished() - c.reader.buffered());
    ssize_t n = recv(c.fd, buf, want, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        c.doomed = true;
        return;
    }
    c.received_ms = mono_ms();
    c.reader.feed(buf, static_cast<size_t>(n));
    take_texts(id);
}

void Server::take_texts(int id) {
    // Connections leave m_conns only in close_doomed, so c stays valid.
    Conn& c = m_conns[id];
    m_taking = id;
    std::string text;
    size_t bytes = 0;
    const size_t inflated = c.reader.inflated();
    const size_t written = m_written;
    const size_t work = m_line->work();
    // A turn counts what its texts made the service inflate, look through and write.
    auto spent = [&] { return bytes + c.reader.inflated() - inflated + m_written - written + m_line->work() - work; };
    c.busy = true;
    for (int i = 0; i < kTextsPerTurn && spent() < kBytesPerTurn && !c.doomed; ++i) {
        if (!c.reader.next(&text)) {
            c.busy = c.reader.more();
            if (c.reader.failed()) {
                log_line("line #" + std::to_string(id) + " broken frame (" + c.reader.error() + "): closing");
                c.doomed = true;
            }
            break;
        }
        bytes += text.size();
        m_line->on_text(id, text, mono_ms());
    }
    m_taking = -1;
    if (c.busy && !c.doomed) return;
    // The read is taken: what it did not write is summed up.
    if (c.left_out > 0)
        log_line("line #" + std::to_string(id) + " " + std::to_string(c.left_out) + " more lines of one read left out");
    c.lines = 0;
    c.left_out = 0;
}

void Server::log_for_line(const std::string& line) {
    auto it = m_taking < 0 ? m_conns.end() : m_conns.find(m_taking);
    if (it != m_conns.end() && it->second.lines >= kLinesPerRead) {
        ++it->second.left_out;
        return;
    }
    if (it != m_conns.end()) ++it->second.lines;
    log_line(line);
}

void Server::close_without_login(uint64_t now) {
    for (auto& [id, c] : m_conns) {
        if (c.doomed || m_line->had_login(id) || now - c.opened_ms < static_cast<uint64_t>(m_options.login_timeout_ms))
            continue;
        log_line("line #" + std::to_string(id) + " no login within " + std::to_string(m_options.login_timeout_ms) +
                 " ms: closing");
        c.doomed = true;
    }
}

void Server::close_stalled_frames(uint64_t now) {
    bool someone_waits = false;
    for (const auto& [id, c] : m_conns) someone_waits = someone_waits || c.waiting;
    if (!someone_waits) return;
    for (auto& [id, c] : m_conns) {
        // A connection whose texts the service has yet to take is not read, and so not stalled.
        if (c.doomed || c.busy || c.reserved == 0 || c.reader.unfinished() == 0 || now - c.received_ms < kFrameStallMs ||
            has_unread_bytes(c.fd))
            continue;
        log_line("line #" + std::to_string(id) + " sent nothing of its frame of " +
                 std::to_string(c.reader.unfinished()) + " bytes for " + std::to_string(now - c.received_ms) +
                 " ms while others wait: closing");
        c.doomed = true;
    }
}

bool Server::held_back(const Conn& c) { return c.unsent - c.unsent_pushed > kBytesPerTurn; }

bool Server::send_text(int id, const SharedText& text, Receipt receipt) {
    auto it = m_conns.find(id);
    // Nothing more goes to a closing connection, whatever the text.
    if (it == m_conns.end() || it->second.doomed) return true;
    Conn& c = it->second;
    // Answers follow the connection's compression: deflated once the client deflates.
    std::shared_ptr<const std::string> frame = framed(text, c.reader.last_compressed());
    if (!frame) {
        log_line("line #" + std::to_string(id) + " not sent, " + std::to_string(text->size()) +
                 " bytes do not fit a frame: " + head(*text, 60));
        return false;
    }
    const bool pushed = id != m_taking;
    m_written += frame->size();
    c.unsent += frame->size();
    if (pushed) c.unsent_pushed += frame->size();
    c.out.push_back({std::move(frame), receipt, pushed});
    write_conn(c);
    if (c.unsent_pushed > kMaxPending) {
        log_line("line #" + std::to_string(id) + " does not read its answers: closing");
        c.doomed = true;
    }
    return true;
}

void Server::settle(int id) {
    auto it = m_conns.find(id);
    if (it == m_conns.end()) return;
    Conn& c = it->second;
    // The frame going out is finished, and so had.
    const bool begun = c.out_sent > 0;
    if (begun && c.out.front().receipt.account != 0) {
        m_line->on_written(c.out.front().receipt);
        c.out.front().receipt = Receipt();
    }
    // The pushes of mail not begun are taken back.
    std::deque<Out> kept;
    for (size_t i = 0; i < c.out.size(); ++i) {
        Out& o = c.out[i];
        if ((i == 0 && begun) || o.receipt.account == 0) {
            kept.push_back(std::move(o));
            continue;
        }
        c.unsent -= o.frame->size();
        if (o.pushed) c.unsent_pushed -= o.frame->size();
    }
    c.out.swap(kept);
}

std::shared_ptr<const std::string> Server::framed(const SharedText& text, bool compressed) {
    auto frame = std::make_shared<std::string>();
    if (text->size() <= kLongFrame) return append_frame(*text, compressed, frame.get()) ? frame : nullptr;
    // A push to a channel's members is the same text object for each, and
    // deflating megabytes that do not compress takes most of a second.
    if (text != m_framed_text) {
        m_framed_text = text;
        m_framed[0].reset();
        m_framed[1].reset();
    }
    std::shared_ptr<const std::string>& made = m_framed[compressed ? 1 : 0];
    if (!made && append_frame(*text, compressed, frame.get())) made = frame;
    return made;
}

void Server::write_conn(Conn& c) {
    for (size_t left = kWriteAtOnce; !c.out.empty() && left > 0;) {
        const Out& first = c.out.front();
        const std::string& frame = *first.frame;
        ssize_t n = send(c.fd, frame.data() + c.out_sent, std::min(left, frame.size() - c.out_sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            // What did not go out whole was never had.
            c.doomed = true;
            c.out.clear();
            c.out_sent = 0;
            c.unsent = 0;
            c.unsent_pushed = 0;
            return;
        }
        left -= static_cast<size_t>(n);
        c.out_sent += static_cast<size_t>(n);
        c.unsent -= static_cast<size_t>(n);
        if (first.pushed) c.unsent_pushed -= static_cast<size_t>(n);
        if (c.out_sent < frame.size()) continue;
        Receipt receipt = first.receipt;
        c.out.pop_front();
        c.out_sent = 0;
        if (receipt.account != 0) m_line->on_written(receipt);
    }
}

void Server::close_doomed() {
    // Closing can doom others (a session ending pushes to its channels), hence the loop.
    for (bool found = true; found;) {
        found = false;
        for (auto it = m_conns.begin(); it != m_conns.end(); ++it) {
            if (!it->second.doomed) continue;
            int id = it->first;
            close(it->second.fd);
            m_reserved -= it->second.reserved;
            m_conns.erase(it);
            // A descriptor is free again: the listener may take clients.
            m_listen_paused = false;
            m_line->on_close(id, mono_ms());
            found = true;
            break;
        }
    }
}

void Server::serve_discovery(int fd) {
    for (int i = 0; i < 64; ++i) {
        char buf[65536];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        DiscoveryAnswer a = answer_discovery(std::string(buf, static_cast<size_t>(n)), m_options.address, m_line_port);
        log_line("lbs  " + addr_text(from) + " port " + std::to_string(bound_port(fd)) + " " + a.log);
        sendto(fd, a.datagram.data(), a.datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

void Server::serve_telemetry(int fd) {
    for (int i = 0; i < 64; ++i) {
        char buf[65536];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        TelemetryAck a = acknowledge_report(std::string(buf, static_cast<size_t>(n)));
        log_line("rpt  " + addr_text(from) + " " + a.log);
        if (!a.datagram.empty())
            sendto(fd, a.datagram.data(), a.datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

}  // namespace local_service
